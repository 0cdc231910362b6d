// SQL literals, the answer's elements and their row maps, the tokenisers'
// rules, the command factory and the client-side road's early exits.
#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "relational/CommandFactory.h"
#include "relational/DiscussionTokenisers.h"
#include "relational/InitialiseRelationalStoreCommand.h"
#include "relational/Serializers.h"
#include "relational/StoreSchema.h"
#include "relational/SystemCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace relationaldb;

// Calls token_reset before and after each test, so a test neither inherits nor leaves behind
// whatever token state that call clears. No store is set up here: the tests feed rows, texts and
// messages straight to the classes.
class AnswerFormat : public ::testing::Test {
protected:
    void SetUp() override { token_reset(); }
    void TearDown() override { token_reset(); }
};

// The literal is the value between two single quotes, with each quote inside doubled. A lone quote
// therefore becomes four: one to open, two for the quote itself, one to close.
TEST_F(AnswerFormat, SafeSqlDoublesQuotesAndChangesNothingElse) {
    struct Case {
        const char* value;
        const char* literal;
    };
    // The empty value still gives a literal, the empty text, so a statement built from it keeps
    // its shape. Backslash, percent and underscore pass through because SQLite gives them no
    // meaning in a plain literal. In the DROP TABLE case the leading quote is doubled, so the rest
    // stays inside the text.
    const Case cases[] = {
        {"", "''"}, {"a'b", "'a''b'"}, {"'", "''''"}, {"back\\slash", "'back\\slash'"}, {"100% _x_", "'100% _x_'"},
        {"'); DROP TABLE Log; --", "'''); DROP TABLE Log; --'"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command::safeSql(c.value), c.literal) << c.value;
}

// One row as SQLite hands it over: values (null for NULL) and names.
struct Row {
    std::vector<std::string> names;
    std::vector<const char*> values;
    // The pointers lead into the strings of this Row, so they hold only while it lives and its
    // names stay unchanged.
    std::vector<char*> nameArray() {
        std::vector<char*> out;
        // The loop variable must be a reference: the address of a copied string would dangle after
        // each round.
        for (std::string& name : names) out.push_back(name.data());
        return out;
    }
    std::vector<char*> valueArray() {
        std::vector<char*> out;
        // A null stays null, which is how a tokeniser sees SQL NULL. The const is dropped only to
        // fit the callback's type, and the characters are literals that must not be written to.
        for (const char* value : values) out.push_back(const_cast<char*>(value));
        return out;
    }
};

// Row is taken by value, so the arrays point into a copy that lives until the call returns and the
// caller may change its own row between calls. The column count comes from the values, so a row
// needs at least as many names as values.
Message feed(ResultTokeniser& tokeniser, Row row) {
    std::vector<char*> names = row.nameArray();
    std::vector<char*> values = row.valueArray();
    return tokeniser.tokenise(static_cast<int>(values.size()), values.data(), names.data());
}

TEST_F(AnswerFormat, CommentRowsRoundTripAndNullColumnsAreLeftOut) {
    std::string answer;
    discussion::CommentResultTokeniser tokeniser(answer);
    tokeniser.initTokeniser();
    Row row{{"Id", "CommentExternalId", "Text", "ModuleIndex", "VersionIndex", "WasCurrent", "CreatedByUserName",
             "CreatedByFullName", "CreatedById", "CreatedOn", "LastModifiedByObjectTimestamp", "DiscussionId",
             "DiscussionExternalId", "SequenceNumber", "LeaveDiscussionOpen"},
            {"5", "ext-5", "a <text> with 'quotes'", "/proj/m1", "v1", "1", "alice", "Alice A", "u1", "1700000000",
             "12ab", "3", "d-3", "ab", "99999999999"}};
    EXPECT_TRUE(feed(tokeniser, row).success());
    // Changes only the test's row, since the first feed worked on its own copy. The answer now
    // gets a second element that differs from the first by this one column.
    row.values[1] = nullptr;  // CommentExternalId NULL
    testing::internal::CaptureStderr();
    // A NULL column is not a failure of the row: tokenise succeeds, and the gap shows only in the
    // log and in the missing value.
    EXPECT_TRUE(feed(tokeniser, row).success());
    const std::string log = testing::internal::GetCapturedStderr();
    tokeniser.closeTokeniser();
    EXPECT_NE(log.find("Value not found for token: CommentExternalId"), std::string::npos) << log;

    GenericReader::AutoPtr reader = GenericReader::createTokenReader(answer);
    RowMap first;
    // The loads share one reader and must follow the order of writing, since each takes the next
    // element of the stream. The map holds text for numbers too, hence the quoted numbers below.
    discussion::CommentSerializer::load(reader, first);
    EXPECT_EQ(first["Text"], "a <text> with 'quotes'");
    EXPECT_EQ(first["CommentExternalId"], "ext-5");
    EXPECT_EQ(first["LastModifiedByObjectTimestamp"], "12") << "digits then letters: the digits";
    EXPECT_EQ(first["SequenceNumber"], "0") << "no leading digits: 0";
    EXPECT_EQ(first["LeaveDiscussionOpen"], "2147483647") << "clamped to 32 bits";
    // The second element lacks the NULL column: a load that expects it fails.
    RowMap second;
    testing::internal::CaptureStderr();
    // The loader meets Text where CommentExternalId is due and throws a Message. It fills the map
    // as it reads, so after a throw the map can hold part of a row and must not be taken for a
    // whole one.
    EXPECT_THROW(discussion::CommentSerializer::load(reader, second), Message);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, (RowMap{{"Id", "5"}})) << "read up to the missing value";
}

TEST_F(AnswerFormat, DiscussionAndFilteredRowsRoundTrip) {
    // One map serves both serializers, each picking the keys it knows. The negative CreatedOn
    // shows that the sign survives the trip.
    RowMap row{{"Id", "9"},
               {"Summary", "s"},
               {"CreatedByUserName", "bob"},
               {"CreatedByFullName", "Bob B"},
               {"CreatedById", "u2"},
               {"CreatedOn", "-5"},
               {"CreateObjectTimestamp", "6"},
               {"LastModifiedByUserName", "carol"},
               {"LastModifiedByFullName", "Carol C"},
               {"LastModifiedById", "u3"},
               {"LastModifiedOn", "7"},
               {"LastModifiedObjectTimestamp", "8"},
               {"FirstVersionIndex", "v1"},
               {"LastVersionIndex", "v2"},
               {"NextCommentSequenceNumber", "3"},
               {"Status", "1"},
               {"ParentCommentDiscussionId", "0"},
               {"ParentCommentSequenceNumber", "0"},
               {"ModuleIndex", "/m"},
               {"AbsNo", "42"},
               {"DiscussionExternalId", "d-9"}};
    std::string answer;
    {
        // The block ends the writer's life before the answer is read, so the reader gets the text
        // as a finished writer leaves it.
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(answer);
        discussion::DiscussionSerializer::save(writer, row);
        discussion::FilteredDiscussionSerializer::save(writer, row);
        // The line break inside the value must come back unchanged, although the token text itself
        // uses line breaks between elements.
        ErrorSerializer::save(writer, {{COMMAND_ERRORSTRING, "text\n"}, {COMMAND_ERRORCODE, "4"}});
    }
    GenericReader::AutoPtr reader = GenericReader::createTokenReader(answer);
    RowMap discussionRow;
    discussion::DiscussionSerializer::load(reader, discussionRow);
    // Comparing whole maps catches a key that was lost as well as one that was added.
    EXPECT_EQ(discussionRow, row);
    RowMap filtered;
    discussion::FilteredDiscussionSerializer::load(reader, filtered);
    EXPECT_EQ(filtered, (RowMap{{"AbsNo", "42"}, {"DiscussionExternalId", "d-9"}}));
    RowMap error;
    ErrorSerializer::load(reader, error);
    EXPECT_EQ(error, (RowMap{{COMMAND_ERRORSTRING, "text\n"}, {COMMAND_ERRORCODE, "4"}}));
}

TEST_F(AnswerFormat, AFilterRowUsesItsFirstTwoColumnsAndLeavesOutANullOne) {
    std::string answer;
    discussion::DiscussionFilterTokeniser tokeniser(answer);
    tokeniser.initTokeniser();
    testing::internal::CaptureStderr();
    // The columns are named a and b, yet the values land in AbsNo and DiscussionExternalId: this
    // tokeniser goes by position, so the order of the SELECT list matters to it.
    EXPECT_TRUE(feed(tokeniser, Row{{"a", "b"}, {"17", "d-17"}}).success());
    // Three columns and a NULL are both only logged, and the row still counts as a success. The
    // value of the third column is ignored.
    EXPECT_TRUE(feed(tokeniser, Row{{"a", "b", "c"}, {"18", nullptr, "x"}}).success());
    const std::string log = testing::internal::GetCapturedStderr();
    tokeniser.closeTokeniser();
    EXPECT_NE(log.find("There should only be two columns in the result set"), std::string::npos);
    EXPECT_NE(log.find("Value not found for token: DiscussionExternalId"), std::string::npos);
    EXPECT_NE(answer.find("<FilteredDiscussion"), std::string::npos);
    // The search starts at the row with 18, because the row with 17 before it does have a
    // DiscussionExternalId.
    EXPECT_EQ(answer.find("<DiscussionExternalId", answer.find("<AbsNo <18>")), std::string::npos);
}

TEST_F(AnswerFormat, AFailureReplacesTheAnswerWithOneErrorElementOrIsNumberSixWithoutAWriter) {
    std::string answer;
    discussion::CommentResultTokeniser tokeniser(answer);
    tokeniser.initTokeniser();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(feed(tokeniser, Row{{"Id"}, {"1"}}).success());
    testing::internal::GetCapturedStderr();
    Message failure("first", 1, 0);
    // A Message can hold several entries, and store adds one behind the first. The Error element
    // joins the texts of both, each with a line break, but takes its code from the last, here 2.
    failure.store("second", 2, 1001);
    // Rendering the failure counts as success: from here on the error travels inside the answer,
    // and a caller must look there for it.
    EXPECT_TRUE(tokeniser.tokeniseError(failure).success());
    tokeniser.closeTokeniser();
    EXPECT_EQ(answer.find("<Comment"), std::string::npos) << "rows written before are dropped";
    GenericReader::AutoPtr reader = GenericReader::createTokenReader(answer);
    RowMap error;
    ErrorSerializer::load(reader, error);
    EXPECT_EQ(error[COMMAND_ERRORSTRING], "first\nsecond\n");
    EXPECT_EQ(error[COMMAND_ERRORCODE], "2");
    reader.reset();

    std::string scalar = "kept";
    CopyScalarResult copier(scalar);
    // This result has no writer, so the failure cannot become an element. The message that comes
    // back keeps the text of the last entry but has number 6 and facility 801, and the scalar
    // stays untouched.
    Message unrendered = copier.tokeniseError(failure);
    EXPECT_EQ(unrendered.getText(), "second\n");
    EXPECT_EQ(unrendered.getEntryErrorNum(-1), 6);
    EXPECT_EQ(unrendered.getEntryFacilityCode(-1), 801);
    EXPECT_EQ(scalar, "kept");
    char* nullValue[] = {nullptr};
    char* names[] = {const_cast<char*>("SchemaVersion")};
    EXPECT_TRUE(copier.tokenise(1, nullValue, names).success());
    EXPECT_EQ(scalar, "") << "NULL reads as the empty text";
}

TEST_F(AnswerFormat, TheCreateDiscussionTokeniserWritesOneDiscussionAndOneComment) {
    std::string answer;
    // The two statements of a create share this tokeniser. Each is framed by initTokeniser and
    // closeTokeniser, and the state decides which kind of row is due: a discussion in state 1, a
    // comment in state 2.
    discussion::CreateDiscussionResultTokeniser tokeniser(answer);
    Row discussionRow{{"Id", "Summary"}, {"1", "s"}};
    Row commentRow{{"Id", "Text"}, {"2", "t"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed(tokeniser, commentRow).getEntryErrorNum(-1), 2) << "a row before the first statement";
    tokeniser.initTokeniser();
    EXPECT_EQ(tokeniser.getState(), 1);
    EXPECT_TRUE(feed(tokeniser, discussionRow).success());
    tokeniser.closeTokeniser();
    // The second initTokeniser moves on to the comment and does not start a new answer. A fresh
    // writer here would put a second header into the text.
    tokeniser.initTokeniser();
    EXPECT_EQ(tokeniser.getState(), 2) << "the writer stays between the statements";
    EXPECT_TRUE(feed(tokeniser, commentRow).success());
    // Only one comment is due, so another row is an internal error, the same number 2 that a row
    // gets before the first initTokeniser.
    Message third = feed(tokeniser, commentRow);
    EXPECT_EQ(third.getText(), "An internal error has occurred\n");
    EXPECT_EQ(third.getEntryErrorNum(-1), 2);
    EXPECT_EQ(third.getEntryFacilityCode(-1), 801);
    tokeniser.closeTokeniser();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tokeniser.getState(), 4);
    EXPECT_NE(answer.find("<Discussion"), std::string::npos);
    EXPECT_NE(answer.find("<Comment"), std::string::npos);
    // The search begins at 1 to step over the header at the start of the answer; a further hit
    // would mean a second stream.
    EXPECT_EQ(answer.find("TXTDATA", 1), std::string::npos) << "one token stream";
    EXPECT_EQ(tokeniser.tokeniseError(Message("late", 1, 0)).getEntryErrorNum(-1), 6) << "no writer after the close";
}

TEST_F(AnswerFormat, TheFactoryMakesIrsAndRefusesWhatNamesNoCommandLeavingThePointer) {
    std::string text;
    {
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
        // The quote in the version shows that the token form carries such a character unchanged,
        // as it is not SQL yet.
        InitialiseRelationalStoreCommand("6'x", true).toToken(*writer);
    }
    std::unique_ptr<Command> command;
    // This entry point reports through a pointer, null for success, whereas
    // createCommandFromTokens returns a Message.
    EXPECT_EQ(CommandFactory::createCommand(text, command), nullptr);
    ASSERT_NE(dynamic_cast<InitialiseRelationalStoreCommand*>(command.get()), nullptr);
    std::string again;
    {
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(again);
        command->toToken(*writer);
    }
    // The header line is left out of the comparison, which starts at the first line break.
    EXPECT_EQ(again.substr(again.find('\n')), text.substr(text.find('\n'))) << "the token form round-trips";

    // A plain pointer for comparing only; the unique_ptr keeps ownership. A refused text must not
    // cost the caller the command already held.
    Command* kept = command.get();
    // From nothing at all, through a cut header and a header without an element, to elements that
    // name no command: all end in the same refusal.
    for (std::string refused : {std::string(), std::string("TXT"), std::string("TXTDATA \n"),
                                std::string("TXTDATA \n<Discussions >\n"), std::string("TXTDATA \n<Unknown >\n")}) {
        testing::internal::CaptureStderr();
        Message result = CommandFactory::createCommandFromTokens(refused, command);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.getText(), "The token is not valid command\n") << refused;
        EXPECT_EQ(result.getEntryErrorNum(-1), 999);
        EXPECT_EQ(result.getEntryFacilityCode(-1), 0);
        EXPECT_EQ(command.get(), kept);
    }

    // The command is known but its second value is missing, so the failure comes from reading its
    // values. That is why number and facility differ from the refusals above.
    std::string withoutVerifyOnly = "TXTDATA \n<IRS <DataVersion <6> > >\n";
    testing::internal::CaptureStderr();
    Message result = CommandFactory::createCommandFromTokens(withoutVerifyOnly, command);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.getText(), "Unexpected Token\n");
    EXPECT_EQ(result.getEntryErrorNum(-1), 2);
    EXPECT_EQ(result.getEntryFacilityCode(-1), 1001);
    EXPECT_EQ(command.get(), kept);

    std::string xml = "<IRS/>";
    EXPECT_EQ(CommandFactory::createCommandFromXml(xml, command).getEntryErrorNum(-1), 999);
}

// Counts what the client-side road calls.
class CountingProcessor : public ResponseProcessor {
public:
    // Leaves the reader unread and reports success, so a count above zero is the only trace of a
    // call.
    Message processResponse(GenericReader::AutoPtr&) override {
        ++calls;
        return Message();
    }
    int calls = 0;
};

// Stops the road by clearing proceed while reporting success, which shows that holding back is not
// an error.
class HeldBack : public InitialiseRelationalStoreCommand {
public:
    using InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand;
    Message preInvoke(bool& proceed) const override {
        proceed = false;
        return Message();
    }
};

TEST_F(AnswerFormat, TheClientSideRoadStopsAtPreInvokeAndAtAFailedOpen) {
    CountingProcessor processor;
    // execute hands back what preInvoke returned, so the caller sees success although the
    // processor got no response.
    EXPECT_TRUE(HeldBack("6", false).execute(processor).success());
    EXPECT_EQ(processor.calls, 0) << "nothing is sent";
    Message failed = InitialiseRelationalStoreCommand("6", false).execute(processor);
    EXPECT_TRUE(failed.failure()) << "no file of that name: the open fails";
    EXPECT_EQ(processor.calls, 0);
}

}  // namespace
