#pragma once
// A counter kept in the name of a marker file: for the prefix "<dir>/<base>"
// the marker "<dir>/<base><N>.0" names the next value to hand out.

// Hands out the next value: renames the marker from N to N+1 and returns N,
// or, when the directory holds no marker, creates "<prefix>2.0" and returns 1.
// 0 means failure (the rename or the creation failed, or a null prefix).
int sys_unix_get_newIndex(const char* prefix);
