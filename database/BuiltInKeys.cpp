// The key settings with their defaults, read once from the environment.
#include "database/BuiltInKeys.h"

#include <cstdio>

#include "database/DatabaseMessages.h"
#include "general/Environment.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"

namespace TolvadProtocol {

// Loads five key settings into one shared store on the first call of an accessor and answers later
// calls from it. The two answer keys go through hexadecimal decoding, which can refuse them; the
// other three are kept as plain text. The accessors return references into the store, so a reset
// also changes what an earlier caller still refers to.
const char* const StandardAnswerKeySetting = "CHALLENGEKEY";
const char* const InteropAnswerKeySetting = "INTEROPCHALLENGEKEY";
const char* const LoginKeySetting = "LOGINKEY";
const char* const AdminRecordKeySetting = "ADMINRECORDKEY";
const char* const ShutdownKeySetting = "SHUTDOWNKEY";

namespace {

// The defaults every peer built with them shares.
const char StandardAnswerKeyDefault[] = "3F07BDBE8B092EEF662E4853E5AD82AAADF8B34717A7DADFD44254A74C63732E";
const char InteropAnswerKeyDefault[] = "9F7F5612863616D6FB0B95C2C7173646E3196286411AD8D906FB716DF3134332";
const char LoginKeyDefault[] = "lgn.47.Rq8t";
const char AdminRecordKeyDefault[] = "adm.63.Vx2p";

struct KeyStore {
    bool loaded = false;
    std::string standardAnswer;
    std::string interopAnswer;
    std::string login;
    std::string adminRecord;
    std::string shutdown;
    std::string answerFailure;  // empty: both answer keys usable
};

KeyStore store;

// The setting's value; empty when it is unset or empty.
std::string setting(const char* name) {
    InternedString value(sys_unix_get_env(name));
    return value.get() != nullptr ? std::string(value.get()) : std::string();
}

std::string settingOrDefault(const char* name, const char* defaultValue) {
    std::string value = setting(name);
    return value.empty() ? std::string(defaultValue) : value;
}

int hexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// The 32 bytes of 64 hexadecimal digits; false for any other text and for a
// zero byte, which would cut the key short.
bool decodeAnswerKey(const std::string& digits, std::string& key) {
    // The exact length, checked first, keeps digits[i + 1] in range below.
    if (digits.size() != 2 * AnswerKeyBytes) return false;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexDigitValue(digits[i]);
        const int low = hexDigitValue(digits[i + 1]);
        // Only a pair of two zero digits is a zero byte: "00" is refused, while "0a" and "a0"
        // pass.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        // The first digit is the high half: "7a" gives 7 << 4 | 10 = 122.
        bytes += static_cast<char>(high << 4 | low);
    }
    // Assigned only once every pair has passed, so a refused text never leaves part of a key
    // behind.
    key = bytes;
    return true;
}

void loadAnswerKey(const char* name, const char* defaultDigits, std::string& key) {
    key.clear();
    if (decodeAnswerKey(settingOrDefault(name, defaultDigits), key)) return;
    // The first failure is kept: when both settings are bad, the second key also stays empty but
    // is neither recorded nor logged.
    if (!store.answerFailure.empty()) return;
    char text[256];
    // The text carries the setting's name, not its value; snprintf cuts it at 255 characters.
    std::snprintf(text, sizeof text, Error_AnswerKeySetting__s_Mess_EN_PRIVATE, name);
    store.answerFailure = text;
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", text);
}

const KeyStore& keys() {
    if (store.loaded) return store;
    loadAnswerKey(StandardAnswerKeySetting, StandardAnswerKeyDefault, store.standardAnswer);
    loadAnswerKey(InteropAnswerKeySetting, InteropAnswerKeyDefault, store.interopAnswer);
    store.login = settingOrDefault(LoginKeySetting, LoginKeyDefault);
    store.adminRecord = settingOrDefault(AdminRecordKeySetting, AdminRecordKeyDefault);
    store.shutdown = setting(ShutdownKeySetting);
    // Set even when an answer key was refused, so the refusal stands, without another log line,
    // until a reset.
    store.loaded = true;
    return store;
}

}  // namespace

const std::string& answerKey(bool interop) { return interop ? keys().interopAnswer : keys().standardAnswer; }

// The pointer refers to the store's own text, so it must not be used after resetBuiltInKeys.
const char* answerKeysFailure() { return keys().answerFailure.empty() ? nullptr : keys().answerFailure.c_str(); }

const std::string& loginKey() { return keys().login; }

const std::string& adminRecordKey() { return keys().adminRecord; }

const std::string& shutdownKey() { return keys().shutdown; }

void resetBuiltInKeys() { store = KeyStore(); }

}  // namespace TolvadProtocol
