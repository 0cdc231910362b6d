// Database file operations on real files: the copy each cache policy
// touches, mode identity, hostile paths, deletes under a policy, existence
// and identity tests, parent directories, locks, and directory trees copied
// and deleted by child jobs.
#include "database/DatabaseFileOperations.h"

#include "database/CacheLevels.h"
#include "database/DatabaseMessages.h"
#include "database/DirectoryJobs.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "tests/database/FakeCacheHooks.h"
#include "tests/database/FakeConnections.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using testsupport::TempDir;
using TolvadProtocol::CacheEntryBackup;
using TolvadProtocol::ChildJob;
using TolvadProtocol::ClaimShared;
using TolvadProtocol::db_check_files_are_identical;
using TolvadProtocol::db_fclose;
using TolvadProtocol::db_fcdelete;
using TolvadProtocol::db_fcopen_proc;
using TolvadProtocol::db_fcopy;
using TolvadProtocol::db_fcopy_dir;
using TolvadProtocol::db_fcopy_dir_contents;
using TolvadProtocol::db_fdeletedir_proc;
using TolvadProtocol::db_fexists;
using TolvadProtocol::db_flock_proc;
using TolvadProtocol::db_fmkdir;
using TolvadProtocol::db_fopen;
using TolvadProtocol::db_fread;
using TolvadProtocol::db_frename;
using TolvadProtocol::db_funlock_proc;
using TolvadProtocol::db_fwrite;
using TolvadProtocol::db_open_query;
using TolvadProtocol::db_sys_file_open;
using TolvadProtocol::Process;
using TolvadProtocol::serv_abandonAllLocks;
using TolvadProtocol::serv_addLock;
using TolvadProtocol::serv_disposeFileList;
using TolvadProtocol::serv_disposeLockList;
using TolvadProtocol::serv_initFileList;
using TolvadProtocol::serv_initLockList;
using TolvadProtocol::setChildStarter;

const std::string InvalidPath = "Invalid path";
const std::string DatabaseError = "database error";
// Deletes make no handle.
TolvadProtocol::DBFILE** const NoHandle = nullptr;

// Building a std::string from a null pointer is undefined, so success becomes the visible text
// "(null)". That lets every failure be compared by content, and an unexpected success shows up in
// the test output.
std::string text(const char* failure) { return failure ? failure : "(null)"; }

class FileOperationsTest : public testing::Test {
protected:
    // Each test gets its own connection. The cache-aware calls take this process because a cached
    // write is entered in that process's cache levels.
    void SetUp() override { process = connections.connect().process(); }
    void TearDown() override { Debug::Logger::getLogger().reset(); }

    std::string full(const std::string& name) const { return dir.file(name); }
    std::string put(const std::string& name, const std::string& content) const { return dir.write(name, content); }
    // Asks the system layer directly, because db_fexists is itself under test here and refuses
    // some paths.
    bool exists(const std::string& name) const { return sys_unix_file_exists(full(name).c_str()); }

    // Opens, writes and closes; the open's failure text, or null.
    std::string writeThrough(const std::string& name, const char* mode, cachePolicy policy, const std::string& bytes) {
        TolvadProtocol::DBFILE* file = nullptr;
        const char* failure = db_fcopen_proc(full(name).c_str(), mode, &file, process, policy);
        if (failure) return failure;
        // The handle reports the name that was asked for, even when the bytes go to a copy with a
        // suffix such as file.dtn.
        EXPECT_EQ(file->getFullFilename(), full(name));
        int put = 0;
        EXPECT_EQ(db_fwrite(file, static_cast<int>(bytes.size()), bytes.data(), &put), nullptr);
        EXPECT_EQ(db_fclose(file), nullptr);
        // Success is the empty string here, so callers compare with "" and a failed open shows its
        // message in the mismatch.
        return "";
    }

    // Returns the content, or the failure text in its place, so one comparison covers both. A
    // single read of at most 200 bytes is enough for the short contents used here.
    std::string readThrough(const std::string& name, cachePolicy policy) {
        TolvadProtocol::DBFILE* file = nullptr;
        const char* failure = db_fcopen_proc(full(name).c_str(), SRead, &file, process, policy);
        if (failure) return text(failure);
        char buffer[200];
        int got = 0;
        EXPECT_EQ(db_fread(file, sizeof buffer, buffer, &got), nullptr);
        EXPECT_EQ(db_fclose(file), nullptr);
        // The buffer is not terminated, so the string is cut by the count the read reported.
        // Asking for 200 bytes and getting 7 is no failure.
        return std::string(buffer, got);
    }

    // Members are destroyed in reverse order, so the directory outlives both fakes. The process
    // pointer stays null until SetUp has connected.
    TempDir dir;
    testsupport::FakeConnectionHooks connections;
    testsupport::FakeCacheHooks cache;
    Process* process = nullptr;
};

TEST_F(FileOperationsTest, EachPolicyOpensItsCopy) {
    // A cached write goes to the new copy and enters the file in the level.
    EXPECT_EQ(writeThrough("file.dt", SWrite, CachePolicyCached, "new"), "");
    EXPECT_EQ(TempDir::read(full("file.dtn")), "new");
    ASSERT_NE(cache[process].levels, nullptr);
    ASSERT_NE(cache[process].levels->head, nullptr);
    // The entry carries the bare name without a copy suffix, and its flags stay 0 because the
    // plain cached policy asks for no backup.
    EXPECT_EQ(std::string(cache[process].levels->head->name), full("file.dt"));
    EXPECT_EQ(cache[process].levels->head->flags, 0u);

    // The current copy is put in place by hand. file.dtn still holds "new", so reading "current"
    // proves that a cached read takes file.dtc and ignores the pending copy, even for the process
    // that wrote it.
    put("file.dtc", "current");
    EXPECT_EQ(readThrough("file.dt", CachePolicyCached), "current");
    // An append goes straight to the current copy instead of starting a new one: "current" plus
    // "+" gives "current+" in file.dtc.
    EXPECT_EQ(writeThrough("file.dt", SAppend, CachePolicyCachedWithBackup, "+"), "");
    EXPECT_EQ(TempDir::read(full("file.dtc")), "current+");

    EXPECT_EQ(writeThrough("plain", SWrite, CachePolicyPlain, "plain"), "");
    EXPECT_EQ(TempDir::read(full("plain")), "plain");
    EXPECT_EQ(readThrough("plain", CachePolicyPlain), "plain");

    EXPECT_EQ(writeThrough("kept.dt", SWriteBinary, CachePolicyCachedWithBackup, "b"), "");
    // The entry for kept.dt now stands at the head, in front of the one for file.dt, and its flags
    // hold the backup bit and nothing else.
    EXPECT_EQ(cache[process].levels->head->flags, CacheEntryBackup);
    // The query open reads the current copy too, without the path check.
    TolvadProtocol::DBFILE* query = nullptr;
    ASSERT_EQ(db_open_query(full("file.dt").c_str(), &query, process), nullptr);
    EXPECT_EQ(db_fclose(query), nullptr);
}

TEST_F(FileOperationsTest, ModesAreRecognisedByIdentity) {
    // A local array has its own address, so it is a different pointer from SWrite whatever its
    // letters are. Modes must be passed as the shared constants; an equal spelling is refused.
    char privateWrite[] = "w";
    TolvadProtocol::DBFILE* file = nullptr;
    EXPECT_EQ(text(db_fcopen_proc(full("file.dt").c_str(), privateWrite, &file, process, CachePolicyCached)),
              DatabaseError);
    // Without a connection there is no cache level to enter a write in.
    EXPECT_EQ(text(db_fopen(full("file.dt").c_str(), SWrite, &file)), DatabaseError);
    EXPECT_EQ(text(db_fcopen_proc(full("file.dt").c_str(), SWrite, &file, nullptr, CachePolicyCached)),
              DatabaseError);
    // All three refusals came before any file was created, so no new copy is left behind.
    EXPECT_FALSE(exists("file.dtn"));

    // Reading needs no connection, since it enters nothing in a level. With just file.dtc put in
    // place, the successful open shows that db_fopen picks the current copy.
    put("file.dtc", "current");
    ASSERT_EQ(db_fopen(full("file.dt").c_str(), SRead, &file), nullptr);
    EXPECT_EQ(db_fclose(file), nullptr);
}

TEST_F(FileOperationsTest, DeletesFollowThePolicy) {
    // The delete mode of the cache-aware open: a missing current copy fails.
    const char* failure = db_fcopen_proc(full("gone.dt").c_str(), SDelete, NoHandle, process, CachePolicyCached);
    EXPECT_NE(text(failure).find(full("gone.dtc")), std::string::npos) << text(failure);
    // This message contains the path, so it is built at run time and the caller has to release it.
    // The text above was copied out first.
    Str_Delete_Ex(nullptr, failure);

    put("both.dtc", "c");
    put("both.dtb", "b");
    // Under the backup policy one delete removes both copies, the one ending in c and the one
    // ending in b.
    EXPECT_EQ(db_fcopen_proc(full("both.dt").c_str(), SDelete, NoHandle, process, CachePolicyCachedWithBackup),
              nullptr);
    EXPECT_FALSE(exists("both.dtc"));
    EXPECT_FALSE(exists("both.dtb"));

    // db_fcdelete takes what exists.
    put("backup.dtb", "b");
    // The current copy backup.dtc does not exist here, yet the call succeeds, unlike the delete
    // mode of the open above. The next call finds no copy at all and succeeds as well.
    EXPECT_EQ(db_fcdelete(full("backup.dt").c_str(), CachePolicyCachedWithBackup), nullptr);
    EXPECT_FALSE(exists("backup.dtb"));
    EXPECT_EQ(db_fcdelete(full("never.dt").c_str(), CachePolicyCached), nullptr);
    put("plain", "p");
    // plainc is what the cached policy would take as the current copy of plain. It must survive a
    // delete under the plain policy, which uses the name as it stands.
    put("plainc", "c");
    EXPECT_EQ(db_fcdelete(full("plain").c_str(), CachePolicyPlain), nullptr);
    EXPECT_FALSE(exists("plain"));
    EXPECT_TRUE(exists("plainc"));
}

TEST_F(FileOperationsTest, HostilePathsTouchNothing) {
    // Both the bare name and its current copy exist, so a path that got through would have
    // something to read, overwrite or delete under either policy.
    put("victim", "victim");
    put("victimc", "victim");
    // Makes the directory sub exist. Without it sub/../victim would fail to resolve anyway, and
    // the test would prove nothing.
    put("sub/keep", "");
    // The refused forms are a step up with a slash, the same with backslashes, a name that begins
    // with two dots, two dots alone, and a control character.
    const std::string hostile[] = {
        full("sub/../victim"), full("sub\\..\\victim"), full("sub/..victim"), "..", full("sub/\tvictim"),
    };
    for (const std::string& path : hostile) {
        SCOPED_TRACE(path);
        const char* name = path.c_str();
        TolvadProtocol::DBFILE* file = nullptr;
        unsigned found = 0;
        EXPECT_EQ(text(db_fcopen_proc(name, SRead, &file, process, CachePolicyCached)), InvalidPath);
        EXPECT_EQ(text(db_fcopen_proc(name, SDelete, NoHandle, process, CachePolicyPlain)), InvalidPath);
        EXPECT_EQ(text(db_sys_file_open(name, SWrite, &file)), InvalidPath);
        EXPECT_EQ(text(db_fexists(name, 0, found)), InvalidPath);
        // The form with two arguments has no way to report a failure, so a refused path reads as
        // "does not exist".
        EXPECT_FALSE(db_fexists(name, 0));
        EXPECT_EQ(text(db_fcdelete(name, CachePolicyCached)), InvalidPath);
        // Both ends of a rename are checked, so the bad path is tried once as the source and once
        // as the target.
        EXPECT_EQ(text(db_frename(name, full("taken").c_str())), InvalidPath);
        EXPECT_EQ(text(db_frename(full("victim").c_str(), name)), InvalidPath);
        EXPECT_EQ(text(db_fcopy(name, full("taken").c_str())), InvalidPath);
        EXPECT_EQ(text(db_fmkdir(name)), InvalidPath);
    }
    EXPECT_EQ(TempDir::read(full("victim")), "victim");
    EXPECT_EQ(TempDir::read(full("victimc")), "victim");
    EXPECT_FALSE(exists("taken"));

    // Two dots inside a name are no step up.
    put("a..b", "dots");
    TolvadProtocol::DBFILE* file = nullptr;
    ASSERT_EQ(db_sys_file_open(full("a..b").c_str(), SRead, &file), nullptr);
    EXPECT_EQ(db_fclose(file), nullptr);
}

TEST_F(FileOperationsTest, RenamesCopiesAndDirectories) {
    put("from", "bytes");
    EXPECT_EQ(db_fcopy(full("from").c_str(), full("copy").c_str()), nullptr);
    EXPECT_EQ(TempDir::read(full("copy")), "bytes");
    EXPECT_EQ(db_frename(full("copy").c_str(), full("moved").c_str()), nullptr);
    EXPECT_FALSE(exists("copy"));
    EXPECT_EQ(TempDir::read(full("moved")), "bytes");

    EXPECT_EQ(db_fmkdir(full("made").c_str()), nullptr);
    // The second argument selects what is looked for: 1 asks for a directory, 0 for a file. A
    // trailing slash makes no difference to a directory.
    EXPECT_TRUE(db_fexists(full("made").c_str(), 1));
    EXPECT_TRUE(db_fexists((full("made") + "/").c_str(), 1));
    EXPECT_TRUE(db_fexists(full("from").c_str(), 0));
    // A regular file is no directory: the answer is no, and no failure.
    for (const std::string& file : {full("from"), full("from") + "/"}) {
        SCOPED_TRACE(file);
        // Starts at 1 so that the 0 below shows the call really stored its answer. With a trailing
        // slash the system reports an error for a regular file, and that too must come out as a
        // plain no.
        unsigned found = 1;
        EXPECT_EQ(text(db_fexists(file.c_str(), 1, found)), "(null)");
        EXPECT_EQ(found, 0u);
    }
    EXPECT_FALSE(db_fexists(full("missing").c_str(), 0));

    // The system interface makes parent directories through db_fmkdir.
    std::string hostile = full("made/../up/file");
    EXPECT_EQ(text(createParentDirectory(hostile)), InvalidPath);
    EXPECT_FALSE(exists("up"));
    // Neither deep nor deep/er exists, so more than one level has to be made. The last component
    // is taken as the file name and is not created as a directory.
    std::string fine = full("deep/er/file");
    EXPECT_EQ(createParentDirectory(fine), nullptr);
    EXPECT_TRUE(db_fexists(full("deep/er").c_str(), 1));
}

TEST_F(FileOperationsTest, IdenticalFiles) {
    const std::string block(1000, 'x');
    struct Case {
        const char* title;
        std::string first;
        std::string second;
        bool identical;
    };
    // The lengths sit on the edges of reading by blocks. Two files of 1000 bytes end exactly at a
    // block, so the end shows up only on a further read; 1000 against 1001 bytes differ only after
    // an equal first block; the last pair differs in byte 1001.
    const Case cases[] = {
        {"two empty files", "", "", true},
        {"one full block each", block, block, true},
        {"several blocks", block + block + "tail", block + block + "tail", true},
        {"one byte more", block, block + "y", false},
        {"a difference in the second block", block + "a", block + "b", false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.title);
        put("one", entry.first);
        put("two", entry.second);
        EXPECT_EQ(db_check_files_are_identical(full("one").c_str(), full("two").c_str()), entry.identical);
    }
    // File one still exists from the last round, so the missing file is the sole reason for the
    // answer, on either side.
    EXPECT_FALSE(db_check_files_are_identical(full("one").c_str(), full("missing").c_str()));
    EXPECT_FALSE(db_check_files_are_identical(full("missing").c_str(), full("one").c_str()));
}

TEST_F(FileOperationsTest, LocksTakeTheModeTheFlagNames) {
    // Both lists must be set up before the first lock and are disposed of at the end, after the
    // locks have been abandoned.
    serv_initLockList();
    serv_initFileList();
    Process* other = connections.connect().process();
    // Flag 1 takes the lock exclusively, which the shared claim below shows by having to wait.
    EXPECT_EQ(db_flock_proc("/proj/file.dt", 1, process), nullptr);
    bool acquired = true;
    // Having to wait is no failure: the call returns null and reports the outcome through
    // acquired, which starts as true so that false proves it was set.
    ASSERT_EQ(serv_addLock(other, "/proj/file.dt", ClaimShared, acquired), nullptr);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(db_funlock_proc("/proj/file.dt", 1, process), nullptr);
    // Releasing the exclusive lock hands it to the waiter at once, so the wait is followed by the
    // grant to the second process.
    EXPECT_EQ(connections.takeEvents(), (std::vector<std::string>{"wait P2", "grant P2"}));
    // The second process now holds the granted lock and must give it up, so the next part starts
    // with an unlocked file.
    serv_abandonAllLocks(other);

    EXPECT_EQ(db_flock_proc("/proj/file.dt", 0, process), nullptr);
    EXPECT_EQ(db_flock_proc("/proj/file.dt", 0, other), nullptr);
    // The earlier events were taken above, so an empty list means that both processes got the lock
    // under flag 0 without waiting: it is shared.
    EXPECT_TRUE(connections.takeEvents().empty());
    serv_abandonAllLocks(process);
    serv_abandonAllLocks(other);
    serv_disposeLockList();
    serv_disposeFileList();
}

// ---- directory trees in child jobs ----

int lastExitStatus = -1;

// Runs the job in a forked child and notes its exit status.
const char* forkingStarter(Process*, ChildJob job, void* block) {
    // The fork gives the job a copy of the block and keeps its effects on memory out of the test
    // process. If the job returns, errno becomes the exit status, so a successful job has to leave
    // errno at 0. _exit skips the test framework's exit handlers in the child.
    const testsupport::ChildResult result = testsupport::runInChild([&] {
        job(block);
        _exit(errno);
    });
    lastExitStatus = result.exited ? result.status : -1;
    // Starting worked, so the caller sees null even when the job failed. Tests read the job's
    // outcome from lastExitStatus, where -1 means no child ran or it did not exit normally.
    return nullptr;
}

const char* failingStarter(Process*, ChildJob, void*) { return "Fork failed"; }

// The child starter is global, so it is installed for each test and cleared afterwards; otherwise
// it would carry over into tests that do not expect forks.
class DirectoryJobsTest : public FileOperationsTest {
protected:
    void SetUp() override {
        FileOperationsTest::SetUp();
        setChildStarter(forkingStarter);
        lastExitStatus = -1;
    }
    void TearDown() override {
        setChildStarter(nullptr);
        FileOperationsTest::TearDown();
    }
};

TEST_F(DirectoryJobsTest, ATreeIsCopiedAndDeletedWithExitStatusZero) {
    put("src/a.txt", "a");
    put("src/sub/b.txt", "b");
    put("src/sub/deeper/c.txt", "c");
    // The link points at a real file, so following it would produce a dst/link that the check
    // below would find.
    ASSERT_EQ(symlink(full("src/a.txt").c_str(), full("src/link").c_str()), 0);

    EXPECT_EQ(db_fcopy_dir(full("src").c_str(), full("dst").c_str(), process), nullptr);
    EXPECT_EQ(lastExitStatus, 0);
    EXPECT_EQ(TempDir::read(full("dst/a.txt")), "a");
    EXPECT_EQ(TempDir::read(full("dst/sub/b.txt")), "b");
    EXPECT_EQ(TempDir::read(full("dst/sub/deeper/c.txt")), "c");
    EXPECT_FALSE(exists("dst/link"));  // links are not followed

    EXPECT_EQ(db_fdeletedir_proc(full("dst").c_str(), process), nullptr);
    EXPECT_EQ(lastExitStatus, 0);
    EXPECT_FALSE(exists("dst"));
    EXPECT_TRUE(exists("src/a.txt"));
}

TEST_F(DirectoryJobsTest, FailuresInsideTheChildGiveANonZeroStatus) {
    put("src/a.txt", "a");
    // A copy into the tree itself would never end.
    EXPECT_EQ(db_fcopy_dir(full("src").c_str(), full("src/inner").c_str(), process), nullptr);
    EXPECT_EQ(lastExitStatus, EINVAL);
    EXPECT_FALSE(exists("src/inner"));

    // A missing source is copied as a file, which fails.
    EXPECT_EQ(db_fcopy_dir(full("nothing").c_str(), full("dst").c_str(), process), nullptr);
    EXPECT_EQ(lastExitStatus, ENOENT);
}

TEST_F(DirectoryJobsTest, ASourceDirectoryThatCannotBeOpenedIsAFailure) {
    put("src/a.txt", "a");
    // The lowered limit would stay with the process, so it is set in a child. The contents
    // function is called directly because its returned text is what matters here.
    const testsupport::ChildResult result = testsupport::runInChild([&] {
        // No descriptor can be opened: the directory cannot be read.
        const struct rlimit none = {0, 0};
        // A limit of 0 makes every later open fail, while creating a directory needs no
        // descriptor. The missing dst at the end therefore shows that the source is opened before
        // the target is made.
        setrlimit(RLIMIT_NOFILE, &none);
        const char* failure = db_fcopy_dir_contents(full("src").c_str(), full("dst").c_str());
        // The status is turned round: 0 means the expected failure was returned, 1 that the copy
        // claimed success.
        _exit(failure ? 0 : 1);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(exists("dst"));
}

TEST_F(DirectoryJobsTest, RefusalsBeforeAnyChildStarts) {
    EXPECT_EQ(text(db_fcopy_dir(nullptr, full("dst").c_str(), process)), "null directory name");
    EXPECT_EQ(text(db_fcopy_dir(full("src").c_str(), "", process)), "null directory name");
    EXPECT_EQ(text(db_fcopy_dir(full("src/../..").c_str(), full("dst").c_str(), process)), InvalidPath);
    EXPECT_EQ(text(db_fdeletedir_proc(full("src/../..").c_str(), process)), InvalidPath);
    // Still the value from SetUp, so none of the four refusals reached the starter.
    EXPECT_EQ(lastExitStatus, -1);

    setChildStarter(failingStarter);
    // The starter's own text is passed back unchanged to the caller, for copies and deletes alike.
    EXPECT_EQ(text(db_fcopy_dir(full("src").c_str(), full("dst").c_str(), process)), "Fork failed");
    EXPECT_EQ(text(db_fdeletedir_proc(full("src").c_str(), process)), "Fork failed");
    // With no starter installed the call reports a database error instead of doing the work in the
    // calling process.
    setChildStarter(nullptr);
    EXPECT_EQ(text(db_fdeletedir_proc(full("src").c_str(), process)), DatabaseError);
}

}  // namespace
