// The chained hash table with chains kept in key order.
#include "general/HashTable.h"

#include "general/GeneralMessages.h"
#include "general/Report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The default hash reads at most this many bytes of a key.
constexpr int kMaxHashedBytes = 50000;

// The bucket of a key, checked: an index outside the table is an internal
// error that ends the process.
int bucketOf(const HASH_TABLE* table, const void* key) {
    // A caller's own hash function may be wrong, so its result is checked before it is used to
    // index bins.
    int index = table->hash(key, table->count);
    if (index < 0 || index >= table->count)
        Mess_ReportNLS(nullptr, SEV_INTERNAL, Internal_InvalidIndexReturnedFromHashFunction__d_Mess_EN_PRIVATE,
                       __FILE__, __LINE__, index);
    return index;
}

// The link that points at the first cell of the key's chain whose key does
// not compare less than `key` (or at the chain's end).
HASH_CELL** findLink(HASH_TABLE* table, const void* key) {
    // Returning the link rather than the cell lets insertion and removal treat the chain's head
    // and its middle alike. In a one-bucket table holding "a" and "c", a search for "b" passes "a"
    // and returns the link that points at "c", just where "b" belongs.
    HASH_CELL** link = &table->bins[bucketOf(table, key)];
    while (*link && table->compare((*link)->key, key) < 0) link = &(*link)->next;
    return link;
}

void releaseCell(HASH_CELL* cell, HASH_RELEASE_FN releaseKey, HASH_RELEASE_FN releaseValue) {
    if (releaseKey) releaseKey(cell->key);
    if (releaseValue) releaseValue(cell->value);
    std::free(cell);
}

}  // namespace

HASH_TABLE* Hash_Create(int count, HASH_COMPARE_FN compare, HASH_HASH_FN hash) {
    // Negative counts get the default as well.
    if (count <= 0) count = HASH_DEFAULT_BUCKETS;
    void* memory = std::calloc(1, sizeof(HASH_TABLE) + static_cast<size_t>(count) * sizeof(HASH_CELL*));
    if (!memory) return nullptr;
    HASH_TABLE* table = static_cast<HASH_TABLE*>(memory);
    table->compare = compare ? compare : Hash_Compare;
    table->hash = hash ? hash : Hash_Hash;
    table->count = count;
    // The bucket array starts right after the header in the same block, so a single free releases
    // both.
    table->bins = reinterpret_cast<HASH_CELL**>(table + 1);
    for (int i = 0; i < count; ++i) table->bins[i] = nullptr;
    return table;
}

int Hash_Put(HASH_TABLE* table, void* key, void* value, HASH_CELL** cellOut) {
    HASH_CELL** link = findLink(table, key);
    HASH_CELL* cell = *link;
    int inserted = 0;
    // findLink stops at an equal or a greater key, so a second compare is needed to tell them
    // apart. When the key is equal, the caller's key and value are not stored and remain the
    // caller's to release.
    if (!cell || table->compare(cell->key, key) != 0) {
        cell = static_cast<HASH_CELL*>(std::malloc(sizeof(HASH_CELL)));
        if (cell) {
            *cell = HASH_CELL{key, value, *link};
            *link = cell;
            inserted = 1;
        } else {
            // The chain is untouched and cell is null, which is what cellOut then receives.
            inserted = -1;
        }
    }
    if (cellOut) *cellOut = cell;
    return inserted;
}

HASH_CELL* Hash_FindCell(HASH_TABLE* table, const void* key) {
    HASH_CELL* cell = *findLink(table, key);
    return (cell && table->compare(cell->key, key) == 0) ? cell : nullptr;
}

int Hash_Find(HASH_TABLE* table, const void* key, void** valueOut) {
    HASH_CELL* cell = Hash_FindCell(table, key);
    // A stored null value looks the same as an absent key here; only the return value tells them
    // apart.
    if (valueOut) *valueOut = cell ? cell->value : nullptr;
    return cell ? 1 : 0;
}

int Hash_Find_Identity(HASH_TABLE* table, const void* key) {
    HASH_CELL* cell = Hash_FindCell(table, key);
    // An equal text held in another buffer gives 0.
    return (cell && cell->key == key) ? 1 : 0;
}

int Hash_DeleteEntry(HASH_TABLE* table, const void* key, HASH_RELEASE_FN releaseKey,
                     HASH_RELEASE_FN releaseValue) {
    HASH_CELL** link = findLink(table, key);
    HASH_CELL* cell = *link;
    if (!cell || table->compare(cell->key, key) != 0) return 0;
    *link = cell->next;
    // The cell is already unlinked when the callbacks run. The key is not read after this, so the
    // caller may pass the stored pointer itself even if releaseKey frees it.
    releaseCell(cell, releaseKey, releaseValue);
    return 1;
}

// The callbacks must not use the table, whose bins still point at freed cells during the walk.
void Hash_Delete(HASH_TABLE* table, HASH_RELEASE_FN releaseKey, HASH_RELEASE_FN releaseValue) {
    if (!table) return;
    for (int i = 0; i < table->count; ++i) {
        for (HASH_CELL* cell = table->bins[i]; cell;) {
            HASH_CELL* next = cell->next;
            releaseCell(cell, releaseKey, releaseValue);
            cell = next;
        }
    }
    std::free(table);
}

// The function may remove the cell it is given, but not the one after it, which is already saved
// as the next to visit.
void Hash_Apply(HASH_TABLE* table, HASH_APPLY_FN function, void* data) {
    for (int i = 0; i < table->count; ++i) {
        for (HASH_CELL* cell = table->bins[i]; cell;) {
            HASH_CELL* next = cell->next;  // the function may change the cell
            function(cell->key, cell->value, data);
            cell = next;
        }
    }
}

void Hash_Print(HASH_TABLE* table, HASH_PRINT_FN printCell) {
    int entries = 0, clashes = 0, maxDepth = 0, emptyBins = 0;
    for (int i = 0; i < table->count; ++i) {
        HASH_CELL* cell = table->bins[i];
        if (!cell) {
            ++emptyBins;
            continue;
        }
        std::fprintf(stderr, "bin[%5d]\n", i);
        int depth = 0;
        for (; cell; cell = cell->next, ++depth) {
            std::fprintf(stderr, "            ");
            if (printCell)
                printCell(cell->key, cell->value);
            else
                std::fprintf(stderr, "(%s, %x) --> (%x)", static_cast<const char*>(cell->key),
                             static_cast<unsigned>(reinterpret_cast<uintptr_t>(cell->key)),
                             static_cast<unsigned>(reinterpret_cast<uintptr_t>(cell->value)));
            std::fprintf(stderr, "\n");
        }
        entries += depth;
        // Every cell of a shared bucket counts as a clash, the first included: depths 1, 3, 0 and
        // 2 give 6 entries, 5 clashes, depth 3 and 1 empty bin.
        if (depth > 1) clashes += depth;
        if (depth > maxDepth) maxDepth = depth;
    }
    std::fprintf(stderr, "\nTotal Entries = %d, Total Clashes = %d, ", entries, clashes);
    std::fprintf(stderr, "max-depth = %d, empty bins = %d\n", maxDepth, emptyBins);
}

int Hash_Compare(const void* cellKey, const void* key) {
    // Two null keys are equal here, and the next two tests keep a single null away from strcmp.
    if (cellKey == key) return 0;
    if (!cellKey) return -1;
    if (!key) return 1;
    return std::strcmp(static_cast<const char*>(cellKey), static_cast<const char*>(key));
}

int Hash_Hash(const void* key, int bucketCount) {
    const unsigned char* text = static_cast<const unsigned char*>(key);
    if (bucketCount <= 0) return 0;
    uint32_t h = 0;
    // A null key hashes like an empty text. Keys that differ only past the byte limit share a
    // bucket, but compare still separates them.
    for (int i = 0; text && i < kMaxHashedBytes && text[i]; ++i) {
        h = (h << 4) + text[i];
        // The top four bits are folded into bits 4 to 7 and cleared, so the next shift by four
        // loses nothing.
        uint32_t g = h & 0xF0000000u;
        if (g) h ^= g ^ (g >> 24);
    }
    // The unsigned remainder cannot be negative. For "ab" and 251 buckets, h is 97 * 16 + 98 =
    // 1650, giving bucket 144.
    return static_cast<int>(h % static_cast<uint32_t>(bucketCount));
}

int Hash_String_Hash_Fn(const void* text, int bucketCount) { return Hash_Hash(text, bucketCount); }
