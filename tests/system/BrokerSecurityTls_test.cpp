// The real tolvad with the security monitor on, over a real broker answered
// by the security service stand-in, and real TLS: a user identified by the
// DN of the client certificate, by name and password, or by both, as the
// authentication mode says, and a plain connection that has no DN; the
// interop server admitted by its certificate's fingerprint on the allow
// list, or by its address, and the allow list out of every client's reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "general/SslEnvFactory.h"
#include "security/XmlLibrary.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SecurityServiceStandIn.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"
#include "tests/system/KeyRings.h"

namespace {

using systemtest::TolvadServer;
using testsupport::BrokerProcess;
using testsupport::SecurityServiceStandIn;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

// The subjects of the key rings' client certificates, as the TLS layer
// prints them (RFC 2253: last name first, the comma in a value escaped).
const std::string DanaDn = "CN=Dana Reviewer,OU=Reviewers,O=Tolva & Sons\\, Ltd";
// The fixture registers no user under this DN, so wherever the mode relies on the DN, a connection
// with client.kdb is expected to be turned down.
const std::string TestUserDn = "CN=Tolva Test User";

// A module file whose reads the service grants to dana alone.
const std::string ModuleFile = "/db/m1a.mod/item.dat";
// Compared as the whole refusal of a connect, not as a part of it, so it must match the server's
// wording exactly.
const std::string NotAllowlisted = "Client not found in the allow list";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The SHA-256 fingerprint of a certificate of the key rings, as the openssl
// tool prints it: upper-case hexadecimal pairs joined by colons.
std::string fingerprintOf(const std::string& pemName) {
    // The tool prints a label, an equals sign and the fingerprint on one line; what follows the
    // first equals sign is kept.
    const auto result = testsupport::runProgram(
        "/usr/bin/openssl", {"x509", "-in", systemtest::keyRings().file(pemName), "-noout", "-fingerprint", "-sha256"});
    const std::size_t equals = result.out.find('=');
    // A tool that didn't run, failed or printed no equals sign gives an empty string rather than a
    // test failure here.
    if (!result.exited || result.status != 0 || equals == std::string::npos) return std::string();
    std::string text = result.out.substr(equals + 1);
    // The line end goes, so that callers can count the characters and add their own line ends when
    // they build an allow list.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first. Digits and colons pass unchanged.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class BrokerSecurityTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { XmlLibrary::initialise(); }

    // The service is built from the broker's URI, so `broker` must stay declared before `service`:
    // members are initialised in order of declaration, not in the order written here.
    BrokerSecurityTls() : broker(BrokerProcess::shared()), service(broker.uri()) {
        SecurityServiceStandIn::UserRecord dana;
        dana.password = "dana-pw";
        dana.userId = "00000000000000d1";
        dana.dn = DanaDn;
        service.users["dana"] = dana;
        // The key is dana's user id, a blank and 1a, the module in ModuleFile's directory m1a.mod.
        // The reads expected to succeed for dana rest on this entry.
        service.rights["00000000000000d1 1a"] = 3;
    }
    ~BrokerSecurityTls() override {
        server.reset();
        // The factory is reached through a static and outlives the fixture, so it is reset lest
        // one test's key ring carry over into the next.
        SSL::SslEnvFactory::reset();
    }

    // Starts tolvad with the monitor on, over TLS when `secure`.
    void serve(bool secure, const std::vector<std::string>& more = {}) {
        // A test may call this more than once: the new server object is made first, then the
        // assignment destroys the one before it.
        server = std::make_unique<TolvadServer>(TOLVA_BINARY_DIR "/tolvad");
        std::filesystem::create_directories(server->dataDir() + "/db/m1a.mod");
        std::filesystem::create_directories(server->dataDir() + "/proj");
        // The current copy has the file's name with a c added, here item.datc, while clients ask
        // for item.dat. It is in place before the server starts.
        systemtest::writeFile(server->dataDir() + ModuleFile + "c", "module item");  // its current copy
        systemtest::writeFile(server->dataDir() + "/proj/a.dt", "a");
        std::vector<std::string> args{"-serverSecurityEnable", "-serverSecurityBrokerHost", "127.0.0.1",
                                      "-serverSecurityBrokerPort", std::to_string(broker.port())};
        if (secure) {
            for (const std::string& argument : systemtest::secureServerArguments()) args.push_back(argument);
            ring("client.kdb");
        }
        args.insert(args.end(), more.begin(), more.end());
        server->startServing(args);
        // client() reads this to choose between a TLS and a plain open. The parameter hides the
        // member, hence `this->`.
        this->secure = secure;
    }

    // The client key ring of the next TLS connections.
    void ring(const std::string& name) { systemtest::startClientTls(name); }

    // A connection, opened and connected with the challenge, as an ordinary
    // client or as the interop server; `refusal` gets the connect's refusal.
    std::unique_ptr<ServerClient> client(const std::string& user = "dana", int interop = 0,
                                         std::string* refusal = nullptr) {
        // The connection is returned even when it was refused, so a caller that expects a refusal
        // must pass `refusal` and look at it.
        auto made = std::make_unique<ServerClient>();
        const char* failure = secure ? made->open(server->port, SSL::SslEnvFactory::getInstance(), "localhost")
                                     : made->open(server->port);
        // open() gives null on success. The message is streamed only when the check fails, so a
        // null pointer is not printed.
        EXPECT_EQ(failure, nullptr) << failure;
        // After a failed open no connect is tried and the refusal stays empty; the check above has
        // already failed the test by then.
        const std::string refused = failure == nullptr ? made->connect(true, user, "desk", "9.7.2.7", interop) : "";
        if (refusal != nullptr) *refusal = refused;
        else EXPECT_EQ(refused, "");
        return made;
    }

    // "M"/"S": the authentication mode, set at run time.
    void mode(const std::string& name) {
        // The mode belongs to the server, not to this connection: it outlasts `admin` and holds
        // for later connections until set again. A failed ASSERT leaves only this method, and the
        // calling test goes on.
        auto admin = client("admin");
        ASSERT_EQ(ServerClient::expectSuccess(admin->call('M', 'S', 1, [&](TolvadProtocol::dbp_packet* p) {
                      TolvadProtocol::dbp_addStringArg(p, name.c_str());
                  })),
                  "");
    }

    // Gives the failure text, empty when the read was granted; the bytes themselves are dropped.
    std::string readModule(ServerClient& connection) {
        std::string bytes;
        return connection.readWhole(ModuleFile, bytes);
    }

    // The last identification the service was asked for.
    SecurityServiceStandIn::Request lastIdentify() {
        // Searched from the newest back and by name, since the service records other requests too.
        // With no identification recorded, an empty request comes back, whose parameters all read
        // as empty strings.
        const auto requests = service.recorded();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->name == "IdentifyUserRequest") return *it;
        }
        return {};
    }

    std::string allowListPath() const { return server->dataDir() + "/allowlist.dat"; }

    // Not owned: the shared broker outlives the fixture. As members are destroyed in reverse
    // order, the service goes before anything it was built on.
    BrokerProcess& broker;
    SecurityServiceStandIn service;
    std::unique_ptr<TolvadServer> server;
    bool secure = false;
};

// The DN is sent in every mode, even where it does not decide: under UsernamePassword dana logs in
// with client.kdb, and the service still sees TestUserDn.
TEST_F(BrokerSecurityTls, EachModeAsksWithItsKindAndTheServiceSeesTheCertificatesDn) {
    serve(true);
    struct Case {
        const char* mode;
        const char* ring;
        const char* user;
        const char* password;
        const char* kind;
        const std::string& dn;
        bool identified;
    };
    const Case cases[] = {
        // The certificate alone: any name and password.
        {"UserKeys", "dn.kdb", "nobody", "nothing", "IdentifyFromDn", DanaDn, true},
        {"UserKeys", "client.kdb", "dana", "dana-pw", "IdentifyFromDn", TestUserDn, false},
        // Name and password alone: any certificate.
        {"UsernamePassword", "client.kdb", "dana", "dana-pw", "IdentifyFromUsernamePass", TestUserDn, true},
        {"UsernamePassword", "dn.kdb", "dana", "wrong", "IdentifyFromUsernamePass", DanaDn, false},
        // Both.
        {"UsernamePasswordAndUserKeys", "dn.kdb", "dana", "dana-pw", "IdentifyFromDnUsernamePass", DanaDn, true},
        {"UsernamePasswordAndUserKeys", "client.kdb", "dana", "dana-pw", "IdentifyFromDnUsernamePass", TestUserDn,
         false},
        {"UsernamePasswordAndUserKeys", "dn.kdb", "dana", "wrong", "IdentifyFromDnUsernamePass", DanaDn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.ring + " " + c.user + "/" + c.password);
        // Must precede mode() and client(), as both open connections and a ring set later would
        // not reach them.
        ring(c.ring);
        mode(c.mode);
        // Connects as dana whatever the case logs in as. In the first case the service must be
        // asked about nobody, which shows that the login's name is sent and not the connect's.
        auto user = client();
        EXPECT_EQ(user->login(c.user, c.password), c.identified ? "" : "Login failed");
        // Taken before the module is read, so that a request caused by the read can't replace the
        // login's. Not const, because operator[] on the parameters may insert.
        SecurityServiceStandIn::Request asked = lastIdentify();
        EXPECT_EQ(asked.params["type"], c.kind);
        EXPECT_EQ(asked.params["userDn"], c.dn);
        EXPECT_EQ(asked.params["username"], c.user);
        // Ties the request to this connection, not to the admin's or an earlier case's.
        EXPECT_EQ(asked.params["procConnId"], std::to_string(user->connId));
        // The identity is the one the service named: dana may read the
        // module; a failed login leaves the connection unidentified.
        if (c.identified) {
            EXPECT_EQ(readModule(*user), "");
        } else {
            EXPECT_EQ(readModule(*user), "Access denied");
        }
    }
}

TEST_F(BrokerSecurityTls, WithUserKeysAConnectionThatNeverLoggedInIsIdentifiedByItsCertificate) {
    serve(true);
    mode("UserKeys");
    ring("dn.kdb");
    // No login follows: the read itself makes the server ask the service, and the connect's name
    // someone is not passed on, as the empty username below shows.
    auto dana = client("someone");
    EXPECT_EQ(readModule(*dana), "");
    EXPECT_EQ(lastIdentify().params["type"], "IdentifyFromDn");
    EXPECT_EQ(lastIdentify().params["userDn"], DanaDn);
    EXPECT_EQ(lastIdentify().params["username"], "");

    ring("client.kdb");
    // Naming dana at the connect doesn't help, since the certificate decides. The refused
    // connection is then closed by the server.
    auto stranger = client("dana");
    EXPECT_EQ(readModule(*stranger), "Access denied");
    EXPECT_EQ(lastIdentify().params["userDn"], TestUserDn);
    EXPECT_TRUE(stranger->closedByServer());
    EXPECT_TRUE(contains(server->logText(), "User couldn't be identified with DN only.")) << server->logText();
}

// A plain connection has no certificate: where the mode needs a DN, the
// service is asked with none and nobody is identified.
TEST_F(BrokerSecurityTls, APlainConnectionHasNoDnAndFailsWhereTheModeNeedsOne) {
    serve(false);
    struct Case {
        const char* mode;
        bool login;  // else a read of the module without a login
        const char* outcome;
    };
    const Case cases[] = {
        {"UserKeys", false, "Access denied"},
        {"UserKeys", true, "Login failed"},
        {"UsernamePasswordAndUserKeys", true, "Login failed"},
        {"UsernamePassword", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.login ? " login" : " read"));
        mode(c.mode);
        // Counted after mode(), so the admin connection's requests are left out. The growth
        // matters because lastIdentify() also yields an empty userDn when nothing was asked.
        const std::size_t asked = service.recorded().size();
        auto user = client();
        EXPECT_EQ(c.login ? user->login("dana", "dana-pw") : readModule(*user), c.outcome);
        EXPECT_GT(service.recorded().size(), asked);
        EXPECT_EQ(lastIdentify().params["userDn"], "");
    }
    const std::string log = server->logText();
    EXPECT_TRUE(contains(log, "Couldn't get UserDN of the proc")) << log;
    EXPECT_TRUE(contains(log, "User identification is failed. Server side authentication mode is: 'IdentifyFromDn' "));
    EXPECT_TRUE(contains(log, "User identification is failed. Server side authentication mode is: "
                              "'IdentifyFromDnUsernamePass' "));
    EXPECT_TRUE(contains(log, "User couldn't be identified with DN only."));
    EXPECT_FALSE(contains(log, "dana-pw")) << "the password is never logged";
}

TEST_F(BrokerSecurityTls, TheInteropServerIsAdmittedByItsCertificatesFingerprintInAnyCase) {
    serve(true);
    const std::string listed = fingerprintOf("client.pem");
    const std::string other = fingerprintOf("server.pem");
    // 32 bytes give 64 digits and 31 colons, 95 characters; this also catches the empty string of
    // a failed tool run.
    ASSERT_EQ(listed.size(), 95u) << listed;
    ASSERT_NE(listed, other);
    // 16 pairs with their colons take 48 characters, so the first half is lower case and the
    // second stays upper case.
    const std::string mixed = lowerCase(listed.substr(0, 48)) + listed.substr(48);
    struct Case {
        const char* name;
        std::string allowList;  // "-": no file
        bool admitted;
    };
    // The cut entry keeps 47 characters, 16 whole pairs without a trailing colon, so a well-formed
    // prefix must not match.
    const Case cases[] = {
        {"upper case", listed + "\n", true},
        {"lower case, after another entry", other + "\n" + lowerCase(listed) + "\n", true},
        {"mixed case between blanks and a comment", "# interop\n\n  " + mixed + "  # the interop server\r\n", true},
        {"another certificate's", other + "\n", false},
        {"the start of it", listed.substr(0, 47) + "\n", false},
        {"only comments and blank lines", "# none yet\n\n   \n", false},
        {"the loopback: addresses do not count here", "127.0.0.1\nlocalhost\n", false},
        {"no allow list", "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's list, so that "-" really means no file. The server keeps
        // running, so each list must take effect at the next connect.
        std::filesystem::remove(allowListPath());
        if (c.allowList != "-") systemtest::writeFile(allowListPath(), c.allowList);
        std::string refusal;
        auto interop = client("interop", 1, &refusal);
        EXPECT_EQ(refusal, c.admitted ? "" : NotAllowlisted);
        if (c.admitted) {
            // Admitted, it is exempt from the service's checks.
            const std::size_t asked = service.recorded().size();
            EXPECT_EQ(readModule(*interop), "");
            EXPECT_EQ(service.recorded().size(), asked);
        }
    }
}

TEST_F(BrokerSecurityTls, AnInteropServerAdmittedByAddressNeedsTheLoopbackListed) {
    const std::string fingerprint = fingerprintOf("client.pem");
    for (const bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "TLS, by address" : "plain");
        // Over TLS the option makes the address count instead of the fingerprint; a plain
        // connection needs no option.
        serve(overTls, overTls ? std::vector<std::string>{"-secureInteropByIP"} : std::vector<std::string>{});
        struct Case {
            std::string allowList;  // "-": no file
            bool admitted;
        };
        const Case cases[] = {
            {"-", false},
            {"# only a comment\n", false},
            {"127.0.0.2\n", false},
            {fingerprint + "\n", false},
            {"127.0.0.1\n", true},
            {"10.9.8.7\nlocalhost # this host\n", true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.allowList);
            std::filesystem::remove(allowListPath());
            if (c.allowList != "-") systemtest::writeFile(allowListPath(), c.allowList);
            std::string refusal;
            client("interop", 1, &refusal);
            EXPECT_EQ(refusal, c.admitted ? "" : NotAllowlisted);
        }
    }
}

TEST_F(BrokerSecurityTls, NoClientChangesTheAllowList) {
    serve(true);
    const std::string listed = fingerprintOf("client.pem") + "\n";
    systemtest::writeFile(allowListPath(), listed);
    systemtest::writeFile(server->dataDir() + "/whitelist.dat", listed);
    // serve() left client.kdb as the ring, whose DN is not dana's, so her logins below need a mode
    // that goes by name and password alone.
    mode("UsernamePassword");
    using Filler = ServerClient::Filler;
    // The lambda copies the two pointers, not the text, so the arguments must outlive the filler;
    // string literals do.
    auto two = [](const char* first, const char* second) -> Filler {
        return [=](TolvadProtocol::dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, first);
            TolvadProtocol::dbp_addStringArg(p, second);
        };
    };
    struct Change {
        const char* name;
        char type;
        // Must equal the number of arguments `fill` adds: 4 for an open, 2 for the others.
        unsigned count;
        Filler fill;
    };
    const Change changes[] = {
        {"write", 'O', 4, ServerClient::openArguments("/allowlist.dat", "w", -1, 0)},
        {"append through the cache", 'O', 4, ServerClient::openArguments("/allowlist.dat", "ab", 1, 1)},
        {"write, spelled otherwise", 'O', 4, ServerClient::openArguments("//.\\allowlist.dat", "wb", -1, 0)},
        {"write of the legacy name", 'O', 4, ServerClient::openArguments("/whitelist.dat", "w", -1, 0)},
        {"rename over it", 'N', 2, two("/proj/a.dt", "/allowlist.dat")},
        {"copy over it", 'K', 2, two("/proj/a.dt", "/allowlist.dat")},
        {"rename it away", 'N', 2, two("/allowlist.dat", "/proj/b.dt")},
        {"delete", 'D', 2,
         [](TolvadProtocol::dbp_packet* p) {
             TolvadProtocol::dbp_addStringArg(p, "/allowlist.dat");
             TolvadProtocol::dbp_addIntegerArg(p, 0);
         }},
    };
    // The interop server is tried too, since its exemption from the service's checks must not open
    // these files to it.
    for (const bool interop : {true, false}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(interop ? "the interop server: " : "a user: ") + change.name);
            auto connection = client(interop ? "interop" : "dana", interop ? 1 : 0);
            if (!interop) {
                ASSERT_EQ(connection->login("dana", "dana-pw"), "");
            }
            PacketPtr reply = connection->call('F', change.type, change.count, change.fill);
            EXPECT_EQ(ServerClient::expectSuccess(reply), "Access to a file of the server itself is not allowed");
        }
    }
    // The replies alone don't prove that nothing happened, so the bytes on disk are compared as
    // well.
    EXPECT_EQ(systemtest::readFile(allowListPath()), listed);
    EXPECT_EQ(systemtest::readFile(server->dataDir() + "/whitelist.dat"), listed);
    EXPECT_FALSE(std::filesystem::exists(server->dataDir() + "/proj/b.dt"));
    std::string refusal;
    client("interop", 1, &refusal);
    EXPECT_EQ(refusal, "") << "still admitted";
}

}  // namespace
