// Directory listings and names.
#include "general/DirectoryListing.h"

#include "general/InternedStrings.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"

#include <fnmatch.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

// Directory reading comes in two forms, one that appends the entries matching a pattern and counts
// them, and one that replaces the list with every entry read. The other functions build a name or
// path and pass it through Str_Save_Ex for the returned pointer.
constexpr size_t NameLimit = 4096;

}  // namespace

int sys_unix_file_count(std::string& pattern, std::list<std::string>& names) {
    slasher(pattern);
    PathParts parts = splitPath(pattern);
    DirectoryStream directory(sys_unix_opendir(parts.directory.c_str()));
    if (!directory) return 0;
    int appended = 0;
    while (struct dirent* entry = sys_unix_readdir(directory.get())) {
        // With flags 0 a leading dot is not special, so "*" also matches ".profile".
        if (fnmatch(parts.name.c_str(), entry->d_name, 0) != 0) continue;
        names.emplace_back(entry->d_name);
        ++appended;
    }
    return appended;
}

void getDirectoryList(const std::string& path, std::vector<std::string>& names) {
    // Cleared before the checks, so a failure leaves an empty list, not the old names.
    names.clear();
    struct stat info;
    if (sys_unix_stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    DirectoryStream directory(sys_unix_opendir(path.c_str()));
    if (!directory) return;
    while (struct dirent* entry = sys_unix_readdir(directory.get())) names.emplace_back(entry->d_name);
}

char* sys_unix_get_entry_name(const struct dirent* entry) { return Str_Save_Ex(nullptr, entry->d_name); }

char* sys_unix_get_wd() {
    char buffer[NameLimit];
    return getcwd(buffer, sizeof buffer) ? Str_Save_Ex(nullptr, buffer) : nullptr;
}

char* sys_unix_realpath(const char* path) {
    if (!path) return nullptr;
    // realpath allocates the result with malloc when given no buffer, hence the free deleter. A
    // path that cannot be resolved is returned as given.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
    return Str_Save_Ex(nullptr, resolved ? resolved.get() : path);
}

char* sys_unix_good_file_name(const char* name) {
    std::string good;
    for (const char* byte = name; byte && *byte; ++byte) {
        // isprint is undefined for negative values, which a plain char may hold. "a b/c" becomes
        // "a_bc".
        unsigned char c = static_cast<unsigned char>(*byte);
        if (c == ' ')
            good += '_';
        else if (c != '/' && std::isprint(c))
            good += static_cast<char>(c);
    }
    // The limit applies to the filtered name: 4095 bytes pass, 4096 give null.
    if (good.size() >= NameLimit) return nullptr;
    return Str_Save_Ex(nullptr, good.c_str());
}
