// The shared access-mode texts, one address each. Each text is a named array
// rather than a string literal, so the linker cannot merge an equal literal
// elsewhere onto the same address and make a private copy pass as a mode.
#include "general/AccessModes.h"

namespace {
const char ReadText[] = "r";
const char ReadBinaryText[] = "rb";
const char WriteText[] = "w";
const char WriteBinaryText[] = "wb";
const char AppendText[] = "a";
const char AppendBinaryText[] = "ab";
const char DeleteText[] = "d";
}  // namespace

const char* const SRead = ReadText;
const char* const SReadBinary = ReadBinaryText;
const char* const SWrite = WriteText;
const char* const SWriteBinary = WriteBinaryText;
const char* const SAppend = AppendText;
const char* const SAppendBinary = AppendBinaryText;
const char* const SDelete = DeleteText;
