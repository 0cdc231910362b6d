/*
 * Escapes a failure text once, then sends the same escaped copy to the program log and to the
 * debug logger.
 */
#include "general/BrokerFailureLog.h"

#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"

namespace TOLVAMessaging {

void logBrokerFailure(const std::string& text) {
    const std::string shown = logEscape(text.data(), text.size());
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", shown.c_str());
    Debug::logDebugEvent(shown);
}

}  // namespace TOLVAMessaging
