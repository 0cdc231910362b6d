// Creating and checking the store's schema.
#include "relational/InitialiseRelationalStoreCommand.h"

#include "general/ProductLogger.h"
#include "database/TokenKeywords.h"
#include "general/Assertions.h"
#include "general/Buffer.h"
#include "general/LogEscape.h"
#include "relational/Query.h"
#include "relational/RelationalMessages.h"
#include "relational/SQLiteDatabase.h"
#include "relational/StoreSchema.h"
#include "relational/SystemCommand.h"

namespace relationaldb {

// Compares the store's schema version with the one a client expects and, unless told only to
// verify, creates the schema when they differ. The version read is an ordinary statement whose
// result the command's own tokeniser copies into storedVersion, where executeSql then looks. The
// command must therefore run through a query that uses that tokeniser.
InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand(const std::string& version, bool verify)
    : expectedVersion(version), verifyOnly(verify) {}

InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand(GenericReader& reader) {
    // Read in the order toToken writes them.
    expectedVersion = reader.expectString(T_DataVersion);
    verifyOnly = reader.expectInteger(T_VerifyOnly) != 0;
}

void InitialiseRelationalStoreCommand::toToken(GenericWriter& writer) const {
    auto element = writer.write(T_InitialiseRelationalStore);
    writer.writeString(T_DataVersion, expectedVersion);
    writer.writeInteger(T_VerifyOnly, verifyOnly ? 1 : 0);
}

Message InitialiseRelationalStoreCommand::executeSql(Query* query) const {
    try {
        Message read = query->executeSql(selectSchemaVersionSql);
        // Both tests are needed: after a failed read storedVersion may still be empty and would
        // equal an empty expected version.
        if (read.success() && storedVersion == expectedVersion) return Message();
        // Comes before the test for a failed read, because a store without a schema fails that
        // read and is the very case to create.
        if (!verifyOnly) return SQLiteDatabase::instance()->createSchema(*query, expectedVersion);
        if (read.failure()) return read;
        std::string text;
        StringSprl(text, Error_StoreVersionMismatch__s_s_Mess_EN_PRIVATE, storedVersion.c_str(),
                   expectedVersion.c_str());
        return Message(text, StoreFailure, 0);
    } catch (const Message& failure) {
        std::string line;
        StringSprl(line, Log_SchemaCreation__s_Mess_EN_PRIVATE, logEscape(failure.getText().c_str()).c_str());
        Debug::logDebugEvent(line);
        return failure;
    }
}

Message InitialiseRelationalStoreCommand::executeSproc(StoredProcedureQuery*) const {
    zek_assert_fn(Assert_SprocsNotSupported_Mess_EN_PRIVATE, __FILE__, __LINE__);
    return Message();
}

std::unique_ptr<ResultTokeniser> InitialiseRelationalStoreCommand::createTokeniser(std::string&) const {
    // Refers to a member of this command, so the tokeniser must be destroyed before the command.
    return std::make_unique<CopyScalarResult>(storedVersion);
}

}  // namespace relationaldb
