// Counter files: reading, setting and advancing a locked number.
#include "database/LockedNumbers.h"

#include <climits>
#include <string>

#include "database/DatabaseCache.h"
#include "database/DatabaseFileNames.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/PathCheck.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "general/AccessModes.h"
#include "general/FileOperations.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/StringFunctions.h"

namespace TolvadProtocol {

namespace {

// Reads one integer from a counter file and writes a whole new copy when the value is set or
// advanced. Two steps are shared: readStored tells a missing counter from one that cannot be read,
// and writeCounter commits the new copy. db_fget_next_locked_number joins them, its step choosing
// between reading, setting and advancing, and adds the data extension to its path. The other two
// public functions take the full file name and do one step each. Failure texts go back to the
// caller, or are released here when the function carries on despite them.
Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

bool given(const char* text) { return text != nullptr && *text != '\0'; }

// The text goes to the log as an argument of "%s", so a percent sign in the file name is not taken
// as a format. The log gets the escaped form and the caller the plain one.
const char* corruptFile(const std::string& fileName) {
    char* text = Str_Spr(Error_Corrupt_Counter_File__s_Mess_EN_PRIVATE, fileName.c_str());
    programLog().writeLn(Debug::Logger::LogAlways, "%s", logEscape(text).c_str());
    return text;
}

// The invalid-command text, also logged.
const char* invalidCommand(int stored, int requested, const char* where) {
    char* text = Str_Spr(Error_Invalid_Locked_Number__d_d_s_Mess_EN_PRIVATE, stored, requested, where);
    programLog().writeLn(Debug::Logger::LogAlways, "%s", logEscape(text).c_str());
    return text;
}

// Missing and Failed are kept apart because a set may create a counter that is missing, while
// Failed makes both callers return before they write or report a value.
enum class Stored { Read, Missing, Failed };

// Reads the stored value of the counter file. Missing (with the open's
// failure in `failure`) when its current copy cannot be opened because it
// does not exist.
Stored readStored(const std::string& fileName, const char* keyword, const char* altKeyword, Process* proc,
                  int& stored, const char*& failure) {
    failure = nullptr;
    const std::string current = fileName + DB_current_suffix;
    DBFILE* file = nullptr;
    if ((failure = db_fcopen_proc(fileName.c_str(), SRead, &file, proc, CachePolicyCachedWithBackup))) {
        // An open can fail although the current copy is there. That counts as Failed, so a set
        // does not replace a counter whose value it could not read.
        return sys_unix_file_exists(current.c_str()) ? Stored::Failed : Stored::Missing;
    }
    // The size is tested before the token stream is given the file, so this exit closes the file
    // directly, while the exits after db_ftoken_init go through token_close.
    if (sys_unix_file_length(current.c_str()) > CounterFileMaxBytes) {
        db_fclose(file);
        failure = corruptFile(fileName);
        return Stored::Failed;
    }
    db_ftoken_init(nullptr, nullptr, fileName.c_str(), file, true, false);
    // The alternative keyword is tried only when the main one is not there and the alternative is
    // neither null nor empty. The one that matched is then the one taken from the stream.
    const char* found = is_token(keyword) ? keyword : given(altKeyword) && is_token(altKeyword) ? altKeyword : nullptr;
    if (!found) {
        Str_Delete_Ex(nullptr, token_close());
        failure = corruptFile(fileName);
        return Stored::Failed;
    }
    get_token(found);
    if (const char* unread = getInteger(&stored)) {
        programLog().writeLn(Debug::Logger::LogAlways, Log_GetInteger_Failed__s_Mess_EN_PRIVATE, unread);
        Str_Delete_Ex(nullptr, token_close());
        failure = unread;
        return Stored::Failed;
    }
    get_token(T_EndToken);
    // The value may already be in `stored` when the close fails. The outcome is still Failed, and
    // callers use the value only after Read.
    failure = token_close();
    return failure ? Stored::Failed : Stored::Read;
}

// Writes the counter through a cache level of its own and commits it at
// once, the new copy flushed before its rename and the folder after.
const char* writeCounter(const std::string& fileName, const char* headerWord1, const char* headerWord2,
                         const char* label, const char* keyword, Process* proc, int value) {
    DatabaseCache scope("locked number", __FILE__, __LINE__, 1, proc);
    DBFILE* file = nullptr;
    if (const char* failure = db_fcopen_proc(fileName.c_str(), SWrite, &file, proc, CachePolicyCachedWithBackup)) {
        return failure;
    }
    db_ftoken_init(headerWord2, headerWord1, label, file, false, false);
    put_token_integer(0, keyword, value);
    end_line();
    if (const char* failure = token_close()) return failure;
    // The contents must reach the disk before the close below commits them, or a crash could leave
    // the counter's name on an incomplete file.
    if (const char* failure = flushFileToDisk(fileName + DB_new_suffix)) return failure;
    if (const char* failure = scope.close()) return failure;
    // A failure here comes after the commit, so the caller gets an error text although the new
    // value is already in place.
    return flushDirectoryOf(fileName);
}

}  // namespace

const char* db_fget_next_locked_number(char* path, char* headerWord1, char* headerWord2, int step, const char* label,
                                       char* keyword, char* altKeyword, int* value, Process* proc) {
    if (!path || !validatePath(path) || !value || !given(keyword)) return String_Invalid_path_Mess_EN_PRIVATE;
    const std::string fileName = std::string(path) + DB_data_ext;
    int stored = 0;
    const char* failure = nullptr;
    const Stored outcome = readStored(fileName, keyword, altKeyword, proc, stored, failure);
    if (outcome == Stored::Failed) return failure;

    int toStore = 0;
    if (outcome == Stored::Missing) {
        // Only a set creates a counter, and only where no copy of it is left:
        // a backup alone means the counter was there, and a new one might
        // repeat numbers that were told.
        const bool backupLeft = sys_unix_file_exists((fileName + DB_backup_suffix).c_str());
        if (step != -1 || backupLeft) return failure;
        Str_Delete_Ex(nullptr, failure);
        toStore = *value;
    } else if (step == 0) {
        *value = stored;
        return nullptr;
    } else if (step == -1) {
        // A set cannot lower the counter. With 12 stored and 9 asked for, the refusal is logged,
        // the caller's value becomes 12 and 12 is written again; with 20 asked for, 20 is written.
        if (stored > *value) {
            Str_Delete_Ex(nullptr, invalidCommand(stored, *value, path));
            *value = stored;
        }
        toStore = *value;
    } else {
        // The sum is taken in 64 bits so that overflow can be seen: 2147483647 plus 1 is rejected
        // and the file stays as it was. The narrowing cast only feeds the message. Steps below -1
        // are rejected too.
        const int64_t next = static_cast<int64_t>(stored) + step;
        if (step < -1 || next > INT_MAX) return invalidCommand(stored, static_cast<int>(static_cast<uint32_t>(next)), path);
        *value = stored;
        // The caller gets the number from before the step: with 41 stored and a step of 3 it
        // receives 41 and the file gets 44. Its value is set before the write, so it counts only
        // when null is returned.
        toStore = static_cast<int>(next);
    }
    return writeCounter(fileName, headerWord1, headerWord2, label, keyword, proc, toStore);
}

// With mode -1 the caller's value is checked against the stored one and only ever raised: with 30
// stored, 25 becomes 30 and is logged, while 40 stays 40. Any other mode simply returns the stored
// value. The file is not written in either case.
const char* db_read_locked_number(char* fileName, const char*, const char*, const char*, char* keyword, Process* proc,
                                  char* altKeyword, int mode, int* value) {
    if (!fileName || !value || !given(keyword)) return String_Invalid_path_Mess_EN_PRIVATE;
    int stored = 0;
    const char* failure = nullptr;
    const Stored outcome = readStored(fileName, keyword, altKeyword, proc, stored, failure);
    // With no counter there is nothing to compare with, so the check succeeds and the caller's
    // value stays as it came. In other modes the open's failure is returned.
    if (outcome == Stored::Missing && mode == -1) {
        Str_Delete_Ex(nullptr, failure);
        return nullptr;
    }
    if (outcome != Stored::Read) return failure;
    if (mode != -1) {
        *value = stored;
    } else if (*value < stored) {
        Str_Delete_Ex(nullptr, invalidCommand(stored, *value, fileName));
        *value = stored;
    }
    return nullptr;
}

// The stored value is not read first, so a lower number replaces a higher one without complaint.
// Callers that need the counter never to go back must use the set of db_fget_next_locked_number.
const char* db_write_locked_number(char* fileName, const char* headerWord1, const char* headerWord2,
                                   const char* label, char* keyword, Process* proc, int value) {
    if (!fileName || !given(keyword)) return String_Invalid_path_Mess_EN_PRIVATE;
    return writeCounter(fileName, headerWord1, headerWord2, label, keyword, proc, value);
}

}  // namespace TolvadProtocol
