#pragma once
// A chained hash table with a function-style interface. Each bucket's chain
// stays in ascending order of the table's compare function, so a lookup stops
// at the first greater key. Keys and values are machine words (a pointer to
// text, or an integer cast to a pointer) that the table never copies, owns or
// frees: callers do, through the release callbacks where an operation takes
// them. The bucket array never grows or shrinks.

// compare(cellKey, key): negative, zero or positive.
typedef int (*HASH_COMPARE_FN)(const void* cellKey, const void* key);
// hash(key, bucketCount): the bucket index, 0 to bucketCount - 1.
typedef int (*HASH_HASH_FN)(const void* key, int bucketCount);
typedef void (*HASH_RELEASE_FN)(void* keyOrValue);
typedef void (*HASH_APPLY_FN)(void* key, void* value, void* data);
// Writes one cell's description to standard error for Hash_Print.
typedef void (*HASH_PRINT_FN)(void* key, void* value);

struct HASH_CELL {
    void* key;
    void* value;
    HASH_CELL* next;
};

// One allocation: this header followed by the bucket array that `bins`
// points to.
struct HASH_TABLE {
    HASH_COMPARE_FN compare;
    HASH_HASH_FN hash;
    int count;         // number of buckets
    HASH_CELL** bins;  // one chain head per bucket
};

const int HASH_DEFAULT_BUCKETS = 251;

// A new empty table; count 0 gives 251 buckets, a null compare or hash the
// default. Null when out of memory.
HASH_TABLE* Hash_Create(int count, HASH_COMPARE_FN compare, HASH_HASH_FN hash);

// Inserts a new cell and returns 1; with an equal key already there, returns
// 0 and leaves that cell unchanged. Either way *cellOut (when given) receives
// the cell, whose key and value the caller may read or change. Returns -1 and
// sets *cellOut to null when the cell cannot be allocated.
int Hash_Put(HASH_TABLE* table, void* key, void* value, HASH_CELL** cellOut);

// 1 and *valueOut = the value when an equal key is stored, else 0 and
// *valueOut = null (valueOut may be null).
int Hash_Find(HASH_TABLE* table, const void* key, void** valueOut);

// The cell of an equal key, or null.
HASH_CELL* Hash_FindCell(HASH_TABLE* table, const void* key);

// 1 only when the equal key stored is the very same pointer as `key`.
int Hash_Find_Identity(HASH_TABLE* table, const void* key);

// Removes the cell of an equal key, first calling the optional release
// callbacks on its key and value. 1 when removed, 0 when absent.
int Hash_DeleteEntry(HASH_TABLE* table, const void* key, HASH_RELEASE_FN releaseKey,
                     HASH_RELEASE_FN releaseValue);

// Releases every cell (callbacks as above, bucket by bucket, in chain order)
// and the table itself. A null table is allowed.
void Hash_Delete(HASH_TABLE* table, HASH_RELEASE_FN releaseKey, HASH_RELEASE_FN releaseValue);

// Calls function(key, value, data) for every cell, bucket by bucket, in chain
// order.
void Hash_Apply(HASH_TABLE* table, HASH_APPLY_FN function, void* data);

// Diagnostic dump on standard error: each non-empty bucket with its cells
// (printCell, or key as text, key and value as numbers), then totals.
void Hash_Print(HASH_TABLE* table, HASH_PRINT_FN printCell);

// The default compare: 0 for the same pointer, a null first argument sorts
// first, a null second one last, else strcmp of the two texts.
int Hash_Compare(const void* cellKey, const void* key);

// The default hash: the ELF hash of at most the first 50000 bytes of the text
// `key` points to, modulo the bucket count. An empty text hashes to 0.
int Hash_Hash(const void* key, int bucketCount);

// The default hash under its public name.
int Hash_String_Hash_Fn(const void* text, int bucketCount);
