#pragma once
// Real connections over 127.0.0.1 for the server's tests: a listening
// endpoint, and for each connection the client's end with its packet reader
// and a TolvadProtocol::Process over the accepted end, listed in the process
// table. Everything is released when the fixture ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/Packet.h"
#include "database/PacketReader.h"
#include "database/PacketWire.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/Process.h"
#include "server/ProcessHooks.h"
#include "server/ProcessTable.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// The client's end of one connection.
struct ClientEnd {
    IPC* ipc = nullptr;
    TolvadProtocol::PacketReader reader;

    ~ClientEnd() { ipcDelete(ipc); }

    // The next packet the server sent; null (and a test failure) when none
    // arrives within a few seconds.
    TolvadProtocol::PacketPtr receive() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            TolvadProtocol::dbp_packet* packet = nullptr;
            const char* failure = TolvadProtocol::dbp_receivePacket(ipc, &packet, reader);
            if (packet != nullptr) return TolvadProtocol::PacketPtr(packet);
            if (failure == nullptr || std::string(failure) != "Data not ready at TCP/IP socket") {
                ADD_FAILURE() << "receive failed: " << (failure != nullptr ? failure : "bad packet");
                return nullptr;
            }
        }
        ADD_FAILURE() << "no packet arrived";
        return nullptr;
    }

    // Nothing more has been sent to this client.
    bool idle() { return ipcPollReady(ipc) == 0; }
};

class LoopbackConnections : public ::testing::Test {
protected:
    void SetUp() override {
        TolvadProtocol::registerProcessHooks();
        ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, true));
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ASSERT_EQ(0, getsockname(listener->sd(), reinterpret_cast<sockaddr*>(&address), &length));
        port = ntohs(address.sin_port);
    }

    void TearDown() override {
        TolvadProtocol::serv_killAllProcesses();
        clients.clear();
        ipcDelete(listener);
        Debug::Logger::getLogger().reset();
    }

    // A new connection from a client, listed at the tail of the process
    // table. With a connection id of -1 it has not connected yet; otherwise
    // it has connected as user@host with that id and protocol version.
    TolvadProtocol::Process* connect(int connId = -1, const char* user = "alice", const char* host = "desk",
                                     int major = 10, int minor = 7) {
        auto client = std::make_unique<ClientEnd>();
        EXPECT_EQ(nullptr, ipcClientSocket(nullptr, port, "127.0.0.1", &client->ipc));
        EXPECT_EQ(nullptr, ipcAccept(listener));
        client->ipc->setReceiveTimeout(2);
        auto* process = new TolvadProtocol::Process(ipcGetServerClient(listener));
        process->state = TolvadProtocol::PROC_WAIT_INPUT;
        if (connId != -1) {
            process->connId = connId;
            process->user = Str_Save_Ex(nullptr, user);
            process->host = Str_Save_Ex(nullptr, host);
            process->protocolMajor = major;
            process->protocolMinor = minor;
            process->challengePending = 0;
        }
        TolvadProtocol::procs.append(process);
        ends.push_back(process);
        clients.push_back(std::move(client));
        return process;
    }

    // The client's end of a connection made by connect().
    ClientEnd& client(const TolvadProtocol::Process* process) {
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (ends[i] == process) return *clients[i];
        }
        throw std::logic_error("not a connection of this fixture");
    }

    // The client sends a packet; the server reads it as the loop does.
    TolvadProtocol::PacketPtr sendToServer(TolvadProtocol::Process* process, TolvadProtocol::dbp_packet* packet) {
        EXPECT_EQ(nullptr, TolvadProtocol::dbp_sendPacket(packet, client(process).ipc));
        process->stream->setReceiveTimeout(5);
        TolvadProtocol::dbp_packet* received = nullptr;
        EXPECT_EQ(nullptr, TolvadProtocol::dbp_receivePacket(process->stream, &received, serverReader));
        process->stream->setReceiveTimeout(0);
        return TolvadProtocol::PacketPtr(received);
    }

    // The program log goes to a file from now on, at this level.
    void logTo(unsigned level) { ASSERT_EQ(nullptr, Debug::Logger::getLogger().start(logFile().c_str(), level)); }
    std::string logFile() const { return logDir.file("server.log"); }
    std::string logText() const { return TempDir::read(logFile()); }

    IPC* listener = nullptr;
    unsigned short port = 0;
    TempDir logDir;
    TolvadProtocol::PacketReader serverReader;

private:
    std::vector<TolvadProtocol::Process*> ends;
    std::vector<std::unique_ptr<ClientEnd>> clients;
};

// A request as a client sends it.
inline TolvadProtocol::PacketPtr request(char packetClass, char packetType, int seq, int ack, int connId,
                                         unsigned argCount = 0) {
    TolvadProtocol::PacketPtr packet(TolvadProtocol::dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, argCount));
    packet->seq = seq;
    packet->ack = ack;
    packet->connId = connId;
    return packet;
}

// A success reply to a file read, carrying one integer.
inline TolvadProtocol::dbp_packet* readReply(int value) {
    TolvadProtocol::PacketPtr req = request('F', 'R', 0, 0, 1);
    TolvadProtocol::dbp_packet* reply = TolvadProtocol::dbp_successPacket(req.get(), 1);
    TolvadProtocol::dbp_addIntegerArg(reply, value);
    return reply;
}

// The sequence numbers of the replies in a connection's cache, in order.
inline std::vector<int> cachedSeqs(const TolvadProtocol::Process* process) {
    std::vector<int> seqs;
    for (const TolvadProtocol::dbp_packetList* node = process->replyCache; node != nullptr; node = node->next) {
        seqs.push_back(node->packet->seq);
    }
    return seqs;
}

}  // namespace testsupport
