// Definitions of the "securitymess" catalogue entries.
#include "security/SecurityMessages.h"

#define TOLVA_MESSAGE TOLVA_DEFINE_MESSAGE
#include "security/securitymess.def"
#undef TOLVA_MESSAGE
