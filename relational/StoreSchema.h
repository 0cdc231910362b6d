#pragma once
// The schema of the relational store: six tables, 25 indexes, the trigger
// that keeps a discussion's last-modified columns and comment count up to
// date, and the schema version row; the table and column names through which
// the commands build their SQL and the row serializers read rows.
//
// Comment_Inserted_Trigger, after every insert into Comment, updates the
// comment's discussion while its ArchiveLock is NULL (no command writes
// ArchiveLock, ArchivedDiscussionId, Log or RelatedDiscussion): the
// last-modified columns take the comment's, FirstVersionIndex its
// VersionIndex when still NULL, LastVersionIndex its VersionIndex,
// NextCommentSequenceNumber rises by one, Status takes LeaveDiscussionOpen;
// a comment inserted without an external id gets its Id as one.
//
// Note the two time-stamp column names: Discussion's CreateObjectTimestamp
// (FIELD_CREATEDOBJECTTIMESTAMP) and Comment's LastModifiedByObjectTimestamp
// (COMMENT_FIELD_CREATEDOBJECTTIMESTAMP). LOG_FIELD_TIMESTAMP names no column.
#include <cstddef>

namespace discussion {

extern const char* const TABLE_OBJECTDISCUSSION;
extern const char* const TABLE_DISCUSSION;
extern const char* const TABLE_COMMENT;
extern const char* const TABLE_LOG;
extern const char* const TABLE_CONFIG;
extern const char* const TABLE_RELATEDDISCUSSION;

extern const char* const OD_FIELD_ID;
extern const char* const OD_FIELD_MODULEINDEX;
extern const char* const OD_FIELD_ABSNO;
extern const char* const OD_FIELD_EXTERNALID;
extern const char* const OD_FIELD_DISCUSSIONID;

extern const char* const FIELD_ID;
extern const char* const FIELD_SUMMARY;
extern const char* const FIELD_CREATEDBYUSERNAME;
extern const char* const FIELD_CREATEDBYFULLNAME;
extern const char* const FIELD_CREATEDBYID;
extern const char* const FIELD_CREATEDON;
extern const char* const FIELD_CREATEDOBJECTTIMESTAMP;
extern const char* const FIELD_LASTMODIFIEDON;
extern const char* const FIELD_LASTMODIFIEDBYUSERNAME;
extern const char* const FIELD_LASTMODIFIEDBYFULLNAME;
extern const char* const FIELD_LASTMODIFIEDBYID;
extern const char* const FIELD_LASTMODIFIEDOBJECTTIMESTAMP;
extern const char* const FIELD_FIRSTVERSIONINDEX;
extern const char* const FIELD_LASTVERSIONINDEX;
extern const char* const FIELD_NEXTCOMMENTSEQUENCENUMBER;
extern const char* const FIELD_STATUS;
extern const char* const FIELD_ARCHIVEDDISCUSSIONID;
extern const char* const FIELD_ARCHIVELOCK;
extern const char* const FIELD_PARENTCOMMENTDISCUSSIONID;
extern const char* const FIELD_PARENTCOMMENTSEQUENCENUMBER;

extern const char* const COMMENT_FIELD_ID;
extern const char* const COMMENT_FIELD_EXTERNALID;
extern const char* const COMMENT_FIELD_TEXT;
extern const char* const COMMENT_FIELD_VERSIONINDEX;
extern const char* const COMMENT_FIELD_WASCURRENT;
extern const char* const COMMENT_FIELD_CREATEDBYUSERNAME;
extern const char* const COMMENT_FIELD_CREATEDBYFULLNAME;
extern const char* const COMMENT_FIELD_CREATEDBYID;
extern const char* const COMMENT_FIELD_CREATEDON;
extern const char* const COMMENT_FIELD_CREATEDOBJECTTIMESTAMP;
extern const char* const COMMENT_FIELD_DISCUSSIONID;
extern const char* const COMMENT_FIELD_SEQUENCENUMBER;
extern const char* const COMMENT_FIELD_LEAVEDISCUSSIONOPEN;

extern const char* const RD_FIELD_ID;
extern const char* const RD_FIELD_DISCUSSIONID1;
extern const char* const RD_FIELD_DISCUSSIONID2;

extern const char* const LOG_FIELD_ID;
extern const char* const LOG_FIELD_ERRORCODE;
extern const char* const LOG_FIELD_ERRORSTRING;
extern const char* const LOG_FIELD_SEVERITY;
extern const char* const LOG_FIELD_TIMESTAMP;

extern const char* const CFG_FIELD_SCHEMAVERSION;

}  // namespace discussion

namespace relationaldb {

// The statements that create the schema, in the order they run.
extern const char* const logSql;
extern const char* const objectDiscussionSql;
extern const char* const objectDiscussionIndex1Sql;
extern const char* const objectDiscussionIndex2Sql;
extern const char* const objectDiscussionIndex3Sql;
extern const char* const objectDiscussionIndex4Sql;
extern const char* const discussionSql;
extern const char* const discussionIndex1Sql;
extern const char* const discussionIndex2Sql;
extern const char* const discussionIndex3Sql;
extern const char* const discussionIndex4Sql;
extern const char* const discussionIndex5Sql;
extern const char* const discussionIndex6Sql;
extern const char* const discussionIndex7Sql;
extern const char* const discussionIndex8Sql;
extern const char* const discussionIndex9Sql;
extern const char* const discussionIndex10Sql;
extern const char* const discussionIndex11Sql;
extern const char* const discussionIndex12Sql;
extern const char* const commentSql;
extern const char* const commentIndex1Sql;
extern const char* const commentIndex2Sql;
extern const char* const commentIndex3Sql;
extern const char* const commentIndex4Sql;
extern const char* const commentIndex5Sql;
extern const char* const commentIndex6Sql;
extern const char* const commentIndex7Sql;
extern const char* const commentIndex8Sql;
extern const char* const relatedDiscussionSql;
extern const char* const relatedDiscussionIndexSql;
extern const char* const insertTriggerSql;
extern const char* const configSql;

constexpr std::size_t SchemaStatementCount = 32;
extern const char* const schemaStatements[SchemaStatementCount];

// The version row: the format of the insert, with the version's SQL literal
// (Command::safeSql) in place of the %s.
extern const char* const configSql1;
// The statement is cut at this length; a version too long for it leaves an
// insert that fails.
constexpr std::size_t ConfigInsertMaxLength = 255;

// The select of the stored version.
extern const char* const selectSchemaVersionSql;

// Row-map keys of a failed command's Error element.
extern const char* const COMMAND_ERRORSTRING;
extern const char* const COMMAND_ERRORCODE;

}  // namespace relationaldb
