/*
 * Turns a path sent by a client into one normalised name and a full path under the data directory,
 * or refuses it. db_client_path drives the steps: it checks the raw text, normalises it, validates
 * the result, and then applies the length limit and the protected names. The order matters,
 * because the later checks compare against the normalised spelling.
 */
#include "database/PathCheck.h"

#include <algorithm>

#include "database/DataDirectory.h"
#include "database/DatabaseMessages.h"
#include "database/ProtectedPaths.h"
#include "general/PathNames.h"

namespace TolvadProtocol {

namespace {

bool isControlByte(char byte) {
    const unsigned char value = static_cast<unsigned char>(byte);
    return (value >= 1 && value <= 31) || value == 127;
}

}  // namespace

std::string normaliseClientName(const std::string& path) {
    std::string slashed(path);
    slasher(slashed);
    std::string name;
    std::string::size_type start = 0;
    // "/a//./b/" yields "", "a", "", ".", "b" and "", giving "/a/b". The last start equals the
    // size, and the next one, size + 1, ends the loop.
    while (start <= slashed.size()) {
        std::string::size_type end = slashed.find('/', start);
        if (end == std::string::npos) end = slashed.size();
        const std::string component = slashed.substr(start, end - start);
        if (!component.empty() && component != ".") name += "/" + component;
        start = end + 1;
    }
    return name.empty() ? "/" : name;
}

bool validatePath(std::string path) {
    if (std::any_of(path.begin(), path.end(), isControlByte)) return false;
    std::replace(path.begin(), path.end(), '\\', '/');
    // These are plain substring tests, so "/..b" and "/a../b" are refused too, while "/a..b"
    // passes.
    return path != ".." && path.find("/..") == std::string::npos && path.find("../") == std::string::npos;
}

PathAccess accessForMode(const char* mode) {
    // A null mode becomes empty text and so counts as Change, as does "r+".
    const std::string text = mode ? mode : "";
    return text == "r" || text == "rb" ? PathAccess::Read : PathAccess::Change;
}

const char* db_client_path(const char* requestPath, PathAccess access, ClientPath& out) {
    const char* const invalid = String_Invalid_path_Mess_EN_PRIVATE;
    if (!requestPath || !*requestPath || !db_data_dir || !*db_data_dir) return invalid;

    // A separator, either spelling, must come first.
    if (requestPath[0] != '/' && requestPath[0] != '\\') return invalid;

    // Normalising puts a "/" before a relative path, so the leading separator has to be tested
    // before this.
    std::string name = normaliseClientName(requestPath);
    if (!validatePath(name)) return invalid;
    std::string fullPath = std::string(db_data_dir) + (name == "/" ? "" : name);
    if (fullPath.size() > MaxFullPathLength) return invalid;
    if (const char* refused = checkProtectedPath(name, access)) return refused;

    out.name = std::move(name);
    out.fullPath = std::move(fullPath);
    return nullptr;
}

}  // namespace TolvadProtocol
