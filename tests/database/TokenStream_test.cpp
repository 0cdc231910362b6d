// The token-stream format and engine: the bytes written, plain and
// compressed, how streams are taken apart, nested streams, failures kept
// until the close, damaged compressed files and the parse-error backup.
#include "database/DatabaseFileOperations.h"
#include "database/TokenKeywords.h"
#include "database/TokenData.h"
#include "database/TokenReader.h"
#include "database/TokenStream.h"
#include "database/TokenWriter.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "generic/Message.h"
#include "tests/support/LocalZone.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

using testsupport::LocalZone;
using testsupport::TempDir;

// Thu Mar 15 14:05:09 2007 UTC
constexpr int64_t ExampleTime = 1173967509;
const std::string ExampleDate = "Thu Mar 15 14:05:09 2007";

// The body of the worked example: the element Lock holding the string
// element Username (a<1>b) and the integer element Shared (0).
const std::string ExampleBody = "<Lock  <Username <a\\<1\\>b> > \n <Shared <0> > \n >\n";

// The helper lives until the function returns, and nothing else here writes the last " >" of Lock.
// Its destructor must therefore add it, which is why the callers close the stream only after this
// call.
void writeExample(TokenWriter& writer) {
    TokenWriter::Helper lock(writer, T_Lock);
    writer.writeStringLn(T_Username, "a<1>b");
    writer.writeIntegerLn(T_Shared, 0);
}

// Reads the elements in the order writeExample wrote them and then closes the reader, so a caller
// must be done with it. A failed ASSERT leaves only this function, not the test that called it.
void expectExample(TokenReader& reader) {
    ASSERT_EQ(reader.getErrorStatus(), nullptr);
    EXPECT_EQ(reader.getDataFormatVersion(), 9);
    reader.expect(T_Lock);
    EXPECT_EQ(reader.expectString(T_Username), "a<1>b");
    EXPECT_EQ(reader.expectInteger(T_Shared), 0);
    reader.expectEndToken();
    // After Lock's end token only a newline is left. This probe makes the reader look past it, so
    // the eof question that follows has an answer.
    EXPECT_FALSE(reader.is(T_EndToken));
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(reader.close(), nullptr);
}

// The text decoding of the file layer, done here on its own.
std::string decodeText(const std::string& onDisk) {
    std::string text;
    // Pairs become single bytes: 01 02 gives 1A, 01 01 gives 01, and CR LF gives LF. The second
    // byte of a pair has to be skipped. Otherwise 01 01 02 would have its middle byte used twice
    // and end in 1A, where the right result is 01 02.
    for (std::string::size_type i = 0; i < onDisk.size(); ++i) {
        // For the last byte the neighbour counts as zero, which completes no pair, so a single 01
        // or CR at the end is copied as it is.
        char next = i + 1 < onDisk.size() ? onDisk[i + 1] : '\0';
        if (onDisk[i] == '\x01' && next == '\x02') {
            text += '\x1A';
            ++i;
        } else if (onDisk[i] == '\x01' && next == '\x01') {
            text += '\x01';
            ++i;
        } else if (onDisk[i] == '\r' && next == '\n') {
            text += '\n';
            ++i;
        } else {
            text += onDisk[i];
        }
    }
    return text;
}

// Inflates a whole zlib stream; fails the test when it is not one.
std::string inflateAll(const std::string& compressed) {
    // The zeroed fields give inflateInit what it requires: no input yet, and null allocator
    // pointers, which make zlib use its own allocator.
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    // zlib declares next_in without const, but inflate only reads from it, so the caller's string
    // is not changed.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string plain;
    int result = Z_OK;
    // Runs as long as inflate makes progress. Cut input ends in Z_BUF_ERROR and not in an endless
    // loop, and the check after the loop then fails the test.
    while (result == Z_OK) {
        char chunk[1024];
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        result = inflate(&zs, Z_NO_FLUSH);
        // avail_out is the unused room. An output of 2500 bytes is appended as 1024, 1024 and 452.
        plain.append(chunk, sizeof chunk - zs.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    // Input left over here would mean that bytes follow the end of the zlib stream.
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    return plain;
}

std::string deflateAtLevel1(const std::string& plain) {
    // compressBound gives the largest size the result can have. compress2 then puts the real
    // length into size, and the string is cut down to it.
    uLongf size = compressBound(plain.size());
    std::string compressed(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&compressed[0]), &size,
                        reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 1),
              Z_OK);
    compressed.resize(size);
    return compressed;
}

// This is the whole header after the 8-byte word. It can be written down as fixed text only
// because the fixture sets both the clock and the time zone. The name is the path for a file and
// "Memory Buffer" for a string.
std::string versionLine(const std::string& name) {
    return "Version:9, Build:97832 " + name + " " + ExampleDate + "\n";
}

// Values that do not compress much.
int scattered(int i) { return static_cast<int>((static_cast<uint32_t>(i) * 2654435761u) >> 1); }

// The stream settings, the clock and the logger are shared by the whole program, so the fixture
// puts them back around each test. A test that changes the compression level need not undo it.
class TokenStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_reset();
        ServerTime::reset();
        // Set after the reset, because TearDown relies on that same reset to take the time source
        // away again.
        ServerTime::setTimeSource([] { return ExampleTime; });
    }
    void TearDown() override {
        token_reset();
        ServerTime::reset();
        // A test that stops at a failed ASSERT may leave the logger writing into dir. TearDown
        // runs before the members are destroyed, so the log is let go before the directory object
        // goes.
        Debug::Logger::getLogger().reset();
    }

    // The header shows the date without naming a zone, so the expected text holds only under UTC.
    LocalZone zone{"UTC"};
    TempDir dir;
};

// ---- the worked example, byte for byte ----

TEST_F(TokenStreamTest, WorkedExampleInMemory) {
    // The writer fills this string at its close, so the string is declared first and outlives it.
    std::string text;
    TokenWriter writer(text, nullptr);
    writeExample(writer);
    EXPECT_EQ(text, "") << "a string gets nothing before the close";
    EXPECT_EQ(writer.close(), nullptr);
    EXPECT_EQ(text, "TXTDATA " + versionLine("Memory Buffer") + ExampleBody);

    TokenReader reader(text, nullptr);
    expectExample(reader);
}

TEST_F(TokenStreamTest, WorkedExampleInAPlainFile) {
    // Level 0 gives the "TXTDATA " form. Without this call the settings left by the reset would
    // compress the file, as the compressed example below shows.
    token_set_compression(0);
    std::string path = dir.file("lock.dt");
    TokenWriter writer(path.c_str(), true);
    ASSERT_EQ(writer.getErrorStatus(), nullptr);
    writeExample(writer);
    EXPECT_EQ(writer.close(), nullptr);

    // Text files end their lines with CR LF on disk.
    EXPECT_EQ(TempDir::read(path), "TXTDATA Version:9, Build:97832 " + path + " " + ExampleDate +
                                           "\r\n<Lock  <Username <a\\<1\\>b> > \r\n <Shared <0> > \r\n >\r\n");

    TokenReader reader(path.c_str(), true);
    expectExample(reader);
}

TEST_F(TokenStreamTest, WorkedExampleInACompressedFile) {
    std::string path = dir.file("lock.dt");
    TokenWriter writer(path.c_str(), true);
    writeExample(writer);
    EXPECT_EQ(writer.close(), nullptr);

    std::string onDisk = TempDir::read(path);
    ASSERT_EQ(onDisk.substr(0, 8), "BINDATA ");
    // Two layers are undone in reverse order: first the text encoding of the file, then the
    // compression. The version line is inside the compressed part, and only the 8-byte word stays
    // readable.
    EXPECT_EQ(inflateAll(decodeText(onDisk.substr(8))), versionLine(path) + ExampleBody);

    TokenReader reader(path.c_str(), true);
    expectExample(reader);
}

// Through a binary handle the zlib stream is on disk as it is: deflate at
// level 1 with zlib's default settings.
TEST_F(TokenStreamTest, WorkedExampleCompressedThroughABinaryHandle) {
    std::string path = dir.file("lock.dt");
    DBFILE* file = nullptr;
    ASSERT_EQ(db_sys_file_open(path.c_str(), SWriteBinary, &file), nullptr);
    TokenWriter writer(file, path, true);
    writeExample(writer);
    EXPECT_EQ(writer.close(), nullptr);

    std::string onDisk = TempDir::read(path);
    ASSERT_EQ(onDisk.substr(0, 8), "BINDATA ");
    // There is no decodeText here, since a binary handle changes no bytes. The comparison also
    // needs the writer to compress without flushing in between, because a sync flush would add
    // bytes that a single compress2 call does not produce.
    EXPECT_EQ(onDisk.substr(8), deflateAtLevel1(versionLine(path) + ExampleBody));

    ASSERT_EQ(db_sys_file_open(path.c_str(), SReadBinary, &file), nullptr);
    TokenReader reader(file, path, true);
    expectExample(reader);
}

// Compressed streams longer than one chunk, and a level other than 1.
TEST_F(TokenStreamTest, LongCompressedStreamsReadBack) {
    // -1 is zlib's own default level, so it is a valid setting although it is negative.
    for (int level : {1, 9, -1}) {
        SCOPED_TRACE(level);
        token_set_compression(level);
        // Each level gets its own file: long1, long9 and long-1.
        std::string path = dir.file("long" + std::to_string(level));
        {
            // This writer is never closed by hand. The end of the block destroys it, and that has
            // to complete the file before the reader opens it.
            TokenWriter writer(path.c_str(), true);
            for (int i = 0; i < 3000; ++i) writer.writeIntegerLn(T_Shared, scattered(i));
        }
        TokenReader reader(path.c_str(), true);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(reader.expectInteger(T_Shared), scattered(i));
        EXPECT_FALSE(reader.is(T_Shared));
        EXPECT_EQ(reader.close(), nullptr);
    }
}

TEST_F(TokenStreamTest, CompressionSettings) {
    struct Setting {
        int level;
        int compressData;
        int compressLevel;
    };
    // The order matters, because a refused level leaves the previous setting alone. 10 and -2 are
    // out of range, so the 5 set before them stays. 0 turns compression off and -1 turns it on
    // again.
    const Setting settings[] = {{5, 1, 5}, {10, 1, 5}, {-2, 1, 5}, {0, 0, 0}, {-1, 1, -1}, {9, 1, 9}};
    for (const Setting& s : settings) {
        token_set_compression(s.level);
        EXPECT_EQ(CompressData, s.compressData) << s.level;
        EXPECT_EQ(CompressLevel, s.compressLevel) << s.level;
    }
}

// ---- taking streams apart ----

struct ReadCase {
    const char* what;
    // The raw stream from its first byte, header word included, so a case can also damage the
    // header.
    std::string stream;
    // Gets a freshly opened reader and must leave it open, since the loop closes it to compare
    // closeResult.
    std::function<void(TokenReader&)> check;
    const char* closeResult;  // null: the stream did not fail
};

TEST_F(TokenStreamTest, ReadingEdgeCases) {
    const std::string x5000(5000, 'x');
    const ReadCase cases[] = {
            {"only the header word", "TXTDATA ",
             [](TokenReader& r) {
                 // 5 is the version of a stream whose header names none.
                 EXPECT_EQ(r.getDataFormatVersion(), 5);
                 EXPECT_FALSE(r.is(T_EndToken));
                 EXPECT_TRUE(r.eof());
             },
             nullptr},
            {"an old file without a version", "WHATEVER old header\n<Lock >\n",
             [](TokenReader& r) {
                 // The first 8 bytes are taken as the header word whatever they say, and the rest
                 // of that line is dropped, so Lock is the first token.
                 EXPECT_EQ(r.getDataFormatVersion(), 5);
                 r.expect(T_Lock);
                 r.expectEndToken();
             },
             nullptr},
            {"another version", "TXTDATA Version:7, Build:1 x\n",
             [](TokenReader& r) { EXPECT_EQ(r.getDataFormatVersion(), 7); }, nullptr},
            {"fewer than 8 bytes", "TXTDA", [](TokenReader& r) { EXPECT_FALSE(r.is(T_Lock)); },
             "database error"},
            {"an opener followed at once by its end", "TXTDATA \n<Lock>\n",
             [](TokenReader& r) {
                 // The one ">" does two jobs: it ends the keyword and is still there to be read as
                 // the end token.
                 r.expect(T_Lock);
                 r.expectEndToken();
             },
             nullptr},
            {"a keyword running into its value", "TXTDATA \n<Shared<5> >\n",
             [](TokenReader& r) { EXPECT_EQ(r.expectInteger(T_Shared), 5); }, nullptr},
            {"a keyword with a blank matches the shorter one", "TXTDATA \n<Deleted By <x> >\n",
             [](TokenReader& r) {
                 // A probe that matches does not use up the keyword, so the longer one can be
                 // asked for next. A blank ends a possible match, while a letter does not, which
                 // is why Locked below is not taken for Lock.
                 EXPECT_TRUE(r.is(T_Deleted));
                 EXPECT_TRUE(r.is(T_DeletedBy));
             },
             nullptr},
            {"a keyword going on with a letter", "TXTDATA \n<Locked <1> >\n",
             [](TokenReader& r) { EXPECT_FALSE(r.is(T_Lock)); }, nullptr},
            {"a keyword ended by a newline", "TXTDATA \n<Lock\n<1> >\n",
             [](TokenReader& r) { EXPECT_EQ(r.expectInteger(T_Lock), 1); }, nullptr},
            {"a keyword cut off by the end", "TXTDATA \n<Lock",
             [](TokenReader& r) {
                 // Without a character after it the keyword is not complete, so it does not match,
                 // and looking for that character has used up the stream.
                 EXPECT_FALSE(r.is(T_Lock));
                 EXPECT_TRUE(r.eof());
             },
             nullptr},
            {"escapes", "TXTDATA \n<a\\<b\\>c\\\\d> <\\q\\z> <> ",
             [](TokenReader& r) {
                 // The stream holds a\<b\>c\\d. A backslash is dropped and the next character is
                 // taken as it is, even where it needs no escape, so \q gives q.
                 EXPECT_EQ(r.readString(), "a<b>c\\d");
                 EXPECT_EQ(r.readString(), "qz");
                 EXPECT_EQ(r.readString(), "");
             },
             nullptr},
            {"integer texts", "TXTDATA \n< 42 > <+7> <> <-2147483648> <12ab> <2147483648> <1.5> <Lock >",
             [](TokenReader& r) {
                 // Blanks around the digits and a leading plus are accepted, and an empty value
                 // reads as 0.
                 EXPECT_EQ(r.readInteger(), 42);
                 EXPECT_EQ(r.readInteger(), 7);
                 EXPECT_EQ(r.readInteger(), 0);
                 EXPECT_EQ(r.readInteger(), INT_MIN);
                 // 12345678 is the result for a text that is no int: trailing letters, 2147483648,
                 // which is INT_MAX plus one, and a fraction. Each bad value is still used up, or
                 // the probe for Lock at the end would fail.
                 EXPECT_EQ(r.readInteger(), 12345678);
                 EXPECT_EQ(r.readInteger(), 12345678);
                 EXPECT_EQ(r.readInteger(), 12345678);
                 EXPECT_TRUE(r.is(T_Lock));
             },
             nullptr},
            {"an integer read where a keyword stands", "TXTDATA \n<Lock <1> >\n",
             [](TokenReader& r) {
                 // Unlike a bad value, a keyword in the way is not used up, so Lock can still be
                 // read with its value 1.
                 EXPECT_EQ(r.readInteger(), 12345678);
                 EXPECT_EQ(r.expectInteger(T_Lock), 1);
             },
             nullptr},
            {"a real", "TXTDATA \n< -1.5e2 > <x> ",
             [](TokenReader&) {
                 // get_real takes no reader and works on the current stream, which is the one the
                 // loop has just opened.
                 EXPECT_EQ(get_real(), -150.0);
                 EXPECT_EQ(get_real(), 12345678.0);
             },
             nullptr},
            {"a text block ended at once", "TXTDATA \n<Text <5> \nabcde>\n",
             [](TokenReader& r) { EXPECT_EQ(r.expectText(T_Text), "abcde"); }, nullptr},
            {"a text block ended on the next line", "TXTDATA \n<Text <5> \nabcde\n >\n",
             [](TokenReader& r) { EXPECT_EQ(r.expectText(T_Text), "abcde\n "); }, nullptr},
            {"a text block that swallowed its end token", "TXTDATA \n<Text <6> \nab\nc\n>\n<Lock >\n",
             [](TokenReader& r) {
                 // The six declared bytes are a, b, newline, c, newline and ">", so the end token
                 // is already part of the text. expectText has to accept that none follows, or it
                 // would trip over Lock.
                 EXPECT_EQ(r.expectText(T_Text), "ab\nc\n>");
                 r.expect(T_Lock);
                 r.expectEndToken();
             },
             nullptr},
            {"an empty text block", "TXTDATA \n<Text <0> >\n",
             [](TokenReader& r) { EXPECT_EQ(r.expectText(T_Text), ""); }, nullptr},
            {"a token of 5000 characters", "TXTDATA \n<" + x5000 + "> ",
             [x5000](TokenReader& r) { EXPECT_EQ(r.readString(), x5000); }, nullptr},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader works on a copy, so the table stays unchanged. The copy is declared first and
        // outlives the reader.
        std::string text = c.stream;
        TokenReader reader(text, nullptr);
        // Bad values are reported on stderr, and these cases cause some on purpose, so the reports
        // are kept out of the test output.
        testing::internal::CaptureStderr();
        // An exception becomes a failure of its own case, so the capture is still ended and the
        // remaining cases run.
        try {
            c.check(reader);
        } catch (const Message& failure) {
            ADD_FAILURE() << failure.getText();
        }
        testing::internal::GetCapturedStderr();
        const char* closed = reader.close();
        // Both sides become strings, because comparing the pointers would compare addresses. Null
        // is replaced first, since a std::string must not be built from it.
        EXPECT_EQ(closed ? std::string(closed) : "(none)", c.closeResult ? c.closeResult : "(none)");
    }
}

// The end token is asked for by the identity of T_EndToken.
TEST_F(TokenStreamTest, OnlyTEndTokenItselfAsksForTheEndToken) {
    std::string text = "TXTDATA \n<Lock >\n";
    TokenReader reader(text, nullptr);
    reader.expect(T_Lock);
    // A named array has its own address even though its text equals T_EndToken. A plain literal
    // might be merged with another one of the same text.
    const char privateEnd[] = ">";
    // The refused probe leaves the ">" in place, so the next line can still find it.
    EXPECT_FALSE(reader.is(privateEnd));
    EXPECT_TRUE(reader.is(T_EndToken));
}

struct ParseErrorCase {
    const char* what;
    std::string stream;
    std::function<void(TokenReader&)> read;
    // The part of the report that follows the file name.
    const char* report;
};

TEST_F(TokenStreamTest, ParseErrorsAreReportedOncePerStream) {
    const ParseErrorCase cases[] = {
            {"a value where a keyword is expected", "TXTDATA \n\n<v> ",
             [](TokenReader& r) { r.expect(T_Lock); }, "at line 2: expecting Lock"},
            {"a keyword where a string is expected", "TXTDATA \n<Lock <Name ",
             [](TokenReader& r) {
                 r.expect(T_Lock);
                 r.readString();
             },
             "at line 1: expecting String"},
            {"a missing end token", "TXTDATA \n<Lock \n\n\n<Name ",
             [](TokenReader& r) {
                 r.expect(T_Lock);
                 r.expectEndToken();
             },
             "at line 4: expecting >"},
            {"a bad integer", "TXTDATA \n<Shared <x> >",
             [](TokenReader& r) { EXPECT_EQ(r.expectInteger(T_Shared), 12345678); }, "at line 1: expecting Integer"},
    };
    for (const ParseErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.stream;
        TokenReader reader(text, nullptr);
        testing::internal::CaptureStderr();
        // A missing keyword throws, but a bad integer is reported and read as 12345678. Both ways
        // have to reach the checks below.
        try {
            c.read(reader);
        } catch (const FacilityMessage<1001>&) {
        }
        // Later failures of the same stream are not reported again.
        EXPECT_FALSE(get_token(T_Username));
        std::string err = testing::internal::GetCapturedStderr();
        const std::string report = std::string("-E- : Error while parsing file 'Memory buffer' ") + c.report + "\n";
        EXPECT_EQ(err.substr(0, report.size()), report);
        EXPECT_EQ(err.find("Error while parsing", report.size()), std::string::npos) << err;
        EXPECT_EQ(reader.close(), nullptr) << "a parse error does not fail the stream";
    }
}

TEST_F(TokenStreamTest, TheFirstParseErrorBacksUpTheCurrentCopy) {
    const std::string content = "TXTDATA \n<Name <v> >\n";
    // The file on disk is x.dtc, while the reader is told the name x.dt. The report uses the given
    // name, and the backup is made from the copy with the added c, as x.dtc.bak.
    std::string current = dir.write("x.dtc", content);
    std::string backup = current + ".bak";
    std::string name = dir.file("x.dt");

    DBFILE* file = nullptr;
    ASSERT_EQ(db_sys_file_open(current.c_str(), SRead, &file), nullptr);
    TokenReader reader(file, name, true);
    testing::internal::CaptureStderr();
    EXPECT_THROW(reader.expect(T_Lock), FacilityMessage<1001>);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "-E- : Error while parsing file '" + name + "' at line 1: expecting Lock\n");
    EXPECT_EQ(TempDir::read(backup), content);

    // Once per stream.
    ASSERT_EQ(std::remove(backup.c_str()), 0);
    EXPECT_THROW(reader.expect(T_Shared), FacilityMessage<1001>);
    EXPECT_FALSE(db_fexists(backup.c_str(), 0));
    reader.close();

    // An existing backup is kept.
    dir.write("x.dtc.bak", "older");
    ASSERT_EQ(db_sys_file_open(current.c_str(), SRead, &file), nullptr);
    // A new stream has a first parse error of its own, so the backup step is reached again and
    // only the existing file keeps it from writing.
    TokenReader again(file, name, true);
    testing::internal::CaptureStderr();
    EXPECT_THROW(again.expect(T_Lock), FacilityMessage<1001>);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(TempDir::read(backup), "older");
}

// ---- nesting ----

TEST_F(TokenStreamTest, ClosingANestedStreamResumesTheFirstWithItsWaitingToken) {
    // Long enough to show that a waiting value is kept whole while another stream is in use, not
    // just its first characters.
    const std::string long2000(2000, 'y');
    std::string outer = "TXTDATA \n<Lock <1> >\n<" + long2000 + "> ";
    TokenReader first(outer, nullptr);
    EXPECT_TRUE(first.is(T_Lock));  // the keyword now waits

    std::string written;
    {
        // Creating a stream makes it the current one, and destroying it hands control back to the
        // one before. The blocks in this test mark exactly how long each nested stream lasts.
        TokenWriter nested(written, nullptr);
        writeExample(nested);
    }
    EXPECT_NE(written.find(ExampleBody), std::string::npos);

    EXPECT_EQ(first.expectInteger(T_Lock), 1);
    EXPECT_FALSE(first.is(T_Lock));  // a long value waits now
    {
        std::string inner = "TXTDATA \n<Shared <2> >\n";
        TokenReader nested(inner, nullptr);
        EXPECT_EQ(nested.expectInteger(T_Shared), 2);
    }
    // The nested reader has read a keyword and a value of its own since this one was fetched. If
    // both streams shared the place for the waiting token, the long value would be lost.
    EXPECT_EQ(first.readString(), long2000);
    EXPECT_EQ(first.close(), nullptr);
}

// ---- failures ----

TEST_F(TokenStreamTest, StatusWithoutAndWithStreams) {
    const std::string none = "no file is currently open";
    EXPECT_EQ(token_write_failed(), none);
    EXPECT_EQ(token_read_failed(), none);
    EXPECT_EQ(std::string(token_close()), "close file failed");
    // With no stream open the end counts as reached, so a loop that reads until eof stops.
    EXPECT_TRUE(got_eof());

    std::string text = "TXTDATA \n";
    TokenReader reader(text, nullptr);
    // Asking a reader for its write status gives an error text, and null would mean that all is
    // well.
    EXPECT_EQ(std::string(token_write_failed()), "file is open for input");
    EXPECT_EQ(token_read_failed(), nullptr);
    std::string out;
    // The reader is still open, but the status calls now answer for the writer, since they look at
    // the newest stream.
    TokenWriter writer(out, nullptr);
    EXPECT_EQ(std::string(token_read_failed()), "file is open for output");
    EXPECT_EQ(token_write_failed(), nullptr);
}

// A failed write is kept by the stream: given at once by writeFailed once it
// happened, and by the close in any case.
TEST_F(TokenStreamTest, AWriteFailureIsReportedAtTheClose) {
    // Copied into a string, because a later strerror call may reuse its buffer.
    const std::string noSpace = std::strerror(ENOSPC);
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        token_set_compression(level);
        {
            // This device opens normally and refuses each write with ENOSPC, so the error status
            // is still null here.
            TokenWriter small("/dev/full", true);
            ASSERT_EQ(small.getErrorStatus(), nullptr);
            writeExample(small);
            // The example is so short that it may still be in a buffer, so the close is the first
            // place where the failure must be known.
            const char* closed = small.close();
            ASSERT_NE(closed, nullptr);
            EXPECT_EQ(std::string(closed), noSpace);
        }
        {
            TokenWriter large("/dev/full", true);
            // 5000 elements are more than the buffers hold, so writes reach the device before the
            // close, at level 1 too, as the values compress badly.
            for (int i = 0; i < 5000; ++i) large.writeIntegerLn(T_Shared, scattered(i));
            const char* failed = large.writeFailed();
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(std::string(failed), noSpace);
            // This compares the pointers: the close returns the very text that writeFailed gave.
            EXPECT_EQ(large.close(), failed);
        }
    }
}

// Sets no level and so relies on the settings the fixture restored. The result is the file as it
// is on disk, with the header word and the text encoding.
std::string writeCompressedElements(const std::string& path, int count) {
    TokenWriter writer(path.c_str(), true);
    for (int i = 0; i < count; ++i) writer.writeIntegerLn(T_Shared, scattered(i));
    EXPECT_EQ(writer.close(), nullptr);
    return TempDir::read(path);
}

// A compressed stream that cannot be inflated to its end fails with "read
// failed" and one log line naming the file; it never reads as a shorter one.
TEST_F(TokenStreamTest, ADamagedCompressedStreamFailsTheRead) {
    std::string path = dir.file("damaged.dt");
    const std::string whole = writeCompressedElements(path, 3000);
    // With more than 12288 bytes, half of the file is over 6144, so the damage comes well after
    // the start and the reader meets good data first.
    ASSERT_GT(whole.size(), 3 * 4096u);
    std::string garbled = whole;
    for (std::string::size_type i = whole.size() / 2; i < whole.size() / 2 + 64; ++i) garbled[i] = 'Z';
    // The second one lacks just three bytes. A zlib stream ends in a four-byte checksum, so its
    // elements may inflate completely and the read must fail all the same.
    const std::string damages[] = {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 3), garbled};

    for (const std::string& damaged : damages) {
        // The temporary stream is destroyed at the end of this statement, so the damaged file is
        // written and closed before the reader opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        std::string logPath = dir.file("log");
        // Each round starts a new log, or the lines of earlier rounds would spoil the count below.
        std::remove(logPath.c_str());
        ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);

        TokenReader reader(path.c_str(), true);
        // Every token up to the end; garbled bytes may read as tokens first.
        testing::internal::CaptureStderr();
        // The limit ends the loop even if eof never came.
        for (int tokens = 0; !reader.eof() && tokens < 100000; ++tokens) {
            reader.is(T_Shared);
            reader.skip();
        }
        testing::internal::GetCapturedStderr();
        const char* closed = reader.close();
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(std::string(closed), "read failed");

        // Stopped after the close, so a line logged by the close is counted too.
        Debug::Logger::getLogger().stop();
        std::string log = TempDir::read(logPath);
        // The path must occur exactly once. The second search starts one character after the first
        // hit.
        std::string::size_type first = log.find("'" + path + "'");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("'" + path + "'", first + 1), std::string::npos) << log;
    }
}

// One token, the version line and a text block may each take up to the
// bound from the stream; one byte more fails the stream.
TEST_F(TokenStreamTest, APieceOfTheStreamPastItsBoundFailsTheRead) {
    // The last case declares 16777217, which is 2^24 + 1. It lies past the limit only while
    // TokenPieceLimit is at most 2^24, so raising the limit means changing that number too.
    const std::size_t bound = TokenPieceLimit;
    const struct {
        const char* title;
        std::string text;
        std::function<void(TokenReader&)> read;
        bool fails;
    } cases[] = {
        // The opener, the text and the ">" that ends it.
        {"a value at the bound", "TXTDATA \n<" + std::string(bound - 2, 'a') + ">",
         [&](TokenReader& r) { EXPECT_EQ(r.readString().size(), bound - 2); }, false},
        {"a value one past it", "TXTDATA \n<" + std::string(bound - 1, 'a') + ">",
         [](TokenReader& r) { r.readString(); }, true},
        {"blanks before a token", "TXTDATA \n" + std::string(bound, ' ') + "<1>",
         [](TokenReader& r) { EXPECT_FALSE(r.is(T_Lock)); }, true},
        // The line's bytes and its newline.
        {"a version line past it", "TXTDATA " + std::string(bound, 'v') + "\n<Lock >",
         [](TokenReader& r) { EXPECT_FALSE(r.is(T_Lock)); }, true},
        {"a text block declared past it", "TXTDATA \n<Lock <16777217>\nabc>",
         [](TokenReader& r) {
             // The length is itself a valid integer and reads normally. The failure comes from
             // readText, because of the declared size and although only a few bytes follow.
             r.expect(T_Lock);
             int length = r.readInteger();
             EXPECT_EQ(length, 16777217);
             r.readText(length);
         },
         true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.title);
        std::string text = entry.text;
        std::string logPath = dir.file("log");
        std::remove(logPath.c_str());
        ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);
        TokenReader reader(text, nullptr);
        try {
            entry.read(reader);
        } catch (const Message&) {
            EXPECT_TRUE(entry.fails);  // the reader's exception for the failed stream
        }
        const char* closed = reader.close();
        Debug::Logger::getLogger().stop();
        const std::string log = TempDir::read(logPath);
        if (!entry.fails) {
            // The message is put together only when the check fails, and then closed is not null.
            EXPECT_EQ(closed, nullptr) << closed;
            EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            continue;
        }
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(std::string(closed), "read failed");
        const std::string::size_type first = log.find("refused: a ");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("refused: a ", first + 1), std::string::npos) << log;
    }
}

TEST_F(TokenStreamTest, ClosingACompressedStreamBeforeItsEndIsNoFailure) {
    std::string path = dir.file("partly.dt");
    writeCompressedElements(path, 3000);
    TokenReader reader(path.c_str(), true);
    // Reading one of 3000 elements leaves most of the stream unread. The close must tell this from
    // a damaged stream, whose end was looked for and not found.
    EXPECT_EQ(reader.expectInteger(T_Shared), scattered(0));
    EXPECT_EQ(reader.close(), nullptr);
}

}  // namespace
