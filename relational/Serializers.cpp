// The answer's element layouts, each one table of (value name, kind, key)
// used for writing and for reading back.
#include "relational/Serializers.h"

#include "database/TokenKeywords.h"
#include "general/Assertions.h"
#include "general/Buffer.h"
#include "relational/RelationalMessages.h"
#include "relational/StoreSchema.h"

#include <climits>
#include <cstdlib>

namespace relationaldb {

namespace {

// Turns row maps into answer elements and back, driven by tables that pair each value's name and
// kind with its row-map key. A save opens the element and walks its table through saveValues; the
// matching load expects the same element and walks the same table through loadValues, so both
// sides share one order. Row maps hold text throughout, and integers are converted at the writer
// and reader calls. When a key is missing on writing, the value's name is reported as a failed
// assertion and the walk continues with the next value.
void reportMissing(const char* name, unsigned line) {
    std::string text;
    StringSprl(text, Assert_ValueNotFound__s_Mess_EN_PRIVATE, name);
    zek_assert_fn(text.c_str(), __FILE__, line);
}

}  // namespace

void Serializer::writeString(const char* name, GenericWriter::AutoPtr& writer, const std::string& key,
                             const RowMap& row) {
    auto found = row.find(key);
    // The line passed on lies in this method, so the log tells a missing string from a missing
    // integer, and the name says which value it was.
    if (found == row.end()) return reportMissing(name, __LINE__);
    writer->writeString(name, found->second);
}

void Serializer::writeInteger(const char* name, GenericWriter::AutoPtr& writer, const std::string& key,
                              const RowMap& row) {
    auto found = row.find(key);
    if (found == row.end()) return reportMissing(name, __LINE__);
    writer->writeInteger(name, toInteger(found->second));
}

void Serializer::readString(const char* name, GenericReader::AutoPtr& reader, const std::string& key, RowMap& row) {
    // Held in a variable so that the value's scope lasts until its content has been read; as a
    // temporary it would end with this statement.
    auto element = reader->expectToken(name);
    row[key] = reader->readString();
}

void Serializer::readInteger(const char* name, GenericReader::AutoPtr& reader, const std::string& key,
                             RowMap& row) {
    auto element = reader->expectToken(name);
    // Stored as decimal text again, the form writeInteger expects. The spelling is not kept: a
    // column text of "007" is written as 7 and comes back as "7".
    row[key] = toString(reader->readInteger());
}

std::string Serializer::toString(int value) { return std::to_string(value); }

int Serializer::toInteger(const std::string& text) {
    // Parsed in 64 bits so that values beyond int can be seen and clamped: "3000000000" gives
    // 2147483647. Text beyond even that range is held by strtoll at its own limits and then
    // clamped in the same way.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

namespace {

enum class Kind { Integer, String };

// One row of a layout table. It stores the addresses of the constants, not their strings, and
// these are followed at each save or load, so filling a table does not depend on the constants of
// another source file being initialised first.
struct Value {
    const char* const* name;  // the keyword constant
    Kind kind;
    const char* const* key;   // the store column constant
};

// Writes the values in table order, so moving a table row changes the order clients meet. The
// array's length is deduced, and a new row needs no count adjusted.
template <std::size_t N>
void saveValues(GenericWriter::AutoPtr& writer, const RowMap& row, const Value (&values)[N]) {
    for (const Value& value : values) {
        if (value.kind == Kind::Integer) {
            Serializer::writeInteger(*value.name, writer, *value.key, row);
        } else {
            Serializer::writeString(*value.name, writer, *value.key, row);
        }
    }
}

// Asks for every value of the table in order, including one that a save may have left out. If the
// reader throws midway, the values read before it stay in the row map.
template <std::size_t N>
void loadValues(GenericReader::AutoPtr& reader, RowMap& row, const Value (&values)[N]) {
    for (const Value& value : values) {
        if (value.kind == Kind::Integer) {
            Serializer::readInteger(*value.name, reader, *value.key, row);
        } else {
            Serializer::readString(*value.name, reader, *value.key, row);
        }
    }
}

constexpr Kind I = Kind::Integer;
constexpr Kind S = Kind::String;

const Value errorValues[] = {
    {&T_ErrorString, S, &COMMAND_ERRORSTRING},
    {&T_ErrorCode, I, &COMMAND_ERRORCODE},
};

}  // namespace

void ErrorSerializer::save(GenericWriter::AutoPtr& writer, const RowMap& row) {
    // The variable keeps the element open while the values are written and closes it on return.
    // Without it the element would end at once and the values would land outside it.
    auto element = writer->write(T_Error);
    saveValues(writer, row, errorValues);
}

void ErrorSerializer::load(GenericReader::AutoPtr& reader, RowMap& row) {
    auto element = reader->expectToken(T_Error);
    loadValues(reader, row, errorValues);
}

}  // namespace relationaldb

namespace discussion {

using namespace relationaldb;

namespace {

// The module index and the discussion's external id are columns of the object-discussion table, so
// a query for comments has to join that table. Result columns must carry exactly these key names,
// or their values are reported missing.
const Value commentValues[] = {
    {&T_RelationalId, I, &COMMENT_FIELD_ID},
    {&T_CommentExternalId, S, &COMMENT_FIELD_EXTERNALID},
    {&T_Text, S, &COMMENT_FIELD_TEXT},
    {&T_ModuleIndex, S, &OD_FIELD_MODULEINDEX},
    {&T_VersionIndex, S, &COMMENT_FIELD_VERSIONINDEX},
    {&T_WasCurrent, I, &COMMENT_FIELD_WASCURRENT},
    {&T_UserName, S, &COMMENT_FIELD_CREATEDBYUSERNAME},
    {&T_FullName, S, &COMMENT_FIELD_CREATEDBYFULLNAME},
    {&T_UserId, S, &COMMENT_FIELD_CREATEDBYID},
    {&T_ModificationTimestamp, I, &COMMENT_FIELD_CREATEDON},
    {&T_ObjectTimestamp, I, &COMMENT_FIELD_CREATEDOBJECTTIMESTAMP},
    {&T_DiscussionId, I, &COMMENT_FIELD_DISCUSSIONID},
    {&T_DiscussionExternalId, S, &OD_FIELD_EXTERNALID},
    {&T_SequenceNumber, I, &COMMENT_FIELD_SEQUENCENUMBER},
    {&T_LeaveDiscussionOpen, I, &COMMENT_FIELD_LEAVEDISCUSSIONOPEN},
};

// Joins a discussion's own columns with three from the object-discussion table: module index,
// number and external id. The archive columns of the discussion table have no value here, so
// clients do not see them.
const Value discussionValues[] = {
    {&T_RelationalId, I, &FIELD_ID},
    {&T_Summary, S, &FIELD_SUMMARY},
    {&T_CreateUserName, S, &FIELD_CREATEDBYUSERNAME},
    {&T_CreateFullName, S, &FIELD_CREATEDBYFULLNAME},
    {&T_CreateUserId, S, &FIELD_CREATEDBYID},
    {&T_CreateModificationTimestamp, I, &FIELD_CREATEDON},
    {&T_CreateObjectTimestamp, I, &FIELD_CREATEDOBJECTTIMESTAMP},
    {&T_LastUserName, S, &FIELD_LASTMODIFIEDBYUSERNAME},
    {&T_LastFullName, S, &FIELD_LASTMODIFIEDBYFULLNAME},
    {&T_LastUserId, S, &FIELD_LASTMODIFIEDBYID},
    {&T_LastModificationTimestamp, I, &FIELD_LASTMODIFIEDON},
    {&T_LastObjectTimestamp, I, &FIELD_LASTMODIFIEDOBJECTTIMESTAMP},
    {&T_FirstVersion, S, &FIELD_FIRSTVERSIONINDEX},
    {&T_LastVersion, S, &FIELD_LASTVERSIONINDEX},
    {&T_NextSequenceNumber, I, &FIELD_NEXTCOMMENTSEQUENCENUMBER},
    {&T_Status, I, &FIELD_STATUS},
    {&T_ParentRelationalId, I, &FIELD_PARENTCOMMENTDISCUSSIONID},
    {&T_ParentSequenceNumber, I, &FIELD_PARENTCOMMENTSEQUENCENUMBER},
    {&T_ModuleIndex, S, &OD_FIELD_MODULEINDEX},
    {&T_AbsNo, I, &OD_FIELD_ABSNO},
    {&T_DiscussionExternalId, S, &OD_FIELD_EXTERNALID},
};

// Carries no module index, so a reader that needs the module must know it from elsewhere.
const Value filteredValues[] = {
    {&T_AbsNo, I, &OD_FIELD_ABSNO},
    {&T_DiscussionExternalId, S, &OD_FIELD_EXTERNALID},
};

}  // namespace

// Unlike a discussion, the comment is closed on return, so nothing can be nested in it afterwards.
void CommentSerializer::save(GenericWriter::AutoPtr& writer, const RowMap& row) {
    auto element = writer->write(T_Comment);
    saveValues(writer, row, commentValues);
}

void CommentSerializer::load(GenericReader::AutoPtr& reader, RowMap& row) {
    auto element = reader->expectToken(T_Comment);
    loadValues(reader, row, commentValues);
}

std::unique_ptr<GenericWriter::Helper> DiscussionSerializer::save(GenericWriter::AutoPtr& writer, const RowMap& row) {
    auto element = writer->write(T_Discussion);
    saveValues(writer, row, discussionValues);
    // Handing the scope to the caller lets further elements be written inside the discussion. A
    // caller that drops the result closes the element right after its own values; one that holds
    // it too long nests the next discussion in this one.
    return element;
}

std::unique_ptr<GenericReader::Helper> DiscussionSerializer::load(GenericReader::AutoPtr& reader, RowMap& row) {
    auto element = reader->expectToken(T_Discussion);
    loadValues(reader, row, discussionValues);
    // While the caller holds this scope, it can read what follows the discussion's own values
    // inside the same element.
    return element;
}

void FilteredDiscussionSerializer::save(GenericWriter::AutoPtr& writer, const RowMap& row) {
    auto element = writer->write(T_FilteredDiscussion);
    saveValues(writer, row, filteredValues);
}

void FilteredDiscussionSerializer::load(GenericReader::AutoPtr& reader, RowMap& row) {
    auto element = reader->expectToken(T_FilteredDiscussion);
    loadValues(reader, row, filteredValues);
}

}  // namespace discussion
