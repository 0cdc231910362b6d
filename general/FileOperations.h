#pragma once
// Links, recursive deletion, existence and type tests, sizes, unique names
// and parent directories. Paths are copied and normalised (slasher) before
// use; failure texts are as in general/UserFileOperations.h.
#include <cstdint>
#include <cstdio>
#include <string>

// link(target, link); the failure names the target. Null target:
// "null file name"; null link: "null link name"; fallback
// "create hard link failed".
const char* sys_unix_create_hard_link(const char* target, const char* link, unsigned asUser = 0);
// symlink(target, link); as the hard link, fallback
// "create symbolic link failed".
const char* sys_unix_create_link(const char* target, const char* link);

// Deletes the directory and everything in it. Symbolic links are removed,
// never entered (a path that is itself a link is unlinked). The first failure
// ends the walk and is returned with the entry or directory concerned; what
// was deleted before it stays deleted. Null: "null file name".
const char* sys_unix_dir_delete(const char* path);

// True only when the path exists and could be tested.
bool sys_unix_file_exists(const char* path, unsigned asUser = 0);
// stat succeeds and the entry is a directory, respectively a regular file.
bool is_unix_directory(const char* path);
bool normal_unix_file(const char* path);
// Size in bytes; -1 when stat fails; 0 for a null path.
int64_t sys_unix_file_length(const char* path);

// The mode of sys_unix_create_directory: the text read as octal after its
// leading "0"s; a null, empty, all-zero or not wholly octal text, or a value
// above 07777, gives 0700.
unsigned sys_unix_directory_mode(const char* modeText);

// Copies the rest of `source` into `target` in blocks of 64 KiB, without
// closing either: the target's buffered bytes are flushed first, then each
// block is written to its descriptor, going on after interruptions and short
// writes (no stdio write is repeated after a failure). Null, or the system's
// error string with sourcePath for a read failure, with targetPath for a
// write failure.
const char* sys_unix_copy_stream(FILE* source, const char* sourcePath, FILE* target, const char* targetPath);

// When a file called `name` already exists in `dir`, replaces name by the
// first free "<base>_<n><extension>" (n = 1, 2, ...; the extension is the
// text from the last ".", a name without one or with only a leading "." is
// all base) and returns true; otherwise leaves name alone and returns false.
bool getUniqueFilename(const std::string& dir, std::string& name);

// Creates the missing parent directories of a path, outermost first, each
// through the registered directory maker. Null on success or when the parent
// exists (a path without "/" has the current directory as parent); "Empty
// parent directory name" when the text before the last "/" is empty; else
// the first creation failure.
const char* createParentDirectory(std::string& path);

// Makes one directory and returns null or a failure text. The database layer
// registers its path-checked maker (db_fmkdir); until then, and after
// setParentDirectoryMaker(nullptr), sys_unix_create_directory with mode 0700
// is used.
using DirectoryMaker = const char* (*)(const char* path);
void setParentDirectoryMaker(DirectoryMaker maker);
