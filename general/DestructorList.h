#pragma once
// The exit-time destructor list: functions with their data pointers, kept in
// ascending order of the data address and run from the head.

struct DestructorCell;

// Links in a cell for (function, data) unless the same pair is listed already;
// returns the listed cell.
DestructorCell* AddDestructor(void (*function)(void*), void* data);
// Unlinks and frees the cell for (function, data), if listed.
void RemoveDestructor(void (*function)(void*), void* data);
// Unlinks, calls and frees the cells from the head until the list is empty.
void RunDestructors();
