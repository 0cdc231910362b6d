// The option table of tolvad and what each option does.
#include "server/ServerCommandLine.h"

#include "database/DataDirectory.h"
#include "database/TokenStream.h"
#include "general/CommandLineOptions.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/NumberText.h"
#include "general/ProductVersionID.h"
#include "general/Report.h"
#include "general/Settings.h"
#include "general/SimpleGlobals.h"
#include "general/StringFunctions.h"
#include "server/AdminPassword.h"
#include "server/ConnectionTimeout.h"
#include "server/ServerDefaults.h"
#include "server/StartupValues.h"
#include "server/TolvadMessages.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace TolvadProtocol {

namespace {

// Fallback title for the usage listing when pname is null or empty; setIdentity sets pname before
// the command line is read.
constexpr const char* ServerProgramName = "TOLVA_DB_SERVER";
// Has to stay equal to the long name in the OptNewPassword row of optionTable: holdNewPassword
// asks for the value by this name, not by the option code.
constexpr const char* NewPasswordSetting = "morvelpsswd";

// A letter code is also the option's short form; codes from 1000 up lie beyond any single
// character, so those options are told apart by long name alone. Two values must stay unused: 0
// ends optionTable and is what applyOption takes for an unknown option, and -1 is getOpt's end of
// the scan.
enum OptionCode : int {
    OptHome = 'H',
    OptServerData = 's',
    OptPortNumber = 'p',
    OptReconnectTimeout = 'r',
    OptLogFile = 'l',
    OptCompress = 'Z',
    OptDebug = 'D',
    OptInjectErrors = 'n',
    OptLogLevel = 'L',
    OptMaxProtocolVersion = 'u',
    OptMinProtocolVersion = 'v',
    OptDelay = 'w',
    OptLogXConfig = 'x',
    OptArchiveLocation = 'A',
    OptNewPassword = 'R',
    OptChallengeResponse = 'S',
    OptInactiveClientPoll = 1000,
    OptDcnEnable = 1001,
    OptDcnDisable = 1002,
    OptDcnBrokerUri = 1003,
    OptDcnChannelName = 1004,
    OptErnEnable = 1005,
    OptErnDisable = 1006,
    OptSecure = 1007,
    OptKeyDB = 1008,
    OptCertName = 1009,
    OptServerHostName = 1010,
    OptTimeout = 1011,
    OptCertDB = 1012,
    OptSecurityBrokerHost = 1013,
    OptSecurityBrokerPort = 1014,
    OptSecurityEnable = 1015,
    OptSecurityDisable = 1016,
    OptSp800131 = 1017,
    OptStrictSha2 = 1018,
    OptAllowTls10And11 = 1019,
    OptAllowSha1 = 1020,
    OptTls10CipherSuites = 1021,
    OptTls11CipherSuites = 1022,
    OptTls12CipherSuites = 1023,
    OptEnabledTlsProtocols = 1024,
    OptSecureInteropByIP = 1025,
};

// Rows whose long name is a catalogue text have a null name here; it is
// filled in before the first scan.
getOptTable optionTable[] = {
    {OptHome, nullptr, OptString},
    {OptServerData, nullptr, OptString},
    {OptPortNumber, nullptr, OptString},
    {OptReconnectTimeout, nullptr, OptString},
    {OptLogFile, "logfile", OptString},
    {OptCompress, "compress", OptString},
    {OptDebug, "debug", OptFlag},
    {OptInjectErrors, "injecterrors", OptString},
    {OptLogLevel, "loglevel", OptString},
    {OptMaxProtocolVersion, "maxprotocolversion", OptString},
    {OptMinProtocolVersion, "minprotocolversion", OptString},
    {OptDelay, "delay", OptString},
    {OptLogXConfig, "logxconfig", OptString},
    {OptArchiveLocation, nullptr, OptString},
    {OptNewPassword, "morvelpsswd", OptString},
    {OptChallengeResponse, "challengeResponse", OptFlag},
    {OptInactiveClientPoll, "inactiveClientPoll", OptString},
    {OptDcnEnable, "dcnEnable", OptFlag},
    {OptDcnDisable, "dcnDisable", OptFlag},
    {OptDcnBrokerUri, "dcnBrokerUri", OptString},
    {OptDcnChannelName, "dcnChannelName", OptString},
    {OptErnEnable, "ernEnable", OptFlag},
    {OptErnDisable, "ernDisable", OptFlag},
    {OptSecure, "secure", OptString},
    {OptKeyDB, "keyDB", OptString},
    {OptCertName, "certName", OptString},
    {OptTimeout, "timeout", OptString},
    {OptServerHostName, nullptr, OptString},
    {OptCertDB, "certdb", OptString},
    {OptSecurityEnable, "serverSecurityEnable", OptFlag},
    {OptSecurityDisable, "serverSecurityDisable", OptFlag},
    {OptSecurityBrokerHost, "serverSecurityBrokerHost", OptString},
    {OptSecurityBrokerPort, "serverSecurityBrokerPort", OptString},
    {OptSp800131, "sp800-131", OptFlag},
    {OptStrictSha2, "strictSha2", OptFlag},
    {OptAllowTls10And11, "allowTls10And11", OptFlag},
    {OptAllowSha1, "allowSha1", OptFlag},
    {OptTls10CipherSuites, "tls10CipherSuites", OptString},
    {OptTls11CipherSuites, "tls11CipherSuites", OptString},
    {OptTls12CipherSuites, "tls12CipherSuites", OptString},
    {OptEnabledTlsProtocols, "enabledTlsProtocols", OptString},
    {OptSecureInteropByIP, "secureInteropByIP", OptFlag},
    {0, nullptr, 0},
};

// Puts catalogue texts into the null names of optionTable, matching rows by code; rows with a
// literal name are not in the map and stay as they are. A new row with a null name needs an entry
// here as well.
void fillCatalogueNames() {
    const std::map<int, const char*> names = {
        {OptHome, String_HOME_Mess_EN_PRIVATE},
        {OptServerData, String_SERVERDATA_Mess_EN_PRIVATE},
        {OptPortNumber, String_PORTNUMBER_Mess_EN_PRIVATE},
        {OptReconnectTimeout, String_RECTIMEOUT_Mess_EN_PRIVATE},
        {OptArchiveLocation, String_TOLVA_ARCHIVE_LOCATION_Mess_EN_PRIVATE},
        {OptServerHostName, String_SERVERHOSTNAME_Mess_EN_PRIVATE},
    };
    // The closing row with code 0 stops the walk, so it must remain the last one.
    for (getOptTable* row = optionTable; row->code != 0; ++row) {
        auto found = names.find(row->code);
        if (found != names.end()) row->name = found->second;
    }
}

// One of an enable/disable pair: the first given sets the working value, a
// second is an error.
bool setOnce(std::string& working, const char* value) {
    // An empty string stands for "not given", so the same switch given twice fails just as an
    // enable followed by its disable does: after dcnEnable, working holds the True text and either
    // switch is refused.
    if (!working.empty()) return false;
    working = value;
    return true;
}

// A version bound of the command line has all four parts (the version
// reader itself also takes two or three).
bool fourPartVersion(const char* text) {
    return text && std::count(text, text + std::strlen(text), '.') == 3 && ProductVersionID::validString(text);
}

// Calls apply with the parsed number, or does nothing when the text is null or not a whole number.
// The callers return true either way, so a bad number leaves the earlier value standing and is no
// command line error.
template <class Apply>
void whenWholeNumber(const char* text, Apply apply) {
    int number = 0;
    if (text && strtoint(text, &number)) apply(number);
}

// The first argument is the "debug" option (its long name in any case, or
// its letter).
bool debugComesFirst(int argc, char** argv) {
    // One prefix character is skipped and the rest compared whole, so "-D", "/debug" and "-DEBUG"
    // match, while "-d" and the shortened "-deb" do not.
    if (argc < 2 || !argv[1] || (argv[1][0] != '-' && argv[1][0] != '/')) return false;
    std::string word = argv[1] + 1;
    return word == "D" || cistrcmp(word.c_str(), "debug") == 0;
}

// Applies one option; false for an error of the command line.
bool applyOption(int code, const char* value, bool debugFirst) {
    // startNotifications compares the working values with the literal "True", so this catalogue
    // text has to remain that word.
    const char* const True = String_True_Mess_EN_PRIVATE;
    const char* const False = String_False_Mess_EN_PRIVATE;
    switch (code) {
    case OptPortNumber:
        whenWholeNumber(value, [](int port) {
            // The range test comes before the cast, which would wrap: 70000 would become 4464. An
            // out-of-range port is skipped here without an error; readRequiredSettings reads
            // "PORTNUMBER" again and applies the stricter range that excludes 0.
            if (port >= 0 && port <= 65535) portno = static_cast<uint16_t>(port);
        });
        return true;
    case OptReconnectTimeout: whenWholeNumber(value, [](int seconds) { reconnectTimeoutDefault = seconds; }); return true;
    case OptCompress: whenWholeNumber(value, token_set_compression); return true;
    case OptInjectErrors: whenWholeNumber(value, [](int rate) { error_rate = rate; }); return true;
    case OptMaxProtocolVersion:
        if (!fourPartVersion(value)) return false;
        // Held in memory only; storeClientVersionBounds writes it to the stored options once the
        // data format has been accepted.
        maxProtocolVersion = value;
        return true;
    case OptMinProtocolVersion:
        if (!fourPartVersion(value)) return false;
        minProtocolVersion = value;
        return true;
    case OptDelay:
        // What counts is the place of "debug" on the command line, worked out from argv before the
        // scan, not whether OptDebug has already come past in the loop.
        if (!debugFirst) return false;
        whenWholeNumber(value, [](int ms) { receive_delay_ms = ms; });
        return true;
    case OptArchiveLocation:
        // The previous text is released before the pointer is replaced, so giving the option twice
        // keeps just the last directory.
        Str_Delete_Ex(nullptr, db_archive_data_dir);
        db_archive_data_dir = Str_Save_Ex(nullptr, value);
        return true;
    case OptInactiveClientPoll: {
        // Stricter than the options that use whenWholeNumber: "abc" here ends in commandLineError,
        // whereas for the reconnect time-out it leaves the default in place.
        int seconds = 0;
        if (!strtoint(value, &seconds)) return false;
        inactiveClientPollInterval = seconds;
        return true;
    }
    // The pair shares one working string, which is how setOnce notices a second switch.
    // mergeCommandLineOptions later compares the result with the stored option.
    case OptDcnEnable: return setOnce(dcnEnabled, True);
    case OptDcnDisable: return setOnce(dcnEnabled, False);
    case OptDcnBrokerUri: dcnBrokerUri = value; return true;
    case OptDcnChannelName: dcnChannelName = value; return true;
    case OptErnEnable: return setOnce(ernEnabled, True);
    case OptErnDisable: return setOnce(ernEnabled, False);
    case OptSecurityEnable: return setOnce(serverSecurityEnabled, True);
    case OptSecurityDisable: return setOnce(serverSecurityEnabled, False);
    case OptSecurityBrokerHost: serverSecurityBrokerHost = value; return true;
    case OptSecurityBrokerPort: serverSecurityBrokerPort = value; return true;
    // These switches can only be turned on here; configureTls passes the four TLS ones to
    // getBoolEnv together with the setting of the same name.
    case OptSp800131: sp800_131CompliantSecurity = true; return true;
    case OptStrictSha2: strictSha2Certificates = true; return true;
    case OptAllowTls10And11: allowTls10And11Connections = true; return true;
    case OptAllowSha1: allowSha1Certificates = true; return true;
    case OptSecureInteropByIP: secureInteropByIP = true; return true;
    case 0: return false;  // unknown option
    // "secure", "keyDB", "certName" and "timeout" end here, for example, and configureTls fetches
    // them by name. A new table row without a case of its own is also accepted here without any
    // effect in this function.
    default: return true;  // a setting only, or no effect
    }
}

// Relies on usageOpts ending the process; returning from a [[noreturn]] function would be
// undefined behaviour.
[[noreturn]] void commandLineError() {
    Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, String_CommandLineError_Mess_EN_PRIVATE);
    usageOpts(pname && *pname ? pname : ServerProgramName, optionTable);
}

// The option first, then the environment; the text itself is never kept
// beyond the hash and seed made from it.
void holdNewPassword() {
    // The lookup result lives in this local only, so the text is let go when the function returns;
    // without a password nothing is held for a reset.
    InternedString password(getEnvLiteral(NewPasswordSetting, false));
    if (password.get()) holdPasswordForReset(password.get());
}

}  // namespace

// Works as a loop around getOpt: each call yields one option code with its value, applyOption acts
// on it, and the first refusal ends the process through commandLineError. It needs pident, which
// setIdentity sets, and runs before the data directory is opened, so results stay in process-wide
// values until later start-up steps use them.
void ProcessCommandLine(int argc, char** argv) {
    fillCatalogueNames();
    const bool debugFirst = debugComesFirst(argc, argv);
    for (;;) {
        const char* value = nullptr;
        int code = getOpt(argc, argv, pident, optionTable, &value, true);
        if (code == -1) break;
        if (!applyOption(code, value, debugFirst)) commandLineError();
    }
    // Done after the loop so that the whole command line has been scanned when the password is
    // looked up by name.
    holdNewPassword();
}

void logGlobalSecurityValues() {
    // Building a std::string from a null pointer is undefined, so unset values are turned into
    // empty text first.
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    Debug::Logger::getLogger().writeValues(Debug::Logger::LogMinimal, String_GlobalSecurityValues_Mess_EN_PRIVATE,
                                           {{"secureModeCertLabel", text(secureModeCertLabel)},
                                            {"secureModeFilePath", text(secureModeFilePath)},
                                            {"secureModeMcsEnabled", ""},
                                            {"secureModeReceiveTimeout", text(secureModeReceiveTimeout)}});
}

}  // namespace TolvadProtocol
