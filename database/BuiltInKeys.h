#pragma once
// The keys the programs share with their peers: the two keys of the
// challenge answer, the key that enciphers a login password, the key of the
// legacy form of the administrator password record, and the installation's
// shutdown key.
//
// Each is a setting read from the environment as settings are: "TOLVA" +
// name, then the bare name (sys_unix_get_env, general/Environment.h). None is
// a command-line option, so none appears in a process listing, in printEnv or
// in the option list; nothing here writes a key to the log. An unset or empty
// setting gives the key's fixed default, so peers built with the defaults
// keep working; the shutdown key has no default.
//
// Keys are read on first use and kept for the life of the process;
// resetBuiltInKeys makes the next use read them again (for tests).
#include <string>

namespace TolvadProtocol {

// Setting names, without the "TOLVA" prefix.
extern const char* const StandardAnswerKeySetting;  // "CHALLENGEKEY"
extern const char* const InteropAnswerKeySetting;   // "INTEROPCHALLENGEKEY"
extern const char* const LoginKeySetting;           // "LOGINKEY"
extern const char* const AdminRecordKeySetting;     // "ADMINRECORDKEY"
extern const char* const ShutdownKeySetting;        // "SHUTDOWNKEY"

// Bytes of an answer key; its setting holds twice as many hexadecimal digits.
constexpr unsigned AnswerKeyBytes = 32;

// The key of the challenge answer: the interop key when `interop` is set,
// else the standard key. Its setting is 64 hexadecimal digits (either case)
// decoded to 32 bytes, none of them zero (the defaults hold no zero byte
// either). A setting of another form is refused: the key is then empty, no
// answer is made or accepted with it, and answerKeysFailure says why (the
// refusal is also logged once, at LogAlways).
const std::string& answerKey(bool interop);

// Null when both answer-key settings are usable, else the text that names
// the first one that is not. Start-up reports it and stops.
const char* answerKeysFailure();

// The text that keys the Blowfish cipher of a login password: clients
// encipher the password with it, the server deciphers it.
const std::string& loginKey();

// The text that keys the Blowfish cipher of the legacy form of the
// administrator password record.
const std::string& adminRecordKey();

// The installation's shutdown key, any text; empty when none is configured,
// and then no notification packet stops the server.
const std::string& shutdownKey();

// Forgets every key read, so that the next use reads the settings again.
void resetBuiltInKeys();

}  // namespace TolvadProtocol
