// Definitions of the keyword constants. Each text is a named array rather than
// a string literal, so that the linker cannot fold it together with an equal
// literal elsewhere: the identity of T_EndToken has to stay unique.
#include "database/TokenKeywords.h"

namespace {
#define TOLVA_KEYWORD(name, text) const char text_##name[] = text;
#include "database/TokenKeywords.def"
#undef TOLVA_KEYWORD
}  // namespace

#define TOLVA_KEYWORD(name, text) const char* const name = text_##name;
#include "database/TokenKeywords.def"
#undef TOLVA_KEYWORD
