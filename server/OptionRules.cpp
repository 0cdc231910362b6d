/*
 * Judges an option's name and value, the room left in an option map, and whether a name is in a
 * fixed table of protected names. The three checks return null to let a request go on, or the
 * error text to answer with. They change nothing, so a caller runs them before it stores.
 */
#include "server/OptionRules.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "server/RequestArguments.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// In byte order, for the binary search.
constexpr std::array<const char*, 21> ProtectedOptions = {
    "challengeResponse",
    "dataFormatVersion",
    "dcnBrokerUri",
    "dcnChannelName",
    "dcnEnabled",
    "ernEnabled",
    "httpCdpMaxResponseSize",
    "httpCdpTimeout",
    "httpCrlCacheSize",
    "maxClientVersion",
    "minClientVersion",
    "pwvGroupFilterLimit",
    "pwvUserFilterLimit",
    "serverSecurityAuthentication",
    "serverSecurityBrokerHost",
    "serverSecurityBrokerPort",
    "serverSecurityEnable",
    "useCardAuthentication",
    "useHttpCrl",
    "useHttpCrlCache",
    "useOSUserAuthentication",
};

}  // namespace

const char* checkOptionName(const std::string& name) {
    return isPlainText(name, OptionLimits::NameMaxLength) ? nullptr : Error_InvalidOptionName_Mess_EN_PRIVATE;
}

const char* checkOptionValue(const std::string& value) {
    return value.size() > OptionLimits::ValueMaxLength ? Error_InvalidOptionValue_Mess_EN_PRIVATE : nullptr;
}

const char* checkRoomForOption(const std::map<std::string, std::string>& options, const std::string& name) {
    // With 1000 names stored the size test fails, and a name passes only if the map already has
    // it.
    if (options.size() < OptionLimits::MaxOptions || options.count(name) != 0) return nullptr;
    return Error_TooManyOptions_Mess_EN_PRIVATE;
}

bool isProtectedOption(const std::string& name) {
    // The views compare the characters, not the table's pointers; a name added out of order could
    // be missed.
    return std::binary_search(ProtectedOptions.begin(), ProtectedOptions.end(), name,
                              [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
}

}  // namespace TolvadProtocol
