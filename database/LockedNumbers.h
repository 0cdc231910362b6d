#pragma once
// Locked numbers: integer counters in files of their own (the next free
// object number of a module, the count of locks removed by another
// connection) that clients read and advance under a lock, so that no two
// clients ever receive the same number.
//
// A counter file is the caller's path followed directly by "dt" (no
// separator), a token stream whose header line holds the caller's two header
// words swapped (the second first) and a label, and whose body is exactly
// one one-line integer element named by the caller's keyword. It is always
// written through a cache level of its own with cache policy 2 (current copy
// "c", new copy "n", backup "b") and committed at once: the new copy is
// flushed to disk before it is renamed over the current copy, the folder
// after, so a number that was told survives a crash. A counter is never
// lowered.
//
// Callers serialise the updates of one counter by an exclusive lock on the
// counter's file name (its path without the data directory), which its
// commit then finds held and does not wait for.
//
// Failure texts are interned or catalogue texts (release with Str_Delete_Ex);
// null means success.
#include <cstdint>

namespace TolvadProtocol {

class Process;

// A counter file longer than this is taken for a corrupt one.
constexpr int64_t CounterFileMaxBytes = 64 * 1024;

// Reads, sets or advances the counter of `path` + "dt" (the path must pass
// validatePath, else "Invalid path"). The stored value S is the integer of
// the first element, which must be `keyword`, or `altKeyword` when that is
// not empty; else "Failed to read initial tokens from file <name>. ... The
// file may be corrupt ..." (also logged at LogAlways).
// - step 0: *value = S, nothing written.
// - step -1 (set): stores *value, or S when S is greater (the attempt to
//   lower it is logged at LogAlways with "ERROR: Invalid locked number
//   command - attempting to overwrite %d with %d in %s" and *value becomes
//   S). A counter is created only when neither its current nor its backup
//   copy exists.
// - any other step: *value = S, and S + step is stored; a step below -1, or
//   one that would pass 2147483647, fails with the invalid-command text
//   (S, S + step, the path), logged, nothing written.
// Without a current copy every step but a set fails with the open's failure.
const char* db_fget_next_locked_number(char* path, char* headerWord1, char* headerWord2, int step, const char* label,
                                       char* keyword, char* altKeyword, int* value, Process* proc);

// Reads the counter file `fileName` (its name with "dt"). When it cannot be
// opened, mode -1 gives null (nothing to check) and any other mode the open's
// failure. Mode -1: *value stays when it is at least S, else the attempt to
// lower it is logged and *value becomes S; any other mode: *value = S. A
// failed integer read is logged as "getInteger failed: %s" and returned.
const char* db_read_locked_number(char* fileName, const char* headerWord1, const char* headerWord2,
                                  const char* label, char* keyword, Process* proc, char* altKeyword, int mode,
                                  int* value);

// Writes `value` to the counter file `fileName` through a cache level of the
// connection's own and commits it at once.
const char* db_write_locked_number(char* fileName, const char* headerWord1, const char* headerWord2,
                                   const char* label, char* keyword, Process* proc, int value);

}  // namespace TolvadProtocol
