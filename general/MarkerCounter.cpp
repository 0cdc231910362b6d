// The marker-file counter.
#include "general/MarkerCounter.h"

#include "general/AccessModes.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"

#include <fnmatch.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Steps a counter by renaming its marker file, so the directory itself holds the state between
// calls. A call looks up the current marker, then either renames it to the next number or creates
// the first one. With prefix "/d/ab" and no marker, the first call creates "ab2.0" and returns 1;
// the second renames it to "ab3.0" and returns 2.
std::string markerName(const std::string& prefix, long long value) {
    return prefix + std::to_string(value) + ".0";
}

// The value named by the first marker of the directory, or -1 when there is
// none. A marker is "<base><digits>.0".
long long currentMarker(const std::string& directoryName, const std::string& base) {
    DirectoryStream directory(sys_unix_opendir(directoryName.c_str()));
    if (!directory) return -1;
    std::string pattern = base + "*.0";
    while (struct dirent* entry = sys_unix_readdir(directory.get())) {
        std::string name = entry->d_name;
        if (name.size() <= base.size() || fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        const char* digits = name.c_str() + base.size();
        // Passes over names where other text follows the base, such as "abx.0" for the base "ab".
        if (!std::isdigit(static_cast<unsigned char>(*digits))) continue;
        long long value = std::strtoll(digits, nullptr, 10);
        // Keeps the result within int; strtoll yields its largest value on overflow, so overlong
        // numbers are skipped here too.
        if (value >= INT_MAX) continue;
        return value;
    }
    return -1;
}

}  // namespace

int sys_unix_get_newIndex(const char* prefix) {
    if (!prefix) return 0;
    std::string path = normalisedPath(prefix);
    PathParts parts = splitPath(path);
    long long current = currentMarker(parts.directory, parts.name);
    if (current > 0) {
        if (sys_unix_rename(markerName(path, current).c_str(), markerName(path, current + 1).c_str()) != 0) return 0;
        return static_cast<int>(current);
    }
    FILE* marker = sys_unix_fopen64(markerName(path, 2).c_str(), SWriteBinary);
    if (!marker) return 0;
    // A failed close also counts as failure, so 1 is returned only once the marker is written and
    // closed.
    return sys_unix_fclose(marker) == 0 ? 1 : 0;
}
