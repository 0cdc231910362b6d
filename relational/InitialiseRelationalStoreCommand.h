#pragma once
// "IRS": creates the store's schema or checks its version. The server never
// creates the schema on its own; until a client runs this command a store
// without schema answers every discussion command with SQLite's text.
//
// Token form: element "IRS" with the string "DataVersion" (the expected
// version) and the integer "VerifyOnly" (non-zero: check only).
//
// Running it: the stored version is read; equal to the expected one byte for
// byte, the answer is success. Otherwise, without VerifyOnly, the schema and
// its version row are created in one transaction (a store that has one
// already fails at its first table, "table Log already exists", and is left
// as it was); with VerifyOnly, a failed read is the answer, and a differing
// version "Relational store version '<stored>' does not match '<expected>'"
// (802). The answer text stays empty: success reads as an empty result, and
// a failure, which cannot be rendered, fails the open with its text.
#include "relational/Command.h"

namespace relationaldb {

class InitialiseRelationalStoreCommand : public Command {
public:
    InitialiseRelationalStoreCommand(const std::string& version, bool verifyOnly);
    // Reads the values after the element's keyword; a reader failure
    // propagates.
    explicit InitialiseRelationalStoreCommand(GenericReader& reader);

    void toToken(GenericWriter& writer) const override;
    Message executeSql(Query* query) const override;
    // Reports "SPROCs not supported by this command"; success.
    Message executeSproc(StoredProcedureQuery* query) const override;
    // A scalar copier into the stored version; `out` stays empty.
    std::unique_ptr<ResultTokeniser> createTokeniser(std::string& out) const override;

private:
    mutable std::string storedVersion;
    std::string expectedVersion;
    bool verifyOnly = false;
};

}  // namespace relationaldb
