// The ordered skip list, with levels drawn at probability 1/4 per step.
#include "general/SkipList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kMaxLevels = 32767;

// The process-wide store of random bits: each value of the source gives 15
// draws of 2 bits, taken from the low end upward.
struct RandomBits {
    SKIP_RANDOM_FN source = nullptr;  // null: random()
    long bits = 0;
    int drawsLeft = 0;
};
RandomBits randomBits;

long randomValue() { return randomBits.source ? randomBits.source() : random(); }

int drawTwoBits() {
    if (randomBits.drawsLeft == 0) {
        randomBits.bits = randomValue();
        randomBits.drawsLeft = 15;
    }
    int draw = static_cast<int>(randomBits.bits & 3);
    randomBits.bits >>= 2;
    --randomBits.drawsLeft;
    return draw;
}

// A level for a new node: from 0, one step up for each draw of two zero bits,
// never beyond the allowed number of levels minus 2.
int randomLevel(const SKIP_Item_* list) {
    int allowed = list->maxLevel + 1;
    if (allowed <= 2) return 0;
    int level = 0;
    while (level < allowed - 2 && drawTwoBits() == 0) ++level;
    return level;
}

int compareKeys(const SKIP_Item_* list, const void* a, const void* b) {
    if (list->compare) return list->compare(a, b);
    intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A header or node with `links` forward links in the same allocation,
// everything cleared.
SKIP_Item_* allocateItem(int links) {
    void* memory = std::calloc(1, sizeof(SKIP_Item_) + static_cast<size_t>(links) * sizeof(SKIP_Item_*));
    if (!memory) return nullptr;
    SKIP_Item_* item = static_cast<SKIP_Item_*>(memory);
    item->forward = reinterpret_cast<SKIP_Item_**>(item + 1);
    for (int i = 0; i < links; ++i) item->forward[i] = nullptr;
    return item;
}

// The search path of a key: for each level up to the list's top, the last
// node (or the header) whose successor does not compare less than the key.
class SearchPath {
public:
    // Room for one level above the top, which an insertion may open.
    SearchPath(SKIP_Item_* list, const void* key) {
        int levels = list->level + 2;
        if (levels > kLocal) spill_.resize(levels);
        update_ = levels > kLocal ? spill_.data() : local_;
        SKIP_Item_* node = list;
        for (int i = list->level; i >= 0; --i) {
            while (node->forward[i] && compareKeys(list, node->forward[i]->key, key) < 0) node = node->forward[i];
            update_[i] = node;
        }
        candidate_ = node->forward[0];
        match_ = candidate_ && compareKeys(list, candidate_->key, key) == 0;
    }

    SKIP_Item_* match() const { return match_ ? candidate_ : nullptr; }
    SKIP_Item_*& at(int level) { return update_[level]; }

private:
    static constexpr int kLocal = 64;
    SKIP_Item_* local_[kLocal];
    std::vector<SKIP_Item_*> spill_;
    SKIP_Item_** update_;
    SKIP_Item_* candidate_;
    bool match_;
};

}  // namespace

SKIP_Item_* Skip_CreateM(SKIP_COMPARE_FN compare, int maxLevels) {
    if (maxLevels < 1 || maxLevels > kMaxLevels) return nullptr;
    SKIP_Item_* list = allocateItem(maxLevels);
    if (!list) return nullptr;
    list->level = 0;
    list->maxLevel = static_cast<int16_t>(maxLevels - 1);
    list->compare = compare;
    return list;
}

int Skip_Put(SKIP_Item_* list, void* key, void* value, SKIP_Item_** nodeOut) {
    SearchPath path(list, key);
    if (SKIP_Item_* existing = path.match()) {
        if (nodeOut) *nodeOut = existing;
        return 0;
    }
    int level = randomLevel(list);
    SKIP_Item_* node = allocateItem(level > list->level ? list->level + 2 : level + 1);
    if (!node) {
        if (nodeOut) *nodeOut = nullptr;
        return -1;
    }
    if (level > list->level) {
        level = ++list->level;
        path.at(level) = list;
    }
    node->key = key;
    node->value = value;
    node->level = static_cast<int16_t>(level);
    for (int i = 0; i <= level; ++i) {
        node->forward[i] = path.at(i)->forward[i];
        path.at(i)->forward[i] = node;
    }
    if (nodeOut) *nodeOut = node;
    return 1;
}

int Skip_Find(SKIP_Item_* list, const void* key, void** valueOut) {
    SKIP_Item_* node = SearchPath(list, key).match();
    if (!node) return 0;
    if (valueOut) *valueOut = node->value;
    return 1;
}

int Skip_DeleteEntry(SKIP_Item_* list, const void* key) {
    SearchPath path(list, key);
    SKIP_Item_* node = path.match();
    if (!node) return 0;
    for (int i = 0; i <= list->level && path.at(i)->forward[i] == node; ++i) path.at(i)->forward[i] = node->forward[i];
    std::free(node);
    while (list->level > 0 && !list->forward[list->level]) --list->level;
    return 1;
}

void Skip_Delete(SKIP_Item_* list) {
    if (!list) return;
    for (SKIP_Item_* node = list->forward[0]; node;) {
        SKIP_Item_* next = node->forward[0];
        std::free(node);
        node = next;
    }
    std::free(list);
}

int Skip_Apply(SKIP_Item_* list, SKIP_APPLY_FN function, void* data) {
    int count = 0;
    for (SKIP_Item_* node = list->forward[0]; node;) {
        SKIP_Item_* next = node->forward[0];  // the function may change the node's value
        if (function) function(node->key, node->value, data);
        node = next;
        ++count;
    }
    return count;
}

void Skip_Debug(SKIP_Item_* list, SKIP_PRINT_FN printCell, int perLine) {
    if (!printCell) printCell = Skip_PrintDebug;
    if (perLine == 0) perLine = 7;
    int count = 0;
    for (SKIP_Item_* node = list->forward[0]; node; node = node->forward[0]) printCell(node->key, node->value, count++, perLine);
    std::fflush(stderr);
    std::printf("\n%d cells\n", count);
    std::fflush(stdout);
}

void Skip_PrintDebug(void* key, void* value, int index, int perLine) {
    std::fprintf(stderr, "(%lld,%lld)%s", static_cast<long long>(reinterpret_cast<intptr_t>(key)),
                 static_cast<long long>(reinterpret_cast<intptr_t>(value)), (index & perLine) == perLine ? "\n" : " ");
}

void Skip_SetRandomSource(SKIP_RANDOM_FN source) { randomBits = RandomBits{source, 0, 0}; }

void Skip_ResetRandom() { Skip_SetRandomSource(nullptr); }
