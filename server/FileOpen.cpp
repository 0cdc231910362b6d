// Opening files and relational results ("O") and reading them block by
// block ("R").
#include <memory>
#include <string>

#include "database/CacheLevels.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "database/NewCopyOwners.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "database/RelationalQueries.h"
#include "general/AccessModes.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "relational/Command.h"
#include "security/ServerSecurityManager.h"
#include "server/FileAccessChecks.h"
#include "server/FileClose.h"
#include "server/FileRequests.h"
#include "server/ProcessTable.h"
#include "server/RequestReplies.h"
#include "server/StartupValues.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

bool loggedDescriptors = false;

Debug::Logger& log() { return Debug::Logger::getLogger(); }
ServerSecurity::ServerSecurityManager& monitor() { return ServerSecurity::ServerSecurityManager::getInstance(); }

// Once per server run: an open was handed a descriptor near the limit, so
// every connection's open files are written to the log.
void warnNearDescriptorLimit(int handle) {
    if (loggedDescriptors || fileDescriptorsLimit <= 0 || handle < 0 || handle + 10 < fileDescriptorsLimit) return;
    log().writeLn(Debug::Logger::LogAlways, "Near file descriptor limit: number %d assigned", handle);
    for (Process* connection = procs.head; connection != nullptr; connection = connection->next) {
        if (connection->connId == -1) continue;
        log().write(Debug::Logger::LogAlways, "Process %d:\n", connection->connId);
        for (int32_t open : connection->openFiles) {
            FileNode* node = nullptr;
            if (serv_lookupFile(open, &node, connection) != nullptr) {
                log().write(Debug::Logger::LogAlways, "<unknown file>\n");
            } else {
                log().write(Debug::Logger::LogAlways, "%d: %s\n", open,
                            node->name != nullptr ? logEscape(node->name).c_str() : "<unknown filename>");
            }
        }
    }
    loggedDescriptors = true;
}

// Closes the file of a first or next block that was the last one (or could
// not be read): null, or the fatal failure of the close.
const char* closeAtLastBlock(dbp_packet* request, Process* connection, int handle) {
    const char* fatal = nullptr;
    const char* failure = nullptr;
    int written = 0;
    do_file_close(request, connection, &fatal, &failure, handle, 0, nullptr, &written);
    return fatal;
}

// Reads the first block of a file just opened for reading; a failure or a
// short block closes it. Null, or the request's result when it ends here.
const char* readFirstBlock(dbp_packet* request, Process* connection, DBFILE* file, int handle, DataBlock& block,
                           bool& ended) {
    const char* failure = block.fill(file);
    ended = failure != nullptr;
    if (failure == nullptr && block.full()) return nullptr;
    if (const char* fatal = closeAtLastBlock(request, connection, handle)) {
        Str_Delete_Ex(nullptr, failure);
        ended = true;
        return replyFatal(request, fatal, connection);
    }
    if (failure == nullptr) return nullptr;
    const char* result = replyFailure(request, failure, connection);
    Str_Delete_Ex(nullptr, failure);
    return result;
}

// The monitor's notice of a successful open: a guard prepared for it is
// tied to its handle.
void noticeOpen(Process* connection, const char* name, const char* modeText, int handle, cachePolicy policy) {
    monitor().checkModuleIxModifyBegin(connection, name, modeText, handle, policy);
    monitor().checkUserFileModifyBegin(connection, name, modeText, handle, policy);
}

// What every successful open does last: the descriptor warning and the
// reply with the handle and the block.
const char* finishOpen(dbp_packet* request, Process* connection, int handle, DataBlock& block) {
    warnNearDescriptorLimit(handle);
    dbp_packet* reply = dbp_successPacket(request, 2);
    if (reply != nullptr && !(dbp_addIntegerArg(reply, handle) && block.addTo(reply))) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

// "O" with a relational command: no lock, no cache level; the result is read
// like a file through a query handle.
const char* openRelational(dbp_packet* request, Process* connection, cachePolicy policy) {
    char* copy = nullptr;
    dbp_getStringArgCopy(request, 0, &copy);
    InternedString text(copy);
    const char* modeText = dbp_getArg(request, 1)->value.string;
    std::string commandText = text.get();
    std::unique_ptr<relationaldb::Command> command;
    if (const char* failure = createCommand(commandText, command)) {
        // A text that names no command ends the connection.
        InternedString refusal(const_cast<char*>(failure));
        return replyFatal(request, refusal.get(), connection) != nullptr ? String_Protocol_Error_Mess_EN_PRIVATE
                                                                          : nullptr;
    }
    const char* denial = nullptr;
    if (!fileAccessChecks().verifyCommand(connection, command.get(), denial)) {
        // Pending: the command is made again when the request runs again.
        return denial != nullptr ? replyFatal(request, denial, connection) : nullptr;
    }
    auto file = std::make_unique<DBFILE>(command.release());
    const int handle = file->getHandle();
    if (const char* failure = serv_addFile(text.get(), file.get(), connection)) {
        db_fclose(file.release());
        return replyFatal(request, failure, connection);
    }
    DBFILE* query = file.release();
    DataBlock block;
    bool ended = false;
    if (const char* result = readFirstBlock(request, connection, query, handle, block, ended); ended) return result;
    noticeOpen(connection, text.get(), modeText, handle, policy);
    return finishOpen(request, connection, handle, block);
}

// The monitor may name a backup copy in place of the checked name. That name
// becomes the lock, open-file and disk name the way the request's did,
// through the client-path check with the same access. False when it is
// refused: `result` is then the request's result.
bool useBackupName(dbp_packet* request, Process* connection, PathAccess access, const char* modeText, int& policy,
                   ClientPath& path, InternedString& name, const char*& result) {
    char* checkedName = name.release();
    fileAccessChecks().updatePathWithBackupFilename(connection, modeText, policy, checkedName);
    name.reset(checkedName);
    if (name.get() != nullptr && path.name == name.get()) return true;
    if (const char* refused = db_client_path(name.get(), access, path)) {
        result = replyFailure(request, refused, connection);
        return false;
    }
    name.reset(Str_Save_Ex(nullptr, path.name.c_str()));
    return true;
}

}  // namespace

void resetFileRequestState() { loggedDescriptors = false; }

bool openRequestedFile(dbp_packet* request, Process* connection, bool backupNames, FileOpening& opening,
                       const char*& result) {
    result = nullptr;
    int levels = 0;
    int policy = 0;
    dbp_getIntegerArg(request, 2, &levels);
    dbp_getIntegerArg(request, 3, &policy);
    opening.modeText = dbp_getArg(request, 1)->value.string;
    int lockKind = 0;
    const char* mode = nullptr;
    if (!do_access_modes(opening.modeText, &lockKind, &mode, &opening.reads)) {
        result = replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
        return false;
    }
    if (policy != CachePolicyPlain && levels > MaxCacheLevels - db_cache_depth(connection)) {
        result = replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
        return false;
    }
    const PathAccess access = accessForMode(opening.modeText);
    ClientPath path;
    if (const char* refused = db_client_path(dbp_getArg(request, 0)->value.string, access, path)) {
        result = replyFailure(request, refused, connection);
        return false;
    }
    InternedString& name = opening.name;
    name.reset(Str_Save_Ex(nullptr, path.name.c_str()));
    const char* denial = nullptr;
    if (!fileAccessChecks().checkFileOpenRequest(connection, name.get(), opening.modeText,
                                                 static_cast<cachePolicy>(policy), denial)) {
        if (denial != nullptr) result = replyFatal(request, denial, connection);
        return false;
    }
    if (backupNames && !useBackupName(request, connection, access, opening.modeText, policy, path, name, result)) {
        return false;
    }
    opening.policy = static_cast<cachePolicy>(policy);
    const std::string& fullPath = path.fullPath;

    // Another connection's level may own the file's one new copy: a write
    // through a level, or a plain change of one of its names on disk, waits
    // until that level is done (parked as for a lock).
    const bool writesNewCopy = opening.policy != CachePolicyPlain && (mode == SWrite || mode == SWriteBinary);
    if (writesNewCopy ? db_new_copy_wait(connection, fullPath)
                      : opening.policy == CachePolicyPlain && access == PathAccess::Change &&
                            db_disk_copy_wait(connection, fullPath)) {
        return false;
    }

    bool acquired = false;
    if (const char* failure = serv_addLock(connection, name.get(), lockKind, acquired)) {
        result = replyFatal(request, failure, connection);
        return false;
    }
    if (!acquired) return false;  // parked until the lock is granted
    // A guarded write keeps a backup of the file and one more use of its
    // lock: taken now that the lock is held, before the open may empty it.
    char* guardDenial = nullptr;
    if (!monitor().prepareGuard(connection, name.get(), opening.modeText, opening.policy, guardDenial)) {
        serv_removeLock(connection, name.get(), lockKind, 1);
        result = replyFatal(request, guardDenial, connection);
        return false;
    }
    // Only once the lock is held: a request parked before this point pushes
    // its levels once, not once per run.
    do_cache_policy(connection, levels, opening.policy);

    DBFILE* file = nullptr;
    if (const char* failure = db_fcopen_proc(fullPath.c_str(), mode, &file, connection, opening.policy)) {
        monitor().dropPreparedGuard(connection);
        serv_removeLock(connection, name.get(), lockKind, 1);
        result = replyFailure(request, failure, connection);
        Str_Delete_Ex(nullptr, failure);
        return false;
    }
    // The descriptor stays taken until the close, so that no other open is
    // handed this handle while the open-file list still knows it, and a
    // stream can read its blocks again by offset.
    file->setFlags(DBFILE::FlagKeepOpen);
    if (const char* failure = serv_addFile(name.get(), file, connection)) {
        monitor().dropPreparedGuard(connection);
        serv_removeLock(connection, name.get(), lockKind, 1);
        db_fclose(file);
        result = replyFatal(request, failure, connection);
        return false;
    }
    opening.file = file;
    opening.handle = file->getHandle();
    noticeOpen(connection, name.get(), opening.modeText, opening.handle, opening.policy);
    return true;
}

const char* serverFileOpen(dbp_packet* request, Process* connection) {
    int policy = 0;
    if (!hasArguments(request, {ArgString, ArgString, ArgInteger, ArgInteger}) ||
        !dbp_getIntegerArg(request, 3, &policy) || policy < 0) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    if (policy >= 3) return openRelational(request, connection, static_cast<cachePolicy>(policy));
    FileOpening opening;
    const char* result = nullptr;
    if (!openRequestedFile(request, connection, true, opening, result)) return result;
    DataBlock block;
    if (opening.reads) {
        bool ended = false;
        if (result = readFirstBlock(request, connection, opening.file, opening.handle, block, ended); ended) {
            return result;
        }
    }
    return finishOpen(request, connection, opening.handle, block);
}

const char* serverFileRead(dbp_packet* request, Process* connection) {
    int handle = 0;
    if (!hasArguments(request, {ArgInteger}) || !dbp_getIntegerArg(request, 0, &handle)) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    FileNode* node = nullptr;
    if (const char* failure = serv_lookupFile(handle, &node, connection)) {
        return replyFatal(request, failure, connection);
    }
    DataBlock block;
    if (const char* failure = block.fill(node->file)) {
        const char* result = replyFailure(request, failure, connection);
        Str_Delete_Ex(nullptr, failure);
        return result;
    }
    if (!block.full()) {
        if (const char* fatal = closeAtLastBlock(request, connection, handle)) {
            return replyFatal(request, fatal, connection);
        }
    }
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply != nullptr && !block.addTo(reply)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

}  // namespace TolvadProtocol
