#pragma once
// The settings lookup: a value given on the command line (the option list),
// then the prefixed environment variable, then the bare one. Results are
// interned texts that the caller releases with Str_Delete_Ex, or null.

// Normal form (literal false and pident set), for a name N:
//   the option stored under N upper-cased when N begins with pident
//   (case-sensitive), else under pident + N upper-cased;
//   else the environment as sys_unix_get_env reads it: "TOLVA" (pident in
//   both programs) + N, then N (for an N that begins with the prefix: N,
//   then N without it), in the case given;
//   else, for "LOCALDATA" only, the per-user directory Temp
//   (createLocalDirectory), which is then also put into the environment as
//   LOCALDATA; null when that directory cannot be had.
// Literal form (literal true, or no pident): the option stored under exactly
// that name, else the environment variable of exactly that name.
char* getEnvLiteral(const char* name, bool literal);

// True when defaultValue is true (without a lookup); else whether the
// setting's value is "true", ignoring case.
bool getBoolEnv(const char* name, bool defaultValue);

// The setting "certdb", else the setting "HOME".
char* getCertDBEnvLiteral();
