// Locks and unlocks of lock names ("L", "U"). Lock names are used as the
// client sends them: they are names the clients agree on, not paths.
#include <cstring>

#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "security/ServerSecurityManager.h"
#include "server/FileAccessChecks.h"
#include "server/FileRequests.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

ServerSecurity::ServerSecurityManager& monitor() { return ServerSecurity::ServerSecurityManager::getInstance(); }

// The name (a new reference) and the exclusive flag of "L" and "U"; false
// for malformed arguments.
bool lockArguments(const dbp_packet* request, InternedString& name, int& exclusive) {
    char* copy = nullptr;
    if (!hasArguments(request, {ArgString, ArgInteger}) || !dbp_getStringArgCopy(request, 0, &copy) ||
        !dbp_getIntegerArg(request, 1, &exclusive)) {
        return false;
    }
    name.reset(copy);
    return true;
}

// The monitor may put the name of a backup copy in place of the name.
void useBackupName(Process* connection, bool unlock, InternedString& name, int exclusive) {
    char* replaced = name.release();
    monitor().updateFileLockNamesWithBackups(connection, unlock, replaced, exclusive);
    name.reset(replaced);
}

}  // namespace

const char* serverFileLock(dbp_packet* request, Process* connection) {
    InternedString name;
    int exclusive = 0;
    if (!lockArguments(request, name, exclusive)) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    const char* denial = nullptr;
    if (!fileAccessChecks().checkFileLockRequest(connection, name.get(), denial)) {
        return denial != nullptr ? replyFatal(request, denial, connection) : nullptr;
    }
    useBackupName(connection, false, name, exclusive);
    bool acquired = false;
    if (const char* failure = serv_addLock(connection, name.get(), exclusive ? 1 : 2, acquired)) {
        return replyFatal(request, failure, connection);
    }
    if (!acquired) return nullptr;  // parked until the lock is granted or the wait runs out
    monitor().notifyFileLock(connection, false, name.get(), exclusive);
    return replyDone(request, connection);
}

const char* serverFileUnlock(dbp_packet* request, Process* connection) {
    InternedString name;
    int exclusive = 0;
    if (!lockArguments(request, name, exclusive)) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    useBackupName(connection, true, name, exclusive);
    if (const char* failure = db_funlock_proc(name.get(), exclusive, connection)) {
        if (std::strcmp(failure, String_No_Locks_To_Remove_Mess_EN_PRIVATE) == 0) {
            return replyFailure(request, failure, connection);
        }
        return replyFatal(request, failure, connection);
    }
    monitor().notifyFileLock(connection, true, name.get(), exclusive);
    return replyDone(request, connection);
}

}  // namespace TolvadProtocol
