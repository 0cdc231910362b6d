#pragma once
// Directory listings by pattern, entry and directory names. `char*` results
// are interned strings (release with Str_Delete_Ex).
#include <dirent.h>

#include <list>
#include <string>
#include <vector>

// Normalises the pattern in place; lists the directory before its last "/"
// ("/" when that text is empty, "." when there is no "/") and appends every
// entry name that matches the text after it by fnmatch (no flags). Returns
// the number appended; 0 when the directory cannot be opened.
int sys_unix_file_count(std::string& pattern, std::list<std::string>& names);

// Empties names, then, when the path is a directory that can be opened,
// appends every entry name ("." and ".." included) in directory order.
void getDirectoryList(const std::string& path, std::vector<std::string>& names);

// Interned copy of the entry's name.
char* sys_unix_get_entry_name(const struct dirent* entry);
// Interned current directory; null when it cannot be read.
char* sys_unix_get_wd();
// Interned resolved path; when resolution fails, an interned copy of the path
// as given. Null path: null.
char* sys_unix_realpath(const char* path);
// An interned file name made from any text: blanks become "_", "/" and
// non-printable bytes are dropped. Null or empty: the empty text; a result
// of 4096 bytes or more: null.
char* sys_unix_good_file_name(const char* name);
