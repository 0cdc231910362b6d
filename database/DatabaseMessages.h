#pragma once
// Declarations of the "databasemess" catalogue entries (see general/Catalogue.h).
#include "general/Catalogue.h"

#define TOLVA_MESSAGE TOLVA_DECLARE_MESSAGE
#include "database/databasemess.def"
#undef TOLVA_MESSAGE
