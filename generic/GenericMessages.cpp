// Definitions of the "genericmess" catalogue entries.
#include "generic/GenericMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "generic/genericmess.def"
#undef TOLVA_MESSAGE
