#pragma once
// Result tokenisers: the answer of a command is a token-stream text that
// the client reads like a file. SQLite hands the running query one row at a
// time (column count, values as text with null for SQL NULL, column names);
// a tokeniser turns each row into one element of the answer text, and a
// failed command into a single Error element in place of everything
// written before it.
//
// The writer of a tokeniser exists from initTokeniser() to closeTokeniser()
// (or tokeniseError, which replaces it): each statement run with a row
// callback gets one complete token stream, appended to the answer text.
#include "database/GenericWriter.h"
#include "generic/Message.h"

#include <map>
#include <string>

namespace relationaldb {

// A row by column name; integers as their decimal text.
using RowMap = std::map<std::string, std::string>;

class ResultTokeniser {
public:
    // Writes into `answer`, which belongs to the query and outlives the
    // tokeniser.
    explicit ResultTokeniser(std::string& answer);
    // Destroys the writer, completing its token stream.
    virtual ~ResultTokeniser();
    ResultTokeniser(const ResultTokeniser&) = delete;
    ResultTokeniser& operator=(const ResultTokeniser&) = delete;

    // Makes the writer over the answer text unless one exists.
    virtual void initTokeniser();
    // Destroys the writer, completing its token stream.
    virtual void closeTokeniser();
    // One row; a failure stops the statement.
    virtual Message tokenise(int count, char** values, char** names) = 0;
    // With a writer: the answer text becomes one Error element (ErrorString
    // the failure's whole text, ErrorCode its last entry's number) and the
    // new writer stays open for closeTokeniser. Without one: nothing is
    // written and the result is 801/6 with the failure's last entry's text.
    virtual Message tokeniseError(const Message& failure);

    // Hand-written elements: an element without values, a named value.
    void write(const char* name);
    void writeInteger(const char* name, int value);
    void writeString(const char* name, const char* value);

protected:
    // The non-null columns by name; of two columns of one name the later
    // one's value.
    static RowMap rowMap(int count, char** values, char** names);

    std::string& answer;
    GenericWriter::AutoPtr writer;
};

}  // namespace relationaldb
