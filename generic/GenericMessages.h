#pragma once
// Declarations of the "genericmess" catalogue entries (see general/Catalogue.h).
#include "general/Catalogue.h"

#define TOLVA_MESSAGE TOLVA_DECLARE_MESSAGE
#include "generic/genericmess.def"
#undef TOLVA_MESSAGE
