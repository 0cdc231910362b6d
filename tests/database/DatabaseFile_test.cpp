// Database file handles: the text encoding on disk, reading to the end and
// seeking back, query handles, and misuse.
#include "database/DatabaseFile.h"
#include "database/DatabaseFileOperations.h"
#include "database/RelationalQueries.h"
#include "tests/support/InterruptingTimer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempDir;
using TolvadProtocol::db_fclose;
using TolvadProtocol::db_feof;
using TolvadProtocol::db_fread;
using TolvadProtocol::db_fseek;
using TolvadProtocol::db_fwrite;

// Drives the db_ file functions over real temporary files and checks both sides of a handle: the
// raw bytes on disk and the bytes the caller gets. Fixture helpers write through a handle and read
// the disk raw, or plant raw bytes and read them through a handle, so encoding and decoding are
// tested apart. Later tests cut data at block edges, seek by delivered offsets and pass bad
// arguments. Query handles have their own fixture, which resets global state around a test. Calls
// return nullptr or an error text, compared with a std::string so that content counts, not
// addresses.
const std::string DatabaseError = "database error";

// A handle over a file opened with the mode; fails the test when it cannot.
TolvadProtocol::DBFILE* openFile(const std::string& path, const char* mode) {
    TolvadProtocol::DBFILE* handle = nullptr;
    const char* failure = TolvadProtocol::db_sys_file_open(path.c_str(), mode, &handle);
    EXPECT_EQ(failure, nullptr) << failure;
    return handle;
}

// Reads until a call delivers zero bytes. That last call is the one that meets the end, so
// afterwards db_feof is true and a handle without FlagKeepOpen has closed its stream.
std::string readAll(TolvadProtocol::DBFILE* handle) {
    std::string text;
    char buffer[100];
    int got = 0;
    do {
        const char* failure = db_fread(handle, sizeof buffer, buffer, &got);
        EXPECT_EQ(failure, nullptr) << failure;
        text.append(buffer, got);
    } while (got > 0);
    return text;
}

class DatabaseFileTest : public ::testing::Test {
protected:
    TempDir dir;

    // The handle is closed before the file is read raw, because buffered bytes may not be on disk
    // until then.
    std::string writeThrough(const char* mode, const std::string& bytes) {
        std::string path = dir.file("written");
        TolvadProtocol::DBFILE* handle = openFile(path, mode);
        // Starts at -1 because the empty text expects a count of 0, which a start of 0 would
        // satisfy even if the call never set it.
        int put = -1;
        EXPECT_EQ(db_fwrite(handle, static_cast<int>(bytes.size()), bytes.data(), &put), nullptr);
        // The count is in the caller's bytes, not the encoded ones: the four bytes 1A 01 0A 41
        // take seven on disk, yet put must be 4.
        EXPECT_EQ(put, static_cast<int>(bytes.size()));
        EXPECT_EQ(db_fclose(handle), nullptr);
        return TempDir::read(path);
    }

    std::string readThrough(const char* mode, const std::string& onDisk) {
        TolvadProtocol::DBFILE* handle = openFile(dir.write("stored", onDisk), mode);
        std::string text = readAll(handle);
        EXPECT_EQ(db_fclose(handle), nullptr);
        return text;
    }
};

// One row serves both directions. A text handle turns 1A into 01 02, 01 into 01 01 and LF into CR
// LF, and leaves other bytes alone, so 1A 01 0A 41 becomes 01 02 01 01 0D 0A 41.
struct EncodingCase {
    const char* what;
    std::string text;    // what the caller writes and reads back
    std::string onDisk;  // the bytes a text handle puts on disk
};

// Every text written through a text handle reads back unchanged.
TEST_F(DatabaseFileTest, TextHandlesEncodeOnWriteAndDecodeOnRead) {
    // CR itself is not escaped, so CR LF is stored as CR CR LF. On reading, the first CR is
    // followed by another CR and stays, and the second joins the LF, which gives CR LF back.
    const EncodingCase cases[] = {
            {"the four special cases", std::string("\x1A\x01\x0A\x41", 4), std::string("\x01\x02\x01\x01\x0D\x0A\x41", 7)},
            {"a lone CR stays", "a\rb", "a\rb"},
            {"CR before LF", "\r\n", "\r\r\n"},
            {"escape bytes in a row", std::string("\x01\x01\x1A", 3), std::string("\x01\x01\x01\x01\x01\x02", 6)},
            {"0x02 alone is plain", "\x02", "\x02"},
            {"nothing", "", ""},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(writeThrough("w", c.text), c.onDisk);
        EXPECT_EQ(readThrough("r", c.onDisk), c.text);
    }
}

// Bytes that need not come from a text handle, so they are tested for reading alone. A stored 01
// 41 reads as 01 41, for instance, but writing that text would store 01 01 41.
struct DecodingCase {
    const char* what;
    std::string onDisk;
    std::string read;  // through a text handle
};

TEST_F(DatabaseFileTest, TextHandlesDecodeWhatOtherWritersLeft) {
    // The literals are split after \x01 because a hex escape takes as many hex digits as follow:
    // "\x01A" would be the single byte 1A.
    const DecodingCase cases[] = {
            {"CR LF reads as LF", "a\r\nb", "a\nb"},
            {"0x01 before another byte stays", "\x01" "A", "\x01" "A"},
            {"a file ending in a lone 0x01", "x\x01", "x\x01"},
            {"a file ending in a lone CR", "x\r", "x\r"},
            {"a file of one 0x01", "\x01", "\x01"},
    };
    for (const DecodingCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readThrough("r", c.onDisk), c.read);
    }
}

TEST_F(DatabaseFileTest, BinaryHandlesPassBytesUnchanged) {
    // The stored form of the first encoding case; a text handle would shrink these seven bytes to
    // four.
    const std::string stored("\x01\x02\x01\x01\x0D\x0A\x41", 7);
    EXPECT_EQ(readThrough("rb", stored), stored);
    EXPECT_EQ(writeThrough("wb", std::string("\x1A\x01\x0A", 3)), std::string("\x1A\x01\x0A", 3));
}

// Bytes of every value in an order that puts each escape byte everywhere.
std::string mixedBytes(std::size_t length) {
    std::string bytes(length, '\0');
    // Without the i / 251 term the pattern would repeat after 256 bytes, and as 6144 is 24 times
    // 256, the blocks would all be alike and a swapped or repeated block would go unnoticed. With
    // it, byte 0 is 0 and byte 6144 is 24.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// Reads in blocks of the wire's size, as a file stream does.
std::string readInBlocks(TolvadProtocol::DBFILE* handle) {
    std::string text;
    std::string block(6144, '\0');
    int got = 0;
    do {
        const char* failure = db_fread(handle, 6144, &block[0], &got);
        EXPECT_EQ(failure, nullptr) << failure;
        // Appends the delivered part alone; the rest of the block still holds bytes from the read
        // before.
        text.append(block, 0, static_cast<std::size_t>(got));
    } while (got > 0);
    return text;
}

// Files around the block size and of 1 MiB, written in blocks and read back
// in blocks, come back identical in both modes, and a text file holds the
// same bytes as the encoding of one byte at a time.
TEST_F(DatabaseFileTest, FilesAroundTheBlockSizeReadBackIdentical) {
    // Empty, one byte short of a block, exactly one block, and one byte over, which takes a second
    // write of one byte. 1 MiB is 170 full blocks and a last piece of 4096 bytes.
    for (const std::size_t length : {std::size_t{0}, std::size_t{6143}, std::size_t{6144}, std::size_t{6145},
                                     std::size_t{1} << 20}) {
        // The suffix is joined to "w" and "r", so the same content passes through a binary pair of
        // handles and then a text pair.
        for (const char* mode : {"b", ""}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, mode \"" + mode + "\"");
            const std::string content = mixedBytes(length);
            const std::string path = dir.file("sized");
            TolvadProtocol::DBFILE* writer = openFile(path, (std::string("w") + mode).c_str());
            // For length 0 the loop does not run, so the file is created and closed without a
            // write.
            for (std::size_t at = 0; at < length; at += 6144) {
                const int piece = static_cast<int>(std::min<std::size_t>(6144, length - at));
                int put = 0;
                ASSERT_EQ(db_fwrite(writer, piece, content.data() + at, &put), nullptr);
                ASSERT_EQ(put, piece);
            }
            ASSERT_EQ(db_fclose(writer), nullptr);
            if (*mode == '\0') {
                std::string encoded;
                // A plain reference encoder that knows nothing of blocks, so an escape pair lost
                // or doubled at a block edge shows up as a difference.
                for (char byte : content) {
                    if (byte == '\x1A') encoded += "\x01\x02";
                    else if (byte == '\x01') encoded += "\x01\x01";
                    else if (byte == '\n') encoded += "\r\n";
                    else encoded += byte;
                }
                // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of
                // bytes.
                EXPECT_TRUE(TempDir::read(path) == encoded);
            }
            TolvadProtocol::DBFILE* reader = openFile(path, (std::string("r") + mode).c_str());
            EXPECT_TRUE(readInBlocks(reader) == content);
            EXPECT_TRUE(db_feof(reader));
            EXPECT_EQ(db_fclose(reader), nullptr);
        }
    }
}

// The first byte of a pair at the end of one read of the file and its second
// at the start of the next decode as one byte; a lone escape byte there, or
// as the file's last byte, stays as it is.
TEST_F(DatabaseFileTest, APairSplitBetweenTwoReadsDecodesAsOne) {
    // Fills offsets 0 to 6142, so the next byte is the last of the first 6144 and the one after it
    // opens the next stretch of the file.
    const std::string before(6143, 'a');
    const DecodingCase cases[] = {
            {"0x01 0x02 across", before + "\x01\x02" + "tail", before + "\x1A" + "tail"},
            {"0x01 0x01 across", before + "\x01\x01" + "tail", before + "\x01" + "tail"},
            {"CR LF across", before + "\r\n" + "tail", before + "\n" + "tail"},
            {"a lone CR before the next read", before + "\rX" + "tail", before + "\rX" + "tail"},
            {"a lone 0x01 as the last byte", before + "\x01", before + "\x01"},
            {"a lone CR as the last byte", before + "\r", before + "\r"},
            {"a pair as the last bytes", before + "\r\n", before + "\n"},
    };
    for (const DecodingCase& c : cases) {
        SCOPED_TRACE(c.what);
        TolvadProtocol::DBFILE* handle = openFile(dir.write("split", c.onDisk), "r");
        EXPECT_EQ(readInBlocks(handle), c.read);
        EXPECT_EQ(db_fclose(handle), nullptr);
    }
}

// A timer interrupts the writes of a handle over a slowly read pipe part-way:
// every byte arrives once, in order, encoded as on disk.
TEST_F(DatabaseFileTest, AnInterruptedWriteLosesNoByte) {
    testsupport::InterruptingTimer timer;
    ASSERT_TRUE(timer.ready());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // 2 MiB is far more than a pipe normally buffers, so the write has to block and wait for the
    // reader many times.
    const std::string content = mixedBytes(2u << 20);
    std::string received;
    std::thread reader = testsupport::InterruptingTimer::unsignalledThread([&] {
        char block[7000];
        ssize_t got;
        // A result of zero or less ends the loop, so a signal that interrupted this read would end
        // it early; the timer must not hit this thread.
        while ((got = read(ends[0], block, sizeof block)) > 0) {
            received.append(block, static_cast<std::size_t>(got));
            // The pause keeps the pipe full, so that the writer is usually blocked when the timer
            // fires.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Opened as binary, so the bytes must arrive unchanged and can be compared with the content
    // directly.
    auto* handle = new TolvadProtocol::DBFILE("wb", fdopen(ends[1], "wb"), "pipe");
    timer.start();
    int put = 0;
    const char* failure = db_fwrite(handle, static_cast<int>(content.size()), content.data(), &put);
    timer.stop();
    EXPECT_EQ(failure, nullptr) << failure;
    EXPECT_EQ(put, static_cast<int>(content.size()));
    // Closing must come before the join: the reader sees the end only once the write end is
    // closed, and the join would otherwise wait forever.
    EXPECT_EQ(db_fclose(handle), nullptr);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content);
}

// A read that fills the buffer does not notice the end; the next one does,
// and closes the stream unless it is to stay open.
TEST_F(DatabaseFileTest, TheEndIsMetByTheReadAfterTheLastByte) {
    TolvadProtocol::DBFILE* handle = openFile(dir.write("block", std::string(6144, 'x')), "r");
    std::string buffer(6144, '\0');
    int got = 0;
    ASSERT_EQ(db_fread(handle, 6144, &buffer[0], &got), nullptr);
    EXPECT_EQ(got, 6144);
    // The file holds exactly the 6144 bytes asked for, so nothing has yet tried to read beyond
    // them.
    EXPECT_FALSE(db_feof(handle));

    ASSERT_EQ(db_fread(handle, 6144, &buffer[0], &got), nullptr);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(db_feof(handle));
    // FlagKeepOpen was not set, so meeting the end closed the stream. The handle itself lives on:
    // it still reports the end, refuses to seek, and has to be passed to db_fclose.
    EXPECT_TRUE(handle->getFlags() & TolvadProtocol::DBFILE::FlagClosedAtEnd);
    EXPECT_EQ(handle->getStream(), nullptr);
    EXPECT_EQ(db_fseek(handle, 0), DatabaseError);
    EXPECT_EQ(db_fclose(handle), nullptr);
}

TEST_F(DatabaseFileTest, AHandleKeptOpenAtTheEndSeeksBack) {
    TolvadProtocol::DBFILE* handle = openFile(dir.write("kept", "abc"), "r");
    // Has to be set before the read that meets the end, since that read is what closes the stream.
    handle->setFlags(TolvadProtocol::DBFILE::FlagKeepOpen);
    EXPECT_EQ(readAll(handle), "abc");
    EXPECT_TRUE(db_feof(handle));

    EXPECT_EQ(db_fseek(handle, -1), DatabaseError);
    // A successful seek also clears the end state, and offset 1 in "abc" leaves "bc" to read.
    ASSERT_EQ(db_fseek(handle, 1), nullptr);
    EXPECT_FALSE(db_feof(handle));
    EXPECT_EQ(readAll(handle), "bc");
    EXPECT_EQ(db_fclose(handle), nullptr);
}

// Offsets count the bytes a handle delivers, so a told offset (or a sum of
// read counts) is where a seek resumes, also in a text file whose pairs make
// the stream longer than its content.
TEST_F(DatabaseFileTest, ASeekToAToldOffsetReadsTheSameBytesAgain) {
    // Five pairs among 21 bytes, which a text handle delivers as 16. The lone CRs and the 01
    // before A must not be taken for pairs.
    const std::string onDisk = "ab\r\ncd\x01\x02" "e\rf\x01\x01\r\n\r\ng\x01" "A\r";
    const std::string content = "ab\ncd\x1A" "e\rf\x01\n\ng\x01" "A\r";
    for (const char* mode : {"r", "rb"}) {
        const std::string expected = std::strcmp(mode, "r") == 0 ? content : onDisk;
        // Runs up to and including the full size, so the offset at the very end is told and sought
        // as well.
        for (size_t split = 0; split <= expected.size(); ++split) {
            SCOPED_TRACE(std::string(mode) + " after " + std::to_string(split) + " bytes");
            TolvadProtocol::DBFILE* handle = openFile(dir.write("split", onDisk), mode);
            handle->setFlags(TolvadProtocol::DBFILE::FlagKeepOpen);
            std::string first(split, '\0');
            int got = 0;
            // A read of zero bytes is refused as a database error, so the split at 0 makes no
            // read.
            if (split > 0) {
                ASSERT_EQ(db_fread(handle, static_cast<int>(split), &first[0], &got), nullptr);
            }
            EXPECT_EQ(first.substr(0, got), expected.substr(0, split));
            int64_t told = -1;
            ASSERT_EQ(TolvadProtocol::db_ftell(handle, &told), nullptr);
            // In text mode a split of 3 delivers "ab" and LF, which uses four bytes of the file,
            // yet the told offset is 3.
            EXPECT_EQ(told, static_cast<int64_t>(split));

            // Reading on to the end first means that the seek below has to go back from there.
            EXPECT_EQ(readAll(handle), expected.substr(split));
            ASSERT_EQ(db_fseek(handle, told), nullptr);
            EXPECT_EQ(readAll(handle), expected.substr(split));
            ASSERT_EQ(db_fseek(handle, 0), nullptr);
            EXPECT_EQ(readAll(handle), expected);
            EXPECT_EQ(db_fclose(handle), nullptr);
        }
    }
}

// A file streamed in blocks is sought at the sum of the block lengths, and
// resent blocks go back to offsets read long before.
TEST_F(DatabaseFileTest, SeeksToOffsetsOfEarlierReadsInATextFile) {
    std::string onDisk;
    std::string content;
    // Each line is one byte longer on disk than in the content, so the two offsets drift apart,
    // from 1 after the first line to 300 after the last.
    for (int line = 0; line < 300; ++line) {
        onDisk += "line " + std::to_string(line) + "\r\n";
        content += "line " + std::to_string(line) + "\n";
    }
    TolvadProtocol::DBFILE* handle = openFile(dir.write("blocks", onDisk), "r");
    handle->setFlags(TolvadProtocol::DBFILE::FlagKeepOpen);
    std::vector<int64_t> blockStarts;
    int64_t offset = 0;
    // Lines are 7, then 8, then 9 bytes long as their numbers grow, so blocks of 7 soon start and
    // end inside lines and beside line ends.
    char block[7];
    int got = 0;
    do {
        // Recorded before the read, so the final, empty read adds a start too: the content is 2590
        // bytes, which gives 370 full blocks and a last start at 2590.
        blockStarts.push_back(offset);
        ASSERT_EQ(db_fseek(handle, offset), nullptr);
        ASSERT_EQ(db_fread(handle, sizeof block, block, &got), nullptr);
        ASSERT_EQ(std::string(block, got), content.substr(offset, got));
        offset += got;
    } while (got > 0);
    EXPECT_EQ(offset, static_cast<int64_t>(content.size()));

    // The second block, the middle one at 1295, the end of the content where nothing is left, a
    // place inside the first line, and the final LF, which is a pair on disk.
    for (int64_t start : {blockStarts[1], blockStarts[blockStarts.size() / 2], blockStarts.back(), int64_t(5),
                          int64_t(content.size()) - 1}) {
        SCOPED_TRACE(start);
        ASSERT_EQ(db_fseek(handle, start), nullptr);
        EXPECT_EQ(readAll(handle), content.substr(start));
    }
    // Forward from where the handle stands, and past the end.
    ASSERT_EQ(db_fseek(handle, 3), nullptr);
    ASSERT_EQ(db_fread(handle, 2, block, &got), nullptr);
    ASSERT_EQ(db_fseek(handle, 20), nullptr);
    EXPECT_EQ(readAll(handle), content.substr(20));
    // Seeking beyond the end succeeds and the next read is empty; the handle can still seek back
    // afterwards.
    ASSERT_EQ(db_fseek(handle, static_cast<int64_t>(content.size()) + 10), nullptr);
    EXPECT_EQ(readAll(handle), "");
    ASSERT_EQ(db_fseek(handle, 1), nullptr);
    EXPECT_EQ(readAll(handle), content.substr(1));
    EXPECT_EQ(db_fclose(handle), nullptr);
}

TEST_F(DatabaseFileTest, MisuseIsADatabaseError) {
    TolvadProtocol::DBFILE* reading = openFile(dir.write("in", "abc"), "r");
    TolvadProtocol::DBFILE* writing = openFile(dir.file("out"), "w");
    char buffer[4];
    int count = 99;

    // Writing zero bytes succeeds and sets the count to 0, whereas reading zero bytes, further
    // down, is refused.
    EXPECT_EQ(db_fwrite(writing, 0, "x", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db_fwrite(writing, -1, "x", &count), DatabaseError);
    EXPECT_EQ(db_fwrite(reading, 1, "x", &count), DatabaseError);
    EXPECT_EQ(db_fwrite(nullptr, 1, "x", &count), DatabaseError);
    EXPECT_EQ(db_fwrite(writing, 1, nullptr, &count), DatabaseError);
    EXPECT_EQ(db_fread(writing, 1, buffer, &count), DatabaseError);
    EXPECT_EQ(db_fread(reading, 0, buffer, &count), DatabaseError);
    EXPECT_EQ(db_fseek(writing, 0), DatabaseError);
    int64_t told = -1;
    EXPECT_EQ(TolvadProtocol::db_ftell(writing, &told), DatabaseError);
    EXPECT_EQ(TolvadProtocol::db_ftell(nullptr, &told), DatabaseError);
    EXPECT_EQ(TolvadProtocol::db_ftell(reading, nullptr), DatabaseError);
    EXPECT_EQ(told, -1);
    // None of the refused calls reported a byte as moved.
    EXPECT_EQ(count, 0);

    // The class forms throw the failure.
    EXPECT_THROW(writing->read(1, buffer, &count), const char*);
    // The refused calls did not move the position either, so the read starts at the first byte.
    EXPECT_EQ(reading->read(3, buffer, &count), nullptr);
    EXPECT_EQ(std::string(buffer, count), "abc");

    EXPECT_EQ(db_fclose(reading), nullptr);
    EXPECT_EQ(db_fclose(writing), nullptr);
}

// A read the system reports as failed is returned, not taken for the end.
TEST_F(DatabaseFileTest, AFailedReadIsNotTheEnd) {
    // Opening a directory for reading succeeds, and it is the read that fails with EISDIR, which
    // gives a real system error without any stub.
    TolvadProtocol::DBFILE* handle = openFile(dir.path(), "r");
    char buffer[4];
    int got = 0;
    const char* failure = db_fread(handle, sizeof buffer, buffer, &got);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(std::string(failure), std::strerror(EISDIR));
    EXPECT_FALSE(db_feof(handle));
    db_fclose(handle);
}

TEST_F(DatabaseFileTest, FlagsFullNameAndDirectoryComeFromTheOpen) {
    // With no stream the descriptor is -1 and the handle is not a file. The full name is kept as
    // given, while the path turns backslashes into slashes, merges double slashes and drops the
    // last part.
    TolvadProtocol::DBFILE binary("rb", nullptr, "a\\b//c/file.dt");
    EXPECT_EQ(binary.getFlags(), TolvadProtocol::DBFILE::FlagRead | TolvadProtocol::DBFILE::FlagBinary);
    EXPECT_EQ(binary.getHandle(), -1);
    EXPECT_FALSE(binary.getIsFile());
    EXPECT_EQ(binary.getFullFilename(), "a\\b//c/file.dt");
    EXPECT_EQ(binary.getFilePath(), "a/b/c");
    EXPECT_EQ(DBFILE_filePath(&binary), "a/b/c");
    EXPECT_EQ(DBFILE_filePath(nullptr), "");
    EXPECT_FALSE(DBFILE_isFile(nullptr));

    TolvadProtocol::DBFILE appending("ab", nullptr, "plain");
    // Append mode sets no read flag, so the binary flag stands alone.
    EXPECT_EQ(appending.getFlags(), TolvadProtocol::DBFILE::FlagBinary);
    EXPECT_EQ(appending.getFilePath(), "");

    TolvadProtocol::DBFILE* text = openFile(dir.write("t", ""), "r");
    EXPECT_TRUE(text->getIsFile());
    EXPECT_EQ(text->getHandle(), fileno(text->getStream()));
    EXPECT_EQ(text->getFilePath(), dir.path());
    EXPECT_EQ(db_fclose(text), nullptr);
}

// ---- query handles ----

bool queryDestroyed = false;

// Delivers "row" without a terminator, cut to the size asked for, so callers must use the count.
// Its destructor sets a global flag, because the object itself is gone when the test looks.
class FixedQuery : public TolvadProtocol::QueryResult {
public:
    ~FixedQuery() override { queryDestroyed = true; }
    Message fillBuffer(int size, char* buffer, int* count) override {
        *count = std::min(size, 3);
        std::memcpy(buffer, "row", *count);
        return Message();
    }
};

std::unique_ptr<TolvadProtocol::QueryResult> makeFixedQuery(relationaldb::Command*) {
    return std::make_unique<FixedQuery>();
}

// The handle counter and the query maker are global, so they are put back after a test too, or a
// later test would inherit them.
class QueryHandleTest : public ::testing::Test {
protected:
    void SetUp() override { TolvadProtocol::DBFILE::resetQueryHandles(); }
    void TearDown() override {
        TolvadProtocol::setQueryMaker(nullptr);
        TolvadProtocol::DBFILE::resetQueryHandles();
    }
};

TEST_F(QueryHandleTest, QueryHandlesCountUpFromTheLowest32BitValue) {
    // The typed null selects the constructor that takes a command.
    TolvadProtocol::DBFILE first(static_cast<relationaldb::Command*>(nullptr));
    TolvadProtocol::DBFILE second(static_cast<relationaldb::Command*>(nullptr));
    EXPECT_EQ(first.getHandle(), INT32_MIN);
    // Counting through negative numbers keeps query handles apart from file descriptors, which are
    // zero or more.
    EXPECT_EQ(second.getHandle(), INT32_MIN + 1);
    EXPECT_EQ(first.getFlags(), 0x83);
    EXPECT_TRUE(TolvadProtocol::db_fisquery(&first));
    EXPECT_EQ(first.getFullFilename(), "");

    // They stay negative: after -1 the count starts again.
    TolvadProtocol::DBFILE::nextQueryHandle = -1;
    TolvadProtocol::DBFILE last(static_cast<relationaldb::Command*>(nullptr));
    TolvadProtocol::DBFILE wrapped(static_cast<relationaldb::Command*>(nullptr));
    EXPECT_EQ(last.getHandle(), -1);
    // Going on from -1 to 0 would enter the range of file descriptors.
    EXPECT_EQ(wrapped.getHandle(), INT32_MIN);
}

TEST_F(QueryHandleTest, TheQueryComesFromTheRegisteredMakerAndEndsWithTheHandle) {
    TolvadProtocol::DBFILE* standIn = new TolvadProtocol::DBFILE(static_cast<relationaldb::Command*>(nullptr));
    char buffer[8];
    int count = -1;
    // With no maker registered the handle still has a query, one that succeeds and delivers
    // nothing. The count starts at -1 to show that it was set to 0.
    EXPECT_TRUE(standIn->getQuery()->fillBuffer(sizeof buffer, buffer, &count).success());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db_fclose(standIn), nullptr);

    TolvadProtocol::setQueryMaker(makeFixedQuery);
    queryDestroyed = false;
    TolvadProtocol::DBFILE* handle = new TolvadProtocol::DBFILE(static_cast<relationaldb::Command*>(nullptr));
    EXPECT_TRUE(handle->getQuery()->fillBuffer(sizeof buffer, buffer, &count).success());
    EXPECT_EQ(std::string(buffer, count), "row");

    // Bytes are not read from a query handle.
    EXPECT_EQ(db_fread(handle, 1, buffer, &count), DatabaseError);
    EXPECT_EQ(db_fwrite(handle, 1, buffer, &count), DatabaseError);
    EXPECT_EQ(db_fseek(handle, 0), DatabaseError);
    int64_t told = 0;
    EXPECT_EQ(TolvadProtocol::db_ftell(handle, &told), DatabaseError);

    // The refused calls above leave the query alive; it is closing the handle that destroys it.
    EXPECT_FALSE(queryDestroyed);
    EXPECT_EQ(db_fclose(handle), nullptr);
    EXPECT_TRUE(queryDestroyed);
}

}  // namespace
