#pragma once
// The interned string store: one process-wide table that holds each distinct
// text once. Callers receive a pointer into the store and release it with
// Str_Delete_Ex when done; a stored text keeps its address while it is held.
// Never change the bytes of an interned string.
//
// Two bodies, one per program. The server's (general/InternedStrings.cpp)
// counts references: a text is freed when its count falls to zero, and
// string contexts do nothing. The administration client's
// (admin/InternedStrings.cpp) counts nothing: a text is permanent, or owned
// by string contexts (at most one of each kind) and freed only when the last
// of them is purged; its Str_Delete_Ex frees nothing.
//
// The store is made by the first Str_Save_Ex or Str_Store_Ex.
#include <utility>

struct StrInfo;

// A string context of the client's store; give Str_Init_Context one that
// lives until it is purged. Its fields are the store's.
struct StrCtx {
    StrCtx* next = nullptr;  // the circular list of registered contexts
    StrCtx* prev = nullptr;
    StrCtx* self = nullptr;  // itself while registered
    StrInfo* newest = nullptr;
    int kind = 0;  // 0 or 1
    int count = 0;  // strings it owns
};

// The one shared empty string: returned for every null or empty text, never
// counted, stored or freed.
extern char* const Str_NullStr;

// Null or empty text: Str_NullStr. A stored text: its count rises by one (the
// client: it joins the context, or becomes permanent) and the stored pointer
// is returned. A new text: a heap copy is stored with count 1 (the client:
// owned by the context, permanent without one) and returned; null when the
// copy cannot be allocated.
char* Str_Save_Ex(StrCtx* context, const char* text);

// Takes ownership of a text allocated by the caller (Str_AllocateLen,
// Str_Allocate or malloc). Null or empty: the text is freed (unless it is
// Str_NullStr) and Str_NullStr returned. Already stored: count plus one, the
// given text is freed and the stored pointer returned. New: the given text
// itself is stored with count 1 and returned.
char* Str_Store_Ex(StrCtx* context, char* heapText);

// Releases one reference: at zero the text is freed (the client frees
// nothing). Only the stored pointer itself counts: a null, empty or
// never-stored text, or another copy of a stored text, changes nothing.
// Before the store exists this is the fatal report "No Strings Allocated"
// (exit status 2).
void Str_Delete_Ex(StrCtx* context, const char* text);
void Str_Destroy(const char* text);  // Str_Delete_Ex with no context

// Contexts (the client's store; the server's does nothing). Init registers
// the context with no strings, of kind 1 for kind 1 and else of kind 0, and
// returns it. Purge frees every string it owns that no context of the other
// kind owns too and unregisters it; an unregistered context is left alone.
StrCtx* Str_Init_Context(StrCtx* context, int kind);
void Str_Purge_Context(StrCtx* context);
// The value release of the store's cells (the client's ownership record).
void Str_InfoDeallocate(void* info);

// Frees every stored text and the table; the store no longer exists (the
// client's contexts are emptied and unregistered). For tests.
void StrTab_Delete();
// Prints the table on standard error (Hash_Print).
void StrTabDebug();
// The reference count of `text` when it is the stored pointer (the client:
// 1), else 0.
// `text` must point to a live text.
int StrTab_Count(const char* text);
// The number of distinct texts stored.
int StrTab_Entries();

// Holds one reference to an interned string and releases it at the end of
// its scope.
class InternedString {
public:
    InternedString() = default;
    // Adopts a reference the caller received (the result of Str_Save_Ex...).
    explicit InternedString(char* text) : text_(text) {}
    ~InternedString() { reset(); }
    InternedString(InternedString&& other) noexcept : text_(other.release()) {}
    InternedString& operator=(InternedString&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    InternedString(const InternedString&) = delete;
    InternedString& operator=(const InternedString&) = delete;

    char* get() const { return text_; }
    // Gives the reference back to the caller.
    char* release() { return std::exchange(text_, nullptr); }
    // Releases the held reference and adopts `text`.
    void reset(char* text = nullptr) {
        char* old = std::exchange(text_, text);
        if (old) Str_Delete_Ex(nullptr, old);
    }

private:
    char* text_ = nullptr;
};
