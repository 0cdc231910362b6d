// Tree-lock files: loading, taking, releasing and querying tree locks.
#include "database/TreeLocks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "database/ConnectionHooks.h"
#include "database/DataDirectory.h"
#include "database/DatabaseCache.h"
#include "database/DatabaseFileNames.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/LockList.h"
#include "database/LockRequests.h"
#include "database/LockedNumbers.h"
#include "database/QebSessionsRegistry.h"
#include "database/StructuredAnnotation.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "database/TreeLockHooks.h"
#include "general/AccessModes.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "general/StringFunctions.h"

namespace TolvadProtocol {

namespace {

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }


std::string textOf(const char* text) { return text ? text : ""; }

char* interned(const std::string& text) { return Str_Save_Ex(nullptr, text.c_str()); }

// One record while an operation works on the list.
struct Record {
    std::string user;
    std::string date;
    std::string host;
    // Kept apart from the text so that a record without an identifier element differs from one
    // with an empty identifier. putRecord writes the element only when this is set.
    bool hasIdentifier = false;
    std::string identifier;
    std::string info;  // empty: none
    int32_t shared = 0;
    // -1 means that no connection holds the lock. take stores it for session locks, putRecord then
    // leaves the element out, and db_read_lock_info gives -1 when the element is absent, so the
    // value survives a round trip through the file.
    int32_t connId = -1;
};

bool sameIdentifier(const Record& record, const char* identifier) {
    // A void identifier asks for records that have none; it is not a wildcard. Releasing a user's
    // lock without an identifier therefore leaves that user's shared locks in place, since take
    // gives each of those an identifier.
    if (isvoid(identifier)) return !record.hasIdentifier;
    return record.hasIdentifier && record.identifier == identifier;
}

// A record the load drops before anything else: its connection is not live
// in this run, or its web session is no longer listed.
bool stale(const Record& record) {
    // A connection id settles the question alone. The session registry is asked only about shared
    // records without a connection whose info annotates a session lock; other records with -1
    // offer nothing to check and are kept.
    if (record.connId != -1) return treeLockHooks().connectionOfThisRun(record.connId) == nullptr;
    if (!record.shared || record.info.empty()) return false;
    const StructuredAnnotation annotation(record.info);
    return annotation.isSessionLock() &&
           !QebSessionsRegistry::getRegistry().sessionIsRegisteredForInstance(annotation.sessionID(),
                                                                              annotation.tomcatID());
}

// What a load found besides the records.
struct Loaded {
    bool fileExists = false;
    // Taken from the first token, before stale records are dropped. An empty record list can
    // therefore still come from a file that did hold locks, and the release log tells the two
    // cases apart.
    bool startsWithLock = false;
};

// Reads the records of the file, stale ones dropped.
const char* loadRecords(const std::string& path, std::vector<Record>& records, Loaded& found) {
    records.clear();
    // The checks on disk need the name of the current copy, with its suffix, while db_fcopen_proc
    // below is given the bare path.
    const std::string current = path + DB_current_suffix;
    found.fileExists = sys_unix_file_exists(current.c_str());
    // A missing file is a success with no records: an item without locks has no file, because
    // writeRecords deletes it when the last record goes.
    if (!found.fileExists) return nullptr;
    if (sys_unix_file_length(current.c_str()) > TreeLockFileMaxBytes) return String_Read_Failed_Mess_EN_PRIVATE;
    DBFILE* file = nullptr;
    if (const char* failure = db_fcopen_proc(path.c_str(), SRead, &file, nullptr, CachePolicyCachedWithBackup)) {
        return failure;
    }
    // From here to token_close this stream is the engine's current one. The loop leaves by break
    // or by its condition and doesn't return, so that the stream is closed on a failure too and
    // the suspended one resumes.
    db_ftoken_init(nullptr, nullptr, path.c_str(), file, true, false);
    found.startsWithLock = is_token(T_Lock);
    int read = 0;
    const char* failure = nullptr;
    while (!failure && is_token(T_Lock)) {
        // Counts records as they are read, stale ones included. A file with exactly MaxTreeLocks
        // records loads; one more fails the whole load instead of giving a shortened list, which a
        // later write would make permanent.
        if (++read > MaxTreeLocks) {
            failure = String_Read_Failed_Mess_EN_PRIVATE;
            break;
        }
        char* user = nullptr;
        char* date = nullptr;
        char* host = nullptr;
        char* identifier = nullptr;
        char* info = nullptr;
        unsigned shared = 0;
        int connId = -1;
        failure = db_read_lock_info(user, date, host, shared, identifier, info, connId);
        // Takes over the strings for the rest of this pass. It stands before the failure check
        // because a read that stops half-way has already set some of them. The record below gets
        // copies, as these are released when the pass ends.
        InternedString held[] = {InternedString(user), InternedString(date), InternedString(host),
                                 InternedString(identifier), InternedString(info)};
        if (failure) break;
        Record record;
        record.user = textOf(user);
        record.date = textOf(date);
        record.host = textOf(host);
        record.hasIdentifier = identifier != nullptr;
        record.identifier = textOf(identifier);
        record.info = isvoid(info) ? std::string() : textOf(info);
        record.shared = shared ? 1 : 0;
        record.connId = connId;
        if (!stale(record)) records.push_back(std::move(record));
    }
    const char* closed = token_close();
    // A parse failure takes precedence over the result of closing, which is released here because
    // it isn't handed on.
    if (failure) {
        Str_Delete_Ex(nullptr, closed);
        return failure;
    }
    return closed;
}

void putRecord(const Record& record) {
    // The order of the elements is fixed: db_read_lock_info asks for lock, user, date, host and
    // shared in turn, then for identifier, info and connection id, each of which may be absent. A
    // new or moved element must change both functions.
    put_token(0, T_Lock);
    end_line();
    put_token_string(1, T_Username, record.user.c_str());
    put_token_string(1, T_Date, record.date.c_str());
    put_token_string(1, T_Hostname, record.host.c_str());
    put_token_integer(1, T_Shared, record.shared);
    if (record.hasIdentifier) put_token_string(1, T_Identifier, record.identifier.c_str());
    if (!record.info.empty()) put_token_string(1, T_Info, record.info.c_str());
    if (record.connId != -1) put_token_integer(1, T_ConnId, record.connId);
    end_line();
    end_token(0);
}

// Writes the records through a cache level of their own, committed when the
// scope ends; with none left, deletes the file's current and backup copies.
const char* writeRecords(const std::string& path, const char* word1, const char* word2, const char* word3,
                         const std::vector<Record>& records, Process* proc) {
    if (records.empty()) return db_fcdelete(path.c_str(), CachePolicyCachedWithBackup);
    DatabaseCache scope("tree lock", __FILE__, __LINE__, 1, proc);
    DBFILE* file = nullptr;
    if (const char* failure = db_fcopen_proc(path.c_str(), SWrite, &file, proc, CachePolicyCachedWithBackup)) {
        return failure;
    }
    db_ftoken_init(word1, word2, word3, file, false, false);
    for (const Record& record : records) putRecord(record);
    // The single writes report nothing, so this is where a failed one shows. The cache level is
    // closed explicitly only after the stream ended well, and the result of that close is the
    // result of the write.
    if (const char* failure = token_close()) return failure;
    return scope.close();
}

// Counts one removal of another connection's lock, refused or done, in the
// lock-removal counter. Null, or the failure of the counter's write.
const char* countForeignRemoval(Process* proc) {
    const std::string base = std::string(db_data_dir ? db_data_dir : "") + DB_lock_count_file;
    std::vector<char> fileName(base.begin(), base.end());
    fileName.push_back('\0');
    std::vector<char> keyword(T_Number, T_Number + std::strlen(T_Number) + 1);
    unsigned exists = 0;
    // A failure of this check or of the read below is logged and released but doesn't stop the
    // count. Only a failed write at the end is returned.
    if (const char* failure = db_fexists((base + DB_current_suffix).c_str(), 0, exists)) {
        programLog().writeLn(Debug::Logger::LogAlways, Log_Check_File_Exists_Failed__s_Mess_EN_PRIVATE, failure);
        Str_Delete_Ex(nullptr, failure);
    }
    int count = 0;
    if (exists) {
        if (const char* failure = db_read_locked_number(fileName.data(), nullptr, nullptr, nullptr, keyword.data(),
                                                        proc, nullptr, 0, &count)) {
            programLog().writeLn(Debug::Logger::LogAlways, Log_Reading_Count_Failed__s_Mess_EN_PRIVATE, failure);
            Str_Delete_Ex(nullptr, failure);
            count = 0;
        }
    }
    // A stored 41 is logged and written as 42, and a count that couldn't be read starts again at
    // 1. At INT_MAX the counter stays where it is, since adding one would overflow.
    if (count < INT_MAX) ++count;
    programLog().writeLn(Debug::Logger::LogAlways, Log_Lock_Removed__d_Mess_EN_PRIVATE, count);
    const char* failure =
        db_write_locked_number(fileName.data(), "Lock", "Count", "lockcount", keyword.data(), proc, count);
    if (failure) programLog().writeLn(Debug::Logger::LogAlways, Log_Writing_Count_Failed__s_Mess_EN_PRIVATE, failure);
    return failure;
}

// What a release may do with one record that names its user and identifier.
enum class ReleaseRule { Drop, DropForeign, Refuse };

ReleaseRule releaseRule(const Record& record, Process* proc, unsigned sessionLock) {
    TreeLockHooks& hooks = treeLockHooks();
    const int32_t own = connectionHooks().connectionId(*proc);
    // The tests run in order and the first that fits decides. For a caller on connection 7 with
    // user ann, a record of connection 7 is dropped, ann's record of connection 9 is dropped as
    // foreign, and bob's of connection 9 is refused. An interoperation client may drop any of
    // them, without the foreign count.
    if (record.connId == own) return ReleaseRule::Drop;
    if (hooks.isInteropClient(*proc)) return ReleaseRule::Drop;
    // Without a connection there is no owner to compare, and the same user name is not enough: the
    // release must be a session release or come from a connection that has registered sessions.
    if (record.connId == -1) {
        return sessionLock || hooks.registersSessions(*proc) ? ReleaseRule::Drop : ReleaseRule::Refuse;
    }
    const char* ownUser = hooks.user(*proc);
    return ownUser && record.user == ownUser ? ReleaseRule::DropForeign : ReleaseRule::Refuse;
}

void logForeignRemoval(Process* proc, bool refused) {
    TreeLockHooks& hooks = treeLockHooks();
    char* line = Str_Spr(Log_Removing_Foreign_Lock__s_s_Mess_EN_PRIVATE, logEscape(hooks.user(*proc)).c_str(),
                         logEscape(hooks.host(*proc)).c_str());
    programLog().writeLn(Debug::Logger::LogAlways, "%s%s", refused ? "Refused " : "", line);
    Str_Delete_Ex(nullptr, line);
}

// Two annotated shared locks lock the same thing: the same object, unless
// they lock different attributes of it.
bool conflicts(const StructuredAnnotation& mine, const StructuredAnnotation& theirs) {
    if (!mine.isObjectLock() || !theirs.isObjectLock() || mine.objNumber() != theirs.objNumber()) return false;
    // Different attributes of one object can be locked side by side: object 12 with attribute "A"
    // and object 12 with attribute "B" don't conflict. If either lock names no attribute it covers
    // the whole object, and the two conflict.
    return !(mine.isAttributeLock() && theirs.isAttributeLock() && mine.attrName() != theirs.attrName());
}

// The holder's date is the non-null result that tells the caller the lock is held; the user and
// host go to the out parameters, where given. The texts are interned anew, so they outlive the
// record list.
const char* heldBy(const Record& holder, char** holderUser, char** holderHost) {
    if (holderUser) *holderUser = interned(holder.user);
    if (holderHost) *holderHost = interned(holder.host);
    return interned(holder.date);
}

const char* release(const std::string& path, const char* user, const char* identifier, Process* proc,
                    unsigned sessionLock, std::vector<Record>& records, const Loaded& found) {
    // Neither case is an error. The release goes on with what was loaded, and when nothing is left
    // the caller's write deletes the file and the waiting requests are still told.
    if (!found.fileExists) {
        programLog().writeLn(Debug::Logger::LogAlways, Log_Removing_Lock_Without_File__s_Mess_EN_PRIVATE,
                             logEscape(path.c_str()).c_str());
    } else if (!found.startsWithLock) {
        programLog().writeLn(Debug::Logger::LogAlways, Log_Removing_Lock_Without_Locks_Mess_EN_PRIVATE);
    }
    bool foreign = false;
    bool refused = false;
    // Records are moved here as the loop runs, so after a failed or refused release the caller's
    // list holds moved-from entries and must not be written. It is replaced only on success.
    std::vector<Record> kept;
    for (Record& record : records) {
        if (record.user != textOf(user) || !sameIdentifier(record, identifier)) {
            kept.push_back(std::move(record));
            continue;
        }
        switch (releaseRule(record, proc, sessionLock)) {
        case ReleaseRule::Drop: break;
        case ReleaseRule::DropForeign: foreign = true; break;
        case ReleaseRule::Refuse:
            // One refused record is enough to refuse the whole release. The loop still goes on,
            // but records it would have dropped stay in the file too, because nothing is written.
            refused = true;
            kept.push_back(std::move(record));
            break;
        }
    }
    if (refused) {
        logForeignRemoval(proc, true);
        // The refusal is the result the caller needs, so a failure of the counter is released and
        // not returned.
        Str_Delete_Ex(nullptr, countForeignRemoval(proc));
        return String_Lock_Of_Different_Connection_Mess_EN_PRIVATE;
    }
    if (foreign) {
        logForeignRemoval(proc, false);
        // Here the count comes before the removal takes effect: when it can't be written, the
        // release fails and the file keeps the lock.
        if (const char* failure = countForeignRemoval(proc)) return failure;
    }
    records = std::move(kept);
    return nullptr;
}

// The record a take adds, or the result that stops it.
const char* take(const char* user, const char* host, const char* info, const char* word2, char** identifier,
                 char** holderUser, char** holderHost, int kind, int mode, Process* proc, unsigned sessionLock,
                 std::vector<Record>& records) {
    // Only the two low bits choose the kind of lock: mode 6 gives 2 and is shared, mode 4 gives 0
    // and is not.
    const bool shared = (mode & 3) == 2;
    if (!records.empty()) {
        // Looking at the first record is enough. New records go to the front and a record that
        // isn't shared stops every later take, so such a record can only be the first.
        const Record& first = records.front();
        if (!first.shared) return heldBy(first, holderUser, holderHost);
        // Only a value of 0 in the low bits is turned away by shared holders. With 1 or 3 the take
        // goes on and its record, not shared, is put in front of theirs.
        if (!shared && (mode & 3) == 0) {
            // The holder text is the count followed by user and host pairs: two holders give
            // "2,ann,pc1,bob,pc2".
            std::string holders = std::to_string(records.size());
            for (const Record& record : records) holders += "," + record.user + "," + record.host;
            if (holderUser) *holderUser = interned(holders);
            const char* format = records.size() == 1 ? String_Item_Locked_Shared_One__s_d_Mess_EN_PRIVATE
                                                     : String_Item_Locked_Shared_Many__s_d_Mess_EN_PRIVATE;
            return Str_Spr(format, textOf(word2).c_str(), static_cast<int>(records.size()));
        }
    }
    // Keeps the file within what loadRecords accepts. At the limit, one more record would make
    // every later load of this file fail.
    if (records.size() >= static_cast<std::size_t>(MaxTreeLocks)) {
        return Str_Spr(String_Too_Many_Locks__s_Mess_EN_PRIVATE, textOf(word2).c_str());
    }
    // Conflicts are found through the annotations alone, so a shared lock without info joins the
    // others unchecked.
    if (shared && !isvoid(info)) {
        const StructuredAnnotation mine(info);
        if (mine.isSessionLock() && !mine.tomcatID().empty()) {
            // The session must be registered by the time the file is next loaded, or stale() would
            // drop the new record, which may carry no connection id. The registration stays even
            // when a conflict below stops the take.
            QebSessionsRegistry::getRegistry().registerSession(mine.tomcatID(), mine.sessionID());
        }
        const int32_t own = connectionHooks().connectionId(*proc);
        for (const Record& record : records) {
            if (record.info.empty() || !conflicts(mine, StructuredAnnotation(record.info))) continue;
            if (sessionLock) return heldBy(records.front(), holderUser, holderHost);
            // The same conflict gets a different message depending on whether this connection or
            // another one holds the lock.
            return record.connId == own ? String_Duplicate_Lock_Annotation_Mess_EN_PRIVATE
                                        : String_Lock_Held_By_Another_Session_Mess_EN_PRIVATE;
        }
    }

    Record record;
    record.user = textOf(user);
    char date[TimestampTextRoom] = {};
    timestamp_str(date, ServerTime::timestamp());
    record.date = date;
    record.host = textOf(host);
    record.info = isvoid(info) ? std::string() : info;
    record.shared = shared ? 1 : 0;
    record.connId = sessionLock ? -1 : connectionHooks().connectionId(*proc);
    if (shared) {
        record.hasIdentifier = true;
        // The date is part of the identifier but may not tell two locks apart: when user, host and
        // timestamp text are the same, the second gets "." appended and the third "..". Without
        // this a release by identifier would match several locks.
        record.identifier = record.user + "-" + record.host + "-" + record.date;
        auto taken = [&records](const std::string& id) {
            return std::any_of(records.begin(), records.end(),
                               [&id](const Record& other) { return other.hasIdentifier && other.identifier == id; });
        };
        while (taken(record.identifier)) record.identifier += ".";
    } else if (kind != 0 && identifier && !isvoid(*identifier)) {
        // A lock that isn't shared keeps the caller's identifier only for a non-zero kind. Its
        // release must then pass that identifier, because sameIdentifier won't match the record
        // without it.
        record.hasIdentifier = true;
        record.identifier = *identifier;
    }
    // The parameter is both input and output, so this must follow the reading of the old text
    // above. The caller gets a newly interned text, or null when the record has no identifier.
    if (identifier) *identifier = record.hasIdentifier ? interned(record.identifier) : nullptr;
    // The front position is what the check of the first record at the top of this function relies
    // on.
    records.insert(records.begin(), std::move(record));
    return nullptr;
}

// A scope that holds an exclusive lock on a lock name while it lives.
class NameLock {
public:
    NameLock(Process* proc, const char* name) : proc_(proc) {
        // Without a name the guard holds nothing and reports no failure, so the operation runs
        // without a name lock.
        if (!name) return;
        name_.reset(Str_Save_Ex(nullptr, name));
        bool acquired = false;
        if ((failure_ = serv_addLock(proc_, name_.get(), 1, acquired))) return;
        // Set before looking at acquired: a request that timed out was still accepted by
        // serv_addLock without a failure, and the destructor calls serv_removeLock for it as well.
        taken_ = true;
        if (!acquired) failure_ = String_Lock_Request_Timed_Out_Mess_EN_PRIVATE;
    }
    ~NameLock() {
        if (taken_) serv_removeLock(proc_, name_.get(), 1, 1);
    }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    const char* failure() const { return failure_; }

private:
    Process* proc_;
    InternedString name_;
    const char* failure_ = nullptr;
    bool taken_ = false;
};

}  // namespace

void delete_treelock(treelock* lock) {
    if (!lock) return;
    for (char* text : {lock->user, lock->date, lock->host, lock->identifier, lock->info}) Str_Delete_Ex(nullptr, text);
    delete lock;
}

const char* db_destroy_locks(treelock* locks) {
    while (locks) {
        // The link must be read before the node is freed.
        treelock* next = locks->next;
        delete_treelock(locks);
        locks = next;
    }
    return nullptr;
}

bool db_get_treetype(const char* text, treetype* out) {
    if (isvoid(text) || !out) return false;
    const char* const names[] = {TreeType_Formal_Mess_EN_PRIVATE, TreeType_Descriptive_Mess_EN_PRIVATE,
                                 TreeType_Link_Mess_EN_PRIVATE, TreeType_Folder_Mess_EN_PRIVATE,
                                 TreeType_Project_Mess_EN_PRIVATE};
    // The type number is the position in the table, so the order of the names is part of the
    // result: the folder name gives 3. The comparison is exact, and without a match the output is
    // left untouched.
    for (int32_t type = 0; type < 5; ++type) {
        if (std::strcmp(text, names[type]) == 0) {
            out->type = type;
            return true;
        }
    }
    return false;
}

const char* db_read_lock_info(char*& user, char*& date, char*& host, unsigned& shared, char*& identifier,
                              char*& info, int& connId) {
    // Set first so that the caller can release the strings whatever the outcome. A failed read
    // leaves those it got so far in place, and they belong to the caller.
    user = date = host = identifier = info = nullptr;
    shared = 0;
    connId = -1;
    auto stringElement = [](const char* keyword, char*& value) {
        if (!get_token(keyword)) return false;
        value = get_string_ctx(nullptr);
        return value != nullptr && get_token(T_EndToken);
    };
    auto integerElement = [](const char* keyword, int& value) {
        return get_token(keyword) && getInteger(&value) == nullptr && get_token(T_EndToken);
    };
    int sharedValue = 0;
    // The chain stops at the first element that fails, so nothing more is read after an error. The
    // optional elements are tested with is_token, which consumes nothing, so an absent one isn't a
    // parse error.
    bool whole = get_token(T_Lock) && stringElement(T_Username, user) && stringElement(T_Date, date) &&
                 stringElement(T_Hostname, host) && integerElement(T_Shared, sharedValue);
    if (whole && is_token(T_Identifier)) whole = stringElement(T_Identifier, identifier);
    if (whole && is_token(T_Info)) whole = stringElement(T_Info, info);
    if (whole && is_token(T_ConnId)) whole = integerElement(T_ConnId, connId);
    whole = whole && get_token(T_EndToken);
    shared = sharedValue ? 1 : 0;
    return whole ? nullptr : String_Read_Failed_Mess_EN_PRIVATE;
}

const char* db_load_locks(const char* path, const char* user, const char*, const char*, const char*, const char*,
                          const char* identifier, unsigned remove, treelock** out, int* removedConnId) {
    if (out) *out = nullptr;
    if (!path || !out) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    std::vector<Record> records;
    Loaded found;
    if (const char* failure = loadRecords(path, records, found)) return failure;
    if (remove && !found.fileExists) {
        programLog().writeLn(Debug::Logger::LogAlways, Log_Removing_Lock_Without_File__s_Mess_EN_PRIVATE,
                             logEscape(path).c_str());
    } else if (remove && !found.startsWithLock) {
        programLog().writeLn(Debug::Logger::LogAlways, Log_Removing_Lock_Without_Locks_Mess_EN_PRIVATE);
    }
    treelock** tail = out;
    for (const Record& record : records) {
        // The record is left out of the returned list only; this function doesn't write the file
        // and doesn't ask whose connection holds the lock. When several records match,
        // removedConnId gets the id of the last one.
        if (remove && record.user == textOf(user) && sameIdentifier(record, identifier)) {
            if (removedConnId) *removedConnId = record.connId;
            continue;
        }
        auto* lock = new treelock;
        lock->user = interned(record.user);
        lock->date = interned(record.date);
        lock->host = interned(record.host);
        lock->identifier = record.hasIdentifier ? interned(record.identifier) : nullptr;
        lock->info = record.info.empty() ? nullptr : interned(record.info);
        lock->shared = record.shared;
        lock->connId = record.connId;
        *tail = lock;
        // Appending through the address of the last link keeps the order of the file, newest lock
        // first, without a special case for the first node.
        tail = &lock->next;
    }
    return nullptr;
}

const char* db_fgen_tree_lock(const char* lockName, const char* path, const char* user, const char* host,
                              const char* info, const char* word1, const char* word2, const char* word3,
                              char** identifier, char** holderUser, char** holderHost, int kind, int mode,
                              unsigned releasing, Process* proc, unsigned sessionLock) {
    if (holderUser) *holderUser = nullptr;
    if (holderHost) *holderHost = nullptr;
    if (!path || !proc) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    // Held until the function returns, so loading, changing and writing the file, and telling the
    // waiting requests, happen as one step for others that use the same lock name. Being declared
    // first, it is released last.
    NameLock guard(proc, lockName);
    if (guard.failure()) return guard.failure();

    std::vector<Record> records;
    Loaded found;
    if (const char* failure = loadRecords(path, records, found)) return failure;
    const bool shared = (mode & 3) == 2;
    if (releasing) {
        if (const char* failure = release(path, user, identifier ? *identifier : nullptr, proc, sessionLock,
                                          records, found)) {
            return failure;
        }
    } else if (const char* result = take(user, host, info, word2, identifier, holderUser, holderHost, kind, mode,
                                         proc, sessionLock, records)) {
        return result;
    }

    const char* failure = writeRecords(path, word1, word2, word3, records, proc);
    if (failure) return failure;
    // Waiting requests learn of the change only now that the file holds it.
    const LockIndex index(path, kind, textOf(word2));
    // With nothing left the item is free for any request. In the next case one shared lock remains
    // and its connection id is passed along. A release that leaves other records behind flags
    // nothing.
    if (releasing && records.empty()) {
        index.flagLockAvailable(true, 0);
    } else if (releasing && kind == 0 && records.size() == 1 && records.front().shared) {
        index.flagLockAvailable(true, records.front().connId);
    } else if (!releasing && shared) {
        index.flagLockAvailable(false, 0);
    } else if (!releasing) {
        index.flagLockUnavailable();
    }
    return nullptr;
}

const char* db_fgen_lock_exists(const char* path, const char* identifier, const char* info, Process* proc,
                                bool& exists) {
    exists = false;
    if (!path || !proc) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    std::vector<Record> records;
    Loaded found;
    if (const char* failure = loadRecords(path, records, found)) return failure;
    const int32_t own = connectionHooks().connectionId(*proc);
    for (const Record& record : records) {
        bool matches = false;
        // Each record is judged by one criterion. If both sides have an identifier it decides
        // alone, and a mismatch doesn't fall back to the info. Otherwise a record with info needs
        // the same info, and one without is matched by the caller's connection.
        if (!isvoid(identifier) && record.hasIdentifier) {
            matches = record.identifier == identifier;
        } else if (!record.info.empty()) {
            matches = !isvoid(info) && record.info == info;
        } else {
            matches = record.connId == own;
        }
        if (matches) {
            exists = true;
            break;
        }
    }
    return nullptr;
}

}  // namespace TolvadProtocol
