#pragma once
// The steps of the six file operations of general/UserFileOperations.h, run
// as the process is (its effective user): both programs' bodies of those
// operations run them, the administration client's between its switches to
// the real user. Arguments and results are those of the operations; the
// regular-file check of a read open applies when `checkType` is set.
#include <cstdio>

namespace UserFileSteps {

const char* openFile(const char* path, const char* mode, FILE** out, bool checkType);
const char* deleteFile(const char* path);
const char* renameFile(const char* from, const char* to);
const char* createDirectory(const char* path, const char* modeText);
const char* fileExists(const char* path, unsigned& exists);
const char* copyFile(const char* from, const char* to);

}  // namespace UserFileSteps
