// The registry of the server's own files that clients may not change.
#include "database/ProtectedPaths.h"

#include "database/DatabaseFileNames.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"

#include <map>

namespace TolvadProtocol {

namespace {

struct Protection {
    bool folder = false;    // everything below the name, too
    bool readable = true;
};

// The names every data directory protects, whatever the server registers.
std::map<std::string, Protection> builtInNames() {
    return {{relationalStoreFolder(), Protection{true, false}}};
}

std::map<std::string, Protection>& registry() {
    static std::map<std::string, Protection> names = builtInNames();
    return names;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The name itself, or a name the protection reaches through its follower
// byte: "." for a file's temporary and backup files, "/" inside a folder.
bool covers(const std::string& entry, const Protection& protection, const std::string& name) {
    if (name == entry) return true;
    if (!startsWith(name, entry)) return false;
    return name[entry.size()] == (protection.folder ? '/' : '.');
}

// The name is a folder above the entry: "/" above every entry, "/a" above
// "/a/b".
bool holds(const std::string& name, const std::string& entry) {
    if (name == "/") return true;
    return startsWith(entry, name) && entry.size() > name.size() && entry[name.size()] == '/';
}

// The name's last component is the version file of its folder or one of the
// temporary files its save makes.
bool isVersionFile(const std::string& name) {
    const std::string base = name.substr(name.rfind('/') + 1);
    const std::string versionFile = ItemVersionInfoFilename_Mess_EN_PRIVATE;
    return base == versionFile || startsWith(base, versionFile + ".");
}

// The name's last component, or the whole name, is a database file kept by
// this layer: the file itself or one of its copies.
bool isCopyOf(const std::string& name, const std::string& file) {
    if (name == file) return true;
    if (name.size() != file.size() + 1 || !startsWith(name, file)) return false;
    const char suffix = name.back();
    return suffix == *DB_current_suffix || suffix == *DB_new_suffix || suffix == *DB_backup_suffix;
}

bool isTreeLockFile(const std::string& name) {
    return isCopyOf(name.substr(name.rfind('/') + 1), DB_tree_lock_file);
}

}  // namespace

void protectFile(const std::string& name, bool readable) { registry()[name] = Protection{false, readable}; }

void protectFolder(const std::string& name) { registry()[name] = Protection{true, true}; }

bool isServerFileName(const std::string& name) {
    return isVersionFile(name) || isTreeLockFile(name) || isCopyOf(name, DB_lock_count_file);
}

std::vector<ProtectedName> protectedNames() {
    std::vector<ProtectedName> names;
    for (const auto& [entry, protection] : registry()) names.push_back({entry, protection.folder, protection.readable});
    return names;
}

const char* checkProtectedPath(const std::string& name, PathAccess requested) {
    const char* const refusal = String_Protected_Server_File_Mess_EN_PRIVATE;
    if (requested == PathAccess::Change && isTreeLockFile(name)) return refusal;
    // Past its own rule, the tree-lock request changes like any other.
    const PathAccess access = requested == PathAccess::TreeLock ? PathAccess::Change : requested;
    if (access == PathAccess::Change && (isVersionFile(name) || isCopyOf(name, DB_lock_count_file))) return refusal;
    for (const auto& [entry, protection] : registry()) {
        bool refused = covers(entry, protection, name) ? access == PathAccess::Change || !protection.readable
                                                       : access == PathAccess::Change && holds(name, entry);
        if (refused) return refusal;
    }
    return nullptr;
}

std::string relationalStoreFolder() {
    return std::string("/") + DB_v6data_file + "/" + DB_relational_store_dir;
}

const char* checkProtectedTreeRead(const std::string& name) {
    for (const auto& [entry, protection] : registry()) {
        if (!protection.readable && (covers(entry, protection, name) || holds(name, entry))) {
            return String_Protected_Server_File_Mess_EN_PRIVATE;
        }
    }
    return nullptr;
}

void resetProtectedPaths() { registry() = builtInNames(); }

}  // namespace TolvadProtocol
