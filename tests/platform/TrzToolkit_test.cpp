// The TLS toolkit layer over loopback TCP: our own server and client
// environments with key rings made by scripts/make-test-keyring, revocation
// lists from a small HTTP server, and openssl's own s_client and s_server as
// outside peers.
#include "platform/TrzKeyRing.h"
#include "platform/TrzToolkit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TinyHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempDir;
using testsupport::TinyHttpServer;
using Clock = std::chrono::steady_clock;

// The key rings of the whole program, made once; every certificate of the
// test CA names the CRL on the program's HTTP server.
struct KeyRings {
    // The static is built on first use, so the script runs once and the tests share one HTTP
    // server. A test that changes what the server answers has to put it back.
    static KeyRings& get() {
        static KeyRings rings;
        return rings;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    // Members are built in this order, so the server has its address before the constructor body
    // asks for the URL that goes into the certificates.
    TinyHttpServer http;
    TempDir dir;
    // The list is kept so that a test can serve it again after taking it away.
    std::string crl;

private:
    KeyRings() {
        // The script gets the folder to fill and the address of the revocation list. A failed run
        // throws, since no test could go on without the rings.
        const auto made = testsupport::runProgram(TOLVA_SOURCE_DIR "/scripts/make-test-keyring",
                                                  {dir.path(), http.url("/ca.crl")});
        if (!made.exited || made.status != 0) throw std::runtime_error("make-test-keyring failed: " + made.err);
        crl = TempDir::read(dir.file("ca.crl"));
        http.serve("/ca.crl", crl);
    }
};

struct EnvSpec {
    std::string ring;  // file in the key ring folder, or a full path
    bool server = false;
    std::string label;
    // The cache size, the response limit and the time-out below are applied only when this is
    // true. With it false, the environment is given no settings for revocation lists.
    bool crl = false;
    int cacheSize = 8;
    // Zero here and in timeoutSeconds does not forbid fetching: the caching test fetches lists
    // with both left at zero.
    int maxResponse = 0;
    int timeoutSeconds = 0;
    trz_cert_select_fn select = nullptr;
    std::vector<std::pair<int, int>> enums;
    std::vector<std::pair<int, std::string>> buffers;
};

class Environment {
public:
    // Attributes go between open and init, because an initialised environment answers further
    // settings with TRZ_ERR_BAD_STATE. A setting that fails is reported at once, while the result
    // of init is only kept, as several tests want it to fail.
    explicit Environment(const EnvSpec& spec) {
        EXPECT_EQ(TRZ_OK, trz_environment_open(&handle_));
        // A name starting with '/' is taken as a full path, so a test can use a ring from its own
        // folder; other names are looked up among the shared rings.
        const std::string ring = spec.ring[0] == '/' ? spec.ring : KeyRings::get().file(spec.ring);
        EXPECT_EQ(TRZ_OK, trz_attribute_set_buffer(handle_, TRZ_KEYRING_FILE, ring.c_str(), 0));
        if (!spec.label.empty()) {
            EXPECT_EQ(TRZ_OK, trz_attribute_set_buffer(handle_, TRZ_KEYRING_LABEL, spec.label.c_str(), 0));
        }
        if (spec.server) {
            EXPECT_EQ(TRZ_OK, trz_attribute_set_enum(handle_, TRZ_SESSION_TYPE, TRZ_SERVER_SESSION_WITH_CL_AUTH));
        }
        if (spec.select != nullptr) {
            EXPECT_EQ(TRZ_OK, trz_attribute_set_callback(handle_, TRZ_CLIENT_CERT_CALLBACK,
                                                         reinterpret_cast<const void*>(spec.select)));
        }
        EXPECT_EQ(TRZ_OK, trz_attribute_set_enum(handle_, TRZ_FIPS_STATE, TRZ_FIPS_MODE_ON));
        EXPECT_EQ(TRZ_OK, trz_attribute_set_enum(handle_, TRZ_ZUX_FIPS_STATE, TRZ_ZUX_FIPS_MODE_ON));
        EXPECT_EQ(TRZ_OK, trz_attribute_set_enum(handle_, TRZ_PROTOCOL_SSLV3, TRZ_PROTOCOL_DISABLE));
        // These come after the fixed settings above, so a test can override one of them, and
        // before init, which would refuse them afterwards.
        for (const auto& setting : spec.enums) {
            EXPECT_EQ(TRZ_OK, trz_attribute_set_enum(handle_, setting.first, setting.second));
        }
        for (const auto& setting : spec.buffers) {
            EXPECT_EQ(TRZ_OK, trz_attribute_set_buffer(handle_, setting.first, setting.second.c_str(), 0));
        }
        if (spec.crl) {
            // The word "URI" is passed here, not the name of a server: the layer answers such a
            // name with TRZ_ERR_UNSUPPORTED.
            EXPECT_EQ(TRZ_OK, trz_attribute_set_buffer(handle_, TRZ_LDAP_SERVER, "URI", 0));
            EXPECT_EQ(TRZ_OK, trz_attribute_set_numeric_value(handle_, TRZ_HTTP_CRL_CACHE_SIZE, spec.cacheSize));
            EXPECT_EQ(TRZ_OK, trz_attribute_set_numeric_value(handle_, TRZ_HTTP_CDP_MAX_RESPONSE_SIZE, spec.maxResponse));
            EXPECT_EQ(TRZ_OK, trz_attribute_set_numeric_value(handle_, TRZ_HTTP_CDP_TIMEOUT, spec.timeoutSeconds));
        }
        initCode_ = trz_environment_init(handle_);
    }
    ~Environment() {
        // The handle is closed even when init has failed, since it exists from the open call on.
        if (handle_ != nullptr) trz_environment_close(&handle_);
    }
    // A copy would close the same handle a second time.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    trz_handle handle() const { return handle_; }
    int initCode() const { return initCode_; }

private:
    trz_handle handle_ = nullptr;
    int initCode_ = -1;
};

// What the I/O callbacks reach through the user data.
struct Endpoint {
    int fd;
    int readTimeoutMs;
};

// The user data is a buffer that holds a pointer to the Endpoint, not the Endpoint itself. Copying
// the pointer out makes no demand on the buffer's alignment.
Endpoint* endpointOf(void* userData) {
    Endpoint* endpoint = nullptr;
    std::memcpy(&endpoint, userData, sizeof endpoint);
    return endpoint;
}

int readThrough(int fd, void* buffer, int length, void* userData) {
    // The wait is bounded by the endpoint's read time-out. When it runs out, EAGAIN with -1 lets
    // the toolkit report TRZ_WOULD_BLOCK instead of an error; a time-out of 0 makes each read
    // return at once, as the stepped handshake needs.
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, endpointOf(userData)->readTimeoutMs);
    if (ready == 0) errno = EAGAIN;
    if (ready <= 0) return -1;
    // The descriptor comes from the toolkit, so a changed TRZ_FD takes effect here. For a number
    // that is not open, poll reports an event rather than a time-out, and recv then fails.
    return static_cast<int>(recv(fd, buffer, static_cast<size_t>(length), 0));
}

int writeThrough(int fd, const void* buffer, int length, void*) {
    // MSG_NOSIGNAL turns writing to a closed partner into an error result; otherwise SIGPIPE would
    // end the test program.
    return static_cast<int>(send(fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
}

class Secure {
public:
    // The descriptor is borrowed: this class closes the toolkit handle only, and whoever opened
    // the socket closes it afterwards.
    Secure(trz_handle environment, int fd, int readTimeoutMs = 5000) : endpoint_{fd, readTimeoutMs} {
        EXPECT_EQ(TRZ_OK, trz_secure_soc_open(environment, &handle_));
        const trz_io_callbacks io{readThrough, writeThrough, {}};
        Endpoint* self = &endpoint_;
        EXPECT_EQ(TRZ_OK, trz_attribute_set_numeric_value(handle_, TRZ_FD, fd));
        EXPECT_EQ(TRZ_OK, trz_attribute_set_callback(handle_, TRZ_IO_CALLBACK, &io));
        // The toolkit is given the bytes of the pointer self, so endpoint_ must stay at its
        // address while the connection lives. Copying is ruled out below.
        EXPECT_EQ(TRZ_OK, trz_attribute_set_buffer(handle_, TRZ_USER_DATA, &self, sizeof self));
    }
    ~Secure() {
        if (handle_ != nullptr) trz_secure_soc_close(&handle_);
    }
    Secure(const Secure&) = delete;
    Secure& operator=(const Secure&) = delete;

    trz_handle handle() const { return handle_; }
    // Closing through this method sets the handle to null, so the destructor does not close it
    // again, and closed() can tell.
    int close() { return trz_secure_soc_close(&handle_); }
    bool closed() const { return handle_ == nullptr; }

    // The whole text has to go out in one call. A failing ASSERT leaves only this method, so the
    // calling test records the failure and goes on.
    void write(const std::string& text) {
        int count = 0;
        ASSERT_EQ(TRZ_OK, trz_secure_soc_write(handle_, text.data(), static_cast<int>(text.size()), &count));
        ASSERT_EQ(static_cast<int>(text.size()), count);
    }
    // One read may give less than was asked for, so this repeats until the wanted bytes are there.
    // It never asks for more than are still lacking, so later data stays for the next call. On an
    // error it returns what came, and the caller's comparison shows the gap.
    std::string read(size_t wanted) {
        std::string got;
        char buffer[4096];
        while (got.size() < wanted) {
            int count = 0;
            const int rc =
                trz_secure_soc_read(handle_, buffer, static_cast<int>(std::min(sizeof buffer, wanted - got.size())), &count);
            if (rc != TRZ_OK) break;
            got.append(buffer, static_cast<size_t>(count));
        }
        return got;
    }
    // The certificate's elements by data id; empty when the call fails.
    std::map<int, std::string> certificate(int which) const {
        const trz_cert_element* elements = nullptr;
        int count = 0;
        std::map<int, std::string> values;
        if (trz_attribute_get_cert_info(handle_, which, &elements, &count) != TRZ_OK) return values;
        // The values are copied into the map, so callers do not depend on the toolkit's array. If
        // an id occurred twice, the later value would stay.
        for (int i = 0; i < count; ++i) values[elements[i].data_id] = elements[i].value;
        return values;
    }
    int validationError() const {
        // The start value differs from the 0 that a successful validation gives, so a call that
        // sets nothing is not mistaken for one.
        int value = -1;
        EXPECT_EQ(TRZ_OK, trz_attribute_get_numeric_value(handle_, TRZ_CERT_VALIDATION_ERROR, &value));
        return value;
    }
    std::string failedSubject() const {
        const char* text = nullptr;
        int length = 0;
        EXPECT_EQ(TRZ_OK, trz_attribute_get_buffer(handle_, TRZ_VALIDATION_FAILURE_CERT, &text, &length));
        // The text is taken by its length and does not rely on a closing zero byte.
        return std::string(text, static_cast<size_t>(length));
    }

private:
    Endpoint endpoint_;
    trz_handle handle_ = nullptr;
};

int listenOnLoopback(int& port) {
    // SOCK_CLOEXEC keeps the openssl programs started by the tests from inheriting the socket and
    // holding it open.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at zero for the kernel to choose and read back by getsockname. Once listen
    // has succeeded, clients can connect before anyone calls accept.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int connectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1");
    }
    // The descriptor now belongs to the caller; on a failed connect it was closed before the
    // throw.
    return fd;
}

// Two ends of one loopback TCP connection.
struct Loopback {
    // One thread can do both ends, because the kernel completes the connect against the listener's
    // queue and accept4 then picks it up. The listener is of no use after that one connection.
    Loopback() {
        int port = 0;
        const int listener = listenOnLoopback(port);
        client = connectToLoopback(port);
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
    }
    ~Loopback() {
        close(server);
        close(client);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
    int server = -1;
    int client = -1;
};

// A server and a client connection over loopback, with both handshakes run.
struct Session {
    // Each handshake waits for bytes from the other side, so they have to run at the same time:
    // the server's in a thread, the client's in the calling one. Both are over when the
    // constructor returns.
    Session(const Environment& serverEnvironment, const Environment& clientEnvironment)
        : server(serverEnvironment.handle(), link.server), client(clientEnvironment.handle(), link.client) {
        // A side that fails stops sending, so that the other one is not left waiting.
        std::thread serverSide([this] {
            serverCode = trz_secure_soc_init(server.handle());
            // Only the sending half is closed. The partner reads the end of the stream and reports
            // TRZ_ERR_SOCKET_CLOSED, which the tests of refused handshakes expect on the side that
            // did not refuse.
            if (serverCode != TRZ_OK) shutdown(link.server, SHUT_WR);
        });
        clientCode = trz_secure_soc_init(client.handle());
        if (clientCode != TRZ_OK) shutdown(link.client, SHUT_WR);
        // After the join, serverCode can be read without a lock.
        serverSide.join();
    }
    // This must stay the first member: the secure ends are built on its sockets and are destroyed
    // before it, so their close still finds open descriptors.
    Loopback link;
    Secure server;
    Secure client;
    int serverCode = -1;
    int clientCode = -1;
};

EnvSpec serverSpec(const std::string& ring = "server.kdb") {
    EnvSpec spec;
    spec.ring = ring;
    spec.server = true;
    spec.label = "HALVEXSV1";
    return spec;
}

EnvSpec clientSpec(const std::string& ring = "client.kdb", const std::string& label = "client") {
    EnvSpec spec;
    spec.ring = ring;
    spec.label = label;
    return spec;
}

std::string sha256FingerprintOf(const std::string& pemFile) {
    const auto shown = testsupport::runProgram("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", pemFile});
    const auto equals = shown.out.find('=');
    // The openssl tool prints a name, '=', the fingerprint and a line end; the part between '='
    // and the line end is returned. Output without '=' gives an empty text, which fails the
    // comparison.
    return equals == std::string::npos ? std::string() : shown.out.substr(equals + 1, shown.out.find('\n') - equals - 1);
}

TEST(TrzKeyRingNames, TheStashIsFoundFromTheFirstKdb) {
    EXPECT_EQ("/x/keys.sth", trz::stashPathFor("/x/keys.kdb"));
    // Everything from the first ".kdb" on is replaced, so "keys.kdb.bak" gives "keys.sth" and not
    // "keys.sth.bak". A name without ".kdb" comes back unchanged.
    EXPECT_EQ("keys.sth", trz::stashPathFor("keys.kdb.bak"));
    EXPECT_EQ("keys.p12", trz::stashPathFor("keys.p12"));
}

TEST(TrzHandshake, DataCrossesBothWaysAndCertificatesDescribeThePeers) {
    Environment server(serverSpec());
    Environment client(clientSpec());
    ASSERT_EQ(TRZ_OK, server.initCode());
    ASSERT_EQ(TRZ_OK, client.initCode());
    Session session(server, client);
    ASSERT_EQ(TRZ_OK, session.serverCode);
    ASSERT_EQ(TRZ_OK, session.clientCode);

    // The four bytes arrive together. After one is read, a read with no buffer and length 0
    // reports the 3 that the toolkit already holds decrypted, without taking them.
    session.client.write("ping");
    EXPECT_EQ("p", session.server.read(1));
    int pending = 0;
    EXPECT_EQ(TRZ_OK, trz_secure_soc_read(session.server.handle(), nullptr, 0, &pending));
    EXPECT_EQ(3, pending);
    EXPECT_EQ("ing", session.server.read(3));
    // 100000 bytes exceed the 16384 that one TLS record may carry, so they cross in several
    // records. The repeating alphabet would show a piece lost or out of order.
    std::string large(100000, 'x');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    // The write runs in its own thread because it may block once the socket buffers are full, and
    // only the read below empties them.
    std::thread writer([&] { session.server.write(large); });
    EXPECT_EQ(large, session.client.read(large.size()));
    writer.join();

    // Each end is asked for its partner's certificate and for its own, so the two views can be
    // checked against each other.
    auto serverCert = session.client.certificate(TRZ_CERT_PARTNER);
    EXPECT_EQ("localhost", serverCert[TRZ_CERT_COMMON_NAME]);
    EXPECT_EQ("localhost", serverCert[TRZ_CERT_SUBJECT_DNS_NAME]);
    EXPECT_EQ("CN=localhost", serverCert[TRZ_CERT_DN_PRINTABLE]);
    EXPECT_EQ("Tolva Test CA", serverCert[TRZ_CERT_ISSUER_COMMON_NAME]);
    // The fingerprint is compared with one that openssl computes from the certificate file,
    // independently of this layer.
    EXPECT_EQ(sha256FingerprintOf(KeyRings::get().file("server.pem")), serverCert[TRZ_CERT_FINGERPRINT]);
    EXPECT_EQ("CN=Tolva Test User", session.server.certificate(TRZ_CERT_PARTNER)[TRZ_CERT_DN_PRINTABLE]);
    EXPECT_EQ("localhost", session.server.certificate(TRZ_CERT_LOCAL)[TRZ_CERT_COMMON_NAME]);
    EXPECT_EQ("Tolva Test User", session.client.certificate(TRZ_CERT_LOCAL)[TRZ_CERT_COMMON_NAME]);
    EXPECT_EQ(0, session.client.validationError());

    const trz_cert_element* elements = nullptr;
    int count = 0;
    ASSERT_EQ(TRZ_OK, trz_get_cert_by_label(server.handle(), "HALVEXSV1", &elements, &count));
    EXPECT_GT(count, 0);
    // An unknown label gives its own code, and the environment stays usable for the connection
    // that is still open.
    EXPECT_EQ(TRZ_ERR_BAD_KEYFILE_LABEL, trz_get_cert_by_label(server.handle(), "nosuch", &elements, &count));

    // The client's close sends the closing alert: the server's next read sees the end.
    EXPECT_EQ(TRZ_OK, session.client.close());
    // The close call has set the handle to null, so the destructor of the session will not close
    // it again.
    EXPECT_TRUE(session.client.closed());
    char byte;
    EXPECT_EQ(TRZ_ERR_SOCKET_CLOSED, trz_secure_soc_read(session.server.handle(), &byte, 1, &count));
}

TEST(TrzHandshake, AReadThatTimesOutWouldBlockAndLeavesTheConnectionUsable) {
    Environment server(serverSpec());
    Environment client(clientSpec());
    Loopback link;
    // The server's read gives up after 50 ms, while the client keeps the default of 5 s.
    Secure serverSide(server.handle(), link.server, 50);
    Secure clientSide(client.handle(), link.client);
    std::thread handshake([&] { EXPECT_EQ(TRZ_OK, trz_secure_soc_init(serverSide.handle())); });
    ASSERT_EQ(TRZ_OK, trz_secure_soc_init(clientSide.handle()));
    handshake.join();
    char buffer[16];
    // Starting at -1 shows that the call sets the count to 0 even when it reports that it would
    // block.
    int count = -1;
    EXPECT_EQ(TRZ_WOULD_BLOCK, trz_secure_soc_read(serverSide.handle(), buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count);
    // Data sent after the time-out must still arrive, which proves that the failed read left the
    // TLS state intact.
    clientSide.write("late");
    EXPECT_EQ("late", serverSide.read(4));
}

// The callback receives nothing but the connection's handle, so its orders and its findings pass
// through these variables. The test sets them before it starts a session and reads the labels
// after the session's handshakes are over.
std::vector<std::string> labelsOffered;
std::string labelToChoose;
int selectionResult = TRZ_OK;

int chooseLabel(trz_handle connection) {
    // The labels come as a linked list that ends with null; they are copied so that the test can
    // compare them later.
    const trz_key_label_node* node = nullptr;
    EXPECT_EQ(TRZ_OK, trz_attribute_get_data(connection, TRZ_DATA_ID_SUPPORTED_KEYS, &node));
    labelsOffered.clear();
    for (; node != nullptr; node = node->next) labelsOffered.push_back(node->label);
    // A result other than TRZ_OK is returned before a label is set, so the refusal is the only
    // thing the toolkit gets from this call.
    if (selectionResult != TRZ_OK) return selectionResult;
    return trz_attribute_set_buffer(connection, TRZ_KEYRING_LABEL, labelToChoose.c_str(),
                                    static_cast<int>(labelToChoose.size()));
}

TEST(TrzHandshake, TheSelectionCallbackChoosesTheClientKey) {
    Environment server(serverSpec());
    // The environment names no label, so the choice is left to the callback.
    EnvSpec spec = clientSpec("multi.kdb", "");
    spec.select = chooseLabel;
    Environment client(spec);
    ASSERT_EQ(TRZ_OK, client.initCode());

    labelToChoose = "client-b";
    selectionResult = TRZ_OK;
    Session chosen(server, client);
    EXPECT_EQ(TRZ_OK, chosen.clientCode);
    EXPECT_EQ((std::vector<std::string>{"client-a", "client-b"}), labelsOffered);
    // The name seen by the server proves that the key of the chosen label was really used, not
    // just accepted as a setting.
    EXPECT_EQ("Tolva Test User B", chosen.server.certificate(TRZ_CERT_PARTNER)[TRZ_CERT_COMMON_NAME]);

    // A failing callback ends the handshake with its own code.
    selectionResult = TRZ_ERROR_UNKNOWN_ERROR;
    Session refused(server, client);
    // The toolkit passes the callback's own code through. The server only sees the connection end.
    EXPECT_EQ(TRZ_ERROR_UNKNOWN_ERROR, refused.clientCode);
    EXPECT_EQ(TRZ_ERR_SOCKET_CLOSED, refused.serverCode);

    // A label the key ring does not hold.
    selectionResult = TRZ_OK;
    labelToChoose = "client-c";
    Session unknown(server, client);
    // The callback succeeds here in listing the keys, but the label it names fits none of them,
    // and the handshake fails with the label's code.
    EXPECT_EQ(TRZ_ERR_BAD_KEYFILE_LABEL, unknown.clientCode);
}

TEST(TrzHandshake, AClientWithoutCertificateIsRefused) {
    Environment server(serverSpec());
    Environment client(clientSpec("nocert.kdb", ""));
    // A client may start without a certificate; it is the server, set to ask for client
    // authentication, that refuses it during the handshake.
    ASSERT_EQ(TRZ_OK, client.initCode());
    Session session(server, client);
    EXPECT_EQ(TRZ_ERR_NO_CERTIFICATE, session.serverCode);
    EXPECT_EQ(TRZ_ERR_SOCKET_CLOSED, session.clientCode);
    // The client can tell that it had presented nothing; the server still has its own.
    EXPECT_TRUE(session.client.certificate(TRZ_CERT_LOCAL).empty());
    EXPECT_EQ("localhost", session.server.certificate(TRZ_CERT_LOCAL)[TRZ_CERT_COMMON_NAME]);
}

// One ring serves both directions: the server spec picks its key by one label and the client spec
// by another, hence two subjects for each row.
struct BadCertificate {
    const char* ring;
    bool crl;
    int validation;
    const char* serverSubject;
    const char* clientSubject;
};

// Only the revoked row turns on revocation lists, since nothing else about that certificate would
// be found at fault. The other two must fail without a list.
const BadCertificate kBadCertificates[] = {
    {"untrusted.kdb", false, TRZ_VALIDATE_CHAIN_NOT_TRUSTED, "CN=localhost", "CN=Tolva Untrusted User"},
    {"expired.kdb", false, TRZ_VALIDATE_EXPIRED, "CN=localhost", "CN=Tolva Expired User"},
    {"revoked.kdb", true, TRZ_VALIDATE_REVOKED, "CN=localhost", "CN=Tolva Revoked User"},
};

TEST(TrzValidation, AServerCertificateThatFailsIsNamedWithItsSubject) {
    for (const BadCertificate& bad : kBadCertificates) {
        SCOPED_TRACE(bad.ring);
        Environment server(serverSpec(bad.ring));
        EnvSpec spec = clientSpec();
        // The setting goes to the side that verifies, which is the client here and the server in
        // the next test.
        spec.crl = bad.crl;
        Environment client(spec);
        ASSERT_EQ(TRZ_OK, server.initCode());
        Session session(server, client);
        EXPECT_EQ(TRZ_ERR_BAD_PEER_CERTIFICATE, session.clientCode);
        EXPECT_EQ(bad.validation, session.client.validationError());
        EXPECT_EQ(bad.serverSubject, session.client.failedSubject());
        // The server did nothing wrong by its own account, so it reports only that the client
        // ended the connection.
        EXPECT_EQ(TRZ_ERR_SOCKET_CLOSED, session.serverCode);
    }
}

TEST(TrzValidation, AClientCertificateThatFailsIsNamedWithItsSubject) {
    for (const BadCertificate& bad : kBadCertificates) {
        SCOPED_TRACE(bad.ring);
        // Here the server is the side that verifies, so the list setting, the validation code and
        // the failed subject all belong to it.
        EnvSpec spec = serverSpec();
        spec.crl = bad.crl;
        Environment server(spec);
        Environment client(clientSpec(bad.ring));
        Session session(server, client);
        EXPECT_EQ(TRZ_ERR_BAD_PEER_CERTIFICATE, session.serverCode);
        EXPECT_EQ(bad.validation, session.server.validationError());
        EXPECT_EQ(bad.clientSubject, session.server.failedSubject());
        EXPECT_EQ(TRZ_ERR_SOCKET_CLOSED, session.clientCode);
        // The client can tell that its certificate was the one refused.
        EXPECT_FALSE(session.client.certificate(TRZ_CERT_LOCAL).empty());
    }
}

TEST(TrzRevocation, ListsAreFetchedOnceWhileCachedAndEveryTimeWithoutCache) {
    TinyHttpServer& http = KeyRings::get().http;
    Environment server(serverSpec());
    // A new environment is made for each cache size, and the expected counts need its cache to
    // start empty. With 8 entries two sessions cost one request; with 0 they cost two.
    for (int cacheSize : {8, 0}) {
        SCOPED_TRACE(cacheSize);
        EnvSpec spec = clientSpec();
        spec.crl = true;
        spec.cacheSize = cacheSize;
        Environment client(spec);
        // The HTTP server is shared by the whole program, so only the difference from this count
        // means anything.
        const int before = http.requests();
        for (int i = 0; i < 2; ++i) {
            Session session(server, client);
            EXPECT_EQ(TRZ_OK, session.clientCode);
            EXPECT_EQ(TRZ_OK, session.serverCode);
        }
        EXPECT_EQ(cacheSize > 0 ? 1 : 2, http.requests() - before);
    }
}

// The server's certificate names the list's address, but trust is decided first. A chain that
// leads to no trusted CA must not make the client contact an address that the certificate itself
// supplies.
TEST(TrzRevocation, AChainThatIsNotTrustedFetchesNothing) {
    TinyHttpServer& http = KeyRings::get().http;
    Environment server(serverSpec("untrusted.kdb"));
    EnvSpec spec = clientSpec();
    spec.crl = true;
    Environment client(spec);
    const int before = http.requests();
    Session session(server, client);
    EXPECT_EQ(TRZ_VALIDATE_CHAIN_NOT_TRUSTED, session.client.validationError());
    EXPECT_EQ(before, http.requests());
}

TEST(TrzRevocation, AListThatCannotBeHadFailsTheValidation) {
    KeyRings& rings = KeyRings::get();
    // Each case spoils one thing: the list is gone, it is longer than the 100 bytes allowed, or
    // the server accepts the request and stays silent.
    struct Case {
        const char* what;
        bool missing;
        bool silent;
        int maxResponse;
    };
    const Case cases[] = {
        {"not found", true, false, 0},
        {"larger than the maximum response", false, false, 100},
        {"no answer within the time-out", false, true, 0},
    };
    // The certificate itself is good, so the failure can only come from the list that could not be
    // had.
    Environment server(serverSpec());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.missing) rings.http.forget("/ca.crl");
        rings.http.setSilent(c.silent);
        EnvSpec spec = clientSpec();
        spec.crl = true;
        spec.maxResponse = c.maxResponse;
        // This bound ends the silent case; the limit of 4 s below leaves room for a slow machine.
        spec.timeoutSeconds = 1;
        Environment client(spec);
        const auto started = Clock::now();
        Session session(server, client);
        // The shared server is put back in order as soon as the handshakes are over, so neither
        // the next case nor another test meets the changed state.
        rings.http.setSilent(false);
        rings.http.serve("/ca.crl", rings.crl);
        EXPECT_EQ(TRZ_ERR_BAD_PEER_CERTIFICATE, session.clientCode);
        EXPECT_EQ(TRZ_VALIDATE_CRL_UNAVAILABLE, session.client.validationError());
        EXPECT_EQ("CN=localhost", session.client.failedSubject());
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
    }
}

TEST(TrzHandshake, PeersThatDoNotCompleteAHandshakeHaveTheirCodes) {
    enum class Peer { Silent, Trickling, PlainText, Closing, NoDescriptor };
    struct Case {
        const char* what;
        Peer peer;
        int expected;
    };
    const Case cases[] = {
        {"a silent peer", Peer::Silent, TRZ_WOULD_BLOCK},
        {"a trickling peer", Peer::Trickling, TRZ_WOULD_BLOCK},
        {"a peer speaking plain text", Peer::PlainText, TRZ_ERR_BAD_MESSAGE},
        {"a peer that closes", Peer::Closing, TRZ_ERR_SOCKET_CLOSED},
        {"a descriptor that is not open", Peer::NoDescriptor, TRZ_ERR_SOCKET_IO},
    };
    Environment server(serverSpec());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loopback link;
        Secure serverSide(server.handle(), link.server);
        // The deadline holds for the whole handshake; each read alone may wait 5 s.
        ASSERT_EQ(TRZ_OK, trz_attribute_set_numeric_value(serverSide.handle(), TRZ_HANDSHAKE_TIMEOUT, 300));
        if (c.peer == Peer::NoDescriptor) {
            // The number returned by dup was free a moment ago and is free again after the close,
            // so it names no open descriptor when it is set.
            const int unused = dup(link.server);
            close(unused);
            ASSERT_EQ(TRZ_OK, trz_attribute_set_numeric_value(serverSide.handle(), TRZ_FD, unused));
        }
        if (c.peer == Peer::PlainText) send(link.client, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
        // Closing the sending half makes the server read the end of the stream while the
        // descriptor itself stays valid.
        if (c.peer == Peer::Closing) shutdown(link.client, SHUT_WR);
        // The flag is atomic because the test sets it while the peer's thread polls it; without it
        // the trickling thread would not end.
        std::atomic<bool> done{false};
        // A handshake record header announcing 16 KiB, then a byte every 20 ms.
        std::thread peer([&] {
            if (c.peer != Peer::Trickling) return;
            const unsigned char header[] = {0x16, 0x03, 0x01, 0x40, 0x00};
            send(link.client, header, sizeof header, MSG_NOSIGNAL);
            // Every byte ends one wait of the read callback, so the 5 s of a single read never run
            // out. Only about 15 of the 16384 announced bytes come within 300 ms, so the deadline
            // for the whole handshake must end it.
            while (!done) {
                send(link.client, "\x01", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto started = Clock::now();
        EXPECT_EQ(c.expected, trz_secure_soc_init(serverSide.handle()));
        const auto took = Clock::now() - started;
        done = true;
        peer.join();
        // Both deadline cases must have waited. Asking for 250 ms rather than the full 300 leaves
        // some room in the measurement.
        if (c.expected == TRZ_WOULD_BLOCK) {
            EXPECT_GE(took, std::chrono::milliseconds(250));
        }
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

TEST(TrzHandshake, InStepsTheHandshakeNeverWaitsAndKeepsItsDeadline) {
    Environment server(serverSpec());
    Environment client(clientSpec());
    // A server side that steps its handshake while the client runs its own.
    {
        Loopback link;
        // A read time-out of 0 makes the callback answer at once, so a step can return as soon as
        // the partner's bytes run out.
        Secure serverSide(server.handle(), link.server, 0);
        Secure clientSide(client.handle(), link.client);
        ASSERT_EQ(TRZ_OK, trz_attribute_set_numeric_value(serverSide.handle(), TRZ_HANDSHAKE_STEPS, 1));
        ASSERT_EQ(TRZ_OK, trz_attribute_set_numeric_value(serverSide.handle(), TRZ_HANDSHAKE_TIMEOUT, 5000));
        int clientCode = -1;
        // The client runs its whole handshake in one blocking call, so it needs a thread while the
        // server steps.
        std::thread clientThread([&] { clientCode = trz_secure_soc_init(clientSide.handle()); });
        int steps = 0;
        int code = TRZ_HANDSHAKE_PENDING;
        // Each round makes one step. While the result is pending, the poll waits up to 100 ms for
        // more input, which keeps the loop from spinning; its result does not matter, as the next
        // step finds out for itself.
        while (code == TRZ_HANDSHAKE_PENDING) {
            ++steps;
            code = trz_secure_soc_init(serverSide.handle());
            if (code == TRZ_HANDSHAKE_PENDING) {
                pollfd entry{link.server, POLLIN, 0};
                poll(&entry, 1, 100);
            }
        }
        // The join comes before clientCode is read, since the client's thread writes it.
        clientThread.join();
        EXPECT_EQ(TRZ_OK, code);
        EXPECT_EQ(TRZ_OK, clientCode);
        EXPECT_GT(steps, 1) << "a step returns while the partner's bytes are not there";
        // Data after the steps proves that the handshake was completed and not just reported as
        // done.
        serverSide.write("stepped");
        EXPECT_EQ("stepped", clientSide.read(7));
    }
    // A silent partner: each step returns at once, and the deadline ends it.
    {
        Loopback link;
        Secure serverSide(server.handle(), link.server, 0);
        ASSERT_EQ(TRZ_OK, trz_attribute_set_numeric_value(serverSide.handle(), TRZ_HANDSHAKE_STEPS, 1));
        ASSERT_EQ(TRZ_OK, trz_attribute_set_numeric_value(serverSide.handle(), TRZ_HANDSHAKE_TIMEOUT, 300));
        const auto start = Clock::now();
        // The partner has sent nothing, so the first step must report that it is pending, long
        // before the 300 ms are over.
        EXPECT_EQ(TRZ_HANDSHAKE_PENDING, trz_secure_soc_init(serverSide.handle()));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
        // The 350 ms carry the test past the deadline of 300 ms. The deadline shows only when the
        // next step is made, and the code then changes from pending to TRZ_WOULD_BLOCK.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        EXPECT_EQ(TRZ_WOULD_BLOCK, trz_secure_soc_init(serverSide.handle()));
    }
}

TEST(TrzHandshake, VersionsBelowTls12OnlyWhenBothSidesEnableThem) {
    // TLS 1.0 is turned on and TLS 1.2 off, so this side shares no version with one that has the
    // default settings.
    const std::vector<std::pair<int, int>> tls10Only = {{TRZ_PROTOCOL_TLSV10, TRZ_TRUE}, {TRZ_PROTOCOL_TLSV12, TRZ_FALSE}};
    Environment server(serverSpec());
    EnvSpec legacy = clientSpec();
    legacy.enums = tls10Only;
    Environment legacyClient(legacy);
    Session refused(server, legacyClient);
    EXPECT_EQ(TRZ_ERR_BAD_MESSAGE, refused.serverCode);
    // The client's code is left open; only its failure is required.
    EXPECT_NE(TRZ_OK, refused.clientCode);

    EnvSpec legacyServerSpec = serverSpec();
    legacyServerSpec.enums = tls10Only;
    Environment legacyServer(legacyServerSpec);
    // The same client environment is used again, so only the server's settings explain why this
    // handshake succeeds.
    Session accepted(legacyServer, legacyClient);
    EXPECT_EQ(TRZ_OK, accepted.serverCode);
    EXPECT_EQ(TRZ_OK, accepted.clientCode);
}

TEST(TrzValidation, OldProtocolVersionsDoNotWeakenTheChainVerification) {
    const std::vector<std::pair<int, int>> withTls10 = {{TRZ_PROTOCOL_TLSV10, TRZ_TRUE}, {TRZ_PROTOCOL_TLSV12, TRZ_TRUE}};
    const std::vector<std::pair<int, std::string>> withSha1 = {
        {TRZ_TLS_SIGNATURE_ALGORITHMS, "RSA+SHA1,ECDSA+SHA1,RSA+SHA256,ECDSA+SHA256"}};
    // The settings belong to the verifying server; clientRing supplies the certificate it has to
    // judge.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> serverEnums;
        std::vector<std::pair<int, std::string>> serverBuffers;
        const char* clientRing;
        bool accepted;
    };
    // The rows separate two permissions. Turning on TLS 1.0 changes nothing for certificates.
    // Allowing SHA-1 signatures admits the SHA-1 certificate but still not the 768-bit key.
    const Case cases[] = {
        {"TLS 1.0 on, a 768-bit RSA key", withTls10, {}, "weak.kdb", false},
        {"TLS 1.0 on, a SHA-1 signature", withTls10, {}, "sha1.kdb", false},
        {"SHA-1 allowed, a SHA-1 signature", {}, withSha1, "sha1.kdb", true},
        {"SHA-1 allowed, a 768-bit RSA key", {}, withSha1, "weak.kdb", false},
        {"TLS 1.0 on, a strong key", withTls10, {}, "client.kdb", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvSpec serverSide = serverSpec();
        serverSide.enums = c.serverEnums;
        serverSide.buffers = c.serverBuffers;
        Environment server(serverSide);
        // The client itself may use what it holds: SHA-1 among its signature
        // algorithms puts its handshake at the level of the old versions.
        EnvSpec clientSide = clientSpec(c.clientRing);
        // The client has the same algorithms in every row, so the differences between the rows
        // come from the server's settings and the ring.
        clientSide.buffers = withSha1;
        Environment client(clientSide);
        ASSERT_EQ(TRZ_OK, server.initCode());
        ASSERT_EQ(TRZ_OK, client.initCode());
        Session session(server, client);
        if (c.accepted) {
            EXPECT_EQ(TRZ_OK, session.serverCode);
            EXPECT_EQ(TRZ_OK, session.clientCode);
        } else {
            // The exact code is asked of the server, which judged the certificate; the client
            // merely has to fail.
            EXPECT_EQ(TRZ_ERR_BAD_PEER_CERTIFICATE, session.serverCode);
            EXPECT_NE(TRZ_OK, session.clientCode);
        }
    }
}

TEST(TrzEnvironment, KeyRingsThatCannotBeUsedAreRefusedAtInit) {
    KeyRings& rings = KeyRings::get();
    TempDir dir;
    // The ring and the password of a working server are the raw material; each case below changes
    // one thing about them.
    const std::string serverRing = TempDir::read(rings.file("server.kdb"));
    const std::string password = TempDir::read(rings.file("server.sth"));
    // The stash lies beside the ring under the same name with .sth, where the layer looks for it.
    // An empty stash text writes no file, and the mode applies to the stash only.
    auto ringWith = [&](const std::string& name, const std::string& ring, const std::string& stash, mode_t mode) {
        const std::string path = dir.write(name + ".kdb", ring);
        if (!stash.empty()) chmod(dir.write(name + ".sth", stash).c_str(), mode);
        return path;
    };
    // This cuts out the part from "key " up to "trusted". Appended to the ring again, it makes the
    // same label appear twice.
    const std::string section = serverRing.substr(serverRing.find("key "), serverRing.find("trusted") - serverRing.find("key "));
    struct Case {
        const char* what;
        std::string ring;
        std::string label;
        int expected;
    };
    // The first row proves that a copied ring works, so the failures below come from what was
    // changed. The format row replaces the first 16 bytes, the length of "tolva-keyring 2" and its
    // line end. Faults in the file, the stash and the password share one code; labels have their
    // own.
    const Case cases[] = {
        {"a working copy", ringWith("good", serverRing, password, 0600), "HALVEXSV1", TRZ_OK},
        {"the wrong stash password", ringWith("wrong", serverRing, "not-the-password\n", 0600), "HALVEXSV1",
         TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"a stash others may read", ringWith("open", serverRing, password, 0644), "HALVEXSV1",
         TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"no stash", ringWith("nostash", serverRing, "", 0), "HALVEXSV1", TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"no key ring", dir.file("absent.kdb"), "HALVEXSV1", TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"another format", ringWith("format", "tolva-keyring 2\n" + serverRing.substr(16), password, 0600),
         "HALVEXSV1", TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"a label given twice", ringWith("twice", serverRing + section, password, 0600), "HALVEXSV1",
         TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"an unknown line", ringWith("line", serverRing + "cert x\n", password, 0600), "HALVEXSV1",
         TRZ_ERR_BAD_KEYFILE_PASSWORD},
        {"an unknown label", rings.file("server.kdb"), "nosuch", TRZ_ERR_BAD_KEYFILE_LABEL},
        {"a server without keys", rings.file("nocert.kdb"), "HALVEXSV1", TRZ_ERR_BAD_KEYFILE_LABEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rings are given by full paths, which the environment uses as they are.
        EnvSpec spec = serverSpec(c.ring);
        spec.label = c.label;
        Environment environment(spec);
        EXPECT_EQ(c.expected, environment.initCode());
    }
}

TEST(TrzEnvironment, SettingsOutsideWhatTheLayerOffersAreRefused) {
    trz_handle environment = nullptr;
    ASSERT_EQ(TRZ_OK, trz_environment_open(&environment));
    // A row with text is set as a buffer, any other as an enumeration; the number of a text row is
    // not used.
    struct Setting {
        const char* what;
        int id;
        int number;
        const char* text;
        int expected;
    };
    const Setting settings[] = {
        {"SSL V3", TRZ_PROTOCOL_SSLV3, TRZ_PROTOCOL_ENABLE, nullptr, TRZ_ERR_UNSUPPORTED},
        {"the CNG store", TRZ_MSCNG, TRZ_TRUE, nullptr, TRZ_ERR_UNSUPPORTED},
        {"an unknown session type", TRZ_SESSION_TYPE, 999, nullptr, TRZ_ERR_BAD_VALUE},
        {"a number for an enumeration", TRZ_FD, 1, nullptr, TRZ_ERR_BAD_ATTRIBUTE},
        {"the certificate store", TRZ_KEYRING_FILE, 0, "TRZ_MS_CERTIFICATE_STORE", TRZ_ERR_UNSUPPORTED},
        {"an LDAP server", TRZ_LDAP_SERVER, 0, "ldap.example", TRZ_ERR_UNSUPPORTED},
        {"an unknown cipher", TRZ_TLSV12_CIPHER_SPECS, 0, "ECDHE-RSA-AES128-GCM-SHA256,NO-SUCH-CIPHER", TRZ_ERR_BAD_VALUE},
        {"a cipher rule", TRZ_TLSV12_CIPHER_SPECS, 0, "ALL:!aNULL", TRZ_ERR_BAD_VALUE},
        {"a TLS 1.3 suite", TRZ_TLSV12_CIPHER_SPECS, 0, "TLS_AES_128_GCM_SHA256", TRZ_ERR_BAD_VALUE},
        {"an unknown signature algorithm", TRZ_TLS_SIGNATURE_ALGORITHMS, 0, "RSA+SHA256,NOPE+SHA256", TRZ_ERR_BAD_VALUE},
        {"known ciphers", TRZ_TLSV12_CIPHER_SPECS, 0, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", TRZ_OK},
        {"known signature algorithms", TRZ_TLS_SIGNATURE_ALGORITHMS, 0, "RSA+SHA256,ECDSA+SHA256", TRZ_OK},
    };
    // All rows act on one environment, so the last two also show that it still takes valid
    // settings after the refusals.
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.what);
        const int rc = s.text != nullptr ? trz_attribute_set_buffer(environment, s.id, s.text, 0)
                                         : trz_attribute_set_enum(environment, s.id, s.number);
        EXPECT_EQ(s.expected, rc);
    }
    EXPECT_EQ(TRZ_ERR_BAD_HANDLE, trz_attribute_set_enum(nullptr, TRZ_SESSION_TYPE, TRZ_SERVER_SESSION));
    trz_handle connection = nullptr;
    // A connection cannot be opened before init, whatever has been set.
    EXPECT_EQ(TRZ_ERR_BAD_STATE, trz_secure_soc_open(environment, &connection));
    EXPECT_EQ(TRZ_OK, trz_environment_close(&environment));
    // The close call clears the caller's handle.
    EXPECT_EQ(nullptr, environment);

    // Once initialised, nothing more is set.
    Environment started(clientSpec());
    ASSERT_EQ(TRZ_OK, started.initCode());
    // This same setting is accepted before init, as the TLS 1.0 tests show, so the refusal is
    // about the moment and not the value.
    EXPECT_EQ(TRZ_ERR_BAD_STATE, trz_attribute_set_enum(started.handle(), TRZ_PROTOCOL_TLSV10, TRZ_TRUE));
    EXPECT_EQ(TRZ_ERR_BAD_STATE, trz_environment_init(started.handle()));

    EnvSpec noProtocol = clientSpec();
    // With TLS 1.2 off no protocol is left, because the older ones are off unless enabled. Each
    // setting is valid alone, so the fault is found only at init.
    noProtocol.enums = {{TRZ_PROTOCOL_TLSV12, TRZ_FALSE}};
    EXPECT_EQ(TRZ_ERR_BAD_VALUE, Environment(noProtocol).initCode());
    EnvSpec pkcs11 = clientSpec();
    pkcs11.enums = {{TRZ_CC_MODE_DISABLE_PKCS11, TRZ_CC_MODE_DISABLE_PKCS11_OFF}};
    EXPECT_EQ(TRZ_ERR_PKCS11_LIBRARY_NOT_LOADED, Environment(pkcs11).initCode());
}

TEST(TrzEnvironment, TheMachinesOpensslConfigurationDecidesNothing) {
    TempDir dir;
    const std::string config = dir.write(
        "hostile.cnf", "openssl_conf = hostile\n[hostile]\nssl_conf = hostile_ssl\n[hostile_ssl]\n"
                       "system_default = hostile_defaults\n[hostile_defaults]\nMinProtocol = TLSv1.3\n"
                       "CipherString = eNULL:@SECLEVEL=5\nSignatureAlgorithms = ed448\nGroups = ffdhe8192\n"
                       "Options = UnsafeLegacyRenegotiation\n");
    // Loading a configuration changes the whole process, so it happens in a child, and the other
    // tests keep their defaults. The result comes back as printed text.
    const auto result = testsupport::runInChild([&] {
        OPENSSL_load_builtin_modules();
        // A separate exit status marks a configuration that could not be loaded; nothing is
        // printed then, and the comparison fails.
        if (CONF_modules_load_file(config.c_str(), nullptr, 0) != 1) _exit(2);
        // The configuration is in force for anyone else's context.
        SSL_CTX* plain = SSL_CTX_new(TLS_method());
        // The 1 printed first proves that the configuration took hold. Had our environments
        // followed its minimum of TLS 1.3, the handshakes after it would not give zeros.
        std::printf("%ld ", SSL_CTX_get_min_proto_version(plain) == TLS1_3_VERSION ? 1L : 0L);
        SSL_CTX_free(plain);
        Environment server(serverSpec());
        Environment client(clientSpec());
        Session session(server, client);
        std::printf("%d %d %d\n", server.initCode(), session.serverCode, session.clientCode);
        // Flushing here puts the line into the pipe without relying on how the child ends.
        std::fflush(stdout);
    });
    EXPECT_EQ("1 0 0 0\n", result.out) << result.err;
}

// openssl s_server in the background, ended when the object ends.
class OpensslServer {
public:
    explicit OpensslServer(const std::vector<std::string>& args) {
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 do not carry O_CLOEXEC, so output and errors reach the pipe
            // after exec, while both original ends close by themselves.
            dup2(output[1], 1);
            dup2(output[1], 2);
            std::vector<std::string> argvText = {"openssl", "s_server"};
            argvText.insert(argvText.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // The pointers refer to the strings in argvText, which must stay unchanged until exec;
            // the array has to end with null.
            for (std::string& arg : argvText) argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            // This is reached only if exec fails. _exit leaves without running the parent's exit
            // handlers in the child.
            _exit(127);
        }
        // With the parent's writing end closed, a read sees the end of the output once the server
        // has gone.
        close(output[1]);
        output_ = output[0];
    }
    ~OpensslServer() {
        kill(pid_, SIGTERM);
        // Waiting collects the ended process, so no zombie is left behind.
        waitpid(pid_, nullptr, 0);
        close(output_);
    }
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    // Waits for a line containing `marker` and returns it, empty after 10 s.
    std::string waitForLine(const std::string& marker) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const auto newline = text_.find('\n');
            // Whole lines already held are used up first, and lines without the marker are
            // dropped. An unfinished line stays in text_ until its end arrives, even across calls.
            if (newline != std::string::npos) {
                const std::string line = text_.substr(0, newline);
                text_.erase(0, newline + 1);
                if (line.find(marker) != std::string::npos) return line;
                continue;
            }
            pollfd entry{output_, POLLIN, 0};
            // Polling for at most 100 ms at a time brings the loop back to its deadline check.
            if (poll(&entry, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            // The output has ended, so the wanted line cannot come any more, and the wait stops
            // before its 10 s are over.
            if (got <= 0) break;
            text_.append(buffer, static_cast<size_t>(got));
        }
        return std::string();
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
};

TEST(TrzOutsidePeers, OpensslClientWithACertificateTalksToOurServer) {
    KeyRings& rings = KeyRings::get();
    Environment server(serverSpec());
    int port = 0;
    const int listener = listenOnLoopback(port);
    std::string received;
    std::thread serverSide([&] {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        {
            // The block ends the secure connection before the socket is closed, so the closing
            // alert can still go out.
            Secure secure(server.handle(), fd);
            ASSERT_EQ(TRZ_OK, trz_secure_soc_init(secure.handle()));
            // This is the length of "hello" and its line end, the text handed to s_client as its
            // input.
            received = secure.read(6);
            secure.write("hello from tolva\n");
            EXPECT_EQ("Tolva Test User", secure.certificate(TRZ_CERT_PARTNER)[TRZ_CERT_COMMON_NAME]);
        }
        close(fd);
    });
    // The option -ign_eof keeps s_client from leaving when its short input ends, so it stays for
    // the answer and goes when our side closes. It also checks our certificate against the test CA
    // and the name localhost.
    const auto shown = testsupport::runProgram(
        "openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief", "-ign_eof", "-CAfile",
                    rings.file("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-cert",
                    rings.file("client.pem"), "-key", rings.file("client.key"), "-pass",
                    "file:" + rings.file("client.sth")},
        {}, "hello\n");
    // The thread fills received, so it is joined before the text is looked at.
    serverSide.join();
    close(listener);
    EXPECT_EQ("hello\n", received);
    EXPECT_NE(std::string::npos, shown.out.find("hello from tolva")) << shown.out << shown.err;
    EXPECT_NE(std::string::npos, shown.err.find("Protocol version: TLSv1.2")) << shown.err;
}

TEST(TrzOutsidePeers, OpensslClientOfferingOnlyTls13IsRefused) {
    KeyRings& rings = KeyRings::get();
    Environment server(serverSpec());
    int port = 0;
    const int listener = listenOnLoopback(port);
    int serverCode = -1;
    // The server's handshake runs in a thread because runProgram returns only when s_client has
    // ended.
    std::thread serverSide([&] {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        {
            Secure secure(server.handle(), fd);
            serverCode = trz_secure_soc_init(secure.handle());
        }
        close(fd);
    });
    const auto shown = testsupport::runProgram(
        "openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3", "-brief", "-CAfile",
                    rings.file("ca.pem")});
    serverSide.join();
    close(listener);
    // This is the same code that a client offering only TLS 1.0 gets: the two sides share no
    // version.
    EXPECT_EQ(TRZ_ERR_BAD_MESSAGE, serverCode);
    EXPECT_EQ(std::string::npos, shown.err.find("CONNECTION ESTABLISHED")) << shown.err;
}

TEST(TrzOutsidePeers, OurClientTalksToOpensslServer) {
    KeyRings& rings = KeyRings::get();
    // Port 0 lets s_server pick a free port. With -rev it sends each line back reversed, and
    // -Verify makes it insist on a client certificate.
    OpensslServer peer({"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-Verify", "1", "-verify_return_error",
                        "-CAfile", rings.file("ca.pem"), "-cert", rings.file("server.pem"), "-key",
                        rings.file("server.key"), "-pass", "file:" + rings.file("server.sth")});
    // The line is printed once the server listens, so waiting for it both gives the port and makes
    // sure that the connect will be answered.
    const std::string accepting = peer.waitForLine("ACCEPT");
    ASSERT_FALSE(accepting.empty());
    // The port is the number after the last colon of the line.
    const int port = std::stoi(accepting.substr(accepting.rfind(':') + 1));
    Environment client(clientSpec());
    const int fd = connectToLoopback(port);
    {
        Secure secure(client.handle(), fd);
        ASSERT_EQ(TRZ_OK, trz_secure_soc_init(secure.handle()));
        EXPECT_EQ("localhost", secure.certificate(TRZ_CERT_PARTNER)[TRZ_CERT_COMMON_NAME]);
        secure.write("hello\n");
        // The reversed text can only come from the peer, and the line end stays in its place.
        EXPECT_EQ("olleh\n", secure.read(6));
    }
    close(fd);
}

}  // namespace
