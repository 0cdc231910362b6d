// The administrator password record: the current form written and read
// back byte for byte, the legacy forms read, seeds drawn again until no zero
// byte would be lost, and the legacy reset of start-up.
#include "server/AdminPassword.h"

#include "database/BuiltInKeys.h"
#include "database/DataDirectory.h"
#include "database/TokenStream.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "general/TOLVACrypt.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

using Bytes = std::vector<unsigned char>;

// A fixed date makes hand-written records constant, so a test can compare the whole file
// afterwards.
const std::string RecordHeader = "TXTDATA Version:9, Build:97832 dbdata dbdata dbdata Thu Mar 15 14:05:09 2007\n";

// Calls the hash routine directly, which gives the tests an expected value that has not passed
// through the code that writes or reads the record.
Bytes hmacOf(const std::string& password, const Bytes& seed) {
    Bytes hash(AdminHashLength);
    cryptString_hmacSHA1(reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()),
                         seed.data(), static_cast<int>(seed.size()), hash.data(), AdminHashLength);
    return hash;
}

bool holdsZero(const Bytes& bytes) { return std::find(bytes.begin(), bytes.end(), 0) != bytes.end(); }
bool holdsZeroInHash(const std::string& password, const Bytes& seed) { return holdsZero(hmacOf(password, seed)); }

// Seeds handed out in order by the scripted seed source.
std::vector<Bytes> scriptedSeeds;
// A test sets the seeds and puts this back to 0 before it installs the source. Afterwards it tells
// how many seeds were drawn.
std::size_t nextSeed = 0;
void scriptedSource(unsigned char* seed, int length) {
    // Drawing more seeds than were scripted throws here instead of reading past the end. Each
    // scripted seed must hold at least the requested number of bytes.
    const Bytes& next = scriptedSeeds.at(nextSeed++);
    std::memcpy(seed, next.data(), length);
}

// A zero-free seed beginning with `first`, varied by `n`, whose hash of the
// password holds a zero byte exactly when `wantZeroInHash`.
Bytes seedWithHash(const std::string& password, const Bytes& first, bool wantZeroInHash) {
    for (int n = 0;; ++n) {
        Bytes seed = first;
        while (seed.size() < AdminSeedLength) seed.push_back(static_cast<unsigned char>(1 + (n * 37 + seed.size() * 11) % 255));
        // The last two bytes count n in base 255, shifted by one so that neither is ever zero: n =
        // 300 gives 46 here and 2 in the byte before. They overwrite whatever `first` put there,
        // so it should be shorter than the seed by at least two.
        seed[AdminSeedLength - 1] = static_cast<unsigned char>(1 + n % 255);
        seed[AdminSeedLength - 2] = static_cast<unsigned char>(1 + (n / 255) % 255);
        if (holdsZeroInHash(password, seed) == wantZeroInHash) return seed;
    }
}

class AdminPassword : public ::testing::Test {
protected:
    // The password in force, the replacement fault, the token state and the data directory are
    // globals that outlive a test, so they are put in a known state both before and after each
    // one.
    void SetUp() override {
        token_reset();
        token_set_compression(0);
        resetAdministratorPassword();
        setReplacementFault(nullptr);
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
    }
    void TearDown() override {
        resetAdministratorPassword();
        setReplacementFault(nullptr);
        token_reset();
        Str_Delete_Ex(nullptr, db_data_dir);
        // Cleared after the release so that the global does not keep pointing at freed memory.
        db_data_dir = nullptr;
    }
    // Forgets the password in force and reads the record again.
    const char* reread() {
        // Without this the values left in memory by an earlier set could satisfy the checks even
        // if nothing came from the file. A null result means the read succeeded.
        resetAdministratorPassword();
        return db_password_info(1, &dbpasswdvalid, &dbresetpsswd);
    }
    std::string record() const { return dir.file("dbdata.dtc"); }

    TempDir dir;
};

TEST_F(AdminPassword, CurrentFormRoundTripsEveryByte) {
    const std::string password = "s3cret <pass>";
    // Bytes the format escapes or encodes, then the seed whose hash is clean.
    Bytes awkward = {'<', '>', '\\', '\n', '\r', 0x01, 0x1A, 0x7F, 0xFF, ' ', '\t', 0x80};
    // The seed and its hash are both free of zero bytes, so the first draw is accepted and one
    // scripted seed is enough.
    Bytes seed = seedWithHash(password, awkward, false);
    scriptedSeeds = {seed};
    nextSeed = 0;
    setSeedSource(scriptedSource);
    ASSERT_EQ(setAdministratorPassword(password), nullptr);

    ASSERT_EQ(reread(), nullptr);
    EXPECT_TRUE(dbpasswdvalid);
    EXPECT_FALSE(dbresetpsswd);
    // Equality after the reread shows that each escaped byte came back as it was.
    EXPECT_EQ(Bytes(dbasepasswdseed, dbasepasswdseed + AdminSeedLength), seed);
    EXPECT_EQ(Bytes(dbasepasswdhash, dbasepasswdhash + AdminHashLength), hmacOf(password, seed));
    EXPECT_TRUE(administratorPasswordMatches(password));
    EXPECT_FALSE(administratorPasswordMatches("s3cret <pass"));
    EXPECT_FALSE(administratorPasswordMatches(""));

    std::string text = TempDir::read(record());
    // Searching backwards from position 0 is a test for a prefix. The date that follows changes
    // from run to run and is not compared.
    EXPECT_EQ(text.rfind("TXTDATA Version:9, Build:97832 dbdata dbdata dbdata ", 0), 0u);
    EXPECT_NE(text.find("<AdmPassHash <"), std::string::npos);
    EXPECT_LT(text.find("<AdmPassHash <"), text.find("> <AdmPassSeed <")) << "hash, then seed, on one line";
}

TEST_F(AdminPassword, SeedsAreDrawnAgainUntilNothingHoldsAZeroByte) {
    const std::string password = "pw";
    // The three seeds fail or pass for different reasons: a zero in the seed, a zero only in the
    // hash, and none in either. Their different first bytes keep them apart.
    Bytes zeroInSeed(AdminSeedLength, 0x41);
    zeroInSeed[5] = 0;
    Bytes zeroInHash = seedWithHash(password, {0x42}, true);
    Bytes clean = seedWithHash(password, {0x43}, false);
    scriptedSeeds = {zeroInSeed, zeroInHash, clean};
    nextSeed = 0;
    setSeedSource(scriptedSource);

    PreparedPassword prepared{};
    ASSERT_TRUE(prepareAdministratorPassword(password, prepared));
    // Two refused draws and one accepted; the prepared seed has to be the third.
    EXPECT_EQ(nextSeed, 3u);
    EXPECT_EQ(Bytes(prepared.seed, prepared.seed + AdminSeedLength), clean);
    EXPECT_EQ(Bytes(prepared.hash, prepared.hash + AdminHashLength), hmacOf(password, clean));

    // This source can never give a usable seed, so the preparation has to give up after a limited
    // number of draws, and setting a password then returns an error.
    setSeedSource([](unsigned char* seed, int length) { std::memset(seed, 0, length); });
    EXPECT_FALSE(prepareAdministratorPassword(password, prepared)) << "a broken generator does not loop for ever";
    EXPECT_NE(setAdministratorPassword(password), nullptr);
}

TEST_F(AdminPassword, LegacyFormsAreRead) {
    // The enciphered form of "legacy12" under the administrator record key.
    TOLVACrypt* crypt = TOLVACrypt::getInstance();
    TOLVACryptContext* context = crypt->start(true);
    ASSERT_TRUE(crypt->setKey(context, adminRecordKey().c_str()));
    unsigned char enciphered[32] = {};
    int produced = 0;
    int finalBytes = 0;
    ASSERT_TRUE(crypt->encrypt(context, reinterpret_cast<const unsigned char*>("legacy12"), 8, enciphered, produced));
    // The closing step writes behind the bytes already produced. Both parts together must fill the
    // legacy length exactly, since the loop below writes that many entries.
    ASSERT_TRUE(crypt->finish(context, enciphered + produced, finalBytes));
    ASSERT_EQ(produced + finalBytes, AdminLegacyLength);
    std::string body;
    // Each enciphered byte becomes an entry of its own, written as a decimal number.
    for (int i = 0; i < AdminLegacyLength; ++i) body += "<AdmPassNewCrypt <" + std::to_string(enciphered[i]) + "> > ";
    dir.write("dbdata.dtc", RecordHeader + body + "\n");

    ASSERT_EQ(reread(), nullptr);
    EXPECT_TRUE(dbpasswdvalid);
    EXPECT_FALSE(dbresetpsswd);
    EXPECT_TRUE(administratorPasswordMatches("legacy12"));
    EXPECT_TRUE(administratorPasswordMatches("legacy12 and more")) << "only the first 8 bytes count";
    EXPECT_FALSE(administratorPasswordMatches("legacy1"));

    // AdmPass asks for a reset yet still counts as a password in force. The hash entry after it is
    // there to show that reading stops.
    dir.write("dbdata.dtc", RecordHeader + "<AdmPass <x> > <AdmPassHash <abc> > \n");
    ASSERT_EQ(reread(), nullptr);
    EXPECT_TRUE(dbresetpsswd);
    EXPECT_TRUE(dbpasswdvalid);
    EXPECT_EQ(Bytes(dbasepasswdhash, dbasepasswdhash + AdminHashLength), Bytes(AdminHashLength, 0))
        << "nothing after AdmPass is read";
}

TEST_F(AdminPassword, MissingAndDamagedRecords) {
    // A missing file is no error: the result is null and only the flag says that there is no
    // password.
    EXPECT_EQ(reread(), nullptr);
    EXPECT_FALSE(dbpasswdvalid) << "no record: no password in force";

    dir.write("dbdata.dtc", "BINDATA not a zlib stream");
    EXPECT_NE(reread(), nullptr);
    EXPECT_TRUE(dbpasswdvalid) << "a record that cannot be read still guards the administrator's rights";
    EXPECT_FALSE(administratorPasswordMatches(""));
}

TEST_F(AdminPassword, ARecordWhoseLockCannotBeTakenStillGuardsTheRights) {
    ASSERT_EQ(setAdministratorPassword("guarded"), nullptr);
    // The lock file has to go first, because a directory cannot be created over an existing file.
    std::filesystem::remove(dir.file("dbdata.lck"));
    std::filesystem::create_directory(dir.file("dbdata.lck"));  // the lock cannot be opened
    EXPECT_NE(reread(), nullptr);
    EXPECT_TRUE(dbpasswdvalid) << "the record exists: a password is in force";
    EXPECT_FALSE(administratorPasswordMatches(""));

    // The lock is still blocked, so the read fails as before, but the flag now follows the absence
    // of the record.
    std::filesystem::remove(record());
    EXPECT_NE(reread(), nullptr);
    EXPECT_FALSE(dbpasswdvalid) << "no record: no password";
}

TEST_F(AdminPassword, FailedWriteKeepsTheNewPasswordInForce) {
    std::filesystem::create_directory(record());  // the rename cannot replace it
    // The error concerns the file only. The new password already holds in memory, so the
    // administrator's rights stay guarded for this run.
    EXPECT_NE(setAdministratorPassword("new one"), nullptr);
    EXPECT_TRUE(dbpasswdvalid);
    EXPECT_TRUE(administratorPasswordMatches("new one"));
}

TEST_F(AdminPassword, LegacyResetAtStartUp) {
    dir.write("dbdata.dtc", RecordHeader + "<AdmPass <x> > \n");
    // The old form is recognised and flagged, but with no new password held nothing is written and
    // start-up goes on.
    EXPECT_EQ(checkPasswordRecord(), PasswordRecordOutcome::Serve) << "without a new password the reset waits";
    EXPECT_TRUE(dbresetpsswd);

    resetAdministratorPassword();
    ASSERT_TRUE(holdPasswordForReset("fresh"));
    EXPECT_TRUE(passwordResetRequested());
    // Makes the step that replaces the file fail, so the reset breaks after a new password has
    // been supplied.
    setReplacementFault([](const char*, const char*) -> const char* { return "injected"; });
    EXPECT_EQ(checkPasswordRecord(), PasswordRecordOutcome::ResetFailed);
    setReplacementFault(nullptr);
    // The old record survives byte for byte, so a later start can try the reset again.
    EXPECT_EQ(TempDir::read(record()), RecordHeader + "<AdmPass <x> > \n");

    resetAdministratorPassword();
    ASSERT_TRUE(holdPasswordForReset("fresh"));
    EXPECT_EQ(checkPasswordRecord(), PasswordRecordOutcome::ResetDone);
    // Read back from the file, which shows that the reset reached the disk and not just memory.
    ASSERT_EQ(reread(), nullptr);
    EXPECT_FALSE(dbresetpsswd);
    EXPECT_TRUE(administratorPasswordMatches("fresh"));

    resetAdministratorPassword();
    // A held password takes effect only on a legacy record. This one is already in the current
    // form, so "other" is ignored and "fresh" stays.
    ASSERT_TRUE(holdPasswordForReset("other"));
    EXPECT_EQ(checkPasswordRecord(), PasswordRecordOutcome::Serve) << "a current record is never reset";
    EXPECT_TRUE(administratorPasswordMatches("fresh"));
}

}  // namespace
