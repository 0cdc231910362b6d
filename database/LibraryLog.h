#pragma once
// Debug lines for the library logger: the log4cxx logger that stands beside
// the program log. Written only while that logger is configured and has
// debug enabled.
#include <string>

void logLibraryDebug(const std::string& text);
