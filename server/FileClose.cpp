#include "server/FileClose.h"

#include <utility>

#include "database/DatabaseFile.h"
#include "server/Process.h"

namespace TolvadProtocol {

void do_file_close(dbp_packet* /*request*/, Process* connection, const char** fatal, const char** failure,
                   int handle, int /*dataLength*/, char* /*data*/, int* written) {
    if (written != nullptr) *written = 0;
    if (failure != nullptr) *failure = nullptr;
    if (fatal != nullptr) *fatal = nullptr;
    if (connection == nullptr || connection->pendingKind != PendingFileStream) return;
    PendingData& stream = connection->pendingData;
    if (stream.streamFile == nullptr || stream.streamHandle != handle) return;
    const char* closeFailure = db_fclose(std::exchange(stream.streamFile, nullptr));
    if (fatal != nullptr) *fatal = closeFailure;
}

}  // namespace TolvadProtocol
