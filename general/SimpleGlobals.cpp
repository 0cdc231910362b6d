// The process-wide settings, all zero, null or false at load.
#include "general/SimpleGlobals.h"

// Holds the one definition of each process-wide setting, together with the function that clears
// them. The initial values are constants, so they are in place before any dynamic initialiser
// runs. Nothing here locks, so writes must not overlap with reads from other threads.
const char* pname = nullptr;
const char* pversion = nullptr;
const char* pident = nullptr;
const char* sys_hostname = nullptr;
const char* this_user = nullptr;

const char* secureModeEnabled = nullptr;
const char* secureModeCertLabel = nullptr;
const char* secureModeFilePath = nullptr;
// Kept as text like its neighbours, so null can be told apart from a given value of zero.
const char* secureModeReceiveTimeout = nullptr;
const char* secureCertdbFolderPath = nullptr;
bool secureInteropByIP = false;

bool sp800_131CompliantSecurity = false;
bool strictSha2Certificates = false;
bool allowTls10And11Connections = false;
bool allowSha1Certificates = false;

const char* tls10CipherSuites = nullptr;
const char* tls11CipherSuites = nullptr;
const char* tls12CipherSuites = nullptr;
const char* enabledTlsProtocols = nullptr;

int error_rate = 0;

bool secureModeMcsEnabled = false;
bool runAsZadevozi = false;
bool interopServer = false;

// Only the pointers are cleared, so an owner must keep its own pointer to release the text. A
// setting added above needs a line here too, or its value survives the reset.
void simple_globals_reset() {
    pname = pversion = pident = sys_hostname = this_user = nullptr;
    secureModeEnabled = secureModeCertLabel = secureModeFilePath = nullptr;
    secureModeReceiveTimeout = secureCertdbFolderPath = nullptr;
    secureInteropByIP = false;
    sp800_131CompliantSecurity = strictSha2Certificates = false;
    allowTls10And11Connections = allowSha1Certificates = false;
    tls10CipherSuites = tls11CipherSuites = tls12CipherSuites = enabledTlsProtocols = nullptr;
    error_rate = 0;
    secureModeMcsEnabled = runAsZadevozi = interopServer = false;
}
