#pragma once
// Index files: short keys the server hands out, each mapped to a text (an
// object name, say, to the number its data file is stored under). Clients
// reach them through the index packets; the server keys new entries itself,
// so two clients never get the same key.
//
// The index `name` of the directory D is the file D/name.ixc, plain text:
//   - a header line of exactly 26 bytes, "%7x %8x %8x\n": the next key, a
//     check word and the time of the last creation (seconds), lower-case
//     hexadecimal, right-aligned;
//   - one line per entry, "%7x " of the key, the value, "\n", in the order
//     entries were made (a renamed entry moves to the end).
// Keys start at 1000000 (hexadecimal) and rise by one per creation up to
// fffffff; they are never reused. Values are at most 999 bytes of text
// without control bytes; lines shorter than 8 bytes, a last line without a
// line end and lines whose value has 1000 bytes or more are no entries.
//
// The check word is only kept, never checked: a new index starts with the
// creation time mixed with the constant 5a17c0de, each creation mixes its
// time into the previous word (rotate the word left by 7 bits, exclusive-or
// the time, multiply by 9e3779b1 modulo 2^32), and after each mixing
// setHeaderFlag clears the bit 16 + (word & 15).
//
// A missing or empty file is an index without entries. A file that is not
// empty and does not begin with a valid header (edited by hand, say) is
// neither used nor written: every operation on it fails with "internal
// database usage error", and it is logged once.
//
// Writing a change never leaves a half-written index, whatever moment a
// crash comes: the new text goes to D/name.ixn and is flushed; the current
// D/name.ixc, when there is one, is hard-linked as the backup D/name.ixb
// (an old backup removed first); D/name.ixn is renamed over D/name.ixc; the
// directory is flushed. The current copy is never renamed away, so it is
// always the old text or the new one, whole. A failed step is "write
// failed", and the index is read from disk again at its next use.
//
// Indexes are kept in memory once read, in one process-wide cache keyed by
// file name; the texts are the authority between writes. A change the
// server makes to files by other means marks the indexes at or under the
// changed name (db_index_set_dirty), so they are read again. Past
// IndexCacheLimit bytes of cached text, the index used least recently is
// dropped. A look-up of an index that does not exist keeps nothing.
//
// Every function returns null on success or a failure text of the
// catalogue; strings handed out are interned (release with Str_Delete_Ex).
// `dir` is a full directory path (the data directory followed by a client's
// directory), `name` the index name. No locks are taken: the server's one
// thread runs each operation to its end.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

struct SKIP_Item_;

namespace TolvadProtocol {

extern const char* const DB_index_ext;  // "ix"

// What a listing delivers.
enum dbi_list { dbi_values = 0, dbi_keys = 1, dbi_pairs = 2 };

// The longest value an entry holds, in bytes.
constexpr std::size_t IndexValueMax = 999;
// The cached text kept before the least recently used index is dropped.
constexpr std::size_t IndexCacheLimit = 64u << 20;

// The file name of an index in the state with `suffix` ("c", "n", "b").
std::string indexFileName(const char* dir, const char* name, const char* suffix);

// Delivers every entry in file order: to `each` when given (the value, or
// the key for dbi_keys; the text is only lent), else into `into`. For
// dbi_pairs `into` must order its keys as texts: it receives each value
// (interned) with its key (interned), a value seen before not again. For the
// others `into` is keyed by the entry's position (0, 1, ...) and holds the
// interned value or key. Null `dir` or `name`: "internal database usage
// error".
const char* db_index_list(const char* dir, const char* name, void (*each)(char*), SKIP_Item_* into, dbi_list what);

// *out is first set to null. With `byKey` alone: the value of the entry of
// that key; with `byValue` alone: the key of the first entry of that value.
// Both: nothing matches. Neither, or a null `dir` or `name`: "internal
// database usage error". No match: "index entry not found".
const char* db_index_get(const char* dir, const char* name, const char* byValue, const char* byKey, char** out);

// Appends an entry of the value and gives its key ("%7x") in *key. A value
// already present changes nothing and leaves *key alone (null result). A null
// argument, a value of IndexValueMax + 1 bytes or more or holding a byte
// below 32 or 127, or an index whose keys are used up: "internal database
// usage error".
const char* db_index_create(const char* dir, const char* name, const char* value, char** key);

// The first entry whose value is `oldValue` gets `newValue` and moves to the
// end with its key. No such entry: nothing changes (null result). The new
// value follows the rule of db_index_create.
const char* db_index_rename_entry(const char* dir, const char* name, const char* oldValue, const char* newValue);

// Removes every entry whose value is in `values`; with a prefix (not null,
// not empty), also the data file of each removed entry, D/<prefix><key>.dt
// (its current and backup copies, db_fcdelete with the backup policy).
// Every data file must be one a client may change (database/PathCheck.h):
// one that is not refuses the whole request before anything changes. A
// data file that cannot be deleted is logged ("Unable to purge index %s
// (ignored)") and passed over. The file is written only when an entry went.
const char* db_index_delete(const char* dir, const char* name, const std::set<std::string>& values, const char* prefix);
const char* db_index_delete(const char* dir, const char* name, const char* value);

// Every cached index whose file name begins with `prefix` is marked not
// loaded (its text dropped), so that its next use reads the file again. A
// null prefix or an empty cache does nothing.
void db_index_set_dirty(const char* prefix);

// Clears bit 16 + (word & 15) of the word.
uint32_t setHeaderFlag(uint32_t word);

// The steps of writing an index, in order, for the fault hook of tests.
enum class IndexWriteStep { WriteNew, FlushNew, RemoveBackup, LinkBackup, RenameNew, FlushDirectory };
// Called before each step; true makes the step fail. Null (the default)
// fails nothing.
using IndexWriteFault = bool (*)(IndexWriteStep step);
void setIndexWriteFault(IndexWriteFault fault);

// The number of cached indexes and their bytes of text; for tests.
std::size_t indexCacheEntries();
std::size_t indexCacheBytes();
// Drops the whole cache; for tests.
void resetIndexCache();

}  // namespace TolvadProtocol
