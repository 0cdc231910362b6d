#include "security/ServerSecurityManager.h"

#include "database/ServerOptions.h"
#include "general/Logger.h"
#include "security/SecurityMessages.h"

// Off, every check allows at once and every notice changes nothing. On, the
// monitor cannot be initialised in this build (no broker client), and it
// answers as such a monitor does: identification fails, archives are refused,
// access checks are denied.

namespace ServerSecurity {

namespace {

const char* const EnableOption = "serverSecurityEnable";

// The text of a denial, as the checks hand it to their callers (a catalogue
// text: releasing it changes nothing).
char* accessDenied() { return const_cast<char*>(String_AccessDenied_Mess_EN_PRIVATE); }

}  // namespace

void ServerSecurityProcessor::processAllMessages() {}

const char* const ServerSecurityManager::backupExtension = ".orig";

ServerSecurityManager& ServerSecurityManager::getInstance() {
    static ServerSecurityManager instance;
    return instance;
}

void ServerSecurityManager::init() {
    if (!isServerSecurityEnabled()) return;
    Debug::Logger& log = Debug::Logger::getLogger();
    log.writeLn(Debug::Logger::LogAlways, "%s", String_NoBrokerClient_Mess_EN_PRIVATE);
    log.writeLn(Debug::Logger::LogAlways, "%s", String_MonitorNotInitialised_Mess_EN_PRIVATE);
}

void ServerSecurityManager::dispose() {}

bool ServerSecurityManager::isServerSecurityEnabled() const {
    std::string value;
    return TolvadProtocol::getOptionValue(EnableOption, value) && value == "True";
}

ServerSecurityProcessor& ServerSecurityManager::getMessageProcessor() { return processor; }

ServerSecurityCacheTimed& ServerSecurityManager::getCache() { return cache; }

bool ServerSecurityManager::secureInterop(const char*, const std::string&) {
    // No allow list can be consulted without an initialised monitor.
    return false;
}

bool ServerSecurityManager::identifyUser(Process*, std::string, std::string, bool) {
    return !isServerSecurityEnabled();
}

bool ServerSecurityManager::signPwvUsers(Process*, char*& text) {
    if (!isServerSecurityEnabled()) return true;
    text = accessDenied();
    return false;
}

bool ServerSecurityManager::savePwvUser(Process*, std::string, std::string, std::string, char*& text) {
    if (!isServerSecurityEnabled()) return true;
    text = accessDenied();
    return false;
}

void ServerSecurityManager::notifyKillProcess(Process*) {}

bool ServerSecurityManager::checkFileOpenRequest(Process*, std::string, std::string, const cachePolicy&,
                                                 char*& failure) {
    if (!isServerSecurityEnabled()) return true;
    failure = accessDenied();
    return false;
}

bool ServerSecurityManager::checkFileLockRequest(Process*, std::string, char*& failure) {
    if (!isServerSecurityEnabled()) return true;
    failure = accessDenied();
    return false;
}

bool ServerSecurityManager::verifyCommand(Process*, relationaldb::Command*, char*& failure) {
    if (!isServerSecurityEnabled()) return true;
    failure = accessDenied();
    return false;
}

bool ServerSecurityManager::checkArchive(Process*, char*&) { return !isServerSecurityEnabled(); }

void ServerSecurityManager::updatePathWithBackupFilename(Process*, std::string, int&, char*&) {}

void ServerSecurityManager::updateFileLockNamesWithBackups(Process*, bool, char*&, int) {}

void ServerSecurityManager::updateModLockNamesWithBackups(Process*, int, char*&, char*&, int) {}

void ServerSecurityManager::notifyFileLock(Process*, bool, std::string, int) {}

void ServerSecurityManager::notifyModLock(Process*, int, char*) {}

// No backup is ever kept, so there is nothing to compare when a file closes.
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
