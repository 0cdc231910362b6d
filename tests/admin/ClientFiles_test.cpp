// The client's file operations and log as the real user: the regular-file
// check of a read open, and files made by a program whose effective user
// differs from its real user belong to the real user.
#include "general/UserFileOperations.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "admin/RealUser.h"
#include "general/AccessModes.h"
#include "general/Logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

// The ids are saved at a program's first switch, so each test switches in a
// child of its own.
TEST(ClientFiles, AReadOpenAsTheUserRefusesWhatIsNoRegularFile) {
    testsupport::TempDir dir;
    const auto result = testsupport::runInChild([&] {
        FILE* file = nullptr;
        const char* failure = sys_unix_open_file(dir.path().c_str(), SRead, &file, 1);
        if (failure) std::fprintf(stderr, "%s", failure);
        if (file) _exit(10);
        // Without the flag the type is not checked.
        if (sys_unix_open_file(dir.path().c_str(), SRead, &file, 0) != nullptr || !file) _exit(11);
        std::fclose(file);
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.rfind("illegal file type\n", 0), 0u) << result.err;
}

TEST(ClientFiles, FilesAreMadeAsTheRealUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child with another real user";
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string log = dir.file("client.log");
    const std::string made = dir.file("made");
    constexpr uid_t Nobody = 65534;
    const auto result = testsupport::runInChild([&] {
        if (setreuid(Nobody, 0) != 0) _exit(10);
        if (Debug::Logger::getLogger().start(log.c_str(), 1) != nullptr) _exit(11);
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "as the real user");
        if (sys_unix_create_directory(made.c_str(), nullptr, 1) != nullptr) _exit(12);
        // Back to the effective user after each operation.
        if (geteuid() != 0 || savedRealUser() != Nobody) _exit(13);
    });
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, Nobody);
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, Nobody);
    EXPECT_NE(testsupport::TempDir::read(log).find("as the real user"), std::string::npos);
}

}  // namespace
