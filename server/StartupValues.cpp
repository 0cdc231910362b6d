/*
 * Holds the start-up globals at their defaults; the reset releases the interned reqhome and nulls
 * it, so a repeated reset releases nothing twice.
 */
#include "server/StartupValues.h"

#include "general/InternedStrings.h"

char* reqhome = nullptr;

namespace TolvadProtocol {

uint16_t portno = 0;
int fileDescriptorsLimit = DefaultFileDescriptorsLimit;
int connectionLimit = DefaultConnectionLimit;

void resetStartupValues() {
    if (reqhome != nullptr) Str_Delete_Ex(nullptr, reqhome);
    reqhome = nullptr;
    portno = 0;
    fileDescriptorsLimit = DefaultFileDescriptorsLimit;
    connectionLimit = DefaultConnectionLimit;
}

}  // namespace TolvadProtocol
