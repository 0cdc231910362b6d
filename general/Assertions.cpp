// Failed assertions of the program's own code, logged and survived.
#include "general/Assertions.h"

#include "general/Logger.h"

void zek_assert_fn(const char* message, const char* sourceFile, unsigned line) {
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "ASSERTION FAILED, Line %u, %s: %s", line,
                                       sourceFile ? sourceFile : "", message ? message : "No information available.");
}
