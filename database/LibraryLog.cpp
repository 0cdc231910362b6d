// Debug lines for the product's log4cxx logger.
#include "database/LibraryLog.h"

#include "general/ProductLogger.h"

void logLibraryDebug(const std::string& text) {
    log4cxx::LoggerPtr logger = Debug::getLogger();
    if (logger && logger->isDebugEnabled()) LOG4CXX_DEBUG(logger, text);
}
