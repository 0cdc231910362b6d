// Composition of the system interface's failure texts.
#include "general/SystemErrors.h"

#include "general/Buffer.h"
#include "general/GeneralMessages.h"
#include "general/StringFunctions.h"

#include <cerrno>
#include <cstring>
#include <string>

// The path is tested first, so two nulls give null, and the message comes back as the same pointer
// rather than a new copy.
const char* sys_full_error_mess(const char* message, const char* path) {
    if (!path) return message;
    if (!message) return Str_Save_Ex(nullptr, path);
    return Str_Spr("%s\n%s", message, path);
}

const char* sys_full_error_mess(const char* buffer, const char* first, const char* second) {
    std::string text;
    // Nulls become empty texts because a null argument for "%s" is undefined.
    StringSprl(text, String__s__s_to__s_Mess_EN_PRIVATE, buffer ? buffer : "", first ? first : "",
               second ? second : "");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return Str_Save_Ex(nullptr, text.c_str());
}

const char* sys_unix_err_mess() { return Str_Save_Ex(nullptr, std::strerror(errno)); }

// The system's string may sit in a buffer that a later strerror call overwrites, so it is
// formatted or interned at once and not handed out itself.
const char* sys_error_with_path(int error, const char* fallback, const char* path) {
    if (error == 0) return sys_full_error_mess(fallback, path);
    const char* message = std::strerror(error);
    return path ? Str_Spr("%s\n%s", message, path) : Str_Save_Ex(nullptr, message);
}
