// The system command and the scalar copier.
#include "relational/SystemCommand.h"

#include "relational/Query.h"
#include "relational/RelationalMessages.h"

namespace relationaldb {

void CopyScalarResult::initTokeniser() {}

void CopyScalarResult::closeTokeniser() {}

Message CopyScalarResult::tokenise(int count, char** values, char**) {
    // Each row overwrites the one before, which is why the last row wins. The null test has to
    // come first, because a std::string cannot be built from a null pointer.
    answer = count > 0 && values[0] != nullptr ? values[0] : "";
    return Message();
}

SystemCommand::SystemCommand(const std::string& text) : sql(text) {}

void SystemCommand::setSql(const std::string& text) { sql = text; }

void SystemCommand::toToken(GenericWriter&) const { throw Error_NotSupported_Mess_EN_PRIVATE; }

Message SystemCommand::executeSproc(StoredProcedureQuery*) const { throw Error_NotSupported_Mess_EN_PRIVATE; }

// The query gets the text as it stands, with nothing quoted or escaped on the way.
Message SystemCommand::executeSql(Query* query) const { return query->executeSql(sql); }

std::unique_ptr<ResultTokeniser> SystemCommand::createTokeniser(std::string&) const {
    // The buffer is mutable so that this const method can hand it out for writing.
    return std::make_unique<CopyScalarResult>(scalar);
}

}  // namespace relationaldb
