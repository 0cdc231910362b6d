/*
 * Works out the reconnect window from two sources in different units: the stored option, read
 * afresh at each call, counts minutes, while the start-up setting is used as it stands.
 */
#include "server/ConnectionTimeout.h"

#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/NumberText.h"
#include "general/Settings.h"
#include "server/TolvadMessages.h"

#include <cctype>
#include <climits>
#include <string>

namespace TolvadProtocol {

int reconnectTimeoutDefault = DefaultReconnectTimeout;

void readReconnectTimeoutSetting() {
    InternedString value(getEnvLiteral(String_RECTIMEOUT_Mess_EN_PRIVATE, false));
    int parsed = 0;
    if (!value.get())
        reconnectTimeoutDefault = DefaultReconnectTimeout;
    else if (strtoint(value.get(), &parsed))
        reconnectTimeoutDefault = parsed;
}

int getConnectionTimeout() {
    std::string minutes;
    getOptionValue("connectionTimeout", minutes);
    if (minutes.empty() || !std::isdigit(static_cast<unsigned char>(minutes[0]))) return reconnectTimeoutDefault;
    // Holds minutes until the final multiplication: "15 min" stops at the blank and gives 900.
    long long seconds = 0;
    for (char digit : minutes) {
        if (!std::isdigit(static_cast<unsigned char>(digit))) break;
        seconds = seconds * 10 + (digit - '0');
        // Checked after each digit, so the sum cannot overflow; 35791394 minutes still fit a
        // 32-bit int, one more gives INT_MAX.
        if (seconds * 60 > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(seconds * 60);
}

}  // namespace TolvadProtocol
