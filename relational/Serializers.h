#pragma once
// The element layouts of the answer format, written from and read back into
// row maps (relational/ResultTokeniser.h). The layouts are what clients of
// the discussion store read:
//
//   Comment            RelationalId(i) CommentExternalId(s) Text(s)
//                      ModuleIndex(s) VersionIndex(s) WasCurrent(i)
//                      UserName(s) FullName(s) UserId(s)
//                      ModificationTimestamp(i) ObjectTimestamp(i)
//                      DiscussionId(i) DiscussionExternalId(s)
//                      SequenceNumber(i) LeaveDiscussionOpen(i)
//   Discussion         RelationalId(i) Summary(s) CreateUserName(s)
//                      CreateFullName(s) CreateUserId(s)
//                      CreateModificationTimestamp(i) CreateObjectTimestamp(i)
//                      LastUserName(s) LastFullName(s) LastUserId(s)
//                      LastModificationTimestamp(i) LastObjectTimestamp(i)
//                      FirstVersion(s) LastVersion(s) NextSequenceNumber(i)
//                      Status(i) ParentRelationalId(i) ParentSequenceNumber(i)
//                      ModuleIndex(s) AbsNo(i) DiscussionExternalId(s)
//   FilteredDiscussion AbsNo(i) DiscussionExternalId(s)
//   Error              ErrorString(s) ErrorCode(i)
//
// each value taken from (and read into) the row-map key of its store
// column. A key missing from the row map (a NULL or unselected column)
// leaves its value out, with a failed-assertion line in the log; the element
// goes on. Integers are read from their text as strtol does in base 10,
// clamped to 32 bits ("12ab" is 12, "ab" 0).
//
// The loads are the client's readers of the answer; reader failures
// propagate as thrown Messages.
#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "relational/ResultTokeniser.h"

#include <memory>
#include <string>

namespace relationaldb {

class Serializer {
public:
    static void writeString(const char* name, GenericWriter::AutoPtr& writer, const std::string& key,
                            const RowMap& row);
    static void writeInteger(const char* name, GenericWriter::AutoPtr& writer, const std::string& key,
                             const RowMap& row);
    static void readString(const char* name, GenericReader::AutoPtr& reader, const std::string& key, RowMap& row);
    static void readInteger(const char* name, GenericReader::AutoPtr& reader, const std::string& key, RowMap& row);
    static std::string toString(int value);
    // The text's integer: leading blanks and a sign, digits up to the first
    // other character (none: 0), clamped to the 32-bit range.
    static int toInteger(const std::string& text);
};

class ErrorSerializer {
public:
    static void save(GenericWriter::AutoPtr& writer, const RowMap& row);
    static void load(GenericReader::AutoPtr& reader, RowMap& row);
};

}  // namespace relationaldb

namespace discussion {

using relationaldb::RowMap;

class CommentSerializer {
public:
    static void save(GenericWriter::AutoPtr& writer, const RowMap& row);
    static void load(GenericReader::AutoPtr& reader, RowMap& row);
};

// The Discussion element stays open in the returned scope.
class DiscussionSerializer {
public:
    static std::unique_ptr<GenericWriter::Helper> save(GenericWriter::AutoPtr& writer, const RowMap& row);
    static std::unique_ptr<GenericReader::Helper> load(GenericReader::AutoPtr& reader, RowMap& row);
};

class FilteredDiscussionSerializer {
public:
    static void save(GenericWriter::AutoPtr& writer, const RowMap& row);
    static void load(GenericReader::AutoPtr& reader, RowMap& row);
};

}  // namespace discussion
