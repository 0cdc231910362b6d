// The shared-store link ("B"): a database file whose content equals a copy
// kept in a store directory ("LINKED_DATA1", "LINKED_DATA2", ...) becomes a
// hard link to that copy, so identical files share their content. The reply
// carries the failure text, empty when the link was made: file problems
// never fail the request.
//
// The source is replaced by renaming a new link over it, so that at every
// moment the source name holds the source's content.
#include <string>

#include "database/DatabaseFileOperations.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "general/UserFileOperations.h"
#include "server/FileAccessChecks.h"
#include "server/FileRequests.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

constexpr int MaxStoreCandidates = 256;

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// A failure text the loop keeps: interned texts of the file layer are
// released by the holder.
class FailureText {
public:
    ~FailureText() { Str_Delete_Ex(nullptr, text); }
    void set(const char* failure) {
        Str_Delete_Ex(nullptr, text);
        text = failure;
    }
    const char* get() const { return text; }

private:
    const char* text = nullptr;
};

// Links `stored` under a free temporary name beside `source` and renames the
// link over the source. Null, or the failure (the temporary name is gone
// again).
const char* linkOver(const std::string& stored, const std::string& source) {
    const PathParts parts = splitPath(source);
    std::string temporary = parts.name + ".link";
    getUniqueFilename(parts.directory, temporary);
    temporary = parts.directory + "/" + temporary;
    if (const char* failure = sys_unix_create_hard_link(stored.c_str(), temporary.c_str())) return failure;
    if (const char* failure = db_frename(temporary.c_str(), source.c_str())) {
        Str_Delete_Ex(nullptr, sys_unix_delete_file(temporary.c_str()));
        return failure;
    }
    return nullptr;
}

// Tries the store's candidates in turn; the failure that remains, or null.
const char* linkToStore(const std::string& source, const std::string& store, FailureText& failure) {
    for (int number = 1; number <= MaxStoreCandidates; ++number) {
        const std::string candidate = store + "/LINKED_DATA" + std::to_string(number);
        log().writeLn(20, "OLELink: linking files from '%s' to '%s'", source.c_str(), candidate.c_str());
        if (!db_fexists(source.c_str(), 0)) {
            failure.set(String_SelectedFileMissing_Mess_EN_PRIVATE);
            return failure.get();
        }
        if (db_fexists(candidate.c_str(), 0)) {
            if (!db_check_files_are_identical(source.c_str(), candidate.c_str())) {
                log().writeLn(Debug::Logger::LogProcs, "OLELink: Different files produced identical hash");
                continue;
            }
        } else if (const char* copyFailure = db_fcopy(source.c_str(), candidate.c_str())) {
            failure.set(copyFailure);
            return failure.get();
        }
        const char* linkFailure = linkOver(candidate, source);
        if (linkFailure == nullptr) {
            failure.set(nullptr);
            return nullptr;
        }
        log().writeLn(5, "OLELink: failed (%s) - retrying with new filename", linkFailure);
        failure.set(linkFailure);
    }
    return failure.get();
}

}  // namespace

const char* serverFileLink(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString, ArgString})) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    FailureText failure;
    ClientPath source;
    ClientPath store;
    if (const char* refused = db_client_path(dbp_getArg(request, 0)->value.string, PathAccess::Change, source)) {
        failure.set(refused);
    } else if ((refused = db_client_path(dbp_getArg(request, 1)->value.string, PathAccess::Change, store))) {
        failure.set(refused);
    } else if (const char* result = nullptr;
               !fileRequestAllowed(request, connection, source.name, "w", result) ||
               !fileRequestAllowed(request, connection, store.name, "w", result)) {
        return result;
    } else if (linkToStore(source.fullPath, store.fullPath, failure) != nullptr) {
        log().writeLn(Debug::Logger::LogProcs,
                      "OLELink: failed to link completely. Linking may not be supported by this file system");
    }
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply != nullptr && !dbp_addStringArg(reply, failure.get() != nullptr ? failure.get() : "")) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

}  // namespace TolvadProtocol
