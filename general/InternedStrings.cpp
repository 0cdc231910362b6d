// The reference-counted interned string store of the server build. Each cell
// of the table has the stored text (owned by the store) as its key and the
// text's reference count as its value.
//
// The administration client links another body of this unit; what both builds
// share (Str_NullStr, the heap-string helpers) lives in StringFunctions.cpp.
#include "general/InternedStrings.h"

#include "general/GeneralMessages.h"
#include "general/HashTable.h"
#include "general/Report.h"
#include "general/StringFunctions.h"

#include <cstdint>

namespace {

constexpr int kStoreBuckets = 52021;

// The store; made by the first Str_Save_Ex or Str_Store_Ex.
HASH_TABLE* StrTab = nullptr;

HASH_TABLE* storeTable() {
    if (!StrTab) StrTab = Hash_Create(kStoreBuckets, nullptr, nullptr);
    return StrTab;
}

intptr_t countOf(const HASH_CELL* cell) { return reinterpret_cast<intptr_t>(cell->value); }
void setCount(HASH_CELL* cell, intptr_t count) { cell->value = reinterpret_cast<void*>(count); }

void freeStoredText(void* text) { Str_Deallocate(static_cast<char*>(text)); }

// The cell whose key is this very pointer, or null.
HASH_CELL* cellByIdentity(const char* text) {
    if (!StrTab) return nullptr;
    HASH_CELL* cell = Hash_FindCell(StrTab, text);
    return (cell && cell->key == text) ? cell : nullptr;
}

}  // namespace

char* Str_Save_Ex(StrCtx*, const char* text) {
    if (Str_Null(text)) return Str_NullStr;
    HASH_TABLE* table = storeTable();
    if (!table) return nullptr;
    HASH_CELL* cell = nullptr;
    // The caller's pointer stands in as the key until its copy is made; both
    // hold the same bytes, so the chain order holds.
    int put = Hash_Put(table, const_cast<char*>(text), nullptr, &cell);
    if (put < 0) return nullptr;
    if (put == 0) {
        setCount(cell, countOf(cell) + 1);
        return static_cast<char*>(cell->key);
    }
    char* copy = Str_Allocate(text);
    if (!copy) {
        Hash_DeleteEntry(table, text, nullptr, nullptr);
        return nullptr;
    }
    cell->key = copy;
    setCount(cell, 1);
    return copy;
}

char* Str_Store_Ex(StrCtx*, char* heapText) {
    if (Str_Null(heapText)) {
        Str_Deallocate(heapText);
        return Str_NullStr;
    }
    HASH_TABLE* table = storeTable();
    if (!table) {
        Str_Deallocate(heapText);
        return nullptr;
    }
    HASH_CELL* cell = nullptr;
    int put = Hash_Put(table, heapText, reinterpret_cast<void*>(intptr_t{1}), &cell);
    if (put < 0) {
        Str_Deallocate(heapText);
        return nullptr;
    }
    if (put == 0) {
        setCount(cell, countOf(cell) + 1);
        // A caller handing back the stored pointer itself keeps it alive.
        if (cell->key != heapText) Str_Deallocate(heapText);
    }
    return static_cast<char*>(cell->key);
}

void Str_Delete_Ex(StrCtx*, const char* text) {
    if (Str_Null(text)) return;
    if (!StrTab) Mess_ReportNLS(nullptr, SEV_FATAL, Fatal_NoStringsAllocated_Mess_EN_PRIVATE, __FILE__, __LINE__);
    HASH_CELL* cell = cellByIdentity(text);
    if (!cell) return;
    intptr_t count = countOf(cell) - 1;
    if (count > 0)
        setCount(cell, count);
    else
        Hash_DeleteEntry(StrTab, text, freeStoredText, nullptr);
}

void Str_Destroy(const char* text) { Str_Delete_Ex(nullptr, text); }

StrCtx* Str_Init_Context(StrCtx* context, int) { return context; }

void Str_Purge_Context(StrCtx*) {}

void Str_InfoDeallocate(void*) {}

void StrTab_Delete() {
    Hash_Delete(StrTab, freeStoredText, Str_InfoDeallocate);
    StrTab = nullptr;
}

void StrTabDebug() {
    if (StrTab) Hash_Print(StrTab, nullptr);
}

int StrTab_Count(const char* text) {
    HASH_CELL* cell = cellByIdentity(text);
    return cell ? static_cast<int>(countOf(cell)) : 0;
}

int StrTab_Entries() {
    int entries = 0;
    if (StrTab) Hash_Apply(StrTab, [](void*, void*, void* count) { ++*static_cast<int*>(count); }, &entries);
    return entries;
}
