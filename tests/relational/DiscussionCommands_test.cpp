// Statement trees and the query commands' SQL, the summary rule and the
// notification attribute values; then the discussion commands on a real
// store: create, comment, query, delete, their transactions and their
// notifications.
#include "relational/DiscussionChanges.h"
#include "relational/DiscussionQueries.h"
#include "relational/InitialiseRelationalStoreCommand.h"
#include "relational/StoreSchema.h"
#include "security/DataChangeNotifications.h"
#include "tests/relational/StoreFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace relationaldb;
using discussiontext::AnswerElement;
using discussiontext::commandText;
using discussiontext::elementsOf;
using discussiontext::create;
using discussiontext::add;
using Comment = discussiontext::NewComment;
using discussiontext::Value;

// Needs no store: the texts go through the command factory and the tests look at the SQL the
// command would run, or at the reason it was refused.
class DiscussionCommandsText : public ::testing::Test {
protected:
    void SetUp() override { token_reset(); }
    void TearDown() override { token_reset(); }

    // The command of a text, or the factory's failure text.
    static std::string sqlOf(const std::string& body, std::string* failure = nullptr) {
        // The header is added here so that the tests state only the element itself.
        std::string text = "TXTDATA \n" + body;
        std::unique_ptr<Command> command;
        testing::internal::CaptureStderr();
        Message made = CommandFactory::createCommandFromTokens(text, command);
        testing::internal::GetCapturedStderr();
        if (made.failure()) {
            // Written only on a refusal. After a success the string keeps its old content, so a
            // caller that tests it for emptiness needs a fresh one for each call.
            if (failure) *failure = made.getText();
            return std::string();
        }
        auto* query = dynamic_cast<DynamicCommand*>(command.get());
        // A command that is no query gives a marker text, so the comparison in the test fails
        // readably instead of following a null pointer.
        return query != nullptr ? query->toSql() : std::string("(not a query)");
    }
};

// Ends in a blank, and the condition brings its own leading blank, which is why two spaces follow
// WHERE in the expected texts.
const char* const filterHead =
    "SELECT DISTINCT ObjectDiscussion.AbsNo,ObjectDiscussion.DiscussionExternalId FROM Discussion INNER JOIN "
    "ObjectDiscussion ON DiscussionId = Discussion.Id ";

TEST_F(DiscussionCommandsText, QueriesRenderTheirHeadsAndConditionsExactly) {
    EXPECT_EQ(sqlOf("<DiscussionFilter <Equal <Field <ObjectDiscussion.ModuleIndex> > <Expression <00000021> > > >\n"),
              std::string(filterHead) + "WHERE  (ObjectDiscussion.ModuleIndex = '00000021') ;");
    // Each comparison puts itself in parentheses and And puts another pair around both sides, so
    // nesting never depends on SQL precedence. The LIKE pattern reaches the SQL with its percent
    // signs as given.
    EXPECT_EQ(sqlOf("<Discussion <And <Equal <Field <ObjectDiscussion.ModuleIndex> > <Expression <m1> > > "
                    "<Not <Like <Field <Summary> > <Expression <%x%> > > > > >\n"),
              "SELECT ObjectDiscussion.ModuleIndex,ObjectDiscussion.AbsNo,ObjectDiscussion.DiscussionExternalId,"
              "Discussion.* FROM Discussion INNER JOIN ObjectDiscussion ON DiscussionId = Discussion.Id "
              "WHERE  ( (ObjectDiscussion.ModuleIndex = 'm1')  AND  NOT( (Summary LIKE '%x%') ) ) ;");
    // The operand is written as quoted text even for a number: 1 becomes '1'.
    EXPECT_EQ(sqlOf("<Comment <GT <Field <SequenceNumber> > <Expression <1> > > >\n"),
              "SELECT ObjectDiscussion.DiscussionExternalId,ObjectDiscussion.ModuleIndex,Comment.* FROM Comment "
              "INNER JOIN ObjectDiscussion ON ObjectDiscussion.DiscussionId = Comment.DiscussionId "
              "WHERE  (SequenceNumber > '1') ;");
    // A module index keeps the rows inside that module; later elements are
    // ignored.
    EXPECT_EQ(sqlOf("<DiscussionFilter <ModuleIndex <m'2> > <Equal <Field <AbsNo> > <Expression <7> > > "
                    "<Unknown <x> > >\n"),
              std::string(filterHead) +
                  "WHERE  ( (ObjectDiscussion.ModuleIndex = 'm''2')  AND  (AbsNo = '7') ) ;");
}

TEST_F(DiscussionCommandsText, StatementKeywordsAreWholeAndFieldsAreStoreColumns) {
    struct Case {
        const char* keyword;
        const char* word;
    };
    // GTE begins with GT and LTE with LT, so a match on the beginning alone would turn >= into >.
    // The operand is a single quote, which becomes four in the SQL.
    for (const Case& c : {Case{"GTE", ">="}, Case{"GT", ">"}, Case{"LTE", "<="}, Case{"LT", "<"},
                          Case{"NEQ", "<>"}, Case{"Equal", "="}, Case{"Or", "OR"}}) {
        EXPECT_EQ(sqlOf(std::string("<DiscussionFilter <") + c.keyword +
                        " <Field <Status> > <Expression <'> > > >\n"),
                  std::string(filterHead) + "WHERE  (Status " + c.word + " '''') ;")
            << c.keyword;
    }
    // An empty operand is a valid value and gives the empty text, unlike a missing operand, which
    // is refused further down.
    EXPECT_EQ(sqlOf("<DiscussionFilter <Not <Equal <Field <Status> > <Expression <> > > > >\n"),
              std::string(filterHead) + "WHERE  NOT( (Status = '') ) ;");

    const std::string refused = "The token is not valid within a statement\n";
    struct FieldCase {
        const char* name;
        bool accepted;
    };
    // A field name goes into the SQL without quotes, so only exact column names may pass; that is
    // what stops Summary;DROP. Case counts, and a table prefix must fit its column:
    // Discussion.Text fails although Text alone is used as a comment field elsewhere. Log.DateTime
    // passes in a discussion query, so the check covers columns beyond the tables in the query's
    // head.
    for (const FieldCase& f : {FieldCase{"Summary", true}, FieldCase{"Discussion.Summary", true},
                               FieldCase{"Log.DateTime", true}, FieldCase{"summary", false},
                               FieldCase{"Discussion.Text", false}, FieldCase{"Timestamp", false}, FieldCase{"", false},
                               FieldCase{"Summary;DROP", false}}) {
        // Declared inside the loop because sqlOf leaves it alone on success; a text from the case
        // before would look like a refusal.
        std::string failure;
        const std::string sql = sqlOf(std::string("<Discussion <Equal <Field <") + f.name +
                                          "> > <Expression <x> > > >\n",
                                      &failure);
        EXPECT_EQ(failure.empty(), f.accepted) << f.name << ": " << failure;
        if (!f.accepted) {
            EXPECT_EQ(failure, refused) << f.name;
        }
    }
    std::string failure;
    sqlOf("<Discussion <Equal <Field <Summary> > > >\n", &failure);
    EXPECT_EQ(failure, refused) << "a missing operand";
    sqlOf("<Discussion >\n", &failure);
    EXPECT_EQ(failure, refused) << "no statement";
}

TEST_F(DiscussionCommandsText, TreesUpToOneHundredLevelsAreReadAndDeeperOnesRefused) {
    // Builds a tree of exactly the given depth: depth - 1 Not levels around one Expression. A
    // depth of 3 gives Not, Not, Expression.
    auto nested = [](int depth) {
        std::string body = "<Discussion ";
        for (int i = 1; i < depth; ++i) body += "<Not ";
        body += "<Expression <1> > ";
        for (int i = 1; i < depth; ++i) body += "> ";
        return body + ">\n";
    };
    std::string failure;
    // The limit itself is still accepted and one level more is refused, so a change of the
    // comparison by one shows here.
    EXPECT_NE(sqlOf(nested(MaxStatementDepth), &failure), "") << failure;
    sqlOf(nested(MaxStatementDepth + 1), &failure);
    EXPECT_EQ(failure, "The token is not valid within a statement\n");
}

TEST_F(DiscussionCommandsText, ATreeWritesBackToTheSameSql) {
    const std::string body = "<Comment <ModuleIndex <mod> > <Or <LTE <Field <Comment.CreatedOn> > <Expression <5> > > "
                             "<NEQ <Field <Text> > <Expression <a'b> > > > >\n";
    std::string text = "TXTDATA \n" + body;
    std::unique_ptr<Command> command;
    ASSERT_TRUE(CommandFactory::createCommandFromTokens(text, command).success());
    std::string written;
    {
        // The block ends the writer before its text is searched and read again.
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(written);
        command->toToken(*writer);
    }
    EXPECT_EQ(written.find("ModuleIndex"), std::string::npos) << "not for a server of protocol 10.3 or older";
    std::unique_ptr<Command> again;
    ASSERT_TRUE(CommandFactory::createCommandFromTokens(written, again).success());
    // The second command renders only the Or statement: the module condition was not written, so
    // it cannot come back. The reference cast throws if the factory made some other kind of
    // command.
    EXPECT_EQ(dynamic_cast<DynamicCommand&>(*again).toSql(),
              "SELECT ObjectDiscussion.DiscussionExternalId,ObjectDiscussion.ModuleIndex,Comment.* FROM Comment "
              "INNER JOIN ObjectDiscussion ON ObjectDiscussion.DiscussionId = Comment.DiscussionId "
              "WHERE  ( (Comment.CreatedOn <= '5')  OR  (Text <> 'a''b') ) ;");
    EXPECT_EQ(Expression(5).toSql(), "'5'");
    // A query command is not run through executeSproc, which answers with number 1.
    EXPECT_EQ(command->executeSproc(nullptr).getEntryErrorNum(-1), 1);
}

TEST(DiscussionSummary, TheCommentTextIsCutAtItsLastBreakAndNeverInsideACharacter) {
    // Makes a text of the letter a with single characters replaced, so a break sits at a known
    // byte. A position must be below the length.
    auto text = [](std::size_t length, std::initializer_list<std::pair<std::size_t, char>> marks) {
        std::string t(length, 'a');
        for (const auto& [at, c] : marks) t[at] = c;
        return t;
    };
    struct Case {
        std::string summary;
        std::string text;
        std::size_t length;
    };
    // A given summary wins, and a text of 90 bytes is taken whole even with a full stop in it.
    // Longer texts end just after their last punctuation mark: a comma at 60 gives 61. A mark at
    // 31 is used, one at 30 is too early, and then the cut is at 90 although a blank stands at 50.
    // The blank counts only where there is no mark at all.
    const Case cases[] = {
        {"given", text(200, {}), 5},
        {"", text(90, {{40, '.'}}), 90},
        {"", text(120, {{40, '.'}, {60, ','}}), 61},
        {"", text(120, {{30, '!'}, {50, ' '}}), 90},
        {"", text(120, {{50, ' '}}), 51},
        {"", text(120, {{31, '?'}}), 32},
        {"", text(120, {}), 90},
    };
    for (const Case& c : cases) {
        const std::string summary = discussion::summaryOf(c.summary, c.text);
        EXPECT_EQ(summary.size(), c.length);
        EXPECT_EQ(summary, c.summary.empty() ? c.text.substr(0, c.length) : c.summary);
    }
    // A two-byte character at bytes 89 and 90 stays whole: the cut moves
    // back before it.
    std::string accented = std::string(89, 'a') + "\xc3\xa9" + std::string(20, 'b');
    // A plain cut at 90 would keep byte 89, the first half of the character, and leave invalid
    // UTF-8. One byte less keeps the text valid.
    EXPECT_EQ(discussion::summaryOf("", accented), std::string(89, 'a'));
}

// ---- on a real store ----

std::vector<std::string>& sentNotices() {
    // The list outlives the single test, so SetUp empties it; otherwise the counts would include
    // notices of earlier tests.
    static std::vector<std::string> texts;
    return texts;
}
// A free function, because the recorder is handed over as a function pointer and can have no state
// of its own. That is why the list is reached through sentNotices.
void recordNotice(const std::string& text) { sentNotices().push_back(text); }

// Gives each test an initialised store and turns notifications on, with the notices collected in
// sentNotices. Commands run as texts through runCommand, so the tests cover the way from the token
// form to the answer.
class DiscussionStore : public storetest::StoreFixture {
protected:
    void SetUp() override {
        // The base must come first, since the initialise command below already runs against its
        // store.
        StoreFixture::SetUp();
        std::string answer;
        // With T_VerifyOnly at 0 the command creates the tables and triggers the tests rely on.
        // The assertion ends the setup at once if that fails.
        ASSERT_EQ(runCommand(commandText(T_InitialiseRelationalStore, {{T_DataVersion, "6"}, {T_VerifyOnly, 0}}),
                             answer),
                  "");
        sentNotices().clear();
        DataChangeNotifications::setDcnRecorder(recordNotice);
        DataChangeNotifications::createDcnProducer("tcp://127.0.0.1:1", "changes");
    }
    void TearDown() override {
        // The notification settings are global, so they are undone here, before the base takes
        // down the store, or they would reach the next test.
        DataChangeNotifications::setDcnRecorder(nullptr);
        DataChangeNotifications::resetForTests();
        StoreFixture::TearDown();
    }

    // The module can be chosen so that a test can aim at a discussion through the wrong module.
    // The AbsNo 17 matches the one in the texts made by create.
    static std::string remove(const std::string& externalId, const std::string& module = "m1") {
        return commandText(T_DeleteDiscussion, {{T_Uri, "doors://h"},
                                                {T_ModuleIndex, module},
                                                {T_AbsNo, 17},
                                                {T_DiscussionExternalId, externalId}});
    }
    // Without a condition the query matches any external id, so the module m1 is the only real
    // restriction. The keyword alone decides whether discussions, comments or filter pairs come
    // back.
    static std::string query(const char* keyword, const std::string& condition = "") {
        return "TXTDATA \n<" + std::string(keyword) + " <ModuleIndex <m1> > " +
               (condition.empty() ? "<Like <Field <ObjectDiscussion.DiscussionExternalId> > <Expression <%> > > "
                                  : condition) +
               ">\n";
    }
    // The answer's elements of a command that must succeed.
    std::vector<AnswerElement> run(const std::string& text) {
        std::string answer;
        // An empty result means only that the command ran. A refusal by the store, such as stale
        // data or a broken constraint, comes back as an Error element in the answer, so tests of
        // failures use this helper too.
        EXPECT_EQ(runCommand(text, answer), "");
        return elementsOf(answer);
    }
    std::string count(const char* table) {
        std::string answer;
        // Reads the table directly, past the commands and their module condition, so it sees rows
        // a query command would hide. The count comes back as text.
        std::unique_ptr<Query> q = QueryFactory::createQuery(storetest::selecting(
            std::string("SELECT count(*) FROM ") + table + ";"));
        return readAll(*q, 6144);
    }
    static std::string errorText(const std::vector<AnswerElement>& elements) {
        // Insists on exactly one element, so an Error next to leftover rows does not pass.
        return elements.size() == 1 && elements[0].name == "Error" ? elements[0].row.at(COMMAND_ERRORSTRING)
                                                                    : "(no single Error element)";
    }
};

TEST_F(DiscussionStore, ADiscussionIsCreatedCommentedQueriedAndDeleted) {
    // The answer holds the discussion first and then its first comment. That comment takes
    // sequence number 1, so the discussion already reports 2 as the next.
    std::vector<AnswerElement> created = run(create("d1"));
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].name, "Discussion");
    EXPECT_EQ(created[0].row["NextCommentSequenceNumber"], "2");
    EXPECT_EQ(created[0].row["Status"], "1");
    EXPECT_EQ(created[0].row["ParentCommentDiscussionId"], "-1");
    EXPECT_EQ(created[0].row["Summary"], "first comment");
    EXPECT_EQ(created[0].row["DiscussionExternalId"], "d1");
    EXPECT_EQ(created[1].name, "Comment");
    EXPECT_EQ(created[1].row["SequenceNumber"], "1");
    EXPECT_EQ(created[1].row["LeaveDiscussionOpen"], "1");
    ASSERT_EQ(sentNotices().size(), 1u);
    // The ampersand in the address must be escaped, as the notice is XML. A new discussion is
    // announced without its id.
    EXPECT_EQ(sentNotices()[0],
              "<dcmessage><dc uri=\"doors://h/?a=1&amp;b=2\" ><invalidation name=\"discussions\" /></dc></dcmessage>");

    std::vector<AnswerElement> added = run(add(Comment{}));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].row["SequenceNumber"], "2");
    EXPECT_EQ(added[0].row["Text"], "a reply");
    EXPECT_EQ(sentNotices().back(),
              "<dcmessage><dc uri=\"doors://h\" id=\"d1\" ersSequence=\"2\" ersTimestamp=\"100\" ><invalidation "
              "name=\"comments\" /></dc></dcmessage>")
        << "the sequence of the new comment itself";

    EXPECT_EQ(run(query("Comment")).size(), 2u);
    std::vector<AnswerElement> discussions = run(query("Discussion"));
    ASSERT_EQ(discussions.size(), 1u);
    EXPECT_EQ(discussions[0].row["NextCommentSequenceNumber"], "3");
    // The reply came from bob, so the discussion row changes although the command only added a
    // comment.
    EXPECT_EQ(discussions[0].row["LastModifiedByUserName"], "bob") << "the trigger's update";
    std::vector<AnswerElement> filtered = run(query("DiscussionFilter"));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].row, (RowMap{{"AbsNo", "17"}, {"DiscussionExternalId", "d1"}}));
    EXPECT_TRUE(run("TXTDATA \n<Comment <ModuleIndex <m2> > <Like <Field <Text> > <Expression <%> > > >\n").empty())
        << "another module's query sees none of m1's rows";

    std::string answer;
    // A deletion that matches no row is no failure, so the caller cannot tell from the result
    // whether something was removed.
    EXPECT_EQ(runCommand(remove("d1", "m2"), answer), "");
    EXPECT_EQ(count("Comment"), "2") << "another module's deletion removes nothing";
    EXPECT_EQ(runCommand(remove("d1"), answer), "");
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 3) << "three token streams without elements";
    // A deletion announces a change of state, with neither sequence nor timestamp, since no
    // comment was added.
    EXPECT_EQ(sentNotices().back(),
              "<dcmessage><dc uri=\"doors://h\" id=\"d1\" ><invalidation name=\"state\" /></dc></dcmessage>");
    EXPECT_TRUE(run(query("Comment")).empty());
    EXPECT_TRUE(run(query("Discussion")).empty());
    EXPECT_EQ(count("ObjectDiscussion"), "0");
    // External ids are unique in ObjectDiscussion, so this works only if the deletion removed the
    // link row as well as the discussion and its comments.
    EXPECT_EQ(run(create("d1")).size(), 2u) << "the external id is free again";

    EXPECT_EQ(runCommand(commandText(T_DiscussionDeleted, {{T_ModuleIndex, "m1"}, {T_AbsNo, 17},
                                                           {T_DiscussionExternalId, "d1"}}),
                         answer),
              "");
    // This command answers with nothing at all, not even the header of a token stream, unlike the
    // deletion before it.
    EXPECT_EQ(answer, "");
}

TEST_F(DiscussionStore, ACommentIsAddedOnlyWhileTheClientsViewIsCurrent) {
    ASSERT_EQ(run(create("d1")).size(), 2u);  // discussion 1, next sequence 2
    // The cases below keep pointers into this string, so it must outlive them and stay unchanged.
    const std::string stale = "Insert failed due to stale data\n";
    struct Case {
        const char* what;
        Comment comment;
        const char* failure;  // null: added
    };
    // Starts from a default comment and changes only what the case is about, so a refusal can come
    // from nothing else.
    auto with = [](auto change) {
        Comment c;
        change(c);
        return c;
    };
    // The order matters. The eight refused cases come first and use up no sequence number, so 2 is
    // still the next one when "sequence equal" sends it. A sequence of 0 is compared like any
    // other and refused, while -1 skips the comparison and is accepted although the next number is
    // 3 by then.
    const Case cases[] = {
        {"sequence 0", with([](Comment& c) { c.sequence = 0; }), stale.c_str()},
        {"sequence different", with([](Comment& c) { c.sequence = 5; }), stale.c_str()},
        {"to-open different", with([](Comment& c) { c.toOpen = 0; }), stale.c_str()},
        {"baseline older", with([](Comment& c) { c.baseline = "v0"; }), stale.c_str()},
        {"object timestamp older", with([](Comment& c) { c.objectTimestamp = 99; }), stale.c_str()},
        {"unknown discussion", with([](Comment& c) { c.externalId = "nope"; }), stale.c_str()},
        {"another module", with([](Comment& c) { c.module = "m2"; }), stale.c_str()},
        {"unknown id", with([](Comment& c) { c.externalId = ""; c.discussionId = 9; }), stale.c_str()},
        {"sequence equal", with([](Comment& c) { c.sequence = 2; }), nullptr},
        {"sequence -1", with([](Comment& c) { c.sequence = -1; }), nullptr},
        {"by id", with([](Comment& c) { c.externalId = ""; c.discussionId = 1; }), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so one notice after an accepted comment and none after a refusal
        // can be checked exactly.
        sentNotices().clear();
        std::vector<AnswerElement> answer = run(add(c.comment));
        if (c.failure != nullptr) {
            EXPECT_EQ(errorText(answer), c.failure);
            EXPECT_TRUE(sentNotices().empty());
        } else {
            ASSERT_EQ(answer.size(), 1u);
            EXPECT_EQ(answer[0].name, "Comment");
            EXPECT_EQ(sentNotices().size(), 1u);
        }
    }
    // One comment from the creation plus three accepted cases; the refusals left no rows.
    EXPECT_EQ(count("Comment"), "4");
    // The last case addressed the discussion by number, so the notice carries 1 as the id and not
    // d1.
    EXPECT_EQ(sentNotices().back(),
              "<dcmessage><dc uri=\"doors://h\" id=\"1\" ersSequence=\"4\" ersTimestamp=\"100\" ><invalidation "
              "name=\"comments\" /></dc></dcmessage>");

    // Leaving the discussion closed announces its state.
    Comment closing;
    // The comment takes sequence 5 and closes the discussion. The notice then names the state and
    // not the comments, although a comment was added too.
    closing.leaveOpen = 0;
    ASSERT_EQ(run(add(closing)).size(), 1u);
    EXPECT_EQ(sentNotices().back(),
              "<dcmessage><dc uri=\"doors://h\" id=\"d1\" ersSequence=\"5\" ersTimestamp=\"100\" ><invalidation "
              "name=\"state\" /></dc></dcmessage>");
    std::vector<AnswerElement> discussions = run(query("Discussion"));
    ASSERT_EQ(discussions.size(), 1u);
    EXPECT_EQ(discussions[0].row["Status"], "0");
    EXPECT_EQ(errorText(run(add(Comment{}))), stale) << "the client believes it open";

    // Reopened by id: the state invalidation names the discussion's number.
    Comment reopening;
    // With the external id empty, the discussion is found by its number. The client must state
    // that it believes the discussion closed, hence toOpen 0. The next number is 6, because
    // closing took 5 and the refused comment took none.
    reopening.externalId = "";
    reopening.discussionId = 1;
    reopening.toOpen = 0;
    reopening.sequence = 6;
    ASSERT_EQ(run(add(reopening)).size(), 1u);
    EXPECT_EQ(sentNotices().back(),
              "<dcmessage><dc uri=\"doors://h\" id=\"1\" ersSequence=\"6\" ersTimestamp=\"100\" ><invalidation "
              "name=\"state\" /></dc></dcmessage>");
}

TEST_F(DiscussionStore, HostileValuesAreStoredExactlyAndLeaveTheSchemaWhole) {
    // A value of 1,048,576 characters shows that neither the SQL nor the answer cuts long texts.
    const std::string megabyte(1 << 20, 'x');
    for (const std::string& value : {std::string("x'); DROP TABLE Comment;--"), std::string("''"),
                                     std::string("100% _ \\ \\' \"q\""), std::string("line\nfeed\r\n"), megabyte}) {
        // The external id must be unique, so it joins the length with the first 40 characters.
        // That also brings the quotes into the id itself and keeps it short for the longest value.
        const std::string externalId = "id " + std::to_string(value.size()) + value.substr(0, 40);
        // The same value goes into several columns at once; the checks below read it back from
        // Summary, ModuleIndex and Text.
        std::vector<AnswerElement> created = run(create(externalId, value, value, value, value));
        ASSERT_EQ(created.size(), 2u);
        EXPECT_EQ(created[0].row["Summary"], value);
        EXPECT_EQ(created[0].row["ModuleIndex"], value);
        EXPECT_EQ(created[0].row["DiscussionExternalId"], externalId);
        EXPECT_EQ(created[1].row["Text"], value);
    }
    // Five values with one comment each. Had the DROP TABLE text been run as SQL, the table would
    // be gone and this count would fail.
    EXPECT_EQ(count("Comment"), "5");
    std::string answer;
    std::unique_ptr<Query> check = QueryFactory::createQuery(storetest::selecting("PRAGMA integrity_check;"));
    EXPECT_EQ(readAll(*check, 6144), "ok");
}

TEST_F(DiscussionStore, AFailedWriteLeavesTheStoreAsItWasAndAnnouncesNothing) {
    ASSERT_EQ(run(create("d1")).size(), 2u);
    sentNotices().clear();
    // The duplicate id breaks the constraint on the link table. By then the discussion row has
    // been inserted, so only a rollback of the whole command brings its count back to 1.
    EXPECT_EQ(errorText(run(create("d1"))),
              "UNIQUE constraint failed: ObjectDiscussion.DiscussionExternalId\n");
    EXPECT_EQ(count("Discussion"), "1") << "the second discussion row was rolled back";
    EXPECT_EQ(count("Comment"), "1");

    std::string answer;
    // A text that makes no command is reported in the result of runCommand, not as an Error
    // element as in the failures around it.
    ASSERT_EQ(runCommand("", answer), "The token is not valid command\n");
    // Makes the deletion fail at the link row, in the middle of the command. ABORT undoes only the
    // statement it stops, so the command must roll back what its other statements did.
    std::unique_ptr<Query> trigger = QueryFactory::createQuery(storetest::selecting(
        "CREATE TRIGGER NoLinkDeletes BEFORE DELETE ON ObjectDiscussion BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
    EXPECT_EQ(readAll(*trigger, 6144), "");
    EXPECT_EQ(errorText(run(remove("d1"))), "kept\n");
    // All three tables must be complete. A deletion that kept only the link row would leave it
    // pointing at nothing.
    EXPECT_EQ(count("Comment"), "1");
    EXPECT_EQ(count("Discussion"), "1");
    EXPECT_EQ(count("ObjectDiscussion"), "1");
    EXPECT_TRUE(sentNotices().empty());

    // Without notifications nothing is announced, and no lookup runs.
    DataChangeNotifications::resetForTests();
    // The comment is stored as before: switching notifications off changes only what is announced.
    ASSERT_EQ(run(add(Comment{})).size(), 1u);
    EXPECT_TRUE(sentNotices().empty());
    EXPECT_EQ(runCommand(remove(""), answer), "");
    EXPECT_TRUE(sentNotices().empty());
}

TEST_F(DiscussionStore, IntegerValuesMustReadAsIntegers) {
    std::string text = create("d1");
    const std::string::size_type at = text.find("<AbsNo <17>");
    ASSERT_NE(at, std::string::npos);
    // Eleven characters is the length of the text searched for, so the rest of the command stays
    // intact and only this number is bad.
    text.replace(at, 11, "<AbsNo <1x7>");
    std::string answer;
    testing::internal::CaptureStderr();
    // Values in a command are read strictly, while the same kind of text in a result row is cut to
    // its leading digits. The refusal comes before any statement runs, so the store holds no
    // discussion afterwards.
    EXPECT_EQ(runCommand(text, answer), "Unexpected Token\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count("Discussion"), "0");
}

}  // namespace
