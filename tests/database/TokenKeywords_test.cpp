// The keyword table against the list of the token-stream format: how many
// keywords there are, every text that is not the constant's name without its
// prefix, the texts two constants share, and the end token's identity.
#include "database/ItemVersion.h"
#include "database/TokenKeywords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Pairs the spelling of a constant's identifier with the pointer the constant evaluates to. The
// pointer is kept, not a copy of its text, because the tests below also compare constants by
// address, which a copy would lose.
struct Keyword {
    std::string name;
    const char* constant;
};

// Every keyword constant: the table, then the two of the version file.
std::vector<Keyword> allKeywords() {
    // Each TOLVA_KEYWORD entry of the .def file becomes one initialiser: #name gives the
    // identifier as text, name the constant itself. The macro's text argument is dropped, so the
    // tests see what the constant really holds and not what the table says it should hold. The
    // macro must be defined before the include, and is undefined afterwards so that it cannot
    // reach later code.
    std::vector<Keyword> keywords = {
#define TOLVA_KEYWORD(name, text) {#name, name},
#include "database/TokenKeywords.def"
#undef TOLVA_KEYWORD
    };
    // These two must stay last, because CountsAndUniqueness cuts off the final two entries when it
    // counts prefixes. Their names keep the qualifier, so ItemVersion::T_Sequence does not clash
    // with the table's T_Sequence in the check for names listed twice.
    keywords.push_back({"ItemVersion::T_ServerTimeStamp", ItemVersion::T_ServerTimeStamp});
    keywords.push_back({"ItemVersion::T_Sequence", ItemVersion::T_Sequence});
    return keywords;
}

// A text shorter than the prefix gives false and does not throw, because compare() cuts its range
// to the characters present: "T" against "T_" is simply unequal.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The constant's name without "ItemVersion::", "T_" or "Tag_".
std::string nameWithoutPrefix(std::string name) {
    // The qualifier has to go first, since the two tests after it look at the start of the name:
    // "ItemVersion::T_Sequence" becomes "T_Sequence" here and "Sequence" below.
    if (startsWith(name, "ItemVersion::")) name.erase(0, std::strlen("ItemVersion::"));
    // At most one of the two prefixes is removed, and their order does not matter because "Tag_"
    // does not begin with "T_". T_TitleEvery gives "TitleEvery", so its real text "TitleEveryPage"
    // needs an entry in the list below.
    if (startsWith(name, "Tag_")) return name.substr(4);
    if (startsWith(name, "T_")) return name.substr(2);
    return name;
}

// The constant is the look-up key, by address, and the text is what it must read. Keying by
// address lets constants with equal texts be treated apart: T_Absno needs an entry for "AbsNo",
// while T_AbsNo follows the plain rule and needs none.
struct ExpectedText {
    const char* constant;
    const char* text;
};

// Constants whose text is not their name without the prefix.
const ExpectedText textsOtherThanName[] = {
        {T_URI, "UriType"},
        {T_TextVersion5, "T_TextVersion5"},
        {T_StringValue, "T_StringValue"},
        {T_PlainTextChars, "T_PlainTextChars"},
        {T_PlainTextSymbols, "T_PlainTextSymbols"},
        {T_PlainTextUnicode, "T_PlainTextUnicode"},
        {T_EndToken, ">"},
        {T_ShowDeleted, "Deleted"},
        {T_ToolTipsDisp, "ToolTips"},
        {T_ShowTables, "Tables"},
        {T_ShowPictures, "Pictures"},
        {T_DiscussionLayoutRUK, "T_DiscussionLayoutRUK"},
        {T_DiscussionIndicatorRUK, "T_DiscussionIndicatorRUK"},
        {T_Info_Text, "DoInfoAsText"},
        {T_DeletedBy, "Deleted By"},
        {T_DeletedOn, "Deleted On"},
        {T_Absno, "AbsNo"},
        {T_PasswdProt, "PasswdProtected"},
        {T_Access_Def, "AccessDef"},
        {T_Access_Val, "AccessVal"},
        {T_HF, "HeadersFooters"},
        {T_TitleEvery, "TitleEveryPage"},
        {T_BreakAt, "BreakAtLevel"},
        {T_ServPort, "ServerPort"},
        {T_ServHost, "ServerHost"},
        {T_PartDef, "Partdef"},
        {T_ARType, "AR_Type"},
        {T_ARIndex, "AR_Index"},
        {T_AROriginalIndex, "AR_OrigionalIndex"},
        {T_ARComponent, "T_ARComponent"},
        {T_ARComment, "T_ARComment"},
        {T_ARNumberOfFiles, "T_ARNumberOfFiles"},
        {T_MaxFailedLogins, "MaxFailLogins"},
        {T_numFailedLogins, "NumFailures"},
        {T_mayPartition, "MayPartition"},
        {T_mayCreateTopLevelFolders, "MayCreateTopLevelFolders"},
        {T_mayArchive, "MayArchive"},
        {T_mayOverrideAccessControls, "MayOverrideAccessControls"},
        {T_mayEditUserList, "MayEditUserList"},
        {T_mayEditGroupList, "MayEditGroupList"},
        {T_mayManageDatabase, "MayManageDatabase"},
        {T_DefaultLinkModCreationDisabled, "DefaultLinkModCreationAllowed"},
        {T_True, "true"},
        {T_False, "false"},
        {Tag_MessageOfTheDayOptionEnabled, "MesssageOptionEnabled"},
        {Tag_ModuleForms, "TagModuleForms"},
        {T_NotEqual, "NEQ"},
        {T_GreaterThanEqual, "GTE"},
        {T_LessThanEqual, "LTE"},
        {T_GreaterThan, "GT"},
        {T_LessThan, "LT"},
        {Tag_RukRefreshDelta, "RefreshDelta"},
        {Tag_RukManualRefresh, "ManualRefresh"},
        {Tag_RukTraceColumn, "TraceColumn"},
        {Tag_Show, "_Show"},
        {Tag_Image, "_Image"},
        {Tag_Title, "_Title"},
        {Tag_BodyText, "_BodyText"},
        {Tag_Label, "_Label"},
        {Tag_URL, "_URL"},
        {Tag_LinkLabel, "_LinkLabel"},
        {Tag_LinkImage, "_LinkImage"},
        {Tag_LinkURL, "_LinkURL"},
        {Tag_Name, "_Name"},
        {Tag_RootServicesUri, "_RootServicesUri"},
        {Tag_ConsumerKey, "_ConsumerKey"},
        {Tag_SharedSecret, "_SharedSecret"},
        {Tag_Trusted, "_Trusted"},
        {Tag_Approved, "_Approved"},
        {Tag_AutoLinkQuery, "_AutoLinkQuery"},
        {Tag_StartingPointUri, "_StartingPointUri"},
        {Tag_ConfigurationPickerURL, "_ConfigurationPickerURL"},
        {Tag_OslcVersion, "_OslcVersion"},
        {Tag_SupportOSLCSimpleQuery, "_SupportOSLCSimpleQuery"},
        {Tag_GlobalConfigurationAware, "_GlobalConfigurationAware"},
        {Tag_OAuthDomain, "_OAuthDomain"},
        {Tag_Size, "_SizeL"},
        {Tag_ServerRootServicesUri, "_ServerRootServicesUri"},
        {Tag_Uri, "_URI"},
        {Tag_ServiceTypeUri, "_ServiceTypeURI"},
        {Tag_OldName, "_OldName"},
        {Tag_NewName, "_NewName"},
        {Tag_Created, "_Created"},
        {Tag_QualifiedName, "_QualifiedName"},
        {Tag_XmlNamespaceUri, "_XmlNamespaceUri"},
        {Tag_XmlNamespacePrefix, "_XmlNamespacePrefix"},
        {Tag_MediaType, "_MediaType"},
        {Tag_CatalogElementName, "_CatalogElementName"},
        {Tag_ReferenceContainerElementName, "_ReferenceContainerElementName"},
        {Tag_NameGlobalizedKey, "_NameGlobalizedKey"},
        {Tag_ReverseNameGlobalizedKey, "_ReverseNameGlobalizedKey"},
        {Tag_NameGlobalizedBundleName, "_NameGlobalizedBundleName"},
        {Tag_CreationSupported, "_CreationSupported"},
        {Tag_ReverseName, "_ReverseName"},
        {T_InitialiseRelationalStore, "IRS"},
        {T_UpdateRelationalStore, "URS"},
        {T_DiscussionDeleted, "IsDiscussionDeleted"},
        {T_RIF_DataView, "RIF_Data_View"},
        {T_RIF_DDCView, "RIF_DDC_View"},
        {T_RIF_DDCScope, "RIF_DDC_Scope"},
        {T_RIF_DataDefPlatinum, "RIF_Data_Def"},
        {T_RIF_DataDef, "RIF_Data_Def_V2"},
        {T_RIF_DataDefViews, "RIF_Data_Def_V2_Views"},
        {T_RIF_Migration_DataDef, "RIF_Migration_Data_Def_V2"},
        {T_RIF_Migration_DataDefViews, "RIF_Migration_Data_Def_V2_Views"},
        {T_RIF_DataVer, "RIF_Data_Version"},
        {T_RIFID, "RIF_ID"},
        {T_RIF_ProjDef, "RIF_Proj_Def"},
        {T_RIF_DDCVersion, "RIF_DDC_Version"},
        {T_RIF_DDCDescription, "RIF_DDC_Desc"},
        {T_RIF_CreatedLocally, "RIF_Created_Locally"},
        {T_RIFMergeCompleted, "RIFMergecompleted"},
        {T_RIFMergeDisabled, "RIFMergedisabled"},
        {Tag_ComposerId, "ComposerID"},
        {T_LinkMigrationCommand, "LinksToMigrateQuery"},
        {T_WorkingGCUrl, "workingGCUrl"},
};

TEST(TokenKeywords, CountsAndUniqueness) {
    const auto keywords = allKeywords();
    // The total is 608 "T_" names, 104 "Tag_" names and the two of the version file. Since the
    // three add up to exactly 714, no table name can lack a prefix. A keyword added to the table
    // needs this total and the count for its prefix raised together.
    EXPECT_EQ(keywords.size(), 714u);

    // Stops before the two ItemVersion entries, so the counts cover the table alone.
    const auto tableEnd = keywords.end() - 2;
    EXPECT_EQ(std::count_if(keywords.begin(), tableEnd, [](const Keyword& k) { return startsWith(k.name, "T_"); }),
              608);
    EXPECT_EQ(std::count_if(keywords.begin(), tableEnd, [](const Keyword& k) { return startsWith(k.name, "Tag_"); }),
              104);

    std::set<std::string> names;
    // A set of pointers is ordered by address, not by text. T_RUK and Tag_RUK both read "RUK" and
    // still pass, as long as each has storage of its own; making one an alias of the other would
    // fail here.
    std::set<const char*> pointers;
    for (const auto& k : keywords) {
        EXPECT_TRUE(names.insert(k.name).second) << k.name << " is listed twice";
        EXPECT_TRUE(pointers.insert(k.constant).second) << k.name << " shares its storage";
    }
}

TEST(TokenKeywords, EveryTextIsTheNameUnlessListedOtherwise) {
    // The keys compare as addresses, so a look-up finds an entry only for that very constant,
    // never for another with the same text.
    std::map<const char*, const char*> exceptions;
    for (const auto& e : textsOtherThanName) exceptions[e.constant] = e.text;
    // A constant listed twice would overwrite its first entry and leave the map short, so the size
    // also catches duplicates. Adding or removing an exception means changing this number. The
    // assertion ends the test, because the loop below would otherwise judge keywords against a
    // wrong list.
    ASSERT_EQ(exceptions.size(), 116u);

    for (const auto& k : allKeywords()) {
        const auto exception = exceptions.find(k.constant);
        if (exception != exceptions.end()) {
            // Both sides are C strings in different storage, so the characters must be compared;
            // EXPECT_EQ would compare the two addresses and fail.
            EXPECT_STREQ(k.constant, exception->second) << k.name;
        } else {
            // The right side is a std::string, so this equality compares text although the left
            // side is a pointer.
            EXPECT_EQ(k.constant, nameWithoutPrefix(k.name)) << k.name;
        }
    }
    // The loop has already covered these two through nameWithoutPrefix; spelling the texts out
    // checks them without relying on that helper.
    EXPECT_STREQ(ItemVersion::T_ServerTimeStamp, "ServerTimeStamp");
    EXPECT_STREQ(ItemVersion::T_Sequence, "Sequence");
}

TEST(TokenKeywords, SharedTextsAndTextsWithBlanks) {
    // Here the key is a std::string, so constants group by content, whatever their addresses. Each
    // group keeps the order of allKeywords().
    std::map<std::string, std::vector<std::string>> constantsByText;
    for (const auto& k : allKeywords()) constantsByText[k.constant].push_back(k.name);

    std::map<std::string, std::vector<std::string>> shared;
    std::vector<std::string> withBlank;
    for (const auto& [text, constants] : constantsByText) {
        // A text with a single constant is the normal case and is left out; only groups of two or
        // more are kept for the comparison.
        if (constants.size() > 1) shared[text] = constants;
        if (text.find(' ') != std::string::npos) withBlank.push_back(text);
    }
    using V = std::vector<std::string>;
    // The order inside each pair matters, because vectors compare element by element. "Deleted"
    // expects T_ShowDeleted before T_Deleted, as the table lists them, and the ItemVersion name
    // comes last because it is appended after the table. Swapping two such table entries fails
    // this test even though no text changes.
    const std::map<std::string, V> expected = {
        {"RUK", V{"T_RUK", "Tag_RUK"}},
        {"Deleted", V{"T_ShowDeleted", "T_Deleted"}},
        {"AbsNo", V{"T_Absno", "T_AbsNo"}},
        {"Description", V{"T_Description", "Tag_Description"}},
        {"ExternalLinks", V{"Tag_ExternalLinks", "T_ExternalLinks"}},
        {"Sequence", V{"T_Sequence", "ItemVersion::T_Sequence"}},
    };
    // Whole maps are compared, so a new shared text fails as surely as a lost one.
    EXPECT_EQ(shared, expected);
    // The texts arrive in the map's sorted order, so "Deleted By" precedes "Deleted On" wherever
    // the table puts them.
    EXPECT_THAT(withBlank, ::testing::ElementsAre("Deleted By", "Deleted On"));
}

TEST(TokenKeywords, EndTokenIsKnownByIdentity) {
    // A static array has an address of its own, so it stands for a string that reads like the end
    // token without being it.
    static const char privateEndToken[] = ">";
    EXPECT_STREQ(T_EndToken, ">");
    // EXPECT_NE on pointers compares addresses. Code that tests for the end token by address can
    // therefore tell it from a value that merely reads ">".
    EXPECT_NE(T_EndToken, privateEndToken);
    // Equal literals may share storage, so this also requires the constant to be distinct from the
    // plain literal used here. The cast makes the operand a pointer instead of an array.
    EXPECT_NE(T_EndToken, static_cast<const char*>(">"));

    // No other constant carries the end token's text.
    for (const auto& k : allKeywords()) {
        // The end token itself is skipped by address and the others are checked by text; skipping
        // by text would hide the very duplicate this loop looks for.
        if (k.constant != T_EndToken) {
            EXPECT_STRNE(k.constant, ">") << k.name;
        }
    }
}

// The keywords the server reads and writes itself. Naming them here makes a
// misspelt constant fail to build; each must be one of the table's.
TEST(TokenKeywords, KeywordsTheServerUsesAreInTheTable) {
    // Some constants, such as T_Date and T_Name, appear under several headings. That is harmless,
    // since each entry is only looked up.
    const char* const used[] = {
        // Element end
        T_EndToken,
        // Settings file
        T_OptionName, T_OptionVal,
        // Administrator password record
        T_AdmPass, T_AdmPassNewCrypt, T_AdmPassHash, T_AdmPassSeed,
        // Data-directory claim
        T_ServPort, T_ServHost, T_Date,
        // Tree-lock files
        T_Lock, T_Username, T_Date, T_Hostname, T_Shared, T_Identifier, T_Info, T_ConnId, T_Number,
        // Version files
        ItemVersion::T_ServerTimeStamp, ItemVersion::T_Sequence,
        // User, group and access files
        T_TreeType, T_SoftDeleted, T_Index, T_NextIndex, T_Unclaimed, T_NextIndexString,
        T_UnclaimedIndex, T_Hidden, T_Attribute, T_Date, T_Name, T_Description, T_Password, T_Other,
        T_Identifier, T_Users, T_FullName, T_Email, T_Address, T_Telephone, T_pwLifetime,
        T_pwMinLength, T_pwMayChange, T_EmailUpdates, T_numFailedLogins, T_Disabled, T_UserClass,
        T_mayPartition, T_mayCreateTopLevelFolders, T_mayArchive, T_mayOverrideAccessControls,
        T_mayEditUserList, T_mayEditGroupList, T_mayManageDatabase, T_MayEditRUK, T_DateFormat,
        T_Value, T_AccessControl, T_AccessRecord, T_ImpliedAccess, T_PartitionMask,
        T_PartitionLocks, T_PartitionLock, T_AssociationList, T_Item, T_V6Encoding,
        // Data change notification requests
        T_Name, T_LinkChanges, T_WorkingSet, T_ViewChanges, T_Directory, T_Uri, T_DcnMessages,
        T_DcnContainer, T_DcnModuleSave, T_User, T_DcnAbsnos, T_DcnConfigurationContexts,
        T_ConfigContexts,
        // Relational commands and results
        T_Uri, T_And, T_Or, T_Not, T_FullName, T_Status, T_Like, T_Equal, T_NotEqual,
        T_GreaterThanEqual, T_LessThanEqual, T_GreaterThan, T_LessThan, T_Expression, T_Field,
        T_Error, T_ErrorString, T_ErrorCode, T_InitialiseRelationalStore, T_DataVersion,
        T_VerifyOnly, T_Discussion, T_Comment, T_CreateDiscussion, T_AddComment, T_ModuleIndex,
        T_AbsNo, T_ModificationTimestamp, T_ObjectTimestamp, T_Summary, T_UserId, T_UserName,
        T_Text, T_BaselineIndex, T_WasCurrent, T_DiscussionId, T_SequenceNumber,
        T_LeaveDiscussionOpen, T_ToOpenDiscussion, T_RelationalId, T_CreateUserName,
        T_CreateFullName, T_CreateUserId, T_CreateModificationTimestamp, T_CreateObjectTimestamp,
        T_LastUserName, T_LastFullName, T_LastUserId, T_LastModificationTimestamp,
        T_LastObjectTimestamp, T_VersionIndex, T_FirstVersion, T_LastVersion, T_NextSequenceNumber,
        T_ParentRelationalId, T_ParentSequenceNumber, T_DiscussionExternalId, T_CommentExternalId,
        T_DiscussionFilter, T_FilteredDiscussion, T_DeleteDiscussion, T_DiscussionDeleted,
    };
    // The set holds addresses and includes the two version constants, because allKeywords()
    // appends them.
    std::set<const char*> table;
    for (const auto& k : allKeywords()) table.insert(k.constant);
    // A set counts 0 or 1, so 1 means this exact constant is present. Another constant with the
    // same text does not satisfy it: T_AbsNo is not found through T_Absno.
    for (const char* keyword : used) EXPECT_EQ(table.count(keyword), 1u) << keyword;
}

}  // namespace
