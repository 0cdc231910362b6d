#pragma once
// The tokenisers of the discussion commands: each row becomes one element
// of the answer (relational/Serializers.h has the layouts).
#include "relational/ResultTokeniser.h"

namespace discussion {

using relationaldb::ResultTokeniser;

// Each row a Comment element.
class CommentResultTokeniser : public ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int count, char** values, char** names) override;
};

// Each row a Discussion element (closed at once).
class DiscussionResultTokeniser : public ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int count, char** values, char** names) override;
};

// Each row a FilteredDiscussion element from the first two columns by
// position (AbsNo, DiscussionExternalId), names ignored. Another column
// count is reported; a missing or NULL column is left out, reported.
class DiscussionFilterTokeniser : public ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int count, char** values, char** names) override;
};

// One Discussion element and then one Comment element in one token stream,
// across the two statements of a discussion's creation:
//
//   state                  init         row                      close        error
//   0 nothing written      writer; ->1  internal error           -            ->5, base
//   1 expecting discussion -            Discussion element; ->2  -            ->5, base
//   2 expecting comment    -            Comment element; ->3     -            ->5, base
//   3 both written         -            internal error           writer; ->4  ->5, base
//   4 closed               -            internal error           -            ->5, base
//   5 error rendered       -            internal error           writer; ->4  ->5, base
//
// "Internal error" is 801/2 "An internal error has occurred": the row is
// not used and the statement stops.
class CreateDiscussionResultTokeniser : public ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    void initTokeniser() override;
    void closeTokeniser() override;
    Message tokenise(int count, char** values, char** names) override;
    Message tokeniseError(const Message& failure) override;

    int getState() const { return state; }

private:
    int state = 0;
};

}  // namespace discussion
