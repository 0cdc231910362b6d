// The version of one database directory.
#include "database/ItemVersion.h"

namespace {
// Arrays of their own, like the other keywords (see database/TokenKeywords.cpp).
const char text_ServerTimeStamp[] = "ServerTimeStamp";
const char text_Sequence[] = "Sequence";
}  // namespace

const char* const ItemVersion::T_ServerTimeStamp = text_ServerTimeStamp;
const char* const ItemVersion::T_Sequence = text_Sequence;
