// The linked stack of member pointers.
#include "general/Stack.h"

#include <new>

// Keeps a last-in, first-out list whose cells are allocated on push and freed on pop; the
// destructor pops until it is empty.
STK_::~STK_() {
    while (top) Stk_PopMbr(this);
}

bool Stk_PushMbr(STK_* stack, void* member) {
    STK_CELL_* cell = new (std::nothrow) STK_CELL_{stack->top, member};
    if (!cell) return false;
    // Changed only after the allocation succeeded, so a failed push leaves the stack untouched.
    stack->top = cell;
    return true;
}

void* Stk_PopMbr(STK_* stack) {
    if (!stack || !stack->top) return nullptr;
    STK_CELL_* cell = stack->top;
    void* member = cell->member;
    stack->top = cell->next;
    delete cell;
    return member;
}

void* Stk_TopMbr(const STK_* stack) { return (stack && stack->top) ? stack->top->member : nullptr; }
