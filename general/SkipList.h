#pragma once
// An ordered skip list mapping keys to values, with a function-style
// interface. Keys and values are machine words (a pointer to text, or an
// integer cast to a pointer) interpreted by the list's compare function; the
// list never copies, owns or frees them.
//
// SKIP_Item_ is both the list header and a node. Level 0 links every node in
// ascending key order, so callers walk a list themselves:
//     for (SKIP_Item_* n = list->forward[0]; n; n = n->forward[0]) ...
#include <cstdint>

// compare(a, b): negative, zero or positive. A list made with a null compare
// orders its keys as signed integers.
typedef int (*SKIP_COMPARE_FN)(const void* a, const void* b);
typedef void (*SKIP_APPLY_FN)(void* key, void* value, void* data);
// One node of a diagnostic dump: `index` counts the nodes from 0 and
// `perLine` is the dump's line mask (see Skip_PrintDebug).
typedef void (*SKIP_PRINT_FN)(void* key, void* value, int index, int perLine);

struct SKIP_Item_ {
    // Node: its key and value. Unused in the header.
    void* key;
    void* value;
    // Header: the current top level (starts at 0) and the highest level index
    // allowed (the maximum number of levels minus 1). Node: its own level.
    int16_t level;
    int16_t maxLevel;  // header only
    SKIP_COMPARE_FN compare;  // header only; null: signed integer keys
    // Forward links, one per level: the header has maxLevel + 1, a node one
    // for each level from 0 up to its own. They live in the same allocation.
    SKIP_Item_** forward;
};

// A new empty list that may use up to maxLevels levels. Null when out of
// memory or when maxLevels is below 1 or above 32767.
SKIP_Item_* Skip_CreateM(SKIP_COMPARE_FN compare, int maxLevels);

// Inserts a new node and returns 1; with an equal key already there, returns 0
// and leaves the list unchanged. *nodeOut (when given) receives the new or the
// existing node, whose value the caller may replace: that is how an entry is
// updated. Returns -1 and sets *nodeOut to null when out of memory.
int Skip_Put(SKIP_Item_* list, void* key, void* value, SKIP_Item_** nodeOut);

// 1 and *valueOut = the value when an equal key exists, else 0 with *valueOut
// untouched (valueOut may be null).
int Skip_Find(SKIP_Item_* list, const void* key, void** valueOut);

// Unlinks and frees the node of an equal key, lowering the list's top level
// while its highest links are empty. The key and value are not released.
// 1 when removed, 0 when absent.
int Skip_DeleteEntry(SKIP_Item_* list, const void* key);

// Frees every node and the header; keys and values are not released. A null
// list is allowed.
void Skip_Delete(SKIP_Item_* list);

// Calls function(key, value, data) for every node in ascending key order and
// returns the number of nodes.
int Skip_Apply(SKIP_Item_* list, SKIP_APPLY_FN function, void* data);

// Diagnostic dump: calls printCell (Skip_PrintDebug when null) for every node
// in key order, then writes "\n<count> cells\n" on standard output.
// perLine 0 means 7.
void Skip_Debug(SKIP_Item_* list, SKIP_PRINT_FN printCell, int perLine);

// Writes "(key,value)" on standard error as signed numbers, followed by a
// newline when (index & perLine) == perLine, else by a blank.
void Skip_PrintDebug(void* key, void* value, int index, int perLine);

// The source of random bits for node levels: a function returning a value
// like random() (at least 30 random low bits). Null restores random(), which
// this code never seeds. Setting a source also drops the bits still stored
// from the previous one.
typedef long (*SKIP_RANDOM_FN)();
void Skip_SetRandomSource(SKIP_RANDOM_FN source);

// Drops the stored random bits and restores random(); for tests.
void Skip_ResetRandom();
