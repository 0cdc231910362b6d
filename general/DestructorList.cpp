// The exit-time destructor list as a singly linked list owned from its head.
#include "general/DestructorList.h"

#include <cstdint>
#include <memory>

// Callbacks wait in a list sorted by data address, each cell owning the next. Adding and removing
// walk a pointer to the owning link, so the head needs no special case, and both stop at the first
// larger address.
struct DestructorCell {
    void (*function)(void*);
    void* data;
    std::unique_ptr<DestructorCell> next;
};

namespace {

std::unique_ptr<DestructorCell> head;

std::uintptr_t address(const void* data) { return reinterpret_cast<std::uintptr_t>(data); }

bool holds(const DestructorCell& cell, void (*function)(void*), void* data) {
    return cell.function == function && cell.data == data;
}

}  // namespace

DestructorCell* AddDestructor(void (*function)(void*), void* data) {
    std::unique_ptr<DestructorCell>* link = &head;
    // Passing equal addresses too finds a duplicate pair, and puts a new function for the same
    // data after those already listed.
    for (; *link && address((*link)->data) <= address(data); link = &(*link)->next) {
        if (holds(**link, function, data)) return link->get();
    }
    auto cell = std::make_unique<DestructorCell>(DestructorCell{function, data, std::move(*link)});
    *link = std::move(cell);
    return link->get();
}

void RemoveDestructor(void (*function)(void*), void* data) {
    std::unique_ptr<DestructorCell>* link = &head;
    for (; *link && address((*link)->data) <= address(data); link = &(*link)->next) {
        if (holds(**link, function, data)) {
            *link = std::move((*link)->next);
            return;
        }
    }
}

void RunDestructors() {
    while (head) {
        std::unique_ptr<DestructorCell> cell = std::move(head);
        // The cell is detached before its call, so the function may itself add or remove
        // destructors; one added meanwhile runs in this same loop.
        head = std::move(cell->next);
        cell->function(cell->data);
    }
}
