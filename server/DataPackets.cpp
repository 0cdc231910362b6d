// The handler of packet class "D": data change notifications handed to the
// server ("D"), locked numbers ("L"), and tree locks: query ("Q"), request
// ("R"), take and release ("T").
//
// Item paths and the counter file pass db_client_path like every client
// path; the lock names that guard a counter ("<path as sent>lck") and a
// module lock are names the clients agree on and only take "/" separators.
// Every text a request carries is bounded, and the words that go into a
// file's header line or name a counter's element hold no control byte.
#include <cctype>
#include <string>

#include "database/DataDirectory.h"
#include "database/DatabaseFileNames.h"
#include "database/DatabaseMessages.h"
#include "database/LockList.h"
#include "database/LockRequests.h"
#include "database/LockedNumbers.h"
#include "database/Packet.h"
#include "database/PathCheck.h"
#include "database/TreeLocks.h"
#include "general/InternedStrings.h"
#include "general/PathNames.h"
#include "security/DataChangeNotifications.h"
#include "security/ServerSecurityManager.h"
#include "server/PacketHandlers.h"
#include "server/Process.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"
#include "server/UnsolicitedPackets.h"

namespace TolvadProtocol {

namespace {

// The longest text of a data request but a lock request's message.
constexpr std::size_t DataTextMaxLength = 1000;
// The longest counter keyword.
constexpr std::size_t CounterKeywordMaxLength = 64;

const char* const ArgumentError = String_Protocol_Argument_Error_Mess_EN_PRIVATE;

ServerSecurity::ServerSecurityManager& monitor() { return ServerSecurity::ServerSecurityManager::getInstance(); }

bool bounded(const std::string& text) { return text.size() <= DataTextMaxLength; }

// Empty, or plain text within the bound: a word of a header line or a label.
bool headerWord(const std::string& text) { return text.empty() || isPlainText(text, DataTextMaxLength); }

bool keywordText(const std::string& text) {
    if (text.empty() || text.size() > CounterKeywordMaxLength) return false;
    for (char byte : text) {
        if (!std::isalnum(static_cast<unsigned char>(byte)) && byte != '_') return false;
    }
    return true;
}

int integerArg(const dbp_packet* request, unsigned index) {
    int value = 0;
    dbp_getIntegerArg(request, index, &value);
    return value;
}

// A text in a copy that C-style callees may take as char*.
std::vector<char> writable(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

char* orNull(std::vector<char>& text) { return text.size() > 1 ? text.data() : nullptr; }

// A lock name in "/" form, interned.
InternedString lockNameOf(std::string name) { return InternedString(Str_Save_Ex(nullptr, backSlasher(name).c_str())); }

// Takes the lock exclusively: on the first run of the request always, on a
// run after a park only when it is not held yet (a claim that was granted
// meanwhile, or one taken before the park, is not taken twice). Null, or the
// lock list's failure; `acquired` false when the claim waits.
const char* takeOnce(Process* connection, const char* name, bool rerun, bool& acquired) {
    acquired = true;
    if (rerun && serv_heldLock(connection, name)) return nullptr;
    return serv_addLock(connection, name, 1, acquired);
}

// A fatal failure whose text the callee made: the reply carries it, and the
// loop gets a text of its own.
const char* fatalWith(const dbp_packet* request, const char* text, Process* connection) {
    replyFatal(request, text, connection);
    Str_Delete_Ex(nullptr, text);
    return String_Database_Error_Mess_EN_PRIVATE;
}

const char* failWith(const dbp_packet* request, const char* text, Process* connection) {
    const char* result = replyFailure(request, text, connection);
    Str_Delete_Ex(nullptr, text);
    return result;
}

const char* sendDcn(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, "S")) return replyFatal(request, ArgumentError, connection);
    const std::string text = requestText(request, 0);
    const char* failure = DataChangeNotifications::sendDcn(text.c_str());
    Str_Delete_Ex(nullptr, failure);
    return replyDone(request, connection);
}

const char* getLockedNumber(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, "SIISSSSS")) return replyFatal(request, ArgumentError, connection);
    const std::string path = requestText(request, 0);
    int value = integerArg(request, 1);
    const int step = integerArg(request, 2);
    const std::string keyword = requestText(request, 3);
    const std::string altKeyword = requestText(request, 4);
    const std::string word1 = requestText(request, 5);
    const std::string word2 = requestText(request, 6);
    const std::string label = requestText(request, 7);
    if (!bounded(path) || !keywordText(keyword) || (!altKeyword.empty() && !keywordText(altKeyword)) ||
        !headerWord(word1) || !headerWord(word2) || !headerWord(label)) {
        return replyFatal(request, ArgumentError, connection);
    }
    ClientPath counter;
    const std::string counterFile = path + DB_data_ext;
    if (const char* refused = db_client_path(counterFile.c_str(), PathAccess::Change, counter)) {
        return replyFailure(request, refused, connection);
    }

    // The guard, then the counter file's own name: the number is written and
    // committed under both, so it is on disk before anyone is told it.
    InternedString guard(Str_Save_Ex(nullptr, (path + DB_lock_ext).c_str()));
    InternedString fileLock(Str_Save_Ex(nullptr, counter.name.c_str()));
    const char* names[] = {guard.get(), fileLock.get()};
    const bool rerun = connection->lastRequest == request;
    for (int i = 0; i < 2; ++i) {
        bool acquired = false;
        if (const char* failure = takeOnce(connection, names[i], rerun, acquired)) {
            if (serv_heldLock(connection, names[1 - i])) serv_removeLock(connection, names[1 - i], 1, 1);
            return replyFatal(request, failure, connection);
        }
        if (!acquired) {
            // The request waits for this claim holding nothing else, so a
            // wait that times out leaves no lock behind; the run after the
            // grant takes the other one again.
            if (serv_heldLock(connection, names[1 - i])) serv_removeLock(connection, names[1 - i], 1, 1);
            return nullptr;
        }
    }

    const std::string fullPath = counter.fullPath.substr(0, counter.fullPath.size() - std::string(DB_data_ext).size());
    std::vector<char> pathText = writable(fullPath);
    std::vector<char> word1Text = writable(word1);
    std::vector<char> word2Text = writable(word2);
    std::vector<char> keywordCopy = writable(keyword);
    std::vector<char> altCopy = writable(altKeyword);
    const char* failure = db_fget_next_locked_number(pathText.data(), word1Text.data(), word2Text.data(), step,
                                                     label.c_str(), keywordCopy.data(), orNull(altCopy), &value,
                                                     connection);
    const char* released = serv_removeLock(connection, fileLock.get(), 1, 1);
    if (!released) released = serv_removeLock(connection, guard.get(), 1, 1);
    if (released) {
        Str_Delete_Ex(nullptr, failure);
        return replyFatal(request, released, connection);
    }
    if (failure) return failWith(request, failure, connection);
    return replyInteger(request, value, connection);
}

const char* lockQuery(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, "SSS")) return replyFatal(request, ArgumentError, connection);
    const std::string item = requestText(request, 0);
    const std::string info = requestText(request, 1);
    const std::string identifier = requestText(request, 2);
    if (!bounded(item) || !bounded(info) || !bounded(identifier)) return replyFatal(request, ArgumentError, connection);
    ClientPath path;
    if (const char* refused = db_client_path(item.c_str(), PathAccess::Read, path)) {
        return replyFatal(request, refused, connection);
    }
    bool exists = false;
    if (const char* failure = db_fgen_lock_exists(path.fullPath.c_str(), identifier.empty() ? nullptr : identifier.c_str(),
                                                  info.empty() ? nullptr : info.c_str(), connection, exists)) {
        return fatalWith(request, failure, connection);
    }
    return replyInteger(request, exists ? 1 : 0, connection);
}

const char* lockRequest(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, "SSSSIISI")) return replyFatal(request, ArgumentError, connection);
    const std::string item = requestText(request, 0);
    const std::string user = requestText(request, 1);
    const std::string sender = requestText(request, 2);
    const std::string itemText = requestText(request, 3);
    const int kind = integerArg(request, 4);
    const unsigned tag = static_cast<unsigned>(integerArg(request, 5));
    std::string message = requestText(request, 6);
    const unsigned registerRequest = integerArg(request, 7) != 0 ? 1 : 0;
    if (!bounded(item) || !bounded(user) || !bounded(sender) || !bounded(itemText) ||
        message.size() > MessageMaxLength) {
        return replyFatal(request, ArgumentError, connection);
    }
    ClientPath path;
    if (const char* refused = db_client_path(item.c_str(), PathAccess::Read, path)) {
        return replyFatal(request, refused, connection);
    }
    std::vector<char> messageText = writable(message);
    if (const char* failure = process_tree_lock_request(path.fullPath.c_str(), user.c_str(), itemText.c_str(), kind,
                                                        tag, connection, sender.c_str(), messageText.data(),
                                                        registerRequest)) {
        return fatalWith(request, failure, connection);
    }
    return replyDone(request, connection);
}

const char* moduleLock(dbp_packet* request, Process* connection) {
    if (!hasArguments(request, "SSSSSSSSIIII")) return replyFatal(request, ArgumentError, connection);
    std::string texts[8];
    for (unsigned index = 0; index < 8; ++index) {
        texts[index] = requestText(request, index);
        if (!bounded(texts[index])) return replyFatal(request, ArgumentError, connection);
    }
    const std::string& word1 = texts[2];
    const std::string& itemText = texts[3];
    const std::string& word3 = texts[4];
    std::string identifier = texts[5];
    const std::string& info = texts[6];
    const std::string& user = texts[7];
    if (!headerWord(word1) || !headerWord(itemText) || !headerWord(word3)) {
        return replyFatal(request, ArgumentError, connection);
    }
    const int kind = integerArg(request, 8);
    const int mode = integerArg(request, 9);
    const int release = integerArg(request, 10);
    const unsigned sessionLock = integerArg(request, 11) != 0 ? 1 : 0;

    // The monitor may put backup names in place of both; the item path it
    // leaves passes the path check like any other.
    char* lockName = lockNameOf(texts[0]).release();
    std::string slashedItem = texts[1];
    char* itemPath = Str_Save_Ex(nullptr, backSlasher(slashedItem).c_str());
    monitor().updateModLockNamesWithBackups(connection, release, lockName, itemPath, mode);
    InternedString name(lockName);
    InternedString item(itemPath);
    ClientPath path;
    if (const char* refused = db_client_path(item.get(), PathAccess::TreeLock, path)) {
        return replyFailure(request, refused, connection);
    }

    bool acquired = false;
    if (const char* failure = takeOnce(connection, name.get(), connection->lastRequest == request, acquired)) {
        return replyFatal(request, failure, connection);
    }
    if (!acquired) return nullptr;

    const bool hadPending = connection->pendingKind != PendingNone;
    std::vector<char> identifierText = writable(identifier);
    char* id = orNull(identifierText);
    char* holderUser = nullptr;
    char* holderHost = nullptr;
    const char* result = db_fgen_tree_lock(nullptr, path.fullPath.c_str(), user.c_str(), connection->host,
                                           info.c_str(), word1.c_str(), itemText.c_str(), word3.c_str(), &id,
                                           &holderUser, &holderHost, kind, mode, release ? 1 : 0, connection,
                                           sessionLock);
    InternedString resultText(const_cast<char*>(result));
    InternedString heldByUser(holderUser);
    InternedString heldByHost(holderHost);
    // A take that went through leaves a new reference to the identifier.
    InternedString newIdentifier(!release && !result ? id : nullptr);
    if (!release && !result) identifier = id ? id : "";

    monitor().notifyModLock(connection, release, name.get());
    if (!hadPending && connection->pendingKind == PendingCacheCommit) {
        // The file's commit waits for another connection's open of it: the
        // lock name stays held until that commit, so that no other request
        // reads the old file meanwhile.
        SetDeferredCacheLockfile(connection, name.get());
    } else if (const char* failure = serv_removeLock(connection, name.get(), 1, 1)) {
        return replyFatal(request, failure, connection);
    }

    if (result && !holderUser) return replyFailure(request, result, connection);
    dbp_packet* reply = dbp_successPacket(request, 4);
    const bool built = reply && dbp_addStringArg(reply, identifier.c_str()) &&
                       dbp_addStringArg(reply, holderUser ? holderUser : "") &&
                       dbp_addStringArg(reply, holderHost ? holderHost : "") &&
                       dbp_addStringArg(reply, result ? result : "");
    if (!built) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

}  // namespace

const char* serverProcessDataPacket(dbp_packet* packet, Process* connection) {
    switch (packet->packetType) {
    case 'D': return sendDcn(packet, connection);
    case 'L': return getLockedNumber(packet, connection);
    case 'Q': return lockQuery(packet, connection);
    case 'R': return lockRequest(packet, connection);
    case 'T': return moduleLock(packet, connection);
    default: return String_Protocol_Error_Mess_EN_PRIVATE;
    }
}

}  // namespace TolvadProtocol
