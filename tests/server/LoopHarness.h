#pragma once
// An in-process harness for the server's loop: a listening socket on a
// loopback port, the loop driven one turn at a time on the test's own thread,
// and clients on non-blocking loopback sockets that the test reads and writes
// between turns. Everything runs on one thread, so the test may look into
// and change connections (give one an id and a challenge state, as the
// connect handler would) between turns.
//
// The harness sets up what start-up would for the loop (the connection
// hooks, the lock list and the open-file list) and restores what it changes:
// the connection table, the lists, the stop flag, the packet handlers, the
// server defaults and the server clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/FileList.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "database/PacketFormat.h"
#include "database/PacketReader.h"
#include "general/IPC.h"
#include "general/ServerTime.h"
#include "server/MainLoop.h"
#include "server/PacketDispatch.h"
#include "server/Process.h"
#include "server/ProcessHooks.h"
#include "server/ProcessTable.h"
#include "server/ServerDefaults.h"

namespace looptest {

using namespace TolvadProtocol;

// A client of the loop on a non-blocking loopback socket. It numbers its
// requests itself (seq from 0, ack = one past the last reply's seq) and
// carries the connection id it was given.
class LoopClient {
public:
    // `from` names a loopback address of the client's own (127.0.0.2...);
    // by default the kernel picks 127.0.0.1.
    explicit LoopClient(unsigned short port, const char* from = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ADD_FAILURE() << "bind " << from << ": " << std::strerror(errno);
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~LoopClient() { close(); }
    LoopClient(const LoopClient&) = delete;
    LoopClient& operator=(const LoopClient&) = delete;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // The client's own port: how the harness finds its connection.
    unsigned short localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void sendBytes(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            sent += static_cast<std::size_t>(n);
        }
    }

    // The wire bytes of a packet stamped with the client's numbers.
    std::string wireBytes(dbp_packet* packet) {
        packet->seq = seq++;
        packet->ack = ack;
        packet->connId = connId;
        std::vector<char> buffer(dbp_estimateArgsSize(packet) + PacketHeaderRoom);
        const std::size_t length =
            dbp_formatPacket(packet, packet->timestamp != 0 ? ServerTime::timestamp() : 0, buffer.data(),
                             buffer.size());
        EXPECT_GT(length, 0u) << "the packet cannot be sent: its arguments are not all added";
        return std::string(buffer.data(), length);
    }
    void send(dbp_packet* packet) { sendBytes(wireBytes(packet)); }

    // A request of that class and type whose arguments `fill` adds.
    // Stamped unless `stamped` is false.
    void sendRequest(char packetClass, char packetType, unsigned argCount = 0,
                     const std::function<void(dbp_packet*)>& fill = {}, bool stamped = true) {
        PacketPtr packet(dbp_returnPacket(packetClass, packetType, '0', '0', stamped ? 1 : 0, 0, argCount));
        if (fill) fill(packet.get());
        send(packet.get());
    }

    // Reads what has arrived, without waiting: a whole packet, or null.
    PacketPtr tryReceive() {
        char bytes[8192];
        for (;;) {
            if (!pending.empty()) {
                std::size_t consumed = 0;
                const PacketReader::Result result = reader.parse(pending.data(), pending.size(), &consumed);
                pending.erase(0, consumed);
                if (result == PacketReader::Result::Complete) {
                    PacketPtr packet(reader.takePacket());
                    if (packet->replyClass != '0') ack = std::max(ack, packet->seq + 1);
                    return packet;
                }
                if (result == PacketReader::Result::Failed) {
                    ADD_FAILURE() << "the client received a bad packet";
                    return nullptr;
                }
            }
            const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n == 0) closedByPeer = true;
            if (n <= 0) return nullptr;
            pending.append(bytes, static_cast<std::size_t>(n));
        }
    }

    // True once the server has closed its side (or the connection broke);
    // what arrived before stays for tryReceive.
    bool serverClosed() {
        char bytes[8192];
        while (!closedByPeer) {
            const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n > 0) {
                pending.append(bytes, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closedByPeer = true;
            } else {
                break;
            }
        }
        return closedByPeer;
    }

    int fd = -1;
    int32_t seq = 0;
    int32_t ack = 0;
    int32_t connId = -1;

private:
    PacketReader reader{ServerPacketLimits};
    std::string pending;
    bool closedByPeer = false;
};

// Timings that keep a test quick: the poll never sleeps long.
inline LoopTimings quickTimings() {
    LoopTimings timings;
    timings.idleWaitMs = 10;
    return timings;
}

class LoopHarness {
public:
    // With a TLS factory whose environments are started, the loop's
    // connections are TLS ones, their handshakes stepped in the loop's
    // turns; LoopClient speaks no TLS, so their clients run elsewhere
    // (another process).
    explicit LoopHarness(const LoopTimings& timings = quickTimings(), SSL::SslEnvFactory* factory = nullptr) {
        const char* failure = ipcServerSocket(factory, 0, &listener, true);
        EXPECT_EQ(failure, nullptr) << failure;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener->sd(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        useClockOffset(0);
        registerProcessHooks();
        serv_initLockList();
        serv_initFileList();
        loop = std::make_unique<ProcessLoop>(listener, timings);
        loop->start();
    }
    ~LoopHarness() {
        serv_killAllProcesses();
        serv_disposeLockList();
        serv_disposeFileList();
        loop.reset();
        ipcDelete(listener);
        shutdownserver = 0;
        resetPacketHandlers();
        resetServerDefaults();
        ServerTime::reset();
    }
    LoopHarness(const LoopHarness&) = delete;
    LoopHarness& operator=(const LoopHarness&) = delete;

    unsigned short port() const { return port_; }
    ProcessLoop& processLoop() { return *loop; }

    // One turn; false when the listening socket failed.
    bool turn() {
        ++turns;
        return loop->turn();
    }
    // Turns until `done` holds (checked before each turn) or the limits are
    // reached; whether it held.
    bool runUntil(const std::function<bool()>& done, int maxTurns = 20000,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int n = 0; n < maxTurns && std::chrono::steady_clock::now() < end; ++n) {
            if (done()) return true;
            turn();
        }
        return done();
    }

    // The server clock runs `seconds` ahead of the system clock from now on.
    void useClockOffset(int64_t seconds) {
        ServerTime::setTimeSource([seconds] { return static_cast<int64_t>(std::time(nullptr)) + seconds; });
    }

    // A new client whose connection the loop has accepted, from the
    // loopback address `from` when one is named.
    std::unique_ptr<LoopClient> connect(const char* from = nullptr) {
        auto client = std::make_unique<LoopClient>(port_, from);
        const bool accepted = runUntil([&] { return connectionOf(*client) != nullptr; }, 1000);
        EXPECT_TRUE(accepted) << "the loop did not accept the connection";
        return client;
    }

    // The server's connection of a client, found by the client's port.
    Process* connectionOf(const LoopClient& client) const {
        const unsigned short clientPort = client.localPort();
        for (Process* connection = procs.head; connection != nullptr; connection = connection->next) {
            if (connection->stream == nullptr) continue;
            sockaddr_in address{};
            socklen_t length = sizeof address;
            if (::getpeername(ipcGetSocket(connection->stream, nullptr), reinterpret_cast<sockaddr*>(&address),
                              &length) == 0 &&
                ntohs(address.sin_port) == clientPort) {
                return connection;
            }
        }
        return nullptr;
    }

    // What the connect handler would do: the connection and its client get
    // an id, and the connection a challenge state.
    Process* giveId(LoopClient& client, int32_t id) {
        Process* connection = connectionOf(client);
        EXPECT_NE(connection, nullptr);
        if (connection == nullptr) return nullptr;
        connection->connId = id;
        client.connId = id;
        return connection;
    }
    void setChallenge(LoopClient& client, bool required, bool pending, bool failed = false) {
        Process* connection = connectionOf(client);
        ASSERT_NE(connection, nullptr);
        connection->challengeRequired = required;
        connection->challengePending = pending;
        connection->challengeFailed = failed;
    }

    // Turns until the client has a packet; null when none came.
    PacketPtr receive(LoopClient& client, int maxTurns = 2000) {
        PacketPtr packet;
        runUntil([&] { return (packet = client.tryReceive()) != nullptr; }, maxTurns);
        return packet;
    }
    // Turns until the server has closed the client's connection.
    bool waitClosed(LoopClient& client, int maxTurns = 2000) {
        return runUntil([&] { return client.serverClosed(); }, maxTurns);
    }

    int turns = 0;

private:
    IPC* listener = nullptr;
    unsigned short port_ = 0;
    std::unique_ptr<ProcessLoop> loop;
};

}  // namespace looptest
