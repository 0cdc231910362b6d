/*
 * Looks an option up by exact name; a miss empties the caller's text, so no earlier value lingers
 * in it.
 */
#include "database/ServerOptions.h"

namespace TolvadProtocol {

std::map<std::string, std::string> settings;

bool getOptionValue(const std::string& name, std::string& value) {
    auto found = settings.find(name);
    if (found == settings.end()) {
        value.clear();
        return false;
    }
    value = found->second;
    return true;
}

}  // namespace TolvadProtocol
