// Definitions of the "tolvadmess" catalogue entries.
#include "server/TolvadMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "server/tolvadmess.def"
#undef TOLVA_MESSAGE
