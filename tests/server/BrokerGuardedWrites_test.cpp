// Guarded writes of user files and module indexes, served by the real loop
// over loopback connections with the security monitor on, a real broker and
// the security service stand-in: what a refused change leaves on disk, the
// write lock the guard holds until the close is decided, a connection that
// ends while its close waits, and the monitor switched off meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "database/Handshake.h"
#include "database/TokenKeywords.h"
#include "database/TokenWriter.h"
#include "security/ServerSecurityManager.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/SecurityServiceStandIn.h"
#include "tests/support/ServerClient.h"

namespace {

using namespace looptest;
using testsupport::SecurityServiceStandIn;
using testsupport::ServerClient;
using testsupport::TempDir;
using Behaviour = SecurityServiceStandIn::Behaviour;

const std::string OwnFile = "/v6data/users/u00000000000000a1.dt";
const std::string Index = "/db/module.ix";

// Alice's user file: her full name is hers to change, her class is not.
std::string userFile(const std::string& fullName, int userClass) {
    std::string text;
    TokenWriter w(text, nullptr);
    {
        TokenWriter::Helper users(w, T_Users);
        w.writeStringLn(T_FullName, fullName);
        w.writeStringLn(T_Email, "alice@example.invalid");
        w.writeStringLn(T_Password, "digest");
        w.writeIntegerLn(T_pwLifetime, 90);
        w.writeBoolLn(T_EmailUpdates, true);
        w.writeBoolLn(T_Disabled, false);
        w.writeIntegerLn(T_UserClass, userClass);
        if (userClass == 4) {
            // A manager's class comes with its privileges.
            for (const char* privilege : {T_mayPartition, T_mayCreateTopLevelFolders, T_mayArchive,
                                          T_mayOverrideAccessControls, T_mayEditUserList, T_mayEditGroupList,
                                          T_mayManageDatabase}) {
                w.writeBoolLn(privilege, true);
            }
            w.writeBoolLn(T_MayEditRUK, true);
        }
        w.writeIntegerLn(T_numFailedLogins, 0);
        w.writeIntegerLn(T_DateFormat, 1);
    }
    w.close();
    return text;
}

// A module index of entries E1 to E3, each with one access record of the
// given rights for the identifier "staff".
std::string moduleIndex(const std::vector<int>& rights) {
    std::string text;
    TokenWriter w(text, nullptr);
    w.writeIntegerLn(T_NextIndex, 10);
    w.writeIntegerLn(T_Unclaimed, 0);
    for (std::size_t i = 0; i < rights.size(); ++i) {
        w.writeStringLn(T_Index, "E" + std::to_string(i + 1));
        w.writeStringLn(T_TreeType, "F");
        w.writeStringLn(T_Name, "Entry");
        w.writeStringLn(T_Description, "");
        TokenWriter::Helper block(w, T_AccessControl);
        TokenWriter::Helper record(w, T_AccessRecord);
        w.writeStringLn(T_Identifier, "staff");
        w.writeLn(rights[i]);
    }
    w.close();
    return text;
}

std::string stringArg(const dbp_packet* packet, unsigned index) { return testsupport::stringArgument(packet, index); }

class BrokerGuardedWrites : public LoopOverDataDirectory {
protected:
    void SetUp() override {
        broker = &testsupport::BrokerProcess::shared();
        settings["serverSecurityEnable"] = "True";
        settings["serverSecurityBrokerHost"] = "127.0.0.1";
        settings["serverSecurityBrokerPort"] = std::to_string(broker->port());
        service = std::make_unique<SecurityServiceStandIn>(broker->uri());
        service->users["alice"] = {"secret-pw", "00000000000000a1", false, false, false, false, ""};
        monitor().setAnswerTimeout(2);
        ASSERT_TRUE(monitor().init());
        // Rights an earlier test left in the monitor's cache.
        for (const char* entry : {"E1", "E2", "E3"}) {
            monitor().getCache().removeResource(ServerSecurity::Resource(entry, ServerSecurity::Resource::NODE, ""));
        }
        dir.write(OwnFile.substr(1), committedUser);
        dir.write(OwnFile.substr(1) + "c", committedUser);
        dir.write(Index.substr(1), committedIndex);
    }
    void TearDown() override {
        harness.reset();
        monitor().dispose();
        service.reset();
        monitor().getMessageProcessor().processAllMessages();
    }

    static ServerSecurity::ServerSecurityManager& monitor() {
        return ServerSecurity::ServerSecurityManager::getInstance();
    }

    PacketPtr call(LoopClient& client, char packetClass, char packetType, unsigned argCount,
                   const ServerClient::Filler& fill = {}) {
        client.sendRequest(packetClass, packetType, argCount, fill);
        return harness->receive(client);
    }

    // A client connected with the challenge and logged in as alice.
    std::unique_ptr<LoopClient> alice() {
        auto client = harness->connect();
        PacketPtr reply = call(*client, 'A', 'c', 7, [](dbp_packet* p) {
            dbp_addStringArg(p, "alice");
            dbp_addStringArg(p, "desk");
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
            dbp_addStringArg(p, "9.7.2.7");
            dbp_addStringArg(p, "guard tests");
            dbp_addIntegerArg(p, 0);
        });
        EXPECT_EQ(ServerClient::expectSuccess(reply), "");
        if (!reply) return client;
        client->connId = testsupport::integerArgument(reply.get(), 0);
        std::string data;
        std::string answer;
        EXPECT_TRUE(makeChallengeAnswer(stringArg(reply.get(), 4).c_str(), false, data, answer));
        EXPECT_EQ(ServerClient::expectSuccess(call(*client, 'A', 'y', 2, [&](dbp_packet* p) {
                      dbp_addStringArg(p, data.c_str());
                      dbp_addStringArg(p, answer.c_str());
                  })),
                  "");
        EXPECT_EQ(ServerClient::expectSuccess(call(*client, 'A', 'l', 2, [](dbp_packet* p) {
                      dbp_addStringArg(p, "alice");
                      testsupport::addDataArgument(p, testsupport::encipherLoginPassword("secret-pw"));
                  })),
                  "");
        return client;
    }

    // Opens for "wb" (by plain name, or through a new cache level) and
    // writes the bytes; the handle, or -1.
    int openAndWrite(LoopClient& client, const std::string& path, bool throughCache, const std::string& bytes) {
        PacketPtr opened = call(client, 'F', 'O', 4,
                                ServerClient::openArguments(path, "wb", throughCache ? 1 : 0, throughCache ? 1 : 0));
        EXPECT_EQ(ServerClient::expectSuccess(opened), "") << path;
        if (!opened || opened->packetType != 'S') return -1;
        const int handle = testsupport::integerArgument(opened.get(), 0);
        EXPECT_EQ(ServerClient::expectSuccess(call(client, 'F', 'W', 2, ServerClient::handleAndData(handle, bytes))),
                  "");
        return handle;
    }
    // A writing stream of the file by plain name, its bytes sent; its handle
    // is the stream's.
    void streamWrite(LoopClient& client, const std::string& path, const std::string& bytes) {
        client.sendRequest('F', 'S', 4, ServerClient::openArguments(path, "wb", -1, 0));
        client.sendRequest('F', 'W', 2, ServerClient::handleAndData(0, bytes));
    }
    void sendClose(LoopClient& client, int handle) {
        client.sendRequest('F', 'C', 2, ServerClient::handleAndData(handle, ""));
    }

    std::string onDisk(const std::string& path) const { return TempDir::read(dir.file(path.substr(1))); }
    bool exists(const std::string& path) const { return ::access(dir.file(path.substr(1)).c_str(), F_OK) == 0; }
    std::string log() const { return TempDir::read(dir.file("server.log")); }

    // The requests of that name the service was asked.
    std::vector<SecurityServiceStandIn::Request> asked(const std::string& name) {
        std::vector<SecurityServiceStandIn::Request> found;
        for (const auto& request : service->recorded()) {
            if (request.name == name) found.push_back(request);
        }
        return found;
    }

    testsupport::BrokerProcess* broker = nullptr;
    std::unique_ptr<SecurityServiceStandIn> service;
    // Each written once: a stream's header line carries the time.
    const std::string committedUser = userFile("Alice", 2);
    const std::string committedIndex = moduleIndex({1, 3, 7});
};

TEST_F(BrokerGuardedWrites, OwnUserFileKeepsFreeChangesAndGetsBackItsProtectedData) {
    const std::string& committed = committedUser;
    enum Way { PlainName, ThroughTheCache, WritingStream };
    struct Case {
        Way way;
        int userClass;  // 2 changes the full name only
    };
    for (const Case& c : {Case{PlainName, 2}, Case{ThroughTheCache, 2}, Case{WritingStream, 2}, Case{PlainName, 4},
                          Case{ThroughTheCache, 4}, Case{WritingStream, 4}}) {
        const char* const ways[] = {"by plain name", "through the cache", "by a writing stream"};
        SCOPED_TRACE(std::string(ways[c.way]) + ", class " + std::to_string(c.userClass));
        const bool throughCache = c.way == ThroughTheCache;
        const std::string written = userFile("Alice Liddell", c.userClass);
        const std::string target = OwnFile + (throughCache ? "n" : "");
        auto client = alice();
        if (c.way == WritingStream) {
            streamWrite(*client, OwnFile, written);
            sendClose(*client, 0);
        } else {
            sendClose(*client, openAndWrite(*client, OwnFile, throughCache, written));
        }
        PacketPtr reply = harness->receive(*client);
        ASSERT_TRUE(reply);
        const bool refused = c.userClass != 2;
        if (!refused) {
            ASSERT_EQ(reply->packetType, 'S') << stringArg(reply.get(), 0);
            EXPECT_EQ(onDisk(target), written);
            if (throughCache) {
                EXPECT_EQ(ServerClient::expectSuccess(call(*client, 'C', 'C', 1, ServerClient::integerArguments(1))),
                          "");
                EXPECT_TRUE(harness->runUntil([&] { return onDisk(OwnFile + "c") == written; }));
            }
        } else {
            EXPECT_EQ(reply->packetType, 'F');
            EXPECT_EQ(stringArg(reply.get(), 0), "Access denied");
            // Refused: the file holds what it held before the write (a new
            // copy may be gone with its connection), and the connection is
            // closed with its file.
            if (exists(target)) {
                EXPECT_EQ(onDisk(target), committed);
            }
            EXPECT_TRUE(harness->waitClosed(*client));
            EXPECT_NE(log().find("User file modification is failed. User 'alice' doesn't have required privileges "
                                 "for managing users."),
                      std::string::npos);
        }
        EXPECT_FALSE(exists(target + ".orig"));
        if (!refused) {
            EXPECT_EQ(ServerClient::expectSuccess(call(*client, 'A', 'D', 0)), "");
        }
        client.reset();
        EXPECT_TRUE(harness->runUntil([] { return procs.size() == 0; }));
        // What the close decided stays when the connection has gone.
        EXPECT_EQ(onDisk(throughCache ? OwnFile + "c" : OwnFile), refused ? committed : written);
        dir.write(OwnFile.substr(1), committed);
        dir.write(OwnFile.substr(1) + "c", committed);
    }
}

TEST_F(BrokerGuardedWrites, ChangedAccessListsAreEachCheckedForControlAndOneDenialUndoesTheWrite) {
    const std::string& committed = committedIndex;
    // E1 and E2 change, E3 does not: two Control checks.
    const std::string written = moduleIndex({31, 1, 7});
    struct Case {
        int rightsOnE2;
        bool confirmed;
    };
    std::size_t checks = 0;
    for (const Case& c : {Case{31, true}, Case{3, false}}) {
        SCOPED_TRACE(c.rightsOnE2);
        service->rights["00000000000000a1 E1"] = 31;
        service->rights["00000000000000a1 E2"] = c.rightsOnE2;
        auto client = alice();
        sendClose(*client, openAndWrite(*client, Index, false, written));
        PacketPtr reply = harness->receive(*client);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, c.confirmed ? 'S' : 'F');
        EXPECT_EQ(onDisk(Index), c.confirmed ? written : committed);
        EXPECT_FALSE(exists(Index + ".orig"));
        const auto requests = asked("AccessCheckRequest");
        ASSERT_EQ(requests.size(), checks + 2);
        EXPECT_EQ(requests[checks].params.at("resource"), "E1");
        EXPECT_EQ(requests[checks + 1].params.at("resource"), "E2");
        for (std::size_t i = checks; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].params.at("type"), "FileOpen");
        }
        // A confirmed change drops the cached rights: the next one asks again.
        checks += 2;
        dir.write(Index.substr(1), committed);
    }
}

TEST_F(BrokerGuardedWrites, TheGuardHoldsTheWriteLockUntilTheCloseIsDecided) {
    service->setBehaviour("AccessCheckRequest", Behaviour::Never);
    auto writer = alice();
    auto other = alice();
    sendClose(*writer, openAndWrite(*writer, Index, false, moduleIndex({31, 3, 7})));
    EXPECT_EQ(harness->receive(*writer, 30), nullptr) << "the close waits for the service";
    other->sendRequest('F', 'L', 2, ServerClient::lockArguments(Index, true));
    EXPECT_EQ(harness->receive(*other, 30), nullptr) << "the file's write lock is still held";

    // Unanswered, the close is refused at the deadline; then the lock is free.
    PacketPtr refusal = harness->receive(*writer);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(stringArg(refusal.get(), 0), "Access denied");
    EXPECT_EQ(ServerClient::expectSuccess(harness->receive(*other)), "");
    EXPECT_EQ(onDisk(Index), committedIndex);
}

TEST_F(BrokerGuardedWrites, AnotherWriteOfTheFileWaitsForTheDecisionAndBacksUpWhatItLeft) {
    service->setBehaviour("AccessCheckRequest", Behaviour::Never);
    auto writer = alice();
    auto other = alice();
    sendClose(*writer, openAndWrite(*writer, Index, false, moduleIndex({31, 3, 7})));
    EXPECT_EQ(harness->receive(*writer, 30), nullptr);
    other->sendRequest('F', 'O', 4, ServerClient::openArguments(Index, "wb", 0, 0));
    EXPECT_EQ(harness->receive(*other, 30), nullptr) << "the other open waits for the lock";

    PacketPtr refusal = harness->receive(*writer);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(stringArg(refusal.get(), 0), "Access denied");
    PacketPtr opened = harness->receive(*other);
    ASSERT_EQ(ServerClient::expectSuccess(opened), "");
    // Its backup holds the file as the refusal left it, not the refused change.
    EXPECT_EQ(onDisk(Index + ".orig"), committedIndex);
    const int handle = testsupport::integerArgument(opened.get(), 0);
    EXPECT_EQ(ServerClient::expectSuccess(call(*other, 'F', 'W', 2, ServerClient::handleAndData(handle, committedIndex))),
              "");
    EXPECT_EQ(ServerClient::expectSuccess(call(*other, 'F', 'C', 2, ServerClient::handleAndData(handle, ""))), "");
    EXPECT_EQ(onDisk(Index), committedIndex);
    EXPECT_FALSE(exists(Index + ".orig"));
}

TEST_F(BrokerGuardedWrites, AConnectionEndingWhileItsCloseWaitsGetsItsFileBackAndLetsTheLockGo) {
    // Long enough that only the end of the connection can decide here.
    monitor().setAnswerTimeout(10);
    service->setBehaviour("AccessCheckRequest", Behaviour::Never);
    auto writer = alice();
    auto other = alice();
    sendClose(*writer, openAndWrite(*writer, Index, false, moduleIndex({31, 3, 7})));
    EXPECT_EQ(harness->receive(*writer, 30), nullptr);
    other->sendRequest('F', 'L', 2, ServerClient::lockArguments(Index, true));
    EXPECT_EQ(harness->receive(*other, 30), nullptr);
    // An administrator ends the writer's connection, well within the answer
    // time-out: the end of the connection decides.
    auto administrator = alice();
    EXPECT_EQ(ServerClient::expectSuccess(
                  call(*administrator, 'M', 'T', 1, ServerClient::integerArguments(writer->connId))),
              "");
    EXPECT_TRUE(harness->waitClosed(*writer));
    PacketPtr granted = harness->receive(*other, 100);
    EXPECT_EQ(ServerClient::expectSuccess(granted), "");
    EXPECT_EQ(onDisk(Index), committedIndex);
    EXPECT_FALSE(exists(Index + ".orig"));
}

TEST_F(BrokerGuardedWrites, TheMonitorSwitchedOffMeanwhileConfirmsTheCloseAndKeepsNothing) {
    // Off before the close, and off while the close waits for the service.
    for (bool whileWaiting : {false, true}) {
        SCOPED_TRACE(whileWaiting ? "while the close waits" : "before the close");
        settings["serverSecurityEnable"] = "True";
        service->setBehaviour("AccessCheckRequest", Behaviour::Never);
        dir.write(Index.substr(1), committedIndex);
        const std::string written = moduleIndex({31, 3, 7});
        auto writer = alice();
        auto other = alice();
        const int handle = openAndWrite(*writer, Index, false, written);
        if (whileWaiting) {
            sendClose(*writer, handle);
            EXPECT_EQ(harness->receive(*writer, 30), nullptr);
        }
        settings["serverSecurityEnable"] = "False";
        if (!whileWaiting) sendClose(*writer, handle);
        EXPECT_EQ(ServerClient::expectSuccess(harness->receive(*writer)), "");
        // The write stands, the backup is gone and the lock is free at once.
        EXPECT_EQ(onDisk(Index), written);
        EXPECT_FALSE(exists(Index + ".orig"));
        EXPECT_EQ(ServerClient::expectSuccess(call(*other, 'F', 'L', 2, ServerClient::lockArguments(Index, true))), "");
        // The end of the connection takes nothing back.
        for (auto* client : {writer.get(), other.get()}) {
            EXPECT_EQ(ServerClient::expectSuccess(call(*client, 'A', 'D', 0)), "");
        }
        writer.reset();
        other.reset();
        EXPECT_TRUE(harness->runUntil([] { return procs.size() == 0; }));
        EXPECT_EQ(onDisk(Index), written);
    }
}

}  // namespace
