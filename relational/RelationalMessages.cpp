// Definitions of the "relationalmess" catalogue entries.
#include "relational/RelationalMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "relational/relationalmess.def"
#undef TOLVA_MESSAGE
