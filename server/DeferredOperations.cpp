#include "server/DeferredOperations.h"

#include <exception>
#include <string>

#include "database/CacheLevels.h"
#include "database/DatabaseFile.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "database/TokenReader.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "security/DataChangeNotifications.h"
#include "server/Process.h"

namespace TolvadProtocol {

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// Nothing of the level is lost. A commit that did not start leaves the level
// with its new copies, which a later commit of the connection can still roll:
// its files are listed. A commit that went through its files names in its
// failure those it left as new copies; the level is gone then, and the files
// of the level below are no concern of this commit.
void logFailedCommit(const Process* connection, const char* failure, bool levelStayed) {
    const std::string description = connection->getLogDescription();
    if (!levelStayed) {
        log().writeLn(Debug::Logger::LogAlways, "Deferred cache commit failed after its reply was sent: %s; %s",
                      failure, description.c_str());
        return;
    }
    log().writeLn(Debug::Logger::LogAlways,
                  "Deferred cache commit failed after its reply was sent: %s; the cache level stays; %s", failure,
                  description.c_str());
    for (const std::string& path : db_cache_file_paths(connection)) {
        log().writeLn(Debug::Logger::LogAlways, "  file left as its new copy: %sn", logEscape(path.c_str()).c_str());
    }
}

void sendNotification(const char* text) {
    if (!DataChangeNotifications::areDcnsEnabled()) return;
    std::string body = text;
    try {
        TokenReader reader(body, nullptr);
        DataChangeNotifications::sendDcn(reader);
    } catch (const std::exception& exception) {
        log().writeLn(Debug::Logger::LogAlways, "Data change notification not sent: %s", exception.what());
    } catch (...) {
        log().writeLn(Debug::Logger::LogAlways, "Data change notification not sent");
    }
}

const char* runCacheCommit(Process* connection) {
    PendingData& pending = connection->pendingData;
    const cache_list* level = connection->cacheLevels;
    const char* commitFailure = db_close_cache_(connection, pending.commitFlag, nullptr);
    if (commitFailure == nullptr && connection->state == PROC_WAIT_LOCK) return nullptr;
    if (commitFailure != nullptr) {
        logFailedCommit(connection, commitFailure, level != nullptr && connection->cacheLevels == level && level->head);
        // The text may be interned (it names the files left); a catalogue
        // text is not held by the store and is left alone.
        Str_Delete_Ex(nullptr, commitFailure);
    } else if (pending.notification != nullptr && pending.notification[0] != '\0') {
        sendNotification(pending.notification);
    }
    if (pending.notification != nullptr) Str_Delete_Ex(nullptr, pending.notification);
    const char* failure = nullptr;
    if (pending.lockName != nullptr) {
        failure = serv_removeLock(connection, pending.lockName, 1, 1);
        Str_Delete_Ex(nullptr, pending.lockName);
    }
    connection->clearPending();
    return failure;
}

// A failed write is the file's, not the connection's: the connection's next
// write or close of the file reports it.
const char* runFileWrite(Process* connection) {
    PendingData& pending = connection->pendingData;
    if (pending.fileNode != nullptr) {
        int written = 0;
        pending.fileNode->writeError = db_fwrite(pending.fileNode->file, pending.length, pending.data, &written);
    }
    dbp_disposeData(pending.data);
    connection->clearPending();
    return nullptr;
}

}  // namespace

const char* serverRunDeferredOperation(Process* connection) {
    switch (connection->pendingKind) {
    case PendingCacheCommit:
        return runCacheCommit(connection);
    case PendingFileWrite:
        return runFileWrite(connection);
    default:
        return nullptr;
    }
}

}  // namespace TolvadProtocol
