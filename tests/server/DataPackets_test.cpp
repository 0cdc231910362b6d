// The data packets over the real server loop: tree locks taken, refused,
// released and queried by several connections, lock requests and their
// notices, locked numbers, and hostile requests.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <variant>
#include <vector>

#include "database/LockRequests.h"
#include "database/Packet.h"
#include "database/ProtectedPaths.h"
#include "database/StructuredAnnotation.h"
#include "database/TokenStream.h"
#include "general/InternedStrings.h"
#include "server/ControlFiles.h"
#include "server/ProcessTable.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/ServerClient.h"

namespace {

using namespace TolvadProtocol;
using looptest::LoopClient;
using testsupport::integerArgument;
using testsupport::stringArgument;

using Value = std::variant<int, std::string>;
using Values = std::vector<Value>;

// Requests name the .dt file. On disk the tests look for its current copy with c appended and its
// backup with b, so for this item treedatalock.dtc and treedatalock.dtb.
const char* const Item = "/proj/mod/treedatalock.dt";
const char* const Refusal = "Access to a file of the server itself is not allowed";

// No reply at all counts as not succeeded, so a timeout cannot pass for an answer.
bool succeeded(const PacketPtr& reply) { return reply && reply->packetClass == 'A' && reply->packetType == 'S'; }
// Returns a marker when there is no reply or it is not a failure, so a comparison with an expected
// text fails readably instead of reading a missing argument.
std::string failureOf(const PacketPtr& reply) {
    if (!reply || reply->packetType != 'F') return "(no failure)";
    return stringArgument(reply.get(), 0);
}

// A tree-lock reply: identifier, holder user, holder host, result text.
struct LockReply {
    // Also true when somebody else holds the lock, because the server answers that with success
    // and names the holder. The lock was granted only if result is empty too.
    bool ok = false;
    std::string failure, identifier, holderUser, holderHost, result;
};

// Runs the server loop in the test process over a temporary directory. Several clients talk to it,
// and the tests also look directly at the connection table, the lock requests and the files. These
// globals are shared between tests, so the destructor restores or clears them.
class DataPackets : public looptest::LoopOverDataDirectory {
protected:
    DataPackets() {
        savedSeed = connIdSeed;
        savedLast = lConnId.value;
        // Connection ids are set up so that 1001 and up belong to this run, while a lower one such
        // as 900 stands for an earlier run. The old values are put back at the end.
        connIdSeed = 1000;
        lConnId.value = 2000;
        token_set_compression(0);  // files the test reads as text
        ::mkdir((dir.path() + "/proj").c_str(), 0700);
        ::mkdir((dir.path() + "/proj/mod").c_str(), 0700);
        ::mkdir((dir.path() + "/v6data").c_str(), 0700);
    }
    ~DataPackets() override {
        // The harness goes first, so its connections are gone before the global lock and path
        // tables they use are cleared.
        harness.reset();
        resetLockRequests();
        resetProtectedPaths();
        token_reset();
        connIdSeed = savedSeed;
        lConnId.value = savedLast;
    }

    // Connects, gives the connection a chosen id and sets its user and host directly. The tests
    // rely on the server using these, and not the user named in a request, when it decides who is
    // asking.
    std::unique_ptr<LoopClient> client(int32_t id, const char* user, const char* host) {
        auto c = harness->connect();
        Process* connection = harness->giveId(*c, id);
        connection->user = Str_Save_Ex(nullptr, user);
        connection->host = Str_Save_Ex(nullptr, host);
        return c;
    }
    // The type held by each value decides how it is sent: the int 0 goes as an integer and
    // std::string("0") as a string. The case with a string in place of an integer depends on this.
    void send(LoopClient& c, char type, const Values& values) {
        c.sendRequest('D', type, static_cast<unsigned>(values.size()), [&](dbp_packet* packet) {
            for (const Value& value : values) {
                if (std::holds_alternative<int>(value)) {
                    dbp_addIntegerArg(packet, std::get<int>(value));
                } else {
                    dbp_addStringArg(packet, std::get<std::string>(value).c_str());
                }
            }
        });
    }
    // Takes the next packet as the reply. Where a notice can arrive first, or the request is
    // expected to wait, the tests use send and receive separately.
    PacketPtr ask(LoopClient& c, char type, const Values& values) {
        send(c, type, values);
        return harness->receive(c);
    }
    // Turns in which the client gets nothing.
    bool silent(LoopClient& c, int turns = 30) {
        for (int n = 0; n < turns; ++n) {
            harness->turn();
            if (PacketPtr unexpected = c.tryReceive()) {
                ADD_FAILURE() << "unexpected " << unexpected->packetClass << unexpected->packetType << " "
                              << failureOf(unexpected);
                return false;
            }
        }
        return true;
    }

    // Builds the twelve arguments of a tree-lock request. In these tests mode 0 asks for an
    // exclusive lock and mode 2 for a shared one; release 1 gives a lock back. The web session
    // test changes the list by position: 5 is the identifier, 6 the annotation, 10 the release
    // flag and 11 the flag for a session's own request.
    static Values moduleLock(const std::string& user, const std::string& info, int mode, int release,
                             const std::string& identifier = "", int kind = 0, const std::string& item = Item) {
        return {std::string("/proj/mod.lck"), item, std::string("TreeLock"), std::string("mod"),
                std::string("treedatalock"), identifier, info, user, kind, mode, release, 0};
    }
    // The other fields are filled only on success, so after a failure they stay empty and failure
    // holds the text.
    static LockReply lockReplyOf(const PacketPtr& reply) {
        LockReply out;
        out.ok = succeeded(reply);
        out.failure = failureOf(reply);
        if (out.ok) {
            out.identifier = stringArgument(reply.get(), 0);
            out.holderUser = stringArgument(reply.get(), 1);
            out.holderHost = stringArgument(reply.get(), 2);
            out.result = stringArgument(reply.get(), 3);
        }
        return out;
    }
    LockReply take(LoopClient& c, const std::string& user, const std::string& info, int mode, int kind = 0,
                   const std::string& identifier = "") {
        return lockReplyOf(ask(c, 'T', moduleLock(user, info, mode, 0, identifier, kind)));
    }
    // An empty identifier also works: the server then finds the lock without it, as the lock
    // request test does for u1.
    LockReply drop(LoopClient& c, const std::string& user, const std::string& identifier, int kind = 0) {
        return lockReplyOf(ask(c, 'T', moduleLock(user, "", 0, 1, identifier, kind)));
    }
    // The default of -99 keeps a missing or failed reply apart from a real answer of 0 or 1.
    int query(LoopClient& c, const std::string& info, const std::string& identifier) {
        return integerArgument(ask(c, 'Q', {std::string(Item), info, identifier}).get(), 0, -99);
    }
    Process& connectionOf(const LoopClient& c) { return *harness->connectionOf(c); }
    bool exists(const std::string& name) const { return ::access((dir.path() + name).c_str(), F_OK) == 0; }
    std::string read(const std::string& name) const { return testsupport::TempDir::read(dir.path() + name); }
    // The next housekeeping runs in the next turn.
    void housekeep() {
        // The offset adds up over a test, so each call moves the server's clock on from where the
        // last one left it.
        clockOffset += 10;
        harness->useClockOffset(clockOffset);
        harness->turn();
    }

    int32_t savedSeed = 0;
    int32_t savedLast = 0;
    int64_t clockOffset = 0;
};

// Two shared locks stand side by side in one file, each with an identifier that starts with its
// user and host. An exclusive request gets a summary of the shared holders, while a request
// against an exclusive holder gets that holder's user, host and date.
TEST_F(DataPackets, SharedHoldersKeepAnExclusiveRequestOutAndAnExclusiveHolderIsNamed) {
    auto a = client(1001, "u1", "h1");
    auto b = client(1002, "u2", "h2");
    auto c = client(1003, "u3", "h3");
    const LockReply first = take(*a, "u1", "", 2);
    const LockReply second = take(*b, "u2", "", 2);
    ASSERT_TRUE(first.ok && second.ok) << first.failure << second.failure;
    EXPECT_EQ(first.identifier.rfind("u1-h1-", 0), 0u) << first.identifier;
    EXPECT_EQ(second.identifier.rfind("u2-h2-", 0), 0u) << second.identifier;
    const std::string file = read(std::string(Item) + "c");
    EXPECT_NE(file.find(first.identifier), std::string::npos);
    EXPECT_NE(file.find(second.identifier), std::string::npos);
    EXPECT_NE(file.find("TreeLock mod treedatalock"), std::string::npos) << "the header words";

    const LockReply refused = take(*c, "u3", "", 0);
    ASSERT_TRUE(refused.ok) << refused.failure;
    EXPECT_EQ(refused.result, "Item mod locked (shared) by 2 users");
    // A count, then a user and host pair for each holder with the latest first: u2 locked after u1
    // and is listed before it.
    EXPECT_EQ(refused.holderUser, "2,u2,h2,u1,h1");
    ASSERT_TRUE(drop(*b, "u2", second.identifier).ok);
    EXPECT_EQ(take(*c, "u3", "", 0).result, "Item mod locked (shared) by 1 user");
    ASSERT_TRUE(drop(*a, "u1", first.identifier).ok);
    EXPECT_FALSE(exists(std::string(Item) + "c")) << "the last release deletes the file";

    // With the file gone the same exclusive request is granted, which shows as an empty result.
    const LockReply held = take(*c, "u3", "", 0);
    ASSERT_TRUE(held.ok && held.result.empty()) << held.failure << held.result;
    const LockReply other = take(*a, "u1", "", 0);
    ASSERT_TRUE(other.ok) << other.failure;
    EXPECT_EQ(other.holderUser, "u3");
    EXPECT_EQ(other.holderHost, "h3");
    EXPECT_FALSE(other.result.empty()) << "the holder's date";
    EXPECT_NE(read(std::string(Item) + "c").find(other.result), std::string::npos);
    // If the name were still held when the reply goes out, the next request on this item would
    // have to wait for it.
    EXPECT_TRUE(connectionOf(*a).heldLocks.empty()) << "the lock name is given back before the reply";
}

// An annotation locks a whole object or one attribute of it. Text and Title of object 12 can be
// held by different connections, but a lock on the whole object clashes with either. The failure
// depends on whose lock is in the way: u2 already holds Title and is told of a duplicate, while u3
// holds nothing there and is told of another session. Object 13 is unaffected.
TEST_F(DataPackets, AnnotationsLockObjectsAndAttributes) {
    auto a = client(1001, "u1", "h1");
    auto b = client(1002, "u2", "h2");
    auto c = client(1003, "u3", "h3");
    ASSERT_TRUE(take(*a, "u1", "Obj:12 Attr:Text", 2).ok);
    ASSERT_TRUE(take(*b, "u2", "Obj:12 Attr:Title", 2).ok) << "two attributes of one object";
    EXPECT_EQ(take(*b, "u2", "Obj:12", 2).failure, "Duplicate lock annotation");
    EXPECT_EQ(take(*c, "u3", "Obj:12", 2).failure, "Lock is held by another session");
    EXPECT_EQ(take(*a, "u1", "Obj:12 Attr:Text", 2).failure, "Duplicate lock annotation");
    EXPECT_TRUE(take(*c, "u3", "Obj:13", 2).ok);
    // A query by annotation finds the lock; by nothing, only this connection's
    // locks without one.
    EXPECT_EQ(query(*c, "Obj:12 Attr:Title", ""), 1);
    EXPECT_EQ(query(*c, "Obj:99", ""), 0);
    EXPECT_EQ(query(*c, "", ""), 0);
}

// A colon ends a field's name, so a colon or backslash inside a value gets a backslash in front:
// a:b\c becomes a\:b\\c. Without this the session value "s: Tomcat:x" would be read back as a
// shorter session followed by a separate Tomcat field.
TEST(StructuredAnnotation, ColonsAndBackslashesRoundTrip) {
    const StructuredAnnotation made(12, "a:b\\c", "s: Tomcat:x", "t\\2:");
    EXPECT_EQ(made.getString(), "Obj:12 Attr:a\\:b\\\\c Session:s\\: Tomcat\\:x Tomcat:t\\\\2\\:");
    const StructuredAnnotation parsed(made.getString());
    EXPECT_EQ(parsed.objNumber(), 12);
    EXPECT_EQ(parsed.attrName(), "a:b\\c");
    EXPECT_EQ(parsed.sessionID(), "s: Tomcat:x");
    EXPECT_EQ(parsed.tomcatID(), "t\\2:");
    // Without an object number the text starts with a space. That is the form the web session test
    // sends, and parsing must see a session lock in it and not an object lock.
    const StructuredAnnotation session("s1", "w1");
    EXPECT_EQ(session.getString(), " Session:s1 Tomcat:w1");
    EXPECT_TRUE(StructuredAnnotation(session.getString()).isSessionLock());
    EXPECT_FALSE(StructuredAnnotation(session.getString()).isObjectLock());
}

// Follows one lock request through its life: answered at once when the item is free, registered
// while u1 holds the lock and passed on to u1 as a message, then answered after the release and
// removed.
TEST_F(DataPackets, ARegisteredRequesterIsToldWhenTheLastLockGoesAndHoldersGetItsMessage) {
    auto a = client(1001, "u1", "h1");
    auto b = client(1002, "u2", "h2");
    // Free: told at once (before the reply), nothing registered.
    send(*b, 'R', {std::string(Item), std::string("x"), std::string("forged"), std::string("mod"), 0, 5,
                   std::string(""), 1});
    // The notice comes before the reply to the request itself, so both are read in that order.
    PacketPtr notice = harness->receive(*b);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->packetType, 'K');
    EXPECT_EQ(stringArgument(notice.get(), 0), "mod");
    // The tag is the requester's own number, sent back so that it can tell its requests apart: 5
    // here and 7 for the second request.
    EXPECT_EQ(integerArgument(notice.get(), 2), 5);
    EXPECT_TRUE(succeeded(harness->receive(*b)));
    EXPECT_TRUE(LockRequest::getRequests().empty());

    const LockReply held = take(*a, "u1", "", 0);
    ASSERT_TRUE(held.ok);
    ASSERT_TRUE(succeeded(ask(*b, 'R', {std::string(Item), std::string("x"), std::string("forged"),
                                        std::string("mod"), 0, 7, std::string("please"), 1})));
    PacketPtr message = harness->receive(*a);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->packetType, 'O');
    // The request carries the name "forged", but the holder is shown the user and host of the
    // connection it came from.
    EXPECT_EQ(stringArgument(message.get(), 0), "Lock request message from u2@h2:") << "never the sender's text";
    EXPECT_EQ(stringArgument(message.get(), 1), "please");

    ASSERT_TRUE(drop(*a, "u1", "").ok);
    EXPECT_FALSE(exists(std::string(Item) + "c"));
    EXPECT_FALSE(exists(std::string(Item) + "b"));
    // Giving the lock back only marks it as available. The waiting client hears of it when the
    // housekeeping sends the marked notices, so nothing may arrive in these turns.
    EXPECT_TRUE(silent(*b, 5)) << "told at the housekeeping";
    housekeep();
    notice = harness->receive(*b);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->packetType, 'K');
    EXPECT_EQ(integerArgument(notice.get(), 1), 0);
    EXPECT_EQ(integerArgument(notice.get(), 2), 7);
    // A notice uses up its request, so a client that wants to hear of a later release has to ask
    // again.
    EXPECT_TRUE(LockRequest::getRequests().empty());
}

// The sending rules, driven through the request map and the availability
// list as the tree-lock operations drive them.
TEST_F(DataPackets, LockAvailabilityReachesTheRequestsItSatisfies) {
    auto a = client(1001, "u1", "h1");
    auto b = client(1002, "u2", "h2");
    // No file is needed for this index; it only serves as the key under which requests and
    // availability are kept.
    const LockIndex index("/x/treedatalock.dt", 0, "item");
    struct Case {
        const char* name;
        bool allClear;
        int32_t connId;
        std::vector<std::pair<char, unsigned>> told;  // client, tag
        std::size_t left;
    } cases[] = {
        {"after a shared lock only tag 0", false, 0, {{'a', 0}, {'b', 0}}, 2},
        {"all clear reaches every request", true, 0, {{'a', 0}, {'a', 3}, {'b', 0}, {'b', 4}}, 0},
        {"one shared holder left: only its requests", true, 1002, {{'b', 0}, {'b', 4}}, 2},
    };
    for (const Case& test : cases) {
        // Five requests are stored each time, since tag 9 is ignored next to tag 3. A shared lock
        // tells the two with tag 0 and drops the one whose connection has ended, so 5 - 2 - 1
        // leaves 2. All clear tells four and leaves none. With 1002 as the last shared holder its
        // two are told and the two of 1001 stay.
        SCOPED_TRACE(test.name);
        resetLockRequests();
        LockRequest(0, 1001).addLockRequest(index);
        LockRequest(3, 1001).addLockRequest(index);
        LockRequest(9, 1001).addLockRequest(index);  // a second non-zero tag changes nothing
        LockRequest(0, 1002).addLockRequest(index);
        LockRequest(4, 1002).addLockRequest(index);
        LockRequest(0, 1500).addLockRequest(index);  // a connection that has ended
        index.flagLockAvailable(test.allClear, test.connId);
        EXPECT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
        std::vector<std::pair<char, unsigned>> told;
        // Reads each client until nothing more comes within the short limit, a before b, so the
        // notices are grouped by client as the expected lists are.
        for (auto* c : {a.get(), b.get()}) {
            while (PacketPtr notice = harness->receive(*c, 20)) {
                told.emplace_back(c == a.get() ? 'a' : 'b', static_cast<unsigned>(integerArgument(notice.get(), 2)));
            }
        }
        EXPECT_EQ(told, test.told);
        // An index without requests may have no entry in the map at all, which counts as none
        // left.
        const auto left = LockRequest::getRequests().find(index);
        EXPECT_EQ(left == LockRequest::getRequests().end() ? 0u : left->second.size(), test.left);
        // Sending empties the list, otherwise the next housekeeping would announce the same
        // release again.
        EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
    }
    // An exclusive lock taken before the housekeeping cancels the notice.
    resetLockRequests();
    LockRequest(0, 1001).addLockRequest(index);
    index.flagLockAvailable(true, 0);
    index.flagLockUnavailable();
    EXPECT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_FALSE(harness->receive(*a, 20));
    // The request itself survives the cancelled notice and can be answered by a later release.
    EXPECT_EQ(LockRequest::getRequests().size(), 1u);
    // No requests: nothing is recorded.
    LockIndex("/other", 0, "").flagLockAvailable(true, 0);
    EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
}

// A lock may be given back by the connection that took it or by another connection of the same
// user. Bob writes alice into his request, but his connection says bob, and that is what counts.
TEST_F(DataPackets, OnlyTheHolderOrItsUsersConnectionReleasesALock) {
    auto a = client(1001, "alice", "desk");
    auto b = client(1002, "bob", "lab");
    ASSERT_TRUE(take(*a, "alice", "", 0, 1, "X").ok);
    const std::string before = read(std::string(Item) + "c");

    // Bob names Alice and her identifier: refused, counted, nothing written.
    EXPECT_EQ(drop(*b, "alice", "X", 1).failure, "Lock was created by a different connection");
    EXPECT_EQ(read(std::string(Item) + "c"), before);
    // The refused attempt raises the counter to 1 and Alice's release from her laptop raises it to
    // 2.
    EXPECT_NE(read("/v6data/lockcount.dtc").find("<Number <1>"), std::string::npos);
    EXPECT_NE(read("/server.log").find("Refused Removing lock by bob from machine lab"), std::string::npos);
    EXPECT_EQ(query(*b, "", "X"), 1);

    // Alice on another connection may release it: logged and counted.
    auto other = client(1003, "alice", "laptop");
    ASSERT_TRUE(drop(*other, "alice", "X", 1).ok);
    EXPECT_NE(read("/v6data/lockcount.dtc").find("<Number <2>"), std::string::npos);
    EXPECT_FALSE(exists(std::string(Item) + "c"));

    // Her own release, and the end of her connection, free it too.
    ASSERT_TRUE(take(*a, "alice", "", 0, 1, "X").ok);
    ASSERT_TRUE(drop(*a, "alice", "X", 1).ok);
    ASSERT_TRUE(take(*a, "alice", "", 0, 1, "X").ok);
    // The end of a connection is not immediate. The loop has to run until id 1001 is no longer
    // known before the query can show that its lock went with it.
    serv_shutdownProcess(1001);
    ASSERT_TRUE(harness->runUntil([&] { return connectionOfThisRun(1001) == nullptr; }));
    EXPECT_EQ(query(*b, "", "X"), 0);
}

// A web session's lock belongs to the session named in its annotation, not to the connection that
// carried the request. So being the same user on another connection, enough for an ordinary lock,
// does not release it here.
TEST_F(DataPackets, AWebSessionsLockIsReleasedByItsSessionOrItsWebServerOnly) {
    auto web = client(1001, "alice", "web");
    auto other = client(1002, "alice", "desk");
    const Values session = {std::string("/proj/mod.lck"), std::string(Item), std::string("TreeLock"),
                            std::string("mod"), std::string("treedatalock"), std::string(""),
                            std::string(" Session:s1 Tomcat:w1"), std::string("alice"), 0, 2, 0, 1};
    const LockReply taken = lockReplyOf(ask(*web, 'T', session));
    ASSERT_TRUE(taken.ok) << taken.failure;
    EXPECT_EQ(read(std::string(Item) + "c").find("ConnId"), std::string::npos) << "a session's lock has no connection";

    // The release is the original request with the returned identifier filled in and the release
    // flag set; with the last flag at 0 it does not count as coming from the session.
    Values release = session;
    release[5] = taken.identifier;
    release[10] = 1;
    release[11] = 0;
    EXPECT_EQ(lockReplyOf(ask(*other, 'T', release)).failure, "Lock was created by a different connection");
    EXPECT_TRUE(exists(std::string(Item) + "c"));
    // The connection is still not the one that took the lock. This flag alone changes the answer.
    release[11] = 1;  // the session's own release
    EXPECT_TRUE(lockReplyOf(ask(*other, 'T', release)).ok);
    EXPECT_FALSE(exists(std::string(Item) + "c"));

    // A web-access server that registered its sessions may release them.
    ASSERT_TRUE(lockReplyOf(ask(*web, 'T', session)).ok);
    // Set directly on the connection to stand for a server that has registered sessions. After
    // this it can release a session's lock with the last flag at 0.
    connectionOf(*web).registersSessions = true;
    release[5] = lockReplyOf(ask(*web, 'T', session)).identifier;  // a second record
    release[11] = 0;
    EXPECT_TRUE(lockReplyOf(ask(*web, 'T', release)).ok);
    // The release named the identifier of the second record, so just that one goes and the file
    // stays with the first in it.
    EXPECT_TRUE(exists(std::string(Item) + "c")) << "the first record stays";

    // Two sessions locking one object: the second is told who holds it.
    Values object = session;
    // Both requests come over the same connection, so the conflict can only be seen from the
    // differing sessions s1 and s2. Unlike the clash between plain connections, it is answered
    // with success and the holder's details.
    object[6] = std::string("Obj:5 Session:s1 Tomcat:w1");
    ASSERT_TRUE(lockReplyOf(ask(*web, 'T', object)).ok);
    object[6] = std::string("Obj:5 Session:s2 Tomcat:w1");
    const LockReply second = lockReplyOf(ask(*web, 'T', object));
    ASSERT_TRUE(second.ok) << second.failure;
    EXPECT_EQ(second.holderUser, "alice");
    EXPECT_EQ(second.holderHost, "web");
    EXPECT_FALSE(second.result.empty()) << "the holder's date";
}

// The reply to u1 may arrive before the new lock file is in place, because the commit has to wait
// for the name that u2 holds. Until then the lock name stays with u1. Were it freed early, u3
// would find no file and be granted the same exclusive lock.
TEST_F(DataPackets, ATreeLockWhoseCommitWaitsKeepsItsLockNameUntilTheCommit) {
    auto a = client(1001, "u1", "h1");
    auto b = client(1002, "u2", "h2");
    auto c = client(1003, "u3", "h3");
    // Another connection holds the file's name, as an open of it does.
    b->sendRequest('F', 'L', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, Item);
        dbp_addIntegerArg(p, 0);
    });
    ASSERT_TRUE(succeeded(harness->receive(*b)));
    const LockReply taken = take(*a, "u1", "", 0);
    ASSERT_TRUE(taken.ok) << taken.failure;
    EXPECT_FALSE(exists(std::string(Item) + "c")) << "the commit waits";
    // Sent without waiting for an answer, since none can come until u2 gives the name back.
    send(*c, 'T', moduleLock("u3", "", 0, 0));
    EXPECT_TRUE(silent(*c)) << "the lock name is held until the commit";
    b->sendRequest('F', 'U', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, Item);
        dbp_addIntegerArg(p, 0);
    });
    // Giving the name back lets the commit go through, which frees the lock name, which in turn
    // lets the waiting request of u3 run.
    ASSERT_TRUE(succeeded(harness->receive(*b)));
    const LockReply held = lockReplyOf(harness->receive(*c));
    ASSERT_TRUE(held.ok) << held.failure;
    EXPECT_EQ(held.holderUser, "u1") << "the waiting request reads the committed file";
    EXPECT_TRUE(connectionOf(*a).heldLocks.empty());
}

TEST_F(DataPackets, ALockOfAnEarlierRunPassesToNoNewConnection) {
    // A record an earlier run left, with an id this run has not handed out.
    auto a = client(1001, "alice", "desk");
    ASSERT_TRUE(take(*a, "alice", "", 0).ok);
    std::string file = read(std::string(Item) + "c");
    const std::string own = "<ConnId <1001>";
    // Makes sure the text to be replaced is there; otherwise find would give npos and replace
    // would throw.
    ASSERT_NE(file.find(own), std::string::npos);
    file.replace(file.find(own), own.size(), "<ConnId <900>");
    // The leading slash is cut off because dir.write takes a name relative to the directory, as in
    // SetUp's other files.
    dir.write(std::string(Item).substr(1) + "c", file);
    a->close();
    auto again = client(900, "alice", "desk");  // the old id on a new connection
    // User, host and id all match the record, yet the lock does not count as this connection's
    // own.
    EXPECT_EQ(query(*again, "", ""), 0);
    const LockReply taken = take(*again, "bob", "", 0);
    // Nor does the old record block a new exclusive lock: the empty result shows that it was
    // granted.
    EXPECT_TRUE(taken.ok && taken.result.empty()) << taken.failure << taken.result;
}

// A step of -1 sets the number, 0 reads it, and a positive step advances it and returns the value
// from before: at 10, a step of 5 replies 10 and stores 15. The rows run in order and each starts
// from the number the last one stored.
TEST_F(DataPackets, LockedNumbersAreReadSetAndAdvancedAndNeverLowered) {
    auto c = client(1001, "u1", "h1");
    // The path stops at the dot, and the server adds the endings itself: .dtc and .dtb for the
    // counter, .lck for the guard.
    auto number = [&](int value, int step, const std::string& keyword = "Number") {
        return ask(*c, 'L', {std::string("/proj/absno."), value, step, keyword, std::string(""),
                             std::string("Word1"), std::string("Word2"), std::string("absno.dt")});
    };
    struct Case {
        const char* name;
        int value, step;
        std::string keyword;
        std::string failure;  // empty: the reply carries `reply`
        int reply;
        int stored;
    } cases[] = {
        {"advance without a file", 0, 5, "Number", "open", 0, -1},
        {"set creates", 10, -1, "Number", "", 10, 10},
        {"read", 0, 0, "Number", "", 10, 10},
        {"advance", 0, 5, "Number", "", 10, 15},
        {"set below keeps", 12, -1, "Number", "", 15, 15},
        {"set above", 20, -1, "Number", "", 20, 20},
        {"step -2", 0, -2, "Number", "ERROR: Invalid locked number command - attempting to overwrite 20 with 18 in ", 0,
         20},
        {"overflow", 0, INT_MAX, "Number", "ERROR: Invalid locked number command - attempting to overwrite 20 with", 0,
         20},
        {"another keyword", 0, 1, "Other", "Failed to read initial tokens from file", 0, 20},
    };
    // A set below the stored number still succeeds but keeps it, so setting 12 over 15 replies 15.
    // A step of -2 would turn 20 into 18 and is refused. Adding INT_MAX to 20 does not fit an int
    // and is refused too, with the number left at 20.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        PacketPtr reply = number(test.value, test.step, test.keyword);
        // An empty failure means success is expected. The word open stands for a failure whose
        // text is not fixed, and for the others only the start of the text is compared.
        if (test.failure.empty()) {
            ASSERT_TRUE(succeeded(reply)) << failureOf(reply);
            EXPECT_EQ(integerArgument(reply.get(), 0), test.reply);
        } else if (test.failure != "open") {
            EXPECT_EQ(failureOf(reply).rfind(test.failure, 0), 0u) << failureOf(reply);
        } else {
            EXPECT_NE(failureOf(reply), "(no failure)");
        }
        // A stored value of -1 means that there is no counter file to look into yet.
        if (test.stored >= 0) {
            EXPECT_NE(read("/proj/absno.dtc").find("<Number <" + std::to_string(test.stored) + ">"),
                      std::string::npos);
        }
        // The .dtn file must be gone after each request, whether it succeeded or failed.
        EXPECT_FALSE(exists("/proj/absno.dtn"));
        EXPECT_TRUE(connectionOf(*c).heldLocks.empty()) << "guard and file lock given back";
    }
    EXPECT_NE(read("/proj/absno.dtc").find("Word2 Word1 absno.dt"), std::string::npos) << "header words swapped";
    // The set that kept 15 was answered as a success, so the log is where the ignored 12 shows up.
    EXPECT_NE(read("/server.log").find("attempting to overwrite 15 with 12"), std::string::npos);

    // A backup alone is a counter that was there: a set does not make it anew.
    ASSERT_EQ(::unlink((dir.path() + "/proj/absno.dtc").c_str()), 0);
    ASSERT_TRUE(exists("/proj/absno.dtb"));
    // Starting again at 1 would hand out numbers already used, as the counter had reached 20.
    EXPECT_NE(failureOf(number(1, -1)), "(no failure)");
    EXPECT_FALSE(exists("/proj/absno.dtc"));
}

// Changing a number takes two locks, first the guard .lck and then the name of the counter file,
// and waits for whichever another connection holds. The replies show that nothing is lost while
// waiting: set to 1, the next request replies 1 and stores 2, the one after replies 2 and stores
// 3.
TEST_F(DataPackets, ANumberWaitsForAnothersGuardAndAnothersOpenOfTheFile) {
    auto a = client(1001, "u1", "h1");
    auto b = client(1002, "u2", "h2");
    const Values set = {std::string("/proj/absno."), 1, -1, std::string("Number"), std::string(""),
                        std::string("W1"), std::string("W2"), std::string("L")};
    ASSERT_TRUE(succeeded(ask(*a, 'L', set)));
    const Values next = {std::string("/proj/absno."), 0, 1, std::string("Number"), std::string(""),
                         std::string("W1"), std::string("W2"), std::string("L")};
    // The guard, held by another connection.
    b->sendRequest('F', 'L', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/absno.lck");
        dbp_addIntegerArg(p, 1);
    });
    ASSERT_TRUE(succeeded(harness->receive(*b)));
    send(*a, 'L', next);
    // No answer, not even a failure, may come while u2 holds the guard.
    EXPECT_TRUE(silent(*a));
    b->sendRequest('F', 'U', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/absno.lck");
        dbp_addIntegerArg(p, 1);
    });
    ASSERT_TRUE(succeeded(harness->receive(*b)));
    PacketPtr reply = harness->receive(*a);
    ASSERT_TRUE(succeeded(reply)) << failureOf(reply);
    EXPECT_EQ(integerArgument(reply.get(), 0), 1);

    // The counter file's name, held by another connection as an open of the
    // file holds it.
    b->sendRequest('F', 'L', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/absno.dt");
        dbp_addIntegerArg(p, 0);
    });
    ASSERT_TRUE(succeeded(harness->receive(*b)));
    send(*a, 'L', next);
    // This time the guard is free and a has taken it; the request now waits one step later, at the
    // file's name.
    EXPECT_TRUE(silent(*a));
    b->sendRequest('F', 'U', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/absno.dt");
        dbp_addIntegerArg(p, 0);
    });
    harness->receive(*b);
    reply = harness->receive(*a);
    ASSERT_TRUE(succeeded(reply)) << failureOf(reply);
    EXPECT_EQ(integerArgument(reply.get(), 0), 2);
    EXPECT_NE(read("/proj/absno.dtc").find("<Number <3>"), std::string::npos);
    EXPECT_TRUE(connectionOf(*a).heldLocks.empty());

    // A wait that times out leaves neither lock held.
    b->sendRequest('F', 'L', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/absno.dt");
        dbp_addIntegerArg(p, 0);
    });
    ASSERT_TRUE(succeeded(harness->receive(*b)));
    send(*a, 'L', next);
    EXPECT_TRUE(silent(*a, 5));
    // Together with the 10 that housekeep adds, the clock moves on by 30, past the time the
    // request may wait. u2 still holds the file's name, so a timeout is the only way for this
    // request to end.
    clockOffset += 20;
    housekeep();
    reply = harness->receive(*a);
    EXPECT_EQ(failureOf(reply), "Lock request timed out");
    EXPECT_TRUE(connectionOf(*a).heldLocks.empty()) << "the guard is not left held";
    // A third connection takes the guard to prove that it is free, which a's own list of locks
    // alone would not show to others.
    auto c = client(1003, "u3", "h3");
    c->sendRequest('F', 'L', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/absno.lck");
        dbp_addIntegerArg(p, 1);
    });
    EXPECT_TRUE(succeeded(harness->receive(*c))) << "the guard is free";
}

// Arguments of the wrong number, type, length or content end the connection after the failure is
// sent. A path that is refused for a tree lock or a counter leaves it open, but the same kind of
// path in a query closes it. In either case no file may be created or changed.
TEST_F(DataPackets, HostileRequestsAreRefusedAndChangeNothing) {
    // The fixture registers no control files, so the cases on the settings and the other protected
    // names need this call first.
    protectControlFiles();
    dir.write("proj/version9.ver", "kept");
    // Header words, keyword and label are written into the files as text. A line feed or a bracket
    // in them would add lines or fields of its own, such as a second lock record, which is why
    // they are turned down before anything is written.
    struct Case {
        const char* name;
        char type;
        Values values;
        bool fatal;
        std::string failure;
    } cases[] = {
        {"line feed in a header word", 'T',
         {std::string("/l"), std::string(Item), std::string("a\n<Lock "), std::string("mod"), std::string("w"),
          std::string(""), std::string(""), std::string("u"), 0, 0, 0, 0},
         true, "protocol argument error"},
        {"keyword with markup", 'L',
         {std::string("/proj/n."), 1, -1, std::string("Number> <X"), std::string(""), std::string("a"),
          std::string("b"), std::string("c")},
         true, "protocol argument error"},
        {"label with a line feed", 'L',
         {std::string("/proj/n."), 1, -1, std::string("Number"), std::string(""), std::string("a"),
          std::string("b"), std::string("c\n")},
         true, "protocol argument error"},
        {"a text over 1000 bytes", 'Q', {std::string(Item), std::string(1001, 'x'), std::string("")}, true,
         "protocol argument error"},
        {"tree lock on a version file", 'T', moduleLock("u", "", 0, 0, "", 0, "/proj/version9.ver"), false, Refusal},
        {"tree lock on the settings", 'T', moduleLock("u", "", 0, 0, "", 0, "/server_settings.dt"), false, Refusal},
        {"tree lock on the lock counter", 'T', moduleLock("u", "", 0, 0, "", 0, "/v6data/lockcount.dt"), false,
         Refusal},
        {"tree lock outside", 'T', moduleLock("u", "", 0, 0, "", 0, "/../x/treedatalock.dt"), false,
         "Invalid path"},
        {"counter on the lock counter", 'L',
         {std::string("/v6data/lockcount."), 5, -1, std::string("Number"), std::string(""), std::string("a"),
          std::string("b"), std::string("c")},
         false, Refusal},
        {"query outside", 'Q', {std::string("/../x"), std::string(""), std::string("")}, true, "Invalid path"},
        {"D with two arguments", 'D', {std::string("a"), std::string("b")}, true, "protocol argument error"},
        {"L with seven", 'L', {std::string("/n"), 1, 1, std::string("N"), std::string(""), std::string("a"),
                               std::string("b")},
         true, "protocol argument error"},
        {"Q with two", 'Q', {std::string(Item), std::string("")}, true, "protocol argument error"},
        {"R with a string for an integer", 'R',
         {std::string(Item), std::string("u"), std::string("s"), std::string("t"), std::string("0"), 0,
          std::string(""), 0},
         true, "protocol argument error"},
        {"T with eleven", 'T',
         {std::string("/l"), std::string(Item), std::string("a"), std::string("b"), std::string("c"),
          std::string(""), std::string(""), std::string("u"), 0, 0, 0},
         true, "protocol argument error"},
    };
    int32_t id = 1100;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh connection for each case, because the fatal ones close theirs. The ids start at
        // 1101 and stay inside the range the fixture set up.
        auto c = client(++id, "u", "h");
        PacketPtr reply = ask(*c, test.type, test.values);
        EXPECT_EQ(failureOf(reply), test.failure);
        if (test.fatal) {
            EXPECT_TRUE(harness->waitClosed(*c));
        } else {
            // A plain request with one empty string must still succeed, which shows that the
            // refusal did not harm the connection.
            EXPECT_TRUE(succeeded(ask(*c, 'D', {std::string("")}))) << "the connection goes on";
        }
    }
    // Checked once after all cases, so a file made by any of them shows up here. These are the
    // current copies that an accepted request would have written.
    EXPECT_FALSE(exists(std::string(Item) + "c"));
    EXPECT_FALSE(exists("/proj/n.dtc"));
    EXPECT_FALSE(exists("/v6data/lockcount.dtc"));
    EXPECT_FALSE(exists("/proj/version9.verc"));
    EXPECT_FALSE(exists("/server_settings.dtc"));
    EXPECT_EQ(read("/proj/version9.ver"), "kept");

    auto unknown = client(++id, "u", "h");
    // A packet type the server does not know closes the connection; whether a failure is sent
    // first is not checked.
    send(*unknown, 'Z', {});
    EXPECT_TRUE(harness->waitClosed(*unknown));
}

}  // namespace
