#pragma once
// A linked stack of member pointers (the stack of open token streams). The
// stack never owns its members; it owns its cells and frees those still held
// when it ends.

struct STK_CELL_ {
    STK_CELL_* next;  // the cell below this one
    void* member;
};

struct STK_ {
    STK_CELL_* top = nullptr;  // null when empty

    STK_() = default;
    STK_(const STK_&) = delete;
    STK_& operator=(const STK_&) = delete;
    ~STK_();
};

// Pushes a cell holding the member on top; false when out of memory.
bool Stk_PushMbr(STK_* stack, void* member);

// Removes the top cell and returns its member; null for a null or empty stack.
void* Stk_PopMbr(STK_* stack);

// The top member without removing it; null for a null or empty stack.
void* Stk_TopMbr(const STK_* stack);
