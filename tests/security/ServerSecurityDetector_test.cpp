// The protected-file detector: which resource a name stands for, in every
// spelling the client-path helper accepts, and what it reads from index and
// user files written with the token writer.
#include "security/ServerSecurityDetector.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "database/TokenWriter.h"
#include "generic/Message.h"
#include "security/ServerSecurityMessage.h"
#include "tests/support/TempDir.h"

namespace {

using ServerSecurity::Resource;
using ServerSecurity::ServerSecurityDetector;
using testsupport::TempDir;

// One constant detector serves all tests, since its methods keep nothing between calls that a test
// relies on. Names it reports use this separator, also when the path came with backslashes.
const ServerSecurityDetector detector('/');

// What an investigation gave: "" for nothing, else "<type> <name>".
using Investigation = std::function<bool(const std::string&, Resource&)>;
// Runs one investigation and turns its result into text that a table can hold. The resource starts
// with a marker name, so a refusal that still writes to it is caught. On success the display name
// must be empty, because a path alone does not tell it.
std::string outcome(const Investigation& investigate, const std::string& path) {
    Resource resource{"untouched", Resource::ARCHIVE, ""};
    if (!investigate(path, resource)) {
        EXPECT_EQ(resource.name, "untouched");
        return "";
    }
    EXPECT_EQ(resource.displayName, "");
    return std::string(Resource::typeName(resource.type)) + " " + resource.name;
}

// An empty expected text means that the path stands for no resource. It differs from "NODE ",
// which is a resource with an empty name.
struct PathCase {
    const char* path;
    const char* expected;
};

void expectOutcomes(const Investigation& investigate, const std::vector<PathCase>& cases) {
    for (const PathCase& c : cases) EXPECT_EQ(outcome(investigate, c.path), c.expected) << c.path;
}

// Paths are brought to one form before they are compared: backslashes become slashes, "." parts
// and repeated slashes go, and so does a slash at the end. The reported name is that form, so one
// file has one name in every spelling. The suffix .dtn is kept in the name, which makes it a
// resource apart from the .dt file.
TEST(ServerSecurityDetector, UserAndGroupLists) {
    expectOutcomes([](const std::string& p, Resource& r) { return detector.investigateUserGroupListFileOpen(p, r); },
                   {
                       {"/v6data/users/userlist.dt", "USERLIST /v6data/users/userlist.dt"},
                       {"/v6data/users/userlist.dtn", "USERLIST /v6data/users/userlist.dtn"},
                       {"/v6data/users/grouplist.dt", "GROUPLIST /v6data/users/grouplist.dt"},
                       {"/v6data/./users/userlist.dt", "USERLIST /v6data/users/userlist.dt"},
                       {"\\v6data\\users\\userlist.dt", "USERLIST /v6data/users/userlist.dt"},
                       {"//v6data//users///grouplist.dt/", "GROUPLIST /v6data/users/grouplist.dt"},
                       {"/v6data/userlist.dt", ""},
                       {"/v6data/users/u0123456789abcdef.dt", ""},
                   });
    EXPECT_TRUE(detector.isUserListFile("/./v6data/users/userlist.dt"));
    EXPECT_FALSE(detector.isGroupListFile("/v6data/users/userlist.dt"));
    // The folder itself counts as user related, not only the files in it.
    EXPECT_TRUE(detector.isUserRelated("\\v6data\\users"));
    EXPECT_FALSE(detector.isUserRelated("/v6data/user"));
}

TEST(ServerSecurityDetector, UserFilesAndTheirLocks) {
    expectOutcomes([](const std::string& p, Resource& r) { return detector.investigateUserFileOpen(p, r); },
                   {
                       {"/v6data/users/u0123456789abcdef.dt", "USERFILE 0123456789abcdef"},
                       {"/v6data/users/w0123456789abcdef.dt", "PASSWORD_HISTORY 0123456789abcdef"},
                       {"/v6data/users/u0123456789abcdef.dtn", "USERFILE 0123456789abcdef"},
                       {"/v6data//users\\u0123456789abcdef.dt", "USERFILE 0123456789abcdef"},
                       {"/v6data/./users/./w0123456789abcdef.dt", "PASSWORD_HISTORY 0123456789abcdef"},
                       {"/v6data/users/u0123456789ABCDEF.dt", ""},
                       {"/v6data/users/u0123456789abcde.dt", ""},
                       {"/v6data/users/u0123456789abcdef.ix", ""},
                       {"/v6data/users/u0123456789abcdef.d", ""},
                       {"/v6data/users/x0123456789abcdef.dt", ""},
                       {"/v6data/u0123456789abcdef.dt", ""},
                   });
    // A lock name is a user file name followed by .lock.lck exactly once and at the very end. It
    // leads to the same resource as the file it locks, so both can be checked against the same
    // rights.
    expectOutcomes([](const std::string& p, Resource& r) { return detector.investigateUserModLock(p, r); },
                   {
                       {"/v6data/users/u0123456789abcdef.dt.lock.lck", "USERFILE 0123456789abcdef"},
                       {"/v6data/users/w0123456789abcdef.dt.lock.lck", "PASSWORD_HISTORY 0123456789abcdef"},
                       {"\\v6data\\users\\.\\u0123456789abcdef.dt.lock.lck", "USERFILE 0123456789abcdef"},
                       {"/v6data/users/u0123456789abcdef.dt.lock.lck.x", ""},
                       {"/v6data/users/u0123456789abcdef.dt.lock.lck.lock.lck", ""},
                       {"/v6data/users/userlist.dt.lock.lck", ""},
                   });
    std::string id;
    EXPECT_TRUE(detector.isUserUFile("/v6data/users/u0123456789abcdef.dtc", id));
    EXPECT_EQ(id, "0123456789abcdef");
    EXPECT_FALSE(detector.isUserUFile("/v6data/users/w0123456789abcdef.dt"));
    // The leading letter is an argument here, so the test can use one that investigateUserFileOpen
    // does not know.
    EXPECT_TRUE(detector.isUserFile("/v6data/users/z0123456789abcdef.dt", "z", id));
}

// The two names follow different rules. config.dt counts only directly inside a v6data folder, at
// any depth, while server_settings.dt is also found right under the root. Neither accepts a
// further letter after .dt, unlike the user lists and user files.
TEST(ServerSecurityDetector, ConfigurationAndSettings) {
    expectOutcomes([](const std::string& p, Resource& r) { return detector.investigateConfigFileOpen(p, r); },
                   {
                       {"/v6data/config.dt", "CONFIG /v6data/config.dt"},
                       {"/any/v6data/config.dt", "CONFIG /any/v6data/config.dt"},
                       {"\\v6data\\.\\config.dt", "CONFIG /v6data/config.dt"},
                       {"/v6data/server_settings.dt", "CONFIG /v6data/server_settings.dt"},
                       {"/server_settings.dt", "CONFIG /server_settings.dt"},
                       {"//server_settings.dt", "CONFIG /server_settings.dt"},
                       {"/v6data/config.dtn", ""},
                       {"/config.dt", ""},
                       {"/v6data/server_settings.dtc", ""},
                   });
}

// A path belongs to a module if one of its parts has the form m, hexadecimal digits, .mod; the
// digits become the name. There may be no digits at all: "/m.mod/x" is found and has an empty
// name. The match covers the whole part and minds the case, so m1f.mod.bak and M1f.mod are
// refused.
TEST(ServerSecurityDetector, ModuleParts) {
    const auto as = [](const char* kind) {
        // Binds the kind of access, which the method takes between path and resource, so that the
        // result fits Investigation. The pointer is copied, not the text, so the kind must outlive
        // the returned function, as literals do.
        return [kind](const std::string& p, Resource& r) { return detector.investigateRegularFileOpen(p, kind, r); };
    };
    expectOutcomes(as(ServerSecurity::MST_ACRT_FILE_OPEN),
                   {
                       {"/data/m1f.mod/x.dt", "NODE 1f"},
                       {"/m1g.mod/m2a.mod", "NODE 2a"},
                       {"/m.mod/x", "NODE "},
                       {"\\data\\.\\m1f.mod\\x.dt", "NODE 1f"},
                       {"m1f.mod", "NODE 1f"},
                       {"/m1f/x", ""},
                       {"/m1f.mod.bak/x", ""},
                       {"/m1f", ""},
                       {"/M1f.mod/x", ""},
                   });
    expectOutcomes(as(ServerSecurity::MST_ACRT_FILE_LOCK), {{"/data/m1f.mod/x.dt", "LOCK 1f"}});
    // The kind decides only the type of the resource. An unknown one still reports success and the
    // name, with type UNKNOWN, so a caller cannot take success to mean a known type.
    expectOutcomes(as("FileDelete"), {{"/data/m1f.mod/x.dt", "UNKNOWN 1f"}});

    // Only the last part of the path counts, and it must begin with "module": one more letter may
    // follow the suffix, but none may stand before the name.
    for (const char* yes : {"/d/module.dt", "/d/module.dtn", "\\d\\module.dt", "/d/./module.dtc"})
        EXPECT_TRUE(detector.isModuleDtFile(yes)) << yes;
    for (const char* yes : {"/d/module.ix", "/d/module.ixn", "/d//module.ix/"})
        EXPECT_TRUE(detector.isModuleIndexFile(yes)) << yes;
    EXPECT_FALSE(detector.isModuleDtFile("/d/xmodule.dt"));
    EXPECT_FALSE(detector.isModuleIndexFile("/d/xmodule.ix"));
    EXPECT_FALSE(detector.isModuleIndexFile("/d/module.dt"));
}

// The helpers below the detector. An empty piece is kept at the start and in the middle but not at
// the end, so "a/" gives one piece and "/v6data/config.dt" three.
TEST(ServerSecurityDetector, PiecesOfPaths) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(ServerSecurity::split("a//b", '/'), (Pieces{"a", "", "b"}));
    EXPECT_EQ(ServerSecurity::split("a/", '/'), Pieces{"a"});
    EXPECT_EQ(ServerSecurity::split("", '/'), Pieces{});
    EXPECT_EQ(ServerSecurity::split("/v6data/config.dt", '/'), (Pieces{"", "v6data", "config.dt"}));
    EXPECT_EQ(ServerSecurity::filter("a-b_c-", "-_"), "abc");

    // The count is of separators from the end, and the last argument tells whether the one found
    // is kept in the result. "/v6data/config.dt" has two of them, so asking for 3 gives "". For
    // the same reason "a/b" gives "" for 2: no separator stands before the a.
    EXPECT_EQ(detector.getLastPartOfPath("/v6data/config.dt", 2, false), "v6data/config.dt");
    EXPECT_EQ(detector.getLastPartOfPath("/v6data/config.dt", 1, false), "config.dt");
    EXPECT_EQ(detector.getLastPartOfPath("/v6data/config.dt", 3, false), "");
    EXPECT_EQ(detector.getLastPartOfPath("/v6data/config.dt", 0, false), "");
    EXPECT_EQ(detector.getLastPartOfPath("a/b", 2, false), "");
    EXPECT_EQ(detector.getLastPartOfPath("/a/b", 2, true), "/a/b");
    EXPECT_EQ(ServerSecurityDetector::defaultAttrValues().at("Disabled"), "False");
}

// ---- token-stream fixtures ----

class DetectorFilesTest : public testing::Test {
protected:
    // The token reader keeps state outside the fixture. It is reset on both sides of a test
    // because some tests stop reading in the middle of a file.
    void SetUp() override { token_reset(); }
    void TearDown() override { token_reset(); }

    // Writes a token stream through the project's writer.
    std::string write(const std::string& name, const std::function<void(TokenWriter&)>& body) {
        const std::string path = dir.file(name);
        TokenWriter writer(path.c_str(), true);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
        // returns a string does not allow.
        EXPECT_EQ(writer.getErrorStatus(), nullptr);
        body(writer);
        // The file must be closed before its path is handed out, since the caller reads it at
        // once. A failed close shows here rather than as a puzzling read error later.
        EXPECT_EQ(writer.close(), nullptr);
        return path;
    }

    // Also gives paths for names that were not written, which serve as the missing files.
    TempDir dir;
};

// One entry of an index file. Records are pairs of an identifier and its rights, and an identifier
// may occur more than once.
struct IndexEntry {
    std::string name;
    std::vector<std::pair<std::string, int>> records;  // none: no access control block
    bool emptyBlock = false;                           // a block without records
};

// The entries, then an element that ends the reading unless `more` follows.
void writeIndex(TokenWriter& w, const std::vector<IndexEntry>& entries, bool stringForms = false, bool more = false) {
    // The header has two forms, one with strings and one with numbers. AccessControlListsOfAnIndex
    // writes the first and ChangedAccessControlOfIndexEntries the second, so the reader has to
    // accept both.
    if (stringForms) {
        w.writeStringLn(T_NextIndexString, "00a");
        w.writeStringLn(T_UnclaimedIndex, "");
    } else {
        w.writeIntegerLn(T_NextIndex, 10);
        w.writeIntegerLn(T_Unclaimed, 0);
    }
    for (const IndexEntry& entry : entries) {
        w.writeStringLn(T_Index, entry.name);
        w.writeStringLn(T_TreeType, "F");
        w.writeStringLn(T_Name, "Entry " + entry.name);
        w.writeStringLn(T_Description, "");
        w.writeIntegerLn(T_V6Encoding, 1);
        // An entry without records gets no block unless emptyBlock asks for one. Both cases must
        // read as an entry without access control.
        if (!entry.records.empty() || entry.emptyBlock) {
            TokenWriter::Helper block(w, T_AccessControl);
            for (const auto& record : entry.records) {
                TokenWriter::Helper r(w, T_AccessRecord);
                w.writeStringLn(T_Identifier, record.first);
                w.writeLn(record.second);
            }
            // What follows the records is there for the reader to pass over. None of it may appear
            // in the list it returns, and the nested lock and association lists must not make it
            // lose its place.
            w.writeIntegerLn(T_ImpliedAccess, 1);
            w.writeIntegerLn(T_PartitionMask, 0);
            {
                // Elements end with the scope of their helper. The inner braces close the lock
                // list here, so that the association list becomes its neighbour and not its child.
                TokenWriter::Helper locks(w, T_PartitionLocks);
                TokenWriter::Helper lock(w, T_PartitionLock);
                w.writeLn(std::string("p1"));
            }
            TokenWriter::Helper list(w, T_AssociationList);
            w.writeStringLn(T_Item, "i");
            w.writeStringLn(T_Value, "v");
        }
        w.writeIntegerLn(T_SoftDeleted, 0);
        w.writeIntegerLn(T_Hidden, 0);
    }
    // A Name where an Index is expected ends the reading without an error. With more set, the
    // caller goes on writing entries instead.
    if (!more) w.writeStringLn(T_Name, "not an entry: reading stops here");
}

// The set is ordered, so the text does not depend on the order in which resources were found and
// can be compared directly.
std::string names(const std::set<Resource>& resources) {
    std::string text;
    for (const Resource& r : resources) {
        EXPECT_EQ(r.type, Resource::NODE);
        text += r.name + ";";
    }
    return text;
}

TEST_F(DetectorFilesTest, AccessControlListsOfAnIndex) {
    // A occurs twice in E1, with 3 and then 31, and the later value must win. E2 has no block and
    // E3 an empty one, so only E1 and E4 are in the result.
    const std::string path = write("module.ix", [](TokenWriter& w) {
        writeIndex(w, {{"E1", {{"A", 3}, {"B", 7}, {"A", 31}}}, {"E2", {}}, {"E3", {}, true}, {"E4", {{"C", 1}}}},
                   true);
    });
    const auto acls = detector.readAclsFromIndexFile(path);
    ASSERT_EQ(acls.size(), 2u);
    EXPECT_EQ(acls.at("E1"), (ServerSecurity::AccessControlList{{"A", 31}, {"B", 7}}));
    EXPECT_EQ(acls.at("E4"), (ServerSecurity::AccessControlList{{"C", 1}}));

    // Caught by hand rather than with EXPECT_THROW because the message is checked too: it has to
    // name the file that could not be read.
    try {
        detector.readAclsFromIndexFile(dir.file("absent.ix"));
        ADD_FAILURE() << "a missing index was read";
    } catch (const Message& failure) {
        EXPECT_NE(failure.getEntryText(0).find(dir.file("absent.ix")), std::string::npos);
    }
}

// Only entries whose access control was changed or dropped are reported. E2 lists B with 7 and
// then 1, which reads as 1 and equals the new file, so it is unchanged. E4 has no access control
// on either side.
TEST_F(DetectorFilesTest, ChangedAccessControlOfIndexEntries) {
    const std::string before = write("old.ix", [](TokenWriter& w) {
        writeIndex(w, {{"E1", {{"A", 3}}}, {"E2", {{"B", 7}, {"B", 1}}}, {"E4", {}}, {"E5", {{"C", 1}}}});
    });
    const std::string after = write("new.ix", [](TokenWriter& w) {
        writeIndex(w, {{"E1", {{"A", 31}}}, {"E2", {{"B", 1}}}, {"E3", {{"A", 1}}}, {"E4", {}}});
    });
    const std::string broken = write("broken.ix", [](TokenWriter& w) {
        // A good E1 comes before the faulty E9. It equals the E1 of the old file, yet the table
        // expects E1 to be reported, so a file that fails halfway counts as unreadable as a whole
        // and what was read before the error is not used.
        writeIndex(w, {{"E1", {{"A", 3}}}}, false, true);
        w.writeStringLn(T_Index, "E9");
        w.writeStringLn(T_Name, "TreeType is missing");
    });
    const std::string missing = dir.file("missing.ix");

    struct Case {
        std::string oldPath, newPath;
        const char* reported;
    };
    // An unreadable file must not hide a change. The detector then reports each entry with access
    // control in the file it can read, which may be too many but not too few. If neither can be
    // read, there is nothing to name.
    const Case cases[] = {
        {before, after, "E1;E5;"},       // changed and dropped; new E3 is not reported
        {before, before, ""},            // unchanged
        {before, missing, "E1;E2;E5;"},  // new unreadable: every old entry with access control
        {before, broken, "E1;E2;E5;"},
        {missing, after, "E1;E2;E3;"},   // old unreadable: every new entry with access control
        {broken, after, "E1;E2;E3;"},
        {missing, missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldPath + " -> " + c.newPath);
        EXPECT_EQ(names(detector.getUpdatedResourcesFromIxFiles(c.oldPath, c.newPath)), c.reported);
    }
}

// The contents of a user file for writeUser; the defaults make a readable user of class 2. An
// optional without a value leaves its element out of the file, which is not the same as writing
// false or an empty list.
struct UserFile {
    std::optional<bool> pwMayChange;
    bool emailUpdates = true;
    int userClass = 2;
    bool hasClass = true;
    std::vector<bool> privileges;  // class 4
    std::optional<bool> mayEditRuk;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::optional<std::vector<std::pair<std::string, std::string>>> associations;
};

void writeUser(TokenWriter& w, const UserFile& user) {
    TokenWriter::Helper users(w, T_Users);
    w.writeStringLn(T_FullName, "Alice");
    w.writeStringLn(T_Email, "alice@example.invalid");
    w.writeStringLn(T_Password, "digest");
    w.writeIntegerLn(T_pwLifetime, 90);
    if (user.pwMayChange) w.writeBoolLn(T_pwMayChange, *user.pwMayChange);
    if (user.emailUpdates) w.writeBoolLn(T_EmailUpdates, true);
    w.writeBoolLn(T_Disabled, false);
    if (user.hasClass) w.writeIntegerLn(T_UserClass, user.userClass);
    // The privileges are paired with these names by position. A test may give seven values at
    // most, as an eighth would read past the array; with fewer, the remaining elements are left
    // out.
    const char* const flags[] = {T_mayPartition,      T_mayCreateTopLevelFolders, T_mayArchive,
                                 T_mayOverrideAccessControls, T_mayEditUserList, T_mayEditGroupList,
                                 T_mayManageDatabase};
    for (std::size_t i = 0; i < user.privileges.size(); ++i) w.writeBoolLn(flags[i], user.privileges[i]);
    if (user.mayEditRuk) w.writeBoolLn(T_MayEditRUK, *user.mayEditRuk);
    // This count is not part of the protected data, nor are the name, mail address, password,
    // lifetime and date format. Changing them must not look like a change of rights.
    w.writeIntegerLn(T_numFailedLogins, 2);
    for (const auto& attribute : user.attributes) {
        TokenWriter::Helper a(w, T_Attribute);
        w.writeStringLn(T_Name, attribute.first);
        w.writeStringLn(T_Other, attribute.second);
    }
    w.writeIntegerLn(T_DateFormat, 1);
    if (user.associations) {
        TokenWriter::Helper list(w, T_AssociationList);
        for (const auto& item : *user.associations) {
            w.writeStringLn(T_Item, item.first);
            w.writeStringLn(T_Value, item.second);
        }
    }
}

// The protected data is one text made of items, each written as its length, a colon and its
// content. The plain user reads as 0: for no pwMayChange, 1:2 for the class, 0: for no MayEditRUK,
// 1:1 for one attribute, 8:Disabled and 5:False for that attribute, and 1:0 for no associations.
TEST_F(DetectorFilesTest, ProtectedDataOfUserFiles) {
    int files = 0;
    const auto text = [&](const UserFile& user) {
        return detector.readProtectedDataFromUserFile(
            write("u" + std::to_string(++files) + ".dt", [&](TokenWriter& w) { writeUser(w, user); }));
    };
    const UserFile plain;
    EXPECT_EQ(text(plain), "0:1:20:1:18:Disabled5:False1:0");
    UserFile mayChange;
    mayChange.pwMayChange = true;
    EXPECT_EQ(text(mayChange).substr(0, 6), "1:11:2");

    UserFile manager;
    manager.userClass = 4;
    manager.privileges = {true, false, true, false, true, false, true};
    manager.mayEditRuk = false;
    manager.associations = {{{"role", "admin"}}};
    // After 0: and 1:4 come the seven privileges, 1:1 and 1:0 in turn, and then 1:0 for
    // MayEditRUK. It is written as 1:0 when false and as 0: when absent. The single association
    // ends the text as 1:1, 4:role and 5:admin.
    EXPECT_EQ(text(manager), "0:1:41:11:01:11:01:11:01:11:01:18:Disabled5:False1:14:role5:admin");

    // "Disabled" absent counts as "False"; any other value changes the text.
    UserFile disabledFalse;
    disabledFalse.attributes = {{"Disabled", "False"}};
    UserFile disabledTrue;
    disabledTrue.attributes = {{"Disabled", "True"}};
    EXPECT_EQ(text(disabledFalse), text(plain));
    EXPECT_NE(text(disabledTrue), text(plain));
    // Every attribute shows, and a repeated one keeps its last value.
    UserFile extra;
    extra.attributes = {{"Department", "x"}, {"Department", "y"}};
    UserFile extraY;
    extraY.attributes = {{"Department", "y"}};
    EXPECT_EQ(text(extra), text(extraY));
    EXPECT_NE(text(extraY), text(plain));

    // Different contents whose items, run together, would read the same.
    UserFile class12;
    // Without lengths, an absent flag followed by class 12 and a flag 1 followed by class 2 would
    // both read "12". With them the texts begin 0:2:12 and 1:11:2.
    class12.userClass = 12;
    UserFile class2MayChange;
    class2MayChange.pwMayChange = true;
    EXPECT_NE(text(class12), text(class2MayChange));
    UserFile emptyAndItem;
    emptyAndItem.attributes = {{"Disabled", ""}};
    // The names and values alone would run together as "DisabledTrue" here and in disabledTrue.
    // The lengths show where the empty value stands, and the counts show which items are
    // associations.
    emptyAndItem.associations = {{{"True", ""}}};
    EXPECT_NE(text(emptyAndItem), text(disabledTrue));
    UserFile moved;
    // The same pair, once as an attribute and once as an association. The counts keep them apart:
    // 2 and 0 here, 1 and 1 for the list.
    moved.attributes = {{"Disabled", "False"}, {"a", "b"}};
    UserFile movedToList;
    movedToList.associations = {{{"a", "b"}}};
    EXPECT_NE(text(moved), text(movedToList));
    UserFile emptyList;
    // emplace makes the list present but empty, so its element is written without items. That
    // counts as 0 associations, just like a missing element.
    emptyList.associations.emplace();
    EXPECT_EQ(text(emptyList), text(plain));
}

// Three elements that may not be missing: EmailUpdates, UserClass and, for class 4, the
// privileges. A file without one of them must be refused, not read with a default, unlike
// pwMayChange and MayEditRUK, which may be absent.
TEST_F(DetectorFilesTest, UserFilesThatCannotBeRead) {
    UserFile noEmailUpdates;
    noEmailUpdates.emailUpdates = false;
    UserFile noClass;
    noClass.hasClass = false;
    UserFile managerWithoutFlags;
    managerWithoutFlags.userClass = 4;
    for (const UserFile& user : {noEmailUpdates, noClass, managerWithoutFlags}) {
        // The name is used again in each turn, which works because the file is read before the
        // next one is written.
        const std::string path = write("bad.dt", [&](TokenWriter& w) { writeUser(w, user); });
        try {
            detector.readProtectedDataFromUserFile(path);
            ADD_FAILURE() << "read a user file without a required element";
        } catch (const Message& failure) {
            EXPECT_EQ(failure.getEntryText(0), "Unexpected Token");
        }
    }
    // For a missing file only the type of the exception is checked, as its text is not the one for
    // an unexpected token.
    EXPECT_THROW(detector.readProtectedDataFromUserFile(dir.file("absent.dt")), Message);
}

}  // namespace
