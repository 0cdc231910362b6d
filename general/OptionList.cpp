// The process-wide option list on a skip list.
#include "general/OptionList.h"

#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/SkipList.h"
#include "general/StringFunctions.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxLevels = 5;

SKIP_Item_* options = nullptr;

int compareKeys(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Null when the list cannot be created, so findOption and storeOption test the result before they
// use it.
SKIP_Item_* optionList() {
    if (!options) options = Skip_CreateM(compareKeys, kMaxLevels);
    return options;
}

// Secrets given on the command line never appear in the listing.
bool holdsSecret(const char* key) {
    return issubstring("psswd", key, false) || issubstring("password", key, false);
}

}  // namespace

const char* findOption(const char* key) {
    void* value = nullptr;
    if (!key || !optionList() || !Skip_Find(optionList(), key, &value)) return nullptr;
    return static_cast<const char*>(value);
}

const char* storeOption(const char* key, const char* value) {
    if (!key || !optionList()) return nullptr;
    InternedString storedKey(Str_Save_Ex(nullptr, key));
    InternedString storedValue(Str_Save_Ex(nullptr, value));
    SKIP_Item_* node = nullptr;
    // The result steers ownership: negative leaves through the return with both references still
    // in their guards, 0 means the key was there already and node points at its entry, and a
    // positive one means the list took the new key.
    int put = Skip_Put(optionList(), storedKey.get(), storedValue.get(), &node);
    if (put < 0) return nullptr;
    if (put == 0) {
        // Given before: the list keeps its own key; the old value goes.
        Str_Delete_Ex(nullptr, static_cast<const char*>(node->value));
        // storedKey is not released from its guard on this path, because the list did not take it.
        // Storing "A" as "1" and then as "2" keeps the first "A", drops "1" and leaves "2" in the
        // node.
        node->value = storedValue.get();
    } else {
        storedKey.release();
    }
    return storedValue.release();
}

void printEnv() {
    // Tests the pointer itself, since optionList() would create a list just to print nothing.
    if (!options) return;
    for (SKIP_Item_* node = options->forward[0]; node; node = node->forward[0]) {
        const char* key = static_cast<const char*>(node->key);
        const char* value = holdsSecret(key) ? String_MaskedValue_Mess_EN_PRIVATE : static_cast<const char*>(node->value);
        std::fprintf(stderr, String_OptionLine__s_s_Mess_EN_PRIVATE, key, value);
    }
}

void endOpts() {
    if (!options) return;
    for (SKIP_Item_* node = options->forward[0]; node; node = node->forward[0]) {
        // The nodes stay allocated until Skip_Delete, so reading node->forward[0] after this is
        // valid. The keys are not, so no lookup may come between this loop and the delete.
        Str_Delete_Ex(nullptr, static_cast<const char*>(node->key));
        Str_Delete_Ex(nullptr, static_cast<const char*>(node->value));
    }
    Skip_Delete(options);
    options = nullptr;
}
