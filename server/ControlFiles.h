#pragma once
// The server's own files in the data directory: the settings file
// ("server_settings"), the data-directory claim ("servdata") and the
// administrator password record ("dbdata"). Each is a token stream kept as
// "<stem>.dtc" and guarded by the operating-system lock of "<stem>.lck".
//
// They are read and written only here and only while their lock is held, and
// never rewritten in place: a write goes to a temporary file beside the file
// and is renamed over it (general/FileReplacement.h), so a failure or a crash
// leaves the old content or the new, whole. Clients cannot change them
// through file requests (protectControlFiles).
#include <functional>
#include <string>

#include "database/DatabaseFileNames.h"  // DB_settings_file

namespace TolvadProtocol {

extern const char* const DB_serv_file;      // "servdata"
extern const char* const DB_data_file;      // "dbdata"

// "<data directory>/<stem>.dtc", the file on disk.
std::string controlFilePath(const char* stem);
// "<data directory>/<stem>.lck".
std::string controlLockPath(const char* stem);

// Holds the lock of a control file for the scope.
class ControlFileLock {
public:
    // Takes the lock, waiting while another process holds it
    // (sys_unix_lock_file: at most 5 attempts).
    explicit ControlFileLock(const char* stem);
    ~ControlFileLock();
    ControlFileLock(const ControlFileLock&) = delete;
    ControlFileLock& operator=(const ControlFileLock&) = delete;

    // Null while the lock is held; else why it could not be taken.
    const char* failure() const { return failure_; }

private:
    int descriptor_ = -1;
    const char* failure_ = nullptr;
};

// Opens the file for reading and makes a token stream on it current (closed
// with token_close). Null, or the open's failure text (interned: release it
// with Str_Delete_Ex), and no stream then.
const char* openControlFile(const char* stem);

// Writes the file whole: a token stream with the header words (each may be
// null) on a new temporary file, `body` writing the elements, then the
// replacement. Null, or the first failure (the old file is then unchanged).
// The caller holds the lock.
const char* writeControlFile(const char* stem, const char* word1, const char* word2, const char* name,
                             const std::function<void()>& body);

// Registers the control files, their lock, temporary and backup files with
// the client-path check: clients may read the settings file and the claim
// but change none, and may not read the password record. The data change
// notification cache ("/dcnCache" and its ".new") they may neither read nor
// change.
void protectControlFiles();

}  // namespace TolvadProtocol
