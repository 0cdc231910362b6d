// The lock list: grants and queues, use counts, time-outs on the server
// clock, commit waits, the release mode of a hold, and the withdrawal of
// queued claims when a connection ends.
#include "database/LockList.h"

#include "database/FileList.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "tests/database/FakeConnections.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace TolvadProtocol;
using testsupport::FakeConnection;
using testsupport::FakeConnectionHooks;
using testsupport::TempDir;

// The name claimed by most tests here. TraceLines spells the same path out in its expected log
// lines, so a change here has to be made there too.
const char* const Name = "/proj/file.dt";

// Each test starts with empty lists, four connected fakes numbered 1 to 4 and a clock that moves
// only when the test moves it. Results are compared as text, built from the resource and from the
// callbacks that the fakes recorded.
class LockListTest : public testing::Test {
protected:
    void SetUp() override {
        // The time source reads the member on each call, so adding to clock moves the server time
        // at once.
        ServerTime::setTimeSource([this] { return clock; });
        serv_initLockList();
        serv_initFileList();
        for (int i = 0; i < 4; ++i) hooks.connect();
    }
    // The locks go while the lists and the fake connections still exist, since abandoning a lock
    // can grant a waiter and so call back into the hooks. This also clears up after a test that a
    // failed assertion ended early.
    void TearDown() override {
        Debug::Logger::getLogger().reset();
        for (int id = 1; id <= 4; ++id) serv_abandonAllLocks(hooks[id].process());
        serv_disposeLockList();
        serv_disposeFileList();
        // The time source captured this fixture and must not outlive it.
        ServerTime::reset();
    }

    Process* p(int id) { return hooks[id].process(); }

    // "X=P1", "S=P2,P3", with " qS=..." and " qX=..." for the queues;
    // "free" when the name has left the register.
    static std::string describe(const char* name) {
        const QueuedResource* resource = serv_findLockResource(name);
        if (!resource) return "free";
        // Names come out in list order, so an expected text such as "qX=P3,P4" checks the order of
        // the queue as well as its members.
        auto names = [](const QueuedItem* list) {
            std::string text;
            for (; list; list = list->next) {
                // The cast works because the claims in these tests are made with the process
                // pointer of a fake connection. A claimant from elsewhere could not be named this
                // way.
                text += (text.empty() ? "" : ",") + reinterpret_cast<FakeConnection*>(list->claimant)->name();
            }
            return text;
        };
        std::string text;
        if (resource->exclusiveHolder) {
            text = "X=" + reinterpret_cast<FakeConnection*>(resource->exclusiveHolder)->name();
        } else {
            // Without an exclusive holder the text starts with "S=" even when the shared list is
            // empty. A resource left in the register with no holder would therefore read "S=" and
            // not "free".
            text = "S=" + names(resource->sharedHolders);
        }
        // A queue is shown only when it has waiters, and the shared one comes first, so each state
        // has just one spelling.
        if (resource->sharedWaiting) text += " qS=" + names(resource->sharedWaiting);
        if (resource->exclusiveWaiting) text += " qX=" + names(resource->exclusiveWaiting);
        return text;
    }

    // Reads the connection's own record of the name, not the resource, and gives 0 when there is
    // no record. Names are compared by their characters because the key need not be the pointer
    // the test passed in.
    int useCount(int id, const char* name) {
        for (const auto& entry : hooks[id].held) {
            if (std::string(entry.first) == name) return entry.second->useCount;
        }
        return 0;
    }

    FakeConnectionHooks hooks;
    // In seconds. It runs on from one scenario to the next, so steps may rely on differences only.
    // It must also stay within 32 bits, because action 'D' narrows it.
    int64_t clock = 100000;
};

// One step of a scenario on the name Name:
//   'X' / 'S'  the connection claims exclusive / shared (serv_addLock);
//   'x' / 's'  it gives back one use naming mode 1 / 2 (serv_removeLock);
//   'A'        the connection ends (serv_abandonAllLocks);
//   'F'        an administrator takes its lock away (serv_dropLock);
//   'C'        its pending operation becomes a deferred cache commit;
//   'D'        its lock wait is set to end `value` seconds from now;
//   'T'        the clock moves on `value` seconds and the housekeeping
//              drops the waits that have run out.
// `expected`: the claim's outcome ("held <uses>" or "queued") and the
// callbacks made, then "|" and the name's resource afterwards.
struct Step {
    // 1 to 4 for a connection. The 'T' steps give 0 because they concern no single connection.
    int id;
    char action;
    // Seconds for 'D' and 'T'; the other actions ignore it.
    int value;
    const char* expected;
};

// The steps build on each other: each starts from the state its predecessor left, so removing or
// moving one changes what the later ones should expect.
struct Scenario {
    const char* title;
    std::vector<Step> steps;
};

// A grant makes the waiter the holder but counts no use. The waiter issues its claim again to take
// the lock up, which is why "grant P3" is followed by "held 1" and not "held 2". When a name
// becomes free the longer queue wins: two shared against one exclusive grants both shared waiters
// together, two exclusive against one shared grants only the first exclusive one, and one against
// one grants the shared one. A wait is over once its full ten seconds have passed: queued at 0, it
// survives 9 and ends at 10.
const Scenario Scenarios[] = {
    {"two shared waiters outnumber one exclusive waiter",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'S', 0, "queued, wait P2 | X=P1 qS=P2"},
      {3, 'S', 0, "queued, wait P3 | X=P1 qS=P2,P3"},
      {4, 'X', 0, "queued, wait P4 | X=P1 qS=P2,P3 qX=P4"},
      {1, 'x', 0, "grant P2, grant P3 | S=P2,P3 qX=P4"},
      {2, 'S', 0, "held 1 | S=P2,P3 qX=P4"},
      {3, 'S', 0, "held 1 | S=P2,P3 qX=P4"},
      {2, 's', 0, "| S=P3 qX=P4"},
      {3, 's', 0, "grant P4 | X=P4"},
      {4, 'X', 0, "held 1 | X=P4"},
      {4, 'x', 0, "| free"}}},
    {"two exclusive waiters outnumber one shared waiter; then equal counts grant the shared one",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'S', 0, "queued, wait P2 | X=P1 qS=P2"},
      {3, 'X', 0, "queued, wait P3 | X=P1 qS=P2 qX=P3"},
      {4, 'X', 0, "queued, wait P4 | X=P1 qS=P2 qX=P3,P4"},
      {1, 'x', 0, "grant P3 | X=P3 qS=P2 qX=P4"},
      {3, 'X', 0, "held 1 | X=P3 qS=P2 qX=P4"},
      {3, 'x', 0, "grant P2 | S=P2 qX=P4"}}},
    {"a shared claim passes a waiting exclusive claim while only shared holders exist",
     {{1, 'S', 0, "held 1 | S=P1"},
      {2, 'X', 0, "queued, wait P2 | S=P1 qX=P2"},
      {3, 'S', 0, "held 1 | S=P1,P3 qX=P2"},
      {1, 's', 0, "| S=P3 qX=P2"},
      {3, 's', 0, "grant P2 | X=P2"}}},
    {"nested takes count uses; the last give-back frees the name",
     {{1, 'X', 0, "held 1 | X=P1"},
      {1, 'X', 0, "held 2 | X=P1"},
      {1, 'x', 0, "| X=P1"},
      {1, 'x', 0, "| free"},
      {1, 'x', 0, "| free"}}},
    {"a shared hold taken again exclusively goes back in its own mode",
     {{1, 'S', 0, "held 1 | S=P1"},
      {1, 'X', 0, "held 2 | S=P1"},
      {2, 'X', 0, "queued, wait P2 | S=P1 qX=P2"},
      {1, 'x', 0, "| S=P1 qX=P2"},
      {1, 'x', 0, "grant P2 | X=P2"}}},
    {"a queued claim re-issued before its grant is not queued twice",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'X', 0, "queued, wait P2 | X=P1 qX=P2"},
      {2, 'X', 0, "queued | X=P1 qX=P2"},
      {1, 'x', 0, "grant P2 | X=P2"},
      {2, 'X', 0, "held 1 | X=P2"},
      {2, 'x', 0, "| free"}}},
    {"a queued claim given back leaves its queue",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'S', 0, "queued, wait P2 | X=P1 qS=P2"},
      {2, 's', 0, "| X=P1"},
      {1, 'x', 0, "| free"}}},
    {"a wait ends after ten seconds of the server clock",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'S', 0, "queued, wait P2 | X=P1 qS=P2"},
      {0, 'T', 9, "| X=P1 qS=P2"},
      {3, 'X', 0, "queued, wait P3 | X=P1 qS=P2 qX=P3"},
      {0, 'T', 1, "timeout P2 | X=P1 qX=P3"},
      {0, 'T', 8, "| X=P1 qX=P3"},
      {0, 'T', 1, "timeout P3 | X=P1"},
      {1, 'x', 0, "| free"}}},
    {"the walk of a queue stops at the first waiter whose wait has not run out",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'X', 0, "queued, wait P2 | X=P1 qX=P2"},
      {3, 'X', 0, "queued, wait P3 | X=P1 qX=P2,P3"},
      {2, 'D', 60, "| X=P1 qX=P2,P3"},
      {0, 'T', 10, "| X=P1 qX=P2,P3"},
      {0, 'T', 50, "timeout P2, timeout P3 | X=P1"}}},
    {"a commit's wait never times out and the walk goes on past it",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'C', 0, "| X=P1"},
      {2, 'X', 0, "queued, wait P2 | X=P1 qX=P2"},
      {0, 'T', 3600, "| X=P1 qX=P2"},
      {3, 'X', 0, "queued, wait P3 | X=P1 qX=P2,P3"},
      {0, 'T', 10, "timeout P3 | X=P1 qX=P2"},
      {1, 'x', 0, "grant P2 | X=P2"}}},
    {"an ending connection's queued claim is withdrawn: no grant or time-out reaches it",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'S', 0, "queued, wait P2 | X=P1 qS=P2"},
      {3, 'X', 0, "queued, wait P3 | X=P1 qS=P2 qX=P3"},
      {4, 'S', 0, "queued, wait P4 | X=P1 qS=P2,P4 qX=P3"},
      {2, 'A', 0, "| X=P1 qS=P4 qX=P3"},
      {4, 'A', 0, "| X=P1 qX=P3"},
      {0, 'T', 5, "| X=P1 qX=P3"},
      {1, 'x', 0, "grant P3 | X=P3"}}},
    {"an ending holder's locks go whatever their use count, granting the waiters",
     {{1, 'S', 0, "held 1 | S=P1"},
      {1, 'S', 0, "held 2 | S=P1"},
      {2, 'X', 0, "queued, wait P2 | S=P1 qX=P2"},
      {1, 'A', 0, "grant P2 | X=P2"}}},
    {"a forced unlock takes a lock away whatever its use count, granting the waiters",
     {{1, 'X', 0, "held 1 | X=P1"},
      {1, 'X', 0, "held 2 | X=P1"},
      {2, 'X', 0, "queued, wait P2 | X=P1 qX=P2"},
      {1, 'F', 0, "grant P2 | X=P2"},
      {1, 'x', 0, "| X=P2"},
      {2, 'X', 0, "held 1 | X=P2"}}},
    {"a forced unlock leaves a queued claim to its time-out",
     {{1, 'S', 0, "held 1 | S=P1"},
      {2, 'X', 0, "queued, wait P2 | S=P1 qX=P2"},
      {2, 'F', 0, "| S=P1 qX=P2"},
      {0, 'T', 10, "timeout P2 | S=P1"},
      {1, 'F', 0, "| free"}}},
    {"a claim granted but not yet taken up goes when its connection ends",
     {{1, 'X', 0, "held 1 | X=P1"},
      {2, 'X', 0, "queued, wait P2 | X=P1 qX=P2"},
      {3, 'X', 0, "queued, wait P3 | X=P1 qX=P2,P3"},
      {1, 'x', 0, "grant P2 | X=P2 qX=P3"},
      {2, 'A', 0, "grant P3 | X=P3"},
      {3, 'A', 0, "| free"}}},
};

TEST_F(LockListTest, Scenarios) {
    for (const Scenario& scenario : Scenarios) {
        SCOPED_TRACE(scenario.title);
        // One pass is enough to empty the register. Abandoning P2 may grant a waiting P4, but P4's
        // turn is still to come, and a connection already dealt with has no claim left that could
        // be granted.
        for (int id = 1; id <= 4; ++id) {
            serv_abandonAllLocks(p(id));
            // A flag left over from an earlier scenario would turn this connection's next wait
            // into a commit's wait, which does not time out.
            hooks[id].commitPending = false;
        }
        // Discards the grants that the clearing itself caused, which would otherwise show up in
        // the first step's outcome.
        hooks.takeEvents();
        int number = 0;
        for (const Step& step : scenario.steps) {
            ++number;
            // Holds the claim's own result first and then the callbacks in the order they were
            // made, as in "queued, wait P2".
            std::vector<std::string> outcome;
            bool acquired = false;
            switch (step.action) {
            case 'X':
            case 'S':
                // A null result means the claim was accepted, whether held or queued; acquired
                // tells the two apart. A refusal ends the whole test, while a wrong text further
                // down only marks its step as failed and lets the rest run.
                ASSERT_EQ(serv_addLock(p(step.id), Name, step.action == 'X' ? 1 : 2, acquired), nullptr);
                // The count is read after the claim and so includes it: a second take by the same
                // holder gives "held 2".
                outcome.push_back(acquired ? "held " + std::to_string(useCount(step.id, Name)) : "queued");
                break;
            case 'x':
            case 's':
                // The result is not checked, since some scenarios give back more than they took
                // and the call then answers with a message. What counts there is that the state
                // stays the same.
                serv_removeLock(p(step.id), Name, step.action == 'x' ? 1 : 2, 1);
                break;
            case 'A':
                ASSERT_EQ(serv_abandonAllLocks(p(step.id)), nullptr);
                // Neither held nor queued names may stay on record for a connection that has
                // ended.
                EXPECT_TRUE(hooks[step.id].held.empty());
                break;
            // The braces are required: without them the later case labels would jump past the
            // initialization of name.
            case 'F': {
                InternedString name(Str_Save_Ex(nullptr, Name));
                serv_dropLock(p(step.id), name.get());
                break;
            }
            case 'C':
                // The flag has to be set before the claim it is meant for, so the scenario puts
                // 'C' ahead of 'X'.
                hooks[step.id].commitPending = true;
                break;
            case 'D':
                // Replaces the end time that queueing gave the wait. It is an absolute time on the
                // server clock, not a duration.
                hooks[step.id].deadline = static_cast<int32_t>(clock) + step.value;
                break;
            case 'T':
                clock += step.value;
                // Moving the clock drops nobody by itself; waits end only when this walk runs.
                serv_ProcessLockTimeouts();
                break;
            }
            // Taking the events also empties the record, so each step sees only its own callbacks.
            for (const std::string& event : hooks.takeEvents()) outcome.push_back(event);
            std::string text;
            for (const std::string& part : outcome) text += (text.empty() ? "" : ", ") + part;
            // A step with neither a claim nor a callback starts directly with the bar, as in "|
            // free"; otherwise a blank comes before it, as in "held 1 | X=P1".
            text += (text.empty() ? "| " : " | ") + describe(Name);
            EXPECT_EQ(text, step.expected) << "step " << number;
        }
    }
}

// A timed-out waiter is answered "Lock request timed out" and keeps no
// record of the name; it can claim again afresh.
TEST_F(LockListTest, ATimedOutWaiterIsAnsweredAndForgetsItsClaim) {
    ASSERT_EQ(serv_addLock(p(1), Name, 1), nullptr);
    // Starts as true so that the false checked below must have come from the call.
    bool acquired = true;
    ASSERT_EQ(serv_addLock(p(2), Name, 2, acquired), nullptr);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(hooks[2].deadline, clock + LockWaitSeconds);

    // Exactly the length of the wait: reaching the end time already counts as run out.
    clock += LockWaitSeconds;
    serv_ProcessLockTimeouts();
    EXPECT_EQ(hooks[2].timeoutReply, "Lock request timed out");
    EXPECT_TRUE(hooks[2].held.empty());

    // P1 still holds the name exclusively, so without this the new claim would only be queued
    // again.
    ASSERT_EQ(serv_removeLock(p(1), Name, 1, 1), nullptr);
    ASSERT_EQ(serv_addLock(p(2), Name, 2, acquired), nullptr);
    EXPECT_TRUE(acquired);
    // One use, so nothing of the timed-out claim was carried over into the new one.
    EXPECT_EQ(useCount(2, Name), 1);
}

// What a commit that gives up its wait uses: the names it waits for, and
// the withdrawal of those claims alone.
TEST_F(LockListTest, PendingClaimsAreListedAndWithdrawnAlone) {
    // The two holders use different modes, yet each blocks the exclusive claims that P2 makes
    // next. Nobody holds "/a", so that claim is granted at once.
    ASSERT_EQ(serv_addLock(p(1), "/b", 1), nullptr);
    ASSERT_EQ(serv_addLock(p(3), "/c", 2), nullptr);
    hooks[2].commitPending = true;
    bool acquired = false;
    // The order of claiming differs from the order expected below, so a list given in order of
    // claiming would fail the test.
    for (const char* name : {"/c", "/a", "/b"}) ASSERT_EQ(serv_addLock(p(2), name, 1, acquired), nullptr);

    EXPECT_EQ(serv_pendingLockNames(p(2)), (std::vector<std::string>{"/b", "/c"}));
    InternedString a(Str_Save_Ex(nullptr, "/a"));
    InternedString b(Str_Save_Ex(nullptr, "/b"));
    // A queued claim is on record for the connection but does not count as held.
    EXPECT_TRUE(serv_heldLock(p(2), a.get()));
    EXPECT_FALSE(serv_heldLock(p(2), b.get()));

    ASSERT_EQ(serv_withdrawPendingLocks(p(2)), nullptr);
    EXPECT_TRUE(serv_pendingLockNames(p(2)).empty());
    EXPECT_TRUE(serv_heldLock(p(2), a.get()));
    EXPECT_EQ(describe("/b"), "X=P1");
    EXPECT_EQ(describe("/c"), "S=P3");
    // Empties the record first, so that the check after the two releases concerns them alone. A
    // claim still in a queue would be granted there and leave an event.
    hooks.takeEvents();
    serv_removeLock(p(1), "/b", 1, 1);
    serv_removeLock(p(3), "/c", 2, 1);
    EXPECT_TRUE(hooks.takeEvents().empty());
    EXPECT_EQ(describe("/b"), "free");
    EXPECT_EQ(describe("/c"), "free");
}

TEST_F(LockListTest, BadArgumentsChangeNothing) {
    // A std::string makes the comparisons go by content; two plain char pointers would be compared
    // by address.
    const std::string invalid = "Invalid parameter";
    // Starts as true to show that a refused claim clears it.
    bool acquired = true;
    EXPECT_EQ(serv_addLock(nullptr, Name, 1, acquired), invalid);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(serv_addLock(p(1), nullptr, 1), invalid);
    // 0 and 3 are the values next to the two valid modes, 1 and 2.
    EXPECT_EQ(serv_addLock(p(1), Name, 0), invalid);
    EXPECT_EQ(serv_addLock(p(1), Name, 3), invalid);
    EXPECT_TRUE(hooks[1].held.empty());
    EXPECT_EQ(describe(Name), "free");

    EXPECT_EQ(serv_removeLock(nullptr, Name, 1, 1), invalid);
    EXPECT_EQ(serv_removeLock(p(1), nullptr, 1, 1), invalid);
    EXPECT_EQ(serv_removeLock(p(1), Name, 1, 1), std::string("There are no locks to remove"));
    ASSERT_EQ(serv_addLock(p(1), Name, 1), nullptr);
    // Giving back an unknown name is an error only for a connection with no locks at all. P1 now
    // holds one, so the call reports success and changes nothing.
    EXPECT_EQ(serv_removeLock(p(1), "/other", 1, 1), nullptr);
    EXPECT_EQ(describe(Name), "X=P1");
    EXPECT_EQ(serv_abandonAllLocks(nullptr), invalid);
    EXPECT_EQ(serv_withdrawPendingLocks(nullptr), invalid);
}

// The trace lines, byte for byte, at level 5.
TEST_F(LockListTest, TraceLines) {
    TempDir dir;
    const std::string logPath = dir.file("trace.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 5), nullptr);
    // The calls are in the order of the expected lines. P1 has no locks yet, which gives the first
    // message; the call for "/other" writes two lines, so nine calls make ten.
    serv_removeLock(p(1), Name, 1, 1);
    serv_addLock(p(1), Name, 1);
    serv_addLock(p(1), Name, 2);
    serv_addLock(p(2), Name, 1);
    // P1 has taken the name twice, so this leaves one use and the same call further down removes
    // the lock.
    serv_removeLock(p(1), Name, 1, 1);
    serv_removeLock(p(1), "/other", 1, 1);
    serv_removeLock(nullptr, Name, 1, 1);
    serv_removeLock(p(1), Name, 1, 1);
    serv_abandonAllLocks(p(2));
    Debug::Logger::getLogger().stop();

    const std::vector<std::string> expected = {
        "serv_removeLock - There are no locks to remove",
        "serv_addLock '/proj/file.dt' mode = 1  - 1 - Lock acquired",
        "serv_addLock '/proj/file.dt' mode = 2 - Proc ID = 1 - Already locked - 2",
        "serv_addLock '/proj/file.dt' mode = 1  - 2 - Lock pending",
        "serv_removeLock - Lock '/proj/file.dt' - still in use - 1 uses",
        "serv_removeLock '/other' - not found - search manually",
        "serv_removeLock - Lock '/other' - not found",
        "serv_removeLock - invalid parameter",
        "serv_removeLock - Removing '/proj/file.dt'",
        "serv_abandonAllLocks - Proc ID = 2",
    };
    std::istringstream log(TempDir::read(logPath));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        for (const std::string& text : expected) {
            // A log line has more in front of the message, so only its end is compared. Lines that
            // match nothing are skipped, while a message that is repeated or out of order still
            // makes the lists differ.
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
                lines.push_back(text);
            }
        }
    }
    EXPECT_EQ(lines, expected) << TempDir::read(logPath);
}

// Lock names of lock requests are used as the client sent them: a line feed
// in one must not start a log line of its own.
TEST_F(LockListTest, TraceLinesEscapeTheLockName) {
    TempDir dir;
    const std::string logPath = dir.file("trace.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 5), nullptr);
    // After the line feed the name looks like the start of a regular log entry.
    const char* const forging = "/a\n01/01/70 00:00:00 (PID 1): forged";
    serv_addLock(p(1), forging, 1);
    // The second take brings out the "Already locked" line and makes the first give-back report a
    // remaining use, so each message that shows the name is covered.
    serv_addLock(p(1), forging, 1);
    serv_removeLock(p(1), forging, 1, 1);
    serv_removeLock(p(1), forging, 1, 1);
    Debug::Logger::getLogger().stop();

    const std::string log = TempDir::read(logPath);
    // The line feed is part of the search text. The words after it do appear in the log, but only
    // behind the escape on the same line.
    EXPECT_EQ(log.find("\n01/01/70 00:00:00 (PID 1): forged"), std::string::npos) << log;
    // The doubled backslash stands for one, so the log must show the four characters \x0A where
    // the name has a single line feed.
    const std::string shown = "/a\\x0A01/01/70 00:00:00 (PID 1): forged";
    for (const std::string& line : {"serv_addLock '" + shown + "' mode = 1  - 1 - Lock acquired",
                                    "serv_addLock '" + shown + "' mode = 1 - Proc ID = 1 - Already locked - 2",
                                    "serv_removeLock - Lock '" + shown + "' - still in use - 1 uses",
                                    "serv_removeLock - Removing '" + shown + "'"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
