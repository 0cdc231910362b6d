// The client's connection against scripted peers on the loopback: which
// connect exchanges it tries and when it stops, the checks of the connect
// reply and of every later reply, unsolicited packets, the challenge answer
// by server version, the bound on waiting, the disconnect, and that with
// "secure" on nothing goes in plain.
#include "admin/ClientConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "database/Packet.h"
#include "general/SslEnvFactory.h"
#include "tests/admin/ScriptedPeer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/system/KeyRings.h"

using namespace TolvadProtocol;
using peertest::I;
using peertest::PeerLink;
using peertest::RawPacket;
using peertest::S;
using peertest::ScriptedPeer;

namespace {

// The scripted servers hand out this connection id, in the reply header and again as the first
// argument of the connect reply. Later replies must repeat it in their header, or the client
// refuses them.
constexpr int ConnId = 5;

// The server's success reply to a connect of type 'a' or 'A'.
std::string connectReply(char type, int major = 10, int minor = 7, int headerId = ConnId) {
    // The arguments are the connection id, the protocol version as major and minor, and a server
    // version string. A reply to type 'a' adds a 64-character challenge, which a reply to 'A'
    // leaves out. The header goes out with server number 0 and acknowledges 1, so the next reply
    // on the link must carry number 1. Passing another headerId makes header and argument
    // disagree.
    std::vector<std::string> args{I(ConnId), I(major), I(minor), S("9.7.2.7")};
    if (type == 'a') args.push_back(S(std::string(64, 'A')));
    return peertest::packet(headerId, 0, 1, std::string("AS") + 'A' + type, args);
}

std::string failureReply(const RawPacket& request, const std::string& text, int seq = 0) {
    // The acknowledgement is the request's number plus one, and the request's class and type are
    // echoed, so the client can match the failure to what it sent. The default number 0 suits a
    // refused connect, the first packet the server sends on a link.
    return peertest::packet(ConnId, seq, request.seq + 1, std::string("AF") + request.packetClass + request.packetType,
                            {S(text)});
}

std::string successReply(const RawPacket& request, int seq, const std::vector<std::string>& args = {}) {
    return peertest::packet(ConnId, seq, request.seq + 1, std::string("AS") + request.packetClass + request.packetType,
                            args);
}

// What the peer saw: the type letter of each packet, across connections.
struct Seen {
    // Scripts append to the letters while the test body may be reading them, so both sides take
    // this lock, and get() returns a copy.
    std::mutex lock;
    std::string types;
    void add(const RawPacket& packet) {
        std::lock_guard<std::mutex> hold(lock);
        types += packet.packetType;
    }
    std::string get() {
        std::lock_guard<std::mutex> hold(lock);
        return types;
    }
};

// Reads the next packet and notes it; false at the end of the link.
bool next(PeerLink& link, Seen& seen, RawPacket& packet) {
    if (!link.read(packet)) return false;
    // The packet is noted before the caller replies. Once the client has its answer, the letter is
    // therefore already in `seen`.
    seen.add(packet);
    return true;
}

// A connect with the challenge answered: the server numbers on from 2.
// A script that refuses the connect it reads with `text`.
ScriptedPeer::Script refuse(Seen& seen, const std::string& text) {
    // The script runs after this function has returned, so the text is captured by copy. `seen` is
    // captured by reference and must outlive the peer, which is why the tests declare it first.
    return [&seen, text](PeerLink& link) {
        RawPacket packet;
        if (next(link, seen, packet)) link.send(failureReply(packet, text));
    };
}

// Two packets are read because connectReply says 10.7 by default, a version at which the client
// answers the challenge with a packet of its own. Replies 0 and 1 are used up here, so a script
// that goes on must number its next reply 2. With a version that skips the answer, the second read
// would swallow the client's first real request.
void servedConnect(PeerLink& link, Seen& seen) {
    RawPacket packet;
    if (!next(link, seen, packet)) return;
    link.send(connectReply('a'));
    if (!next(link, seen, packet)) return;
    link.send(successReply(packet, 1));
}

// Answers every further packet with success, numbered from `seq`.
void answerAll(PeerLink& link, Seen& seen, int seq) {
    RawPacket packet;
    while (next(link, seen, packet)) link.send(successReply(packet, seq++));
}

// Reads every further packet and answers none.
void silent(PeerLink& link, Seen& seen) {
    RawPacket packet;
    // Reading on keeps the server's end open, so a link that goes down meanwhile was dropped by
    // the client.
    while (next(link, seen, packet)) {
    }
}

class ClientConnection : public ::testing::Test {
protected:
    void TearDown() override {
        // The library keeps its connection state in globals, so what a test leaves behind would
        // reach the next one. The disconnect comes first, while the sequence numbers and settings
        // it may need still stand; the resets follow. The TLS environment is reset because several
        // tests check that it was not initialised.
        TolvadProtocol::db_client_disconnect();
        db_client_setReconnectHook(nullptr);
        clientReceiveTimeout = 20;
        client_sequenceNumber = server_sequenceNumber = 0;
        serverproto_major = serverproto_minor = 0;
        dbp_clientCacheCleanup();
        clientTlsSettings = ClientTlsSettings();
        SSL::SslEnvFactory::reset();
    }

    static const char* connect(unsigned short port) {
        return db_client_connect(port, "127.0.0.1", "admin", "desk", -1, nullptr);
    }

    // A request of that class and type, and its reply or failure.
    static std::string request(char packetClass, char packetType, PacketPtr* reply = nullptr) {
        dbp_packet* packet = dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, 0);
        const char* error = db_client_sendAndReceivePacket(&packet);
        // The call takes the address of the pointer and puts the reply in place of the request, so
        // ownership is taken only afterwards. Wrapping the pointer earlier would hold on to the
        // request. If the caller wants no reply, the packet is freed here.
        PacketPtr held(packet);
        if (reply) *reply = std::move(held);
        // The error text is copied, and success becomes the empty string, so tests can compare the
        // result directly.
        return error ? error : "";
    }

    // After the connect exchanges have ended, no further connection comes.
    static int settledConnections(const ScriptedPeer& peer) {
        // The peer may still be accepting a connection when the client's call returns. The pause
        // lets its count catch up, and gives an unwanted extra attempt time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return peer.accepted();
    }
};

TEST_F(ClientConnection, ChallengeConnectRefusedByAnOlderServerFallsBackToThePlainConnect) {
    Seen seen;
    // Scripts are used one per connection, in order. The first refuses type 'a', and the client
    // then opens a second connection with 'A'. That reply brings no challenge, so no challenge
    // answer follows and answerAll starts at 1 instead of 2.
    ScriptedPeer peer({refuse(seen, "unknown request"), [&](PeerLink& link) {
                           RawPacket packet;
                           if (next(link, seen, packet)) link.send(connectReply('A'));
                           answerAll(link, seen, 1);
                       }});
    EXPECT_EQ(connect(peer.port), nullptr);
    EXPECT_TRUE(db_client_connected());
    EXPECT_EQ(client_connid, ConnId);
    EXPECT_EQ(serverproto_major, 10);
    EXPECT_EQ(serverproto_minor, 7);
    EXPECT_EQ(TolvadProtocol::db_client_disconnect(), 0);
    EXPECT_EQ(seen.get().substr(0, 3), "aAD");
}

TEST_F(ClientConnection, ARefusedPlainConnectEndsTheConnectWithItsText) {
    Seen seen;
    ScriptedPeer peer({refuse(seen, "unknown request"), refuse(seen, "no such client")});
    // The text returned is that of the second refusal; the first, "unknown request", served only
    // to bring on the plain connect.
    EXPECT_STREQ(connect(peer.port), "no such client");
    EXPECT_FALSE(db_client_connected());
    EXPECT_EQ(settledConnections(peer), 2);  // no TLS attempt
    EXPECT_FALSE(SSL::SslEnvFactory::isInitialised());
    // Never connected: the disconnect sends nothing.
    EXPECT_EQ(TolvadProtocol::db_client_disconnect(), 0);
    EXPECT_EQ(seen.get(), "aA");
}

TEST_F(ClientConnection, RefusalsThatNoOtherConnectChangesEndItAtTheFirstAttempt) {
    // These refusals have the same packet form as "unknown request" and differ only in their text,
    // so the text is what decides whether the client tries again. The third holds a line feed and
    // must still come back unchanged.
    for (const char* text : {"Connection refused: Database conversion in progress.",
                             "Client not found in the allow list",
                             "Database protocol version mismatch: check that\nyour server and client are the same version.",
                             "The database is configured to exclude connections from this client version.",
                             "Attempt to reconnect failed: Connection timed out."}) {
        SCOPED_TRACE(text);
        Seen seen;
        ScriptedPeer peer({refuse(seen, text)});
        EXPECT_STREQ(connect(peer.port), text);
        EXPECT_EQ(settledConnections(peer), 1);
    }
}

TEST_F(ClientConnection, NothingListeningIsOneAttemptAndServerNotFound) {
    const unsigned short port = testsupport::freeLoopbackPort();
    EXPECT_STREQ(connect(port), "Server not found");
    EXPECT_FALSE(SSL::SslEnvFactory::isInitialised());
    EXPECT_EQ(client_IPC, nullptr);
}

TEST_F(ClientConnection, AConnectReplyWhoseHeaderIdDiffersFromItsArgumentIsAProtocolError) {
    const auto reply = [](PeerLink& link) {
        RawPacket packet;
        if (!link.read(packet)) return;
        // The header says 7 while the first argument says 5. The reply repeats the request's own
        // type letter, so the id is the one thing wrong with it.
        link.send(connectReply(packet.packetType, 10, 7, ConnId + 2));
    };
    // The same script is given twice, so that a plain connect tried after the first error meets
    // the same fault.
    ScriptedPeer peer({reply, reply});
    EXPECT_STREQ(connect(peer.port), "database protocol error");
    EXPECT_FALSE(db_client_connected());
    EXPECT_EQ(client_IPC, nullptr);
}

TEST_F(ClientConnection, UnsolicitedPacketsBeforeAReplyAreSkipped) {
    Seen seen;
    ScriptedPeer peer({[&](PeerLink& link) {
        servedConnect(link, seen);
        RawPacket packet;
        if (!next(link, seen, packet)) return;
        // The two unsolicited packets carry number 2, as does the real reply after them, and
        // acknowledge packet.seq rather than packet.seq + 1. They use up no number: after the
        // request the client's record of the server's number is 2, not 4.
        link.send(peertest::packet(ConnId, 2, packet.seq, "AM00", {S("keep-alive")}));
        link.send(peertest::packet(ConnId, 2, packet.seq, "AK00", {S("/lock"), I(1)}));
        link.send(successReply(packet, 2, {S("served")}));
        answerAll(link, seen, 3);
    }});
    ASSERT_EQ(connect(peer.port), nullptr);
    PacketPtr reply;
    EXPECT_EQ(request('M', 'A', &reply), "");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyClass, 'M');
    EXPECT_EQ(db_server_sequence_number(), 2);
}

// Faulty replies after a good connect: each fails the request with its text
// and drops the link, the server's number left where it was.
TEST_F(ClientConnection, FaultyRepliesDropTheLink) {
    struct Case {
        const char* name;
        std::function<std::string(const RawPacket&)> reply;
        const char* error;
    };
    // After servedConnect the last server number is 1, so a good reply would carry 2 and
    // acknowledge p.seq + 1. Each row breaks one thing: number 3, header id 6, acknowledgement
    // p.seq + 2, or an 'X' where the line feed should follow the three characters "abc".
    const Case cases[] = {
        {"numbered two ahead", [](const RawPacket& p) { return successReply(p, 3); },
         "out-of-sequence packet received"},
        {"another connection id",
         [](const RawPacket& p) { return peertest::packet(ConnId + 1, 2, p.seq + 1, "ASMA", {}); },
         "invalid connection id received"},
        {"acknowledging a request never sent",
         [](const RawPacket& p) { return peertest::packet(ConnId, 2, p.seq + 2, "ASMA", {}); },
         "out-of-sequence packet received"},
        {"a string without its line feed",
         [](const RawPacket& p) { return peertest::packet(ConnId, 2, p.seq + 1, "ASMA", {"S3,abcX"}); },
         "database protocol error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        ScriptedPeer peer({[&](PeerLink& link) {
            servedConnect(link, seen);
            RawPacket packet;
            if (next(link, seen, packet)) link.send(c.reply(packet));
            silent(link, seen);
        }});
        ASSERT_EQ(connect(peer.port), nullptr);
        EXPECT_EQ(request('M', 'A'), c.error);
        EXPECT_EQ(client_IPC, nullptr);
        // The client dropped the link itself, so the flag for a disconnect by the server must stay
        // clear.
        EXPECT_EQ(server_disconnected, 0);
        // TearDown runs once, after the loop, so the state is put back here for the next row to
        // start as a fresh test would.
        TolvadProtocol::db_client_disconnect();
        client_sequenceNumber = server_sequenceNumber = 0;
    }
}

TEST_F(ClientConnection, TheChallengeIsAnsweredFromProtocolTenThree) {
    struct Case {
        int major, minor;
        const char* seen;
    };
    // In the letters, 'y' is the challenge answer and 'D' the disconnect. 10.2 goes straight from
    // 'a' to 'D', while 10.3 and 9.3 have the 'y' between them.
    for (const Case& c : {Case{10, 2, "aD"}, Case{10, 3, "ayD"}, Case{9, 3, "ayD"}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Seen seen;
        ScriptedPeer peer({[&](PeerLink& link) {
            RawPacket packet;
            if (!next(link, seen, packet)) return;
            link.send(connectReply('a', c.major, c.minor));
            // The connect reply was number 0, so whatever comes next gets 1. The loop serves both
            // outcomes because it does not presume that a challenge answer arrives.
            int seq = 1;
            while (next(link, seen, packet)) link.send(successReply(packet, seq++));
        }});
        ASSERT_EQ(connect(peer.port), nullptr);
        TolvadProtocol::db_client_disconnect();
        // Called for its pause alone: the peer gets time to note the disconnect before the letters
        // are compared in full.
        settledConnections(peer);
        EXPECT_EQ(seen.get(), c.seen);
        client_sequenceNumber = server_sequenceNumber = 0;
    }
}

TEST_F(ClientConnection, ASilentServerFailsTheRequestWithinTheBound) {
    // The bound is in seconds and appears in the error text below. It is set before the connect,
    // and TearDown puts back 20.
    clientReceiveTimeout = 2;
    Seen seen;
    ScriptedPeer peer({[&](PeerLink& link) {
        servedConnect(link, seen);
        silent(link, seen);
    }});
    ASSERT_EQ(connect(peer.port), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request('M', 'A'), "no reply from the server within 2 seconds");
    // Ten seconds leaves a slow machine ample room over the bound of two, yet still catches a wait
    // that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(settledConnections(peer), 1);  // no reconnect
}

TEST_F(ClientConnection, WithSecureOnNothingGoesInPlain) {
    testsupport::ScopedEnvironment secure("TOLVAsecure", "on");
    testsupport::ScopedEnvironment bareSecure("secure", "on");
    clientTlsSettings.keyRing = systemtest::keyRings().file("client.kdb");
    std::mutex lock;
    std::string firstBytes;
    const auto record = [&](PeerLink& link) {
        const std::string bytes = link.readSome(1);
        std::lock_guard<std::mutex> hold(lock);
        // A TLS handshake record starts with byte 0x16, whereas a plain packet starts with 'P'. A
        // connection closed without data is noted as '-', which fails the check below as well.
        firstBytes += bytes.empty() ? '-' : bytes[0];
    };
    // Up to twelve connections are recorded, so retries are checked as well as the first attempt.
    // No script answers the handshake, so the connect has to fail.
    ScriptedPeer peer(std::vector<ScriptedPeer::Script>(12, record));
    const char* error = connect(peer.port);
    ASSERT_NE(error, nullptr);
    settledConnections(peer);
    std::lock_guard<std::mutex> hold(lock);
    // Without this check an empty record would pass the next one, since find_first_not_of also
    // gives npos for an empty string.
    ASSERT_FALSE(firstBytes.empty());
    EXPECT_EQ(firstBytes.find_first_not_of('\x16'), std::string::npos) << firstBytes << " " << error;
}

TEST_F(ClientConnection, AMissingKeyRingFailsOnlyAConnectThatNeedsTls) {
    clientTlsSettings.keyRing = "/nonexistent/client.kdb";
    Seen seen;
    // The bad key ring path is already set when this plain connect succeeds, so the path is not
    // needed until TLS is.
    ScriptedPeer peer({[&](PeerLink& link) {
        servedConnect(link, seen);
        answerAll(link, seen, 2);
    }});
    EXPECT_EQ(connect(peer.port), nullptr);
    TolvadProtocol::db_client_disconnect();

    testsupport::ScopedEnvironment secure("TOLVAsecure", "on");
    testsupport::ScopedEnvironment bareSecure("secure", "on");
    const char* error = connect(peer.port);
    ASSERT_NE(error, nullptr);
    // The error must name the key ring file, which shows that the connect failed over the ring and
    // not over the peer, which has no second script.
    EXPECT_NE(std::string(error).find("client.kdb"), std::string::npos) << error;
}

}  // namespace
