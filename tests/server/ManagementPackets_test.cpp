// The management requests, served by the real loop over loopback
// connections.
#include "server/ManagementPackets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "database/DataDirectory.h"
#include "database/Packet.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/AdminPassword.h"
#include "server/ChildProcesses.h"
#include "server/SettingsFile.h"
#include "security/DataChangeNotifications.h"
#include "general/FileReplacement.h"
#include "server/ProcessTable.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using namespace looptest;
using testsupport::TempDir;

std::string textOf(const dbp_packet* packet) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, 0, &text)) return "<none>";
    InternedString held(text);
    return text;
}

// Fixture whose helpers speak for a management tool: tool() connects, authorize() sends "A",
// kill() sends "K". They return the server's reply without judging it, so the same helper serves
// accepted, refused and unanswered requests.
class ManagementTest : public LoopOverDataDirectory {
protected:
    // The loop ends before the values it used are reset.
    void TearDown() override {
        harness.reset();
        resetAdministratorPassword();
    }

    // A management tool that has connected.
    std::unique_ptr<LoopClient> tool(const char* user = "admin", const char* host = "console") {
        // The first integer in the connect reply is the connection's number. It goes into connId,
        // which tests later pass to db_proc_from_procid or name in requests aimed at this
        // connection.
        auto client = harness->connect();
        client->sendRequest('A', 'A', 4, [&](dbp_packet* p) {
            dbp_addStringArg(p, user);
            dbp_addStringArg(p, host);
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
        });
        PacketPtr reply = harness->receive(*client);
        EXPECT_TRUE(reply && reply->packetType == 'S');
        // EXPECT does not end the function, so a missing reply is guarded against again below and
        // leaves the number at -1.
        int id = -1;
        if (reply) dbp_getIntegerArg(reply.get(), 0, &id);
        client->connId = id;
        return client;
    }

    // The reply is 'S' when the password is accepted and 'F' with a text when it is not; the
    // caller checks which. The server's own view of the outcome is in adminState: 1 after
    // acceptance, 2 after refusal.
    PacketPtr authorize(LoopClient& client, const char* password) {
        client.sendRequest('M', 'A', 1, [&](dbp_packet* p) { dbp_addStringArg(p, password); });
        return harness->receive(client);
    }

    // Sends "K" and turns the loop a while; the reply, or null.
    PacketPtr kill(LoopClient& client) {
        // A null result is an expected outcome here: a tool without rights gets no answer to "K",
        // and tests compare against nullptr to prove it.
        client.sendRequest('M', 'K');
        return harness->receive(client, 300);
    }
};

// The harness connects over loopback, which counts as the server's own machine, so with no
// password set any text is accepted. The stop is answered first, then the connection closes.
TEST_F(ManagementTest, WithoutAPasswordAnyTextAuthorisesAndALocalToolStopsTheServer) {
    auto client = tool();
    PacketPtr reply = authorize(*client, "anything");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyClass, 'M');
    EXPECT_EQ(harness->connectionOf(*client)->adminState, 1);

    reply = kill(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyType, 'K');
    EXPECT_EQ(shutdownserver, 1);
    EXPECT_TRUE(harness->waitClosed(*client));
}

TEST_F(ManagementTest, WithoutAPasswordARemotePeerCannotStopTheServer) {
    auto client = tool();
    // The socket is still a loopback one; only the peer name recorded on the server's side is
    // replaced, and that is enough to make the server treat the tool as remote.
    harness->connectionOf(*client)->stream->peerName.reset(Str_Save_Ex(nullptr, "10.1.2.3"));
    EXPECT_EQ(kill(*client), nullptr);
    EXPECT_EQ(shutdownserver, 0);
    // Since the tool hears nothing, the log is the only place where the refusal can be seen.
    EXPECT_NE(TempDir::read(dir.file("server.log")).find("KillServer refused"), std::string::npos);
    // The connection goes on, and cannot authorise either.
    PacketPtr reply = authorize(*client, "x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()),
              "No administrator password is set: management is accepted only from the server's own machine");
    EXPECT_EQ(harness->connectionOf(*client)->adminState, 2);
}

// Walks one connection through three standings: never authorised, refused, authorised. "K" is
// silent in the first two and answered in the third, which also shows that a wrong password does
// not bar a later right one.
TEST_F(ManagementTest, WithAPasswordOnlyAnAuthorisedToolStopsTheServer) {
    ASSERT_EQ(setAdministratorPassword("s3cret"), nullptr);
    auto client = tool();
    EXPECT_EQ(kill(*client), nullptr);  // never tried: no answer at all
    EXPECT_EQ(shutdownserver, 0);

    PacketPtr reply = authorize(*client, "wrong");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()), "Invalid password");
    EXPECT_EQ(harness->connectionOf(*client)->adminState, 2);
    EXPECT_EQ(kill(*client), nullptr);
    EXPECT_EQ(shutdownserver, 0);

    reply = authorize(*client, "s3cret");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    reply = kill(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(shutdownserver, 1);
}

TEST_F(ManagementTest, AReconnectTakesNoAdministratorRightsOver) {
    ASSERT_EQ(setAdministratorPassword("s3cret"), nullptr);
    auto first = tool();
    PacketPtr reply = authorize(*first, "s3cret");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packetType, 'S');
    // The number is kept apart because the reconnect must name the old connection. The first
    // client object also has to outlive its close(), since its seq and ack are read by the lambda
    // below.
    const int32_t id = first->connId;
    first->close();
    // The server sees the close only as the loop turns. Reconnecting before the process has
    // reached PROC_WAIT_RECONNECT would test a connection that is still live.
    ASSERT_TRUE(harness->runUntil([&] {
        const Process* old = db_proc_from_procid(id);
        return old != nullptr && old->state == PROC_WAIT_RECONNECT;
    }));

    // Sends the reconnect naming the broken connection; the answer.
    const auto reconnect = [&](LoopClient& client) {
        // The first four arguments repeat what tool() sent when it connected; the last three name
        // the broken connection and how far its packet exchange had come.
        client.sendRequest('A', 'R', 7, [&](dbp_packet* p) {
            dbp_addStringArg(p, "admin");
            dbp_addStringArg(p, "console");
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
            dbp_addIntegerArg(p, id);
            dbp_addIntegerArg(p, first->seq);
            dbp_addIntegerArg(p, first->ack);
        });
        return harness->receive(client);
    };

    // Another address may not take the connection over, whatever it names.
    auto elsewhere = harness->connect("127.0.0.2");
    reply = reconnect(*elsewhere);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()), "Attempt to reconnect failed: Connection timed out.");
    EXPECT_TRUE(harness->waitClosed(*elsewhere));
    // The refused attempt must leave the waiting process as it was, otherwise the rightful
    // reconnect below would have nothing to take over.
    EXPECT_EQ(db_proc_from_procid(id)->state, PROC_WAIT_RECONNECT);

    // The same address takes it over, but not its rights.
    auto again = harness->connect();
    reply = reconnect(*again);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packetType, 'S');
    // The new client object carries on the old conversation, so it needs the old number and both
    // counters before it sends its next request.
    again->connId = id;
    again->seq = first->seq;
    again->ack = first->ack;
    // The first client was authorised before it broke off, so silence here proves that the rights
    // did not come along. Authorising again on the same connection then restores them.
    EXPECT_EQ(kill(*again), nullptr);
    EXPECT_EQ(shutdownserver, 0);
    reply = authorize(*again, "s3cret");
    ASSERT_TRUE(reply) << "the server keeps serving the connection";
    EXPECT_EQ(reply->packetType, 'S');
    reply = kill(*again);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(shutdownserver, 1);
}

TEST_F(ManagementTest, APendingLegacyResetRefusesAuthorisationAndTheStop) {
    // The pending reset is staged by setting the two flags directly. In this standing even "K"
    // gets an 'F' reply with a text, unlike the silence an ordinary unauthorised tool meets.
    dbpasswdvalid = true;
    dbresetpsswd = true;
    auto client = tool();
    PacketPtr reply = authorize(*client, "anything");
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(reply.get()), "Legacy-encryption password needs reset");
    reply = kill(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()), "Legacy-encryption password needs reset");
    EXPECT_EQ(shutdownserver, 0);
}

// Three malformed requests, each on its own connection because each ends in a close: "K" with an
// argument it does not take, "A" without its password, and a type that is not served.
TEST_F(ManagementTest, BadRequestsCloseTheConnection) {
    auto withArgument = tool();
    withArgument->sendRequest('M', 'K', 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 1); });
    EXPECT_TRUE(harness->waitClosed(*withArgument));
    // Checked after the close, so a reply sent just before closing would still be found here.
    EXPECT_EQ(withArgument->tryReceive(), nullptr);
    EXPECT_EQ(shutdownserver, 0);

    auto noPassword = tool();
    noPassword->sendRequest('M', 'A');
    PacketPtr reply = harness->receive(*noPassword);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(reply.get()), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*noPassword));

    auto unknown = tool();
    unknown->sendRequest('M', 'Z');
    EXPECT_TRUE(harness->waitClosed(*unknown));
}

// Every management type against every standing a connection can have: the
// answer, and what the request changed.
enum class Standing {
    NoRecordLoopback,    // no password record, a peer on the loopback network
    NoRecordRemote,      // no password record, another peer
    RecordUnauthorised,  // a password in force, never authorised
    RecordAuthorised,    // a password in force, authorised
    LegacyResetPending,  // a legacy record waiting for its reset, "A" refused
};

// Refusal and FaultAndClosed both arrive as an 'F' packet; they differ in whether the connection
// still answers afterwards. None means that no reply is sent at all.
enum class Answer { Success, Refusal, FaultAndClosed, None };

// What a served request may change; everything else stays.
enum class Effect { Nothing, SettingsFile, LogLevel, PasswordRecord, OtherStopped, OtherLockFreed, ServerStops };

// One row of the expectation table. The effect applies only when the request succeeds, and
// notAdministrator is the answer for a tool without rights; what an administrator gets is worked
// out in the test.
struct TypeCase {
    char type;
    Effect effect;
    Answer notAdministrator;
};

// 'C' is the only type that succeeds without administrator rights, which is why the tests also use
// it to probe whether a connection is still served. With 18 types and 5 standings the table yields
// 90 cases.
const TypeCase TypeCases[] = {
    {'B', Effect::LogLevel, Answer::Refusal},         {'C', Effect::Nothing, Answer::Success},
    {'E', Effect::SettingsFile, Answer::FaultAndClosed}, {'F', Effect::SettingsFile, Answer::FaultAndClosed},
    {'G', Effect::SettingsFile, Answer::FaultAndClosed}, {'I', Effect::Nothing, Answer::FaultAndClosed},
    {'K', Effect::ServerStops, Answer::None},         {'L', Effect::Nothing, Answer::Refusal},
    {'M', Effect::SettingsFile, Answer::FaultAndClosed}, {'N', Effect::Nothing, Answer::FaultAndClosed},
    {'P', Effect::PasswordRecord, Answer::Refusal},   {'Q', Effect::Nothing, Answer::FaultAndClosed},
    {'R', Effect::SettingsFile, Answer::FaultAndClosed}, {'S', Effect::SettingsFile, Answer::FaultAndClosed},
    {'T', Effect::OtherStopped, Answer::Refusal},     {'U', Effect::Nothing, Answer::Refusal},
    {'X', Effect::OtherLockFreed, Answer::Refusal},   {'Y', Effect::SettingsFile, Answer::FaultAndClosed},
};

// The newline is deliberate: the lock list must show this name on one line, with the newline
// escaped.
const char* const LockName = "/proj/a\nb";

class ManagementTable : public ManagementTest {
protected:
    // A snapshot of everything a management request may touch. Comparing whole snapshots catches
    // side effects that a check of only the expected field would miss.
    struct State {
        std::string settingsFile;
        std::string passwordRecord;
        unsigned logLevel = 0;
        bool otherRunning = false;
        bool otherHoldsLock = false;
        int stop = 0;
        bool operator==(const State& o) const {
            return settingsFile == o.settingsFile && passwordRecord == o.passwordRecord && logLevel == o.logLevel &&
                   otherRunning == o.otherRunning && otherHoldsLock == o.otherHoldsLock && stop == o.stop;
        }
        // Lets a failed comparison print both snapshots. File contents appear as hashes to keep
        // the message short; a differing hash tells which file changed.
        friend std::ostream& operator<<(std::ostream& out, const State& s) {
            return out << "{settings " << std::hash<std::string>()(s.settingsFile) << ", password record "
                       << std::hash<std::string>()(s.passwordRecord) << ", log level " << s.logLevel
                       << ", other running " << s.otherRunning << ", other's lock " << s.otherHoldsLock << ", stop "
                       << s.stop << "}";
        }
    };

    State state() {
        State now;
        now.settingsFile = TempDir::read(dir.file("server_settings.dtc"));
        // The password record need not exist, for instance when no password was ever set; its
        // absence is shown as an empty string.
        if (std::filesystem::exists(dir.file("dbdata.dtc"))) now.passwordRecord = TempDir::read(dir.file("dbdata.dtc"));
        now.logLevel = Debug::Logger::getLogger().getLevel();
        // The process may already be released, in which case the lookup gives null. A missing and
        // a halted process both count as not running, and a missing one holds no lock.
        const Process* other = db_proc_from_procid(otherId);
        now.otherRunning = other != nullptr && other->state != PROC_HALTED;
        now.otherHoldsLock = other != nullptr && !other->heldLocks.empty();
        now.stop = shutdownserver;
        return now;
    }

    // A new loop over a data directory holding the settings file, a password
    // record as the standing has it, another connection holding a lock, and
    // the tool in that standing.
    std::unique_ptr<LoopClient> stage(Standing standing) {
        // The old loop has to end before the values it used are reset, as in TearDown. What
        // follows removes the traces of the previous case, since all cases run inside one test and
        // share one data directory.
        harness.reset();
        resetAdministratorPassword();
        std::filesystem::remove(dir.file("dbdata.dtc"));
        // Starting from a single option matters for the settings cases: if dcnEnabled were still
        // "True" from an earlier case, 'E' with 1 would leave the file unchanged and the check for
        // a difference would fail.
        settings = {{"dataFormatVersion", "9"}};
        EXPECT_EQ(db_saveSettings(), nullptr);
        // The logger is process-wide and an earlier 'B' case may have set its level to 3, so it is
        // restarted at a fixed level.
        Debug::Logger::getLogger().start(dir.file("server.log").c_str(), Debug::Logger::LogProcs);
        harness = std::make_unique<LoopHarness>();
        if (standing == Standing::RecordUnauthorised || standing == Standing::RecordAuthorised) {
            EXPECT_EQ(setAdministratorPassword("s3cret"), nullptr);
        }
        if (standing == Standing::LegacyResetPending) dbpasswdvalid = dbresetpsswd = true;

        // The second connection is the target for 'T' and 'X' and the entry to be found in the
        // 'C', 'U' and 'L' lists. It must hold its lock before the test takes its first snapshot.
        other = tool("alice", "desk");
        otherId = other->connId;
        other->sendRequest('F', 'L', 2, [](dbp_packet* p) {
            dbp_addStringArg(p, LockName);
            dbp_addIntegerArg(p, 1);
        });
        PacketPtr locked = harness->receive(*other);
        EXPECT_TRUE(locked && locked->packetType == 'S');

        auto client = tool();
        // Only the tool is made to look remote; the connection holding the lock keeps its loopback
        // name.
        if (standing == Standing::NoRecordRemote) {
            harness->connectionOf(*client)->stream->peerName.reset(Str_Save_Ex(nullptr, "10.1.2.3"));
        }
        if (standing == Standing::RecordAuthorised) {
            EXPECT_EQ(textOf(authorize(*client, "s3cret").get()), "<none>");
        }
        // The refusal itself is not checked here, as another test does that. The attempt is made
        // so that the case covers a tool whose "A" has already been turned down.
        if (standing == Standing::LegacyResetPending) authorize(*client, "anything");
        return client;
    }

    // Sends each type with arguments the server accepts, so that a refusal in the table comes from
    // the standing and not from the values. Types without a case of their own, such as 'C' or 'K',
    // are sent without arguments.
    void send(LoopClient& client, char type) {
        switch (type) {
        case 'B':
            client.sendRequest('M', 'B', 3, [](dbp_packet* p) {
                dbp_addIntegerArg(p, 3);
                dbp_addStringArg(p, "");
                dbp_addStringArg(p, "");
            });
            break;
        case 'E': case 'Y': client.sendRequest('M', type, 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 1); }); break;
        case 'F': case 'G': client.sendRequest('M', type, 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 25); }); break;
        case 'M': case 'R':
            client.sendRequest('M', type, 1, [](dbp_packet* p) { dbp_addStringArg(p, "tcp://broker:61616"); });
            break;
        case 'P': client.sendRequest('M', 'P', 1, [](dbp_packet* p) { dbp_addStringArg(p, "n3w"); }); break;
        case 'S': client.sendRequest('M', 'S', 1, [](dbp_packet* p) { dbp_addStringArg(p, "UserKeys"); }); break;
        case 'T': client.sendRequest('M', 'T', 1, [&](dbp_packet* p) { dbp_addIntegerArg(p, otherId); }); break;
        case 'X':
            client.sendRequest('M', 'X', 2, [&](dbp_packet* p) {
                // Names the connection and the lock set up by stage(), so an administrator's
                // request really frees something.
                dbp_addIntegerArg(p, otherId);
                dbp_addStringArg(p, LockName);
            });
            break;
        default: client.sendRequest('M', type); break;
        }
    }

    // The lines a list reply carries.
    static std::vector<std::string> lines(const dbp_packet* reply) {
        std::vector<std::string> texts;
        for (unsigned i = 0; i < reply->argCount; ++i) {
            char* text = nullptr;
            if (dbp_getStringArgCopy(reply, i, &text)) texts.emplace_back(text);
            // emplace_back has made its own copy by now, so the C string can be released in each
            // round.
            Str_Delete_Ex(nullptr, text);
        }
        return texts;
    }

    // Held as a member so that the connection, and with it the lock, outlasts stage(). Its number
    // is kept separately for looking the process up after it has been released.
    std::unique_ptr<LoopClient> other;
    int otherId = -1;
};

TEST_F(ManagementTable, EveryTypeInEveryStanding) {
    const Standing standings[] = {Standing::NoRecordLoopback, Standing::NoRecordRemote, Standing::RecordUnauthorised,
                                  Standing::RecordAuthorised, Standing::LegacyResetPending};
    for (Standing standing : standings) {
        // Without a password record, being on the loopback network is enough for administrator
        // rights; with one, only a successful "A" is.
        const bool administrator = standing == Standing::NoRecordLoopback || standing == Standing::RecordAuthorised;
        for (const TypeCase& c : TypeCases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << ", standing " << static_cast<int>(standing));
            auto client = stage(standing);
            // Taken after stage(), so the later comparison shows only what the request itself
            // changed.
            const State before = state();

            Answer expected = administrator ? Answer::Success : c.notAdministrator;
            std::string text = administrator ? "<none>" : "Only an administrator can carry out this operation";
            if (administrator && c.type == 'Q') {
                expected = Answer::FaultAndClosed;  // no producer to initialise
                text = "You cannot initialize Data Change Notifications if they are disabled.";
            }
            // This comes last because a pending reset overrides everything above: 'C', 'K' and 'Q'
            // are refused with the same text, and the connection stays open.
            if (standing == Standing::LegacyResetPending) {
                expected = Answer::Refusal;
                text = "Legacy-encryption password needs reset";
            }

            send(*client, c.type);
            // A request that is not answered is followed by one that is.
            if (expected == Answer::None) client->sendRequest('M', 'C');
            PacketPtr reply = harness->receive(*client);
            ASSERT_TRUE(reply);
            if (expected == Answer::None) {
                // If "K" had been answered, its reply would arrive first and carry 'K'. The early
                // continue skips the reset of shutdownserver, which is fine because the state has
                // just been shown unchanged.
                EXPECT_EQ(reply->replyType, 'C') << "the first request gets no answer";
                EXPECT_EQ(state(), before);
                continue;
            }
            EXPECT_EQ(reply->replyClass, 'M');
            EXPECT_EQ(reply->replyType, c.type);
            EXPECT_EQ(reply->packetType, expected == Answer::Success ? 'S' : 'F');
            // A successful reply with arguments carries data, such as a list or a summary, and is
            // examined further down. Only failures and empty successes have a text known in
            // advance.
            if (expected != Answer::Success || reply->argCount == 0) {
                EXPECT_EQ(textOf(reply.get()), text);
            }
            if (expected == Answer::FaultAndClosed) {
                EXPECT_TRUE(harness->waitClosed(*client));
            }
            if (expected == Answer::Refusal) {
                // Only the reply type is compared, because with a pending reset this "C" is itself
                // refused; any answer to it proves the connection is still served.
                client->sendRequest('M', 'C');
                PacketPtr next = harness->receive(*client);
                EXPECT_TRUE(next && next->replyType == 'C') << "a refusal keeps the connection";
            }

            // The stopped connection is released as the loop goes on turning, after the tool has
            // its reply. Taking the snapshot without waiting could still find it running.
            if (expected == Answer::Success && c.effect == Effect::OtherStopped) {
                EXPECT_TRUE(harness->waitClosed(*other)) << "the stopped connection is released";
            }
            State after = state();
            // Starts from the old state and changes just the fields the effect allows, so a change
            // anywhere else fails the comparison.
            State expectedAfter = before;
            if (expected == Answer::Success) {
                switch (c.effect) {
                // The new file contents are not known in advance, so they are copied from the
                // result. That makes the field compare equal whatever happened, which is why a
                // separate check below demands that it differs from before.
                case Effect::SettingsFile: expectedAfter.settingsFile = after.settingsFile; break;
                // The level that send() passes with 'B'.
                case Effect::LogLevel: expectedAfter.logLevel = 3; break;
                case Effect::PasswordRecord: expectedAfter.passwordRecord = after.passwordRecord; break;
                // Stopping a connection also gives up its locks, so both flags change together;
                // 'X' by contrast frees the lock and leaves the connection running.
                case Effect::OtherStopped: expectedAfter.otherRunning = expectedAfter.otherHoldsLock = false; break;
                case Effect::OtherLockFreed: expectedAfter.otherHoldsLock = false; break;
                case Effect::ServerStops: expectedAfter.stop = 1; break;
                case Effect::Nothing: break;
                }
                if (c.effect == Effect::SettingsFile) {
                    EXPECT_NE(after.settingsFile, before.settingsFile);
                }
                if (c.effect == Effect::PasswordRecord) {
                    EXPECT_NE(after.passwordRecord, before.passwordRecord);
                    EXPECT_TRUE(administratorPasswordMatches("n3w"));
                }
            }
            EXPECT_EQ(after, expectedAfter);

            // Runs for 'C' in the non-administrator standings too, since it succeeds there. With
            // connection number 5, the entry sought would be "5:alice@desk".
            if (expected == Answer::Success && (c.type == 'C' || c.type == 'U')) {
                const std::vector<std::string> users = lines(reply.get());
                EXPECT_NE(std::find(users.begin(), users.end(), std::to_string(otherId) + ":alice@desk"), users.end());
            }
            if (expected == Answer::Success && c.type == 'L') {
                // Compares the whole list, so the staged lock must be the only one. The newline in
                // its name comes out as the four characters \x0A.
                EXPECT_EQ(lines(reply.get()),
                          std::vector<std::string>{std::to_string(otherId) + ":/proj/a\\x0Ab:1:1:acquired"})
                    << "a lock name is one line";
            }
            if (expected == Answer::Success && (c.type == 'I' || c.type == 'N')) {
                EXPECT_EQ(reply->argCount, 1u);
            }
            // This global is not reset by stage(). After a successful 'K' it would stay 1 and
            // carry over into the next case's loop and first snapshot.
            shutdownserver = 0;
        }
    }
}

// A child that runs until the test closes the pipe's writing end.
void waitForPipe(void* fds) {
    // The child inherits both ends of the pipe. It must close its own copy of the writing end, or
    // the read below would never see end of file after the test closes the other copy.
    const int* pipeEnds = static_cast<const int*>(fds);
    ::close(pipeEnds[1]);
    char byte = 0;
    // Nothing is ever written, so read blocks until the last writing end is closed and then
    // returns 0, which ends the child's wait.
    while (::read(pipeEnds[0], &byte, 1) > 0) {
    }
}

// Puts a connection by hand into the state of waiting for a child and then stops it with 'T'. The
// request is answered at once, but the process may go only when its child has ended, and the pipe
// lets the test choose that moment.
TEST_F(ManagementTest, KillProcessOfAConnectionWaitingForAChildHaltsItWhenTheChildEnds) {
    auto waiting = tool("alice", "desk");
    auto client = tool();
    Process* connection = harness->connectionOf(*waiting);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A null result means the child was started. The parent then gives up the reading end and
    // keeps the writing end, which holds the child alive.
    ASSERT_EQ(serverFork(connection, nullptr, nullptr, waitForPipe, pipeEnds), nullptr);
    ::close(pipeEnds[0]);
    // These fields together make up the wait: the process state, the kind of pending work, the
    // child's stage and the reply held back until the child ends.
    connection->state = PROC_WAIT_CHILD;
    connection->pendingKind = PendingChild;
    connection->pendingData.childState = ChildWaiting;
    connection->childReply = dbp_returnPacket('A', 'S', 'B', 'A', 0, 0, 0);

    client->sendRequest('M', 'T', 1, [&](dbp_packet* p) { dbp_addIntegerArg(p, waiting->connId); });
    PacketPtr reply = harness->receive(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    // Gives the loop ample opportunity to halt the connection too early before checking that it
    // has not. The stop shows only as ChildWaiting having become ChildStopped.
    for (int i = 0; i < 20; ++i) harness->turn();
    EXPECT_EQ(connection->state, PROC_WAIT_CHILD) << "the child still runs";
    EXPECT_EQ(connection->pendingData.childState, ChildStopped);

    ::close(pipeEnds[1]);
    EXPECT_TRUE(harness->waitClosed(*waiting)) << "halted and released when its child has ended";
    // Looked up by number, because the connection pointer may no longer be used once the process
    // has been released.
    EXPECT_EQ(db_proc_from_procid(waiting->connId), nullptr);
    resetChildProcessesForTests();
}

// An authorised tool's requests with values the server refuses, and the
// changes it logs.
class ManagementValues : public ManagementTest {
protected:
    // Writes the settings file up front, so tests have contents to compare with before their first
    // request.
    ManagementValues() { EXPECT_EQ(db_saveSettings(), nullptr); }
    // The fault hook and the notification layer are global and would otherwise leak into later
    // tests. The destructor runs after TearDown, so the loop is already gone by then.
    ~ManagementValues() override {
        setReplacementFault(nullptr);
        DataChangeNotifications::resetForTests();
    }

    // Each call uses a new connection, since the previous request may have closed the old one.
    // Authorising with "x" works only while no password is set, so a successful 'P' has to be a
    // test's last call. Without fill the request carries no arguments.
    PacketPtr call(char type, const std::function<void(dbp_packet*)>& fill = {}, unsigned count = 1) {
        client = tool();
        authorize(*client, "x");
        client->sendRequest('M', type, fill ? count : 0, fill);
        return harness->receive(*client);
    }
    // The last request's connection was closed; else it still answers.
    bool closed() {
        client->sendRequest('M', 'C');
        PacketPtr next;
        // Waits for whichever comes first, an answer to "C" or the server's close. The reply is
        // caught in next, so a null there afterwards means there was no answer.
        harness->runUntil([&] { return (next = client->tryReceive()) != nullptr || client->serverClosed(); });
        return next == nullptr;
    }
    // The value is captured by copy because the returned function runs later, when call() builds
    // the packet. The same holds for the string in text().
    static std::function<void(dbp_packet*)> integer(int value) {
        return [=](dbp_packet* p) { dbp_addIntegerArg(p, value); };
    }
    static std::function<void(dbp_packet*)> text(const std::string& value) {
        return [=](dbp_packet* p) { dbp_addStringArg(p, value.c_str()); };
    }
    std::string log() const { return TempDir::read(dir.file("server.log")); }

    std::unique_ptr<LoopClient> client;
};

TEST_F(ManagementValues, RefusedValuesChangeNothing) {
    struct Case {
        char type;
        std::function<void(dbp_packet*)> fill;
        const char* answer;
        bool closes;
    };
    // The last column separates faults, which close the connection, from the two password
    // refusals, which keep it. "usernamepassword" shows that modes are matched with regard to
    // case, and 1,001 bytes is one over the password bound.
    const Case cases[] = {
        {'F', integer(0), "protocol argument error", true},
        {'G', integer(-3), "protocol argument error", true},
        {'M', text(std::string(65537, 'c')), "protocol argument error", true},
        {'R', text(std::string(65537, 'u')), "protocol argument error", true},
        {'S', text("usernamepassword"),
         "Invalid server side security authentication mode. Please try one of these:\n\tUserKeys\n\t"
         "UsernamePassword\n\tUsernamePasswordAndUserKeys",
         true},
        {'P', text(""), "The new password must be 1 to 1,000 bytes", false},
        {'P', text(std::string(1001, 'p')), "The new password must be 1 to 1,000 bytes", false},
    };
    const std::string before = TempDir::read(dir.file("server_settings.dtc"));
    for (const Case& c : cases) {
        PacketPtr reply = call(c.type, c.fill);
        ASSERT_TRUE(reply) << c.type;
        EXPECT_EQ(reply->packetType, 'F') << c.type;
        EXPECT_EQ(textOf(reply.get()), c.answer) << c.type;
        EXPECT_EQ(closed(), c.closes) << c.type;
    }
    EXPECT_EQ(TempDir::read(dir.file("server_settings.dtc")), before);
    // Neither refused password may have come into force. This has to be checked before the
    // accepted one on the next line.
    EXPECT_FALSE(dbpasswdvalid);
    EXPECT_TRUE(call('P', text(std::string(1000, 'p'))) ->packetType == 'S') << "at the bound";
}

TEST_F(ManagementValues, OptionChangesAreStoredAndLogged) {
    struct Case {
        char type;
        std::function<void(dbp_packet*)> fill;
        const char* option;
        const char* value;
        const char* line;
    };
    // The order matters for 'E': 1 and then 0 leaves dcnEnabled at "False", which the failed write
    // at the end relies on. 'Y' with 7 shows that a nonzero value other than 1 also switches the
    // option on.
    const Case cases[] = {
        {'E', integer(1), "dcnEnabled", "True", "MORVEL is enabling dcn - will require a server restart to take effect"},
        {'E', integer(0), "dcnEnabled", "False",
         "MORVEL is disabling dcn - will require a server restart to take effect"},
        {'Y', integer(7), "ernEnabled", "True", "MORVEL is enabling ern - will require a server restart to take effect"},
        {'Y', integer(0), "ernEnabled", "False",
         "MORVEL is disabling ern - will require a server restart to take effect"},
        {'F', integer(25), "pwvUserFilterLimit", "25", "MORVEL is changing the xhv user filter limit to 25"},
        {'G', integer(1), "pwvGroupFilterLimit", "1", "MORVEL is changing the xhv group filter limit to 1"},
        {'M', text("changes"), "dcnChannelName", "changes",
         "MORVEL is changing the channel name for dcn - will require a server restart to take effect"},
        {'R', text("tcp://broker:61616"), "dcnBrokerUri", "tcp://broker:61616",
         "MORVEL is changing the broker uri for dcn - will require a server restart to take effect"},
        {'S', text("UsernamePasswordAndUserKeys"), "serverSecurityAuthentication", "UsernamePasswordAndUserKeys",
         "MORVEL is setting server security authentication mode to UsernamePasswordAndUserKeys"},
    };
    for (const Case& c : cases) {
        PacketPtr reply = call(c.type, c.fill);
        ASSERT_TRUE(reply) << c.type;
        EXPECT_EQ(reply->packetType, 'S') << c.type;
        // To prove that the option reached the disk, the map in memory is set aside, emptied and
        // filled again from the file. The running values are put back afterwards, so the server
        // goes on with what it had.
        std::map<std::string, std::string> running = settings;
        settings.clear();
        EXPECT_EQ(db_readSettings(), nullptr);
        EXPECT_EQ(settings[c.option], c.value) << c.type;
        settings = running;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
    }

    // A failed write is the refusal, and the option stays as it was.
    setReplacementFault([](const char*, const char*) -> const char* { return "injected failure"; });
    // Tries to turn the option on while every file replacement fails. The injected text comes back
    // as the answer, the connection stays open, and the value in memory must still be the earlier
    // "False".
    PacketPtr reply = call('E', integer(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(reply.get()), "injected failure");
    EXPECT_FALSE(closed());
    EXPECT_EQ(settings["dcnEnabled"], "False");
}

TEST_F(ManagementValues, NotificationRequestsAskTheNotificationLayer) {
    PacketPtr reply = call('I');
    ASSERT_TRUE(reply);
    // The expected text is asked from the notification layer itself, so the test checks the
    // passing on and not the wording.
    EXPECT_EQ(textOf(reply.get()), DataChangeNotifications::getDcnSettingsSummary());
    reply = call('N');
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(reply.get()), DataChangeNotifications::getErnSettingsSummary());

    DataChangeNotifications::createDcnProducer("tcp://127.0.0.1:1", "changes");  // stays failed
    // With a producer in existence 'Q' succeeds even though sending does not, whereas the table
    // test, which has no producer, expects a fault and a close.
    reply = call('Q');
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    // Starts at -1 so that a 0 read from the reply cannot be mistaken for a value that was never
    // set.
    int sending = -1;
    EXPECT_TRUE(dbp_getIntegerArg(reply.get(), 0, &sending));
    EXPECT_EQ(sending, 0) << "tried again, still not sending";
    EXPECT_NE(log().find("MORVEL is initialising dcn"), std::string::npos);
}

}  // namespace
