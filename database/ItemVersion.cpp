// The version of one database directory and its version file.
#include "database/ItemVersion.h"

#include "database/DatabaseMessages.h"
#include "general/ProductLogger.h"
#include "database/PathCheck.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "general/Assertions.h"
#include "general/AccessModes.h"
#include "general/FileOperations.h"
#include "general/FileReplacement.h"
#include "general/GeneralMessages.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "generic/Message.h"

#include <memory>

namespace {
// Arrays of their own, like the other keywords (see database/TokenKeywords.cpp).
const char text_ServerTimeStamp[] = "ServerTimeStamp";
const char text_Sequence[] = "Sequence";

constexpr unsigned VersionLogLevel = 1;

// The text of a result exception (interned), written to both logs.
char* reportException(const Message& exception, const char* logFormat, const char* debugPrefix) {
    // The text is interned and passes to the caller, which releases it with Str_Delete_Ex; both
    // logs only read it.
    char* text = static_cast<char*>(exception);
    Debug::Logger::getLogger().write(VersionLogLevel, logFormat, text ? text : "");
    Debug::logDebugEvent(std::string(debugPrefix) + (text ? text : ""));
    return text;
}
}  // namespace

// Both keywords are set from constant addresses, so they are ready before any constructor of a
// static object runs.
const char* const ItemVersion::T_ServerTimeStamp = text_ServerTimeStamp;
const char* const ItemVersion::T_Sequence = text_Sequence;

ItemVersion::ItemVersion() : LongUnsignedInteger(1) {}

// Delegating first sets sequence 1 and time stamp 0, so each early return below leaves a usable
// version.
ItemVersion::ItemVersion(const char* relativeDir) : ItemVersion() {
    TolvadProtocol::ClientPath directory;
    const char* name = relativeDir && *relativeDir ? relativeDir : "/";
    // A non-null result is a refusal: path stays empty, and a later save() reports the unbound
    // directory.
    if (TolvadProtocol::db_client_path(name, TolvadProtocol::PathAccess::Read, directory)) return;
    // Bound before the file is looked for, so a directory without a version file can still get its
    // first one through save().
    path = directory.fullPath + "/" + ItemVersionInfoFilename_Mess_EN_PRIVATE;
    if (!sys_unix_file_exists(path.c_str())) return;

    TokenReader reader(path.c_str(), true);
    if (reader.getErrorStatus()) return;
    // A constructor can return no text, so the failure is released here; load has already put the
    // defaults back.
    Str_Delete_Ex(nullptr, load(reader));
    // The values count only if the stream also closes without failure; otherwise what load
    // accepted is dropped again.
    if (const char* closed = reader.close()) {
        Str_Delete_Ex(nullptr, closed);
        // Assigning through the base replaces the sequence alone: path stays bound, and the time
        // stamp needs its own reset.
        LongUnsignedInteger::operator=(LongUnsignedInteger(1));
        timestamp = 0;
    }
}

ItemVersion::~ItemVersion() = default;

const char* ItemVersion::load(TokenReader& reader) {
    const char* failure = nullptr;
    try {
        if (!reader.is(T_ServerTimeStamp)) {
            failure = Error_No_Timestamp_In_ItemVersion_Mess_EN_PRIVATE;
        } else {
            // Held in a local until the sequence has parsed too, so the object never pairs a new
            // stamp with an old sequence. With stamp 500 and sequence "0000002a" it ends as 500
            // and 42.
            const int stamp = reader.expectInteger(T_ServerTimeStamp);
            if (!reader.is(T_Sequence)) {
                failure = Error_No_Version_In_ItemVersion_Mess_EN_PRIVATE;
            } else if (!setBase16(reader.expectString(T_Sequence))) {
                failure = Error_Unable_To_Set_LUI_Mess_EN_PRIVATE;
            } else {
                timestamp = stamp;
                return nullptr;
            }
        }
    } catch (const Message& exception) {
        LongUnsignedInteger::operator=(LongUnsignedInteger(1));
        timestamp = 0;
        return reportException(exception, Log_Failed_To_Load_ItemVersion__s_Mess_EN_PRIVATE,
                               "Exception caught while loading item version from token stream. Details: ");
    }
    // Only the three failure branches get here, success having returned above. The reset also
    // clears values the object held before the call.
    LongUnsignedInteger::operator=(LongUnsignedInteger(1));
    timestamp = 0;
    return Str_Save_Ex(nullptr, failure);
}

const char* ItemVersion::save(TokenWriter& writer) const {
    try {
        // The time stamp must come first, because load tests for the elements in this order.
        writer.writeIntegerLn(T_ServerTimeStamp, timestamp);
        writer.writeStringLn(T_Sequence, getBase16());
    } catch (const Message& exception) {
        return reportException(exception, Log_Failed_To_Save_ItemVersion__s_Mess_EN_PRIVATE,
                               "Exception caught while saving the item version to the token stream. Details: ");
    }
    return nullptr;
}

const char* ItemVersion::save(const char* fileName) const {
    if (!fileName || !*fileName) return String_Null_Filename_Mess_EN_PRIVATE;
    // The temporary file is made new (an exclusive create), so nothing a
    // name already on disk points to is ever written.
    FileReplacement replacement(fileName);
    FILE* stream = nullptr;
    if (const char* failure = replacement.open(&stream)) return failure;
    const char* failure = nullptr;
    {
        // The block ends the writer's life before commit renames the temporary file.
        auto file = std::make_unique<TolvadProtocol::DBFILE>(SWrite, stream, replacement.temporaryName());
        TokenWriter writer(file.release(), fileName, true);
        failure = save(writer);
        // Closed even after a failed save; the first failure is the one returned, and the text
        // from closing is then released.
        const char* closed = writer.close();
        if (failure) {
            Str_Delete_Ex(nullptr, closed);
        } else {
            failure = closed;
        }
    }
    // Without a commit the file under the final name keeps its old content.
    return failure ? failure : replacement.commit();
}

const char* ItemVersion::save() const {
    if (path.empty()) {
        zek_assert_fn("!NLS_(\"Internal error: attempting to save to unbound directory\")", "ItemVersion.cpp",
                      __LINE__);
        return String_Null_Directory_Name_Mess_EN_PRIVATE;
    }
    return save(path.c_str());
}

ItemVersion& ItemVersion::operator++() {
    // Changes memory only; the caller must save to put the new version on disk.
    LongUnsignedInteger::operator++();
    timestamp = ServerTime::timestamp();
    return *this;
}

ItemVersion ItemVersion::operator++(int) {
    // The copy carries stamp and path as well: from sequence 1, stamp 0, the caller gets 1 and 0
    // while this object holds 2 and the server clock.
    ItemVersion before(*this);
    ++*this;
    return before;
}
