/*
 * Defines the server's process-wide values with their defaults and can put them all back. The
 * command line and start-up write them directly.
 */
#include "server/ServerDefaults.h"

namespace TolvadProtocol {

namespace {
// Shared by the initialiser and the reset, so the two cannot drift apart.
constexpr const char* DefaultServerHostname = "127.0.0.1";
constexpr int DefaultInactiveClientPollInterval = 120;
}  // namespace

std::string serverHostname = DefaultServerHostname;
std::string dcnEnabled;
std::string dcnBrokerUri;
std::string dcnChannelName;
std::string ernEnabled;
std::string serverSecurityBrokerHost;
std::string serverSecurityBrokerPort;
std::string serverSecurityEnabled;
std::string serverSecurityAuthentication;
bool checkHandshake = false;
int inactiveClientPollInterval = DefaultInactiveClientPollInterval;
int receive_delay_ms = 0;
std::string minProtocolVersion;
std::string maxProtocolVersion;

// A value added above must be reset here too, or it carries over from one test to the next.
void resetServerDefaults() {
    serverHostname = DefaultServerHostname;
    for (std::string* text : {&dcnEnabled, &dcnBrokerUri, &dcnChannelName, &ernEnabled, &serverSecurityBrokerHost,
                              &serverSecurityBrokerPort, &serverSecurityEnabled, &serverSecurityAuthentication,
                              &minProtocolVersion, &maxProtocolVersion}) {
        text->clear();
    }
    checkHandshake = false;
    inactiveClientPollInterval = DefaultInactiveClientPollInterval;
    receive_delay_ms = 0;
}

}  // namespace TolvadProtocol
