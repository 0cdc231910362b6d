#pragma once
// Process-wide settings that each program's start-up fills: identity, the
// TLS settings of the command line and the injected socket-error rate. All
// are zero, null or false at load.

extern const char* pname;     // program name, "TOLVA_DB_SERVER" in the server
extern const char* pversion;  // product version text
extern const char* pident;    // prefix of option keys and environment variables
extern const char* sys_hostname;
// The current user's name where a program sets it; null in both programs.
extern const char* this_user;

// TLS settings of the command line; null where not given.
extern const char* secureModeEnabled;
extern const char* secureModeCertLabel;
extern const char* secureModeFilePath;
extern const char* secureModeReceiveTimeout;
extern const char* secureCertdbFolderPath;
extern bool secureInteropByIP;

// TLS policy switches.
extern bool sp800_131CompliantSecurity;
extern bool strictSha2Certificates;
extern bool allowTls10And11Connections;
extern bool allowSha1Certificates;

// TLS cipher and protocol lists; null where not given.
extern const char* tls10CipherSuites;
extern const char* tls11CipherSuites;
extern const char* tls12CipherSuites;
extern const char* enabledTlsProtocols;

// Injected socket-error rate per mille.
extern int error_rate;

// Certificate-store, Zadevozi and interoperation server modes: nothing in the
// server sets them.
extern bool secureModeMcsEnabled;
extern bool runAsZadevozi;
extern bool interopServer;

// Puts every variable above back to its load value. For tests; the texts are
// not released (their owners do that).
void simple_globals_reset();
