// TLS over loopback TCP between our own server and client: the server side
// runs in the test process, the client side in a forked child with a client
// configuration and environments of its own, each through the connection
// endpoint. Key rings come from scripts/make-test-keyring; revocation lists
// from a small HTTP server. A recording table in place of some toolkit
// entries shows what the socket does with codes a real peer cannot be made
// to produce.
#include "general/GeneralMessages.h"
#include "general/IPC.h"
#include "general/PlainSocket.h"
#include "general/SecureCommsException.h"
#include "general/SecureSocket.h"
#include "general/SslEnvFactory.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ForkedFunction.h"
#include "tests/support/TempDir.h"
#include "tests/support/TinyHttpServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using SSL::SecureSocket;
using SSL::SslConfiguration;
using SSL::SslEnvFactory;
using testsupport::TempDir;
using testsupport::TinyHttpServer;

namespace {

using Clock = std::chrono::steady_clock;
using Endpoint = std::unique_ptr<IPC>;

// The key rings of the program, made once; every certificate of the test CA
// names the CRL on the program's HTTP server.
struct KeyRings {
    // Built at first use, and no destructor runs for it. In loopback the server's start comes
    // before the fork, so the client child inherits the finished key rings and does not run the
    // script again.
    static KeyRings& get() {
        static KeyRings* const rings = new KeyRings;
        return *rings;
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    void serveCrl() { http.serve("/ca.crl", crl); }
    void withdrawCrl() { http.forget("/ca.crl"); }

    // Both members are ready before the constructor's body runs, which needs them: the script
    // writes into the folder and puts the server's address into the certificates.
    TinyHttpServer http;
    TempDir dir;
    std::string crl;

private:
    KeyRings() {
        const auto made =
            testsupport::runProgram(TOLVA_SOURCE_DIR "/scripts/make-test-keyring", {dir.path(), http.url("/ca.crl")});
        // A failed script ends in an exception with its error output, so the tests stop with the
        // cause and not with puzzling handshake errors.
        if (!made.exited || made.status != 0) throw std::runtime_error("make-test-keyring failed: " + made.err);
        // The list is kept in memory, so serveCrl can offer it again after a test has withdrawn
        // it.
        crl = TempDir::read(dir.file("ca.crl"));
        serveCrl();
    }
};

class Environment : public ::testing::Environment {
    // A write to a connection whose peer has gone raises SIGPIPE, which would kill the test
    // program. Ignored, it becomes an error code that the socket can report.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// Runs during static initialisation, so the environment is known before the tests start.
// GoogleTest takes over the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

struct ServerSpec {
    std::string ring = "server.kdb";
    const char* timeout = "5000";  // milliseconds
    bool crl = false;
};

// The defaults describe a client that connects once with its own valid certificate and no
// revocation checks. A test changes just the field it is about; a null label names no particular
// key.
struct ClientSpec {
    std::string ring = "client.kdb";
    const char* label = nullptr;
    bool crl = false;
    std::string host = "localhost";
    int connections = 1;
    const char* timeout = nullptr;
};

// Registers a configuration of the kind and starts the process's
// environments from it.
void startEnvironments(bool server, const std::string& ring, const char* label, const char* timeout, bool crl) {
    // The factory is process-wide, so what an earlier test registered, or what a forked client
    // inherited from the server, is dropped first. The revocation options are set before the
    // configuration is registered and the environments start from it.
    SslEnvFactory::reset();
    auto* configuration = new SslConfiguration(KeyRings::get().dir.path().c_str(), server ? "on" : nullptr,
                                               KeyRings::get().file(ring).c_str(), label, timeout, nullptr, false,
                                               false, nullptr, false, server, nullptr);
    configuration->setCrlOptions(crl, false, 0, 0, 5);
    SslEnvFactory::registerConfiguration(configuration);
    configuration->validConfiguration();
    SslEnvFactory::startEnvironments();
}

void startServer(const ServerSpec& spec) { startEnvironments(true, spec.ring, nullptr, spec.timeout, spec.crl); }

// What one side saw of one connection.
struct Side {
    // Fills in the error alone. The names stay empty and the two numbers at -1, so a failed side
    // cannot pass for a finished connection.
    static Side failed(const std::string& error) {
        Side side;
        side.error = error;
        return side;
    }
    std::string error;  // "" when the connection was made
    std::string peerName;
    std::string fingerprint;
    std::string received;
    // The value -1 means not measured. Neither this nor the next field is passed on by serialise,
    // so both stay at -1 for the client's side.
    int buffered = -1;         // ipcHasBufferedInput after a short first read
    int descriptorReady = -1;  // a poll of the bare descriptor at that moment
};

// Control characters serve as separators because error texts contain blanks and line breaks, which
// have to survive the trip from the child.
constexpr char FieldEnd = '\x1f';
constexpr char RecordEnd = '\x1e';

// The child shares no memory with the test after the fork, so its results travel as one string. A
// side without an error starts directly with a field separator.
std::string serialise(const std::vector<Side>& sides) {
    std::string out;
    for (const Side& s : sides)
        out += s.error + FieldEnd + s.peerName + FieldEnd + s.fingerprint + FieldEnd + s.received + RecordEnd;
    return out;
}

std::vector<Side> deserialise(const std::string& text) {
    std::vector<Side> sides;
    std::istringstream records(text);
    std::string record;
    // Each record ends in its separator, so no empty record follows the last one. Empty fields
    // come back empty: for an error "x" and nothing else, the record is "x" with three separators,
    // and the read of the fourth field finds nothing and leaves it empty.
    while (std::getline(records, record, RecordEnd)) {
        std::istringstream fields(record);
        Side side;
        std::getline(fields, side.error, FieldEnd);
        std::getline(fields, side.peerName, FieldEnd);
        std::getline(fields, side.fingerprint, FieldEnd);
        std::getline(fields, side.received, FieldEnd);
        sides.push_back(side);
    }
    return sides;
}

// The connection calls return null for success and a message for failure. Turning null into
// "<null>" lets both be compared as strings, and a failed check then prints the message.
std::string text(const char* result) { return result ? result : "<null>"; }

// Listeners are opened on port 0, which lets the system pick a free one. The number is asked for
// afterwards and converted from network to host order.
unsigned short portOf(IPC& listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener.sd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool descriptorReadable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    // A time-out of 0 makes this a look without waiting. A closed or broken connection also counts
    // as readable, since poll reports those states unasked.
    return poll(&entry, 1, 0) > 0;
}

// Receives up to n bytes with a time-out of five seconds.
std::string receive(IPC& ipc, int n, std::string* failure = nullptr) {
    std::vector<char> buffer(static_cast<std::size_t>(n));
    // Starts at 0, so a failed call yields an empty string. The result can be shorter than n;
    // callers that need a whole message have to repeat the call.
    int got = 0;
    ipc.setReceiveTimeout(5);
    const char* result = ipcReceiveString(&ipc, n, buffer.data(), &got);
    if (failure) *failure = text(result);
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

// The text has 65 characters, so a first read of 4 leaves 61 behind.
const std::string ClientMessage = "ping from the client, long enough to stay partly in the TLS layer";
const std::string ServerMessage = "pong from the server";

std::vector<Side> runClient(const ClientSpec& spec, unsigned short port) {
    std::vector<Side> sides;
    try {
        startEnvironments(false, spec.ring, spec.label, spec.timeout, spec.crl);
    } catch (const TolvaException& exception) {
        // A configuration that does not start gives one side with the mark "start: ", which keeps
        // it apart from errors of a connection. The exception is caught here because it could not
        // cross from the child to the test.
        return {Side::failed(std::string("start: ") + exception.what())};
    }
    for (int i = 0; i < spec.connections; ++i) {
        Side side;
        IPC* out = nullptr;
        try {
            // Failures arrive in two ways, as a returned message or as an exception; both end up
            // in the same field. Success is told by the pointer, not by the text.
            side.error = text(ipcClientSocketNative(SslEnvFactory::getInstance(), port, spec.host.c_str(), &out));
        } catch (const SecureCommsException& exception) {
            side.error = exception.what();
        }
        Endpoint client(out);
        if (client) {
            // On success the field holds "<null>" from the call above; it is emptied because an
            // empty error means a connection was made.
            side.error.clear();
            side.peerName = client->sock->getPartnerCN();
            side.fingerprint = client->sock->getPartnerFingerprint();
            // The client speaks first and then waits, the server does the reverse. If both began
            // by receiving, each would wait for its time-out. The endpoint is closed at the end of
            // the round, before the next connection starts.
            ipcSendString(client.get(), ClientMessage.c_str());
            side.received = receive(*client, 1000);
        }
        sides.push_back(side);
    }
    return sides;
}

struct Outcome {
    std::vector<Side> server;
    std::vector<Side> client;
};

// One server-side connection: accept, then a short read (to leave decrypted
// bytes in the TLS layer), the rest, and the answer.
Side serveOne(IPC& listener) {
    Side side;
    pollfd entry{listener.sd(), POLLIN, 0};
    // Waits up to 20 seconds for a connection. A client that could not start never connects, and
    // ipcAccept might then block for good.
    if (poll(&entry, 1, 20000) != 1) return Side::failed("no connection");
    const char* failure = ipcAccept(&listener);
    if (failure) return Side::failed(failure);
    Endpoint served(ipcGetServerClient(&listener));
    ISocket* socket = nullptr;
    ipcGetSocket(served.get(), &socket);
    side.peerName = socket->getPartnerCN();
    side.fingerprint = socket->getPartnerFingerprint();
    std::string result;
    // Four bytes of 65 are taken, so the two measurements below find the rest still unread. They
    // have to come before the loop, which empties the TLS layer.
    side.received = receive(*served, 4, &result);
    if (result != "<null>") {
        // When the first read fails, its message takes the place of the data and so shows up in
        // the comparison of the received text.
        side.received = result;
        return side;
    }
    side.buffered = ipcHasBufferedInput(served.get());
    side.descriptorReady = descriptorReadable(socket->getRawSocket());
    // Collects the remaining 61 bytes, in as many reads as it takes. A failed read ends the loop,
    // and the short text then fails the test's comparison.
    while (side.received.size() < ClientMessage.size()) {
        const std::string more = receive(*served, 1000, &result);
        if (result != "<null>") break;
        side.received += more;
    }
    ipcSendString(served.get(), ServerMessage.c_str());
    return side;
}

Outcome loopback(const ServerSpec& serverSpec, const ClientSpec& clientSpec) {
    startServer(serverSpec);
    IPC* out = nullptr;
    // EXPECT is used because an ASSERT returns without a value, which this function may not do.
    EXPECT_EQ("<null>", text(ipcServerSocket(SslEnvFactory::getInstance(), 0, &out, true)));
    Endpoint listener(out);
    const unsigned short port = portOf(*listener);
    // The listener is open before the fork, so the client knows its port and can connect at once;
    // the system queues the connection until serveOne accepts it.
    testsupport::ForkedFunction child([&] { return serialise(runClient(clientSpec, port)); });
    Outcome outcome;
    for (int i = 0; i < clientSpec.connections; ++i) outcome.server.push_back(serveOne(*listener));
    // Collected after the server has dealt with the expected connections. Waiting for the child
    // earlier would block both sides, as the client needs the server's half of the handshake.
    outcome.client = deserialise(child.finish());
    return outcome;
}

std::string socInit(const std::string& text) { return "Trezora SocInit failed: " + text; }

// Builds the server's form: the common head, the toolkit's text for the code, " -- " and the first
// sentence, then the second on a line of its own. Client errors carry no toolkit text.
std::string serverMessage(int code, const char* first, const char* second = nullptr) {
    std::string message = socInit(std::string(trz_strerror(code)) + " -- " + first);
    if (second) message += std::string("\n") + second;
    return message;
}

class SecureLoopback : public ::testing::Test {
protected:
    ~SecureLoopback() override {
        SslEnvFactory::reset();
        SSL::SslTrzWrapper::reset();
        // The key rings are shared by the tests, so a list withdrawn by one of them is served
        // again for the next.
        KeyRings::get().serveCrl();
    }
};

TEST_F(SecureLoopback, HandshakeAndDataBothWays) {
    const Outcome outcome = loopback({}, {});
    ASSERT_EQ(1u, outcome.server.size());
    ASSERT_EQ(1u, outcome.client.size());
    const Side& server = outcome.server[0];
    const Side& client = outcome.client[0];
    EXPECT_EQ("", server.error);
    EXPECT_EQ("", client.error);
    // Each side reports the name in the other's certificate: the server sees the user, the client
    // sees the host.
    EXPECT_EQ("Tolva Test User", server.peerName);
    EXPECT_EQ("localhost", client.peerName);
    // The 32 pairs are 64 digits, and 31 colons stand between them, which makes 95.
    EXPECT_EQ(95u, server.fingerprint.size()) << server.fingerprint;  // 32 hex pairs with colons
    EXPECT_NE(server.fingerprint, client.fingerprint);
    EXPECT_EQ(ClientMessage, server.received);
    EXPECT_EQ(ServerMessage, client.received);
    // After a 4-byte read the rest of the record waits decrypted in the TLS
    // layer, where a poll of the descriptor does not see it.
    EXPECT_EQ(1, server.buffered);
    EXPECT_EQ(0, server.descriptorReady);
}

TEST_F(SecureLoopback, ClientWithTwoKeysPresentsThemInLabelOrder) {
    ClientSpec client;
    client.ring = "multi.kdb";
    // The three connections come from one client process, because the place in the rotation lives
    // there. With two keys the third connection starts over at A.
    client.connections = 3;
    const Outcome outcome = loopback({}, client);
    ASSERT_EQ(3u, outcome.server.size());
    EXPECT_EQ("Tolva Test User A", outcome.server[0].peerName);
    EXPECT_EQ("Tolva Test User B", outcome.server[1].peerName);
    EXPECT_EQ("Tolva Test User A", outcome.server[2].peerName);
}

TEST_F(SecureLoopback, ServerNameIsCheckedIgnoringCase) {
    const std::string discrepancy = String_Secure_certCnInvalid_Mess_EN_PRIVATE;
    const struct {
        const char* host;
        std::string clientError;
    } cases[] = {{"LocalHost", ""}, {"127.0.0.1", discrepancy}};
    for (const auto& c : cases) {
        ClientSpec client;
        client.host = c.host;
        const Outcome outcome = loopback({}, client);
        ASSERT_EQ(1u, outcome.client.size());
        EXPECT_EQ(c.clientError, outcome.client[0].error) << c.host;
        EXPECT_EQ("", outcome.server[0].error) << c.host;  // the server's side of the handshake passed
    }
}

TEST_F(SecureLoopback, CertificateFailuresOnEitherSide) {
    const std::string serverNotValidated = String_Secure_ServerCertNotValidated_Mess_EN_PRIVATE;
    // When the client rejects the server's certificate it drops the connection, so all the server
    // notices is a closed socket. Its message adds the likely cause as a hint.
    const std::string clientRejectedUs =
        serverMessage(TRZ_ERR_SOCKET_CLOSED, String_Secure_ServerCertNotValidated_ServerMessage_Mess_EN_PRIVATE,
                      String_Secure_CertValidationReasons_ServerMessage_Mess_EN_PRIVATE);
    // Here the server itself finds the client's certificate bad and can say so. The client learns
    // that it was refused but not whether the certificate was expired, revoked or untrusted.
    const std::string clientNotValidated =
        serverMessage(TRZ_ERR_BAD_PEER_CERTIFICATE, String_Secure_UserCertNotValidated_ServerMessage_Mess_EN_PRIVATE,
                      String_Secure_CertValidationReasons_ServerMessage_Mess_EN_PRIVATE);
    const std::string userNotValidated = socInit(String_Secure_UserCertNotValidated_Mess_EN_PRIVATE);
    struct Case {
        const char* name;
        std::string serverRing;
        bool serverCrl;
        std::string clientRing;
        const char* clientLabel;
        bool clientCrl;
        std::string serverError;
        std::string clientError;
    };
    // The side that checks a certificate is the one that names the reason. Revocation shows up
    // when that side has the checks turned on: the revoked server passes with the client's flag
    // off, and the revoked client needs the server's flag.
    const Case cases[] = {
        {"expired server", "expired.kdb", false, "client.kdb", nullptr, false, clientRejectedUs,
         socInit(serverNotValidated + " " + String_Secure_ServerCertExpired_Mess_EN_PRIVATE)},
        {"expired client", "server.kdb", false, "expired.kdb", "client", false, clientNotValidated, userNotValidated},
        {"revoked server", "revoked.kdb", false, "client.kdb", nullptr, true, clientRejectedUs,
         socInit(serverNotValidated + " " + String_Secure_ServerCertIsRevoked_Mess_EN_PRIVATE)},
        {"revoked server, no CRL checks", "revoked.kdb", false, "client.kdb", nullptr, false, "", ""},
        {"revoked client", "server.kdb", true, "revoked.kdb", "client", false, clientNotValidated, userNotValidated},
        {"untrusted server", "untrusted.kdb", false, "client.kdb", nullptr, false, clientRejectedUs,
         socInit(serverNotValidated + " " + String_Secure_ServerCertChainNotTrusted_Mess_EN_PRIVATE)},
        {"untrusted client", "server.kdb", false, "untrusted.kdb", "client", false, clientNotValidated,
         userNotValidated},
        {"client without a certificate", "server.kdb", false, "nocert.kdb", nullptr, false,
         socInit(trz_strerror(TRZ_ERR_NO_CERTIFICATE)), socInit(String_Secure_UserCertNotFound_Mess_EN_PRIVATE)},
    };
    for (const Case& c : cases) {
        ServerSpec server;
        server.ring = c.serverRing;
        server.crl = c.serverCrl;
        ClientSpec client;
        client.ring = c.clientRing;
        client.label = c.clientLabel;
        client.crl = c.clientCrl;
        const Outcome outcome = loopback(server, client);
        ASSERT_EQ(1u, outcome.server.size()) << c.name;
        ASSERT_EQ(1u, outcome.client.size()) << c.name;
        EXPECT_EQ(c.serverError, outcome.server[0].error) << c.name;
        EXPECT_EQ(c.clientError, outcome.client[0].error) << c.name;
    }
}

TEST_F(SecureLoopback, UnavailableRevocationListFailsTheValidation) {
    // The certificate is valid and only the list is gone. A list that cannot be fetched counts as
    // a failed validation and not as "not revoked", so the connection is refused with the possible
    // reasons added.
    KeyRings::get().withdrawCrl();
    ClientSpec client;
    client.crl = true;
    const Outcome outcome = loopback({}, client);
    ASSERT_EQ(1u, outcome.client.size());
    EXPECT_EQ(socInit(std::string(String_Secure_ServerCertNotValidated_Mess_EN_PRIVATE) + "\n\n" +
                      String_Secure_ServerCertNotValidated_PossibleReasons_Mess_EN_PRIVATE),
              outcome.client[0].error);
}

long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Makes the TCP connection and nothing more. The server's handshake then waits for bytes that the
// test controls.
int connectPlain(unsigned short port) {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address));
    return descriptor;
}

TEST_F(SecureLoopback, SilentOrTricklingPeerCannotHoldTheServerPastTheReceiveTimeOut) {
    ServerSpec server;
    // The receive time-out of 400 ms is the limit under test and applies to the handshake as a
    // whole.
    server.timeout = "400";
    startServer(server);
    IPC* out = nullptr;
    ASSERT_EQ("<null>", text(ipcServerSocket(SslEnvFactory::getInstance(), 0, &out, true)));
    Endpoint listener(out);
    const std::string timedOut = serverMessage(TRZ_WOULD_BLOCK, String_Secure_WouldBlock_ServerMessage_Mess_EN_PRIVATE);

    for (const bool trickle : {false, true}) {
        const int peer = connectPlain(portOf(*listener));
        std::atomic<bool> stop{false};
        std::thread trickler([&] {
            // The start of a ClientHello record, one byte every 150 ms: more
            // than six seconds in all.
            unsigned char record[43] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
            // Forty-three bytes at 150 ms apart take 6450 ms. The gap is shorter than the
            // time-out, so a limit that started afresh with each byte would not strike until the
            // end. Without trickle the loop ends at once and the peer stays silent.
            for (std::size_t i = 0; trickle && !stop && i < sizeof record; ++i) {
                send(peer, record + i, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(timedOut, text(ipcAccept(listener.get()))) << trickle;
        const long took = millisecondsSince(start);
        // Without the flag the join would last until the remaining bytes are sent. The descriptor
        // is closed after the join, so the thread cannot send on a number that is no longer its
        // own.
        stop = true;
        trickler.join();
        close(peer);
        // The lower bound allows a little for timer inaccuracy below 400 ms. The upper one is
        // generous for slow machines but well under the 6450 ms that the trickle lasts.
        EXPECT_GE(took, 350) << trickle;
        EXPECT_LT(took, 3000) << trickle;
        EXPECT_EQ(1, listener->connectionLost);
    }
}

TEST_F(SecureLoopback, SilentServerEndsTheClientsHandshake) {
    startEnvironments(false, "client.kdb", nullptr, "300", false);
    IPC* out = nullptr;
    // Null in place of the environments gives a plain listener. It is not asked to accept, yet the
    // system completes the TCP connection, so the client gets as far as its handshake and waits
    // there.
    ASSERT_EQ("<null>", text(ipcServerSocket(nullptr, 0, &out, true)));
    Endpoint plainListener(out);
    // The listener's pointer has passed to plainListener. Clearing the variable makes the later
    // check meaningful: a failed connect must leave it null.
    out = nullptr;
    const Clock::time_point start = Clock::now();
    try {
        ipcClientSocketNative(SslEnvFactory::getInstance(), portOf(*plainListener), "localhost", &out);
        ADD_FAILURE() << "connected";
    } catch (const SecureCommsException& exception) {
        EXPECT_EQ(socInit(String_Secure_Error_Unspecified_Mess_EN_PRIVATE), exception.what());
    }
    EXPECT_EQ(nullptr, out);
    EXPECT_LT(millisecondsSince(start), 3000);
}

TEST_F(SecureLoopback, OpensslClientWithACertificateTalksToOurListener) {
    startServer({});
    IPC* out = nullptr;
    ASSERT_EQ("<null>", text(ipcServerSocket(SslEnvFactory::getInstance(), 0, &out, true)));
    Endpoint listener(out);
    // Both strings are written by the thread and read after the join, so they need no lock. The
    // preset text remains when no connection comes.
    std::string accepted = "no connection", received;
    // Accepting needs a thread of its own because runProgram keeps this one busy until openssl has
    // ended.
    std::thread serverSide([&] {
        pollfd entry{listener->sd(), POLLIN, 0};
        if (poll(&entry, 1, 20000) != 1) return;
        accepted = text(ipcAccept(listener.get()));
        // Owned by the thread's function: leaving it closes the connection. The client is told to
        // stay after its input ends, so this close is what lets it finish.
        Endpoint served(ipcGetServerClient(listener.get()));
        if (!served) return;
        received = receive(*served, 100);
        ipcSendString(served.get(), "hello from tolva\n");
    });
    const KeyRings& rings = KeyRings::get();
    const auto shown = testsupport::runProgram(
        "openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(portOf(*listener)), "-brief", "-ign_eof",
                    "-CAfile", rings.file("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-cert",
                    rings.file("client.pem"), "-key", rings.file("client.key"), "-pass",
                    "file:" + rings.file("client.sth")},
        {}, "hello\n");
    serverSide.join();
    EXPECT_EQ("<null>", accepted);
    EXPECT_EQ("hello\n", received);
    EXPECT_NE(std::string::npos, shown.out.find("hello from tolva")) << shown.out << shown.err;
}

// A socket over one end of a socket pair, on the server environment, with
// recording entries in place of the toolkit's handshake and transfers.
class ScriptedSocket : public ::testing::Test {
protected:
    ScriptedSocket() {
        startServer({});
        // A local socket pair stands in for the network. The socket under test gets end 0 through
        // plain, while end 1 remains with the fixture.
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        plain = std::make_unique<PlainSocket>(ends[0]);
        // The entries are replaced after the environment has started, so the start runs on the
        // real toolkit and just the handshake, certificate and transfer calls are scripted.
        SSL::SslTrzWrapper& trz = SSL::SslTrzWrapper::getInstance();
        trz.secure_soc_init = [](trz_handle) { return initCode; };
        trz.attribute_get_cert_info = fakeCertificate;
        // Reports no bytes and the code chosen by the test, so the outcome depends on the code
        // alone. The write entry does the same.
        trz.secure_soc_read = [](trz_handle, void*, int, int* count) {
            *count = 0;
            return transferCode;
        };
        trz.secure_soc_write = [](trz_handle, const void*, int, int* count) {
            *count = 0;
            return transferCode;
        };
    }
    ~ScriptedSocket() override {
        // End 0 is not closed here, since plain or the socket it was moved into owns it. The codes
        // are static and would otherwise carry over into the next test.
        close(ends[1]);
        SSL::SslTrzWrapper::reset();
        SslEnvFactory::reset();
        initCode = TRZ_OK;
        transferCode = TRZ_OK;
        missingCertificate = 0;
    }

    // Hands out a static array, so the elements stay valid after the call, as their readers
    // expect. The third number is the text's length: 4 for "peer", 7 for "CN=peer".
    static int fakeCertificate(trz_handle, int id, const trz_cert_element** elements, int* count) {
        static const trz_cert_element certificate[] = {{TRZ_CERT_COMMON_NAME, "peer", 4},
                                                        {TRZ_CERT_DN_PRINTABLE, "CN=peer", 7},
                                                        {TRZ_CERT_FINGERPRINT, "AB:CD", 5}};
        // The same fields serve for the partner's and the local certificate. A test makes one of
        // the two fail by storing its id; the initial 0 lets both succeed.
        if (id == missingCertificate) return TRZ_ERR_NO_CERTIFICATE;
        *elements = certificate;
        *count = 3;
        return TRZ_OK;
    }

    std::unique_ptr<SecureSocket> make(bool server, const std::string& peer = "") {
        // Moves plain away, so a second socket in the same test needs a new pair and a new
        // PlainSocket first.
        return std::make_unique<SecureSocket>(SslEnvFactory::getInstance(), std::move(plain), server, peer);
    }

    // Gives an empty string when initialize succeeds. Exceptions of another kind pass through and
    // fail the test.
    static std::string initializeError(SecureSocket& socket) {
        try {
            socket.initialize();
            return "";
        } catch (const SecureCommsException& exception) {
            return exception.what();
        }
    }

    // Static because the replaced entries are functions without captured state and can reach no
    // fixture object.
    static int initCode;
    static int transferCode;
    static int missingCertificate;
    int ends[2] = {-1, -1};
    std::unique_ptr<PlainSocket> plain;
};

int ScriptedSocket::initCode = TRZ_OK;
int ScriptedSocket::transferCode = TRZ_OK;
int ScriptedSocket::missingCertificate = 0;

TEST_F(ScriptedSocket, BeforeInitialize) {
    auto socket = make(true);
    EXPECT_EQ("Uninitialised", socket->getTextualDescription());
    EXPECT_EQ("Uninitialised", socket->getDN());
    EXPECT_EQ("", socket->getPartnerCN());
    EXPECT_EQ("", socket->getPartnerFingerprint());
    // Answers true although nothing can be read yet, so a caller goes on to recv and meets the
    // usage error instead of waiting.
    EXPECT_TRUE(socket->isDataAvailable(-1));
    int error = 0;
    unsigned char byte = 0;
    try {
        socket->send(&byte, 1, error);
        ADD_FAILURE() << "sent";
    } catch (const SecureCommsException& exception) {
        EXPECT_STREQ("Usage: not yet initialized.  Call initialize().", exception.what());
    }
    EXPECT_THROW(socket->recv(&byte, 1, error, 0), SecureCommsException);
}

TEST_F(ScriptedSocket, InitializedOnceWithThePartnersFields) {
    auto socket = make(true);
    EXPECT_EQ("", initializeError(*socket));
    EXPECT_EQ("peer", socket->getPartnerCN());
    EXPECT_EQ("AB:CD", socket->getPartnerFingerprint());
    EXPECT_EQ("CN=peer", socket->getDN());
    // The description combines the number of the bare descriptor with the printable name, which is
    // why it is built from end 0.
    EXPECT_EQ("FD: " + std::to_string(ends[0]) + " [TLS: CERT_DN_PRINTABLE: CN=peer]", socket->getTextualDescription());
    // A second call is refused even though the first succeeded; the handshake is not repeated.
    EXPECT_EQ("Usage: already initialized.", initializeError(*socket));
}

TEST_F(ScriptedSocket, MissingCertificatesAfterTheHandshake) {
    missingCertificate = TRZ_CERT_PARTNER;
    auto server = make(true);
    EXPECT_EQ(String_Secure_certNoPartnerCert_Mess_EN_PRIVATE, initializeError(*server));
    // The first pair went into the server's socket, so the client gets one of its own.
    socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    plain = std::make_unique<PlainSocket>(ends[0]);
    missingCertificate = TRZ_CERT_LOCAL;
    // The expected name equals the common name of the fake certificate, so the name check cannot
    // be the reason for the failure.
    auto client = make(false, "peer");
    EXPECT_EQ(String_Secure_certNoLocalCert_Mess_EN_PRIVATE, initializeError(*client));
}

TEST_F(ScriptedSocket, TransferCodesBecomeErrorNumbers) {
    auto socket = make(true);
    ASSERT_EQ("", initializeError(*socket));
    // The results follow recv: -1 with EAGAIN when nothing is there yet, -1 with EIO for broken
    // transfers, and 0 without an error when the peer has closed, which callers read as the end of
    // the data.
    const struct {
        int code;
        int result, error;
    } cases[] = {{TRZ_WOULD_BLOCK, -1, EAGAIN}, {TRZ_ERR_SOCKET_IO, -1, EIO}, {TRZ_ERR_BAD_MESSAGE, -1, EIO},
                 {TRZ_ERR_SOCKET_CLOSED, 0, 0}};
    for (const auto& c : cases) {
        transferCode = c.code;
        // Starts at a value that no case expects, so a call that forgot to set it would be
        // noticed, also where 0 is due.
        int error = -1;
        unsigned char buffer[8];
        EXPECT_EQ(c.result, socket->recv(buffer, sizeof buffer, error, 0)) << c.code;
        EXPECT_EQ(c.error, error) << c.code;
    }
    transferCode = TRZ_WOULD_BLOCK;
    int error = -1;
    EXPECT_EQ(-1, socket->send(reinterpret_cast<const unsigned char*>("x"), 1, error));
    EXPECT_EQ(EAGAIN, error);
}

TEST_F(ScriptedSocket, HandshakeCodesOfEachSide) {
    // The same code reads differently on each side. For TRZ_ERR_SOCKET_IO the server repeats the
    // toolkit's text, while the client speaks of the user's card certificate.
    const struct {
        int code;
        bool server;
        std::string error;
    } cases[] = {
        {TRZ_ERR_SOCKET_IO, true, socInit(trz_strerror(TRZ_ERR_SOCKET_IO))},
        {TRZ_ERR_SOCKET_IO, false, socInit(String_Secure_UnableToAccessCardCert_Mess_EN_PRIVATE)},
        {TRZ_ERR_BAD_MESSAGE, true, serverMessage(TRZ_ERR_BAD_MESSAGE, String_Secure_BadMessage_ServerMessage_Mess_EN_PRIVATE)},
        {TRZ_ERR_BAD_MESSAGE, false, socInit(String_Secure_BadMessage_Mess_EN_PRIVATE)},
        {TRZ_WOULD_BLOCK, false, socInit(String_Secure_Error_Unspecified_Mess_EN_PRIVATE)},
        {TRZ_ERR_BAD_KEYFILE_LABEL, true, socInit(trz_strerror(TRZ_ERR_BAD_KEYFILE_LABEL))},
        {TRZ_ERR_BAD_KEYFILE_LABEL, false, socInit(String_Secure_BadKeyfileLabel_Mess_EN_PRIVATE)},
    };
    for (const auto& c : cases) {
        // A socket is initialised once and takes its PlainSocket with it, so every case needs a
        // new pair.
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        plain = std::make_unique<PlainSocket>(ends[0]);
        initCode = c.code;
        auto socket = make(c.server, "peer");
        EXPECT_EQ(c.error, initializeError(*socket)) << c.code << " " << c.server;
        close(ends[1]);
    }
    // The loop has closed its last end 1. A fresh pair gives the destructor an open descriptor, so
    // it does not close a number twice that may by then belong to something else.
    socketpair(AF_UNIX, SOCK_STREAM, 0, ends);  // closed by the fixture
}

TEST(SecureSocketWithoutEnvironment, IsAnUnresolvedEnvironment) {
    SslEnvFactory::reset();
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    try {
        // After the reset there is no environment to refer to. The constructor refuses at once, so
        // the mistake does not wait until initialize.
        SecureSocket socket(SslEnvFactory::getInstance(), std::make_unique<PlainSocket>(ends[0]), false, "x");
        ADD_FAILURE() << "constructed";
    } catch (const SecureCommsException& exception) {
        EXPECT_STREQ(String_Secure_badEnvReference_Mess_EN_PRIVATE, exception.what());
    }
    close(ends[1]);
}

}  // namespace
