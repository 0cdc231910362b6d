// The monitor's access checks and the identification of a connection's user
// (security/ServerSecurityManager.h).
#include "database/RelationalQueries.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "security/MonitorConnections.h"
#include "security/SecurityMessages.h"
#include "security/ServerSecurityManager.h"

namespace ServerSecurity {

namespace {

using Debug::Logger;

Logger& programLog() { return Logger::getLogger(); }

const char* accessWord(int access) {
    switch (access) {
    case IAccessControl::None: return "None";
    case IAccessControl::Read: return "Read";
    case IAccessControl::Modify: return "Modify";
    case IAccessControl::Create: return "Create";
    case IAccessControl::Delete: return "Delete";
    case IAccessControl::Control: return "Control";
    case IAccessControl::All: return "All";
    default: return "";
    }
}

// -1 stands for no connection: the process is null or no connection hooks are installed.
int32_t connectionId(const Process* process) {
    MonitorConnections* hooks = monitorConnections();
    return process != nullptr && hooks != nullptr ? hooks->connectionId(*process) : -1;
}

}  // namespace

// ---- access checks ----

bool ServerSecurityManager::checkFileOpenRequest(Process* process, std::string path, std::string mode,
                                                 const cachePolicy& policy, char*& error) {
    // The mode settles the access asked for: "w" needs Modify, "r" needs Read. A non-zero policy
    // becomes throughCache, which goes to the existence test and keeps a write to a list or user
    // file from calling updateTimeForActiveDirectory.
    const IAccessControl::AccessType access = isChangeMode(mode) ? IAccessControl::Modify : IAccessControl::Read;
    return checkFileRequest(process, path, MST_ACRT_FILE_OPEN, policy != 0, access, error);
}

bool ServerSecurityManager::isChangeMode(const std::string& mode) {
    return mode == "w" || mode == "wb" || mode == "a" || mode == "ab";
}

// A lock asks for Read under the lock subtype, so a module's lock becomes a LOCK resource, with
// rights cached and requested apart from those of the NODE. As it counts as reading, a lock on a
// missing target is allowed.
bool ServerSecurityManager::checkFileLockRequest(Process* process, std::string lockPath, char*& error) {
    return checkFileRequest(process, lockPath, MST_ACRT_FILE_LOCK, false, IAccessControl::Read, error);
}

// Turns the path into a resource and lets checkAccessRights decide. A path that matches no
// protected kind returns true at once, without afterAccessCheck and with `error` left as it was.
bool ServerSecurityManager::checkFileRequest(Process* process, std::string path, const std::string& subtype,
                                             bool throughCache, const IAccessControl::AccessType& access,
                                             char*& error) {
    bool decided = false;
    // When beforeAccessCheck returns true the matter is settled and `decided` is the final answer;
    // the steps below run only when it returns false.
    if (beforeAccessCheck(process, decided)) {
        if (!decided) error = const_cast<char*>(getErrorMessage(Denied));
        return decided;
    }
    backSlasher(path);
    const bool reading = access == IAccessControl::Read;
    Resource resource;
    bool classified = false;
    if (!fileExists(path, subtype, throughCache)) {
        // A missing target is still classified when writing it would create
        // a protected file: the user or group list, the configuration, or a
        // user's file. A new module has no rights at the service yet.
        if (reading) return true;
        // Each test fills `resource` only on a match and || stops at the first one, so a later
        // test can't overwrite the result.
        classified = detector.investigateConfigFileOpen(path, resource) ||
                     detector.investigateUserGroupListFileOpen(path, resource) ||
                     detector.investigateUserFileOpen(path, resource);
        if (!classified) return true;
    }
    if (!classified) {
        // Reading a module's index or data file needs no rights. This must come before
        // investigateRegularFileOpen, which would match if the path runs through a module
        // directory.
        if (reading && (detector.isModuleIndexFile(path) || detector.isModuleDtFile(path))) return true;
        if (detector.investigateRegularFileOpen(path, subtype, resource)) {
            if (resource.name.empty() || resource.type == Resource::UNKNOWN) return true;
            classified = true;
        }
    }
    // The configuration and the two lists are classified for writing only, user files for reading
    // too. A plain read of the user list matches nothing here and returns true, while a write
    // becomes USERLIST and needs mayEditUserList.
    if (!classified && !reading) classified = detector.investigateConfigFileOpen(path, resource);
    if (!classified && !reading) classified = detector.investigateUserGroupListFileOpen(path, resource);
    if (!classified) classified = detector.investigateUserFileOpen(path, resource);
    if (!classified || resource.name.empty() || resource.type == Resource::UNKNOWN) return true;

    CheckResult result = checkAccessRights(process, resource, subtype, access);
    if (!throughCache && !reading &&
        (resource.type == Resource::USERLIST || resource.type == Resource::GROUPLIST ||
         resource.type == Resource::USERFILE)) {
        updateTimeForActiveDirectory();
    }
    updateLockLists(resource, result);
    if (const char* text = getErrorMessage(result)) error = const_cast<char*>(text);
    else error = nullptr;
    return afterAccessCheck(process, result);
}

CheckResult ServerSecurityManager::checkAccessRights(Process* process, const Resource& resource,
                                                     const std::string& subtype,
                                                     const IAccessControl::AccessType& access) {
    // Works in three stages: the user must be identified and current, a password due for change
    // bars all but the user's own files, then the resource type picks the rule. The user's flags
    // settle configuration, lists and user files; the other types need rights from the cache or
    // the security service. Pending means an answer is awaited and the check has to run again.
    User user;
    const int known = getUpToDateUser(process, user, true);
    if (known != Granted) return known == Pending ? Pending : Denied;
    // Comparing the resource name with the user id works because the detector names user files and
    // password histories by id, not by path.
    if (user.passwordNeedsChange &&
        !((resource.type == Resource::USERFILE || resource.type == Resource::PASSWORD_HISTORY) &&
          resource.name == user.userId)) {
        return Denied;
    }
    bool granted = false;
    switch (resource.type) {
    case Resource::CONFIG:
        granted = user.mayManage;
        break;
    case Resource::USERLIST:
    case Resource::GROUPLIST:
        granted = access == IAccessControl::Read || user.mayEditUserList;
        break;
    case Resource::USERFILE:
    case Resource::PASSWORD_HISTORY:
        granted = resource.name == user.userId || user.mayManage;
        break;
    default: {
        int rights = 0;
        if (cache.getUserRights(resource, user.userId, rights)) {
            // All bits of the access must be present: for an access of 6, rights of 4 leave 4 and
            // are refused, while rights of 7 leave 6 and are enough.
            granted = (rights & access) == access;
            break;
        }
        // An answer is matched on type, resource and userId, so these must be sent as the service
        // echoes them. lastDirUpdateTime doesn't count when requests are compared, so a newer time
        // doesn't make this a new question.
        ServerSecurityMessage request(MT_ACCESS_CHECK_REQUEST);
        request.addParam("type", subtype);
        request.addParam("resource", resource.name);
        request.addParam("userId", user.userId);
        request.addParamInt("lastDirUpdateTime", lastDirUpdateTime);
        if (deadlinePassed(process)) {
            // Refused now, so an answer that still comes is late: it finds
            // no waiting request and grants nothing.
            cache.forgetWaitingRequest(request);
            logAccessDenied(process, "No answer of the security service for resource '" + resource.name + "'. ");
            return Denied;
        }
        // An equal request is already on its way, from an earlier run or another connection of the
        // same user, so it isn't sent twice. The next run looks in the cache first.
        if (cache.isInWaitingList(request)) return Pending;
        programLog().writeLn(Logger::LogMinimal, "Sending request for resource '%s'",
                             logEscape(resource.name.c_str()).c_str());
        // A failed send, reported by false or by an exception, becomes a refusal, so the
        // connection doesn't wait for an answer that can't come.
        try {
            if (!sendRequest(request)) {
                logAccessDenied(process, "The request for resource '" + resource.name + "' couldn't be sent. ");
                return Denied;
            }
        } catch (...) {
            logAccessDenied(process, "The request for resource '" + resource.name + "' couldn't be written. ");
            return Denied;
        }
        return Pending;
    }
    }
    if (granted) return Granted;
    logAccessDenied(process, resource, user, access);
    return Denied;
}

bool ServerSecurityManager::verifyCommand(Process* process, relationaldb::Command* command, char*& error) {
    bool decided = false;
    if (beforeAccessCheck(process, decided)) {
        if (!decided) error = const_cast<char*>(getErrorMessage(Denied));
        return decided;
    }
    // `result` starts as Denied, so a null command or one without a module index is refused
    // without asking. Otherwise the command needs Read on the module with the type and subtype of
    // a file open, so both can share cached rights and waiting requests.
    std::string moduleIndex;
    CheckResult result = Denied;
    if (command != nullptr && TolvadProtocol::commandModuleIndex(*command, moduleIndex)) {
        result = checkAccessRights(process, Resource(moduleIndex, Resource::NODE, ""), MST_ACRT_FILE_OPEN,
                                   IAccessControl::Read);
    }
    // A writing command names its author: it must be the identified user
    // of the connection ("UserName" is not compared: client and service may
    // spell a name differently).
    std::string author;
    User user;
    // The author is compared only once access is granted; a Pending command is compared when it
    // runs again. A command that names no author keeps its result.
    if (result == Granted && TolvadProtocol::commandAuthor(*command, author) &&
        cache.getUser(connectionId(process), user) && user.identified && author != user.userId) {
        logAccessDenied(process, "Access denied. The command names the author '" + author + "', not the user '" +
                                     user.username + "'. ");
        result = Denied;
    }
    const char* text = getErrorMessage(result);
    error = const_cast<char*>(text);
    return afterAccessCheck(process, result);
}

bool ServerSecurityManager::checkArchive(Process* process, char*& error) {
    bool decided = false;
    if (beforeAccessCheck(process, decided)) return decided;
    User user;
    const int known = getUpToDateUser(process, user, true);
    // getUpToDateUser gives Pending only when the connection is already marked as waiting, so
    // false is returned here without afterAccessCheck. Past the deadline the wait ends as a
    // refusal.
    if (known == Pending) {
        if (!deadlinePassed(process)) return false;
        afterAccessCheck(process, Denied);
        return false;
    }
    if (known != Granted || user.passwordNeedsChange) {
        afterAccessCheck(process, Denied);
        return false;
    }
    if (user.mayArchive) return afterAccessCheck(process, Granted);
    error = Str_Save_Ex(nullptr, "User doesn't have 'Archive' privileges!");
    logAccessDenied(process, "User ''" + user.username + "' doesn't have 'Archive' privileges!");
    afterAccessCheck(process, Denied);
    return false;
}

void ServerSecurityManager::logAccessDenied(Process* process, const Resource& resource, const User& user,
                                            const IAccessControl::AccessType& access) {
    std::string text = "Access denied. ";
    // The caller's resource may lack a display name, so the key stored in the cache is asked for
    // one. The plain name is the fallback, and the part is left out when both are empty.
    const Resource shown = cache.getUpdatedResource(resource);
    const std::string name = !shown.displayName.empty() ? shown.displayName : resource.name;
    if (!name.empty()) text += "Resource: '" + name + "' ";
    text += std::string("Resource type: '") + Resource::typeName(resource.type) + "' ";
    if (user.identified) text += "User: '" + user.username + "' ";
    text += std::string("Access type: '") + accessWord(access) + "' ";
    logAccessDenied(process, text);
}

// ---- identification ----

bool ServerSecurityManager::identifyUser(Process* process, std::string username, std::string password, bool byName) {
    // One pass of an identification that can take several. The same request is rebuilt on each
    // call and looked up: if waiting, the connection is parked again; if answered, the answer is
    // evaluated; otherwise it is sent. True means not refused: the user may be cached or the
    // connection parked, and the caller has to find out which.
    bool decided = false;
    if (beforeAccessCheck(process, decided)) return decided;
    const int32_t id = connectionId(process);
    User cached;
    // Only a refresh by name may take the cached identity: a login always
    // asks the service, which alone checks the password.
    if (byName && cache.getUser(id, cached) && cached.upToDate) return true;

    // A refresh by name overrides the configured mode, since getUpToDateUser has only the user
    // name and passes an empty password. For a login the option picks the kind, and an unlisted
    // value keeps the one set here.
    std::string kind = MST_IU_DN_USERNAME_PASS;
    const std::string mode = optionValue("serverSecurityAuthentication");
    if (byName) kind = MST_IU_USERNAME;
    else if (mode == "UsernamePassword") kind = MST_IU_USERNAME_PASS;
    else if (mode == "UserKeys") kind = MST_IU_DN;

    ServerSecurityMessage request(MT_IDENTIFY_USER_REQUEST);
    request.addParam("type", kind);
    // The connection id keeps requests apart: two clients logging in under the same name don't
    // share a place in the lists.
    request.addParamInt("procConnId", id);
    request.addParam("userDn", getUserDN(process));
    request.addParam("username", username);
    request.addParam("password", password);
    request.addParamInt("lastDirUpdateTime", lastDirUpdateTime);
    // The lists are asked with this copy, whereas `request` is what gets sent. Lookup and removal
    // need the same form, or an answer already filed would be missed.
    ServerSecurityMessage kept;
    try {
        kept = keptCopy(request);
    } catch (...) {
        logAccessDenied(process, "User identification is failed: the request couldn't be made. ");
        afterAccessCheck(process, Denied);
        return false;
    }
    if (cache.isInWaitingList(kept)) {
        if (deadlinePassed(process)) {
            cache.forgetWaitingRequest(kept);
            logAccessDenied(process, "User identification is failed: no answer of the security service. ");
            afterAccessCheck(process, Denied);
            return false;
        }
        park(process);
        return true;
    }
    if (cache.isInProcessedList(kept)) {
        // Copied before the removal destroys the filed answer. Removing it makes the answer good
        // for one evaluation, so a later login with the same data asks the service again.
        const ServerSecurityMessage answer = cache.getResponse(kept);
        cache.removeFromProcessedList(kept);
        return evaluateIdentifyResponse(process, answer);
    }
    // Nothing waits and nothing was answered, for example because the entry expired; past the
    // deadline no new request is sent.
    if (deadlinePassed(process)) {
        afterAccessCheck(process, Denied);
        return false;
    }
    bool sentOk = false;
    try {
        sentOk = sendRequest(request);
    } catch (...) {
        sentOk = false;
    }
    if (!sentOk) {
        logAccessDenied(process, "User identification is failed: the request couldn't be sent. ");
        afterAccessCheck(process, Denied);
        return false;
    }
    park(process);
    return true;
}

bool ServerSecurityManager::evaluateIdentifyResponse(Process* process, const ServerSecurityMessage& answer) {
    int id = 0;
    int responseId = 0;
    int procConnId = 0;
    int identified = 0;
    std::string type;
    // A missing field counts as a failed identification, so the cached user is removed below.
    if (!answer.getParamValueInt("id", id) || !answer.getParamValueInt("responseId", responseId) ||
        !answer.getParamValue("type", type) || !answer.getParamValueInt("procConnId", procConnId) ||
        !answer.getParamValueInt("identified", identified)) {
        programLog().writeLn(Logger::LogAlways, "%s", "User identify response doesn't have the required parameters");
        identified = 0;
    } else if (identified == 1) {
        User user;
        int userClass = 0;
        int flags[6] = {};
        // The position ties a name to its flag and to the assignments below: "mayManage" is entry
        // 1 and is read back as flags[1]. A new flag needs the array sizes, the loop bound and an
        // assignment changed together.
        const char* names[6] = {"passwordNeedsChange", "mayManage", "mayEditUserList", "mayEditGroupList",
                                "mayOverrideAccessControls", "mayArchive"};
        bool complete = answer.getParamValueInt("userClass", userClass) &&
                        answer.getParamValue("userId", user.userId) &&
                        answer.getParamValue("username", user.username) && answer.getParamValue("userDn", user.userDn);
        for (int i = 0; complete && i < 6; ++i) complete = answer.getParamValueInt(names[i], flags[i]);
        afterAccessCheck(process, Granted);
        if (!complete) {
            programLog().writeLn(Logger::LogAlways, "%s", "User identify response doesn't have the required parameters");
            return false;
        }
        user.userClass = userClass;
        user.identified = true;
        user.upToDate = true;
        user.passwordNeedsChange = flags[0] != 0;
        user.mayManage = flags[1] != 0;
        user.mayEditUserList = flags[2] != 0;
        user.mayEditGroupList = flags[3] != 0;
        user.mayOverrideAccessControls = flags[4] != 0;
        user.mayArchive = flags[5] != 0;
        // The answer was filed only for this connection's request.
        cache.addUpdateUser(procConnId, user);
        return true;
    }
    afterAccessCheck(process, Granted);
    // A refusal also removes an identity cached earlier, so a refresh by name that the service
    // turns down ends the old identity.
    cache.removeUser(connectionId(process));
    logAccessDenied(process, "User identification is failed. Server side authentication mode is: '" + type + "' ");
    return false;
}

bool ServerSecurityManager::identifyUser(Process* process) {
    bool decided = false;
    if (beforeAccessCheck(process, decided)) return decided;
    // Without a name and password only the mode that works from the user's DN can succeed; in
    // other modes nothing is sent.
    if (optionValue("serverSecurityAuthentication") != "UserKeys") return false;
    return identifyUser(process, "", "", false);
}

int ServerSecurityManager::getUpToDateUser(Process* process, User& user, bool identify) {
    // With `identify` false a cached user is taken even when outdated and nothing is sent. With
    // true, an outdated user is refreshed by name and an unknown one is identified by DN. `user`
    // is to be relied on only with Granted.
    const int32_t id = connectionId(process);
    MonitorConnections* hooks = monitorConnections();
    auto waiting = [&] { return process != nullptr && hooks != nullptr && hooks->isWaitingForMonitor(*process); };
    if (cache.getUser(id, user)) {
        if (!identify || user.upToDate) return Granted;
        if (!identifyUser(process, user.username, "", true)) {
            logAccessDenied(process, "User couldn't be updated!");
            return Denied;
        }
        // identifyUser returns true for a finished refresh and for a parked one, so the cache is
        // read again: a current user means finished, otherwise the waiting state decides.
        if (cache.getUser(id, user) && user.upToDate) return Granted;
        return waiting() ? Pending : Denied;
    }
    if (identify && identifyUser(process)) {
        if (cache.getUser(id, user)) return Granted;
        if (waiting()) return Pending;
    }
    logAccessDenied(process, "User couldn't be identified with DN only.");
    return Denied;
}

bool ServerSecurityManager::savePwvUser(Process* process, std::string username, std::string userId,
                                        std::string encodedAttributes, char*& error) {
    bool decided = false;
    if (beforeAccessCheck(process, decided)) {
        if (!decided) error = const_cast<char*>(getErrorMessage(Denied));
        return decided;
    }
    // Takes the identity from the cache and starts no identification, so the connection must have
    // been identified before.
    User user;
    if (!cache.getUser(connectionId(process), user)) {
        logAccessDenied(process, "PWV User '" + username + "' couldn't be saved. User of the client is not identified. ");
        error = const_cast<char*>(getErrorMessage(Denied));
        return afterAccessCheck(process, Denied);
    }
    if (!user.mayEditUserList) {
        logAccessDenied(process, "PWV User '" + username + "' couldn't be saved. User of the client'" + user.username +
                                     "' doesn't have privileges to manage users. ");
        error = const_cast<char*>(getErrorMessage(Denied));
        return afterAccessCheck(process, Denied);
    }
    ServerSecurityMessage request(MT_SAVE_PWV_USER_REQUEST);
    request.addParam("username", username);
    request.addParam("userId", userId);
    request.addParam("encodedAttributes", encodedAttributes);
    request.addParamInt("lastDirUpdateTime", lastDirUpdateTime);
    // Denied stays in place if processDirectMessage throws, because the assignment then never
    // happens.
    CheckResult result = Denied;
    try {
        result = static_cast<CheckResult>(processDirectMessage(process, request, error));
    } catch (...) {
        error = const_cast<char*>(getErrorMessage(Denied));
    }
    // The request is rebuilt from the same values on each run, so the equal waiting entry is found
    // and removed. An answer that comes later matches no request.
    if (result == Pending && deadlinePassed(process)) {
        cache.forgetWaitingRequest(request);
        result = Denied;
        error = const_cast<char*>(getErrorMessage(Denied));
    }
    if (result == Granted) updateTimeForActiveDirectory();
    return afterAccessCheck(process, result);
}

bool ServerSecurityManager::signPwvUsers(Process* process, char*& error) {
    bool decided = false;
    if (beforeAccessCheck(process, decided)) {
        if (!decided) error = const_cast<char*>(getErrorMessage(Denied));
        return decided;
    }
    User user;
    // Stays empty when all tests pass. Identity is tested first because the other two read `user`,
    // which isn't filled without it.
    std::string refusal;
    if (!cache.getUser(connectionId(process), user)) {
        refusal = "PWV users couldn't be signed. User of the client is not identified. ";
    } else if (user.passwordNeedsChange) {
        refusal = "PWV Users couldn't be signed.  Password for user '" + user.username +
                  "' is expired and needs to be changed. ";
    } else if (!user.mayEditUserList) {
        refusal = "PWV Users couldn't be signed.  User '" + user.username + "' doesn't have privileges to manage users. ";
    }
    if (!refusal.empty()) {
        logAccessDenied(process, refusal);
        error = const_cast<char*>(getErrorMessage(Denied));
        return afterAccessCheck(process, Denied);
    }
    // The only parameter set here is ignored when requests are compared, so sign requests of
    // different connections share one place in the lists.
    ServerSecurityMessage request(MT_SIGN_PWV_USERS_REQUEST);
    request.addParamInt("lastDirUpdateTime", lastDirUpdateTime);
    CheckResult result = static_cast<CheckResult>(processDirectMessage(process, request, error));
    if (result == Pending && deadlinePassed(process)) {
        cache.forgetWaitingRequest(request);
        result = Denied;
        error = const_cast<char*>(getErrorMessage(Denied));
    }
    if (result == Granted) updateTimeForActiveDirectory();
    return afterAccessCheck(process, result);
}

}  // namespace ServerSecurity
