// Failed assertions of the program's own code.
#include "general/Assertions.h"

#include <cstdio>

void zek_assert_fn(const char* message, const char* sourceFile, unsigned line) {
    std::fprintf(stderr, "ASSERTION FAILED, Line %u, %s: %s\n", line, sourceFile ? sourceFile : "",
                 message ? message : "No information available.");
    std::fflush(stderr);
}
