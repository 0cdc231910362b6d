#pragma once
// Environment variables. `char*` results are interned strings (release with
// Str_Delete_Ex), or null when the variable is not set.

// The variable of exactly that name.
char* sys_unix_get_env_literal(const char* name);
// The product-prefixed name first, then the bare name: for a name that does
// not begin with "TOLVA", "TOLVA" + name, then name; for one that does, the
// name, then the name without the prefix.
char* sys_unix_get_env(const char* name);
// Sets name=value through putenv; the text handed to putenv is interned and
// kept for the life of the process. The result of putenv.
int sys_unix_put_env(const char* name, const char* value);
