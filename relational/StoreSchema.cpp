// The store's names and the statements of its schema.
#include "relational/StoreSchema.h"

namespace discussion {

// These pointers are themselves const, which at namespace scope would keep them private to one
// source file. The extern declarations in the included header give them external linkage, so a
// name added here but not there cannot be linked to from elsewhere.
const char* const TABLE_OBJECTDISCUSSION = "ObjectDiscussion";
const char* const TABLE_DISCUSSION = "Discussion";
const char* const TABLE_COMMENT = "Comment";
const char* const TABLE_LOG = "Log";
const char* const TABLE_CONFIG = "Configuration";
const char* const TABLE_RELATEDDISCUSSION = "RelatedDiscussion";

// Nothing ties these names to the CREATE TABLE texts further down. Renaming a column means
// changing both by hand, along with any index or trigger text that spells it out, or the SQL built
// from the name fails when it runs.
const char* const OD_FIELD_ID = "Id";
const char* const OD_FIELD_MODULEINDEX = "ModuleIndex";
const char* const OD_FIELD_ABSNO = "AbsNo";
const char* const OD_FIELD_EXTERNALID = "DiscussionExternalId";
const char* const OD_FIELD_DISCUSSIONID = "DiscussionId";

// The 20 names follow the column order of discussionSql, which makes it easy to check one list
// against the other.
const char* const FIELD_ID = "Id";
const char* const FIELD_SUMMARY = "Summary";
const char* const FIELD_CREATEDBYUSERNAME = "CreatedByUserName";
const char* const FIELD_CREATEDBYFULLNAME = "CreatedByFullName";
const char* const FIELD_CREATEDBYID = "CreatedById";
const char* const FIELD_CREATEDON = "CreatedOn";
const char* const FIELD_CREATEDOBJECTTIMESTAMP = "CreateObjectTimestamp";
const char* const FIELD_LASTMODIFIEDON = "LastModifiedOn";
const char* const FIELD_LASTMODIFIEDBYUSERNAME = "LastModifiedByUserName";
const char* const FIELD_LASTMODIFIEDBYFULLNAME = "LastModifiedByFullName";
const char* const FIELD_LASTMODIFIEDBYID = "LastModifiedById";
const char* const FIELD_LASTMODIFIEDOBJECTTIMESTAMP = "LastModifiedObjectTimestamp";
const char* const FIELD_FIRSTVERSIONINDEX = "FirstVersionIndex";
const char* const FIELD_LASTVERSIONINDEX = "LastVersionIndex";
const char* const FIELD_NEXTCOMMENTSEQUENCENUMBER = "NextCommentSequenceNumber";
const char* const FIELD_STATUS = "Status";
const char* const FIELD_ARCHIVEDDISCUSSIONID = "ArchivedDiscussionId";
const char* const FIELD_ARCHIVELOCK = "ArchiveLock";
const char* const FIELD_PARENTCOMMENTDISCUSSIONID = "ParentCommentDiscussionId";
const char* const FIELD_PARENTCOMMENTSEQUENCENUMBER = "ParentCommentSequenceNumber";

// These 13 names follow the column order of commentSql. Several spell the same text as a
// Discussion column (Id, CreatedOn, CreatedById), so a statement that joins both tables has to
// qualify them with the table name.
const char* const COMMENT_FIELD_ID = "Id";
const char* const COMMENT_FIELD_EXTERNALID = "CommentExternalId";
const char* const COMMENT_FIELD_TEXT = "Text";
const char* const COMMENT_FIELD_VERSIONINDEX = "VersionIndex";
const char* const COMMENT_FIELD_WASCURRENT = "WasCurrent";
const char* const COMMENT_FIELD_CREATEDBYUSERNAME = "CreatedByUserName";
const char* const COMMENT_FIELD_CREATEDBYFULLNAME = "CreatedByFullName";
const char* const COMMENT_FIELD_CREATEDBYID = "CreatedById";
const char* const COMMENT_FIELD_CREATEDON = "CreatedOn";
const char* const COMMENT_FIELD_CREATEDOBJECTTIMESTAMP = "LastModifiedByObjectTimestamp";
const char* const COMMENT_FIELD_DISCUSSIONID = "DiscussionId";
const char* const COMMENT_FIELD_SEQUENCENUMBER = "SequenceNumber";
const char* const COMMENT_FIELD_LEAVEDISCUSSIONOPEN = "LeaveDiscussionOpen";

const char* const RD_FIELD_ID = "Id";
const char* const RD_FIELD_DISCUSSIONID1 = "DiscussionId1";
const char* const RD_FIELD_DISCUSSIONID2 = "DiscussionId2";

const char* const LOG_FIELD_ID = "Id";
const char* const LOG_FIELD_ERRORCODE = "ErrorCode";
const char* const LOG_FIELD_ERRORSTRING = "ErrorString";
const char* const LOG_FIELD_SEVERITY = "Severity";
const char* const LOG_FIELD_TIMESTAMP = "Timestamp";

const char* const CFG_FIELD_SCHEMAVERSION = "SchemaVersion";

}  // namespace discussion

namespace relationaldb {

const char* const logSql =
    "CREATE TABLE Log (Id INTEGER PRIMARY KEY, ErrorCode INTEGER, ErrorString TEXT NOT NULL, Severity INTEGER NOT NULL, DateTime INTEGER NOT NULL);";
// Only AbsNo may be NULL among the columns that a row has to supply. A row without a module index,
// an external id or a discussion id is refused.
const char* const objectDiscussionSql =
    "CREATE TABLE ObjectDiscussion(Id INTEGER PRIMARY KEY, ModuleIndex TEXT NOT NULL, AbsNo INTEGER,DiscussionExternalId TEXT NOT NULL,DiscussionId INTEGER NOT NULL);";
const char* const objectDiscussionIndex1Sql =
    "CREATE INDEX ObjectDiscussion_AbsNo_Index ON ObjectDiscussion(AbsNo);";
const char* const objectDiscussionIndex2Sql =
    "CREATE INDEX ObjectDiscussion_ModuleIndex_Index ON ObjectDiscussion(ModuleIndex);";
// Unique, so a discussion has at most one row here: a second row with the same DiscussionId makes
// the insert fail instead of tying the discussion to another object.
const char* const objectDiscussionIndex3Sql =
    "CREATE UNIQUE INDEX ObjectDiscussion_DiscussionId_Index ON ObjectDiscussion(DiscussionId);";
// Also unique, so an external id leads to one discussion at most. This differs from Comment, whose
// external ids have a plain index.
const char* const objectDiscussionIndex4Sql =
    "CREATE UNIQUE INDEX ObjectDiscussion_DiscussionExternalId_Index ON ObjectDiscussion(DiscussionExternalId);";
// The last-modified and version index columns allow NULL because a discussion has no values for
// them until its first comment fires the trigger. NextCommentSequenceNumber and Status are NOT
// NULL without a default, so the insert of a discussion has to give both, and a Status other than
// 0 or 1 is refused.
const char* const discussionSql =
    "CREATE TABLE Discussion (Id INTEGER PRIMARY KEY, Summary TEXT NOT NULL, CreatedByUserName TEXT NOT NULL, CreatedByFullName TEXT NOT NULL, CreatedById TEXT NOT NULL, CreatedOn INTEGER NOT NULL, CreateObjectTimestamp INTEGER NOT NULL, LastModifiedOn INTEGER, LastModifiedByUserName TEXT, LastModifiedByFullName TEXT, LastModifiedById TEXT, LastModifiedObjectTimestamp INTEGER, FirstVersionIndex TEXT, LastVersionIndex TEXT, NextCommentSequenceNumber INTEGER NOT NULL, Status INTEGER NOT NULL CHECK(Status BETWEEN 0 AND 1), ArchivedDiscussionId INTEGER, ArchiveLock INTEGER, ParentCommentDiscussionId INTEGER, ParentCommentSequenceNumber INTEGER);";
const char* const discussionIndex1Sql =
    "CREATE INDEX Discussion_Summary_Index ON Discussion(Summary);";
const char* const discussionIndex2Sql =
    "CREATE INDEX Discussion_CreatedByUserName_Index ON Discussion(CreatedByUserName);";
const char* const discussionIndex3Sql =
    "CREATE INDEX Discussion_CreatedOn_Index ON Discussion(CreatedOn);";
const char* const discussionIndex4Sql =
    "CREATE INDEX Discussion_FirstVersionIndex_Index ON Discussion(FirstVersionIndex);";
const char* const discussionIndex5Sql =
    "CREATE INDEX Discussion_LastVersionIndex_Index ON Discussion(LastVersionIndex);";
const char* const discussionIndex6Sql =
    "CREATE INDEX Discussion_LastModifiedOn_Index ON Discussion(LastModifiedOn);";
const char* const discussionIndex7Sql =
    "CREATE INDEX Discussion_LastModifiedByFullName_Index ON Discussion(LastModifiedByFullName);";
const char* const discussionIndex8Sql =
    "CREATE INDEX Discussion_LastModifiedByUserName_Index ON Discussion(LastModifiedByUserName);";
const char* const discussionIndex9Sql =
    "CREATE INDEX Discussion_Status_Index ON Discussion(Status);";
const char* const discussionIndex10Sql =
    "CREATE INDEX Discussion_ArchivedDiscussionId_Index ON Discussion(ArchivedDiscussionId);";
// The order of the two columns matters: the index serves a search by parent discussion, or by
// parent discussion and sequence number, but is not sorted for a search by sequence number alone.
const char* const discussionIndex11Sql =
    "CREATE INDEX Discussion_ParentComment_Index ON Discussion(ParentCommentDiscussionId, ParentCommentSequenceNumber);";
const char* const discussionIndex12Sql =
    "CREATE INDEX Discussion_CreatedByFullName_Index ON Discussion(CreatedByFullName);";
// CommentExternalId allows NULL so that a comment can be inserted before its Id is known; the
// trigger then fills it in. LeaveDiscussionOpen has the same 0 to 1 range as Discussion.Status, so
// the trigger's copy of it cannot break the CHECK there. Widening one range means widening the
// other.
const char* const commentSql =
    "CREATE TABLE Comment (Id INTEGER PRIMARY KEY, CommentExternalId TEXT, Text TEXT NOT NULL, VersionIndex TEXT NOT NULL, WasCurrent INTEGER NOT NULL CHECK(WasCurrent BETWEEN 0 AND 1), CreatedByUserName TEXT NOT NULL, CreatedByFullName TEXT NOT NULL, CreatedById TEXT NOT NULL, CreatedOn INTEGER NOT NULL, LastModifiedByObjectTimestamp INTEGER NOT NULL, DiscussionId INTEGER NOT NULL, SequenceNumber INTEGER NOT NULL, LeaveDiscussionOpen INTEGER NOT NULL CHECK(LeaveDiscussionOpen BETWEEN 0 AND 1));";
// Not unique: the schema accepts two comments with the same external id.
const char* const commentIndex1Sql =
    "CREATE INDEX Comment_ExternalId_Index ON Comment(CommentExternalId);";
const char* const commentIndex2Sql =
    "CREATE INDEX Comment_Text_Index ON Comment(Text);";
const char* const commentIndex3Sql =
    "CREATE INDEX Comment_VersionIndex_Index ON Comment(VersionIndex);";
const char* const commentIndex4Sql =
    "CREATE INDEX Comment_CreatedByUserName_Index ON Comment(CreatedByUserName);";
const char* const commentIndex5Sql =
    "CREATE INDEX Comment_CreatedOn_Index ON Comment(CreatedOn);";
const char* const commentIndex6Sql =
    "CREATE INDEX Comment_DiscussionId_Index ON Comment(DiscussionId);";
// Sequence numbers are indexed on their own and not as unique within a discussion, so the schema
// does not refuse two comments with the same DiscussionId and SequenceNumber.
const char* const commentIndex7Sql =
    "CREATE INDEX Comment_SequenceNumber_Index ON Comment(SequenceNumber);";
const char* const commentIndex8Sql =
    "CREATE INDEX Comment_CreatedByFullName_Index ON Comment(CreatedByFullName);";
const char* const relatedDiscussionSql =
    "CREATE TABLE RelatedDiscussion (Id INTEGER PRIMARY KEY, DiscussionId1 INTEGER NOT NULL, DiscussionId2 INTEGER NOT NULL);";
// The pair is unique in the order given: a second (3, 5) is refused, while (5, 3) counts as a
// different row.
const char* const relatedDiscussionIndexSql =
    "CREATE UNIQUE INDEX RelatedDiscussion_DiscussionIds_Index ON RelatedDiscussion(DiscussionId1, DiscussionId2);";
// Example: discussion 7 has FirstVersionIndex NULL and NextCommentSequenceNumber 1. A comment with
// VersionIndex '2.0' and LeaveDiscussionOpen 0 sets both version indexes to '2.0', the next number
// to 2 and Status to 0; a later one with '2.1' changes only the last version index. With
// ArchiveLock set the first UPDATE matches no row, yet the comment stays and still gets its
// external id. Updating or deleting a comment does not fire the trigger, so the discussion keeps
// its values.
const char* const insertTriggerSql =
    "CREATE TRIGGER Comment_Inserted_Trigger AFTER INSERT ON Comment BEGIN UPDATE Discussion SET LastModifiedOn=NEW.CreatedOn,LastModifiedByFullName=NEW.CreatedByFullName,LastModifiedByUserName=NEW.CreatedByUserName,LastModifiedById=NEW.CreatedById,LastModifiedObjectTimestamp=NEW.LastModifiedByObjectTimestamp, FirstVersionIndex= CASE WHEN FirstVersionIndex IS NULL THEN NEW.VersionIndex ELSE FirstVersionIndex END, LastVersionIndex=NEW.VersionIndex, NextCommentSequenceNumber = NextCommentSequenceNumber+1, Status = NEW.LeaveDiscussionOpen WHERE Id=NEW.DiscussionId AND ArchiveLock IS NULL; UPDATE Comment SET CommentExternalId = NEW.Id WHERE Id = NEW.Id AND CommentExternalId IS NULL; END;";
// No key or constraint limits this table to one row; that rests on the version being inserted
// once.
const char* const configSql =
    "CREATE TABLE Configuration (SchemaVersion TEXT NOT NULL);";

// A table comes before its indexes, and the trigger comes after both Comment, which it watches,
// and Discussion, which it updates. SchemaStatementCount has to match the entries: with 33 entries
// and a count of 32 this does not compile, but with a count too high the rest is silently filled
// with null pointers.
const char* const schemaStatements[SchemaStatementCount] = {
    logSql,
    objectDiscussionSql,
    objectDiscussionIndex1Sql,
    objectDiscussionIndex2Sql,
    objectDiscussionIndex3Sql,
    objectDiscussionIndex4Sql,
    discussionSql,
    discussionIndex1Sql,
    discussionIndex2Sql,
    discussionIndex3Sql,
    discussionIndex4Sql,
    discussionIndex5Sql,
    discussionIndex6Sql,
    discussionIndex7Sql,
    discussionIndex8Sql,
    discussionIndex9Sql,
    discussionIndex10Sql,
    discussionIndex11Sql,
    discussionIndex12Sql,
    commentSql,
    commentIndex1Sql,
    commentIndex2Sql,
    commentIndex3Sql,
    commentIndex4Sql,
    commentIndex5Sql,
    commentIndex6Sql,
    commentIndex7Sql,
    commentIndex8Sql,
    relatedDiscussionSql,
    relatedDiscussionIndexSql,
    insertTriggerSql,
    configSql,
};

// The %s takes a finished SQL literal that brings its own quotes, so adding quotes around it here
// would break the statement.
const char* const configSql1 = "INSERT INTO Configuration (SchemaVersion) VALUES (%s);";
// The version is the first column, the one CopyScalarResult keeps. There is no WHERE or ORDER BY,
// so the result is well defined only while the table has a single row.
const char* const selectSchemaVersionSql = "SELECT SchemaVersion FROM Configuration;";

// These are keys of a row map and not columns of a table.
const char* const COMMAND_ERRORSTRING = "CmdErrorString";
const char* const COMMAND_ERRORCODE = "CmdErrorCode";

}  // namespace relationaldb
