// The settings lookup over the option list and the environment.
#include "general/Settings.h"

#include "general/Environment.h"
#include "general/InternedStrings.h"
#include "general/OptionList.h"
#include "general/RuntimeInfo.h"
#include "general/SimpleGlobals.h"
#include "general/StringFunctions.h"

#include <cstring>
#include <string>

namespace {

// Looks a setting up among the command-line options first and in the environment second, so an
// option overrides a variable. The normal form prefixes and upper-cases the option key, and
// LOCALDATA alone has a fallback that creates a directory. The boolean and certificate-database
// lookups are built on the normal form.
const char kLocalData[] = "LOCALDATA";
const char kLocalDataDirectory[] = "Temp";

char* savedOption(const char* key) {
    const char* value = findOption(key);
    return value ? Str_Save_Ex(nullptr, value) : nullptr;
}

// The option key of a setting name: prefixed unless it already is, upper-cased.
std::string optionKey(const char* name) {
    // With pident "TOLVA", both "certdb" and "TOLVAcertdb" give the key "TOLVACERTDB";
    // "tolvacertdb" does not match the prefix and gives "TOLVATOLVACERTDB".
    std::string key = std::strncmp(name, pident, std::strlen(pident)) == 0 ? name : std::string(pident) + name;
    Str_UpperCase(&key[0]);
    return key;
}

char* localDataDefault() {
    std::string directory = createLocalDirectory(kLocalDataDirectory);
    if (directory.empty()) return nullptr;
    // Published so that a later lookup finds the directory in the environment instead of creating
    // it again.
    sys_unix_put_env(kLocalData, directory.c_str());
    return Str_Save_Ex(nullptr, directory.c_str());
}

}  // namespace

char* getEnvLiteral(const char* name, bool literal) {
    if (!name) return nullptr;
    // A null pident must be caught here, because optionKey passes it to strlen.
    if (literal || !pident) {
        if (char* value = savedOption(name)) return value;
        return sys_unix_get_env_literal(name);
    }
    if (char* value = savedOption(optionKey(name).c_str())) return value;
    if (char* value = sys_unix_get_env(name)) return value;
    if (std::strcmp(name, kLocalData) == 0) return localDataDefault();
    return nullptr;
}

bool getBoolEnv(const char* name, bool defaultValue) {
    if (defaultValue) return true;
    InternedString value(getEnvLiteral(name, false));
    // A setting found nowhere is null and counts as false.
    return value.get() && cistrcmp(value.get(), "true") == 0;
}

char* getCertDBEnvLiteral() {
    if (char* value = getEnvLiteral("certdb", false)) return value;
    return getEnvLiteral("HOME", false);
}
