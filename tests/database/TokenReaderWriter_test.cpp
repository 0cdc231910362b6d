// TokenReader and TokenWriter: what they throw, the scoped elements, the
// forms they write, and who closes the stream.
#include "database/DatabaseFileOperations.h"
#include "database/TokenKeywords.h"
#include "database/TokenReader.h"
#include "database/TokenStream.h"
#include "database/TokenWriter.h"
#include "general/StringFunctions.h"
#include "generic/Message.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrownMessages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

using testsupport::bodyOf;
using testsupport::expectThrows;
using testsupport::TempDir;

// The token functions called below, such as token_close(), take no stream argument and work on a
// shared current stream. Resetting before and after each test keeps a stream left open by one from
// reaching the next.
class TokenClassesTest : public ::testing::Test {
protected:
    void SetUp() override { token_reset(); }
    void TearDown() override { token_reset(); }
    TempDir dir;
};

// Reads the stream, keeping the parse-error reports off the test's output.
struct QuietReader {
    // The header is put in front here, so tests pass only what follows it. text is declared before
    // reader, so it is built first and outlives it. GoogleTest allows one stderr capture at a
    // time, so two of these must not be alive together; hence the separate blocks in the tests.
    explicit QuietReader(std::string body) : text("TXTDATA \n" + body), reader(text, nullptr) {
        testing::internal::CaptureStderr();
    }
    ~QuietReader() { reports = testing::internal::GetCapturedStderr(); }
    std::string text;
    TokenReader reader;
    std::string reports;
};

// ---- reading ----

TEST_F(TokenClassesTest, ReadFailuresThrowTheirNumbers) {
    {
        // The stream holds Name where Lock is demanded. The failed expect() must not consume the
        // keyword, or the complete Name element could not be read afterwards.
        QuietReader q("<Name <v> >\n");
        expectThrows<1001>([&] { q.reader.expect(T_Lock); }, "Unexpected Token", 2);
        // The token still waits.
        EXPECT_FALSE(q.reader.is(T_Lock));
        EXPECT_EQ(q.reader.expectString(T_Name), "v");
    }
    {
        QuietReader q("<Lock <Name <v> >\n");
        q.reader.expect(T_Lock);
        // The waiting token is the keyword Name, not a string. Had this failure consumed it, the
        // next call would find the string "v" and succeed instead of throwing.
        expectThrows<1001>([&] { q.reader.readString(); }, "Failed to read string", 3);
        expectThrows<1001>([&] { q.reader.readStringToHeap(); }, "Failed to read string", 3);
        expectThrows<1001>([&] { q.reader.expectEndToken(); }, "Unexpected Token", 2);
    }
    {
        // The length promises 5 characters but only "ab" follows.
        QuietReader q("<Text <5> \nab");
        expectThrows<1001>([&] { q.reader.expectText(T_Text); }, "Failed to read text", 4);
    }
    {
        // An empty text needs no block, but the element still needs its end.
        QuietReader q("<Text <0> <Name ");
        expectThrows<1001>([&] { q.reader.expectText(T_Text); }, "Unexpected Token", 2);
    }
}

TEST_F(TokenClassesTest, ReadingValues) {
    // The calls below consume this stream strictly from left to right, so each depends on the ones
    // before it.
    QuietReader q("<Lock <1> > <Shared <0> > <x> <Value <7> >\n <Name <n> >\n");
    TokenReader& r = q.reader;
    EXPECT_EQ(r.getFileName(), std::string("Memory buffer"));
    EXPECT_EQ(TokenReader::getCurrentTokenStreamFormatVersion(), 9);
    r.expect(T_Lock);
    EXPECT_TRUE(r.readBool());
    r.expectEndToken();
    r.expect(T_Shared);
    EXPECT_FALSE(r.readBool());
    // is() only looks: the end token is still there for skip() to consume.
    EXPECT_TRUE(r.is(T_EndToken));
    r.skip();  // the waiting end token
    HeapText heap(r.readStringToHeap());
    EXPECT_STREQ(heap.get(), "x");
    EXPECT_TRUE(r.is(T_Value));
    r.skip();  // the keyword
    EXPECT_EQ(r.readInteger(), 7);
    r.expectEndToken();
    EXPECT_FALSE(r.eof());
    EXPECT_EQ(r.expectString(T_Name), "n");
    // Only the newline is left. is() answers false at the end of the input and does not throw.
    EXPECT_FALSE(r.is(T_Name));
    EXPECT_TRUE(r.eof());
}

TEST_F(TokenClassesTest, AReaderOnAMissingFileIsNotOpen) {
    std::string path = dir.file("missing.dt");
    TokenReader reader(path.c_str(), true);
    ASSERT_NE(reader.getErrorStatus(), nullptr);
    // The status is the system's error text, a newline and the path.
    EXPECT_EQ(std::string(reader.getErrorStatus()), std::string(std::strerror(ENOENT)) + "\n" + path);
    // Closing a reader that never opened is no error.
    EXPECT_EQ(reader.close(), nullptr);
    EXPECT_EQ(std::string(token_read_failed()), "no file is currently open");

    TokenWriter writer(dir.file("no/such/dir").c_str(), true);
    EXPECT_NE(writer.getErrorStatus(), nullptr);
    EXPECT_EQ(writer.close(), nullptr);
}

// ---- writing ----

TEST_F(TokenClassesTest, WriterForms) {
    std::string text;
    {
        // The block ends the writer before text is compared, since the string is complete only
        // after the close.
        TokenWriter w(text, nullptr);
        {
            // Each helper writes its keyword at the current depth and then raises the depth by
            // one. No line ends in between, so Lock, Shared and the first Value share a line, with
            // 0, 1 and 2 blanks before them.
            TokenWriter::Helper outer(w, T_Lock);
            TokenWriter::Helper inner(w, T_Shared);
            w.writeBoolLn(T_Value, true);
            w.writeBoolLn(T_Value, false);
            w.writeRealLn(T_Value, 1.5f);
            // This opens an element with no end of its own. Bare values after it get no
            // indentation.
            w.writeLn(T_Name);
            w.write(3);
            w.writeInteger(-4);
            w.writeLn(5);
            // The ">" inside the string is written as "\>", so it cannot be taken for the end of
            // the value.
            w.write(std::string("s>"));
            w.writeLn(std::string(""));
            ITokenWriter& through = w;
            through.writeStringLn(T_Username, "u");
        }
        // The inner helper ended first, at depth 2, then the outer at depth 1, which leaves depth
        // 0; these calls raise it to 2 again.
        w.addIndent().addIndent();
        w.writeEndToken();
        w.writeEndTokenWithoutIndent();
        // The std::string has 5 bytes, but the text stops at the zero byte, so length 2 and "ab"
        // are written.
        w.writeText(std::string("ab\0cd", 5));
        w.writeEndTokenWithoutIndent();
    }
    EXPECT_EQ(bodyOf(text),
              "<Lock  <Shared   <Value <1> > \n"
              "  <Value <0> > \n"
              "  <Value <1.500000> > \n"
              "  <Name \n"
              "<3> <-4> <5> \n"
              "<s\\>> <> \n"
              "  <Username <u> > \n"
              "  >\n"
              " >\n"
              "  >\n"
              ">\n"
              "<2> \nab>\n");
}

TEST_F(TokenClassesTest, IndentationCannotGoBelowZero) {
    std::string text;
    TokenWriter w(text, nullptr);
    expectThrows<1000>([&] { w.removeIndent(); }, "Bad indent when writing to token file", 2);
    // This writer starts at depth 2, so two removals succeed and the third throws.
    TokenWriter indented(2);
    indented.removeIndent();
    indented.removeIndent();
    expectThrows<1000>([&] { indented.removeIndent(); }, "Bad indent when writing to token file", 2);
}

TEST_F(TokenClassesTest, ATextBlockOnAFailedStreamThrowsTheFailure) {
    token_set_compression(0);
    // On Linux this device opens normally but fails each write with ENOSPC, so the error appears
    // only once data is written out.
    TokenWriter w("/dev/full", true);
    ASSERT_EQ(w.getErrorStatus(), nullptr);
    std::string big(20000, 'x');
    expectThrows<1000>([&] { w.writeText(big); }, std::strerror(ENOSPC), 3);
    EXPECT_EQ(std::string(w.close()), std::strerror(ENOSPC));
}

TEST_F(TokenClassesTest, AStringReceivesTheStreamAtTheCloseOrPer4096Bytes) {
    std::string text;
    TokenWriter w(text, nullptr);
    w.writeStringLn(T_Name, "short");
    EXPECT_EQ(text, "");
    w.writeStringLn(T_Name, std::string(5000, 'v'));
    // Header and elements come to more than 4096 bytes but less than 8192, so exactly one full
    // block has arrived; the close delivers the rest.
    EXPECT_EQ(text.size(), 4096u);
    EXPECT_EQ(w.close(), nullptr);
    EXPECT_GT(text.size(), 5000u);
    EXPECT_EQ(text.substr(0, 8), "TXTDATA ");
}

// ---- scoped elements and lifetimes ----

TEST_F(TokenClassesTest, TheEndOfAScopedElementNeverThrows) {
    {
        QuietReader q("<Lock <Name ");
        // The helper's end finds Name instead of the end token. It must swallow that failure,
        // because an exception leaving a destructor ends the program.
        EXPECT_NO_THROW({ TokenReader::Helper lock(q.reader, T_Lock); });
    }
    std::string text;
    TokenWriter w(text, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW({
        TokenWriter::Helper lock(w, T_Lock);
        w.removeIndent();  // leaves the helper nothing to lower
    });
    // The helper raised the depth to 1 and removeIndent() took it back to 0, so the helper's own
    // lowering fails and is only reported. Fetching the output also ends the capture, which the
    // QuietReader below needs.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: lost exception"), std::string::npos);
    // Its start does.
    QuietReader q("<Name ");
    expectThrows<1001>([&] { TokenReader::Helper lock(q.reader, T_Lock); }, "Unexpected Token", 2);
}

TEST_F(TokenClassesTest, OnlyAnOwnerClosesTheStreamWhenItEnds) {
    std::string path = dir.file("kept.dt");
    DBFILE* file = nullptr;
    ASSERT_EQ(db_sys_file_open(path.c_str(), SWrite, &file), nullptr);
    {
        // The false makes this writer a borrower: its end leaves file open.
        TokenWriter borrowed(file, path.c_str(), false);
        borrowed.writeIntegerLn(T_Shared, 1);
    }
    // The stream is still open and current.
    EXPECT_EQ(token_write_failed(), nullptr);
    // This goes to the current stream, so it works only because the borrower did not close it.
    put_token_integer(0, T_Shared, 2);
    end_line();
    EXPECT_EQ(token_close(), nullptr);

    TokenReader* reader = new TokenReader(path.c_str(), true);
    // Reading 1 and then 2 shows that the writer and the free function wrote to the same file.
    EXPECT_EQ(reader->expectInteger(T_Shared), 1);
    EXPECT_EQ(reader->expectInteger(T_Shared), 2);
    // This reader owns its stream, so deleting it also closes the file; a null pointer is accepted
    // too.
    TokenReader::deleter(reader);
    TokenReader::deleter(nullptr);
    EXPECT_EQ(std::string(token_read_failed()), "no file is currently open");

    {
        TokenWriter owner(path.c_str(), true);
        owner.writeIntegerLn(T_Shared, 3);
    }
    EXPECT_EQ(std::string(token_write_failed()), "no file is currently open");
    TokenReader again(path.c_str(), true);
    // The first value is now 3, so opening the path for writing replaced the earlier contents.
    EXPECT_EQ(again.expectInteger(T_Shared), 3);
}

}  // namespace
