// The tokeniser base: the writer's life and the Error element.
#include "relational/ResultTokeniser.h"

#include "database/TokenKeywords.h"
#include "relational/RelationalMessages.h"

namespace relationaldb {

// Manages the token writer through which derived tokenisers fill the answer text. The writer
// exists from initTokeniser to closeTokeniser, and the write helpers require it. On a failure the
// partial answer is discarded and replaced by an error element.
ResultTokeniser::ResultTokeniser(std::string& text) : answer(text) {}

ResultTokeniser::~ResultTokeniser() = default;

void ResultTokeniser::initTokeniser() {
    // An existing writer is kept, so a repeated call does not cut off an answer in progress.
    if (!writer) writer = GenericWriter::createTokenWriter(answer);
}

void ResultTokeniser::closeTokeniser() { writer.reset(); }

Message ResultTokeniser::tokeniseError(const Message& failure) {
    if (!writer) return FacilityMessage<CommandFacility>(failure.getEntryText(-1), NoErrorWriter);
    // Destroyed before the clear, since a writer may still add text as it is completed.
    writer.reset();
    answer.clear();
    writer = GenericWriter::createTokenWriter(answer);
    auto element = writer->write(T_Error);
    writer->writeString(T_ErrorString, failure.getText());
    writer->writeInteger(T_ErrorCode, failure.getEntryErrorNum(-1));
    return Message();
}

void ResultTokeniser::write(const char* name) { writer->write(name); }

void ResultTokeniser::writeInteger(const char* name, int value) { writer->writeInteger(name, value); }

void ResultTokeniser::writeString(const char* name, const char* value) {
    writer->writeString(name, value != nullptr ? value : "");
}

RowMap ResultTokeniser::rowMap(int count, char** values, char** names) {
    RowMap row;
    for (int i = 0; i < count; ++i) {
        // NULL columns get no entry. When two columns share a name, the later non-NULL value
        // replaces the earlier.
        if (values[i] != nullptr && names[i] != nullptr) row[names[i]] = values[i];
    }
    return row;
}

}  // namespace relationaldb
