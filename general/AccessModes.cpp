// The shared access-mode texts, one address each.
#include "general/AccessModes.h"

const char* const SRead = "r";
const char* const SReadBinary = "rb";
const char* const SWrite = "w";
const char* const SWriteBinary = "wb";
const char* const SAppend = "a";
const char* const SAppendBinary = "ab";
const char* const SDelete = "d";
