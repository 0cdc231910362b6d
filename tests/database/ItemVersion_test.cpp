// Directory versions: the version file's round trip, the sequence carry,
// damaged files, and a save that never leaves a short version file.
#include "database/ItemVersion.h"

#include "database/DataDirectory.h"
#include "database/DatabaseMessages.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "general/FileOperations.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using testsupport::TempDir;

class ItemVersionTest : public testing::Test {
protected:
    void SetUp() override {
        ServerTime::setTimeSource([this] { return clock; });
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
    }
    void TearDown() override {
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        ServerTime::reset();
        Debug::Logger::getLogger().reset();
    }

    // A version file holding the body text (as a token stream).
    void writeBody(const std::string& relativeDir, const std::string& body) {
        dir.write(relativeDir.substr(1) + "/keep", "");
        TokenWriter writer((dir.path() + relativeDir + "/version9.ver").c_str(), true);
        ASSERT_EQ(writer.getErrorStatus(), nullptr);
        std::string text = body;
        writer.writeLn(text);
        ASSERT_EQ(writer.close(), nullptr);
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
    EXPECT_EQ(ItemVersion("").getPath(), dir.path() + "/version9.ver");
}

TEST_F(ItemVersionTest, SavedVersionsReadBack) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    clock += 10;
    ItemVersion again("/proj");
    EXPECT_EQ(again.getBase16(), "00000002");
    EXPECT_EQ(again.getTimestamp(), 300000);

    const ItemVersion before = again++;
    EXPECT_EQ(before.getBase16(), "00000002");
    EXPECT_EQ(again.getTimestamp(), 300010);
    ASSERT_EQ(again.save(), nullptr);
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000003");
    // Nothing is left beside the version file.
    EXPECT_FALSE(sys_unix_file_exists((dir.path() + "/proj/version9.ver.tmp").c_str()));
}

TEST_F(ItemVersionTest, TheSequenceCarriesIntoTheHighWord) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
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
        TokenWriter writer(text, nullptr);
        ASSERT_EQ(version.save(writer), nullptr);
    }
    EXPECT_NE(text.find("<ServerTimeStamp <300000> > \n<Sequence <00000002> > \n"), std::string::npos) << text;
}

// Damaged bodies load as sequence 1 and time stamp 0, with the reason.
struct DamagedBody {
    const char* body;
    const char* failure;
};

TEST_F(ItemVersionTest, DamagedVersionFilesFallBackToSequenceOne) {
    const DamagedBody damaged[] = {
        {"<Sequence <00000005> >", "No timestamp part found in ItemVersion"},
        {"<ServerTimeStamp <12> >", "No version part found in ItemVersion"},
        {"<ServerTimeStamp <12> > <Sequence <zz> >", "Unable to set LUI from token stream"},
    };
    for (const DamagedBody& entry : damaged) {
        SCOPED_TRACE(entry.body);
        std::string text = std::string("TXTDATA Version:9, Build:97832 test\n") + entry.body;
        ItemVersion version;
        ASSERT_TRUE(version.setBase16("00000009"));
        {
            TokenReader reader(text, nullptr);
            const char* failure = version.load(reader);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(std::string(failure), entry.failure);
            Str_Delete_Ex(nullptr, failure);
        }
        EXPECT_EQ(version.getBase16(), "00000001");
        EXPECT_EQ(version.getTimestamp(), 0);

        writeBody("/damaged", entry.body);
        EXPECT_EQ(ItemVersion("/damaged").getBase16(), "00000001");
    }
}

TEST_F(ItemVersionTest, AFailedSaveLeavesTheOldVersionFileWhole) {
    dir.write("proj/keep", "");
    ItemVersion version("/proj");
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    // The temporary file cannot be written: a directory stands in its place.
    ASSERT_EQ(mkdir((dir.path() + "/proj/version9.ver.tmp").c_str(), 0700), 0);
    ++version;
    const char* failure = version.save();
    EXPECT_NE(failure, nullptr);
    Str_Delete_Ex(nullptr, failure);
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000002");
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
