// Rows of the discussion commands as answer elements.
#include "relational/DiscussionTokenisers.h"

#include "general/Assertions.h"
#include "relational/RelationalMessages.h"
#include "relational/Serializers.h"
#include "relational/StoreSchema.h"

namespace discussion {

using relationaldb::CommandFacility;
using relationaldb::InternalError;

// Converts each result row into one element of the answer, using a serializer and the writer
// inherited from the base. Rows therefore need initTokeniser to have run first. Three of the
// tokenisers treat all rows alike; the one for creation keeps a state, so that two statements can
// share a single writer and each row is taken in its turn.
Message CommentResultTokeniser::tokenise(int count, char** values, char** names) {
    CommentSerializer::save(writer, rowMap(count, values, names));
    return Message();
}

Message DiscussionResultTokeniser::tokenise(int count, char** values, char** names) {
    DiscussionSerializer::save(writer, rowMap(count, values, names));
    return Message();
}

Message DiscussionFilterTokeniser::tokenise(int count, char** values, char**) {
    if (count != 2) zek_assert_fn(Assert_TwoColumnsExpected_Mess_EN_PRIVATE, __FILE__, __LINE__);
    RowMap row;
    // The count is tested again so that values is not read past its end if execution continues
    // after the report.
    if (count > 0 && values[0] != nullptr) row[OD_FIELD_ABSNO] = values[0];
    if (count > 1 && values[1] != nullptr) row[OD_FIELD_EXTERNALID] = values[1];
    FilteredDiscussionSerializer::save(writer, row);
    return Message();
}

namespace {

Message internalError() { return FacilityMessage<CommandFacility>(Error_InvalidState_Mess_EN_PRIVATE, InternalError); }

}  // namespace

void CreateDiscussionResultTokeniser::initTokeniser() {
    // Once closed, the base would find no writer and start a new one; the state test prevents
    // that.
    if (state != 0) return;
    ResultTokeniser::initTokeniser();
    state = 1;
}

void CreateDiscussionResultTokeniser::closeTokeniser() {
    // A close after the first statement arrives in state 2 and is ignored, which keeps the writer
    // open for the Comment element.
    if (state != 3 && state != 5) return;
    ResultTokeniser::closeTokeniser();
    state = 4;
}

Message CreateDiscussionResultTokeniser::tokenise(int count, char** values, char** names) {
    if (state == 1) {
        DiscussionSerializer::save(writer, rowMap(count, values, names));
        // Advanced only after the save has returned, so a save that raises leaves the state
        // unchanged.
        state = 2;
        return Message();
    }
    if (state == 2) {
        CommentSerializer::save(writer, rowMap(count, values, names));
        state = 3;
        return Message();
    }
    return internalError();
}

Message CreateDiscussionResultTokeniser::tokeniseError(const Message& failure) {
    // Set before the base runs, so further rows are refused and the following close passes the
    // test in closeTokeniser.
    state = 5;
    return ResultTokeniser::tokeniseError(failure);
}

}  // namespace discussion
