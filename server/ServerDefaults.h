#pragma once
// Process-wide values of the server that start-up and the command line may
// change, with the defaults they have before main runs. Each lives here
// only; resetServerDefaults puts them all back (for tests).
#include <string>

namespace TolvadProtocol {

// The host name the server gives itself in texts it hands to its children.
extern std::string serverHostname;  // "127.0.0.1"

// Working values of the notification and security-monitor options given on
// the command line; empty when not given. Start-up compares them with the
// stored options.
extern std::string dcnEnabled;
extern std::string dcnBrokerUri;
extern std::string dcnChannelName;
extern std::string ernEnabled;
extern std::string serverSecurityBrokerHost;
extern std::string serverSecurityBrokerPort;
extern std::string serverSecurityEnabled;
extern std::string serverSecurityAuthentication;

// Every connection must answer a challenge before its other packets are
// served (secure mode, or the stored option "challengeResponse"). Off.
extern bool checkHandshake;

// Seconds a connection may stay idle before the housekeeping deals with it
// (keep-alive, halt). 120; the command line may set another.
extern int inactiveClientPollInterval;
// Milliseconds the loop sleeps before serving each received packet of a
// connection that has an id: a test delay. 0; the command line may set it.
extern int receive_delay_ms;

// The client version bounds given on the command line ("minprotocolversion",
// "maxprotocolversion"); empty when not given.
extern std::string minProtocolVersion;
extern std::string maxProtocolVersion;

void resetServerDefaults();

}  // namespace TolvadProtocol
