// Environment lookups with the product prefix.
#include "general/Environment.h"

#include "general/GeneralMessages.h"
#include "general/StringFunctions.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const char ProductPrefix[] = "TOLVA";
}

char* sys_unix_get_env_literal(const char* name) {
    // A null name is answered with null here and does not reach getenv.
    const char* value = name ? std::getenv(name) : nullptr;
    return value ? Str_Save_Ex(nullptr, value) : nullptr;
}

char* sys_unix_get_env(const char* name) {
    if (!name) return nullptr;
    // sizeof counts the terminator, so 1 is taken off: the prefix length is 5.
    const size_t prefixLength = sizeof ProductPrefix - 1;
    bool prefixed = std::strncmp(name, ProductPrefix, prefixLength) == 0;
    // "HOME" is looked up as "TOLVAHOME", then "HOME"; "TOLVA_X" as "TOLVA_X", then "_X". The
    // first one that yields a value wins.
    std::string first = prefixed ? std::string(name) : ProductPrefix + std::string(name);
    std::string second = prefixed ? std::string(name + prefixLength) : std::string(name);
    if (char* value = sys_unix_get_env_literal(first.c_str())) return value;
    return sys_unix_get_env_literal(second.c_str());
}

int sys_unix_put_env(const char* name, const char* value) {
    // putenv keeps the pointer itself, so the interned text is never released.
    char* assignment = Str_Spr(String_Put_Env__s_s_Mess_EN_PRIVATE, name ? name : "", value ? value : "");
    // When the text could not be built, putenv is not called and -1 reports the failure.
    return assignment ? putenv(assignment) : -1;
}
