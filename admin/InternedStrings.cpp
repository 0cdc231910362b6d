// The administration client's body of the interned string store: no counts.
// Each cell of the table has the stored text (owned by the store) as its key
// and, as its value, the text's ownership record (StrInfo), or null while the
// text is permanent. A record has one slot per context kind; each slot links
// the text into its context's list, newest first.
//
// The client never makes a context, so every text it stores is permanent:
// the store only grows, and Str_Delete_Ex frees nothing.
#include "general/InternedStrings.h"

#include "general/GeneralMessages.h"
#include "general/HashTable.h"
#include "general/Report.h"
#include "general/StringFunctions.h"

#include <new>

struct StrInfo {
    struct Slot {
        StrCtx* context = nullptr;
        StrInfo* older = nullptr;  // the next older string of that context
        StrInfo* newer = nullptr;
    };
    HASH_CELL* cell = nullptr;
    Slot slots[2];
};

namespace {

constexpr int kStoreBuckets = 52021;

HASH_TABLE* StrTab = nullptr;
// The circular list of registered contexts, by its head.
StrCtx* CtxList = nullptr;
int known_contexts = 0;

HASH_TABLE* storeTable() {
    if (!StrTab) StrTab = Hash_Create(kStoreBuckets, nullptr, nullptr);
    return StrTab;
}

StrInfo* infoOf(const HASH_CELL* cell) { return static_cast<StrInfo*>(cell->value); }

bool registered(const StrCtx* context) {
    if (!context || context->self != context || !CtxList) return false;
    const StrCtx* at = CtxList;
    do {
        if (at == context) return true;
        at = at->next;
    } while (at != CtxList);
    return false;
}

// Unlinks the string from its context of that kind; with `count` set the
// context's count shrinks.
void unlinkSlot(StrInfo* info, int kind, bool count) {
    StrInfo::Slot& slot = info->slots[kind];
    StrCtx* context = slot.context;
    if (!context) return;
    if (slot.older) slot.older->slots[kind].newer = slot.newer;
    if (slot.newer)
        slot.newer->slots[kind].older = slot.older;
    else
        context->newest = slot.older;
    if (count) --context->count;
    slot = StrInfo::Slot();
}

// Links the string as the newest of the context, in the slot of its kind.
void linkSlot(StrInfo* info, StrCtx* context) {
    StrInfo::Slot& slot = info->slots[context->kind];
    slot.context = context;
    slot.older = context->newest;
    slot.newer = nullptr;
    if (context->newest) context->newest->slots[context->kind].newer = info;
    context->newest = info;
    ++context->count;
}

void makeStringPermanent(HASH_CELL* cell) {
    StrInfo* info = infoOf(cell);
    if (!info) return;
    unlinkSlot(info, 0, true);
    unlinkSlot(info, 1, true);
    cell->value = nullptr;
    delete info;
}

// A new cell holds its text permanently without a context, else owned by it
// (permanently too when the record cannot be allocated).
void initNewCell(HASH_CELL* cell, StrCtx* context) {
    cell->value = nullptr;
    if (!registered(context)) return;
    auto* info = new (std::nothrow) StrInfo;
    if (!info) return;
    info->cell = cell;
    linkSlot(info, context);
    cell->value = info;
}

void refCell(HASH_CELL* cell, StrCtx* context) {
    StrInfo* info = infoOf(cell);
    if (!info) return;  // permanent stays permanent
    if (registered(context)) {
        StrCtx* holder = info->slots[context->kind].context;
        if (!holder) return linkSlot(info, context);
        if (holder == context) return;
    }
    // No context, or another context of the same kind: nobody may free it.
    makeStringPermanent(cell);
}

void freeStoredText(void* text) { Str_Deallocate(static_cast<char*>(text)); }

HASH_CELL* cellByIdentity(const char* text) {
    if (!StrTab) return nullptr;
    HASH_CELL* cell = Hash_FindCell(StrTab, text);
    return (cell && cell->key == text) ? cell : nullptr;
}

}  // namespace

char* Str_Save_Ex(StrCtx* context, const char* text) {
    if (Str_Null(text)) return Str_NullStr;
    HASH_TABLE* table = storeTable();
    if (!table) return nullptr;
    HASH_CELL* cell = nullptr;
    // The caller's pointer stands in as the key until its copy is made.
    const int put = Hash_Put(table, const_cast<char*>(text), nullptr, &cell);
    if (put < 0) return nullptr;
    if (put == 0) {
        refCell(cell, context);
        return static_cast<char*>(cell->key);
    }
    char* copy = Str_Allocate(text);
    if (!copy) {
        Hash_DeleteEntry(table, text, nullptr, nullptr);
        return nullptr;
    }
    cell->key = copy;
    initNewCell(cell, context);
    return copy;
}

char* Str_Store_Ex(StrCtx* context, char* heapText) {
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
    const int put = Hash_Put(table, heapText, nullptr, &cell);
    if (put < 0) {
        Str_Deallocate(heapText);
        return nullptr;
    }
    if (put == 0) {
        refCell(cell, context);
        if (cell->key != heapText) Str_Deallocate(heapText);
    } else {
        initNewCell(cell, context);
    }
    return static_cast<char*>(cell->key);
}

void Str_Delete_Ex(StrCtx*, const char* text) {
    if (Str_Null(text)) return;
    if (!StrTab) Mess_ReportNLS(nullptr, SEV_FATAL, Fatal_NoStringsAllocated_Mess_EN_PRIVATE, __FILE__, __LINE__);
    // Strings leave the store only with their context.
}

void Str_Destroy(const char* text) { Str_Delete_Ex(nullptr, text); }

StrCtx* Str_Init_Context(StrCtx* context, int kind) {
    if (!context || registered(context)) return context;
    context->count = 0;
    context->kind = kind == 1 ? 1 : 0;
    context->newest = nullptr;
    context->self = context;
    if (CtxList) {
        context->next = CtxList;
        context->prev = CtxList->prev;
        CtxList->prev->next = context;
        CtxList->prev = context;
    } else {
        context->next = context->prev = context;
    }
    CtxList = context;
    ++known_contexts;
    return context;
}

void Str_Purge_Context(StrCtx* context) {
    if (!registered(context)) return;
    const int kind = context->kind;
    while (StrInfo* info = context->newest) {
        unlinkSlot(info, kind, true);
        if (!info->slots[1 - kind].context) Hash_DeleteEntry(StrTab, info->cell->key, freeStoredText, Str_InfoDeallocate);
    }
    if (context->next == context) {
        CtxList = nullptr;
    } else {
        context->prev->next = context->next;
        context->next->prev = context->prev;
        if (CtxList == context) CtxList = context->next;
    }
    context->next = context->prev = context->self = nullptr;
    context->count = 0;
    --known_contexts;
}

void Str_InfoDeallocate(void* record) {
    auto* info = static_cast<StrInfo*>(record);
    if (!info) return;
    unlinkSlot(info, 0, false);
    unlinkSlot(info, 1, false);
    delete info;
}

void StrTab_Delete() {
    // Every context loses its strings with the table.
    while (CtxList) {
        StrCtx* context = CtxList;
        context->newest = nullptr;
        context->count = 0;
        context->prev->next = context->next;
        context->next->prev = context->prev;
        CtxList = context->next == context ? nullptr : context->next;
        context->next = context->prev = context->self = nullptr;
    }
    known_contexts = 0;
    Hash_Delete(StrTab, freeStoredText, [](void* record) { delete static_cast<StrInfo*>(record); });
    StrTab = nullptr;
}

void StrTabDebug() {
    if (StrTab) Hash_Print(StrTab, nullptr);
}

int StrTab_Count(const char* text) { return cellByIdentity(text) ? 1 : 0; }

int StrTab_Entries() {
    int entries = 0;
    if (StrTab) Hash_Apply(StrTab, [](void*, void*, void* count) { ++*static_cast<int*>(count); }, &entries);
    return entries;
}
