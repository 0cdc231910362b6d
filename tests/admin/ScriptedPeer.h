#pragma once
// Loopback peers for the client's tests, speaking the packet protocol over
// plain TCP with raw sockets (nothing of the code under test):
// - ScriptedPeer plays a server: it accepts connections one after another
//   and runs one script per connection on its own thread, reading the
//   client's packets and sending the bytes the script chooses (including
//   faulty ones a correct tolvad never sends).
// - Relay stands between the client and a real server and can cut the link
//   before or after it forwards the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPort.h"

namespace peertest {

// A listening socket on 127.0.0.1 with a port the system chooses.
inline int listenOnLoopback(unsigned short* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

inline bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

// Wire bytes of arguments and packets.
inline std::string I(long long value) { return "I" + std::to_string(value) + "\n"; }
inline std::string S(const std::string& text) { return "S" + std::to_string(text.size()) + "," + text + "\n"; }
inline std::string D(const std::string& bytes) { return "D" + std::to_string(bytes.size()) + "\n" + bytes; }
// `letters` are class, type, reply class and reply type.
inline std::string packet(int connId, int seq, int ack, const std::string& letters,
                          const std::vector<std::string>& args) {
    std::string bytes = "P" + std::to_string(connId) + "," + std::to_string(seq) + "," + std::to_string(ack) + "," +
                        letters + ",0,0," + std::to_string(args.size()) + "\n";
    for (const std::string& arg : args) bytes += arg;
    return bytes;
}

// A packet the client sent, as read from the wire.
struct RawPacket {
    int connId = 0, seq = 0, ack = 0;
    char packetClass = 0, packetType = 0;
    long long timestamp = 0;
    std::vector<std::string> args;  // kind letter and value text
};

// One accepted connection of a ScriptedPeer.
class PeerLink {
public:
    explicit PeerLink(int fd) : fd_(fd) {}
    ~PeerLink() { close(); }
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<std::size_t>(sent);
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Up to `count` bytes that arrive within the time; empty at the end.
    std::string readSome(std::size_t count, int milliseconds = 5000) {
        std::string bytes(count, '\0');
        if (fd_ < 0 || !readable(fd_, milliseconds)) return std::string();
        const ssize_t got = ::recv(fd_, bytes.data(), count, 0);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }

    // The next packet; false at the end of the link or after 5 seconds.
    bool read(RawPacket& out) {
        std::string header;
        if (!line(header)) return false;
        out = RawPacket();
        char letters[5] = {};
        long long transit = 0;
        unsigned count = 0;
        if (std::sscanf(header.c_str(), "P%d,%d,%d,%4c,%lld,%lld,%u", &out.connId, &out.seq, &out.ack, letters,
                        &out.timestamp, &transit, &count) != 7)
            return false;
        out.packetClass = letters[0];
        out.packetType = letters[1];
        for (unsigned i = 0; i < count; ++i) {
            char kind = 0;
            if (!byte(kind)) return false;
            std::string number;
            char next = 0;
            while (byte(next) && next != '\n' && next != ',') number += next;
            std::string value = number;
            const std::size_t length = std::strtoul(number.c_str(), nullptr, 10);
            if (kind == 'S' || kind == 'D') {
                value.clear();
                for (std::size_t k = 0; k < length; ++k) {
                    if (!byte(next)) return false;
                    value += next;
                }
                if (kind == 'S' && !byte(next)) return false;
            }
            out.args.push_back(std::string(1, kind) + value);
        }
        return true;
    }

private:
    bool byte(char& out) {
        if (fd_ < 0 || !readable(fd_, 5000)) return false;
        return ::recv(fd_, &out, 1, 0) == 1;
    }
    bool line(std::string& out) {
        char next = 0;
        while (byte(next)) {
            if (next == '\n') return true;
            out += next;
        }
        return false;
    }

    int fd_;
};

class ScriptedPeer {
public:
    using Script = std::function<void(PeerLink&)>;

    // One script per connection, in the order the connections come; a
    // connection beyond the scripts is closed at once.
    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = listenOnLoopback(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stopping_ = true;
        // A script waiting for the client's next packet wakes up now.
        if (const int fd = current_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int accepted() const { return accepted_; }

    unsigned short port = 0;

private:
    void serve() {
        while (!stopping_) {
            if (listener_ < 0 || !readable(listener_, 50)) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            const std::size_t index = static_cast<std::size_t>(accepted_++);
            PeerLink link(fd);
            current_ = fd;
            if (index < scripts_.size() && !stopping_) scripts_[index](link);
            current_ = -1;
        }
    }

    std::vector<Script> scripts_;
    int listener_ = -1;
    std::atomic<int> accepted_{0};
    std::atomic<int> current_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A relay on a loopback port in front of a server on `target`.
class Relay {
public:
    enum class Cut { None, BeforeForwarding, AfterForwarding };

    explicit Relay(unsigned short target) : target_(target) {
        listener_ = listenOnLoopback(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        stopping_ = true;
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The next chunk the client sends ends the link: it is dropped, or it is
    // forwarded and the server's answer to it is dropped.
    void cutNext(Cut cut) { cut_ = cut; }
    int links() const { return links_; }
    int cuts() const { return cuts_; }

    unsigned short port = 0;

private:
    static bool forward(int from, int to, std::string* chunk = nullptr) {
        char bytes[65536];
        const ssize_t got = ::recv(from, bytes, sizeof bytes, 0);
        if (got <= 0) return false;
        if (chunk) chunk->assign(bytes, static_cast<std::size_t>(got));
        return to < 0 || ::send(to, bytes, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
    }

    void serve() {
        int client = -1;
        int server = -1;
        const auto closeBoth = [&] {
            if (client >= 0) ::close(client);
            if (server >= 0) ::close(server);
            client = server = -1;
        };
        while (!stopping_) {
            if (client < 0) {
                if (!readable(listener_, 50)) continue;
                client = ::accept(listener_, nullptr, nullptr);
                server = testsupport::connectedSocket(target_);
                if (client < 0 || server < 0) {
                    closeBoth();
                    continue;
                }
                ++links_;
            }
            pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(entries, 2, 50) <= 0) continue;
            bool open = true;
            if (entries[0].revents) {
                const Cut cut = cut_.exchange(Cut::None);
                if (cut == Cut::BeforeForwarding) {
                    std::string dropped;
                    forward(client, -1, &dropped);
                    open = false;
                } else if (cut == Cut::AfterForwarding) {
                    open = forward(client, server);
                    // The server has served it once its answer comes; the
                    // answer never reaches the client.
                    if (open && readable(server, 5000)) forward(server, -1);
                    open = false;
                } else {
                    open = forward(client, server);
                }
                if (cut != Cut::None) ++cuts_;
            }
            if (open && entries[1].revents) open = forward(server, client);
            if (!open) closeBoth();
        }
        closeBoth();
    }

    unsigned short target_;
    int listener_ = -1;
    std::atomic<Cut> cut_{Cut::None};
    std::atomic<int> links_{0};
    std::atomic<int> cuts_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A server of that protocol version that answers every request with
// success and `args`, noting each packet the client sends after its connect.
struct AnsweringPeer {
    static constexpr int ConnId = 9;

    AnsweringPeer(int major, int minor, std::vector<std::string> args = {})
        : peer({[this, major, minor, args](PeerLink& link) {
              RawPacket packet;
              if (!link.read(packet)) return;
              link.send(peertest::packet(ConnId, 0, 1, "ASAa",
                                         {I(ConnId), I(major), I(minor), S("9.7.2.7"), S(std::string(64, 'B'))}));
              int seq = 1;
              while (link.read(packet)) {
                  {
                      std::lock_guard<std::mutex> hold(lock);
                      seen.push_back(packet);
                  }
                  const std::string letters = std::string("AS") + packet.packetClass + packet.packetType;
                  link.send(peertest::packet(ConnId, seq++, packet.seq + 1, letters,
                                             packet.packetType == 'y' ? std::vector<std::string>{} : args));
              }
          }}) {}
    // Every packet after the connect, the challenge answer included.
    std::vector<RawPacket> packets() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
    // The requests after the challenge answer.
    std::vector<RawPacket> requests() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<RawPacket> out;
        for (const RawPacket& p : seen)
            if (p.packetType != 'y' && p.packetType != 'D') out.push_back(p);
        return out;
    }
    std::mutex lock;
    std::vector<RawPacket> seen;
    peertest::ScriptedPeer peer;
};

}  // namespace peertest
