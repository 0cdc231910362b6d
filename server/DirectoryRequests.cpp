// The directory requests of packet class "F": create ("M"), delete ("X")
// and copy ("G") a folder, list one ("H"), give a folder's version ("V")
// and list the module ids of a folder ("Y").
//
// "X" and "G" run in a child process while the connection waits: the first
// run starts the child and holds the success reply on the connection; the
// child's end replaces it by the failure text of its exit status when the
// work failed; the second run sends it. Neither reaches the data directory
// itself, and a copy never reads a file clients may not read.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <string>

#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/DirectoryJobs.h"
#include "database/IndexFiles.h"
#include "database/ItemVersion.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "database/ProtectedPaths.h"
#include "database/TokenWriter.h"
#include "general/InternedStrings.h"
#include "general/ModuleFiles.h"
#include "server/DirectoryWalk.h"
#include "server/FileRequests.h"
#include "server/ListingReply.h"
#include "server/Process.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// The most bytes of encoded arguments in one reply of "Y".
constexpr int ModuleIdReplyBytes = 6144;

const char* argumentError(dbp_packet* request, Process* connection) {
    return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
}

const char* pathText(const dbp_packet* request, unsigned index) { return dbp_getArg(request, index)->value.string; }

// The client path of a folder that "X" or "G" works on: never the data
// directory itself, never a link.
const char* treePath(const char* text, PathAccess access, ClientPath& path) {
    if (const char* refused = db_client_path(text, access, path)) return refused;
    struct stat info {};
    if (path.name == "/" || (::lstat(path.fullPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
        return String_Invalid_path_Mess_EN_PRIVATE;
    }
    return nullptr;
}

// The first run of "X" or "G": the checks, then the child.
const char* startTreeJob(dbp_packet* request, Process* connection, bool copy) {
    const bool wellFormed = copy ? hasArguments(request, {ArgString, ArgString}) : hasArguments(request, {ArgString});
    if (!wellFormed) return argumentError(request, connection);
    ClientPath source;
    ClientPath destination;
    const char* refused = treePath(pathText(request, 0), copy ? PathAccess::Read : PathAccess::Change, source);
    if (refused == nullptr && copy) refused = checkProtectedTreeRead(source.name);
    if (refused == nullptr && copy) refused = treePath(pathText(request, 1), PathAccess::Change, destination);
    if (refused != nullptr) return replyFailure(request, refused, connection);

    connection->pendingKind = PendingChild;
    connection->pendingData.childState = 0;
    const char* failure = copy ? db_fcopy_dir(source.fullPath.c_str(), destination.fullPath.c_str(), connection)
                               : db_fdeletedir_proc(source.fullPath.c_str(), connection);
    if (failure != nullptr) {
        connection->clearPending();
        return replyOutcome(request, connection, failure);
    }
    dbp_destroyPacket(connection->childReply);
    connection->childReply = dbp_successPacket(request, 0);
    connection->pendingData.childState = ChildWaiting;
    connection->state = PROC_WAIT_CHILD;
    return nullptr;
}

// The second run, once the child has ended: the indexes under the changed
// folder are read again, and the held reply goes out.
const char* finishTreeJob(dbp_packet* request, Process* connection, bool copy) {
    ClientPath changed;
    if (db_client_path(pathText(request, copy ? 1 : 0), PathAccess::Change, changed) == nullptr) {
        db_index_set_dirty(changed.fullPath.c_str());
    }
    dbp_packet* reply = connection->childReply;
    connection->childReply = nullptr;
    connection->clearPending();
    return replySuccess(reply, request, connection);
}

const char* treeRequest(dbp_packet* request, Process* connection, bool copy) {
    if (connection->pendingKind == PendingChild) return finishTreeJob(request, connection, copy);
    return startTreeJob(request, connection, copy);
}

// The minimum size of "H": the text as a decimal number when it begins with
// a digit and is one, else 0.
long long minimumSize(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? value : 0;
}

// Appends the module file names of the folder (m*.mod), and with `nested`
// those of its two-digit hexadecimal subfolders 00, 10, ... f0, at any
// depth; never through a link. False once more than `limit` are found.
bool collectModules(DirectoryReader& folder, bool nested, std::list<std::string>& names, std::size_t limit) {
    std::string name;
    struct stat info {};
    const std::string prefix = DB_module_prefix;
    const std::string extension = std::string(".") + DB_module_ext;
    while (folder.next(name)) {
        if (name.size() >= prefix.size() + extension.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            names.push_back(name);
            if (names.size() > limit) return false;
        }
    }
    if (!nested) return true;
    for (unsigned value = 0x00; value <= 0xf0; value += 0x10) {
        char sub[3];
        std::snprintf(sub, sizeof sub, "%.2x", value);
        if (!folder.status(sub, info) || !S_ISDIR(info.st_mode)) continue;
        DirectoryReader inner(folder, sub);
        if (inner.isOpen() && !collectModules(inner, true, names, limit)) return false;
    }
    return true;
}

}  // namespace

int findDataDirectories(const std::string& clientDirectory, std::list<std::string>& names, int nested) {
    const std::size_t before = names.size();
    DirectoryReader folder(normaliseClientName(clientDirectory));
    if (folder.isOpen()) collectModules(folder, nested != 0, names, ListingBounds.maxNames);
    return static_cast<int>(names.size() - before);
}

const char* serverDirCreate(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString})) return argumentError(request, connection);
    ClientPath path;
    if (const char* refused = db_client_path(pathText(request, 0), PathAccess::Change, path)) {
        return replyFailure(request, refused, connection);
    }
    return replyOutcome(request, connection, db_fmkdir(path.fullPath.c_str()));
}

const char* serverDirDelete(dbp_packet* request, Process* connection) { return treeRequest(request, connection, false); }

const char* serverDirCopy(dbp_packet* request, Process* connection) { return treeRequest(request, connection, true); }

const char* serverDirList(dbp_packet* request, Process* connection) {
    const bool withMinimum = hasArguments(request, {ArgString, ArgString});
    if (!withMinimum && !hasArguments(request, {ArgString})) return argumentError(request, connection);
    ClientPath path;
    if (const char* refused = db_client_path(pathText(request, 0), PathAccess::Read, path)) {
        return replyFailure(request, refused, connection);
    }
    const std::string minimumText = withMinimum ? requestText(request, 1) : std::string();
    const long long minimum = minimumSize(minimumText);
    ListingReply reply(request);
    DirectoryReader folder(path.name);
    std::string name;
    struct stat info {};
    while (folder.next(name)) {
        // Only a minimum size needs the entry's status.
        bool listed = true;
        if (!minimumText.empty() && name != "." && name != "..") {
            listed = folder.status(name, info) &&
                     (S_ISDIR(info.st_mode) || static_cast<long long>(info.st_size) >= minimum);
        }
        if (listed && !reply.addName(name.c_str())) break;
    }
    if (reply.tooLarge()) return replyFailure(request, String_Listing_Too_Large_Mess_EN_PRIVATE, connection);
    return replySuccess(reply.release(), request, connection);
}

const char* serverDirVersion(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString})) return argumentError(request, connection);
    ClientPath path;
    if (const char* refused = db_client_path(pathText(request, 0), PathAccess::Read, path)) {
        return replyFailure(request, refused, connection);
    }
    const ItemVersion version(path.name.c_str());
    std::string text;
    const char* failure = nullptr;
    {
        TokenWriter writer(text, nullptr);
        failure = version.save(writer);
        if (failure == nullptr) failure = writer.close();
    }
    if (failure != nullptr) return replyOutcome(request, connection, failure);
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply != nullptr && !dbp_addStringArg(reply, text.c_str())) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

const char* serverDirModuleIds(dbp_packet* request, Process* connection) {
    int nested = 0;
    if (!hasArguments(request, {ArgString, ArgInteger}) || !dbp_getIntegerArg(request, 1, &nested)) {
        return argumentError(request, connection);
    }
    ClientPath path;
    if (const char* refused = db_client_path(pathText(request, 0), PathAccess::Read, path)) {
        return replyFailure(request, refused, connection);
    }
    std::list<std::string> names;
    findDataDirectories(path.name, names, nested);
    if (names.size() > ListingBounds.maxNames) {
        return replyFailure(request, String_Listing_Too_Large_Mess_EN_PRIVATE, connection);
    }
    // The ids, split into replies of at most ModuleIdReplyBytes of arguments:
    // every reply but the last is sent at once, with I 0 in front.
    const std::size_t cut = std::string(DB_module_ext).size() + 2;
    auto at = names.begin();
    for (;;) {
        int size = dbp_integerArgSize(1);
        auto end = at;
        while (end != names.end() && size + dbp_stringArgSize(static_cast<int>(end->size() - cut)) <= ModuleIdReplyBytes) {
            size += dbp_stringArgSize(static_cast<int>(end->size() - cut));
            ++end;
        }
        if (end == at && end != names.end()) ++end;  // an id longer than a reply goes alone
        const bool last = end == names.end();
        dbp_packet* reply = dbp_successPacket(request, 1 + static_cast<unsigned>(std::distance(at, end)));
        bool filled = reply != nullptr && dbp_addIntegerArg(reply, last ? 1 : 0);
        for (; filled && at != end; ++at) filled = dbp_addStringArg(reply, at->substr(1, at->size() - cut).c_str());
        if (!filled) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
        const char* result = replySuccess(reply, request, connection);
        if (last || result != nullptr) return result;
        at = end;
    }
}

}  // namespace TolvadProtocol
