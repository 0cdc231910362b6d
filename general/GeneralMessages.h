#pragma once
// Declarations of the "generalmess" catalogue entries (see general/Catalogue.h).
#include "general/Catalogue.h"

#define TOLVA_MESSAGE TOLVA_DECLARE_MESSAGE
#include "general/generalmess.def"
#undef TOLVA_MESSAGE
