// The plain stream socket over real socket pairs: whole sends, reads with
// and without time-outs, the end of the stream, a vanished peer, and closing.
#include "general/PlainSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// This tells only that the number is in use, not by whom; a reused number counts as open.
bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// A connected stream pair: `socket` wraps one end, `peer` is the other.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        // By default, writing to a closed peer would end the test process with SIGPIPE; ignored,
        // it shows up as EPIPE from the call.
        signal(SIGPIPE, SIG_IGN);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // From here the PlainSocket owns ends[0] and closes it; ends[1] stays with the fixture.
        socket = std::make_unique<PlainSocket>(ends[0]);
        peer = ends[1];
    }
    void TearDown() override { closePeer(); }
    void closePeer() {
        if (peer != -1) close(peer);
        // Forgetting the number lets a test close the peer early without TearDown closing it a
        // second time.
        peer = -1;
    }
    void peerWrites(const std::string& text) {
        ASSERT_EQ(write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    std::unique_ptr<PlainSocket> socket;
    int peer = -1;
};

TEST_F(SocketPair, LargeSendArrivesWholeAndOnce) {
    // Three megabytes is far more than a socket pair normally buffers, so the send depends on the
    // reader thread draining the other end meanwhile.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The i / 251 term shifts the pattern as it goes on. With i * 7 alone the bytes would repeat
    // every 256, and swapped blocks could pass unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string arrived;
    std::thread reader([&] {
        char chunk[65536];
        ssize_t count;
        while ((count = read(peer, chunk, sizeof chunk)) > 0) arrived.append(chunk, static_cast<std::size_t>(count));
    });
    int error = -7;
    const int sent = socket->send(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), error);
    // Closing must come before the join: the reader's loop ends only when read reports the end of
    // the stream.
    socket->close();
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_EQ(error, -7) << "the error number is written only on failure";
    EXPECT_TRUE(arrived == data);
}

TEST_F(SocketPair, SendOfNothingMakesNoSystemCall) {
    // With descriptor -1 a real write would fail, so a result of 0 and an untouched error show
    // that none was tried.
    PlainSocket closed(-1);
    int error = -7;
    EXPECT_EQ(closed.send(reinterpret_cast<const unsigned char*>("x"), 0, error), 0);
    EXPECT_EQ(error, -7);
}

TEST_F(SocketPair, SendToVanishedPeerIsBrokenPipe) {
    closePeer();
    int error = 0;
    EXPECT_EQ(socket->send(reinterpret_cast<const unsigned char*>("data"), 4, error), -1);
    EXPECT_EQ(error, EPIPE);
}

TEST_F(SocketPair, ReceiveTimeOuts) {
    unsigned char buffer[16];
    int error = 0;

    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket->recv(buffer, sizeof buffer, error, 0), -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_LT(millisecondsSince(start), 100) << "a time-out of 0 does not wait";

    start = Clock::now();
    EXPECT_EQ(socket->recv(buffer, sizeof buffer, error, 300), -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GE(millisecondsSince(start), 290);

    // Without a limit the read waits for the data.
    std::thread writer([&] {
        // The delay lets recv start waiting before there is data. The lower bound below is 150
        // rather than 200 because the thread may begin its sleep before start is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peerWrites("late");
    });
    start = Clock::now();
    const int count = socket->recv(buffer, sizeof buffer, error, -1);
    writer.join();
    EXPECT_EQ(count, 4);
    // A successful recv resets the error, here the EAGAIN of the previous call, whereas send
    // leaves it alone on success.
    EXPECT_EQ(error, 0);
    EXPECT_GE(millisecondsSince(start), 150);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "late");
}

TEST_F(SocketPair, ReceiveReadsOnceAtMostSize) {
    peerWrites("abcdefgh");
    unsigned char buffer[5];
    int error = -1;
    EXPECT_EQ(socket->recv(buffer, 5, error, 1000), 5);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(socket->isDataAvailable(0));
    // Three of the eight bytes are left; recv hands them over at once instead of waiting to fill
    // the five asked for.
    EXPECT_EQ(socket->recv(buffer, 5, error, 1000), 3);
    EXPECT_FALSE(socket->isDataAvailable(0));
}

TEST_F(SocketPair, EndOfStreamIsZeroWithNoError) {
    closePeer();
    unsigned char buffer[4];
    int error = -1;
    // A result of 0 means the peer has closed, while a time-out gives -1 with EAGAIN; callers need
    // both to tell the cases apart.
    EXPECT_EQ(socket->recv(buffer, sizeof buffer, error, 1000), 0);
    EXPECT_EQ(error, 0);
}

TEST_F(SocketPair, CloseReleasesTheDescriptorOnce) {
    // The number is saved first, since getRawSocket gives -1 after close.
    const int descriptor = socket->getRawSocket();
    EXPECT_EQ(socket->getTextualDescription(), "FD: " + std::to_string(descriptor));
    socket->close();
    EXPECT_FALSE(isOpen(descriptor));
    // The number is free again; a second close must not take the new owner's.
    const int reused = dup2(peer, descriptor);
    // dup2 puts a copy of the peer at the freed number, so a second close still using the old
    // number would shut this copy.
    ASSERT_EQ(reused, descriptor);
    socket->close();
    EXPECT_TRUE(isOpen(reused));
    // The copy belongs to the test and must be closed here; TearDown closes only peer.
    close(reused);
    EXPECT_EQ(socket->getRawSocket(), -1);
    EXPECT_EQ(socket->getTextualDescription(), "FD: -1");
}

TEST_F(SocketPair, DestructionClosesTheDescriptor) {
    const int descriptor = socket->getRawSocket();
    socket.reset();
    EXPECT_FALSE(isOpen(descriptor));
}

TEST(PlainSocket, HasNoPeerCertificateAndNeedsNoSetUp) {
    PlainSocket socket(-1);
    socket.initialize();
    EXPECT_EQ(socket.getPartnerCN(), "");
    EXPECT_EQ(socket.getPartnerFingerprint(), "");
    // True here does not promise data: with no limit the answer comes without looking, even for
    // descriptor -1. A time-out of 0 does look and finds nothing.
    EXPECT_TRUE(socket.isDataAvailable(-1)) << "waiting without limit needs no poll";
    EXPECT_FALSE(socket.isDataAvailable(0));
}

}  // namespace
