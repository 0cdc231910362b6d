// Definitions of the "morvelmess" catalogue entries.
#include "admin/MorvelMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "admin/morvelmess.def"
#undef TOLVA_MESSAGE
