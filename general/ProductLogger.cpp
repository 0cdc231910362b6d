#include "general/ProductLogger.h"

namespace Debug {

void logDebugEvent(const std::string& text) {
    try {
        const log4cxx::LoggerPtr logger = getLogger();
        if (logger && logger->isDebugEnabled()) LOG4CXX_DEBUG(logger, text);
    } catch (...) {
        // Logging never throws into its caller.
    }
}

}  // namespace Debug
