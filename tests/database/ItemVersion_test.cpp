// Directory versions: the version file's round trip, the sequence carry,
// damaged files, and a save that never leaves a short version file.
#include "database/ItemVersion.h"

#include "database/DataDirectory.h"
#include "database/DatabaseMessages.h"
#include "database/TokenData.h"
#include "database/TokenReader.h"
#include "database/TokenStream.h"
#include "database/TokenWriter.h"
#include "general/FileOperations.h"
#include "general/FileReplacement.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

class ItemVersionTest : public testing::Test {
protected:
    void SetUp() override {
        // The lambda reads the member at each call, so a test moves the time by changing clock. It
        // holds a pointer to the fixture, which is why TearDown must reset the time source.
        ServerTime::setTimeSource([this] { return clock; });
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
    }
    void TearDown() override {
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        ServerTime::reset();
        // One test starts the logger on a file in the temporary directory, which goes away with
        // the fixture, so the logger is reset here.
        Debug::Logger::getLogger().reset();
    }

    // A version file holding the body text (as a token stream).
    void writeBody(const std::string& relativeDir, const std::string& body) {
        // dir.write takes a path without the leading slash. Writing the keep file creates the
        // directory, which has to exist before the TokenWriter opens a file in it.
        dir.write(relativeDir.substr(1) + "/keep", "");
        TokenWriter writer((dir.path() + relativeDir + "/version9.ver").c_str(), true);
        ASSERT_EQ(writer.getErrorStatus(), nullptr);
        std::string text = body;
        writer.writeLn(text);
        // The close is checked because it is where the stream is finished. An ASSERT in this
        // helper leaves only the helper, so the calling test goes on.
        ASSERT_EQ(writer.close(), nullptr);
    }

    // The names in a directory, in text order.
    std::vector<std::string> namesIn(const std::string& relativeDir) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() + relativeDir)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives names in no fixed order, so they are sorted before being
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    int64_t clock = 300000;
};

TEST_F(ItemVersionTest, ADirectoryWithoutAVersionFileIsAtSequenceOne) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    EXPECT_EQ(version.getBase16(), "00000001");
    EXPECT_EQ(version.getTimestamp(), 0);
    EXPECT_EQ(version.getPath(), dir.path() + "/proj/version9.ver");
    // An empty relative name stands for the data directory itself, not for an unbound version.
    EXPECT_EQ(ItemVersion("").getPath(), dir.path() + "/version9.ver");
}

TEST_F(ItemVersionTest, SavedVersionsReadBack) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    // The clock moves on after the save, so the 300000 read below can only have come from the
    // file. The increment after that stamps 300010, which shows that the time is taken when the
    // sequence changes.
    clock += 10;
    ItemVersion again("/proj");
    EXPECT_EQ(again.getBase16(), "00000002");
    EXPECT_EQ(again.getTimestamp(), 300000);

    // The postfix form returns a copy of the old state, while the object itself gets the new
    // sequence and time stamp.
    const ItemVersion before = again++;
    EXPECT_EQ(before.getBase16(), "00000002");
    EXPECT_EQ(again.getTimestamp(), 300010);
    ASSERT_EQ(again.save(), nullptr);
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000003");
    // Nothing is left beside the version file.
    EXPECT_EQ(namesIn("/proj"), (std::vector<std::string>{"keep", "version9.ver"}));
}

TEST_F(ItemVersionTest, TheSequenceCarriesIntoTheHighWord) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    // Adding one to ffffffff clears the low 32 bits and carries 1 into the high word. The result
    // has nine digits: eight is the least width, not a limit, and loading must accept the longer
    // form too.
    ASSERT_TRUE(version.setBase16("ffffffff"));
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "100000000");
}

TEST_F(ItemVersionTest, TheFileHoldsTheTimeStampThenTheSequence) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    ++version;
    std::string text;
    {
        // The writer's scope ends before the text is examined, so that the stream is complete by
        // then.
        TokenWriter writer(text, nullptr);
        ASSERT_EQ(version.save(writer), nullptr);
    }
    EXPECT_NE(text.find("<ServerTimeStamp <300000> > \n<Sequence <00000002> > \n"), std::string::npos) << text;
}

TEST_F(ItemVersionTest, TheHeaderLineNamesTheVersionFileNeverItsTemporary) {
    dir.write("proj/keep", "");
    // Compression is switched off so that the header line can be searched as plain text.
    token_set_compression(0);
    ItemVersion version("/proj");
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    token_reset();
    const std::string text = TempDir::read(dir.path() + "/proj/version9.ver");
    const std::string header = text.substr(0, text.find('\n'));
    // The blank after the name matters: with a temporary suffix, something else would follow
    // "version9.ver".
    EXPECT_NE(header.find("/proj/version9.ver "), std::string::npos) << header;
    EXPECT_EQ(header.find(".tmp"), std::string::npos) << header;
}

// Damaged bodies load as sequence 1 and time stamp 0, with the reason.
struct DamagedBody {
    const char* body;
    const char* failure;
};

TEST_F(ItemVersionTest, DamagedVersionFilesFallBackToSequenceOne) {
    // The first body lacks the time stamp and the second the sequence. The third has both, but zz
    // is no hex number. There the valid stamp of 12 must be dropped as well, so a failed load
    // never keeps half of the file.
    const DamagedBody damaged[] = {
        {"<Sequence <00000005> >", "No timestamp part found in ItemVersion"},
        {"<ServerTimeStamp <12> >", "No version part found in ItemVersion"},
        {"<ServerTimeStamp <12> > <Sequence <zz> >", "Unable to set LUI from token stream"},
    };
    for (const DamagedBody& entry : damaged) {
        SCOPED_TRACE(entry.body);
        std::string text = std::string("TXTDATA Version:9, Build:97832 test\n") + entry.body;
        ItemVersion version;
        // Starting from 9 shows that load itself puts the sequence back to 1, rather than leaving
        // the value of a new object.
        ASSERT_TRUE(version.setBase16("00000009"));
        {
            TokenReader reader(text, nullptr);
            const char* failure = version.load(reader);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(std::string(failure), entry.failure);
            // The caller owns the failure text that load returns and has to release it once it has
            // been compared.
            Str_Delete_Ex(nullptr, failure);
        }
        EXPECT_EQ(version.getBase16(), "00000001");
        EXPECT_EQ(version.getTimestamp(), 0);

        // The same body is now read from a file through the constructor, which returns no reason:
        // the caller sees only sequence 1.
        writeBody("/damaged", entry.body);
        EXPECT_EQ(ItemVersion("/damaged").getBase16(), "00000001");
    }
}

TEST_F(ItemVersionTest, AFailedSaveLeavesTheOldVersionFileWhole) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    // A name that stands where a temporary file might go changes nothing:
    // each save makes a new one.
    ASSERT_EQ(mkdir((dir.path() + "/proj/version9.ver.tmp").c_str(), 0700), 0);
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000003");
    // The rename into place fails: the old file stays, and no temporary.
    setReplacementFault([](const char*, const char*) { return "injected rename failure"; });
    ++version;
    const char* failure = version.save();
    // The fault is removed before the checks, since the hook is global and would make later saves
    // fail too.
    setReplacementFault(nullptr);
    EXPECT_NE(failure, nullptr);
    Str_Delete_Ex(nullptr, failure);
    // The object in memory has already moved on to 4, but the file must still say 3. The .tmp name
    // in the listing below is the directory made earlier, not a leftover of the failed save.
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000003");
    EXPECT_EQ(namesIn("/proj"), (std::vector<std::string>{"keep", "version9.ver", "version9.ver.tmp"}));
}

// A compressed version file whose sequence inflates past the bound of one
// token is read no further than the bound: it loads as sequence 1 with one
// log line, and the next save writes it whole again.
TEST_F(ItemVersionTest, AVersionFileWithATokenPastTheBoundLoadsAsSequenceOne) {
    const std::string logPath = dir.file("server.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);
    dir.write("proj/keep", "");
    const std::string versionFile = dir.path() + "/proj/version9.ver";
    {
        TokenWriter writer(versionFile.c_str(), true);
        // A valid time stamp goes first, so the reader gets as far as the oversized sequence. The
        // stamp of 12 must still not survive the failed load.
        writer.writeIntegerLn(ItemVersion::T_ServerTimeStamp, 12);
        // One zero more than the bound is the smallest token that must be refused. A long run of
        // one digit compresses very well, which keeps the file under 100 KiB while it inflates to
        // more than 16 MiB.
        writer.writeStringLn(ItemVersion::T_Sequence, std::string(TokenPieceLimit + 1, '0'));
        ASSERT_EQ(writer.close(), nullptr);
    }
    ASSERT_LT(TempDir::read(versionFile).size(), 100u * 1024u) << "compressed";

    ItemVersion version("/proj");
    EXPECT_EQ(version.getBase16(), "00000001");
    EXPECT_EQ(version.getTimestamp(), 0);
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000002");
    // The logger is stopped before its file is read, so that the log is complete.
    Debug::Logger::getLogger().stop();
    const std::string log = TempDir::read(logPath);
    const std::string refusal = "refused: a token is longer than 16777216 bytes";
    ASSERT_NE(log.find(refusal), std::string::npos) << log;
    // Searching again from one character past the first match proves that the refusal was logged
    // once. The later load reads the rewritten file and must add no second line.
    EXPECT_EQ(log.find(refusal, log.find(refusal) + 1), std::string::npos) << log;
}

TEST_F(ItemVersionTest, UnboundVersionsCannotBeSaved) {
    const ItemVersion unbound;
    EXPECT_EQ(unbound.save(), String_Null_Directory_Name_Mess_EN_PRIVATE);
    // A path that leaves the data directory binds nothing.
    const ItemVersion outside("/proj/../..");
    EXPECT_TRUE(outside.getPath().empty());
    EXPECT_EQ(outside.save(), String_Null_Directory_Name_Mess_EN_PRIVATE);
}

}  // namespace
