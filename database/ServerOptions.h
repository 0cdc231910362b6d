#pragma once
// The server options: one process-wide map of option names to values, both
// texts, names compared byte by byte. Start-up loads it from the settings
// file of the data directory; until then it is empty, and every option reads
// as absent.
#include <map>
#include <string>

namespace TolvadProtocol {

extern std::map<std::string, std::string> settings;

// When `name` is in the map, copies its value into `value` and returns true;
// otherwise empties `value` and returns false.
bool getOptionValue(const std::string& name, std::string& value);

}  // namespace TolvadProtocol
