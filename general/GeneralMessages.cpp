// Definitions of the "generalmess" catalogue entries.
#include "general/GeneralMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "general/generalmess.def"
#undef TOLVA_MESSAGE
