#pragma once
// Declarations of the "relationalmess" catalogue entries (see
// general/Catalogue.h), and the numbers the relational store's failures
// carry.
#include "general/Catalogue.h"

#define TOLVA_MESSAGE TOLVA_DECLARE_MESSAGE
#include "relational/relationalmess.def"
#undef TOLVA_MESSAGE

namespace relationaldb {

// Failures of a command: FacilityMessage<CommandFacility> with one of these.
constexpr int CommandFacility = 801;
constexpr int SprocsNotSupported = 1;
constexpr int InternalError = 2;
constexpr int InvalidStatementElement = 4;
constexpr int NoErrorWriter = 6;     // a failure with no writer for its Error element
constexpr int ResultTooLarge = 7;    // the answer passed MaxAnswerBytes

// The store's open, pragma, transaction and version failures: this number
// with facility 0.
constexpr int StoreFailure = 802;

// A text that names no command: this number with facility 0.
constexpr int UnrecognisedCommand = 999;

}  // namespace relationaldb
