// The real tolvad: it starts on a loopback port, serves connects with and
// without the challenge over TCP and TLS, stops on an authorised "K" and
// refuses every start it cannot make with its report line and exit status.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "general/SslEnvFactory.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"
#include "tests/system/KeyRings.h"

namespace {

using systemtest::Ending;
using systemtest::TolvadServer;
using testsupport::ServerClient;
using TolvadProtocol::dbp_packet;
using TolvadProtocol::PacketPtr;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Connects a client over plain TCP; fails the test when it cannot.
void openPlain(ServerClient& client, const TolvadServer& server) {
    const char* failure = client.open(server.port);
    ASSERT_EQ(failure, nullptr) << failure;
}

// Stops the server with "K" from a new local connection and waits for it.
Ending stopServer(TolvadServer& server) {
    ServerClient tool;
    EXPECT_EQ(tool.open(server.port), nullptr);
    EXPECT_EQ(tool.connect(true, "admin", "console"), "");
    EXPECT_EQ(tool.killServer(), "");
    return server.wait();
}

TEST(TolvadRuns, ConnectsWithAndWithoutTheChallengeThenStopsOnKillServer) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing();
    EXPECT_TRUE(exists(server.dataDir() + "/servdata.dtc"));

    ServerClient plain;
    openPlain(plain, server);
    EXPECT_EQ(plain.connect(false), "");
    EXPECT_GT(plain.connId, 0);
    EXPECT_EQ(plain.serverVersion, "9.7.2.7");
    // With the security monitor off any password logs in.
    EXPECT_EQ(plain.login("alice", "any password at all"), "");

    ServerClient challenged;
    openPlain(challenged, server);
    EXPECT_EQ(challenged.connect(true, "bob", "laptop"), "");
    EXPECT_GT(challenged.connId, plain.connId);
    EXPECT_EQ(challenged.login("bob", "x"), "");

    // A wrong answer: the reply still comes, the next packet closes.
    ServerClient wrong;
    openPlain(wrong, server);
    PacketPtr reply = wrong.call('A', 'c', 7, [](dbp_packet* p) {
        TolvadProtocol::dbp_addStringArg(p, "eve");
        TolvadProtocol::dbp_addStringArg(p, "host");
        TolvadProtocol::dbp_addIntegerArg(p, 10);
        TolvadProtocol::dbp_addIntegerArg(p, 7);
        TolvadProtocol::dbp_addStringArg(p, "9.7.2.7");
        TolvadProtocol::dbp_addStringArg(p, "x");
        TolvadProtocol::dbp_addIntegerArg(p, 0);
    });
    ASSERT_TRUE(reply);
    wrong.connId = testsupport::integerArgument(reply.get(), 0);
    EXPECT_EQ(wrong.answerWith("data", "0123456789ABCDEF0123456789ABCDEF01234567"), "");
    wrong.sendRequest('A', 'D');
    EXPECT_TRUE(wrong.closedByServer());

    EXPECT_EQ(plain.disconnect(), "");
    EXPECT_TRUE(plain.closedByServer());

    const Ending ending = stopServer(server);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    // The claim is released at the stop.
    EXPECT_FALSE(exists(server.dataDir() + "/servdata.dtc"));
    const std::string log = server.logText();
    EXPECT_TRUE(contains(log, "starting server on")) << log;
    EXPECT_TRUE(contains(log, "Connections limited to")) << log;
    EXPECT_TRUE(contains(log, "Logging stopped")) << log;
}

TEST(TolvadRuns, CommandLineOverridesAreWrittenBackAndTheMonitorRefusesWhenOn) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing({"-serverSecurityEnable", "-dcnEnable", "-dcnBrokerUri", "tcp://127.0.0.1:1",
                         "-dcnChannelName", "changes"});
    const auto options = systemtest::readServerOptions(server.dataDir());
    EXPECT_EQ(options.at("serverSecurityEnable"), "True");
    EXPECT_EQ(options.at("dcnEnabled"), "True");
    EXPECT_EQ(options.at("dcnBrokerUri"), "tcp://127.0.0.1:1");
    EXPECT_EQ(options.at("serverSecurityAuthentication"), "UsernamePassword");

    // The monitor is on and cannot be initialised: plain connects are
    // refused, logins fail, and the server goes on.
    ServerClient plain;
    openPlain(plain, server);
    EXPECT_EQ(plain.connect(false), "Client not found in the allow list");
    ServerClient challenged;
    openPlain(challenged, server);
    EXPECT_EQ(challenged.connect(true), "");
    EXPECT_EQ(challenged.login("alice", "secret"), "Login failed");
    EXPECT_TRUE(contains(server.logText(), "ServerSecurityManager couldn't be initialized."));
    EXPECT_EQ(stopServer(server).status, 0);
}

TEST(TolvadRuns, CommandLineClientVersionBoundsAreStoredAndApplied) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing({"-minprotocolversion", "9.7.0.0", "-maxprotocolversion", "9.7.2.7"});
    const auto options = systemtest::readServerOptions(server.dataDir());
    EXPECT_EQ(options.at("minClientVersion"), "9.7.0.0");
    EXPECT_EQ(options.at("maxClientVersion"), "9.7.2.7");

    const std::string excluded = "The database is configured to exclude connections from this client version.";
    for (const char* version : {"9.6.9.9", "9.7.3"}) {
        SCOPED_TRACE(version);
        ServerClient client;
        openPlain(client, server);
        EXPECT_EQ(client.connect(false, "alice", "desk", version), excluded);
        EXPECT_TRUE(client.closedByServer());
    }
    ServerClient within;
    openPlain(within, server);
    EXPECT_EQ(within.connect(false, "alice", "desk", "9.7.1"), "");
    EXPECT_EQ(stopServer(server).status, 0);
}

TEST(TolvadRuns, AStoredChallengeOptionRefusesPlainConnects) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    systemtest::writeServerOptions(server.dataDir(), {{"dataFormatVersion", "9"}, {"challengeResponse", "True"}});
    server.startServing();
    ServerClient plain;
    openPlain(plain, server);
    EXPECT_NE(plain.connect(false), "");
    EXPECT_TRUE(plain.closedByServer());
    ServerClient challenged;
    openPlain(challenged, server);
    EXPECT_EQ(challenged.connect(true), "");
    EXPECT_EQ(challenged.login("alice", "x"), "");
    EXPECT_EQ(stopServer(server).status, 0);
}

TEST(TolvadRuns, AKilledServersClaimIsTakenOverByTheNextStart) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing();
    server.kill(SIGKILL);
    EXPECT_TRUE(server.wait().signalled);
    EXPECT_TRUE(exists(server.dataDir() + "/servdata.dtc"));
    server.startServing();
    ServerClient client;
    openPlain(client, server);
    EXPECT_EQ(client.connect(false), "");
    EXPECT_EQ(stopServer(server).status, 0);
}

// A start that is refused: its exit status and the report line it writes.
struct Refusal {
    const char* what;
    std::function<void(TolvadServer&, std::map<std::string, std::string>&, std::vector<std::string>&)> prepare;
    int status;
    const char* report;  // on standard error
    const char* logged;  // in the log, when not null
};

TEST(TolvadRefuses, EachStartItCannotMake) {
    const std::vector<Refusal> refusals = {
        {"no HOME",
         [](TolvadServer&, auto& env, auto&) { env.erase("TOLVAHOME"); },
         2, "-F- TOLVA_DB_SERVER: 'HOME' is not set", nullptr},
        {"no port",
         [](TolvadServer&, auto& env, auto&) { env.erase("TOLVAPORTNUMBER"); },
         2, "-F- TOLVA_DB_SERVER: server port number not specified", nullptr},
        {"port 0",
         [](TolvadServer&, auto& env, auto&) { env["TOLVAPORTNUMBER"] = "0"; },
         2, "server port number not specified", nullptr},
        {"port above 65535",
         [](TolvadServer&, auto& env, auto&) { env["TOLVAPORTNUMBER"] = "70000"; },
         2, "server port number not specified", nullptr},
        {"port not a number",
         [](TolvadServer&, auto& env, auto&) { env["TOLVAPORTNUMBER"] = "http"; },
         2, "server port number not specified", nullptr},
        {"no data directory",
         [](TolvadServer&, auto& env, auto&) { env.erase("TOLVASERVERDATA"); },
         2, "-F- TOLVA_DB_SERVER: Server data directory 'SERVERDATA' not set", nullptr},
        {"data directory missing",
         [](TolvadServer& s, auto& env, auto&) { env["TOLVASERVERDATA"] = s.dataDir() + "/absent"; },
         2, "specified by SERVERDATA does not exist", nullptr},
        {"data directory a file",
         [](TolvadServer& s, auto& env, auto&) { env["TOLVASERVERDATA"] = s.dataDir() + "/server_settings.dtc"; },
         2, "TOLVA is unable to start because it cannot find", nullptr},
        {"unsupported data format",
         [](TolvadServer& s, auto&, auto&) {
             systemtest::writeServerOptions(s.dataDir(), {{"dataFormatVersion", "5"}});
             std::filesystem::create_directories(s.dataDir() + "/hierarchy");
         },
         1, "-E- TOLVA_DB_SERVER: Error failed to initialize database: Incompatible database format",
         "incomingReleaseValue=5"},
        {"claimed for another port",
         [](TolvadServer& s, auto&, auto&) {
             systemtest::writeClaim(s.dataDir(), systemtest::hostName(), s.port + 1);
         },
         3, "-E- TOLVA_DB_SERVER: Error getting exclusive lock on data: Database locked by server",
         "Database locked by server"},
        {"claimed for another host",
         [](TolvadServer& s, auto&, auto&) { systemtest::writeClaim(s.dataDir(), "elsewhere.example", s.port); },
         3, "Database locked by server", nullptr},
        {"both TLS protocol options",
         [](TolvadServer&, auto&, auto& args) {
             args = {"-allowTls10And11", "-enabledTlsProtocols", "TLSV12"};
         },
         9, "-E- TOLVA_DB_SERVER: FATAL EXCEPTION: ", "FATAL EXCEPTION: TolvaException: 'enabledTlsProtocols' and "
         "'allowTls10And11' option can not be used simultaneously"},
        {"a secure switch neither on nor off",
         [](TolvadServer&, auto&, auto& args) { args = {"-secure", "yes"}; },
         9, "FATAL EXCEPTION: ", "The command line option was incorrectly formed"},
        {"secure without a key ring",
         [](TolvadServer&, auto&, auto& args) { args = {"-secure", "on"}; },
         9, "FATAL EXCEPTION: ", "The keyring file could not be found."},
        {"secure with a time-out below 100 ms",
         [](TolvadServer&, auto&, auto& args) {
             args = systemtest::secureServerArguments();
             args.insert(args.end(), {"-timeout", "50"});
         },
         9, "FATAL EXCEPTION: ", "Timeout value out of range."},
        {"bad command line",
         [](TolvadServer&, auto&, auto& args) { args = {"-noSuchOption"}; },
         0, "Error in command line parameters.", nullptr},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
        auto env = server.environment();
        std::vector<std::string> args;
        refusal.prepare(server, env, args);
        const std::string errorsBefore = server.errText();
        server.start(args, env);
        const Ending ending = server.wait();
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.status, refusal.status);
        const std::string errors = server.errText().substr(errorsBefore.size());
        EXPECT_TRUE(contains(errors, refusal.report)) << errors;
        if (refusal.logged != nullptr) {
            EXPECT_TRUE(contains(server.logText(), refusal.logged)) << server.logText();
        }
        EXPECT_FALSE(systemtest::listening(server.port));
    }
}

TEST(TolvadRefuses, ASecondServerOnTheSameDataDirectoryAndPort) {
    TolvadServer first{TOLVA_BINARY_DIR "/tolvad"};
    first.startServing();
    TolvadServer second{TOLVA_BINARY_DIR "/tolvad"};
    auto env = second.environment();
    env["TOLVASERVERDATA"] = first.dataDir();
    env["TOLVAPORTNUMBER"] = std::to_string(first.port);
    second.start({}, env);
    const Ending ending = second.wait();
    EXPECT_EQ(ending.status, 3);
    EXPECT_TRUE(contains(second.errText(), "Database locked by server")) << second.errText();
    // The first one still serves, and still holds its claim.
    ServerClient client;
    openPlain(client, first);
    EXPECT_EQ(client.connect(false), "");
    EXPECT_EQ(stopServer(first).status, 0);
}

TEST(TolvadRefuses, APortThatCannotBeListenedOn) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    // Something else listens on the server's port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // It answers the claim's probe as a server would, so the claim of this
    // port must be new: there is none.
    server.start();
    const Ending ending = server.wait();
    ::close(fd);
    EXPECT_EQ(ending.status, 2);
    EXPECT_TRUE(contains(server.errText(), "could not create socket")) << server.errText();
    EXPECT_TRUE(contains(server.logText(), "could not create socket")) << server.logText();
    // The claim made for the port is released again.
    EXPECT_FALSE(exists(server.dataDir() + "/servdata.dtc"));
}

TEST(TolvadSecure, AllowSha1WithoutSp800IsAcceptedWithOneWarning) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    auto arguments = systemtest::secureServerArguments();
    arguments.push_back("-allowSha1");
    server.startServing(arguments);
    const std::string log = server.logText();
    const std::string warning = "allowSha1 has no effect without sp800-131";
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning";
    server.kill(SIGKILL);
    server.wait();
}

TEST(TolvadSecure, OverTlsEveryConnectionAnswersTheChallenge) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    auto arguments = systemtest::secureServerArguments();
    arguments.insert(arguments.end(), {"-loglevel", "3"});
    server.startServing(arguments);
    EXPECT_TRUE(contains(server.logText(), "sslConfiguration:"));
    systemtest::startClientTls();

    ServerClient challenged;
    ASSERT_EQ(challenged.open(server.port, SSL::SslEnvFactory::getInstance(), "localhost"), nullptr);
    EXPECT_EQ(challenged.connect(true), "");
    EXPECT_EQ(challenged.login("alice", "x"), "");

    // Without the challenge the gate closes the connection.
    ServerClient plainConnect;
    ASSERT_EQ(plainConnect.open(server.port, SSL::SslEnvFactory::getInstance(), "localhost"), nullptr);
    EXPECT_NE(plainConnect.connect(false), "");
    EXPECT_TRUE(plainConnect.closedByServer());

    // A client without TLS gets nothing from a secure server.
    ServerClient clear;
    ASSERT_EQ(clear.open(server.port), nullptr);
    EXPECT_NE(clear.connect(true), "");

    ServerClient tool;
    ASSERT_EQ(tool.open(server.port, SSL::SslEnvFactory::getInstance(), "localhost"), nullptr);
    EXPECT_EQ(tool.connect(true, "admin", "console"), "");
    EXPECT_EQ(tool.killServer(), "");
    EXPECT_EQ(server.wait().status, 0);
    SSL::SslEnvFactory::reset();
}

}  // namespace

namespace {

TEST(TolvadLegacyPassword, AResetRunRewritesTheRecordAndEndsWithoutServing) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    // A record in the oldest legacy form, as a plain token stream.
    systemtest::writeFile(server.dataDir() + "/dbdata.dtc",
                          "TXTDATA Version:9, Build:97832 dbdata dbdata dbdata Mon Jan  5 10:00:00 2026\n"
                          "<AdmPass <old> > \n");
    server.start({"-morvelpsswd", "n3w"});
    const Ending ending = server.wait();
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    const std::string log = server.logText();
    EXPECT_TRUE(contains(log, "Legacy-encrypted morvel password detected")) << log;
    EXPECT_TRUE(contains(log, "Legacy-encrypted morvel password reset")) << log;
    EXPECT_FALSE(contains(log, "starting server on")) << log;
    EXPECT_FALSE(contains(log, "n3w")) << log;
    EXPECT_FALSE(exists(server.dataDir() + "/servdata.dtc"));

    // The new password is in force at the next start.
    server.startServing();
    ServerClient tool;
    ASSERT_EQ(tool.open(server.port), nullptr);
    EXPECT_EQ(tool.connect(true, "admin", "console"), "");
    EXPECT_EQ(tool.authorize("old"), "Invalid password");
    EXPECT_EQ(tool.authorize("n3w"), "");
    EXPECT_EQ(tool.killServer(), "");
    EXPECT_EQ(server.wait().status, 0);
}

}  // namespace
