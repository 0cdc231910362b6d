// Program identity, build and versions, and the per-user directory.
#include "general/RuntimeInfo.h"

#include "general/Environment.h"
#include "general/FileOperations.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/ProductBuild.h"
#include "general/ProductVersionID.h"
#include "general/SimpleGlobals.h"
#include "general/UserFileOperations.h"

#include <cstring>
#include <utility>

namespace {

// Answers which program and version is running from process-wide globals, and makes the per-user
// directory. The flags and pname decide the program, while the version getters read version
// globals and, for the product version, fall back on builtVersion. The directory functions are
// independent of the class and build a path level by level.
const char kMakerDirectory[] = "Marvantic";

// The version this build is: the fallback of the product version and of its
// major and minor numbers.
const ProductVersionID& builtVersion() {
    // Built once, at the first call, and kept until exit, so the getters can hold a reference to
    // it.
    static const ProductVersionID version{std::string(TolvaProductVersionText)};
    return version;
}

bool named(const char* name) { return pname && std::strcmp(pname, name) == 0; }

}  // namespace

std::string runtime_info::getProgramName() const { return pname ? pname : String_TOLVA_Mess_EN_PRIVATE; }

int runtime_info::getAppVariantType() const {
    // The flags win over the name, and runAsZadevozi over interopServer: with both set the result
    // is 3 whatever pname says.
    if (runAsZadevozi) return 3;
    if (interopServer) return 7;
    if (!pname) return 0;
    static const std::pair<const char*, int> variants[] = {
        {String_TOLVAD_Mess_EN_PRIVATE, 2}, {"pakrel", 4}, {"TOLVA C API", 6},
        {String_MORVEL_Mess_EN_PRIVATE, 5}, {String_TOLVA_Mess_EN_PRIVATE, 1}, {"skarvel", 8},
    };
    // The comparison covers the whole name, so one that merely begins with a listed name does not
    // match and the order of the table does not matter.
    for (const auto& [name, variant] : variants)
        if (named(name)) return variant;
    return 0;
}

// This is the moment this source file was compiled; rebuilding only other files leaves it
// unchanged.
std::string runtime_info::getTolvaBuildDate() const { return __DATE__ " " __TIME__; }

std::string runtime_info::getTolvaBuildNumber() const { return std::to_string(TolvaBuildNumber); }

std::string runtime_info::getTolvaVersion() const {
    // Although the method is const, it fills in the global, so later readers see a valid version.
    // The major and minor getters fall back without changing it.
    if (!tolvaVersionID.isValid()) tolvaVersionID = builtVersion();
    return tolvaVersionID.getString();
}

std::string runtime_info::getTolvaMajorVersion() const {
    const ProductVersionID& version = tolvaVersionID.isValid() ? tolvaVersionID : builtVersion();
    return std::to_string(version.getMajor());
}

std::string runtime_info::getTolvaMinorVersion() const {
    const ProductVersionID& version = tolvaVersionID.isValid() ? tolvaVersionID : builtVersion();
    return std::to_string(version.getMinor());
}

std::string runtime_info::getTolvaExeVersion() const { return exeVersionID.getString(); }
std::string runtime_info::getMinLibVersion() const { return minLibVersionID.getString(); }
std::string runtime_info::getServerVersion() const { return tolvadVersionID.getString(); }

int createDir(const std::string& path) {
    if (sys_unix_file_exists(path.c_str())) return 2;
    // A null result means the directory was made; anything else is a failure text, which is tested
    // here but not passed on.
    InternedString failure(const_cast<char*>(sys_unix_create_directory(path.c_str())));
    return failure.get() ? 3 : 0;
}

std::string createLocalDirectory(const std::string& name) {
    InternedString home(sys_unix_get_env_literal("HOME"));
    if (!home.get() || !*home.get()) return std::string();
    std::string path = home.get();
    // Parents come first, as a directory needs an existing parent. With HOME "/home/u" and name
    // "logs", the third pass handles the path ending in "/logs". Results 0 and 2 both continue; a
    // 3 stops, and levels already made stay.
    for (const char* level : {kMakerDirectory, String_TOLVA_Mess_EN_PRIVATE, name.c_str()}) {
        path += '/';
        path += level;
        if (createDir(path) == 3) return std::string();
    }
    return path;
}
