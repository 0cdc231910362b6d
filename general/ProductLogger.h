#pragma once
// The log4cxx logger that stands beside the program log. Callers test the
// pointer, then the level they want (isDebugEnabled...), before writing.
#include <log4cxx/logger.h>

#include <string>

namespace Debug {

// While Debug::Logger::loggerXConfigured is set, the product's log4cxx
// logger (named by a dotted prefix and the product word); otherwise an empty
// pointer.
log4cxx::LoggerPtr getLogger();

// Writes the text to that logger at DEBUG when it exists and takes DEBUG
// events; never throws, so failure paths may call it freely.
void logDebugEvent(const std::string& text);

}  // namespace Debug
