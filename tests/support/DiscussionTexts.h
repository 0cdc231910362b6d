#pragma once
// Discussion commands as clients write them, and their answers as clients
// read them (with the serializers' loads), for the tests and the load
// client. Header only.
#include <string>
#include <variant>
#include <vector>

#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/TokenKeywords.h"
#include "relational/Serializers.h"

namespace discussiontext {

// One named value of a command's token form: a text or an integer.
struct Value {
    const char* name;
    std::variant<std::string, int> value;
};

// The token text of a command element with its values in order.
inline std::string commandText(const char* keyword, const std::vector<Value>& values) {
    std::string text;
    GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
    {
        auto element = writer->write(keyword);
        for (const Value& v : values) {
            if (const int* number = std::get_if<int>(&v.value)) {
                writer->writeInteger(v.name, *number);
            } else {
                writer->writeString(v.name, std::get<std::string>(v.value));
            }
        }
    }
    writer.reset();
    return text;
}

// A CreateDiscussion about object 17 of the module.
inline std::string create(const std::string& externalId, const std::string& text = "first comment",
                          const std::string& module = "m1", const std::string& summary = "",
                          const std::string& uri = "doors://h/?a=1&amp;b=2") {
    return commandText(T_CreateDiscussion,
                       {{T_Uri, uri},
                        {T_ModuleIndex, module},
                        {T_AbsNo, 17},
                        {T_DiscussionExternalId, externalId},
                        {T_CommentExternalId, "c-" + externalId},
                        {T_ObjectTimestamp, 100},
                        {T_Summary, summary},
                        {T_UserId, "u1"},
                        {T_UserName, "alice"},
                        {T_FullName, "Alice A"},
                        {T_Text, text},
                        {T_BaselineIndex, "v1"},
                        {T_WasCurrent, 1}});
}
// The values of an AddComment, by default a valid reply to "d1" of "m1".
struct NewComment {
    std::string externalId = "d1";
    int discussionId = 0;
    int sequence = -1;
    int objectTimestamp = 100;
    std::string baseline = "v1";
    int leaveOpen = 1;
    int toOpen = 1;
    std::string module = "m1";
    std::string text = "a reply";
};
inline std::string add(const NewComment& c) {
    return commandText(T_AddComment, {{T_Uri, "doors://h"},
                                      {T_ModuleIndex, c.module},
                                      {T_AbsNo, 17},
                                      {T_DiscussionId, c.discussionId},
                                      {T_DiscussionExternalId, c.externalId},
                                      {T_CommentExternalId, "reply"},
                                      {T_ObjectTimestamp, c.objectTimestamp},
                                      {T_UserId, "u2"},
                                      {T_UserName, "bob"},
                                      {T_FullName, "Bob B"},
                                      {T_Text, c.text},
                                      {T_BaselineIndex, c.baseline},
                                      {T_WasCurrent, 0},
                                      {T_LeaveDiscussionOpen, c.leaveOpen},
                                      {T_ToOpenDiscussion, c.toOpen},
                                      {T_SequenceNumber, c.sequence}});
}

// The elements of an answer: each element's name with its row map.
struct AnswerElement {
    std::string name;
    relationaldb::RowMap row;
};

// The answer's elements, read with the serializers' loads ("Comment",
// "Discussion", "FilteredDiscussion", "Error"), over every token stream
// the answer holds.
inline std::vector<AnswerElement> elementsOf(const std::string& answer) {
    std::vector<AnswerElement> elements;
    std::string::size_type start = 0;
    while (start < answer.size()) {
        std::string::size_type next = answer.find("TXTDATA ", start + 1);
        std::string stream = answer.substr(start, next == std::string::npos ? std::string::npos : next - start);
        GenericReader::AutoPtr reader = GenericReader::createTokenReader(stream);
        for (;;) {
            AnswerElement element;
            if (reader->is(T_Comment)) {
                element.name = T_Comment;
                discussion::CommentSerializer::load(reader, element.row);
            } else if (reader->is(T_Discussion)) {
                element.name = T_Discussion;
                discussion::DiscussionSerializer::load(reader, element.row);
            } else if (reader->is(T_FilteredDiscussion)) {
                element.name = T_FilteredDiscussion;
                discussion::FilteredDiscussionSerializer::load(reader, element.row);
            } else if (reader->is(T_Error)) {
                element.name = T_Error;
                relationaldb::ErrorSerializer::load(reader, element.row);
            } else {
                break;
            }
            elements.push_back(std::move(element));
        }
        if (next == std::string::npos) break;
        start = next;
    }
    return elements;
}


}  // namespace discussiontext
