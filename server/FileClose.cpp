/*
 * Ends the use of one open file in a fixed order: list entry, final data, close, lock. The lock
 * goes last, so it is still held while the data is written and the file closed. A fatal failure
 * does not stop the later steps, and the first one found is the one reported. An unknown handle
 * skips all of them.
 */
#include "server/FileClose.h"

#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "general/InternedStrings.h"

namespace TolvadProtocol {

void do_file_close(dbp_packet* /*request*/, Process* connection, const char** fatal, const char** failure,
                   int handle, int dataLength, char* data, int* written) {
    const char* fatalText = nullptr;
    const char* writeFailure = nullptr;
    int put = 0;
    FileNode* node = nullptr;
    if (const char* unknown = serv_lookupFile(handle, &node, connection)) {
        fatalText = unknown;
    } else {
        // The node goes first; its name reference and file are ours now.
        InternedString name(Str_Save_Ex(nullptr, node->name));
        DBFILE* file = node->file;
        // Taken out of the node before its removal: from here on this function owns the text, and
        // each branch either frees it or reports it.
        const char* pendingWriteFailure = node->writeError;
        node->writeError = nullptr;
        fatalText = serv_removeFile(handle, connection);
        // 0 means no lock to give back, 1 an exclusive one, 2 a shared one.
        int lockKind = 0;
        if (db_fisquery(file)) {
            Str_Delete_Ex(nullptr, pendingWriteFailure);
        } else if (db_fisread(file)) {
            Str_Delete_Ex(nullptr, pendingWriteFailure);
            if (dataLength != 0 && fatalText == nullptr) fatalText = String_Protocol_Error_Mess_EN_PRIVATE;
            lockKind = 2;
        } else {
            writeFailure = pendingWriteFailure;
            // After an earlier failed write the final data is not written, so `put` stays 0 and
            // the older failure is reported.
            if (writeFailure == nullptr && dataLength > 0) writeFailure = db_fwrite(file, dataLength, data, &put);
            lockKind = 1;
        }
        const char* closeFailure = db_fclose(file);
        if (fatalText == nullptr) fatalText = closeFailure;
        if (lockKind != 0) {
            const char* lockFailure = serv_removeLock(connection, name.get(), lockKind, 1);
            if (fatalText == nullptr) fatalText = lockFailure;
        }
    }
    if (fatal != nullptr) *fatal = fatalText;
    if (failure != nullptr) {
        *failure = writeFailure;
    } else {
        // Without a place to hand the text to, it is released here.
        Str_Delete_Ex(nullptr, writeFailure);
    }
    if (written != nullptr) *written = put;
}

}  // namespace TolvadProtocol
