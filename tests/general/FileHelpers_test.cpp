// Whole-file reads with line-end normalisation, file writes, temporary file
// names, the UTF-8 byte order mark and UTF-16 surrogate classes.
#include "general/FileHelpers.h"

#include "general/InternedStrings.h"
#include "general/StringFunctions.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using testing::MatchesRegex;

namespace {

// The text read_file gives, or "(null)".
std::string readText(const std::string& path, unsigned checkType = 0) {
    // HeapText owns the buffer from read_file. The text is read as a C string, so it ends at the
    // first zero byte.
    HeapText text(read_file(path.c_str(), checkType));
    return text ? std::string(text.get()) : "(null)";
}

bool exists(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a dangling link also counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

TEST(ReadFile, LineEndsNormalised) {
    testsupport::TempDir dir;
    struct Case {
        std::string content;
        std::string expected;
    };
    // A carriage return goes when a line feed follows it or when it ends the file; elsewhere it
    // stays. In "a\r\r\nb" only the second one belongs to a pair, so "a\r\nb" remains. The last
    // row passes a length because the literal would otherwise end at its zero byte.
    for (const Case& c : {Case{"a\r\nb\rc\r", "a\nb\rc"}, Case{"", ""}, Case{"\r", ""}, Case{"\r\n", "\n"},
                          Case{"a\r\r\nb", "a\r\nb"}, Case{"a\r\rb", "a\r\rb"}, Case{"no ends", "no ends"},
                          Case{"x\n\n", "x\n\n"}, Case{std::string("nul\0byte", 8), "nul"}}) {
        std::string path = dir.write("file", c.content);
        EXPECT_EQ(readText(path), c.expected) << testing::PrintToString(c.content);
    }
    // An empty file gives an empty text, not null, so callers can tell it from a failure.
    HeapText empty(read_file(dir.write("empty", "").c_str(), 1));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_STREQ(empty.get(), "");
}

TEST(ReadFile, FailuresGiveNull) {
    testsupport::TempDir dir;
    EXPECT_EQ(readText(dir.file("missing")), "(null)");
    EXPECT_EQ(readText(dir.write("plain", "x") + "/below"), "(null)");  // ENOTDIR
    EXPECT_EQ(readText(dir.path(), 1), "(null)");                        // not a regular file
    EXPECT_EQ(readText(dir.path(), 0), "(null)");                        // EISDIR on reading
}

TEST(WriteFile, CreatesTruncatesAndNormalisesThePath) {
    testsupport::TempDir dir;
    std::string path = dir.file("out.txt");
    // Line ends are written as given; only reading normalises them.
    EXPECT_TRUE(write_file(path.c_str(), "first text, longer\r\n", 0));
    EXPECT_EQ(testsupport::TempDir::read(path), "first text, longer\r\n");
    // The shorter text must leave no tail of the first one.
    EXPECT_TRUE(write_file(path.c_str(), "second", 0));
    EXPECT_EQ(testsupport::TempDir::read(path), "second");

    EXPECT_TRUE(write_file(dir.file("empty").c_str(), "", 0));
    EXPECT_TRUE(exists(dir.file("empty")));
    EXPECT_EQ(testsupport::TempDir::read(dir.file("empty")), "");

    std::string backslashed = dir.path() + "\\\\sub.txt";
    EXPECT_TRUE(write_file(backslashed.c_str(), "via backslash", 0));
    EXPECT_EQ(testsupport::TempDir::read(dir.file("sub.txt")), "via backslash");
}

TEST(WriteFile, FailuresGiveFalse) {
    testsupport::TempDir dir;
    EXPECT_FALSE(write_file(dir.file("missing/out.txt").c_str(), "x", 0));  // ENOENT
    EXPECT_FALSE(write_file(dir.path().c_str(), "x", 0));                   // EISDIR
    // /dev/full opens normally and refuses the data, so the write itself has to be checked, not
    // just the opening.
    EXPECT_FALSE(write_file("/dev/full", "no room", 0));                     // ENOSPC
    EXPECT_FALSE(write_file(nullptr, "x", 0));
}

std::string tempName(const char* directory, const char* prefix, unsigned useDefault) {
    // The name is copied out before its interned string is released. Failure has to show as an
    // empty text, since a std::string cannot be built from null.
    InternedString name(TempFileName(directory, prefix, useDefault));
    return name.get();
}

TEST(TempFileName, NamesInTheGivenOrDefaultDirectory) {
    testsupport::TempDir dir;
    // The slash already present must not be doubled in the name.
    const std::string withSlash = dir.path() + "/";
    std::string name = tempName(withSlash.c_str(), "ar", 0);
    EXPECT_THAT(name, MatchesRegex(dir.path() + "/ar[A-Za-z0-9]{6}"));
    // Only a name is handed out; no file is left under it.
    EXPECT_FALSE(exists(name));
    EXPECT_NE(tempName(dir.path().c_str(), "ar", 0), name);
    EXPECT_THAT(tempName(dir.path().c_str(), "sa", 0), MatchesRegex(dir.path() + "/sa[A-Za-z0-9]{6}"));

    EXPECT_THAT(tempName(nullptr, nullptr, 0), MatchesRegex("/tmp/TOLVA[A-Za-z0-9]{6}"));
    // The default flag overrides the given directory, and an empty prefix is replaced like a null
    // one.
    EXPECT_THAT(tempName(dir.path().c_str(), "", 1), MatchesRegex("/tmp/TOLVA[A-Za-z0-9]{6}"));
    EXPECT_THAT(tempName("", "ar", 0), MatchesRegex("/tmp/ar[A-Za-z0-9]{6}"));
}

TEST(TempFileName, EmptyWhenNoNameCanBeMade) {
    testsupport::TempDir dir;
    std::string file = dir.write("plain", "x");
    EXPECT_EQ(tempName(file.c_str(), "ar", 0), "");  // ENOTDIR
    // Directory, slash, two prefix characters and six generated ones come to TempFileNameRoom + 1
    // characters, too many for the room.
    const std::string longDirectory(TempFileNameRoom - 8, 'd');
    EXPECT_EQ(tempName(longDirectory.c_str(), "ar", 0), "");
    // A name of exactly the room's length less its terminator still fits.
    std::string fits;
    while (fits.size() < static_cast<size_t>(TempFileNameRoom - 10)) fits += "/d";
    // Slash, prefix and generated part add 9 to a directory of room - 10, giving room - 1. The
    // test never creates this directory, yet a name is expected. One more prefix character takes
    // the terminator's place.
    EXPECT_EQ(tempName(fits.c_str(), "ab", 0).size(), static_cast<size_t>(TempFileNameRoom - 1));
    EXPECT_EQ(tempName(fits.c_str(), "abc", 0), "");

    char out[TempFileNameRoom];
    // These two variants write the name into out and return null on success or an error text on
    // failure.
    EXPECT_STREQ(TempFileNameSafe(file.c_str(), "ar", out, 0), "unable to get a temporary file");
    EXPECT_STREQ(TempFileNameShort(longDirectory.c_str(), "ar", out, 0), "unable to get a temporary file");
    // A missing output buffer is reported with the same text as any other failure.
    EXPECT_STREQ(TempFileNameSafe(dir.path().c_str(), "ar", nullptr, 0), "unable to get a temporary file");
    ASSERT_EQ(TempFileNameSafe(dir.path().c_str(), "ar", out, 0), nullptr);
    EXPECT_THAT(std::string(out), MatchesRegex(dir.path() + "/ar[A-Za-z0-9]{6}"));
    ASSERT_EQ(TempFileNameShort(dir.path().c_str(), nullptr, out, 0), nullptr);
    EXPECT_THAT(std::string(out), MatchesRegex(dir.path() + "/TOLVA[A-Za-z0-9]{6}"));
}

TEST(Utf8Header, ThreeBytesOfTheByteOrderMark) {
    testsupport::TempDir dir;
    std::string path = dir.file("bom");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(WriteUTF8Header(file), 3);
    // Text written after the mark shows that the header leaves the stream right behind its three
    // bytes.
    std::fputs("x", file);
    std::fclose(file);
    EXPECT_EQ(testsupport::TempDir::read(path), "\xEF\xBB\xBFx");
    EXPECT_EQ(WriteUTF8Header(nullptr), 0);
}

TEST(Utf16Surrogate, Classes) {
    struct Case {
        wchar_t c;
        int expected;
    };
    // The rows sit on both edges of each range: 1 for D800 to DBFF, 2 for DC00 to DFFF. 0x1D800
    // has the low 16 bits of a surrogate and must not be cut down to them.
    for (const Case& c : {Case{0xD7FF, 0}, Case{0xD800, 1}, Case{0xDBFF, 1}, Case{0xDC00, 2}, Case{0xDFFF, 2},
                          Case{0xE000, 0}, Case{L'a', 0}, Case{0x1D800, 0}}) {
        EXPECT_EQ(isUTF16Surrogate(c.c), c.expected) << std::hex << static_cast<long>(c.c);
    }
}

TEST(ReadFileWhole, NotSupported) {
    testsupport::TempDir dir;
    // Recognisable starting values show that the refused call leaves both output arguments alone.
    void* data = &dir;
    unsigned long length = 7;
    EXPECT_FALSE(readFile(dir.write("f", "x").c_str(), data, length));
    EXPECT_EQ(data, &dir);
    EXPECT_EQ(length, 7u);
}

}  // namespace
