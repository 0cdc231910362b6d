/*
 * Passes the file requests' permission questions to the security manager and turns its answers
 * into three outcomes: go on, denied with a text, or pending without one. Callers reach the checks
 * through fileAccessChecks(), which follows one process-wide pointer, so a replacement set by
 * setFileAccessChecks() also answers for fileRequestAllowed().
 */
#include "server/FileAccessChecks.h"

#include "security/ServerSecurityManager.h"
#include "server/RequestReplies.h"

namespace TolvadProtocol {

namespace {

ServerSecurity::ServerSecurityManager& monitor() { return ServerSecurity::ServerSecurityManager::getInstance(); }

// The monitor's failure texts come as char*; a null one means pending.
template <typename Check>
bool ask(const char*& failure, Check check) {
    // Starts as null, so a refusal for which the check sets no text stays distinguishable from a
    // denial.
    char* text = nullptr;
    const bool allowed = check(text);
    failure = allowed ? nullptr : text;
    return allowed;
}

// The pointer below starts here and comes back here when null is set, so dereferencing it needs no
// null test.
FileAccessChecks monitorChecks;
FileAccessChecks* current = &monitorChecks;

}  // namespace

bool FileAccessChecks::checkFileOpenRequest(Process* connection, const std::string& path, const std::string& mode,
                                            cachePolicy policy, const char*& failure) {
    return ask(failure, [&](char*& text) { return monitor().checkFileOpenRequest(connection, path, mode, policy, text); });
}

void FileAccessChecks::updatePathWithBackupFilename(Process* connection, const std::string& mode, int& policy,
                                                    char*& path) {
    monitor().updatePathWithBackupFilename(connection, mode, policy, path);
}

bool FileAccessChecks::checkFileLockRequest(Process* connection, const std::string& name, const char*& failure) {
    return ask(failure, [&](char*& text) { return monitor().checkFileLockRequest(connection, name, text); });
}

bool FileAccessChecks::verifyCommand(Process* connection, relationaldb::Command* command, const char*& failure) {
    return ask(failure, [&](char*& text) { return monitor().verifyCommand(connection, command, text); });
}

bool FileAccessChecks::checkModifyFinalize(Process* connection, int handle, const char*& failure) {
    // The second check runs only once the first has allowed the close. Both write to the same
    // text, so when the first refuses, its denial or pending state is what the caller gets.
    return ask(failure, [&](char*& text) {
        return monitor().checkModuleIxModifyFinalize(connection, handle, text) &&
               monitor().checkUserFileModifyFinalize(connection, handle, text);
    });
}

// When the request is allowed, `result` is left untouched, so it has a meaning only after false.
bool fileRequestAllowed(dbp_packet* request, Process* connection, const std::string& name, const char* mode,
                        const char*& result) {
    const char* denial = nullptr;
    if (fileAccessChecks().checkFileOpenRequest(connection, name, mode, CachePolicyPlain, denial)) return true;
    result = denial != nullptr ? replyFatal(request, denial, connection) : nullptr;
    return false;
}

FileAccessChecks& fileAccessChecks() { return *current; }

void setFileAccessChecks(FileAccessChecks* checks) { current = checks != nullptr ? checks : &monitorChecks; }

}  // namespace TolvadProtocol
