#pragma once
// How the broker producer and consumer report a failure: the text goes to
// the program log at LogAlways, with the control bytes of the broker's words
// escaped (general/LogEscape.h), and to the product's log4cxx logger at
// DEBUG.
#include <string>

namespace TOLVAMessaging {

void logBrokerFailure(const std::string& text);

}  // namespace TOLVAMessaging
