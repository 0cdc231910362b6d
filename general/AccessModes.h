#pragma once
// The shared access-mode texts. The file layers recognise a mode by the
// identity of these pointers (a private copy of "r" is not SRead), so callers
// pass the globals themselves; code that reads a mode from a request compares
// texts and then maps to the global.
extern const char* const SRead;          // "r"
extern const char* const SReadBinary;    // "rb"
extern const char* const SWrite;         // "w"
extern const char* const SWriteBinary;   // "wb"
extern const char* const SAppend;        // "a"
extern const char* const SAppendBinary;  // "ab"
// Not a stdio mode: asks the cache-aware open of the file layer to delete.
extern const char* const SDelete;        // "d"
