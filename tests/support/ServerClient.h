#pragma once
// A client of a running tolvad for the system tests and the load client: one
// connection over the connection endpoint (plain TCP, or TLS when the
// factory given has started its environments), requests numbered as our
// clients number them, replies read with the packet reader, and the admin
// and management exchanges: connect with or without the challenge, login,
// authorise, stop the server.
//
// Header only, so that programs linked with the server's libraries (the
// tests of tests/system, the load client of bench/) use it without a further
// library. One thread uses a client; the packet layer's interned strings are
// not shared between threads, so a program that drives many connections
// drives them all from one thread (sendRequest, then tryReceive when the
// socket is readable).
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/BuiltInKeys.h"
#include "database/Handshake.h"
#include "database/Packet.h"
#include "database/PacketReader.h"
#include "database/PacketWire.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/TOLVACrypt.h"

namespace testsupport {

using TolvadProtocol::dbp_packet;
using TolvadProtocol::PacketPtr;

// The text of a string argument, "" when there is none.
inline std::string stringArgument(const dbp_packet* packet, unsigned index) {
    char* text = nullptr;
    if (packet == nullptr || !TolvadProtocol::dbp_getStringArgCopy(packet, index, &text)) return std::string();
    InternedString held(text);
    return text != nullptr ? std::string(text) : std::string();
}

inline int integerArgument(const dbp_packet* packet, unsigned index, int otherwise = -1) {
    int value = otherwise;
    if (packet == nullptr || !TolvadProtocol::dbp_getIntegerArg(packet, index, &value)) return otherwise;
    return value;
}

// The bytes of a data argument.
inline std::string dataArgument(const dbp_packet* packet, unsigned index) {
    int length = 0;
    char* block = nullptr;
    if (packet == nullptr || !TolvadProtocol::dbp_getDataArgLength(packet, index, &length) ||
        !TolvadProtocol::dbp_getDataArgPtr(packet, index, &block, 1) || block == nullptr) {
        return std::string();
    }
    return std::string(block, static_cast<std::size_t>(length));
}

// Appends a data argument holding a copy of the bytes.
inline bool addDataArgument(dbp_packet* packet, const std::string& bytes) {
    char* block = TolvadProtocol::dbp_newData(static_cast<int>(bytes.size()));
    if (block == nullptr && !bytes.empty()) return false;
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return TolvadProtocol::dbp_addDataArg(packet, static_cast<int>(bytes.size()), block, 1);
}

// A password enciphered under the login key, as our clients send it.
inline std::string encipherLoginPassword(const std::string& password) {
    std::string enciphered;
    TolvadProtocol::encipherLoginPassword(password, enciphered);
    return enciphered;
}

class ServerClient {
public:
    using Filler = std::function<void(dbp_packet*)>;

    ServerClient() = default;
    ~ServerClient() { close(); }
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    // Opens the connection: TLS when `factory` has started its environments,
    // else plain. Null, or why it failed.
    const char* open(unsigned short port, SSL::SslEnvFactory* factory = nullptr, const char* host = "127.0.0.1") {
        close();
        const char* failure = ipcClientSocket(factory, port, host, &ipc);
        if (failure == nullptr) ipc->setReceiveTimeout(0);
        return failure;
    }

    void close() {
        ipcDeleteAndNull(&ipc);
        reader.reset();
    }

    bool isOpen() const { return ipc != nullptr && ipc->dataSocket() != nullptr; }
    int descriptor() const { return ipc != nullptr ? ipcGetSocket(ipc, nullptr) : -1; }

    // A request of that class and type with `argCount` arguments added by
    // `fill`, numbered with the client's sequence and acknowledgement
    // numbers and connection id. Null, or the send's failure.
    const char* sendRequest(char packetClass, char packetType, unsigned argCount = 0, const Filler& fill = {}) {
        PacketPtr packet(TolvadProtocol::dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, argCount));
        if (fill) fill(packet.get());
        return send(packet.get());
    }
    const char* send(dbp_packet* packet) {
        packet->seq = seq++;
        packet->ack = ack;
        packet->connId = connId;
        return TolvadProtocol::dbp_sendPacket(packet, ipc);
    }

    // A reply, or an unsolicited packet when `unsolicited` is given, that
    // has arrived (within `waitMs`, 0: what is there now). Null when none:
    // `failure` then says why, empty for nothing yet.
    PacketPtr tryReceive(int waitMs, std::string* failure = nullptr, std::vector<PacketPtr>* unsolicited = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            if (ipc == nullptr) {
                if (failure) *failure = "not connected";
                return nullptr;
            }
            dbp_packet* packet = nullptr;
            const char* problem = TolvadProtocol::dbp_receivePacket(ipc, &packet, reader);
            if (packet != nullptr) {
                PacketPtr received(packet);
                if (received->replyClass == '0') {  // unsolicited: consumes no number
                    if (unsolicited) unsolicited->push_back(std::move(received));
                    continue;
                }
                ack = std::max(ack, received->seq + 1);
                return received;
            }
            const bool notYet = problem != nullptr && std::strcmp(problem, "Data not ready at TCP/IP socket") == 0;
            if (!notYet) {
                if (failure) *failure = problem != nullptr ? problem : "bad packet";
                return nullptr;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                if (failure) failure->clear();
                return nullptr;
            }
            if (ipcHasBufferedInput(ipc) == 0) {
                pollfd entry{descriptor(), POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
                ::poll(&entry, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
            }
        }
    }

    // The next reply within `seconds`; null with the reason in `failure`.
    PacketPtr receive(std::string* failure = nullptr, int seconds = 20) {
        std::string why;
        PacketPtr reply = tryReceive(seconds * 1000, &why);
        if (!reply && why.empty()) why = "no reply in time";
        if (failure) *failure = why;
        return reply;
    }

    PacketPtr call(char packetClass, char packetType, unsigned argCount = 0, const Filler& fill = {},
                   std::string* failure = nullptr) {
        if (const char* problem = sendRequest(packetClass, packetType, argCount, fill)) {
            if (failure) *failure = problem;
            return nullptr;
        }
        return receive(failure);
    }

    // True once the server has closed the connection (within `seconds`).
    bool closedByServer(int seconds = 20) {
        std::string failure;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            PacketPtr packet = tryReceive(200, &failure);
            if (!packet && !failure.empty()) return true;
        }
        return false;
    }

    // Connects as user@host with a client connect ("C"), or with the
    // challenge variant ("c") whose challenge is then answered ("A"/"y").
    // Empty on success, else the server's refusal or the failure.
    std::string connect(bool challenge, const std::string& user = "alice", const std::string& host = "desk",
                        const std::string& version = "9.7.2.7", int interop = 0) {
        const char type = challenge ? 'c' : 'C';
        std::string failure;
        PacketPtr reply = call('A', type, challenge ? 7 : 5, [&](dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, user.c_str());
            TolvadProtocol::dbp_addStringArg(p, host.c_str());
            TolvadProtocol::dbp_addIntegerArg(p, 10);
            TolvadProtocol::dbp_addIntegerArg(p, 7);
            TolvadProtocol::dbp_addStringArg(p, version.c_str());
            if (challenge) {
                TolvadProtocol::dbp_addStringArg(p, "load and system tests");
                TolvadProtocol::dbp_addIntegerArg(p, interop);
            }
        }, &failure);
        if (!reply) return failure;
        if (reply->packetType != 'S') return stringArgument(reply.get(), 0);
        connId = integerArgument(reply.get(), 0);
        serverVersion = stringArgument(reply.get(), 3);
        if (!challenge) return std::string();
        return answerChallenge(stringArgument(reply.get(), 4), interop == 1);
    }

    // Answers a challenge ("A"/"y"); empty when the server replied.
    std::string answerChallenge(const std::string& challenge, bool interop = false) {
        std::string data;
        std::string answer;
        if (!TolvadProtocol::makeChallengeAnswer(challenge.c_str(), interop, data, answer)) {
            return "no answer to the challenge";
        }
        return answerWith(data, answer);
    }
    std::string answerWith(const std::string& data, const std::string& answer) {
        std::string failure;
        PacketPtr reply = call('A', 'y', 2, [&](dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, data.c_str());
            TolvadProtocol::dbp_addStringArg(p, answer.c_str());
        }, &failure);
        if (!reply) return failure;
        return reply->packetType == 'S' ? std::string() : stringArgument(reply.get(), 0);
    }

    // "A"/"l" with the password enciphered under the login key.
    static Filler loginArguments(const std::string& user, const std::string& password) {
        return [=](dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, user.c_str());
            addDataArgument(p, encipherLoginPassword(password));
        };
    }
    std::string login(const std::string& user, const std::string& password) {
        return expectSuccess(call('A', 'l', 2, loginArguments(user, password)));
    }

    // "M"/"A" Authorize.
    std::string authorize(const std::string& password) {
        return expectSuccess(
            call('M', 'A', 1, [&](dbp_packet* p) { TolvadProtocol::dbp_addStringArg(p, password.c_str()); }));
    }

    // "M"/"K": empty when the server answered that it stops.
    std::string killServer() { return expectSuccess(call('M', 'K')); }

    // "A"/"D".
    std::string disconnect() { return expectSuccess(call('A', 'D')); }

    // Files, as our clients write and read them: written through a new
    // cache level of policy 1 and committed ("C"/"C"); read through the
    // current copies, block by block to the short one.
    static constexpr int BlockSize = 6144;

    static Filler openArguments(const std::string& path, const char* mode, int levels, int policy) {
        return [=](dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, path.c_str());
            TolvadProtocol::dbp_addStringArg(p, mode);
            TolvadProtocol::dbp_addIntegerArg(p, levels);
            TolvadProtocol::dbp_addIntegerArg(p, policy);
        };
    }
    static Filler handleAndData(int handle, const std::string& bytes) {
        return [=](dbp_packet* p) {
            TolvadProtocol::dbp_addIntegerArg(p, handle);
            addDataArgument(p, bytes);
        };
    }
    static Filler integerArguments(int value) {
        return [=](dbp_packet* p) { TolvadProtocol::dbp_addIntegerArg(p, value); };
    }

    // Empty, or the failure of the first step that failed. The commit itself
    // runs in the server after its reply.
    std::string writeAndCommit(const std::string& path, const std::string& bytes) {
        PacketPtr opened = call('F', 'O', 4, openArguments(path, "wb", 1, 1));
        if (std::string why = expectSuccess(opened); !why.empty()) return "open: " + why;
        const int handle = integerArgument(opened.get(), 0);
        for (std::size_t at = 0; at < bytes.size(); at += BlockSize) {
            const std::string piece = bytes.substr(at, BlockSize);
            if (std::string why = expectSuccess(call('F', 'W', 2, handleAndData(handle, piece))); !why.empty()) {
                return "write: " + why;
            }
        }
        if (std::string why = expectSuccess(call('F', 'C', 2, handleAndData(handle, ""))); !why.empty()) {
            return "close: " + why;
        }
        if (std::string why = expectSuccess(call('C', 'C', 1, integerArguments(1))); !why.empty()) {
            return "commit: " + why;
        }
        return std::string();
    }

    // Empty with the whole content in `bytes`, or the failure.
    std::string readWhole(const std::string& path, std::string& bytes) {
        bytes.clear();
        PacketPtr reply = call('F', 'O', 4, openArguments(path, "rb", -1, 1));
        if (std::string why = expectSuccess(reply); !why.empty()) return why;
        const int handle = integerArgument(reply.get(), 0);
        std::string block = dataArgument(reply.get(), 1);
        bytes = block;
        while (block.size() == static_cast<std::size_t>(BlockSize)) {
            reply = call('F', 'R', 1, integerArguments(handle));
            if (std::string why = expectSuccess(reply); !why.empty()) return why;
            block = dataArgument(reply.get(), 0);
            bytes += block;
        }
        return std::string();
    }

    // "F"/"L" and "F"/"U" of a lock name, exclusive or shared.
    static Filler lockArguments(const std::string& name, bool exclusive) {
        return [=](dbp_packet* p) {
            TolvadProtocol::dbp_addStringArg(p, name.c_str());
            TolvadProtocol::dbp_addIntegerArg(p, exclusive ? 1 : 0);
        };
    }
    std::string lock(const std::string& name, bool exclusive) {
        return expectSuccess(call('F', 'L', 2, lockArguments(name, exclusive)));
    }
    std::string unlock(const std::string& name, bool exclusive) {
        return expectSuccess(call('F', 'U', 2, lockArguments(name, exclusive)));
    }

    // Empty for a success reply, else its failure text.
    static std::string expectSuccess(const PacketPtr& reply) {
        if (!reply) return "no reply";
        return reply->packetType == 'S' ? std::string() : stringArgument(reply.get(), 0);
    }

    IPC* ipc = nullptr;
    TolvadProtocol::PacketReader reader{TolvadProtocol::ServerPacketLimits};
    int32_t seq = 0;
    int32_t ack = 0;
    int32_t connId = -1;
    std::string serverVersion;

};

// Stops the server on the loopback port with "M"/"K" from a new connection
// (which needs no password while none is set); empty when it answered.
inline std::string stopServerAt(unsigned short port) {
    ServerClient tool;
    if (const char* failure = tool.open(port)) return failure;
    if (std::string failure = tool.connect(true, "admin", "console"); !failure.empty()) return failure;
    return tool.killServer();
}

}  // namespace testsupport
