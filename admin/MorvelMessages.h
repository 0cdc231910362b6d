#pragma once
// Declarations of the "morvelmess" catalogue entries (see general/Catalogue.h).
#include "general/Catalogue.h"
// The protocol texts both programs use are the database layer's.
#include "database/DatabaseMessages.h"

#define TOLVA_MESSAGE TOLVA_DECLARE_MESSAGE
#include "admin/morvelmess.def"
#undef TOLVA_MESSAGE
