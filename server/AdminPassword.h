#pragma once
// The administrator password record: "dbdata.dtc" in the data directory
// (header words "dbdata" three times), guarded by the lock of "dbdata.lck".
// It holds the password as the HMAC-SHA1 of its bytes keyed with a 32-byte
// seed,
//   <AdmPassHash <20 bytes> > <AdmPassSeed <32 bytes> >
// on one line, and the server writes only this form. Two older forms are
// still read: a first element "AdmPass" (the password must be reset) and up
// to 16 "AdmPassNewCrypt" integers, one byte each, the password's first 8
// bytes enciphered with Blowfish under the administrator record key.
//
// A token string cannot hold a zero byte: the server draws a new seed until
// neither the seed nor the hash holds one, so a written record always reads
// back as exactly its 20 and 32 bytes.
#include <cstdint>
#include <string>

namespace TolvadProtocol {

constexpr int AdminLegacyLength = 16;
constexpr int AdminHashLength = 20;
constexpr int AdminSeedLength = 32;

// The password in force. A form that was not read stays all zero bytes.
extern unsigned char dbasepasswd[AdminLegacyLength];  // legacy enciphered form
extern unsigned char dbasepasswdhash[AdminHashLength];
extern unsigned char dbasepasswdseed[AdminSeedLength];
// An administrator password is in force.
extern bool dbpasswdvalid;
// The record is in the oldest legacy form: the password must be reset.
extern bool dbresetpsswd;

// Mode 1 reads the record into the values above, mode 0 writes the current
// form from them. Null on success, else the failure text.
// Reading: `valid` is cleared first and set when the record was read without
// error; a missing record is no failure (no password in force); a record
// that exists but cannot be read counts as a password in force (logged), so
// that damage never opens the administrator's rights to every connection.
// Writing: `valid` is set when the write succeeded and never cleared. `reset`
// is set when the first element is "AdmPass".
const char* db_password_info(int mode, bool* valid, bool* reset);

// A new password's hash and seed, ready to be put in force.
struct PreparedPassword {
    unsigned char hash[AdminHashLength];
    unsigned char seed[AdminSeedLength];
};
// Draws seeds until neither the seed nor the HMAC-SHA1 of the password's
// bytes keyed with it holds a zero byte. False when no such seed came in
// 1000 draws (a broken generator).
bool prepareAdministratorPassword(const std::string& password, PreparedPassword& prepared);

// Puts a new password in force at once (the legacy form no longer counts,
// dbpasswdvalid is set) and writes the record; the write's failure text. A
// failed write leaves the new password in force.
const char* setAdministratorPassword(const std::string& password);
// The password in force matches: its first 8 bytes (zero-filled) enciphered
// under the administrator record key (adminRecordKey, database/BuiltInKeys.h)
// give the legacy form, or its HMAC-SHA1 under the seed gives the hash. Both
// compared in constant time.
bool administratorPasswordMatches(const std::string& password);

// A new password given for the legacy reset (the command line's
// "morvelpsswd", else the setting of that name): its hash and seed are held
// aside until the record is checked at start-up. False when no seed could be
// drawn.
bool holdPasswordForReset(const std::string& password);
bool passwordResetRequested();

// Start-up's check of the record, which decides whether the server serves.
enum class PasswordRecordOutcome {
    Serve,        // go on (a legacy record without a reset waits for one)
    ResetDone,    // the held password replaced a legacy record: end the run
    ResetFailed,  // the held password could not be written: end the run
};
// Reads the record; on a legacy record logs "Legacy-encrypted morvel
// password detected" and, when a password is held for the reset, writes it
// and logs "Legacy-encrypted morvel password reset" or "Failed to reset
// legacy-encrypted morvel password".
PasswordRecordOutcome checkPasswordRecord();

// Where seeds come from: by default the cryptographic service's random
// bytes. Null (the reset for tests) restores it.
using SeedSource = void (*)(unsigned char* seed, int length);
void setSeedSource(SeedSource source);

// Clears every value above, the held password and the seed source. For
// tests.
void resetAdministratorPassword();

}  // namespace TolvadProtocol
