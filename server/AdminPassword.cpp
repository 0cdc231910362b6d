// The administrator password record and the password in force.
#include "server/AdminPassword.h"

#include "database/BuiltInKeys.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/StringFunctions.h"
#include "general/TOLVACrypt.h"
#include "server/ControlFiles.h"
#include "server/TolvadMessages.h"

#include <algorithm>
#include <cstring>

namespace TolvadProtocol {

unsigned char dbasepasswd[AdminLegacyLength] = {};
unsigned char dbasepasswdhash[AdminHashLength] = {};
unsigned char dbasepasswdseed[AdminSeedLength] = {};
bool dbpasswdvalid = false;
bool dbresetpsswd = false;

namespace {

constexpr int LegacyPasswordBytes = 8;
// A draw passes only if all 52 bytes of seed and hash are nonzero, about 82 in 100 by chance
// (255/256 to the power 52), so 1000 failures in a row are not bad luck.
constexpr int SeedDraws = 1000;

// Legacy bytes read from the record (more than AdminLegacyLength: a form
// that cannot be checked), and whether the hash form is in force.
int legacyBytes = 0;
// While this is false, administratorPasswordMatches does not look at the hash at all, so the
// zero-filled array that stands for no hash is not compared.
bool hashInForce = false;

bool resetHeld = false;
PreparedPassword heldPassword{};

SeedSource seedSource = nullptr;

void drawSeed(unsigned char* seed, int length) {
    if (seedSource)
        seedSource(seed, length);
    else
        randBytes(seed, length);
}

bool holdsZeroByte(const unsigned char* bytes, int length) { return std::memchr(bytes, 0, length) != nullptr; }

// Differences of equal-length byte strings, looked at in full.
bool sameBytes(const unsigned char* a, const unsigned char* b, int length) {
    unsigned char difference = 0;
    for (int i = 0; i < length; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void hmacOf(const std::string& password, const unsigned char* seed, unsigned char* hash) {
    cryptString_hmacSHA1(reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()),
                         seed, AdminSeedLength, hash, AdminHashLength);
}

// The string of the element just opened into `bytes`, zero-filled; the
// token string holds no zero byte.
void readBytesElement(const char* keyword, unsigned char* bytes, int length) {
    get_token(keyword);
    HeapText text(get_string_no_string_table());
    std::memset(bytes, 0, length);
    // A longer string is cut at the length and a shorter one leaves zeros behind it: 25 characters
    // for the hash keep their first 20, while 15 leave the last 5 bytes zero.
    if (text) std::memcpy(bytes, text.get(), std::min<std::size_t>(std::strlen(text.get()), length));
    get_token(T_EndToken);
}

// The elements are looked for in one fixed order: AdmPass, the legacy bytes, the hash, the seed.
// Each is optional, so a record may bring both a legacy form and a hash into force.
void readRecord(bool* reset) {
    if (is_token(T_AdmPass)) {
        if (reset) *reset = true;
        // Nothing after AdmPass is read, so the values the caller cleared stay cleared and neither
        // form is in force.
        return;
    }
    while (is_token(T_AdmPassNewCrypt)) {
        get_token(T_AdmPassNewCrypt);
        int byte = get_integer();
        // Bytes past the sixteenth are not stored but still counted: 17 elements leave legacyBytes
        // at 17, which legacyMatches refuses, where a count stopped at 16 would pass off a cut
        // form as whole.
        if (legacyBytes < AdminLegacyLength) dbasepasswd[legacyBytes] = static_cast<unsigned char>(byte);
        ++legacyBytes;
        get_token(T_EndToken);
    }
    if (is_token(T_AdmPassHash)) {
        readBytesElement(T_AdmPassHash, dbasepasswdhash, AdminHashLength);
        hashInForce = true;
    }
    if (is_token(T_AdmPassSeed)) readBytesElement(T_AdmPassSeed, dbasepasswdseed, AdminSeedLength);
}

// The arrays carry no terminating zero; the string copy supplies the one that c_str needs in
// writeRecord.
std::string asText(const unsigned char* bytes, int length) { return std::string(reinterpret_cast<const char*>(bytes), length); }

const char* writeRecord() {
    std::string hash = asText(dbasepasswdhash, AdminHashLength);
    std::string seed = asText(dbasepasswdseed, AdminSeedLength);
    return writeControlFile(DB_data_file, DB_data_file, DB_data_file, DB_data_file, [&] {
        put_token_string(0, T_AdmPassHash, hash.c_str());
        put_token_string(0, T_AdmPassSeed, seed.c_str());
        end_line();
    });
}

const char* unreadable(const std::string& path, const char* failure, bool* valid) {
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, Error_PasswordRecordUnreadable__s_s_Mess_EN_PRIVATE,
                                       path.c_str(), failure);
    if (valid) *valid = true;
    return failure;
}

const char* readPasswordRecord(bool* valid, bool* reset) {
    std::string path = controlFilePath(DB_data_file);
    if (const char* failure = openControlFile(DB_data_file)) {
        // A failed open can mean a missing record or an unreadable one, so the file's existence
        // decides. For a missing one, valid keeps the false that db_password_info gave it, and the
        // values in memory stay as they were.
        if (!sys_unix_file_exists(path.c_str())) {
            Str_Delete_Ex(nullptr, failure);  // no record: no password
            return nullptr;
        }
        return unreadable(path, failure, valid);
    }
    std::memset(dbasepasswd, 0, sizeof dbasepasswd);
    std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
    legacyBytes = 0;
    hashInForce = false;
    readRecord(reset);
    if (const char* failure = token_close()) return unreadable(path, failure, valid);
    if (valid) *valid = true;
    return nullptr;
}

// Changes memory only; the callers write the record afterwards. The legacy form is cleared as
// well, because administratorPasswordMatches accepts either form and the old password would go on
// matching.
void putInForce(const PreparedPassword& prepared) {
    std::memcpy(dbasepasswdhash, prepared.hash, AdminHashLength);
    std::memcpy(dbasepasswdseed, prepared.seed, AdminSeedLength);
    std::memset(dbasepasswd, 0, AdminLegacyLength);
    legacyBytes = 0;
    hashInForce = true;
}

bool legacyMatches(const std::string& password) {
    if (legacyBytes < 1 || legacyBytes > AdminLegacyLength) return false;
    unsigned char plain[LegacyPasswordBytes] = {};
    // Only the first 8 bytes take part: "abc" becomes its three letters and five zeros, and a
    // ninth character changes nothing.
    std::memcpy(plain, password.data(), std::min<std::size_t>(password.size(), LegacyPasswordBytes));
    unsigned char enciphered[AdminLegacyLength * 2] = {};
    try {
        TOLVACrypt* crypt = TOLVACrypt::getInstance();
        TOLVACryptContext* context = crypt->start(true);
        const std::string& key = adminRecordKey();
        int produced = 0;
        int finalBytes = 0;
        bool fed = crypt->setKey(context, key.c_str()) &&
                   crypt->encrypt(context, plain, LegacyPasswordBytes, enciphered, produced);
        // Called even when the key or the encryption failed, so that the started context still
        // reaches finish; the output then goes to the start of the buffer and is not used.
        bool finished = crypt->finish(context, enciphered + (fed ? produced : 0), finalBytes);
        // Eight bytes fill one Blowfish block, so the 16 bytes expected here include a second
        // block that comes from padding.
        if (!fed || !finished || produced + finalBytes != AdminLegacyLength) return false;
    } catch (const char* failure) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", failure);
        // A thrown text means no match for this form only; administratorPasswordMatches still
        // tries the hash.
        return false;
    }
    return sameBytes(enciphered, dbasepasswd, AdminLegacyLength);
}

}  // namespace

const char* db_password_info(int mode, bool* valid, bool* reset) {
    // Cleared before the lock is tried, so a read that returns early reports no password unless
    // unreadable sets the flag again.
    if (valid && mode != 0) *valid = false;
    ControlFileLock lock(DB_data_file);
    if (lock.failure()) {
        // A record that exists but could not be read under its lock still
        // guards the administrator's rights, as a damaged one does.
        std::string path = controlFilePath(DB_data_file);
        if (mode != 0 && sys_unix_file_exists(path.c_str())) return unreadable(path, lock.failure(), valid);
        return lock.failure();
    }
    if (mode != 0) return readPasswordRecord(valid, reset);
    const char* failure = writeRecord();
    if (!failure && valid) *valid = true;
    return failure;
}

bool prepareAdministratorPassword(const std::string& password, PreparedPassword& prepared) {
    for (int draw = 0; draw < SeedDraws; ++draw) {
        drawSeed(prepared.seed, AdminSeedLength);
        if (holdsZeroByte(prepared.seed, AdminSeedLength)) continue;
        hmacOf(password, prepared.seed, prepared.hash);
        if (!holdsZeroByte(prepared.hash, AdminHashLength)) return true;
    }
    // The pair in prepared is now a rejected one and must not be put in force or written.
    return false;
}

const char* setAdministratorPassword(const std::string& password) {
    PreparedPassword prepared{};
    // Drawn into a local first: when no seed comes, the password in force and its record stay
    // untouched.
    if (!prepareAdministratorPassword(password, prepared)) return String_PasswordSeedFailed_Mess_EN_PRIVATE;
    putInForce(prepared);
    dbpasswdvalid = true;
    return db_password_info(0, &dbpasswdvalid, nullptr);
}

// Both forms are worked out before the answer, and either is enough. With neither in force nothing
// matches, not even an empty password.
bool administratorPasswordMatches(const std::string& password) {
    bool legacy = legacyMatches(password);
    bool hashed = false;
    if (hashInForce) {
        unsigned char hash[AdminHashLength];
        hmacOf(password, dbasepasswdseed, hash);
        hashed = sameBytes(hash, dbasepasswdhash, AdminHashLength);
    }
    return legacy || hashed;
}

bool holdPasswordForReset(const std::string& password) {
    // A failed draw also drops a password held earlier, since its bytes have been overwritten.
    resetHeld = prepareAdministratorPassword(password, heldPassword);
    return resetHeld;
}

bool passwordResetRequested() { return resetHeld; }

PasswordRecordOutcome checkPasswordRecord() {
    Str_Delete_Ex(nullptr, db_password_info(1, &dbpasswdvalid, &dbresetpsswd));  // logged where it matters
    if (!dbresetpsswd) return PasswordRecordOutcome::Serve;
    Debug::Logger& log = Debug::Logger::getLogger();
    log.writeLn(Debug::Logger::LogMinimal, "%s", String_LegacyPasswordDetected_Mess_EN_PRIVATE);
    // Serving goes on with dbpasswdvalid true and neither form in force, so no password is
    // accepted until setAdministratorPassword brings one.
    if (!resetHeld) return PasswordRecordOutcome::Serve;
    // Must come before the write: mode 0 takes hash and seed from the values in force, not from
    // heldPassword.
    putInForce(heldPassword);
    if (const char* failure = db_password_info(0, &dbpasswdvalid, nullptr)) {
        log.writeLn(Debug::Logger::LogMinimal, "%s", failure);
        Str_Delete_Ex(nullptr, failure);
        log.writeLn(Debug::Logger::LogMinimal, "%s", String_LegacyPasswordResetFailed_Mess_EN_PRIVATE);
        return PasswordRecordOutcome::ResetFailed;
    }
    log.writeLn(Debug::Logger::LogMinimal, "%s", String_LegacyPasswordReset_Mess_EN_PRIVATE);
    return PasswordRecordOutcome::ResetDone;
}

void setSeedSource(SeedSource source) { seedSource = source; }

// Touches memory only: the record on disk stays, and a later checkPasswordRecord reads it again.
void resetAdministratorPassword() {
    std::memset(dbasepasswd, 0, sizeof dbasepasswd);
    std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
    dbpasswdvalid = false;
    dbresetpsswd = false;
    legacyBytes = 0;
    hashInForce = false;
    resetHeld = false;
    heldPassword = PreparedPassword{};
    seedSource = nullptr;
}

}  // namespace TolvadProtocol
