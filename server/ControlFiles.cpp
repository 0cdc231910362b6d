// Reading, writing and protecting the server's own files.
#include "server/ControlFiles.h"

#include "database/DataDirectory.h"
#include "database/DatabaseFile.h"
#include "database/DatabaseFileOperations.h"
#include "database/ProtectedPaths.h"
#include "database/TokenStream.h"
#include "general/AccessModes.h"
#include "general/FileReplacement.h"
#include "general/LockFiles.h"

#include <memory>

namespace TolvadProtocol {

const char* const DB_serv_file = "servdata";
const char* const DB_data_file = "dbdata";

namespace {

constexpr const char* DataExtension = ".dt";
constexpr const char* LockExtension = ".lck";

std::string inDataDirectory(const std::string& name) { return std::string(db_data_dir ? db_data_dir : "") + "/" + name; }

}  // namespace

std::string controlFilePath(const char* stem) {
    return inDataDirectory(std::string(stem) + DataExtension + DB_current_suffix);
}

std::string controlLockPath(const char* stem) { return inDataDirectory(std::string(stem) + LockExtension); }

ControlFileLock::ControlFileLock(const char* stem) {
    failure_ = sys_unix_lock_file(controlLockPath(stem).c_str(), &descriptor_);
}

ControlFileLock::~ControlFileLock() {
    if (descriptor_ >= 0) sys_unix_unlock_file(descriptor_);
}

const char* openControlFile(const char* stem) {
    std::string path = controlFilePath(stem);
    DBFILE* file = nullptr;
    if (const char* failure = db_sys_file_open_ex(path.c_str(), SRead, &file, false)) return failure;
    // Named as the database file (without "c"), so that a parse error backs
    // up this file and nothing in the working directory.
    std::string streamName = inDataDirectory(std::string(stem) + DataExtension);
    db_ftoken_init(nullptr, nullptr, streamName.c_str(), file, true, false);
    return nullptr;
}

const char* writeControlFile(const char* stem, const char* word1, const char* word2, const char* name,
                             const std::function<void()>& body) {
    FileReplacement replacement(controlFilePath(stem));
    FILE* stream = nullptr;
    if (const char* failure = replacement.open(&stream)) return failure;
    auto file = std::make_unique<DBFILE>(SWrite, stream, replacement.temporaryName());
    db_ftoken_init(word1, word2, name, file.release(), false, false);
    body();
    if (const char* failure = token_close()) return failure;
    return replacement.commit();
}

void protectControlFiles() {
    struct ControlFile {
        const char* stem;
        bool readable;
    };
    for (const ControlFile& file : {ControlFile{DB_settings_file, true}, ControlFile{DB_serv_file, true},
                                    ControlFile{DB_data_file, false}}) {
        // The name under a cache policy, the name of its current copy under
        // policy 0, and the lock file.
        std::string base = std::string("/") + file.stem;
        protectFile(base + DataExtension, file.readable);
        protectFile(base + DataExtension + DB_current_suffix, file.readable);
        protectFile(base + LockExtension, true);
    }
    // The security monitor's allow list admits interop servers, which skip
    // every check: no client may change it.
    protectFile("/allowlist.dat", true);
    protectFile("/whitelist.dat", true);
    // The notification cache and its rewrite: the server's alone.
    protectFile(std::string("/") + DB_dcn_cache_file, false);
}

}  // namespace TolvadProtocol
