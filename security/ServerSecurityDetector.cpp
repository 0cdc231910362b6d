/*
 * Decides from a path's spelling which protected resource it stands for, and reads access lists
 * and protected user data out of the database's token files. The investigate methods build on path
 * tests that compare the normalised path with names composed beforehand, and they fill the
 * caller's resource only on a match. The index reader feeds the comparison of an old and a new
 * index, which yields the modules whose rights changed. The readers walk a file strictly in order,
 * so an element must be read or skipped at its place. Default attribute values are shared by all
 * detectors.
 */
#include "security/ServerSecurityDetector.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "database/DatabaseFileNames.h"
#include "database/PathCheck.h"
#include "database/TokenKeywords.h"
#include "database/TokenReader.h"
#include "general/ModuleFiles.h"
#include "generic/Message.h"
#include "security/ServerSecurityMessage.h"

namespace ServerSecurity {

// Created on first use and handed out as a writable map. The constructor fills it only when it is
// empty, so values put in earlier are kept and the default for T_Disabled is then not added.
std::map<std::string, std::string>& ServerSecurityDetector::defaultAttrValues() {
    static std::map<std::string, std::string> values;
    return values;
}

namespace {

const std::string& hexDigits() {
    static const std::string digits = "0123456789abcdef";
    return digits;
}
const std::string& modulePostfix() {
    static const std::string postfix = std::string(".") + DB_module_ext;
    return postfix;
}
const std::string& userFileExtension() {
    static const std::string extension = std::string(".") + DB_data_ext;
    return extension;
}
const std::string& lockSuffix() {
    static const std::string suffix = std::string(".") + DB_lock_file + "." + DB_lock_ext;
    return suffix;
}
const std::string& settingsFileName() {
    static const std::string name = std::string(DB_settings_file) + "." + DB_data_ext;
    return name;
}
const std::string& moduleDataFileName() {
    static const std::string name = std::string(DB_module_file) + "." + DB_data_ext;
    return name;
}
const std::string& moduleIndexFileName() {
    static const std::string name = std::string(DB_module_file) + "." + DB_index_ext;
    return name;
}

bool beginsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool allHexDigits(const std::string& text) {
    return text.find_first_not_of(hexDigits()) == std::string::npos;
}

// The user id of a user-file name's last component with the prefix, or
// false: the prefix, 16 lower-case hex digits and the extension, then
// anything.
bool userIdOf(const std::string& lastPart, const std::string& prefix, std::string& userId) {
    constexpr std::size_t IdLength = 16;
    // The size test leaves at least one character after the id, so substr and compare start inside
    // the text. With a one-letter prefix the id is characters 1 to 16, the extension starts at 17,
    // and fewer than 18 characters are refused.
    if (lastPart.size() < prefix.size() + IdLength + 1 || !beginsWith(lastPart, prefix)) return false;
    const std::string id = lastPart.substr(prefix.size(), IdLength);
    if (!allHexDigits(id)) return false;
    if (lastPart.compare(prefix.size() + IdLength, userFileExtension().size(), userFileExtension()) != 0) return false;
    userId = id;
    return true;
}

// An optional element holding one value: false when it is not next.
template <class Read>
bool optionalElement(TokenReader& reader, const char* keyword, Read read) {
    if (!reader.is(keyword)) return false;
    reader.skip();
    read();
    reader.expectEndToken();
    return true;
}

void skipOptionalString(TokenReader& reader, const char* keyword) {
    optionalElement(reader, keyword, [&] { reader.readString(); });
}

void skipOptionalInteger(TokenReader& reader, const char* keyword) {
    optionalElement(reader, keyword, [&] { reader.readInteger(); });
}

bool requiredBool(TokenReader& reader, const char* keyword) {
    reader.expect(keyword);
    const bool value = reader.readBool();
    reader.expectEndToken();
    return value;
}

// An optional "AssociationList": its items and values in order.
std::vector<std::pair<std::string, std::string>> readAssociationList(TokenReader& reader) {
    std::vector<std::pair<std::string, std::string>> items;
    if (!reader.is(T_AssociationList)) return items;
    reader.skip();
    while (reader.is(T_Item)) {
        // Read in a statement of its own: the value follows the item in the file, and the order in
        // which the arguments of one call are evaluated isn't fixed.
        std::string item = reader.expectString(T_Item);
        items.emplace_back(std::move(item), reader.expectString(T_Value));
    }
    reader.expectEndToken();
    return items;
}

// A reader on the file, or the open's failure raised as a Message.
void refuseUnopened(const TokenReader& reader) {
    if (const char* failure = reader.getErrorStatus()) throw Message(failure, 0, 0);
}

// One item of a protected text: its length, ":" and the item.
void appendItem(std::string& text, const std::string& item) {
    // The length keeps items apart: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
    // "1:a2:bc". An empty item still leaves "0:".
    text += std::to_string(item.size());
    text += ':';
    text += item;
}

}  // namespace

// ---- free helpers ----

std::vector<std::string> split(const std::string& text, char delimiter) {
    // Empty pieces are kept, but a trailing delimiter adds none: "/a/b/" split at '/' gives "",
    // "a" and "b". An empty text gives no pieces.
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    for (std::string piece; std::getline(stream, piece, delimiter);) pieces.push_back(piece);
    return pieces;
}

std::string filter(const std::string& text, const std::string& characters) {
    std::string kept;
    std::copy_if(text.begin(), text.end(), std::back_inserter(kept),
                 [&](char c) { return characters.find(c) == std::string::npos; });
    return kept;
}

// ---- path tests ----

ServerSecurityDetector::ServerSecurityDetector(char sep) : separator(sep) {
    // usersPath begins with the separator because it is matched from the start of a path;
    // configPath doesn't, as it is compared with the last two components. The two list paths
    // extend usersPath, so it is set first.
    usersPath = std::string(1, separator) + DB_v6data_file + separator + DB_users_file;
    userListPath = usersPath + separator + DB_userlist_file + "." + DB_data_ext;
    groupListPath = usersPath + separator + DB_grouplist_file + "." + DB_data_ext;
    configPath = std::string(DB_v6data_file) + separator + DB_config_file + "." + DB_data_ext;
    if (defaultAttrValues().empty()) defaultAttrValues()[T_Disabled] = "False";
}

// Path tests and investigate methods all use this one form, so a path isn't tested in one spelling
// and classified in another.
std::string ServerSecurityDetector::normalised(const std::string& path) {
    return TolvadProtocol::normaliseClientName(path);
}

bool ServerSecurityDetector::isUserRelated(const std::string& path) const {
    return beginsWith(normalised(path), usersPath);
}

// Only the beginning has to match, so a name that continues after the extension still counts as
// the list.
bool ServerSecurityDetector::isUserListFile(const std::string& path) const {
    return isUserRelated(path) && beginsWith(normalised(path), userListPath);
}

bool ServerSecurityDetector::isGroupListFile(const std::string& path) const {
    return isUserRelated(path) && beginsWith(normalised(path), groupListPath);
}

bool ServerSecurityDetector::isUserFile(const std::string& path, const std::string& prefix,
                                        std::string& userId) const {
    return isUserRelated(path) && userIdOf(getLastPartOfPath(normalised(path), 1, false), prefix, userId);
}

bool ServerSecurityDetector::isUserUFile(const std::string& path) const {
    std::string userId;
    return isUserUFile(path, userId);
}

bool ServerSecurityDetector::isUserUFile(const std::string& path, std::string& userId) const {
    return isUserFile(path, DB_user_prefix, userId);
}

bool ServerSecurityDetector::isUserWFile(const std::string& path, std::string& userId) const {
    return isUserFile(path, DB_user_password_history_prefix, userId);
}

// The last two components must be equal as a whole, unlike the prefix tests for the lists and
// module files.
bool ServerSecurityDetector::isConfigFile(const std::string& path) const {
    return getLastPartOfPath(normalised(path), 2, false) == configPath;
}

bool ServerSecurityDetector::isDatabaseSettingsFile(const std::string& path) const {
    return getLastPartOfPath(normalised(path), 1, false) == settingsFileName();
}

bool ServerSecurityDetector::isModuleDtFile(const std::string& path) const {
    return beginsWith(getLastPartOfPath(normalised(path), 1, false), moduleDataFileName());
}

bool ServerSecurityDetector::isModuleIndexFile(const std::string& path) const {
    return beginsWith(getLastPartOfPath(normalised(path), 1, false), moduleIndexFileName());
}

std::string ServerSecurityDetector::getLastPartOfPath(const std::string& path, unsigned int count,
                                                      bool leadingSeparator) const {
    // Expects a normalised path. One piece must remain before those asked for: "/a/b" splits into
    // three, so a count of 2 gives "a/b" and a count of 3 gives an empty string, as does a bare
    // name with a count of 1.
    const std::vector<std::string> pieces = split(path, separator);
    if (count == 0 || count >= pieces.size()) return {};
    const std::size_t first = pieces.size() - count;
    std::string joined = leadingSeparator ? std::string(1, separator) : std::string();
    for (std::size_t i = first; i < pieces.size(); ++i) {
        if (i != first) joined += separator;
        joined += pieces[i];
    }
    return joined;
}

bool ServerSecurityDetector::investigateRegularFileOpen(const std::string& path, const std::string& accessKind,
                                                        Resource& resource) const {
    const std::string prefix = DB_module_prefix;
    // Looks at the directories as well as the file name, so a file inside a module's directory
    // belongs to that module. The first match wins.
    for (const std::string& piece : split(normalised(path), separator)) {
        // The size test must come first: for a component shorter than the postfix the subtraction
        // would wrap round and compare would throw.
        if (piece.size() < prefix.size() + modulePostfix().size() || !beginsWith(piece, prefix) ||
            piece.compare(piece.size() - modulePostfix().size(), modulePostfix().size(), modulePostfix()) != 0)
            continue;
        const std::string digits =
            piece.substr(prefix.size(), piece.size() - prefix.size() - modulePostfix().size());
        if (!allHexDigits(digits)) continue;
        // A kind that is neither open nor lock still returns true, with type UNKNOWN, so the
        // caller has to look at the type too.
        const Resource::Type type = accessKind == MST_ACRT_FILE_OPEN   ? Resource::NODE
                                    : accessKind == MST_ACRT_FILE_LOCK ? Resource::LOCK
                                                                       : Resource::UNKNOWN;
        resource = Resource(digits, type, "");
        return true;
    }
    return false;
}

bool ServerSecurityDetector::investigateConfigFileOpen(const std::string& path, Resource& resource) const {
    if (!isDatabaseSettingsFile(path) && !isConfigFile(path)) return false;
    resource = Resource(normalised(path), Resource::CONFIG, "");
    return true;
}

bool ServerSecurityDetector::investigateUserGroupListFileOpen(const std::string& path, Resource& resource) const {
    if (!isUserRelated(path)) return false;
    if (isUserListFile(path)) {
        resource = Resource(normalised(path), Resource::USERLIST, "");
    } else if (isGroupListFile(path)) {
        resource = Resource(normalised(path), Resource::GROUPLIST, "");
    } else {
        return false;
    }
    return true;
}

bool ServerSecurityDetector::investigateUserFileOpen(const std::string& path, Resource& resource) const {
    if (!isUserRelated(path)) return false;
    // The resource is named by user id rather than by path, which lets the access check compare it
    // with the connection's user.
    std::string userId;
    if (isUserUFile(path, userId)) {
        resource = Resource(userId, Resource::USERFILE, "");
    } else if (isUserWFile(path, userId)) {
        resource = Resource(userId, Resource::PASSWORD_HISTORY, "");
    } else {
        return false;
    }
    return true;
}

bool ServerSecurityDetector::investigateUserModLock(const std::string& path, Resource& resource) const {
    const std::string name = normalised(path);
    // The first occurrence of the suffix must also end the name. What precedes it is then
    // classified as if the user's file itself were opened.
    const std::string::size_type at = name.find(lockSuffix());
    if (at == std::string::npos || at + lockSuffix().size() != name.size()) return false;
    return investigateUserFileOpen(name.substr(0, at), resource);
}

// ---- token-stream readers ----

AccessControlList ServerSecurityDetector::readUserAcls(TokenReader& reader) const {
    // The list is empty both when the access control element is missing and when it has no
    // records. What follows the records is read only to reach the closing token, where the caller
    // goes on.
    AccessControlList acls;
    if (!reader.is(T_AccessControl)) return acls;
    reader.skip();
    while (reader.is(T_AccessRecord)) {
        reader.skip();
        const std::string identifier = reader.expectString(T_Identifier);
        acls[identifier] = reader.readInteger();
        reader.expectEndToken();
    }
    skipOptionalInteger(reader, T_ImpliedAccess);
    skipOptionalInteger(reader, T_PartitionMask);
    if (reader.is(T_PartitionLocks)) {
        reader.skip();
        while (reader.is(T_PartitionLock)) {
            reader.skip();
            reader.readString();
            reader.expectEndToken();
        }
        reader.expectEndToken();
    }
    readAssociationList(reader);
    reader.expectEndToken();
    return acls;
}

std::map<std::string, AccessControlList> ServerSecurityDetector::readAclsFromIndexFile(const std::string& path) const {
    TokenReader reader(path.c_str(), true);
    refuseUnopened(reader);
    // The counter is either a string or an integer element. If the string form isn't next, nothing
    // has been consumed and the integer form is required; the unclaimed entry below works alike.
    if (!optionalElement(reader, T_NextIndexString, [&] { reader.readString(); })) {
        reader.expect(T_NextIndex);
        reader.readInteger();
        reader.expectEndToken();
    }
    if (!optionalElement(reader, T_UnclaimedIndex, [&] { reader.readString(); })) {
        reader.expect(T_Unclaimed);
        reader.readInteger();
        reader.expectEndToken();
    }

    std::map<std::string, AccessControlList> entries;
    while (reader.is(T_Index)) {
        reader.skip();
        const std::string name = reader.readString();
        reader.expectEndToken();
        reader.expectString(T_TreeType);
        reader.expectString(T_Name);
        reader.expectString(T_Description);
        skipOptionalInteger(reader, T_V6Encoding);
        AccessControlList acls = readUserAcls(reader);
        skipOptionalInteger(reader, T_SoftDeleted);
        skipOptionalInteger(reader, T_Hidden);
        // Entries without access records are left out, so losing all records later looks the same
        // as the entry being gone.
        if (!acls.empty()) entries[name] = std::move(acls);
    }
    return entries;
}

std::set<Resource> ServerSecurityDetector::getUpdatedResourcesFromIxFiles(const std::string& oldIndexPath,
                                                                          const std::string& newIndexPath) const {
    using Entries = std::map<std::string, AccessControlList>;
    const auto readOrNothing = [this](const std::string& path, Entries& entries) {
        try {
            // Assigned only after the whole file has been read, so a failure half-way leaves
            // `entries` empty rather than partly filled.
            entries = readAclsFromIndexFile(path);
            return true;
        } catch (const Message&) {
            return false;
        }
    };
    Entries oldEntries;
    Entries newEntries;
    std::set<Resource> changed;
    if (!readOrNothing(oldIndexPath, oldEntries)) {
        // Nothing is known of the rights before: every entry with access
        // control counts as changed.
        readOrNothing(newIndexPath, newEntries);
        for (const auto& entry : newEntries) changed.emplace(entry.first, Resource::NODE, "");
        return changed;
    }
    // A failure needs no test here: `newEntries` stays empty and each old entry then counts as
    // changed.
    readOrNothing(newIndexPath, newEntries);
    for (const auto& entry : oldEntries) {
        const auto now = newEntries.find(entry.first);
        // An entry counts as changed when it is gone or when an identifier or number in its list
        // differs: rights of 1 before and 3 now report the module, 1 and 1 don't.
        if (now == newEntries.end() || now->second != entry.second) changed.emplace(entry.first, Resource::NODE, "");
    }
    return changed;
}

std::string ServerSecurityDetector::readProtectedDataFromUserFile(const std::string& path) const {
    TokenReader reader(path.c_str(), true);
    refuseUnopened(reader);
    // Skipped values, such as the description or the failed logins, don't affect the text. With
    // class 0 and neither T_pwMayChange nor T_MayEditRUK present it begins "0:1:00:".
    std::string text;
    const auto boolText = [](bool value) { return std::string(value ? "1" : "0"); };

    reader.expect(T_Users);
    for (const char* keyword : {T_Description, T_FullName, T_Email, T_Address, T_Telephone, T_Password, T_Date})
        skipOptionalString(reader, keyword);
    skipOptionalInteger(reader, T_pwLifetime);
    skipOptionalInteger(reader, T_pwMinLength);
    // Stays empty when the element is missing, so absent, false and true give "0:", "1:0" and
    // "1:1".
    std::string mayChange;
    optionalElement(reader, T_pwMayChange, [&] { mayChange = boolText(reader.readBool()); });
    appendItem(text, mayChange);
    requiredBool(reader, T_EmailUpdates);
    optionalElement(reader, T_Disabled, [&] { reader.readBool(); });

    reader.expect(T_UserClass);
    const int userClass = reader.readInteger();
    reader.expectEndToken();
    appendItem(text, std::to_string(userClass));
    // The seven flags are read for class 4 alone. Their order here is the order expected in the
    // file and the order in the text, so it can't be changed freely.
    if (userClass == 4) {
        for (const char* keyword : {T_mayPartition, T_mayCreateTopLevelFolders, T_mayArchive,
                                    T_mayOverrideAccessControls, T_mayEditUserList, T_mayEditGroupList,
                                    T_mayManageDatabase})
            appendItem(text, boolText(requiredBool(reader, keyword)));
    }
    std::string mayEditRuk;
    optionalElement(reader, T_MayEditRUK, [&] { mayEditRuk = boolText(reader.readBool()); });
    appendItem(text, mayEditRuk);
    skipOptionalInteger(reader, T_numFailedLogins);

    // The sorted map makes the text independent of the order of attributes in the file; a repeated
    // name keeps its last value.
    std::map<std::string, std::string> attributes;
    while (reader.is(T_Attribute)) {
        reader.skip();
        const std::string name = reader.expectString(T_Name);
        attributes[name] = reader.expectString(T_Other);
        reader.expectEndToken();
    }
    // insert leaves an existing name alone, so an attribute written with its default value and one
    // not written give the same text.
    for (const auto& fallback : defaultAttrValues()) attributes.insert(fallback);
    skipOptionalInteger(reader, T_DateFormat);
    const auto associations = readAssociationList(reader);
    reader.expectEndToken();

    // The counts mark where the attributes end and the associations begin. Associations keep the
    // file's order, so reordering them changes the text.
    appendItem(text, std::to_string(attributes.size()));
    for (const auto& attribute : attributes) {
        appendItem(text, attribute.first);
        appendItem(text, attribute.second);
    }
    appendItem(text, std::to_string(associations.size()));
    for (const auto& association : associations) {
        appendItem(text, association.first);
        appendItem(text, association.second);
    }
    return text;
}

}  // namespace ServerSecurity
