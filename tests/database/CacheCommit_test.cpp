// Cache levels on real files in a temporary data directory: the commit's
// renames, backups and version raises, the copy fall-back under injected
// rename and copy failures, abandoning, lock waits and their limit, and the
// cache-level scope.
#include "database/CacheCommit.h"

#include "database/CacheLevels.h"
#include "database/DataDirectory.h"
#include "database/DatabaseCache.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/FileList.h"
#include "database/ItemVersion.h"
#include "database/LockList.h"
#include "database/NewCopyOwners.h"
#include "general/FileOperations.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/UserFileOperations.h"
#include "general/ServerTime.h"
#include "tests/database/FakeCacheHooks.h"
#include "tests/database/FakeConnections.h"
#include "tests/support/ForkedFunction.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace TolvadProtocol;
using testsupport::FakeCacheHooks;
using testsupport::TempDir;

constexpr int32_t StateRunning = 6;
constexpr int32_t StateWaitLock = 5;
// The fake clock's first value, in seconds; the expected deadlines are this plus a limit.
constexpr int64_t Start = 200000;

// The lock list's waits and grants move the connection's state as the
// server's hooks do.
class Hooks : public testsupport::FakeConnectionHooks {
public:
    // The base class notes the event and the deadline, and the state is changed on top of that, so
    // a test can check both.
    void waitForLock(Process& process, int32_t deadline) override {
        FakeConnectionHooks::waitForLock(process, deadline);
        cache[&process].state = StateWaitLock;
    }
    void lockGranted(Process& process) override {
        FakeConnectionHooks::lockGranted(process);
        cache[&process].state = StateRunning;
    }

    FakeCacheHooks cache;
};

std::vector<int> pauses;
// Stands in for the real pause: the length is noted and no time passes, which keeps the retry
// tests quick.
void recordPause(int milliseconds) { pauses.push_back(milliseconds); }

// A call that changes files reports failure by returning a text and success by returning null.
const char* const InjectedRename = "injected rename failure";
const char* const InjectedCopy = "injected copy failure";

class CacheCommitTest : public testing::Test {
protected:
    void SetUp() override {
        // The clock carries on from the last value it gave (the previous
        // test's clean-up read the real time): start it afresh.
        ServerTime::reset();
        // Reads the fixture's member at the time of the call, so a test moves the time by
        // assigning to clock. TearDown resets the time source because this lambda must not outlive
        // the fixture.
        ServerTime::setTimeSource([this] { return clock; });
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        serv_initLockList();
        serv_initFileList();
        setCommitPause(&recordPause);
        pauses.clear();
        // The first connection is number 1 and the second number 2: they are hooks[1] and
        // hooks[2], and P1 and P2 in the event texts.
        p1 = hooks.connect().process();
        p2 = hooks.connect().process();
        hooks.cache[p1].state = StateRunning;
        hooks.cache[p2].state = StateRunning;
    }
    void TearDown() override {
        // The injected calls go first, so that a test that stopped early does not pass its
        // failures on to the next one.
        setFileChangeCalls(nullptr, nullptr);
        setCommitPause(nullptr);
        // Locks are given up while the lock list still exists.
        serv_abandonAllLocks(p1);
        serv_abandonAllLocks(p2);
        serv_disposeLockList();
        serv_disposeFileList();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        ServerTime::reset();
        Debug::Logger::getLogger().reset();
    }

    // Names in these tests start with a slash and are simply appended to the directory, so the
    // empty name is the data directory itself.
    std::string full(const std::string& name) const { return dir.path() + name; }
    std::string read(const std::string& name) const { return TempDir::read(full(name)); }
    bool exists(const std::string& name) const { return sys_unix_file_exists(full(name).c_str()); }
    // Writes straight to disk, past the cache. The leading slash is cut off because the directory
    // helper takes relative names.
    void put(const std::string& name, const std::string& content) const { dir.write(name.substr(1), content); }

    // Writes the file through the connection's top cache level.
    void writeCached(Process* process, const std::string& name, const std::string& content,
                     cachePolicy policy = CachePolicyCached) {
        // The name is given without its last letter. For /proj/a.dt the text goes to the new copy
        // a.dtn, a commit turns that into the current copy a.dtc, and with the backup policy the
        // former a.dtc is kept as a.dtb. When the connection has no level yet, the write opens
        // one. A failed ASSERT leaves this helper but not the test that called it.
        std::string path = full(name);
        ASSERT_EQ(createParentDirectory(path), nullptr);
        TolvadProtocol::DBFILE* file = nullptr;
        ASSERT_EQ(TolvadProtocol::db_fcopen_proc(path.c_str(), SWrite, &file, process, policy), nullptr);
        int put = 0;
        ASSERT_EQ(db_fwrite(file, static_cast<int>(content.size()), content.data(), &put), nullptr);
        ASSERT_EQ(db_fclose(file), nullptr);
    }

    // The directory's version number as eight hexadecimal digits. The first raise of a directory
    // without a version file gives 00000002.
    static std::string sequence(const char* relativeDir) { return ItemVersion(relativeDir).getBase16(); }
    bool hasVersionFile(const std::string& relativeDir) const { return exists(relativeDir + "/version9.ver"); }

    // Takes the lock for the connection; fails the test when it is queued.
    void hold(Process* process, const char* name, int mode) {
        bool acquired = false;
        // A queued request is no error: the call returns null and leaves acquired false, so both
        // have to be checked.
        ASSERT_EQ(serv_addLock(process, name, mode, acquired), nullptr);
        ASSERT_TRUE(acquired);
    }

    TempDir dir;
    Hooks hooks;
    int64_t clock = Start;
    Process* p1 = nullptr;
    Process* p2 = nullptr;
};

TEST_F(CacheCommitTest, CommitRenamesEveryNewCopyAndRaisesEachDirectoryOnce) {
    // a and c have a current copy beforehand, while b and d are new.
    put("/proj/a.dtc", "old a");
    put("/proj/mod/c.dtc", "old c");
    db_init_cache_(p1, 1);
    writeCached(p1, "/proj/a.dt", "new a");
    writeCached(p1, "/proj/b.dt", "new b");
    writeCached(p1, "/proj/current.ver/d.dt", "new d");
    writeCached(p1, "/proj/mod/c.dt", "new c", CachePolicyCachedWithBackup);
    writeCached(p1, "/counters/absno.dt", "counter");
    writeCached(p1, "/counters/s1234567.dt", "session");
    ASSERT_EQ(db_cache_depth(p1), 1);

    // The clock moves between the writes and the commit, so the version's timestamp checked below
    // shows that it was raised by the commit.
    clock = Start + 50;
    // The 1 drops the level once it is committed; with 0 the level stays, emptied.
    EXPECT_EQ(db_close_cache_(p1, 1, ""), nullptr);

    for (const char* name : {"/proj/a.dt", "/proj/b.dt", "/proj/current.ver/d.dt", "/proj/mod/c.dt"}) {
        EXPECT_FALSE(exists(std::string(name) + "n")) << name;
    }
    EXPECT_EQ(read("/proj/a.dtc"), "new a");
    EXPECT_EQ(read("/proj/b.dtc"), "new b");
    EXPECT_EQ(read("/proj/current.ver/d.dtc"), "new d");
    EXPECT_EQ(read("/proj/mod/c.dtc"), "new c");
    EXPECT_EQ(read("/proj/mod/c.dtb"), "old c");
    // a.dtc did have an older content, but it was written without the backup policy, so none is
    // kept.
    EXPECT_FALSE(exists("/proj/a.dtb"));

    // Three files of /proj (one under current.ver) raise it once.
    EXPECT_EQ(sequence("/proj"), "00000002");
    EXPECT_EQ(ItemVersion("/proj").getTimestamp(), Start + 50);
    EXPECT_EQ(sequence("/proj/mod"), "00000002");
    // A file in current.ver counts for the directory above it, so current.ver gets no version of
    // its own.
    EXPECT_FALSE(hasVersionFile("/proj/current.ver"));
    EXPECT_FALSE(hasVersionFile("/counters"));

    EXPECT_EQ(db_cache_depth(p1), 0);
    EXPECT_TRUE(hooks[1].held.empty());
    EXPECT_EQ(serv_findLockResource("/proj/a.dt"), nullptr);
    // The four files of /proj and the two of /counters: files that raise no version are committed
    // and reported like the others.
    EXPECT_EQ(hooks.cache.rolled.size(), 6u);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(CacheCommitTest, VersionPassSkipsCountersLocksAndSessions) {
    const char* const unversioned[] = {"lock.dt", "absno.dt", "version.dt", "treedatalock.dt",
                                       "sess.dt", "s1000000.dt", "l1234567.dt"};
    // Fixed names are passed over, and so are s or l followed by seven digits, such as s1000000.
    for (const char* base : unversioned) writeCached(p1, std::string("/quiet/") + base, "x");
    // A file in views raises the directory above, /loud, as one in current.ver does.
    writeCached(p1, "/loud/views/v.dt", "x");
    writeCached(p1, "/top.dt", "x");
    ASSERT_EQ(db_close_cache_(p1, 0, ""), nullptr);

    EXPECT_FALSE(hasVersionFile("/quiet"));
    EXPECT_EQ(sequence("/loud"), "00000002");
    EXPECT_FALSE(hasVersionFile("/loud/views"));
    EXPECT_EQ(sequence(""), "00000002");  // the data directory itself
    EXPECT_EQ(db_cache_depth(p1), 1);     // without `save` the emptied level stays
    EXPECT_TRUE(db_cache_is_empty(p1));
}

TEST_F(CacheCommitTest, AFileWrittenTwiceIsCommittedOnce) {
    writeCached(p1, "/proj/a.dt", "first");
    writeCached(p1, "/proj/a.dt", "second");
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_EQ(read("/proj/a.dtc"), "second");
    EXPECT_TRUE(pauses.empty());
    // The level keeps one entry for a file however often it is written; a second entry would show
    // as a second name here.
    EXPECT_EQ(hooks.cache.rolled, std::vector<std::string>{"/proj/a.dt"});
    EXPECT_EQ(sequence("/proj"), "00000002");
}

TEST_F(CacheCommitTest, AbandonDeletesNewCopiesAndDirectoriesAndKeepsCurrentCopies) {
    put("/proj/a.dtc", "old a");
    db_init_cache_(p1, 1);
    writeCached(p1, "/proj/a.dt", "new a");
    std::string made = full("/proj/made");
    ASSERT_EQ(TolvadProtocol::db_fmkdir(made.c_str()), nullptr);
    // Enters the new directory in the level, which is what lets the abandon below remove it.
    ASSERT_NE(db_cache_dir(p1, made.data()), nullptr);
    // Put there past the cache, so the level knows nothing of this file: the directory has to be
    // deleted together with its content.
    put("/proj/made/inside.dtc", "inside");

    db_abandon_cache_(p1, 1);

    EXPECT_FALSE(exists("/proj/a.dtn"));
    EXPECT_EQ(read("/proj/a.dtc"), "old a");
    EXPECT_FALSE(exists("/proj/made"));
    EXPECT_FALSE(hasVersionFile("/proj"));
    EXPECT_EQ(db_cache_depth(p1), 0);
}

TEST_F(CacheCommitTest, LevelsNestAndEachCommitTakesTheTopOne) {
    // No level is open yet, so this write makes the outer one; the next call puts a second on top
    // of it.
    writeCached(p1, "/proj/outer.dt", "outer");
    db_init_cache_(p1, 1);
    writeCached(p1, "/proj/inner.dt", "inner");
    ASSERT_EQ(db_cache_depth(p1), 2);

    // Commits the top level alone. The outer file stays a new copy, and its fate is still open
    // until the outer level ends.
    EXPECT_EQ(db_close_cache_(p1, 1, ""), nullptr);
    EXPECT_EQ(read("/proj/inner.dtc"), "inner");
    EXPECT_TRUE(exists("/proj/outer.dtn"));
    EXPECT_FALSE(exists("/proj/outer.dtc"));
    EXPECT_FALSE(db_cache_is_empty(p1));

    db_abandon_cache_(p1, 1);
    EXPECT_FALSE(exists("/proj/outer.dtn"));
    EXPECT_EQ(db_cache_depth(p1), 0);
}

TEST_F(CacheCommitTest, ClearingForgetsTheLevelsAndLeavesTheNewCopies) {
    writeCached(p1, "/proj/a.dt", "new a");
    db_init_cache_(p1, 1);
    writeCached(p1, "/proj/b.dt", "new b");
    // Forgets both levels at once without touching the disk, so neither new copy is renamed or
    // deleted.
    db_clear_cache_(p1);
    EXPECT_EQ(db_cache_depth(p1), 0);
    EXPECT_TRUE(exists("/proj/a.dtn"));
    EXPECT_TRUE(exists("/proj/b.dtn"));
}

// Injected failures of the rename and copy calls (a root test process meets
// no permission failures): the rename fails with the error number of the
// case.
int injectedError = 0;
const char* failingRename(const char*, const char*) {
    // The commit chooses between trying again, copying and giving up by errno, so it has to be set
    // along with the returned text.
    errno = injectedError;
    return InjectedRename;
}
const char* failingCopy(const char*, const char*) { return InjectedCopy; }

struct InjectedFailure {
    const char* title;
    int error;
    // Null leaves the real copy in use.
    FileCopyCall copy;
    bool retried;   // nine pauses before the copy
    bool copied;    // the copy step runs
    // The commit reports a failure, the new copy stays beside the old current one, and nothing is
    // lost.
    bool leftAsNew;
};

// Three groups. Busy, interrupted, text file busy and try again may clear up, so the rename is
// tried again and then replaced by a copy. EXDEV cannot clear up, so the copy comes at once. For
// the remaining errors neither is done, and the new copy is left where it is.
const InjectedFailure InjectedFailures[] = {
    {"busy, the copy succeeds", EBUSY, nullptr, true, true, false},
    {"busy, the copy fails", EBUSY, failingCopy, true, true, true},
    {"interrupted", EINTR, nullptr, true, true, false},
    {"text file busy", ETXTBSY, nullptr, true, true, false},
    {"try again", EAGAIN, nullptr, true, true, false},
    {"across file systems: copied at once", EXDEV, nullptr, false, true, false},
    {"across file systems, the copy fails", EXDEV, failingCopy, false, true, true},
    {"no such file: fails at once", ENOENT, nullptr, false, false, true},
    {"a directory: fails at once", EISDIR, nullptr, false, false, true},
    {"not a directory: fails at once", ENOTDIR, nullptr, false, false, true},
    {"no space: fails at once", ENOSPC, nullptr, false, false, true},
};

TEST_F(CacheCommitTest, OnlyRenameErrorsThatCanClearAreRetriedAndOnlyThoseAndExdevAreCopied) {
    for (const InjectedFailure& injected : InjectedFailures) {
        SCOPED_TRACE(injected.title);
        pauses.clear();
        put("/proj/a.dtc", "old a");
        writeCached(p1, "/proj/a.dt", "new a");
        // A second file in another directory shows that a failure with the first does not end the
        // commit.
        writeCached(p1, "/other/b.dt", "new b");
        injectedError = injected.error;
        setFileChangeCalls(failingRename, injected.copy);

        const char* failure = db_close_cache_(p1, 0, "");
        // The real calls are put back at once, as the next case has to write its files again.
        setFileChangeCalls(nullptr, nullptr);

        // Nine pauses of 25 to 225 milliseconds before each file's copy.
        const std::vector<int> perFile = {25, 50, 75, 100, 125, 150, 175, 200, 225};
        if (injected.retried) {
            // Both files go through the whole series, so 18 pauses are noted.
            ASSERT_EQ(pauses.size(), 2 * perFile.size());
            EXPECT_EQ(std::vector<int>(pauses.begin(), pauses.begin() + 9), perFile);
            EXPECT_EQ(std::accumulate(perFile.begin(), perFile.end(), 0), 1125);
        } else {
            EXPECT_TRUE(pauses.empty());
        }
        if (injected.leftAsNew) {
            ASSERT_NE(failure, nullptr);
            // The text is copied for the checks; the returned message belongs to the caller and is
            // released below.
            const std::string text = failure;
            EXPECT_NE(text.find(full("/proj/a.dtn")), std::string::npos) << text;
            EXPECT_NE(text.find(full("/other/b.dtn")), std::string::npos) << text;
            // That wording belongs to an entry whose new copy is missing, which is a different
            // outcome from a rename that failed.
            EXPECT_EQ(text.find("no new copy"), std::string::npos) << text;
            EXPECT_EQ(read("/proj/a.dtn"), "new a");
            EXPECT_EQ(read("/proj/a.dtc"), "old a");
            Str_Delete_Ex(nullptr, failure);
        } else {
            EXPECT_EQ(failure, nullptr) << failure;
            EXPECT_EQ(read("/proj/a.dtc"), "new a");
            EXPECT_EQ(read("/other/b.dtc"), "new b");
        }
        // The commit went on: locks given back, the level emptied.
        EXPECT_TRUE(hooks[1].held.empty());
        EXPECT_TRUE(db_cache_is_empty(p1));
        // A failed case leaves its new copies on disk, and they must not be there when the next
        // case starts. The delete call's message, if it gives one, is released too.
        Str_Delete_Ex(nullptr, sys_unix_delete_file(full("/proj/a.dtn").c_str()));
        Str_Delete_Ex(nullptr, sys_unix_delete_file(full("/other/b.dtn").c_str()));
    }
}

// What the disk showed when the commit renamed its first new copy.
struct AtRename {
    std::string current;
    std::string backup;
    std::string sequence;
};
// Globals again, as the rename call is a plain function with no access to the fixture.
AtRename atRename;
std::string watchedDir;
const char* watchingRename(const char* from, const char* to) {
    // Looks at the disk before handing on to the real rename. Another call would overwrite the
    // record, so the test commits a single file.
    atRename = {TempDir::read(watchedDir + "/proj/a.dtc"), TempDir::read(watchedDir + "/proj/a.dtb"),
                ItemVersion("/proj").getBase16()};
    return sys_unix_rename_file(from, to);
}

TEST_F(CacheCommitTest, TheBackupAndTheVersionAreInPlaceBeforeTheCurrentCopyIsReplaced) {
    put("/proj/a.dtc", "old a");
    // The backup from before has a text of its own, so the checks can tell it from the one this
    // commit makes.
    put("/proj/a.dtb", "older a");
    writeCached(p1, "/proj/a.dt", "new a", CachePolicyCachedWithBackup);
    watchedDir = dir.path();
    setFileChangeCalls(watchingRename, nullptr);
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);

    // The rename found the old current copy still there, the backup made
    // beside it and the directory's version raised.
    EXPECT_EQ(atRename.current, "old a");
    EXPECT_EQ(atRename.backup, "old a");
    EXPECT_EQ(atRename.sequence, "00000002");
    EXPECT_EQ(read("/proj/a.dtc"), "new a");
    EXPECT_EQ(read("/proj/a.dtb"), "old a");
    EXPECT_FALSE(exists("/proj/a.dtn"));
    EXPECT_EQ(sequence("/proj"), "00000002");
}

TEST_F(CacheCommitTest, AVersionThatCannotBeRaisedIsLoggedAndTheCommitGoesOn) {
    const std::string logPath = dir.file("server.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);
    writeCached(p1, "/proj/a.dt", "new a");
    // Makes the replacement of the version file fail while the rename of the new copy goes on
    // working.
    setReplacementFault([](const char*, const char*) { return "injected replacement failure"; });
    const char* failure = db_close_cache_(p1, 0, "");
    setReplacementFault(nullptr);
    // The log is stopped before it is read, and the fault is taken away before the clean-up.
    Debug::Logger::getLogger().stop();
    // The caller is told nothing: the file is in place, and the version that stayed behind shows
    // in the log alone.
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(read("/proj/a.dtc"), "new a");
    EXPECT_FALSE(hasVersionFile("/proj"));
    const std::string log = TempDir::read(logPath);
    EXPECT_NE(log.find("Failed to raise the version of /proj: injected replacement failure"), std::string::npos)
        << log;
}

// A file written in two nested levels has one new copy: the inner commit
// puts it in place, and the outer one finds none and changes nothing.
TEST_F(CacheCommitTest, AnEntryWithoutItsNewCopyRenamesNothingAndSaysSo) {
    put("/proj/a.dtc", "old a");
    writeCached(p1, "/proj/a.dt", "outer a", CachePolicyCachedWithBackup);
    db_init_cache_(p1, 1);
    // Both levels now list the file, but there is one a.dtn, and this write has replaced the outer
    // text in it.
    writeCached(p1, "/proj/a.dt", "inner a", CachePolicyCachedWithBackup);
    ASSERT_EQ(db_close_cache_(p1, 1, ""), nullptr);
    ASSERT_EQ(read("/proj/a.dtc"), "inner a");
    // Cleared so that the check at the end sees what the outer commit reports and not what the
    // inner one did.
    hooks.cache.rolled.clear();
    pauses.clear();

    const char* failure = db_close_cache_(p1, 1, "");
    ASSERT_NE(failure, nullptr);
    const std::string text = failure;
    Str_Delete_Ex(nullptr, failure);
    EXPECT_NE(text.find("had no new copy"), std::string::npos) << text;
    EXPECT_NE(text.find(full("/proj/a.dtc")), std::string::npos) << text;
    EXPECT_EQ(text.find("left as their new copies"), std::string::npos) << text;
    EXPECT_TRUE(pauses.empty()) << "nothing is retried";
    EXPECT_EQ(read("/proj/a.dtc"), "inner a");
    // The outer entry asks for a backup too. Had one been made without a new copy to follow it,
    // inner a would have replaced old a here.
    EXPECT_EQ(read("/proj/a.dtb"), "old a");
    EXPECT_EQ(sequence("/proj"), "00000002") << "only the inner commit raised the version";
    // The lock is given back and the monitor told, as for any committed file.
    EXPECT_EQ(hooks.cache.rolled, std::vector<std::string>{"/proj/a.dt"});
    EXPECT_TRUE(hooks[1].held.empty());
    EXPECT_EQ(serv_findLockResource("/proj/a.dt"), nullptr);
    EXPECT_EQ(db_cache_depth(p1), 0);
}

// The process is killed after the n-th step of a commit that changes the
// disk.
int stepsLeft = 0;
void killAtStep(const char*) {
    // With stepsLeft at 3, the third step ends the process. _exit runs no destructors or exit
    // handlers, so the child does not clear away the directory that the parent goes on to inspect.
    if (--stepsLeft == 0) _exit(0);
}

TEST_F(CacheCommitTest, AKillBetweenAnyTwoStepsOfACommitLeavesEveryFileWholeOldOrNew) {
    bool finished = false;
    // Each round kills the commit one step later. Once killAt is greater than the number of steps,
    // the child gets through, reports finished and ends the loop. The limit of 50 stops a commit
    // that would not end.
    for (int killAt = 1; !finished; ++killAt) {
        SCOPED_TRACE("killed after step " + std::to_string(killAt));
        ASSERT_LT(killAt, 50) << "the commit never finished";
        // A fresh directory for each round, so what an earlier kill left behind has no influence
        // and the version again starts from nothing.
        const std::string run = "/run" + std::to_string(killAt);
        // Three kinds of file: one with a current copy and a backup, one with a current copy and
        // no backup wanted, and one that does not exist yet.
        put(run + "/kept.dtc", "old kept");
        put(run + "/kept.dtb", "older kept");
        put(run + "/plain.dtc", "old plain");
        writeCached(p1, run + "/kept.dt", "new kept", CachePolicyCachedWithBackup);
        writeCached(p1, run + "/plain.dt", "new plain");
        writeCached(p1, run + "/made.dt", "new made", CachePolicyCachedWithBackup);

        testsupport::ForkedFunction child([&] {
            // Set in the child, whose memory is its own. The parent's level stays as it was before
            // the fork; what the two share is the disk.
            stepsLeft = killAt;
            setCommitStepHook(&killAtStep);
            const char* failure = db_close_cache_(p1, 0, "");
            return failure ? std::string(failure) : std::string("finished");
        });
        const std::string outcome = child.finish();
        finished = outcome == "finished";
        // An empty outcome means the child was killed; other text would be the failure message of
        // a commit that ran through.
        ASSERT_TRUE(finished || outcome.empty()) << outcome;

        const std::string kept = read(run + "/kept.dtc");
        EXPECT_TRUE(kept == "old kept" || kept == "new kept") << kept;
        const std::string keptBackup = exists(run + "/kept.dtb") ? read(run + "/kept.dtb") : "(none)";
        // A replaced current copy means that the backup of the old one was already complete.
        if (kept == "new kept") {
            EXPECT_EQ(keptBackup, "old kept");
        }
        // No backup at all is accepted, but by the check above not once the current copy is the
        // new one.
        EXPECT_TRUE(keptBackup == "older kept" || keptBackup == "old kept" || keptBackup == "(none)");
        const std::string plain = read(run + "/plain.dtc");
        EXPECT_TRUE(plain == "old plain" || plain == "new plain") << plain;
        // Every new copy not yet in place is still there.
        if (exists(run + "/made.dtc")) {
            EXPECT_EQ(read(run + "/made.dtc"), "new made");
        } else {
            EXPECT_EQ(read(run + "/made.dtn"), "new made");
        }
        if (kept == "old kept") {
            EXPECT_EQ(read(run + "/kept.dtn"), "new kept");
        }
        if (plain == "old plain") {
            EXPECT_EQ(read(run + "/plain.dtn"), "new plain");
        }
        // The version rose before any file changed, and its file is whole.
        const bool changed = kept != "old kept" || plain != "old plain" || exists(run + "/made.dtc");
        // A kill right after the raise leaves the version file with no file changed yet. That is
        // allowed, but what the file says must be complete.
        if (changed || hasVersionFile(run)) {
            EXPECT_EQ(sequence(run.c_str()), "00000002");
        }
        if (finished) {
            EXPECT_EQ(kept, "new kept");
            EXPECT_EQ(plain, "new plain");
            EXPECT_EQ(read(run + "/made.dtc"), "new made");
        }
        // The child's commit did not change the parent's level, which still lists this round's
        // files. Abandoning empties it and deletes new copies left on disk before the next round.
        db_abandon_cache_(p1, 0);
    }
}

TEST_F(CacheCommitTest, ACommitWaitsForALockHeldByAnotherConnection) {
    put("/proj/a.dtc", "old a");
    writeCached(p1, "/proj/a.dt", "new a");
    writeCached(p1, "/proj/b.dt", "new b");
    // Even a shared claim of another connection holds the commit up.
    hold(p2, "/proj/b.dt", ClaimShared);
    hooks.takeEvents();

    // A commit that has to wait returns null as a finished one does; db_cache_commit_waits tells
    // the two apart.
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_TRUE(db_cache_commit_waits(p1));
    EXPECT_EQ(hooks.cache[p1].state, StateWaitLock);
    EXPECT_EQ(hooks[1].deadline, Start + LockWaitSeconds);
    // a.dt is free, but no file is renamed until the locks for all of them are held, so the commit
    // does not take effect by halves.
    EXPECT_EQ(read("/proj/a.dtc"), "old a");
    EXPECT_TRUE(exists("/proj/b.dtn"));

    // Run again before the grant: still waiting, nothing renamed.
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_EQ(read("/proj/a.dtc"), "old a");

    ASSERT_EQ(serv_removeLock(p2, "/proj/b.dt", ClaimShared, 1), nullptr);
    // The release wakes the connection, but the grant does not commit by itself: the close has to
    // be called again.
    EXPECT_EQ(hooks.takeEvents().back(), "grant P1");
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_FALSE(db_cache_commit_waits(p1));
    EXPECT_EQ(read("/proj/a.dtc"), "new a");
    EXPECT_EQ(read("/proj/b.dtc"), "new b");
    EXPECT_TRUE(hooks[1].held.empty());
    EXPECT_EQ(serv_findLockResource("/proj/b.dt"), nullptr);
}

TEST_F(CacheCommitTest, ANameTheConnectionHoldsIsCommittedUnderThatHold) {
    writeCached(p1, "/proj/a.dt", "new a");
    // A shared hold is enough when it is the connection's own: the commit does not queue behind
    // it.
    hold(p1, "/proj/a.dt", ClaimShared);

    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_FALSE(db_cache_commit_waits(p1));
    EXPECT_EQ(read("/proj/a.dtc"), "new a");
    // The hold is the connection's own and stays.
    ASSERT_EQ(hooks[1].held.size(), 1u);
    // The count is 1 as before, so the commit neither used up the hold nor left a claim of its own
    // on top.
    EXPECT_EQ(hooks[1].held.begin()->second->useCount, 1);
    EXPECT_NE(serv_findLockResource("/proj/a.dt"), nullptr);
}

TEST_F(CacheCommitTest, ACommitWaitOfTenMinutesGivesUpAndLosesNothing) {
    put("/proj/a.dtc", "old a");
    writeCached(p1, "/proj/a.dt", "new a");
    writeCached(p1, "/proj/b.dt", "new b");
    hold(p2, "/proj/a.dt", ClaimExclusive);
    ASSERT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    ASSERT_TRUE(db_cache_commit_waits(p1));
    hooks.takeEvents();

    clock = Start + CommitWaitLimitSeconds - 1;
    // One second short of the limit nothing happens; at the limit itself, tried next, the wait
    // ends.
    db_cache_commit_timeouts();
    EXPECT_TRUE(hooks.takeEvents().empty());

    clock = Start + CommitWaitLimitSeconds;
    db_cache_commit_timeouts();
    // Giving up looks like a grant: the connection is woken, and its next close returns the
    // message instead of committing.
    EXPECT_EQ(hooks.takeEvents(), std::vector<std::string>{"grant P1"});
    EXPECT_EQ(db_close_cache_(p1, 0, ""), String_Cache_Commit_Wait_Limit_Mess_EN_PRIVATE);

    EXPECT_FALSE(db_cache_commit_waits(p1));
    EXPECT_EQ(hooks.cache[p1].state, StateRunning);
    EXPECT_EQ(read("/proj/a.dtc"), "old a");
    EXPECT_EQ(read("/proj/a.dtn"), "new a");
    EXPECT_EQ(read("/proj/b.dtn"), "new b");
    // The level keeps its entries and the new copies are still on disk, so the commit could be
    // tried again.
    EXPECT_FALSE(db_cache_is_empty(p1));
    // Its claims were given back: the other connection's release grants
    // nobody and frees both names.
    EXPECT_TRUE(hooks[1].held.empty());
    EXPECT_EQ(serv_findLockResource("/proj/b.dt"), nullptr);
    hooks.takeEvents();
    ASSERT_EQ(serv_removeLock(p2, "/proj/a.dt", ClaimExclusive, 1), nullptr);
    EXPECT_TRUE(hooks.takeEvents().empty());
    EXPECT_EQ(serv_findLockResource("/proj/a.dt"), nullptr);
}

// A waiting commit is passed over by the time-out walk; it must not hold up
// the time-out of the lock requests queued behind it.
TEST_F(CacheCommitTest, ALockRequestQueuedBehindAWaitingCommitStillTimesOut) {
    writeCached(p1, "/proj/a.dt", "new a");
    hold(p2, "/proj/a.dt", ClaimExclusive);
    ASSERT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    ASSERT_TRUE(db_cache_commit_waits(p1));
    // Marks the wait of this connection as that of a commit, which serv_ProcessLockTimeouts passes
    // over.
    hooks[1].commitPending = true;  // the loop's deferred commit
    Process* p3 = hooks.connect().process();
    // Starts as true, so that false below can come from the call alone.
    bool acquired = true;
    ASSERT_EQ(serv_addLock(p3, "/proj/a.dt", ClaimExclusive, acquired), nullptr);
    ASSERT_FALSE(acquired);
    hooks.takeEvents();

    // Both waits began at Start and have now lasted equally long, yet the lock request alone is
    // timed out.
    clock = Start + LockWaitSeconds;
    serv_ProcessLockTimeouts();
    EXPECT_EQ(hooks.takeEvents(), std::vector<std::string>{"timeout P3"});
    EXPECT_TRUE(hooks[3].held.empty());
    // The commit still waits and is granted when the holder lets go.
    EXPECT_TRUE(db_cache_commit_waits(p1));
    ASSERT_EQ(serv_removeLock(p2, "/proj/a.dt", ClaimExclusive, 1), nullptr);
    EXPECT_EQ(hooks.takeEvents(), std::vector<std::string>{"grant P1"});
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_EQ(read("/proj/a.dtc"), "new a");
    // TearDown gives up the locks of p1 and p2 and knows nothing of this third connection.
    serv_abandonAllLocks(p3);
}

TEST_F(CacheCommitTest, ANewCopyBelongsToTheFirstLevelUntilThatLevelIsDone) {
    const std::string a = full("/proj/a.dt");
    writeCached(p1, "/proj/a.dt", "p1's");
    hooks.takeEvents();
    EXPECT_FALSE(db_new_copy_wait(p1, a)) << "its own connection never waits";
    // The call does more than answer: it also puts the asking connection into the wait, with a
    // deadline.
    EXPECT_TRUE(db_new_copy_wait(p2, a));
    EXPECT_EQ(hooks.takeEvents(), std::vector<std::string>{"wait P2"});
    EXPECT_EQ(hooks[2].deadline, Start + LockWaitSeconds);
    // db_disk_copy_wait takes a name as it is on disk and drops the last letter: c, n and b lead
    // to a.dt. Another ending, or a name without one, belongs to no cached file and causes no
    // wait.
    for (const char* suffix : {"c", "n", "b"}) EXPECT_TRUE(db_disk_copy_wait(p2, a + suffix)) << suffix;
    EXPECT_FALSE(db_disk_copy_wait(p2, a + "x"));
    EXPECT_FALSE(db_disk_copy_wait(p2, a));
    EXPECT_FALSE(db_new_copy_wait(p2, full("/proj/b.dt")));
    // A level below that wrote the file first owns its copy until it is done.
    db_init_cache_(p1, 1);
    writeCached(p1, "/proj/a.dt", "p1's again");
    ASSERT_EQ(db_close_cache_(p1, 1, ""), nullptr);
    // The inner commit has put its text in place, but the outer level wrote the file first and so
    // still owns it.
    EXPECT_TRUE(db_new_copy_wait(p2, a));
    db_abandon_cache_(p1, 1);
    hooks.takeEvents();

    // Each way a level ends frees its new copies and wakes the waiter once.
    const struct {
        const char* title;
        std::function<void()> end;
    } ends[] = {
        {"commit", [&] { ASSERT_EQ(db_close_cache_(p1, 1, ""), nullptr); }},
        {"abandon", [&] { db_abandon_cache_(p1, 1); }},
        {"the connection ends", [&] { db_clear_cache_(p1); }},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.title);
        db_init_cache_(p1, 1);
        writeCached(p1, "/proj/a.dt", "p1's");
        ASSERT_TRUE(db_new_copy_wait(p2, a));
        hooks.takeEvents();
        end.end();
        // Exactly one event: the waiter is taken off the list as it is woken. The call after it
        // shows that the file is free.
        EXPECT_EQ(hooks.takeEvents(), std::vector<std::string>{"grant P2"});
        EXPECT_FALSE(db_new_copy_wait(p2, a));
    }

    // A wait that runs out is answered as a lock wait is.
    writeCached(p1, "/proj/a.dt", "p1's");
    ASSERT_TRUE(db_new_copy_wait(p2, a));
    hooks.takeEvents();
    clock = Start + LockWaitSeconds - 1;
    // As with the commit's limit, the deadline itself counts as run out and the second before it
    // does not.
    db_new_copy_timeouts();
    EXPECT_TRUE(hooks.takeEvents().empty());
    clock = Start + LockWaitSeconds;
    db_new_copy_timeouts();
    EXPECT_EQ(hooks.takeEvents(), std::vector<std::string>{"timeout P2"});
    EXPECT_EQ(db_close_cache_(p1, 0, ""), nullptr);
    EXPECT_TRUE(hooks.takeEvents().empty()) << "a timed-out waiter is not woken again";
}

// ---- the cache-level scope ----

TEST_F(CacheCommitTest, AScopeCommitsOnSuccessAndAbandonsOtherwise) {
    {
        DatabaseCache scope("counter", __FILE__, __LINE__, 1, p1);
        // An open scope makes itself the current one; after both blocks there is none.
        EXPECT_EQ(DatabaseCache::getDBCache(), &scope);
        writeCached(p1, "/proj/kept.dt", "kept", CachePolicyCachedWithBackup);
        // Marks the scope for committing; the commit itself runs when the block ends. The second
        // scope lacks this call, so its end abandons the level.
        scope.success();
    }
    {
        DatabaseCache scope("counter", __FILE__, __LINE__, 1, p1);
        writeCached(p1, "/proj/dropped.dt", "dropped", CachePolicyCachedWithBackup);
    }
    EXPECT_EQ(DatabaseCache::getDBCache(), nullptr);
    EXPECT_EQ(read("/proj/kept.dtc"), "kept");
    EXPECT_FALSE(exists("/proj/dropped.dtn"));
    EXPECT_FALSE(exists("/proj/dropped.dtc"));
    EXPECT_EQ(db_cache_depth(p1), 0);
}

// Notes its number in the test's list when it is run. The list is held by reference and has to
// outlive the scope the command is attached to.
struct Counted : DatabaseCache::Command {
    explicit Counted(std::vector<int>& log, int number) : log(log), number(number) {}
    void run() override { log.push_back(number); }
    std::vector<int>& log;
    int number;
};

TEST_F(CacheCommitTest, AttachedCommandsRunNewestFirstAfterACommitOnly) {
    std::vector<int> ran;
    {
        DatabaseCache scope("c", __FILE__, __LINE__, 1, p1);
        scope.attach(std::make_unique<Counted>(ran, 1));
        scope.attach(std::make_unique<Counted>(ran, 2));
        // Commits at once, before the scope ends, and runs the commands in reverse order of
        // attaching, which gives 2, 1.
        EXPECT_EQ(scope.close(), nullptr);
    }
    {
        DatabaseCache scope("c", __FILE__, __LINE__, 1, p1);
        scope.attach(std::make_unique<Counted>(ran, 3));
    }
    // The second scope was neither closed nor marked as a success, so its command is dropped and 3
    // does not appear.
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
}

TEST_F(CacheCommitTest, AScopeWhoseCommitMustWaitIsDeferredToTheLoop) {
    hold(p2, "/proj/n.dt", ClaimShared);
    {
        DatabaseCache scope("counter", __FILE__, __LINE__, 1, p1);
        writeCached(p1, "/proj/n.dt", "7", CachePolicyCachedWithBackup);
        // Null although nothing is committed yet: the commit has been handed to the loop. The end
        // of the scope must then leave the level alone, which the depth of 1 below confirms.
        EXPECT_EQ(scope.close(), nullptr);
    }
    EXPECT_EQ(hooks.cache[p1].deferrals, 1);
    // The wish to drop the level after the commit goes along with the deferral.
    EXPECT_EQ(hooks.cache[p1].deferredSave, 1u);
    // The handler goes on running; the loop's run of the deferred commit waits.
    EXPECT_EQ(hooks.cache[p1].state, StateRunning);
    EXPECT_EQ(db_cache_depth(p1), 1);
    // The test plays the loop here: first a run that finds the lock held and waits, then one after
    // the release that commits.
    EXPECT_EQ(db_close_cache_(p1, 1, ""), nullptr);
    EXPECT_EQ(hooks.cache[p1].state, StateWaitLock);

    ASSERT_EQ(serv_removeLock(p2, "/proj/n.dt", ClaimShared, 1), nullptr);
    EXPECT_EQ(db_close_cache_(p1, 1, ""), nullptr);
    EXPECT_EQ(read("/proj/n.dtc"), "7");
    EXPECT_EQ(db_cache_depth(p1), 0);
}

TEST_F(CacheCommitTest, AScopeThatCannotDeferAbandonsAndFails) {
    put("/proj/n.dtc", "6");
    hold(p2, "/proj/n.dt", ClaimShared);
    // There is room for one deferred operation, so the commit can neither run now nor be put off.
    hooks.cache[p1].pending = true;  // a deferred operation is already there
    {
        DatabaseCache scope("counter", __FILE__, __LINE__, 1, p1);
        writeCached(p1, "/proj/n.dt", "7", CachePolicyCachedWithBackup);
        // Here the close does fail, and the level is abandoned: the new copy goes and the current
        // one keeps its 6.
        EXPECT_EQ(scope.close(), String_Cache_Commit_Locked_Out_Mess_EN_PRIVATE);
    }
    EXPECT_EQ(hooks.cache[p1].deferrals, 0);
    EXPECT_EQ(hooks.cache[p1].state, StateRunning);
    EXPECT_EQ(read("/proj/n.dtc"), "6");
    EXPECT_FALSE(exists("/proj/n.dtn"));
    EXPECT_EQ(db_cache_depth(p1), 0);
    EXPECT_TRUE(hooks[1].held.empty());
    hooks.takeEvents();
    ASSERT_EQ(serv_removeLock(p2, "/proj/n.dt", ClaimShared, 1), nullptr);
    // The release finds nobody to grant to, so the failed commit left no request in the queue.
    EXPECT_TRUE(hooks.takeEvents().empty());
}

}  // namespace
