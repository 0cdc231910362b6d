#include "security/ServerSecurityManager.h"

// The monitor is off in this build: every check allows at once and every
// notice changes nothing, as an off monitor answers.

namespace ServerSecurity {

void ServerSecurityProcessor::processAllMessages() {}

void ServerSecurityCacheTimed::clearExpiredItems() {}

ServerSecurityManager& ServerSecurityManager::getInstance() {
    static ServerSecurityManager instance;
    return instance;
}

void ServerSecurityManager::init() {}

void ServerSecurityManager::dispose() {}

bool ServerSecurityManager::isServerSecurityEnabled() const { return false; }

ServerSecurityProcessor& ServerSecurityManager::getMessageProcessor() { return processor; }

ServerSecurityCacheTimed& ServerSecurityManager::getCache() { return cache; }

bool ServerSecurityManager::secureInterop(const char*, const std::string&) {
    // No allow list without a monitor.
    return false;
}

bool ServerSecurityManager::identifyUser(Process*, std::string, std::string, bool) { return true; }

bool ServerSecurityManager::signPwvUsers(Process*, char*&) { return true; }

bool ServerSecurityManager::savePwvUser(Process*, std::string, std::string, std::string, char*&) { return true; }

void ServerSecurityManager::notifyKillProcess(Process*) {}

bool ServerSecurityManager::checkFileOpenRequest(Process*, std::string, std::string, const cachePolicy&, char*&) {
    return true;
}

bool ServerSecurityManager::checkFileLockRequest(Process*, std::string, char*&) { return true; }

bool ServerSecurityManager::verifyCommand(Process*, relationaldb::Command*, char*&) { return true; }

bool ServerSecurityManager::checkArchive(Process*, char*&) { return true; }

void ServerSecurityManager::updatePathWithBackupFilename(Process*, std::string, int&, char*&) {}

void ServerSecurityManager::updateFileLockNamesWithBackups(Process*, bool, char*&, int) {}

void ServerSecurityManager::updateModLockNamesWithBackups(Process*, int, char*&, char*&, int) {}

void ServerSecurityManager::notifyFileLock(Process*, bool, std::string, int) {}

void ServerSecurityManager::notifyModLock(Process*, int, char*) {}

bool ServerSecurityManager::checkModuleIxModifyBegin(Process*, std::string, std::string, int, cachePolicy) {
    return true;
}

bool ServerSecurityManager::checkUserFileModifyBegin(Process*, std::string, std::string, int, cachePolicy) {
    return true;
}

bool ServerSecurityManager::checkModuleIxModifyFinalize(Process*, int, char*&) { return true; }

bool ServerSecurityManager::checkUserFileModifyFinalize(Process*, int, char*&) { return true; }

void ServerSecurityManager::notifyCacheFileRoll(std::string) {}

}  // namespace ServerSecurity
