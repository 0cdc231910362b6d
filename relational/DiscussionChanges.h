#pragma once
// The commands that change the discussion store: "CreateDiscussion" opens a
// discussion about one object with its first comment, "AddComment" adds a
// comment while the client's view of the discussion is still current, and
// "DeleteDiscussion" removes a discussion, its comments and its link;
// "IsDiscussionDeleted" runs nothing and answers an empty text.
//
// Each writer runs its statements in one transaction: a failure leaves the
// store as it was and announces nothing. After the commit it announces the
// change once, when notifications are enabled, as "<dcmessage>", one "dc"
// element and "</dcmessage>" (security/DataChangeNotifications.h); values
// from the client in its attributes are escaped unless they already are
// valid attribute text.
//
// Text values enter SQL only as Command::safeSql literals, numbers as their
// decimal text, names from the store's constants. Integer values that do not
// read as integers refuse the command ("Unexpected Token"). "now" is the
// server clock, read once per command.
//
// Token forms, each value required, in this order (flags are set when above
// 0); toToken writes the same order:
//   CreateDiscussion  Uri ModuleIndex AbsNo DiscussionExternalId
//                     CommentExternalId ObjectTimestamp Summary UserId
//                     UserName FullName Text BaselineIndex WasCurrent
//   AddComment        Uri ModuleIndex AbsNo DiscussionId DiscussionExternalId
//                     CommentExternalId ObjectTimestamp UserId UserName
//                     FullName Text BaselineIndex WasCurrent
//                     LeaveDiscussionOpen ToOpenDiscussion SequenceNumber
//   DeleteDiscussion  Uri ModuleIndex AbsNo DiscussionExternalId
//   IsDiscussionDeleted  ModuleIndex AbsNo DiscussionExternalId
#include "relational/Command.h"

#include <string>

namespace discussion {

// The summary of a new discussion: a non-empty one as given; else the
// comment text, cut to 90 bytes after its last ".", ",", "!" or "?" (else
// its last blank) when that stands at byte 31 or later, else to 90 bytes,
// never inside a UTF-8 character.
std::string summaryOf(const std::string& summary, const std::string& text);

class CreateDiscussionCommand : public relationaldb::Command {
public:
    explicit CreateDiscussionCommand(GenericReader& reader);
    void toToken(GenericWriter& writer) const override;
    // Inserts the discussion, its link and its first comment, reads the
    // discussion and the comment back into one token stream.
    Message executeSql(relationaldb::Query* query) const override;
    Message executeSproc(relationaldb::StoredProcedureQuery* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;
    // Its "UserId".
    bool getAuthorUserId(std::string& author) const override;

private:
    std::string baselineIndex;
    bool wasCurrent = false;
    int absNo = 0;
    std::string uri;
    std::string discussionExternalId;
    std::string commentExternalId;
    int objectTimestamp = 0;
    std::string summary;
    std::string userId;
    std::string userName;
    std::string fullName;
    std::string text;
};

class AddCommentCommand : public relationaldb::Command {
public:
    explicit AddCommentCommand(GenericReader& reader);
    void toToken(GenericWriter& writer) const override;
    // Inserts the comment when the discussion (by external id, else by id,
    // inside the command's module) still matches the client's view, and
    // reads it back.
    Message executeSql(relationaldb::Query* query) const override;
    Message executeSproc(relationaldb::StoredProcedureQuery* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;
    // Its "UserId".
    bool getAuthorUserId(std::string& author) const override;

    // The conditional insert, for the new comment at time `now`.
    std::string insertSql(int64_t now) const;

private:
    // The sequence value of the notification: SequenceNumber when it is 1 or
    // more, else the new comment's own, read after the commit.
    int sequenceValue(int commentId) const;

    std::string uri;
    std::string commentExternalId;
    int absNo = 0;
    int discussionId = 0;
    std::string discussionExternalId;
    int sequenceNumber = 0;
    int objectTimestamp = 0;
    std::string text;
    std::string userId;
    std::string userName;
    std::string fullName;
    std::string baselineIndex;
    bool wasCurrent = false;
    bool leaveDiscussionOpen = false;
    bool toOpenDiscussion = false;
};

class DeleteDiscussionCommand : public relationaldb::Command {
public:
    explicit DeleteDiscussionCommand(GenericReader& reader);
    void toToken(GenericWriter& writer) const override;
    // Deletes the comments, the discussions and the links of the external id
    // inside the command's module, in that order.
    Message executeSql(relationaldb::Query* query) const override;
    Message executeSproc(relationaldb::StoredProcedureQuery* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;

private:
    std::string discussionExternalId;
    std::string uri;
    int absNo = 0;
};

class IsDiscussionDeletedCommand : public relationaldb::Command {
public:
    explicit IsDiscussionDeletedCommand(GenericReader& reader);
    void toToken(GenericWriter& writer) const override;
    Message executeSql(relationaldb::Query* query) const override;
    Message executeSproc(relationaldb::StoredProcedureQuery* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;

private:
    int absNo = 0;
    std::string discussionExternalId;
};

}  // namespace discussion
