/*
 * Keeps one connection's state and releases what it owns. Losing the stream leads into the
 * reconnect wait, where the other state stays for the returning client. The deferred operations
 * share one pending record, whose kind decides which members mean something and whether the data
 * block is freed. User, host, lock name, notification and directory paths are interned strings,
 * taken with Str_Save_Ex and given back with Str_Delete_Ex, so each stored pointer has to be
 * released once and then nulled.
 */
#include "server/Process.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/Buffer.h"
#include "general/FileOperations.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "general/ServerTime.h"
#include "general/SkipList.h"
#include "server/ReplyCache.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

int compareTexts(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// A name the client chose, made safe for the log; "void" when missing.
std::string describedName(const char* name) { return name != nullptr ? logEscape(name) : std::string("void"); }

}  // namespace

// The table is indexed by the state's number, so its order must follow ProcState; a state added
// after PROC_SHUTDOWN needs a name here and a new upper bound.
const char* procStateName(int32_t state) {
    static const char* const names[] = {
        "PROC_INITIALIZING", "PROC_WAIT_INPUT", "PROC_WAIT_OUTPUT", "PROC_WAIT_CHILD", "PROC_WAIT_RECONNECT",
        "PROC_WAIT_LOCK",    "PROC_RUNNING",    "PROC_HALTED",      "PROC_SHUTDOWN",
    };
    if (state < 0 || state > PROC_SHUTDOWN) {
        return "UNKNOWN";
    }
    return names[state];
}

Process::Process(IPC* stream) : stream(stream) {
    // The address is copied because the stream, and its peerName with it, is destroyed when the
    // reconnect wait begins.
    if (stream != nullptr && stream->peerName.get() != nullptr) peerAddress = stream->peerName.get();
}

Process::~Process() {
    deleteTmpDirs();
    options.clear();
    heldLocks.clear();
    dropStream();
    releaseIdentityAndPackets();
    releasePendingData();
    dropReplyCache();
}

void Process::dropStream() { ipcDeleteAndNull(&stream); }

void Process::releaseIdentityAndPackets() {
    Str_Delete_Ex(nullptr, user);
    user = nullptr;
    Str_Delete_Ex(nullptr, host);
    host = nullptr;
    dbp_destroyPacket(lastRequest);
    lastRequest = nullptr;
    dbp_destroyPacket(childReply);
    childReply = nullptr;
}

// The kind has to be intact on entry, since it decides below whether the data block is freed and
// whether the record is cleared.
void Process::releasePendingData() {
    Str_Delete_Ex(nullptr, pendingData.lockName);
    pendingData.lockName = nullptr;
    Str_Delete_Ex(nullptr, pendingData.notification);
    pendingData.notification = nullptr;
    // The data block is freed for a file write alone; for other kinds the pointer is just
    // forgotten.
    if (pendingKind == PendingFileWrite) {
        dbp_disposeData(pendingData.data);
    }
    pendingData.data = nullptr;
    pendingData.fileNode = nullptr;
    pendingData.streamFile = nullptr;
    // For a running child the kind and childState stay, so the connection is still known to be
    // waiting for it.
    if (pendingKind != PendingChild) {
        clearPending();
    }
}

void Process::dropReplyCache() { dbp_uncachePackets(-1, &replyCache, &replyCacheTail); }

const char* Process::getOptionValue(const std::string& name, std::string& value) const {
    // Emptied first, so a failed lookup does not leave the caller's old text in place.
    value.clear();
    auto found = options.find(name);
    if (found == options.end()) {
        return String_NoSuchOption_Mess_EN_PRIVATE;
    }
    value = found->second;
    return nullptr;
}

void Process::setOptionValue(const std::string& name, const std::string& value) { options[name] = value; }

const char* Process::deleteOptionValue(const std::string& name) {
    return options.erase(name) != 0 ? nullptr : String_NoSuchOption_Mess_EN_PRIVATE;
}

void Process::setReconnectState(const char* reason, int seconds) {
    // Logged before the stream goes and the state changes, so the line still shows the descriptors
    // and the state being left.
    log().write(Debug::Logger::LogProcs, "Moving into WAIT_RECONNECT (%s): %s\n", reason != nullptr ? reason : "",
                getLogDescription().c_str());
    if (stream != nullptr) {
        log().writeLn(Debug::Logger::LogProcs, "  Deleting stream on this proc");
        ipcDeleteAndNull(&stream);
    }
    state = PROC_WAIT_RECONNECT;
    // A resend under way starts again from the cache at the next reconnect.
    resending = false;
    resendNext = nullptr;
    // The sum is formed in 64 bits, because clock plus seconds could pass the 32-bit range.
    reconnectDeadline = secondsBetween(int64_t{ServerTime::timestamp()} + seconds, 0);
    // The client that comes back must answer a fresh challenge.
    if (challengeRequired) {
        createHandshakeKey(challenge, sizeof challenge);
        challengePending = 1;
    }
}

std::string Process::getLogDescription() const {
    const int32_t now = ServerTime::timestamp();
    // Seconds left to reconnect, or -1 in any other state: a deadline of 1030 at clock 1000 is
    // logged as exp:30.
    const int exp = state == PROC_WAIT_RECONNECT ? secondsBetween(reconnectDeadline, now) : -1;
    const std::string who = describedName(user) + "@" + describedName(host);
    std::string text;
    if (stream != nullptr) {
        StringSprl(text, "%s[%s:%d->%d], %s, connId:%d, %s, exp:%d, idle:%d, bytesRx:%lld", who.c_str(),
                   describedName(stream->peerName.get()).c_str(), stream->sd(), stream->sd_client(),
                   stream->getTextualDescription().c_str(), connId, procStateName(state), exp,
                   secondsBetween(now, stream->lastActivity), static_cast<long long>(stream->bytesReceived));
    } else {
        StringSprl(text, "%s, %s, connId:%d, %s, exp:%d, no stream info.", who.c_str(), "void", connId,
                   procStateName(state), exp);
    }
    return text;
}

bool Process::descriptorsValid() const {
    // A connection waiting for its reconnect has no stream and counts as valid, so it is not
    // reported as broken.
    if (stream == nullptr || stream->descriptorsValid()) {
        return true;
    }
    const std::string description = getLogDescription();
    log().writeLn(Debug::Logger::LogAlways, "Invalid IPC: %s", description.c_str());
    log4cxx::LoggerPtr productLogger = Debug::getLogger();
    if (productLogger && productLogger->isErrorEnabled()) {
        LOG4CXX_ERROR(productLogger, "Invalid IPC: " << description);
    }
    return false;
}

void Process::addTmpDir(const char* path) {
    if (path == nullptr) {
        return;
    }
    // The list is made at the first path, so a null list means no directories in the methods
    // below.
    if (tmpDirs == nullptr) {
        tmpDirs = Skip_CreateM(compareTexts, 5);
        if (tmpDirs == nullptr) {
            return;
        }
    }
    // Key and value are separate references to the same text, so whoever removes an entry must
    // release both.
    char* key = Str_Save_Ex(nullptr, path);
    char* value = Str_Save_Ex(nullptr, path);
    if (Skip_Put(tmpDirs, key, value, nullptr) != 1) {
        // Already listed (or out of memory): the list keeps its own entry.
        Str_Delete_Ex(nullptr, key);
        Str_Delete_Ex(nullptr, value);
    }
}

bool Process::hasTmpDir(const std::string& path) const {
    if (tmpDirs == nullptr) {
        return false;
    }
    // Following forward[0] visits the entries one after another on the list's lowest level.
    for (SKIP_Item_* node = tmpDirs->forward[0]; node != nullptr; node = node->forward[0]) {
        if (path == static_cast<const char*>(node->key)) {
            return true;
        }
    }
    return false;
}

const char* Process::deleteDirectory(const char* path) {
    if (path == nullptr) {
        return String_NoDirectory_Mess_EN_PRIVATE;
    }
    // A directory that is already gone counts as deleted, which lets removeTmpDir drop its entry.
    if (!sys_unix_file_exists(path)) {
        return nullptr;
    }
    return sys_unix_dir_delete(path);
}

const char* Process::removeTmpDir(const char* path) {
    const char* failure = deleteDirectory(path);
    // A null path has failed by now, so the comparison below never receives one. After a failed
    // deletion the entry stays, and deleteTmpDirs tries again.
    if (failure != nullptr || tmpDirs == nullptr) {
        return failure;
    }
    void* value = nullptr;
    SKIP_Item_* node = nullptr;
    for (node = tmpDirs->forward[0]; node != nullptr; node = node->forward[0]) {
        if (std::strcmp(static_cast<const char*>(node->key), path) == 0) {
            break;
        }
    }
    if (node != nullptr) {
        // Key and value are read out before the entry is removed, and the key is released only
        // afterwards because the removal searches by it.
        char* key = static_cast<char*>(node->key);
        value = node->value;
        Skip_DeleteEntry(tmpDirs, key);
        Str_Delete_Ex(nullptr, key);
        Str_Delete_Ex(nullptr, static_cast<char*>(value));
    }
    return nullptr;
}

void Process::deleteTmpDirs() {
    if (tmpDirs == nullptr) {
        return;
    }
    for (SKIP_Item_* node = tmpDirs->forward[0]; node != nullptr; node = node->forward[0]) {
        // The path is used before its references are released; the result is dropped so that one
        // failure does not stop the rest.
        deleteDirectory(static_cast<const char*>(node->value));
        Str_Delete_Ex(nullptr, static_cast<char*>(node->key));
        Str_Delete_Ex(nullptr, static_cast<char*>(node->value));
    }
    Skip_Delete(tmpDirs);
    tmpDirs = nullptr;
}

// Pointers are overwritten without being freed, so owned strings and data must be released or
// handed on beforehand.
void Process::clearPending() {
    pendingKind = PendingNone;
    pendingData = PendingData();
}

// The data block belongs to the connection from here on and is freed by releasePendingData if the
// write is still pending then; the node is not freed there.
void SetDeferredFileWrite(Process* process, FileNode* node, int length, char* data) {
    process->clearPending();
    process->pendingKind = PendingFileWrite;
    process->pendingData.fileNode = node;
    process->pendingData.length = length;
    process->pendingData.data = data;
}

void SetDeferredCloseCache(Process* process, unsigned commit, const char* notification) {
    if (process->pendingKind == PendingCacheCommit) {
        PendingData& old = process->pendingData;
        if (old.lockName != nullptr) {
            log().write(Debug::Logger::LogMinimal, "Lock name discarded (%s): Connection %d\n",
                        logEscape(old.lockName).c_str(), process->connId);
        }
        Str_Delete_Ex(nullptr, old.lockName);
        Str_Delete_Ex(nullptr, old.notification);
    }
    // Also resets the lock name, so SetDeferredCacheLockfile has to be called after this function,
    // not before it.
    process->clearPending();
    process->pendingKind = PendingCacheCommit;
    process->pendingData.commitFlag = commit;
    process->pendingData.notification = notification != nullptr ? Str_Save_Ex(nullptr, notification) : nullptr;
}

void SetDeferredCacheLockfile(Process* process, char* name) {
    // The new reference is taken before the old one is released, so passing the name already
    // stored works. A null name just removes the stored one.
    char* copy = name != nullptr ? Str_Save_Ex(nullptr, name) : nullptr;
    Str_Delete_Ex(nullptr, process->pendingData.lockName);
    process->pendingData.lockName = copy;
}

}  // namespace TolvadProtocol
