// The real tolvad with its security monitor on, a real broker and the
// security service stand-in, over the packet protocol: logins and opens of
// module files under every way the service may answer (or not), each decided
// within the shortened answer time-out and failing closed while other
// connections are served; one request for two connections on one module; the
// broker lost during a wait and back; no broker at start; the login password
// kept out of the log and out of every request but the identification.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BrokerProcess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/SecurityServiceStandIn.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::TolvadServer;
using testsupport::BrokerProcess;
using testsupport::PacketPtr;
using testsupport::SecurityServiceStandIn;
using testsupport::ServerClient;
using Behaviour = SecurityServiceStandIn::Behaviour;
using Clock = std::chrono::steady_clock;

// The answer time-out and first retry gap of the server under test (its
// test seam), and how much later than the time-out a decision may come.
constexpr int AnswerSeconds = 3;
constexpr int RetrySeconds = 1;
constexpr auto DecisionBound = std::chrono::seconds(AnswerSeconds + 5);

const char* const AliceId = "00000000000000a1";
const char* const AlicePassword = "secret-pw";

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A module file "/db/m<resource>.mod/item.dat".
std::string moduleFile(const std::string& resource) { return "/db/m" + resource + ".mod/item.dat"; }

// One login or open whose reply is awaited side by side with others.
struct Attempt {
    std::string label;
    std::unique_ptr<ServerClient> client;
    char packetClass = 0;  // "A"/"l" a login, "F"/"O" an open
    char packetType = 0;
    ServerClient::Filler arguments;
    unsigned argumentCount = 0;
    Clock::time_point sent;
    bool decided = false;
    std::string outcome;  // "" granted, else the refusal
    long long tookMs = 0;
};

// A second connection that asks a plain question (does "/" exist) every
// 200 ms while attempts wait, and how promptly it was answered.
struct Prober {
    std::unique_ptr<ServerClient> client;
    bool asking = false;
    Clock::time_point asked;
    int answered = 0;
    int answeredWhileWaiting = 0;  // while an attempt that waits for its deadline was undecided
    long long slowestMs = 0;
    std::string failure;
};

class BrokerSecurityRoad : public ::testing::Test {
protected:
    void SetUp() override {
        broker = &BrokerProcess::shared();
        broker->start();  // an earlier case may have stopped it
        service = std::make_unique<SecurityServiceStandIn>(broker->uri());
        service->users["alice"] = {AlicePassword, AliceId, false, false, false, false};
    }

    // Starts tolvad with the monitor on and the broker at `brokerPort`, its
    // monitor's waits shortened; false when it does not listen within a few
    // seconds.
    bool startServer(unsigned short brokerPort, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-serverSecurityEnable", "-serverSecurityBrokerHost", "127.0.0.1",
                                      "-serverSecurityBrokerPort", std::to_string(brokerPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto environment = server.environment();
        environment["TOLVA_TEST_MONITOR_ANSWER_SECONDS"] = std::to_string(AnswerSeconds);
        environment["TOLVA_TEST_MONITOR_RETRY_SECONDS"] = std::to_string(RetrySeconds);
        server.start(args, environment);
        return server.waitListening(8);
    }

    void addModule(const std::string& resource) {
        const std::string path = server.dataDir() + moduleFile(resource);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        systemtest::writeFile(path, "item");
    }

    // A connection that has answered the challenge; null on failure.
    std::unique_ptr<ServerClient> connected() {
        auto client = std::make_unique<ServerClient>();
        if (client->open(server.port) != nullptr) return nullptr;
        const std::string failure = client->connect(true);
        EXPECT_EQ(failure, "");
        return failure.empty() ? std::move(client) : nullptr;
    }
    std::unique_ptr<ServerClient> loggedInAsAlice() {
        auto client = connected();
        if (!client) return nullptr;
        std::string why;
        PacketPtr reply = client->call('A', 'l', 2, ServerClient::loginArguments("alice", AlicePassword), &why);
        const std::string failure = reply ? ServerClient::expectSuccess(reply) : why;
        EXPECT_EQ(failure, "") << server.errText() << server.logText();
        return failure.empty() ? std::move(client) : nullptr;
    }

    static Attempt login(std::unique_ptr<ServerClient> client, const std::string& user, const std::string& password) {
        Attempt attempt;
        attempt.client = std::move(client);
        attempt.packetClass = 'A';
        attempt.packetType = 'l';
        attempt.arguments = ServerClient::loginArguments(user, password);
        attempt.argumentCount = 2;
        return attempt;
    }
    static Attempt open(std::unique_ptr<ServerClient> client, const std::string& resource) {
        Attempt attempt;
        attempt.client = std::move(client);
        attempt.packetClass = 'F';
        attempt.packetType = 'O';
        attempt.arguments = ServerClient::openArguments(moduleFile(resource), "r", -1, 0);
        attempt.argumentCount = 4;
        return attempt;
    }

    // Sends every attempt at once and waits for all their replies, asking
    // the prober's plain question meanwhile; `waitsForDeadline(i)` says which
    // attempts only their deadline decides.
    template <class WaitsForDeadline>
    static void decideSideBySide(std::vector<Attempt>& attempts, Prober& prober, WaitsForDeadline waitsForDeadline) {
        for (Attempt& attempt : attempts) {
            ASSERT_TRUE(attempt.client) << attempt.label;
            attempt.sent = Clock::now();
            ASSERT_EQ(attempt.client->sendRequest(attempt.packetClass, attempt.packetType, attempt.argumentCount,
                                                  attempt.arguments),
                      nullptr)
                << attempt.label;
        }
        const auto end = Clock::now() + DecisionBound + std::chrono::seconds(2);
        auto undecided = [&] {
            return std::any_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return !a.decided; });
        };
        while (undecided() && Clock::now() < end) {
            std::vector<pollfd> fds;
            for (const Attempt& attempt : attempts) {
                fds.push_back({attempt.decided ? -1 : attempt.client->descriptor(), POLLIN, 0});
            }
            if (prober.client && !prober.asking && millisecondsSince(prober.asked) >= 200) {
                prober.asking = prober.client->sendRequest('F', 'E', 2, [](TolvadProtocol::dbp_packet* p) {
                    TolvadProtocol::dbp_addStringArg(p, "/");
                    TolvadProtocol::dbp_addIntegerArg(p, 1);
                }) == nullptr;
                prober.asked = Clock::now();
            }
            fds.push_back({prober.client ? prober.client->descriptor() : -1, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < attempts.size(); ++i) {
                Attempt& attempt = attempts[i];
                if (attempt.decided) continue;
                std::string why;
                PacketPtr reply = attempt.client->tryReceive(0, &why);
                if (!reply && why.empty()) continue;
                attempt.decided = true;
                attempt.tookMs = millisecondsSince(attempt.sent);
                attempt.outcome = reply ? ServerClient::expectSuccess(reply) : "closed without a reply: " + why;
            }
            if (prober.asking) {
                std::string why;
                PacketPtr reply = prober.client->tryReceive(0, &why);
                if (reply) {
                    prober.asking = false;
                    ++prober.answered;
                    prober.slowestMs = std::max(prober.slowestMs, millisecondsSince(prober.asked));
                    bool waiting = false;
                    for (std::size_t i = 0; i < attempts.size(); ++i) waiting |= !attempts[i].decided && waitsForDeadline(i);
                    if (waiting) ++prober.answeredWhileWaiting;
                } else if (!why.empty()) {
                    prober.failure = why;
                    prober.client.reset();
                }
            }
        }
    }

    // Waits until the server's log holds `text` `count` times; bounded.
    bool logShows(const std::string& text, std::size_t count) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            const std::string log = server.logText();
            std::size_t found = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    BrokerProcess* broker = nullptr;
    std::unique_ptr<SecurityServiceStandIn> service;
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
};

// Every way of answering, for a login and for an open of a module file, run
// side by side on one server: each is decided within the time-out, a refusal
// fails closed, and a plain request of another connection is answered
// promptly meanwhile. An answer released after its request was refused, and
// one no request asked for, grant nothing later.
TEST_F(BrokerSecurityRoad, EveryWayOfAnsweringIsDecidedInTimeAndFailsClosed) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool granted;
        bool waitsForDeadline;  // only the deadline decides it
        bool refusedByTheService = false;
        bool unsolicitedFirst = false;  // a grant no request asked for comes first
    };
    const std::vector<Case> cases{
        {"allow", Behaviour::Answer, true, false},
        {"deny", Behaviour::Answer, false, false, true},
        {"late", Behaviour::Late, true, false},
        {"held past the time-out", Behaviour::Held, false, true},
        {"none", Behaviour::Never, false, true},
        {"text message", Behaviour::TextMessage, false, true},
        {"no colon", Behaviour::NoColon, false, true},
        {"not XML", Behaviour::Garbage, false, true},
        {"DOCTYPE", Behaviour::Doctype, false, true},
        {"over 64 KiB", Behaviour::Oversize, false, true},
        {"a parameter missing", Behaviour::MissingParam, false, false},
        {"a parameter not a number", Behaviour::NotANumber, false, false},
        {"another id", Behaviour::OtherRequest, false, true},
        {"a changed echoed field", Behaviour::ChangedEcho, false, true},
        {"unsolicited", Behaviour::Never, false, true, false, true},
        {"twice", Behaviour::Twice, true, false},
    };
    service->lateDelay = std::chrono::milliseconds(300);
    ASSERT_TRUE(startServer(broker->port())) << server.errText() << server.logText();

    // Case i is a login of user "user<i>" and an open of module "c<i>"
    // (hex) by alice, each with the case's behaviour.
    auto resourceOf = [](std::size_t i) { return "c" + std::to_string(10 + i); };
    std::vector<Attempt> attempts;
    std::vector<const Case*> caseOf;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string user = "user" + std::to_string(i);
        service->users[user] = {"pw" + std::to_string(i), "00000000000000" + std::to_string(10 + i), false, false,
                                false, false};
        if (!c.refusedByTheService) service->rights[std::string(AliceId) + " " + resourceOf(i)] = 1;
        addModule(resourceOf(i));
        service->setBehaviourFor(user, c.behaviour);
        service->setBehaviourFor(resourceOf(i), c.behaviour);
    }
    // The open attempts' logins come before the table's behaviours apply
    // to them: alice is answered at once.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string user = "user" + std::to_string(i);
        std::unique_ptr<ServerClient> forLogin = connected();
        ASSERT_TRUE(forLogin);
        if (c.unsolicitedFirst) {
            service->sendUnsolicited("IdentifyUserRequest", {{"type", "IdentifyFromDnUsernamePass"},
                                                             {"procConnId", std::to_string(forLogin->connId)},
                                                             {"username", user},
                                                             {"password", "pw" + std::to_string(i)}});
        }
        attempts.push_back(login(std::move(forLogin), user, c.refusedByTheService ? "wrong" : "pw" + std::to_string(i)));
        attempts.back().label = std::string("login, ") + c.name;
        caseOf.push_back(&c);
        std::unique_ptr<ServerClient> forOpen = loggedInAsAlice();
        ASSERT_TRUE(forOpen);
        if (c.unsolicitedFirst) {
            service->sendUnsolicited("AccessCheckRequest",
                                     {{"resource", resourceOf(i)}, {"type", "FileOpen"}, {"userId", AliceId}});
        }
        attempts.push_back(open(std::move(forOpen), resourceOf(i)));
        attempts.back().label = std::string("open, ") + c.name;
        caseOf.push_back(&c);
    }

    Prober prober;
    prober.client = connected();
    decideSideBySide(attempts, prober, [&](std::size_t i) { return caseOf[i]->waitsForDeadline; });
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const Attempt& attempt = attempts[i];
        const char* refusal = attempt.packetType == 'l' ? "Login failed" : "Access denied";
        ASSERT_TRUE(attempt.decided) << attempt.label << " undecided\n" << server.logText();
        EXPECT_EQ(attempt.outcome, caseOf[i]->granted ? "" : refusal) << attempt.label;
        EXPECT_LE(attempt.tookMs, std::chrono::milliseconds(DecisionBound).count()) << attempt.label;
    }
    EXPECT_EQ(prober.failure, "");
    EXPECT_GE(prober.answeredWhileWaiting, 2) << "the plain requests of another connection are served meanwhile";
    EXPECT_LT(prober.slowestMs, 2000);

    // The held answers go out now, after their requests were refused: they
    // match no waiting request, and a new login and open that the service
    // does not answer are refused again.
    const std::size_t before = service->sentCount();
    service->release();
    ASSERT_TRUE(service->waitForAnswersSent(before + 2));
    EXPECT_TRUE(logShows("Unknown response for resource 'module " + resourceOf(3) + "'", 1)) << server.logText();
    std::vector<Attempt> again;
    service->setBehaviourFor("user3", Behaviour::Never);
    service->setBehaviourFor(resourceOf(3), Behaviour::Never);
    again.push_back(login(connected(), "user3", "pw3"));
    again.back().label = "a login after a late answer";
    again.push_back(open(loggedInAsAlice(), resourceOf(3)));
    again.back().label = "an open after a late answer";
    prober.answeredWhileWaiting = 0;
    decideSideBySide(again, prober, [](std::size_t) { return true; });
    EXPECT_EQ(again[0].outcome, "Login failed");
    EXPECT_EQ(again[1].outcome, "Access denied");
    EXPECT_GE(prober.answeredWhileWaiting, 2);
}

// Two connections open one module before the answer comes: the service is
// asked once, and both are answered with its rights.
TEST_F(BrokerSecurityRoad, TwoConnectionsOpeningOneModuleMakeOneRequest) {
    ASSERT_TRUE(startServer(broker->port())) << server.errText() << server.logText();
    addModule("2b");
    service->rights[std::string(AliceId) + " 2b"] = 1;
    service->setBehaviourFor("2b", Behaviour::Late);
    std::vector<Attempt> attempts;
    for (const char* label : {"first", "second"}) {
        attempts.push_back(open(loggedInAsAlice(), "2b"));
        attempts.back().label = label;
    }
    Prober none;
    decideSideBySide(attempts, none, [](std::size_t) { return false; });
    for (const Attempt& attempt : attempts) EXPECT_EQ(attempt.outcome, "") << attempt.label;
    std::size_t checks = 0;
    for (const auto& request : service->recorded()) {
        if (request.name == "AccessCheckRequest") {
            ++checks;
            EXPECT_EQ(request.params.at("resource"), "2b");
            EXPECT_EQ(request.params.at("userId"), AliceId);
        }
    }
    EXPECT_EQ(checks, 1u);
}

// The broker stops while an open waits for the service: the open is refused
// in time and another connection is served meanwhile. Once the broker is
// back, a check after the retry gap is answered by the service.
TEST_F(BrokerSecurityRoad, ABrokerLostDuringAWaitDeniesAndItsReturnIsUsed) {
    ASSERT_TRUE(startServer(broker->port())) << server.errText() << server.logText();
    addModule("3c");
    service->rights[std::string(AliceId) + " 3c"] = 1;
    service->setBehaviourFor("3c", Behaviour::Never);
    std::unique_ptr<ServerClient> waiter = loggedInAsAlice();
    ASSERT_TRUE(waiter);
    ASSERT_EQ(waiter->sendRequest('F', 'O', 4, ServerClient::openArguments(moduleFile("3c"), "r", -1, 0)), nullptr);
    const auto sent = Clock::now();
    ASSERT_TRUE(service->waitForRequests(2)) << "the login and the check";
    service.reset();
    std::thread stopping([&] { broker->stop(); });

    std::unique_ptr<ServerClient> other = connected();
    ASSERT_TRUE(other);
    PacketPtr plain = other->call('F', 'E', 2, [](TolvadProtocol::dbp_packet* p) {
        TolvadProtocol::dbp_addStringArg(p, "/");
        TolvadProtocol::dbp_addIntegerArg(p, 1);
    });
    EXPECT_TRUE(plain) << "another connection is served while the broker is away";
    std::string why;
    PacketPtr refused = waiter->receive(&why, std::chrono::duration_cast<std::chrono::seconds>(DecisionBound).count());
    EXPECT_EQ(ServerClient::expectSuccess(refused), "Access denied") << why;
    EXPECT_LE(Clock::now() - sent, DecisionBound);
    stopping.join();

    broker->start();
    service = std::make_unique<SecurityServiceStandIn>(broker->uri());
    service->users["alice"] = {AlicePassword, AliceId, false, false, false, false};
    service->rights[std::string(AliceId) + " 3c"] = 1;
    std::this_thread::sleep_for(std::chrono::seconds(RetrySeconds));
    // Checks within the current gap are refused at once; the first after it
    // connects again and is answered.
    std::string outcome = "not tried";
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        std::unique_ptr<ServerClient> client = connected();
        ASSERT_TRUE(client);
        outcome = client->login("alice", AlicePassword);
        if (outcome.empty()) {
            PacketPtr opened = client->call('F', 'O', 4, ServerClient::openArguments(moduleFile("3c"), "r", -1, 0));
            outcome = ServerClient::expectSuccess(opened);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(outcome, "") << server.logText();
}

// No broker at start: the server listens at once and refuses logins and
// protected opens.
TEST_F(BrokerSecurityRoad, WithoutABrokerTheServerStartsAtOnceAndDenies) {
    const auto start = Clock::now();
    ASSERT_TRUE(startServer(testsupport::freeLoopbackPort())) << server.errText() << server.logText();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    addModule("4d");
    std::unique_ptr<ServerClient> client = connected();
    ASSERT_TRUE(client);
    const auto asked = Clock::now();
    EXPECT_EQ(client->login("alice", AlicePassword), "Login failed");
    client = connected();
    ASSERT_TRUE(client);
    PacketPtr opened = client->call('F', 'O', 4, ServerClient::openArguments(moduleFile("4d"), "r", -1, 0));
    EXPECT_EQ(ServerClient::expectSuccess(opened), "Access denied");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(AnswerSeconds)) << "refused at once, not at a deadline";
}

// A login, a failed one and an open at the highest log level: neither
// password is in any log line of the server, and of the requests the
// service got only the identifications carry them.
TEST_F(BrokerSecurityRoad, TheLoginPasswordIsOnlyInTheIdentifyUserRequest) {
    const std::string password = "Pw-7741-only-in-the-request";
    const std::string wrong = "Pw-5520-refused";
    service->users["alice"].password = password;
    service->rights[std::string(AliceId) + " 5e"] = 1;
    ASSERT_TRUE(startServer(broker->port(), {"-loglevel", "10"})) << server.errText() << server.logText();
    addModule("5e");
    std::unique_ptr<ServerClient> client = connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->login("alice", wrong), "Login failed");
    client = connected();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->login("alice", password), "");
    PacketPtr opened = client->call('F', 'O', 4, ServerClient::openArguments(moduleFile("5e"), "r", -1, 0));
    EXPECT_EQ(ServerClient::expectSuccess(opened), "");

    const std::string log = server.logText() + server.errText();
    EXPECT_NE(log.find("alice"), std::string::npos) << "the log is written at level 10";
    for (const std::string& secret : {password, wrong}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    std::size_t identifications = 0;
    for (const auto& request : service->recorded()) {
        for (const auto& param : request.params) {
            if (request.name == "IdentifyUserRequest" && param.first == "password") continue;
            for (const std::string& secret : {password, wrong}) {
                EXPECT_EQ(param.second.find(secret), std::string::npos) << request.name << " " << param.first;
            }
        }
        if (request.name == "IdentifyUserRequest") {
            EXPECT_EQ(request.params.at("password"), identifications == 0 ? wrong : password);
            ++identifications;
        }
    }
    EXPECT_EQ(identifications, 2u);
}

}  // namespace
