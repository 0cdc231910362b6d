// The handler of packet class "I": index entries created, looked up, listed,
// renamed and deleted (database/IndexFiles.h). Every failure is an ordinary
// "A"/"F" reply, after which the connection goes on: malformed arguments and
// unknown types are "database protocol error", a path a client may not
// reach is the refusal of the client-path helper.
//
// The index of a request is its directory (a client path; empty for the
// data directory itself) and its name. The index's three files (current,
// new and backup copies) pass the client-path helper for reading ("G",
// "L") or for change ("C", "D", "R") before anything is read or changed;
// "D" with a prefix also checks each data file it deletes.
#include <cstring>
#include <set>
#include <string>

#include "database/DatabaseMessages.h"
#include "database/IndexFiles.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "general/InternedStrings.h"
#include "general/SkipList.h"
#include "server/ListingReply.h"
#include "server/PacketHandlers.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"

namespace TolvadProtocol {

namespace {

const char* protocolError(const dbp_packet* request, Process* connection) {
    return replyFailure(request, String_Protocol_Error_Mess_EN_PRIVATE, connection);
}

// The index a request names, checked.
struct IndexTarget {
    std::string directory;  // full path of its folder
    std::string name;
};

// Null and `target` filled, or the refusal: "Invalid path" for a directory
// or name that fails validatePath, else the helper's refusal of one of the
// index's files.
const char* resolveIndex(const dbp_packet* request, PathAccess access, IndexTarget& target) {
    std::string directory = requestText(request, 0);
    const std::string name = requestText(request, 1);
    if (!validatePath(directory) || !validatePath(name)) return String_Invalid_path_Mess_EN_PRIVATE;
    if (directory.empty()) directory = "/";
    // The folder is only where the index is; its files are what the request
    // reads or changes.
    ClientPath folder;
    if (const char* refused = db_client_path(directory.c_str(), PathAccess::Read, folder)) return refused;
    for (const char* suffix : {"c", "n", "b"}) {
        ClientPath file;
        const std::string path = folder.name + "/" + name + "." + DB_index_ext + suffix;
        if (const char* refused = db_client_path(path.c_str(), access, file)) return refused;
    }
    target.directory = folder.fullPath;
    target.name = name;
    return nullptr;
}

// The ordinary end of an index operation: its failure, or `success`.
const char* finish(const dbp_packet* request, Process* connection, const char* failure, dbp_packet* success) {
    if (failure != nullptr) {
        dbp_destroyPacket(success);
        return replyFailure(request, failure, connection);
    }
    return replySuccess(success, request, connection);
}

dbp_packet* stringReply(const dbp_packet* request, const char* text) {
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply != nullptr && !dbp_addStringArg(reply, text)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return reply;
}

const char* indexCreate(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString, ArgString, ArgString}) || requestText(request, 1).empty() ||
        requestText(request, 2).empty()) {
        return protocolError(request, connection);
    }
    IndexTarget index;
    if (const char* refused = resolveIndex(request, PathAccess::Change, index)) {
        return replyFailure(request, refused, connection);
    }
    char* key = nullptr;
    const char* failure =
        db_index_create(index.directory.c_str(), index.name.c_str(), requestText(request, 2).c_str(), &key);
    InternedString held(key);
    return finish(request, connection, failure, failure ? nullptr : stringReply(request, key ? key : ""));
}

const char* indexDelete(dbp_packet* request, Process* connection) {
    if (request->argCount < 3) return protocolError(request, connection);
    for (unsigned i = 0; i < request->argCount; ++i) {
        const dbp_arg* argument = dbp_getArg(request, i);
        if (argument == nullptr || argument->kind != ArgString) return protocolError(request, connection);
    }
    if (requestText(request, 1).empty()) return protocolError(request, connection);
    // A blank prefix deletes no data files.
    std::string prefix = requestText(request, 2);
    if (prefix.find_first_not_of(' ') == std::string::npos) prefix.clear();
    IndexTarget index;
    const char* refused = resolveIndex(request, PathAccess::Change, index);
    if (refused == nullptr && !validatePath(prefix)) refused = String_Invalid_path_Mess_EN_PRIVATE;
    if (refused != nullptr) return replyFailure(request, refused, connection);
    std::set<std::string> values;
    for (unsigned i = 3; i < request->argCount; ++i) values.insert(requestText(request, i));
    const char* failure = db_index_delete(index.directory.c_str(), index.name.c_str(), values,
                                          prefix.empty() ? nullptr : prefix.c_str());
    return finish(request, connection, failure, failure ? nullptr : dbp_successPacket(request, 0));
}

const char* indexGet(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString, ArgString, ArgString, ArgString}) || requestText(request, 1).empty()) {
        return protocolError(request, connection);
    }
    IndexTarget index;
    if (const char* refused = resolveIndex(request, PathAccess::Read, index)) {
        return replyFailure(request, refused, connection);
    }
    const std::string value = requestText(request, 2);
    const std::string key = requestText(request, 3);
    char* found = nullptr;
    const char* failure = db_index_get(index.directory.c_str(), index.name.c_str(),
                                       value.empty() ? nullptr : value.c_str(), key.empty() ? nullptr : key.c_str(),
                                       &found);
    InternedString held(found);
    return finish(request, connection, failure, failure ? nullptr : stringReply(request, found));
}

int compareTexts(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// The entries collected by db_index_list, released with the list.
struct CollectedEntries {
    explicit CollectedEntries(bool pairs) : list(Skip_CreateM(pairs ? compareTexts : nullptr, 16)), pairs(pairs) {}
    ~CollectedEntries() {
        if (list == nullptr) return;
        for (SKIP_Item_* node = list->forward[0]; node != nullptr; node = node->forward[0]) {
            if (pairs) Str_Delete_Ex(nullptr, static_cast<char*>(node->key));
            Str_Delete_Ex(nullptr, static_cast<char*>(node->value));
        }
        Skip_Delete(list);
    }
    CollectedEntries(const CollectedEntries&) = delete;
    CollectedEntries& operator=(const CollectedEntries&) = delete;

    SKIP_Item_* list;
    bool pairs;
};

const char* indexList(dbp_packet* request, Process* connection) {
    int what = 0;
    if (!hasArguments(request, {ArgString, ArgString, ArgInteger}) || requestText(request, 1).empty() ||
        !dbp_getIntegerArg(request, 2, &what)) {
        return protocolError(request, connection);
    }
    IndexTarget index;
    if (const char* refused = resolveIndex(request, PathAccess::Read, index)) {
        return replyFailure(request, refused, connection);
    }
    const dbi_list kind = what == dbi_keys ? dbi_keys : what == dbi_pairs ? dbi_pairs : dbi_values;
    CollectedEntries entries(kind == dbi_pairs);
    if (entries.list == nullptr) return replySuccess(nullptr, request, connection);
    if (const char* failure = db_index_list(index.directory.c_str(), index.name.c_str(), nullptr, entries.list, kind)) {
        return replyFailure(request, failure, connection);
    }
    ListingReply reply(request);
    for (SKIP_Item_* node = entries.list->forward[0]; node != nullptr; node = node->forward[0]) {
        bool added = kind != dbi_pairs || reply.addName(static_cast<char*>(node->value));
        added = added && reply.addName(static_cast<char*>(kind == dbi_pairs ? node->key : node->value));
        if (!added) break;
    }
    if (reply.tooLarge()) return replyFailure(request, String_Listing_Too_Large_Mess_EN_PRIVATE, connection);
    return replySuccess(reply.release(), request, connection);
}

const char* indexRename(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, {ArgString, ArgString, ArgString, ArgString}) || requestText(request, 1).empty() ||
        requestText(request, 2).empty() || requestText(request, 3).empty()) {
        return protocolError(request, connection);
    }
    IndexTarget index;
    if (const char* refused = resolveIndex(request, PathAccess::Change, index)) {
        return replyFailure(request, refused, connection);
    }
    const char* failure = db_index_rename_entry(index.directory.c_str(), index.name.c_str(),
                                                requestText(request, 2).c_str(), requestText(request, 3).c_str());
    return finish(request, connection, failure, failure ? nullptr : dbp_successPacket(request, 0));
}

}  // namespace

const char* serverProcessIndexPacket(dbp_packet* request, Process* connection) {
    switch (request->packetType) {
    case 'C': return indexCreate(request, connection);
    case 'D': return indexDelete(request, connection);
    case 'G': return indexGet(request, connection);
    case 'L': return indexList(request, connection);
    case 'R': return indexRename(request, connection);
    default: return protocolError(request, connection);
    }
}

}  // namespace TolvadProtocol
