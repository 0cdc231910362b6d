// The registered maker of relational queries, and the stand-in used until
// the store registers one.
#include "database/RelationalQueries.h"

namespace TolvadProtocol {

QueryResult::~QueryResult() = default;

namespace {

// A query whose result text is empty.
class EmptyQuery : public QueryResult {
public:
    Message fillBuffer(int, char*, int* count) override {
        if (count) *count = 0;
        return Message();
    }
};

std::unique_ptr<QueryResult> makeEmptyQuery(relationaldb::Command*) { return std::make_unique<EmptyQuery>(); }

QueryMaker registeredMaker = nullptr;

}  // namespace

void setQueryMaker(QueryMaker maker) { registeredMaker = maker; }

std::unique_ptr<QueryResult> createQuery(relationaldb::Command* command) {
    return (registeredMaker ? registeredMaker : makeEmptyQuery)(command);
}

}  // namespace TolvadProtocol
