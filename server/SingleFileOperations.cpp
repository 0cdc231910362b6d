// Operations on one file that keep nothing open: exists ("E"), copy ("K"),
// rename ("N"), delete ("D") and the next number of a marker-file counter
// ("I").
#include <string>

#include "database/DatabaseFileOperations.h"
#include "database/NewCopyOwners.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/MarkerCounter.h"
#include "server/FileAccessChecks.h"
#include "server/FileRequests.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

const char* argumentError(dbp_packet* request, Process* connection) {
    return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
}

const char* pathText(const dbp_packet* request, unsigned index) { return dbp_getArg(request, index)->value.string; }

// "K" and "N": both paths pass the client-path check; a name the operation
// changes that is a copy of a file whose new copy another connection's level
// owns waits for that level (the request is parked); then the operation.
using TwoPathOperation = const char* (*)(const char* from, const char* to);
const char* betweenPaths(dbp_packet* request, Process* connection, PathAccess sourceAccess,
                         TwoPathOperation operation) {
    if (!hasArguments(request, {ArgString, ArgString})) return argumentError(request, connection);
    ClientPath source;
    ClientPath destination;
    if (const char* refused = db_client_path(pathText(request, 0), sourceAccess, source)) {
        return replyFailure(request, refused, connection);
    }
    if (const char* refused = db_client_path(pathText(request, 1), PathAccess::Change, destination)) {
        return replyFailure(request, refused, connection);
    }
    // The security monitor sees both names: a copy reads its source, a
    // rename changes it; both change the target.
    const char* result = nullptr;
    if (!fileRequestAllowed(request, connection, source.name, sourceAccess == PathAccess::Change ? "w" : "r",
                            result) ||
        !fileRequestAllowed(request, connection, destination.name, "w", result)) {
        return result;
    }
    if (sourceAccess == PathAccess::Change && db_disk_copy_wait(connection, source.fullPath)) return nullptr;
    if (db_disk_copy_wait(connection, destination.fullPath)) return nullptr;
    return replyOutcome(request, connection, operation(source.fullPath.c_str(), destination.fullPath.c_str()));
}

const char* copyFile(const char* from, const char* to) { return db_fcopy(from, to); }
const char* renameFile(const char* from, const char* to) { return db_frename(from, to); }

}  // namespace

const char* serverFileExists(dbp_packet* request, Process* connection) {
    int directory = 0;
    if (!hasArguments(request, {ArgString, ArgInteger}) || !dbp_getIntegerArg(request, 1, &directory)) {
        return argumentError(request, connection);
    }
    ClientPath path;
    unsigned exists = 0;
    const char* failure = db_client_path(pathText(request, 0), PathAccess::Read, path);
    if (failure == nullptr) failure = db_fexists(path.fullPath.c_str(), directory != 0, exists);
    if (failure != nullptr) {
        std::string text;
        StringSprl(text, "%s: %s", failure, pathText(request, 0));
        Str_Delete_Ex(nullptr, failure);
        return replyFailure(request, text.c_str(), connection);
    }
    return replyInteger(request, exists ? 1 : 0, connection);
}

const char* serverFileCopy(dbp_packet* request, Process* connection) {
    return betweenPaths(request, connection, PathAccess::Read, copyFile);
}

const char* serverFileRename(dbp_packet* request, Process* connection) {
    return betweenPaths(request, connection, PathAccess::Change, renameFile);
}

const char* serverFileDelete(dbp_packet* request, Process* connection) {
    int policy = 0;
    if (!hasArguments(request, {ArgString, ArgInteger}) || !dbp_getIntegerArg(request, 1, &policy) || policy < 0) {
        return argumentError(request, connection);
    }
    ClientPath path;
    if (const char* refused = db_client_path(pathText(request, 0), PathAccess::Change, path)) {
        return replyFailure(request, refused, connection);
    }
    const char* result = nullptr;
    if (!fileRequestAllowed(request, connection, path.name, "w", result)) return result;
    // Parked while another connection's level owns the new copy it names.
    if (policy == CachePolicyPlain && db_disk_copy_wait(connection, path.fullPath)) return nullptr;
    return replyOutcome(request, connection, db_fcdelete(path.fullPath.c_str(), static_cast<cachePolicy>(policy)));
}

const char* serverFileNewIndex(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString})) return argumentError(request, connection);
    ClientPath path;
    if (const char* refused = db_client_path(pathText(request, 0), PathAccess::Change, path)) {
        return replyFailure(request, refused, connection);
    }
    const int number = sys_unix_get_newIndex(path.fullPath.c_str());
    if (number == 0) return replyFatal(request, Error_NewIndexFailed_Mess_EN_PRIVATE, connection);
    return replyInteger(request, number, connection);
}

}  // namespace TolvadProtocol
