#pragma once
// Which protected resource a database file stands for, and what of a user's
// file and of a module's index decides access. The detector holds a few path
// texts only, takes no decision and writes no file.
//
// Path tests take names relative to the data directory, beginning with the
// separator ("/v6data/users/userlist.dt"). Each first puts its input into the
// form the client-path helper gives (TolvadProtocol::normaliseClientName,
// database/PathCheck.h: backslashes read as "/", empty and "." components
// dropped), so every spelling of a name a request may use is classified as
// that name. A name that matches nothing gives false: not protected.
//
//   a component "m<lower-case hex digits>.mod"      the digits, NODE ("FileOpen"),
//     (a module directory or a file in it)          LOCK ("FileLock"), else UNKNOWN
//   last component "server_settings.dt", or last    the name, CONFIG
//     two "v6data/config.dt"
//   begins with /v6data/users/userlist.dt           the name, USERLIST
//   begins with /v6data/users/grouplist.dt          the name, GROUPLIST
//   below /v6data/users, last component "u", 16     the digits, USERFILE
//     lower-case hex digits and ".dt" (anything
//     may follow: cached copies count)
//   the same with "w"                               the digits, PASSWORD_HISTORY
//   a user or password history file name and        the same, through
//     ".lock.lck" (its modification lock)           investigateUserModLock
//
// The readers read token streams (database/TokenReader.h) and pass its
// failures on ("Unexpected Token", "Failed to read string"); a file that
// cannot be opened raises a Message with the open's failure text. Only
// getUpdatedResourcesFromIxFiles catches them.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "security/ServerSecurityResource.h"

class TokenReader;

namespace ServerSecurity {

// An identifier of an access record and its access bits.
using AccessControlList = std::map<std::string, int>;

class ServerSecurityDetector {
public:
    // Fills defaultAttrValues when it is empty.
    explicit ServerSecurityDetector(char separator);

    bool isUserRelated(const std::string& path) const;
    bool isUserListFile(const std::string& path) const;
    bool isGroupListFile(const std::string& path) const;
    // The user-file test with a one-character prefix; on true `userId` gets
    // the 16 digits.
    bool isUserFile(const std::string& path, const std::string& prefix, std::string& userId) const;
    bool isUserUFile(const std::string& path) const;
    bool isUserUFile(const std::string& path, std::string& userId) const;
    bool isUserWFile(const std::string& path, std::string& userId) const;
    bool isConfigFile(const std::string& path) const;
    bool isDatabaseSettingsFile(const std::string& path) const;
    // The last component begins with "module.dt", or with "module.ix".
    bool isModuleDtFile(const std::string& path) const;
    bool isModuleIndexFile(const std::string& path) const;

    // The last `count` components joined by the separator (with one in front
    // when `leadingSeparator`); empty when count is 0 or not smaller than the
    // number of components. Takes the path as it is.
    std::string getLastPartOfPath(const std::string& path, unsigned int count, bool leadingSeparator) const;

    // Each gives true and sets `resource` (with an empty display name) when
    // the path is of its kind; `resource` is untouched otherwise.
    bool investigateRegularFileOpen(const std::string& path, const std::string& accessKind, Resource& resource) const;
    bool investigateConfigFileOpen(const std::string& path, Resource& resource) const;
    bool investigateUserGroupListFileOpen(const std::string& path, Resource& resource) const;
    bool investigateUserFileOpen(const std::string& path, Resource& resource) const;
    bool investigateUserModLock(const std::string& path, Resource& resource) const;

    // An "AccessControl" element, when one is next: identifier to access
    // (a repeated identifier keeps its last value); else empty, nothing read.
    AccessControlList readUserAcls(TokenReader& reader) const;
    // The index entries that have access control, by entry name (a later
    // entry of the same name replaces an earlier one).
    std::map<std::string, AccessControlList> readAclsFromIndexFile(const std::string& path) const;
    // The entries of the old index whose access control the new one changed
    // or dropped, as NODE resources. An entry only the new index has is not
    // reported (its rights come with its creation). When the new index cannot
    // be read every old entry with access control is reported; when the old
    // one cannot be read, every new entry with access control.
    std::set<Resource> getUpdatedResourcesFromIxFiles(const std::string& oldIndexPath,
                                                      const std::string& newIndexPath) const;
    // The data of a user file that only a manager may change, as one text:
    // two versions of the file hold the same such data exactly when their
    // texts are equal. Each item is written as its length, ":" and the item,
    // and absent optional items and the counts of the lists are written too,
    // so that no two different contents give one text: "pwMayChange" (empty
    // when absent), the user class, the seven privileges of class 4,
    // "MayEditRUK" (empty when absent), the number of attributes and each
    // name and value in name order (the file's attributes, with
    // defaultAttrValues for those it lacks), the number of association items
    // and each item and value.
    std::string readProtectedDataFromUserFile(const std::string& path) const;

    // The value a user file has for an attribute it does not list:
    // "Disabled" is "False" once a detector was made. A function, so that a
    // detector made before main finds it.
    static std::map<std::string, std::string>& defaultAttrValues();

private:
    // The path in the client-path helper's form.
    static std::string normalised(const std::string& path);

    char separator;
    std::string usersPath;      // /v6data/users
    std::string userListPath;   // /v6data/users/userlist.dt
    std::string groupListPath;  // /v6data/users/grouplist.dt
    std::string configPath;     // v6data/config.dt
};

// The pieces between delimiters, empty ones too; a delimiter at the very end
// gives no empty last piece, and the empty text gives none.
std::vector<std::string> split(const std::string& text, char delimiter);
// The text without every character that occurs in `characters`.
std::string filter(const std::string& text, const std::string& characters);

}  // namespace ServerSecurity
