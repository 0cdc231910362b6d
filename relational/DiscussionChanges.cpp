// Creating discussions, adding comments and deleting discussions.
#include "relational/DiscussionChanges.h"

#include "database/TokenKeywords.h"
#include "general/Buffer.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "general/XmlEscape.h"
#include "relational/DiscussionTokenisers.h"
#include "relational/Query.h"
#include "relational/RelationalMessages.h"
#include "relational/StoreSchema.h"
#include "relational/SystemCommand.h"
#include "security/DataChangeNotifications.h"
#include "security/SecurityMessages.h"

#include <cctype>
#include <cstdlib>

namespace discussion {

using relationaldb::Command;
using relationaldb::Query;

namespace {

// Both limits count bytes, not characters, so text with multi-byte characters is cut after fewer
// than 90 characters.
constexpr std::size_t SummaryBytes = 90;
// Compared with the index of the cut mark, which is itself kept: a mark at index 31 gives a
// summary of 32 bytes, and one at index 30 is rejected as too short.
constexpr std::size_t SummaryShortestCut = 31;

// Makes the quoted literal, quotes included, so the statements below add none: O'Brien becomes
// 'O''Brien', and an empty value becomes '' rather than nothing.
std::string S(const std::string& value) { return Command::safeSql(value); }
std::string N(int64_t value) { return std::to_string(value); }
std::string column(const char* table, const char* name) { return std::string(table) + "." + name; }

// A separator is added only when something is already in the text, so the first part must not be
// empty: "" and "a" would give "a" with no separator. The value lists below meet this because an
// empty string has already become the two quotes of its literal.
std::string joined(std::initializer_list<std::string> parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

bool readFlag(GenericReader& reader, const char* keyword) { return reader.expectInteger(keyword) > 0; }

// Sends "<dcmessage>" + element + "</dcmessage>" when notifications are on.
void announce(const std::string& element) {
    if (!DataChangeNotifications::areDcnsEnabled()) return;
    DataChangeNotifications::sendDcn(std::string(String_DCN_Message_Open_Mess_EN_PRIVATE) + element +
                                     String_DCN_Message_Close_Mess_EN_PRIVATE);
}

// The twelve columns of a comment insert, in their order.
std::string commentColumns() {
    // Values are matched to these columns by position alone. The VALUES list in
    // CreateDiscussionCommand::executeSql and the SELECT list in AddCommentCommand::insertSql must
    // both change with this list, or values land in the wrong columns.
    return joined({COMMENT_FIELD_EXTERNALID, COMMENT_FIELD_TEXT, COMMENT_FIELD_VERSIONINDEX, COMMENT_FIELD_WASCURRENT,
                   COMMENT_FIELD_CREATEDBYID, COMMENT_FIELD_CREATEDBYUSERNAME, COMMENT_FIELD_CREATEDBYFULLNAME,
                   COMMENT_FIELD_CREATEDON, COMMENT_FIELD_CREATEDOBJECTTIMESTAMP, COMMENT_FIELD_DISCUSSIONID,
                   COMMENT_FIELD_SEQUENCENUMBER, COMMENT_FIELD_LEAVEDISCUSSIONOPEN},
                  ",");
}

// A comment row and its discussion's object columns, by the comment's id;
// `objectColumns` in the order the caller reads them.
std::string commentReadBack(const std::string& objectColumns, int commentId) {
    // The object columns come first and all columns of the comment follow. The inner join returns
    // nothing for a comment whose discussion has no link row, so the link has to exist before this
    // runs.
    return "SELECT " + objectColumns + "," + TABLE_COMMENT + ".* FROM " + TABLE_COMMENT + " INNER JOIN " +
           TABLE_OBJECTDISCUSSION + " ON " + column(TABLE_OBJECTDISCUSSION, OD_FIELD_DISCUSSIONID) + " = " +
           column(TABLE_COMMENT, COMMENT_FIELD_DISCUSSIONID) + " WHERE " + column(TABLE_COMMENT, COMMENT_FIELD_ID) +
           " = " + N(commentId) + ";";
}

}  // namespace

// Tries the candidates in order and returns the first that fits: the given summary, the whole
// text, a cut at a mark, a cut at 90 bytes. A text of exactly 90 bytes is still returned whole.
std::string summaryOf(const std::string& summary, const std::string& text) {
    if (!summary.empty()) return summary;
    if (text.size() <= SummaryBytes) return text;
    std::string head = text.substr(0, SummaryBytes);
    std::string::size_type cut = head.find_last_of(".,!?");
    // Blanks are considered only when the first 90 bytes hold no punctuation at all. With a comma
    // at index 10 and a blank at index 80, the cut stays at 10, fails the length test below, and
    // the text is cut at 90 bytes instead.
    if (cut == std::string::npos) cut = head.find_last_of(' ');
    // Adding 1 keeps the mark itself: a full stop at index 40 gives 41 bytes. A cut at a blank
    // keeps that blank at the end of the summary.
    if (cut != std::string::npos && cut >= SummaryShortestCut) return head.substr(0, cut + 1);
    // Back to the first byte of a character the cut would split.
    std::size_t length = SummaryBytes;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    // The loop looks at the first byte left out, which exists because the text is longer than 90
    // bytes here. If a three-byte character fills bytes 88 to 90, bytes 90 and 89 are continuation
    // bytes and 88 is not, so the result is 88 bytes long.
    return text.substr(0, length);
}

// ---- CreateDiscussion ----

CreateDiscussionCommand::CreateDiscussionCommand(GenericReader& reader) {
    // The reads follow the order of the token form, not that of the member declarations. Moving
    // one changes what the command accepts, so toToken has to move with it.
    uri = reader.expectString(T_Uri);
    moduleIndex = reader.expectString(T_ModuleIndex);
    absNo = reader.expectInteger(T_AbsNo);
    discussionExternalId = reader.expectString(T_DiscussionExternalId);
    commentExternalId = reader.expectString(T_CommentExternalId);
    objectTimestamp = reader.expectInteger(T_ObjectTimestamp);
    summary = reader.expectString(T_Summary);
    userId = reader.expectString(T_UserId);
    userName = reader.expectString(T_UserName);
    fullName = reader.expectString(T_FullName);
    text = reader.expectString(T_Text);
    baselineIndex = reader.expectString(T_BaselineIndex);
    wasCurrent = readFlag(reader, T_WasCurrent);
}

void CreateDiscussionCommand::toToken(GenericWriter& writer) const {
    // The result of write is kept in a named variable so that it lives until all the values below
    // have been written; as a temporary it would be destroyed before the first of them.
    auto element = writer.write(T_CreateDiscussion);
    writer.writeString(T_Uri, uri);
    writer.writeString(T_ModuleIndex, moduleIndex);
    writer.writeInteger(T_AbsNo, absNo);
    writer.writeString(T_DiscussionExternalId, discussionExternalId);
    writer.writeString(T_CommentExternalId, commentExternalId);
    writer.writeInteger(T_ObjectTimestamp, objectTimestamp);
    writer.writeString(T_Summary, summary);
    writer.writeString(T_UserId, userId);
    writer.writeString(T_UserName, userName);
    writer.writeString(T_FullName, fullName);
    writer.writeString(T_Text, text);
    writer.writeString(T_BaselineIndex, baselineIndex);
    // Flags are written as 1 or 0, whatever positive number set them: a flag read from 5 goes out
    // as 1 and reads back as set.
    writer.writeInteger(T_WasCurrent, wasCurrent ? 1 : 0);
}

Message CreateDiscussionCommand::executeSql(Query* query) const {
    // Each step below runs only while `result` is a success, so the first failure is what the
    // caller gets. The commit is then skipped, and the transaction object is destroyed uncommitted
    // on return.
    std::unique_ptr<Query::Transaction> transaction = query->beginTransaction();
    // One reading serves both inserts, so the discussion and its first comment carry the same
    // creation time.
    const int64_t now = ServerTime::timestamp();

    int discussionRow = 0;
    // The ten columns and ten values pair up by position. The status is set to 1, the value
    // insertSql looks for when ToOpenDiscussion is set, so a new discussion counts as open. The id
    // returned in `discussionRow` ties the link, the comment and the read-back to this row.
    Message result = query->executeInsertSql(
        std::string("INSERT INTO ") + TABLE_DISCUSSION + "(" +
            joined({FIELD_SUMMARY, FIELD_CREATEDBYID, FIELD_CREATEDBYUSERNAME, FIELD_CREATEDBYFULLNAME, FIELD_CREATEDON,
                    FIELD_CREATEDOBJECTTIMESTAMP, FIELD_NEXTCOMMENTSEQUENCENUMBER, FIELD_STATUS,
                    FIELD_PARENTCOMMENTDISCUSSIONID, FIELD_PARENTCOMMENTSEQUENCENUMBER},
                   ",") +
            ") VALUES(" +
            joined({S(summaryOf(summary, text)), S(userId), S(userName), S(fullName), N(now), N(objectTimestamp), "1",
                    "1", "-1", "-1"},
                   ",") +
            ");",
        discussionRow);
    if (result.success()) {
        // The insert call needs somewhere to put the new row's id, but nothing later uses the id
        // of the link; the joins go through the discussion id.
        int linkRow = 0;
        result = query->executeInsertSql(
            std::string("INSERT INTO ") + TABLE_OBJECTDISCUSSION + "(" +
                joined({OD_FIELD_MODULEINDEX, OD_FIELD_ABSNO, OD_FIELD_EXTERNALID, OD_FIELD_DISCUSSIONID}, ",") +
                ") VALUES(" + joined({S(moduleIndex), N(absNo), S(discussionExternalId), N(discussionRow)}, ",") +
                ");",
            linkRow);
    }
    int commentRow = 0;
    if (result.success()) {
        // The last two values are fixed: the first comment has sequence number 1 and leaves the
        // discussion open. `discussionRow` is valid here because this step runs only after the
        // discussion insert succeeded.
        result = query->executeInsertSql(
            std::string("INSERT INTO ") + TABLE_COMMENT + "(" + commentColumns() + ") VALUES(" +
                joined({S(commentExternalId), S(text), S(baselineIndex), N(wasCurrent ? 1 : 0), S(userId), S(userName),
                        S(fullName), N(now), N(objectTimestamp), N(discussionRow), "1", "1"},
                       ",") +
                ");",
            commentRow);
    }
    if (result.success()) {
        // Reading back inside the transaction means that a failed read also undoes the three
        // inserts. The discussion is read before the comment, so its row comes first in the
        // answer.
        result = query->executeSql(
            "SELECT " +
            joined({column(TABLE_OBJECTDISCUSSION, OD_FIELD_MODULEINDEX), column(TABLE_OBJECTDISCUSSION, OD_FIELD_ABSNO),
                    column(TABLE_OBJECTDISCUSSION, OD_FIELD_EXTERNALID)},
                   ",") +
            "," + TABLE_DISCUSSION + ".* FROM " + TABLE_DISCUSSION + " INNER JOIN " + TABLE_OBJECTDISCUSSION + " ON " +
            column(TABLE_OBJECTDISCUSSION, OD_FIELD_DISCUSSIONID) + " = " + column(TABLE_DISCUSSION, FIELD_ID) +
            " WHERE " + column(TABLE_DISCUSSION, FIELD_ID) + " = " + N(discussionRow) + ";");
    }
    if (result.success()) {
        // Here the external id comes before the module index, while AddCommentCommand asks for the
        // two the other way round. Each order goes with that command's own tokeniser, so the two
        // calls should not be made alike without checking both.
        result = query->executeSql(commentReadBack(column(TABLE_OBJECTDISCUSSION, OD_FIELD_EXTERNALID) + "," +
                                                       column(TABLE_OBJECTDISCUSSION, OD_FIELD_MODULEINDEX),
                                                   commentRow));
    }
    if (result.success()) {
        // The commit comes before the announcement, so that no listener is told of a discussion
        // that is not yet stored.
        transaction->commitTransaction();
        std::string element;
        StringSprl(element, String_DCN_DiscussionAdded__s_Mess_EN_PRIVATE, xmlAttributeText(uri).c_str());
        announce(element);
    }
    return result;
}

Message CreateDiscussionCommand::executeSproc(relationaldb::StoredProcedureQuery*) const { return sprocsNotSupported(); }

// This command needs its own tokeniser because its answer holds a discussion row and then a
// comment row, where AddCommentCommand reads back only a comment.
std::unique_ptr<relationaldb::ResultTokeniser> CreateDiscussionCommand::createTokeniser(std::string& out) const {
    return std::make_unique<CreateDiscussionResultTokeniser>(out);
}

// ---- AddComment ----

AddCommentCommand::AddCommentCommand(GenericReader& reader) {
    // As in the other constructors, the order of the reads is the token form. DiscussionId and
    // DiscussionExternalId must both be present even though insertSql uses only one of them.
    uri = reader.expectString(T_Uri);
    moduleIndex = reader.expectString(T_ModuleIndex);
    absNo = reader.expectInteger(T_AbsNo);
    discussionId = reader.expectInteger(T_DiscussionId);
    discussionExternalId = reader.expectString(T_DiscussionExternalId);
    commentExternalId = reader.expectString(T_CommentExternalId);
    objectTimestamp = reader.expectInteger(T_ObjectTimestamp);
    userId = reader.expectString(T_UserId);
    userName = reader.expectString(T_UserName);
    fullName = reader.expectString(T_FullName);
    text = reader.expectString(T_Text);
    baselineIndex = reader.expectString(T_BaselineIndex);
    wasCurrent = readFlag(reader, T_WasCurrent);
    leaveDiscussionOpen = readFlag(reader, T_LeaveDiscussionOpen);
    toOpenDiscussion = readFlag(reader, T_ToOpenDiscussion);
    sequenceNumber = reader.expectInteger(T_SequenceNumber);
}

void AddCommentCommand::toToken(GenericWriter& writer) const {
    auto element = writer.write(T_AddComment);
    writer.writeString(T_Uri, uri);
    writer.writeString(T_ModuleIndex, moduleIndex);
    writer.writeInteger(T_AbsNo, absNo);
    writer.writeInteger(T_DiscussionId, discussionId);
    writer.writeString(T_DiscussionExternalId, discussionExternalId);
    writer.writeString(T_CommentExternalId, commentExternalId);
    writer.writeInteger(T_ObjectTimestamp, objectTimestamp);
    writer.writeString(T_UserId, userId);
    writer.writeString(T_UserName, userName);
    writer.writeString(T_FullName, fullName);
    writer.writeString(T_Text, text);
    writer.writeString(T_BaselineIndex, baselineIndex);
    writer.writeInteger(T_WasCurrent, wasCurrent ? 1 : 0);
    writer.writeInteger(T_LeaveDiscussionOpen, leaveDiscussionOpen ? 1 : 0);
    writer.writeInteger(T_ToOpenDiscussion, toOpenDiscussion ? 1 : 0);
    writer.writeInteger(T_SequenceNumber, sequenceNumber);
}

// Builds one INSERT ... SELECT, so the check of the client's view and the insert are a single
// statement with no gap between them. If the discussion fails a condition, the SELECT yields no
// row and nothing is inserted. The discussion id and the comment's sequence number are taken from
// the discussion row itself, not from the client.
std::string AddCommentCommand::insertSql(int64_t now) const {
    std::string sql = std::string("INSERT INTO ") + TABLE_COMMENT + "(" + commentColumns() + ") ";
    sql += " SELECT " + S(commentExternalId) + "," + S(text) + ", " + S(baselineIndex) + ", " + N(wasCurrent ? 1 : 0) +
           ", " + S(userId) + ", " + S(userName) + ", " + S(fullName) + ", " + N(now) + "," + N(objectTimestamp) + "," +
           column(TABLE_DISCUSSION, FIELD_ID) + ", " + FIELD_NEXTCOMMENTSEQUENCENUMBER + ", " +
           N(leaveDiscussionOpen ? 1 : 0) + " FROM " + TABLE_DISCUSSION;
    // The discussion is found inside the command's module, by external id
    // or by id.
    sql += std::string(" INNER JOIN ") + TABLE_OBJECTDISCUSSION + " ON " + column(TABLE_DISCUSSION, FIELD_ID) + " = " +
           column(TABLE_OBJECTDISCUSSION, OD_FIELD_DISCUSSIONID) + " WHERE ";
    // A non-empty external id wins, and DiscussionId is then ignored; the numeric id is used only
    // when the external id is empty.
    sql += discussionExternalId.empty() ? column(TABLE_DISCUSSION, FIELD_ID) + " = " + N(discussionId)
                                        : std::string(OD_FIELD_EXTERNALID) + " = " + S(discussionExternalId);
    if (!moduleIndex.empty()) sql += " AND " + column(TABLE_OBJECTDISCUSSION, OD_FIELD_MODULEINDEX) + " = " + S(moduleIndex);
    // With -1 the client makes no claim about the sequence, and the condition is left out. Any
    // other value, 0 included, must equal the discussion's next number: 4 inserts only while that
    // number is 4.
    if (sequenceNumber != -1) sql += std::string(" AND ") + FIELD_NEXTCOMMENTSEQUENCENUMBER + " = " + N(sequenceNumber);
    // Both limits accept equality: a client at object timestamp 700 may comment on a discussion
    // last modified at 700, but not at 701. The status must be the one the client saw, 1 for
    // ToOpenDiscussion set and 0 for not set, and a discussion with an archive lock takes no
    // comment.
    sql += std::string(" AND ") + FIELD_LASTVERSIONINDEX + " <= " + S(baselineIndex) + " AND " +
           FIELD_LASTMODIFIEDOBJECTTIMESTAMP + " <= " + N(objectTimestamp) + " AND " + FIELD_STATUS + " = " +
           N(toOpenDiscussion ? 1 : 0) + " AND " + FIELD_ARCHIVELOCK + " IS NULL;";
    return sql;
}

Message AddCommentCommand::executeSql(Query* query) const {
    std::unique_ptr<Query::Transaction> transaction = query->beginTransaction();
    const int64_t now = ServerTime::timestamp();
    int commentRow = -1;
    // The conditional form of the insert is used because the statement may properly match no
    // discussion, which a plain VALUES insert cannot do.
    Message result = query->executeConditionalInsertSql(insertSql(now), commentRow);
    if (result.success()) {
        result = query->executeSql(commentReadBack(column(TABLE_OBJECTDISCUSSION, OD_FIELD_MODULEINDEX) + "," +
                                                       column(TABLE_OBJECTDISCUSSION, OD_FIELD_EXTERNALID),
                                                   commentRow));
    }
    // Returning before the commit drops the insert, also when only the read-back failed.
    if (result.failure()) return result;
    transaction->commitTransaction();
    // Leaving here spares the sequence lookup, a further query whose result only the notification
    // uses.
    if (!DataChangeNotifications::areDcnsEnabled()) return result;

    const int sequence = sequenceValue(commentRow);
    // insertSql has already matched ToOpenDiscussion against the stored status, so it stands for
    // the state before the comment and LeaveDiscussionOpen for the state after it. Set and then
    // not set is a change and is announced as a changed discussion; two equal flags announce just
    // an added comment.
    const bool changesState = leaveDiscussionOpen != toOpenDiscussion;
    std::string element;
    // The two branches name the discussion differently, by external id as text or by number. The
    // arguments are formatted by the chosen template, so their types and order must stay in step
    // with it; the choice follows the same test as in insertSql.
    if (!discussionExternalId.empty()) {
        StringSprl(element,
                   changesState ? String_DCN_DiscussionChanged__s_s_Mess_EN_PRIVATE
                                : String_DCN_CommentAdded__s_s_Mess_EN_PRIVATE,
                   xmlAttributeText(uri).c_str(), xmlAttributeText(discussionExternalId).c_str(), sequence,
                   objectTimestamp);
    } else {
        StringSprl(element,
                   changesState ? String_DCN_DiscussionChanged__s_d_Mess_EN_PRIVATE
                                : String_DCN_CommentAdded__s_d_Mess_EN_PRIVATE,
                   xmlAttributeText(uri).c_str(), discussionId, sequence, objectTimestamp);
    }
    announce(element);
    return result;
}

int AddCommentCommand::sequenceValue(int commentId) const {
    // A number of 1 or more needs no lookup: insertSql demanded that it equal the discussion's
    // next number, which is the number the comment was given. For 0 and -1 the stored value has to
    // be read.
    if (sequenceNumber >= 1) return sequenceNumber;
    // The raw pointer is kept next to the query made for it because the result is read from the
    // command's own buffer. The query owns the command, so `lookup` must not be deleted here or
    // used after `query` is gone.
    auto* lookup = new relationaldb::SystemCommand(std::string("SELECT ") + COMMENT_FIELD_SEQUENCENUMBER + " FROM " +
                                                   TABLE_COMMENT + " WHERE " + COMMENT_FIELD_ID + " = " +
                                                   N(commentId) + ";");
    std::unique_ptr<Query> query = relationaldb::QueryFactory::createQuery(lookup);
    Message found;
    // A raised failure is turned into an ordinary result, so that it cannot leave executeSql and
    // make a committed comment look like a failed one.
    try {
        found = lookup->executeSql(query.get());
    } catch (const Message& raised) {
        found = raised;
    }
    // The buffer is text, so the number is parsed from it. An empty buffer means no value was
    // found and is handled like a failure, since parsing it would give 0.
    if (found.success() && !lookup->getBuffer()->empty()) return std::atoi(lookup->getBuffer()->c_str());
    // The comment is committed: the answer stays the comment, and only the
    // notification goes without its number.
    std::string line;
    StringSprl(line, Log_SequenceLookupFailed__s_Mess_EN_PRIVATE, logEscape(found.getText().c_str()).c_str());
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", line.c_str());
    // The notification then carries the client's own value, which is below 1 at this point, for
    // example -1.
    return sequenceNumber;
}

Message AddCommentCommand::executeSproc(relationaldb::StoredProcedureQuery*) const { return sprocsNotSupported(); }

std::unique_ptr<relationaldb::ResultTokeniser> AddCommentCommand::createTokeniser(std::string& out) const {
    return std::make_unique<CommentResultTokeniser>(out);
}

// ---- DeleteDiscussion ----

DeleteDiscussionCommand::DeleteDiscussionCommand(GenericReader& reader) {
    // The Uri serves only the announcement; the rows to delete are chosen by the module index and
    // the external id.
    uri = reader.expectString(T_Uri);
    moduleIndex = reader.expectString(T_ModuleIndex);
    absNo = reader.expectInteger(T_AbsNo);
    discussionExternalId = reader.expectString(T_DiscussionExternalId);
}

void DeleteDiscussionCommand::toToken(GenericWriter& writer) const {
    auto element = writer.write(T_DeleteDiscussion);
    writer.writeString(T_Uri, uri);
    writer.writeString(T_ModuleIndex, moduleIndex);
    writer.writeInteger(T_AbsNo, absNo);
    writer.writeString(T_DiscussionExternalId, discussionExternalId);
}

// The link rows must go last: the first two deletes find their discussions by selecting from the
// link table, and would match nothing once it had been cleared. If several links match, the
// discussions of all of them go; if none match, the statements delete nothing and the command can
// still succeed.
Message DeleteDiscussionCommand::executeSql(Query* query) const {
    std::unique_ptr<Query::Transaction> transaction = query->beginTransaction();
    // The links of the external id inside the command's module.
    const std::string links = std::string(OD_FIELD_EXTERNALID) + " = " + S(discussionExternalId) + " AND " +
                              OD_FIELD_MODULEINDEX + " = " + S(moduleIndex);
    // This piece closes both the subquery and the statement, so it can only stand at the very end.
    // The last delete works on the link table itself and therefore uses the bare `links`
    // condition.
    const std::string linked = std::string(" IN (SELECT ") + OD_FIELD_DISCUSSIONID + " FROM " + TABLE_OBJECTDISCUSSION +
                               " WHERE " + links + ");";
    Message result =
        query->executeSql(std::string("DELETE FROM ") + TABLE_COMMENT + " WHERE " + COMMENT_FIELD_DISCUSSIONID + linked);
    if (result.success()) {
        result = query->executeSql(std::string("DELETE FROM ") + TABLE_DISCUSSION + " WHERE " + FIELD_ID + linked);
    }
    if (result.success()) {
        result = query->executeSql(std::string("DELETE FROM ") + TABLE_OBJECTDISCUSSION + " WHERE " + links + ";");
    }
    if (result.success()) {
        transaction->commitTransaction();
        // With an empty external id the announcement would have nothing to name the discussion by,
        // so it is left out; the deletes have been committed all the same.
        if (!discussionExternalId.empty()) {
            std::string element;
            StringSprl(element, String_DCN_DiscussionDeleted__s_s_Mess_EN_PRIVATE, xmlAttributeText(uri).c_str(),
                       xmlAttributeText(discussionExternalId).c_str());
            announce(element);
        }
    }
    return result;
}

Message DeleteDiscussionCommand::executeSproc(relationaldb::StoredProcedureQuery*) const { return sprocsNotSupported(); }

std::unique_ptr<relationaldb::ResultTokeniser> DeleteDiscussionCommand::createTokeniser(std::string& out) const {
    return std::make_unique<CommentResultTokeniser>(out);
}

// ---- IsDiscussionDeleted ----

IsDiscussionDeletedCommand::IsDiscussionDeletedCommand(GenericReader& reader) {
    // Unlike the writing commands, this one takes no Uri, as it announces nothing.
    moduleIndex = reader.expectString(T_ModuleIndex);
    absNo = reader.expectInteger(T_AbsNo);
    discussionExternalId = reader.expectString(T_DiscussionExternalId);
}

void IsDiscussionDeletedCommand::toToken(GenericWriter& writer) const {
    auto element = writer.write(T_DiscussionDeleted);
    writer.writeString(T_ModuleIndex, moduleIndex);
    writer.writeInteger(T_AbsNo, absNo);
    writer.writeString(T_DiscussionExternalId, discussionExternalId);
}

Message IsDiscussionDeletedCommand::executeSql(Query*) const { return Message(); }

Message IsDiscussionDeletedCommand::executeSproc(relationaldb::StoredProcedureQuery*) const {
    return sprocsNotSupported();
}

std::unique_ptr<relationaldb::ResultTokeniser> IsDiscussionDeletedCommand::createTokeniser(std::string& out) const {
    return std::make_unique<CommentResultTokeniser>(out);
}

// Replaces the base class's answer that no author is named. The id is the one the client sent, and
// executeSql stores the same value as the creator of both the discussion and its first comment, so
// whoever compares it with the real user is checking what will be stored.
bool CreateDiscussionCommand::getAuthorUserId(std::string& author) const {
    author = userId;
    return true;
}

// The id given here is also the one insertSql stores as the comment's creator; the two must keep
// using the same field.
bool AddCommentCommand::getAuthorUserId(std::string& author) const {
    author = userId;
    return true;
}

}  // namespace discussion
