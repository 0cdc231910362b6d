#pragma once
// The keyword constants of the token-stream format (names T_... and Tag_...),
// shared by every reader and writer. Each is a constant pointer to its text;
// the list and the texts live in database/TokenKeywords.def.
//
// Every constant points to storage of its own, so a keyword can be told apart
// by identity even where two constants share a text. The reading functions
// recognise the end token only by identity: a caller asks for it by passing
// T_EndToken itself, and another ">" is compared as an ordinary keyword.
//
// The two keywords of the version file are members of ItemVersion
// (database/ItemVersion.h).

#define TOLVA_KEYWORD(name, text) extern const char* const name;
#include "database/TokenKeywords.def"
#undef TOLVA_KEYWORD
