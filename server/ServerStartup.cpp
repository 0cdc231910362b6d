// Start-up, loop and stop of the server process.
#include "server/ServerStartup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "database/BuiltInKeys.h"
#include "database/DataDirectory.h"
#include "database/FileList.h"
#include "database/Handshake.h"
#include "database/LockList.h"
#include "database/RelationalQueries.h"
#include "database/ServerOptions.h"
#include "general/Environment.h"
#include "general/GeneralMessages.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/NumberText.h"
#include "general/ProductBuild.h"
#include "general/Report.h"
#include "general/Settings.h"
#include "general/SimpleGlobals.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/TolvaException.h"
#include "relational/Command.h"
#include "relational/CommandFactory.h"
#include "relational/Query.h"
#include "relational/SQLiteDatabase.h"
#include "security/DataChangeNotifications.h"
#include "security/ServerSecurityManager.h"
#include "server/AdminPassword.h"
#include "server/ConnectionTimeout.h"
#include "server/DataDirectoryClaim.h"
#include "server/FileLayerHooks.h"
#include "server/LogSetup.h"
#include "server/MainLoop.h"
#include "server/ProcessHooks.h"
#include "server/ProcessTable.h"
#include "server/ServerCommandLine.h"
#include "server/ServerDefaults.h"
#include "server/SettingsFile.h"
#include "server/StartupValues.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise stay local to this file.
const char* const ServerProgramName = "TOLVA_DB_SERVER";
const char* const ServerSettingsPrefix = "TOLVA";
const char* const ServerProductVersion = TolvaProductVersionText;

namespace {

// All statuses are zero or more, which leaves -1 free as the "go on" answer of the start-up steps
// that return a status.
constexpr int StatusStopped = 0;
constexpr int StatusIncompatibleFormat = 1;
constexpr int StatusUnusable = 2;
constexpr int StatusClaimed = 3;
constexpr int StatusException = 9;

// Both ends are included in the accepted range: dataFormatSupported takes stored versions 6, 7, 8
// and 9.
constexpr int CurrentDataFormat = 9;
constexpr int OldestDataFormat = 6;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// A setting as the settings lookup finds it (command line, then the
// environment); empty when unset.
std::string setting(const char* name) {
    InternedString value(getEnvLiteral(name, false));
    return value.get() != nullptr ? std::string(value.get()) : std::string();
}

// The module whose open right guards a relational command.
bool readModuleIndex(const relationaldb::Command& command, std::string& moduleIndex) {
    // Returns true for whatever command it gets, as the index is read unconditionally; readAuthor
    // instead passes on the command's own answer.
    moduleIndex = command.getServerSideModuleIndex();
    return true;
}

// The author a writing relational command names.
bool readAuthor(const relationaldb::Command& command, std::string& userId) {
    return command.getAuthorUserId(userId);
}

// Unlike setting, this tells an unset value from an empty one: false means unset and leaves value
// untouched, while an empty text counts as given.
bool settingGiven(const char* name, std::string& value) {
    InternedString found(getEnvLiteral(name, false));
    if (found.get() == nullptr) return false;
    value = found.get();
    return true;
}

// A fatal report line, which ends the process with status 2.
[[noreturn]] void fatal(const std::string& text) {
    Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, text.c_str());
    Fail(StatusUnusable, false);  // not reached: a fatal report ends the process
}

// The format may hold one %s and no other conversion. Text beyond 1199 characters is cut off,
// because snprintf keeps the last byte of the buffer for the terminator.
std::string formatted(const char* format, const char* argument) {
    char text[1200];
    std::snprintf(text, sizeof text, format, argument);
    return text;
}

// A test seam: the environment variables TOLVA_TEST_MONITOR_ANSWER_SECONDS
// and TOLVA_TEST_MONITOR_RETRY_SECONDS shorten the security monitor's answer
// time-out and first retry gap, so that whole-system tests of the monitor
// are decided in seconds. Only a whole number from 1 to below the standard
// value counts: the seam can make a wait shorter, never longer.
void shortenMonitorWaitsForTests(ServerSecurity::ServerSecurityManager& monitor) {
    // Writes seconds only when it returns true, so a refused text cannot reach the monitor. With a
    // standard value of 10, for example, "3" is taken, while "0", "10" and "abc" are refused.
    auto shorter = [](const char* name, int32_t standard, int32_t& seconds) {
        InternedString text(sys_unix_get_env_literal(name));
        int value = 0;
        if (text.get() == nullptr || !strtoint(text.get(), &value) || value < 1 || value >= standard) return false;
        seconds = value;
        return true;
    };
    int32_t seconds = 0;
    if (shorter("TOLVA_TEST_MONITOR_ANSWER_SECONDS", ServerSecurity::ServerSecurityCacheTimed::AnswerTimeoutSeconds,
                seconds)) {
        monitor.setAnswerTimeout(seconds);
    }
    if (shorter("TOLVA_TEST_MONITOR_RETRY_SECONDS", ServerSecurity::ServerSecurityManager::RetryGapSeconds, seconds)) {
        monitor.setRetryGapForTests(seconds);
    }
}

// The text is formatted first and then handed over as the argument of a plain "%s", so a percent
// sign inside a failure text is printed and not read as a conversion.
void reportError(const char* format, const char* argument) {
    Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, formatted(format, argument).c_str());
}

// The server's whole run, from the command line to the stop.
class ServerRun {
public:
    int run(int argc, char** argv);

private:
    void setIdentity();
    void readRequiredSettings();
    void raiseOpenFileLimit();
    void mergeCommandLineOptions();
    void startNotifications();
    void configureTls();
    bool dataFormatSupported();
    void storeClientVersionBounds();
    // The status that ends the run, or -1 to go on.
    int checkPasswordRecordOrReset();
    int claimDataDirectory();
    int openListener();
    void setUpBeforeLoop();
    void stop();

    // Filled by openListener, used by mainProcessLoop and released by stop, which also sets it
    // back to null.
    IPC* listener = nullptr;
};

// Has to come first in the run: getOpt is given pident, and commandLineError prints pname. The "C"
// time locale keeps day and month names the same whatever the environment asks for.
void ServerRun::setIdentity() {
    pname = ServerProgramName;
    pident = ServerSettingsPrefix;
    pversion = Str_Save_Ex(nullptr, ServerProductVersion);
    std::setlocale(LC_TIME, "C");
    Mess_Init(pname);
}

// Follows the command line, whose values the settings lookup prefers, and comes before
// startServerLog, so a failure here shows as a fatal report line and not in the log.
void ServerRun::readRequiredSettings() {
    InternedString home(getEnvLiteral("HOME", false));
    if (home.get() == nullptr || home.get()[0] == '\0') fatal(formatted(Fatal_HomeDir_Not_Set__s_Mess_EN_PRIVATE, "HOME"));
    // Hands the text over to the process-wide reqhome; otherwise it would go away with the local
    // at the end of this function.
    reqhome = home.release();

    // A host name that does not fit may come back without a terminator, so the buffer starts as
    // zeros and its last byte is kept out of the call.
    char hostName[1000] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) std::strcpy(hostName, "localhost");
    sys_hostname = Str_Save_Ex(nullptr, hostName);

    // A port that is not a whole number from 1 to 65535 is never listened
    // on: port 0 would claim the data directory for a port no client knows.
    std::string port;
    if (!settingGiven("PORTNUMBER", port)) fatal(Error_PortNumberNotSpecified_Mess_EN_PRIVATE);
    int number = 0;
    // Out-of-range numbers are folded into 0, which the next line refuses: "8080" gives 8080,
    // while "0" and "70000" both give 0. The cast alone would turn 70000 into 4464 and listen
    // there.
    if (strtoint(port.c_str(), &number)) portno = number >= 1 && number <= 65535 ? static_cast<uint16_t>(number) : 0;
    if (portno == 0) fatal(Error_PortNumberNotSpecified_Mess_EN_PRIVATE);
    readReconnectTimeoutSetting();

    if (const char* failure = answerKeysFailure()) fatal(failure);
}

void ServerRun::raiseOpenFileLimit() {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) == 0) {
        // An unprivileged process may raise its soft limit as far as the hard one, so that is the
        // most that can be asked for.
        limits.rlim_cur = limits.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limits);  // the limit in force is read back below
        getrlimit(RLIMIT_NOFILE, &limits);
        // An unlimited setting is larger than an int can hold, so it is capped at INT_MAX instead
        // of being cut down by the cast.
        fileDescriptorsLimit =
            limits.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limits.rlim_cur);
    }
    // Leaves the other half of the descriptors for files and everything else the server opens: a
    // limit of 4096 allows 2048 connections. If the limit could not be read, the earlier value of
    // fileDescriptorsLimit is halved.
    connectionLimit = fileDescriptorsLimit / 2;
    programLog().writeLn(Debug::Logger::LogAlways, "File descriptors limit set to %d.", fileDescriptorsLimit);
    programLog().writeLn(Debug::Logger::LogAlways, "Connections limited to %d.", connectionLimit);
}

// One stored option with the command line's working value for it.
struct OptionOverride {
    const char* option;
    // Points at one of the global strings of server/ServerDefaults.h and owns nothing.
    std::string* working;
};

// Afterwards each working string holds the value in force for this run, so later steps need not
// ask where it came from. With "True" on the command line and "False" stored, "True" is saved;
// with nothing on the command line, the stored "False" is copied into the working string.
void ServerRun::mergeCommandLineOptions() {
    // The stored option is called "serverSecurityEnable", without the final "d" of its variable;
    // changing the name would lose touch with values already stored.
    const OptionOverride overrides[] = {
        {"ernEnabled", &ernEnabled},
        {"dcnEnabled", &dcnEnabled},
        {"dcnBrokerUri", &dcnBrokerUri},
        {"dcnChannelName", &dcnChannelName},
        {"serverSecurityEnable", &serverSecurityEnabled},
        {"serverSecurityBrokerHost", &serverSecurityBrokerHost},
        {"serverSecurityBrokerPort", &serverSecurityBrokerPort},
    };
    for (const OptionOverride& o : overrides) {
        std::string stored;
        getOptionValue(o.option, stored);
        if (!o.working->empty() && *o.working != stored) {
            // A failed save is only logged. The command line's value stays in the working string
            // and still applies to this run.
            if (const char* failure = setOptionValue(o.option, *o.working)) {
                programLog().writeLn(Debug::Logger::LogAlways, "Option %s not saved: %s", o.option, failure);
            }
        } else {
            *o.working = stored;
        }
    }
    std::string authentication;
    // Fills in a default only where the option is missing or empty; a value already stored is
    // kept.
    if (!getOptionValue("serverSecurityAuthentication", authentication) || authentication.empty()) {
        setOptionValue("serverSecurityAuthentication", "UsernamePassword");
    }
}

// Reads the working strings, so it must run after mergeCommandLineOptions. The broker needs all
// three values, the switch, the address and the channel name; the second kind of notification
// depends on its own switch alone.
void ServerRun::startNotifications() {
    // The broker client needs no initialisation. A producer that cannot
    // connect now stays failed and tries again on a later send.
    if (dcnEnabled == "True" && !dcnBrokerUri.empty() && !dcnChannelName.empty()) {
        DataChangeNotifications::createDcnProducer(dcnBrokerUri, dcnChannelName);
        if (DataChangeNotifications::getDcnEnableState() != DataChangeNotifications::DcnEnabled) {
            programLog().writeLn(Debug::Logger::LogAlways, "Data change notifications are enabled but not sending");
        }
    }
    if (ernEnabled == "True") DataChangeNotifications::enableErns();
}

// Turns an unset setting into a null pointer. The pointer borrows the string's own buffer, so the
// string must stay alive and unchanged while it is used.
const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Collects the TLS settings, builds one SslConfiguration from them, checks it, and registers it
// only when secure mode is on. Exceptions thrown on the way reach tolvadMain and end the process
// with status 9. It must run before openListener, which passes the SSL environment factory to the
// listening socket.
void ServerRun::configureTls() {
    const std::string secure = setting("secure");
    const std::string certName = setting("certName");
    const std::string keyDB = setting("keyDB");
    const std::string timeout = setting("timeout");
    const bool sp800 = getBoolEnv("sp800-131", sp800_131CompliantSecurity);
    const bool strictSha2 = getBoolEnv("strictSha2", strictSha2Certificates);
    const bool allowTls10And11 = getBoolEnv("allowTls10And11", allowTls10And11Connections);
    const bool allowSha1 = getBoolEnv("allowSha1", allowSha1Certificates);
    std::string protocols = setting("enabledTlsProtocols");
    // This test has to precede the line that fills in the default protocols. After it, protocols
    // is no longer empty, and allowTls10And11 on its own would be refused as well.
    if (allowTls10And11 && !protocols.empty()) {
        throw TolvaException(__FILE__, __LINE__,
                             TolvaException::ArgsDef(Error_TlsProtocolOptionsTogether_G11NID,
                                                     Error_TlsProtocolOptionsTogether_Mess_EN_PRIVATE));
    }
    if (protocols.empty()) protocols = SSL::SslConfiguration::DefaultProtocols;
    if (!certName.empty()) logGlobalSecurityValues();
    if (allowSha1 && !sp800) {
        programLog().writeLn(Debug::Logger::LogAlways,
                             "allowSha1 has no effect without sp800-131: SHA-1 certificates stay refused");
    }

    InternedString certdb(getCertDBEnvLiteral());
    // Owned here until registration, so an exception from a later check frees the configuration.
    std::unique_ptr<SSL::SslConfiguration> configuration(new SSL::SslConfiguration(
        certdb.get(), orNull(secure), orNull(keyDB), orNull(certName), orNull(timeout), nullptr, sp800, strictSha2,
        protocols.c_str(), allowSha1, true, nullptr));
    configuration->setCrlOptions(isTrue("useHttpCrl"), isTrue("useHttpCrlCache"), toInt("httpCrlCacheSize", 32),
                                 toInt("httpCdpMaxResponseSize", 204800), toInt("httpCdpTimeout", 5));
    // Each setting is paired with the member function that takes it. A setter is called only for a
    // non-empty list, so an unset name leaves that protocol's suites as the configuration had
    // them.
    for (const auto& [name, setter] :
         {std::make_pair("tls10CipherSuites", &SSL::SslConfiguration::setTLS10CipherSuites),
          std::make_pair("tls11CipherSuites", &SSL::SslConfiguration::setTLS11CipherSuites),
          std::make_pair("tls12CipherSuites", &SSL::SslConfiguration::setTLS12CipherSuites)}) {
        const std::string suites = setting(name);
        if (!suites.empty()) (configuration.get()->*setter)(suites);
    }
    programLog().writeValues(3, "sslConfiguration:", configuration->toStrings());

    // A configuration that is not valid throws, so that a server asked to be
    // secure never serves in the clear. The whole check runs before the
    // switch is looked at: a "secure" value other than on or off is refused,
    // not read as off.
    if (configuration->validConfiguration() && configuration->secureModeEnabled()) {
        checkHandshake = true;
        // Ownership passes to the factory with release(), and the configuration has to be
        // registered before the environments are started from it. When secure mode is off, the
        // unique_ptr simply deletes it.
        SSL::SslEnvFactory::registerConfiguration(configuration.release());
        SSL::SslEnvFactory::startEnvironments();
    }
}

// Accepts a stored version in the supported range, the special text "8+", or an empty database. So
// "7" passes, while "5" and "10" pass only if the database holds nothing.
bool ServerRun::dataFormatSupported() {
    std::string stored;
    getOptionValue("dataFormatVersion", stored);
    int incoming = 0;
    // A missing or non-numeric version counts as 0, below the oldest format, and so is left to the
    // two tests that follow the range check.
    if (!strtoint(stored.c_str(), &incoming)) incoming = 0;
    programLog().writeLn(Debug::Logger::LogMinimal, "currentReleaseValue=%d", CurrentDataFormat);
    programLog().writeLn(Debug::Logger::LogMinimal, "incomingReleaseValue=%d", incoming);
    programLog().writeLn(Debug::Logger::LogMinimal, "oldestValidReleaseValue=%d", OldestDataFormat);
    if (incoming >= OldestDataFormat && incoming <= CurrentDataFormat) return true;
    if (stored == "8+" || db_emptyDatabase()) return true;
    reportError(Error_DatabaseInitialisation__s_Mess_EN_PRIVATE, Error_IncompatibleDatabaseFormat_Mess_EN_PRIVATE);
    return false;
}

// Only bounds given on the command line are written, so a start without them keeps those stored
// earlier. It comes after the format check, so a data directory that is refused does not receive
// them.
void ServerRun::storeClientVersionBounds() {
    if (!minProtocolVersion.empty()) setOptionValue("minClientVersion", minProtocolVersion);
    if (!maxProtocolVersion.empty()) setOptionValue("maxClientVersion", maxProtocolVersion);
}

// Translates the outcome into the run's convention. ResetDone gives status 0 because such a run
// has finished its task: it ends before the directory is claimed or a socket opened.
int ServerRun::checkPasswordRecordOrReset() {
    switch (checkPasswordRecord()) {
    case PasswordRecordOutcome::Serve: return -1;
    case PasswordRecordOutcome::ResetDone: return StatusStopped;
    case PasswordRecordOutcome::ResetFailed:
        reportError("%s", String_LegacyPasswordResetFailed_Mess_EN_PRIVATE);
        return StatusUnusable;
    }
    // Reached only for an outcome the switch does not list, which is then treated like Serve.
    return -1;
}

int ServerRun::claimDataDirectory() {
    // The attempt answers null on success and otherwise a failure text. The cast lets
    // InternedString take that text, which is used for both the report and the log before it goes.
    InternedString failure(const_cast<char*>(db_exclusive_attempt(sys_hostname, portno)));
    if (failure.get() == nullptr) return -1;
    reportError(Error_ExclusiveLock__s_Mess_EN_PRIVATE, failure.get());
    programLog().writeLn(Debug::Logger::LogMinimal, "%s", failure.get());
    return StatusClaimed;
}

int ServerRun::openListener() {
    programLog().writeLn(Debug::Logger::LogMinimal, "starting server on %s via port %d",
                         (std::string(sys_hostname) + ":" + db_data_dir).c_str(), portno);
    // A null answer means success, with listener set. The socket is opened only after the claim
    // has succeeded, so a second server on the same directory stops before it listens.
    if (const char* failure = ipcServerSocket(SSL::SslEnvFactory::getInstance(), portno, &listener, true)) {
        programLog().write(Debug::Logger::LogAlways, "%s: %s\n", "could not create socket", failure);
        reportError(Error_CouldNotCreateSocket__s_Mess_EN_PRIVATE, failure);
        // run returns on this failure without calling stop, so the claim taken just before must be
        // given back here.
        Str_Delete_Ex(nullptr, db_exclusive_release());
        return StatusUnusable;
    }
    return -1;
}

// Everything the loop relies on is put in place here, after the last step that can end the run
// with a status. The registered functions let lower layers call the relational code without naming
// it.
void ServerRun::setUpBeforeLoop() {
    registerProcessHooks();
    registerFileLayerHooks();
    serv_initLockList();
    serv_initFileList();
    initializeConnId();
    FixedChallengeResponse::init();
    setCommandMaker(relationaldb::CommandFactory::createCommand);
    setQueryMaker(relationaldb::QueryFactory::createQueryResult);
    setModuleIndexReader(readModuleIndex);
    setAuthorReader(readAuthor);
    // Must precede init, so that the monitor starts with the shortened waits already in place.
    shortenMonitorWaitsForTests(ServerSecurity::ServerSecurityManager::getInstance());
    ServerSecurity::ServerSecurityManager::getInstance().init();
}

void ServerRun::stop() {
    // The listening socket goes first, so that no new connection can arrive while the existing
    // ones are being ended.
    ipcDeleteAndNull(&listener);
    serv_killAllProcesses();
    // After the connections, whose queries use it.
    relationaldb::SQLiteDatabase::dispose();
    // The lists outlive the connections that were using them, and so are disposed of only after
    // all of those have been ended.
    serv_disposeLockList();
    serv_disposeFileList();
    ServerSecurity::ServerSecurityManager::getInstance().dispose();
    // The claim is given up once the database and the lists are closed, so another server cannot
    // take the directory while this one still uses it. The log stops last, leaving the earlier
    // steps able to write to it.
    db_exclusive_quit();
    programLog().stop();
}

// The order of the steps carries the dependencies: identity before the command line, the command
// line before the settings, db_initialise before anything that reads or writes stored options. A
// step that refuses returns its status at once; only a run that reached the loop goes through
// stop.
int ServerRun::run(int argc, char** argv) {
    setIdentity();
    ProcessCommandLine(argc, argv);
    readRequiredSettings();
    startServerLog();
    raiseOpenFileLimit();
    db_initialise(argc, argv);
    mergeCommandLineOptions();
    startNotifications();
    configureTls();
    std::string challenge;
    // Can only switch the handshake on. Secure mode may have done so already, and a stored "False"
    // does not undo that.
    if (getOptionValue("challengeResponse", challenge) && challenge != "False") checkHandshake = true;
    if (!dataFormatSupported()) return StatusIncompatibleFormat;
    storeClientVersionBounds();
    serv_ensureStandardHeaderLogged();
    // Each step runs only while status is still -1, so the first one to answer zero or more
    // decides the exit status. The tests compare with zero because 0 itself is a final status,
    // that of a finished password reset.
    int status = checkPasswordRecordOrReset();
    if (status < 0) status = claimDataDirectory();
    if (status < 0) status = openListener();
    if (status >= 0) return status;
    setUpBeforeLoop();
    mainProcessLoop(listener);
    stop();
    return StatusStopped;
}

}  // namespace

// The outermost barrier: whatever run throws becomes a log line, a report line and status 9, and
// no exception leaves the function.
int tolvadMain(int argc, char** argv) {
    ServerRun server;
    try {
        return server.run(argc, argv);
    } catch (...) {
        // std::current_exception is valid only while the handler is active, so the text is taken
        // here, first of all. The log gets it in full, whereas reportError cuts a very long one.
        const std::string text = exceptionText(std::current_exception());
        programLog().writeLn(Debug::Logger::LogAlways, "FATAL EXCEPTION: %s", text.c_str());
        reportError("FATAL EXCEPTION: %s", text.c_str());
        programLog().stop();
        return StatusException;
    }
}

}  // namespace TolvadProtocol
