// Replacing a file whole through a temporary file beside it.
#include "general/FileReplacement.h"

#include "general/InternedStrings.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using testsupport::TempDir;

std::size_t entryCount(const std::string& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

// Returns null on success, otherwise the message of whichever of open() and commit() failed. The
// stream is closed before commit(), because until then the bytes may still sit in stdio's buffer
// and not in the temporary file.
const char* writeWhole(FileReplacement& replacement, const std::string& content) {
    FILE* stream = nullptr;
    if (const char* failure = replacement.open(&stream)) return failure;
    std::fputs(content.c_str(), stream);
    std::fclose(stream);
    return replacement.commit();
}

TEST(FileReplacement, ReplacesTheFileKeepingItsMode) {
    TempDir dir;
    std::string target = dir.write("f", "old");
    // chmod is not subject to the umask, so the old file has exactly this mode. 0640 is neither
    // 0644 nor 0600, the modes new files commonly get.
    chmod(target.c_str(), 0640);
    FileReplacement replacement(target);
    EXPECT_EQ(writeWhole(replacement, "new"), nullptr);
    EXPECT_EQ(TempDir::read(target), "new");
    struct stat info {};
    stat(target.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(FileReplacement, UncommittedOrFailedReplacementLeavesTheOldFile) {
    TempDir dir;
    std::string target = dir.write("f", "old");
    {
        // The inner scope ends without commit(), so the destructor has to remove the temporary
        // file before the checks below.
        FileReplacement abandoned(target);
        FILE* stream = nullptr;
        ASSERT_EQ(abandoned.open(&stream), nullptr);
        EXPECT_EQ(abandoned.temporaryName().rfind(target + ".tmp", 0), 0u);
        std::fputs("half", stream);
        std::fclose(stream);
    }
    EXPECT_EQ(TempDir::read(target), "old");
    EXPECT_EQ(entryCount(dir.path()), 1u) << "the temporary file is removed";

    // The hook is global and stays set until it is given null; the checks before that are EXPECTs,
    // so a failure still reaches the reset.
    setReplacementFault([](const char*, const char*) -> const char* { return "injected"; });
    {
        FileReplacement faulted(target);
        EXPECT_STREQ(writeWhole(faulted, "new"), "injected");
    }
    setReplacementFault(nullptr);
    EXPECT_EQ(TempDir::read(target), "old");
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(FileReplacement, FailuresNameThePath) {
    TempDir dir;
    FileReplacement missingDirectory(dir.file("no/such/f"));
    FILE* stream = nullptr;
    const char* failure = missingDirectory.open(&stream);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(stream, nullptr);
    EXPECT_NE(std::string(failure).find(dir.file("no/such/f")), std::string::npos) << failure;
    // This message is released by the caller, unlike the literal "injected" above.
    Str_Delete_Ex(nullptr, failure);

    std::filesystem::create_directory(dir.file("d"));
    {
        FileReplacement overDirectory(dir.file("d"));
        failure = writeWhole(overDirectory, "x");
        ASSERT_NE(failure, nullptr);
        Str_Delete_Ex(nullptr, failure);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("d")));
    // The one entry is "d" itself; a leftover temporary file would make it two.
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

}  // namespace
