// Definitions of the "databasemess" catalogue entries.
#include "database/DatabaseMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "database/databasemess.def"
#undef TOLVA_MESSAGE
