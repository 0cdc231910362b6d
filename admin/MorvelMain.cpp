// morvel, the administration client of tolvad. One run reads the command
// line, checks it (before any connection), connects to one server as
// "<port>@<host>", authorises as its administrator, runs each requested
// operation once in a fixed order, prints one report line per result and
// exits: 0 done; 1 a bad option (the scanner's own line); 2 a check, the
// connect, the authorisation or a step failed; 3 an internal error.
//
// Report lines are "-<severity>- MORVEL: <text>", on standard error, or in
// the file of -o (Error and Fatal lines on standard error too). Texts from
// the server are escaped (general/LogEscape.h), so that none adds a line. No
// password reaches a report line, the log or the trace.
#include <pwd.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "admin/ClientConnection.h"
#include "admin/ClientRequests.h"
#include "database/DatabaseMessages.h"
#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/AccessModes.h"
#include "general/CommandLineOptions.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/LogHook.h"
#include "general/Logger.h"
#include "general/SystemErrors.h"
#include "general/NumberText.h"
#include "general/ProductBuild.h"
#include "general/ProductVersionID.h"
#include "general/Report.h"
#include "general/SimpleGlobals.h"
#include "general/StringFunctions.h"
#include "general/TolvaException.h"
#include "general/UserFileOperations.h"

namespace TolvadProtocol {

// The option table; the ten letter rows get their names in main.
namespace ProcessCommandLine {
// getOpt hands back a row's first field, which parse switches on, so the numbers of the long rows
// have to equal the LongOption values. The ten letter rows must stay first and in this order,
// because parse gives them their names by position. The row with code 0 ends the search in
// optionName.
getOptTable options[] = {
    {'d', nullptr, OptString}, {'P', nullptr, OptString}, {'p', nullptr, OptString}, {'u', nullptr, OptFlag},
    {'U', nullptr, OptString}, {'k', nullptr, OptInt}, {'K', nullptr, OptFlag}, {'l', nullptr, OptFlag},
    {'o', nullptr, OptString}, {'D', nullptr, OptFlag},
    {1001, "serverLogging", OptInt}, {1002, "dcnInfo", OptFlag}, {1003, "dcnEnable", OptFlag},
    {1004, "dcnDisable", OptFlag}, {1005, "dcnBrokerUri", OptString}, {1006, "dcnChannelName", OptString},
    {1007, "dcnInit", OptFlag}, {1009, "ernEnable", OptFlag}, {1010, "ernDisable", OptFlag},
    {1008, "ernInfo", OptFlag}, {1011, "pwvUserFilterLimit", OptInt}, {1012, "pwvGroupFilterLimit", OptInt},
    {1013, "urlPrefix", OptString}, {1019, "qebHost", OptString}, {1020, "qebPort", OptString},
    {1021, "qebProtocol", OptString}, {1014, "tomcatTimeout", OptInt}, {1015, "useCardAuthentication", OptFlag},
    {1016, "doNotUseCardAuthentication", OptFlag}, {1017, "useOSUserAuthentication", OptFlag},
    {1018, "doNotUseOSUserAuthentication", OptFlag}, {1022, "mcs", OptString}, {1023, "keyDB", OptString},
    {1024, "certName", OptString}, {1025, "sssAuthenticationMode", OptString}, {1026, "showCrlOptions", OptFlag},
    {1027, "useHttpCrl", OptBool}, {1028, "useHttpCrlCache", OptBool}, {1029, "httpCrlCacheSize", OptInt},
    {1030, "httpCdpMaxResponseSize", OptInt}, {1031, "httpCdpTimeout", OptInt}, {1032, "mscng", OptString},
    {0, nullptr, 0},
};
}  // namespace ProcessCommandLine

// The operations asked for: the keys below and every option's code.
std::set<int> operations;

}  // namespace TolvadProtocol

namespace {

using namespace TolvadProtocol;

// These keys share one set with the option codes and must not collide with them: letters are
// recorded as their character values, such as 117 for 'u', and long options start at 1001.
constexpr int newPasswordIndex = 1;
constexpr int listUsersIndex = 2;
constexpr int unlockIndex = 3;
constexpr int killThreadIndex = 4;
constexpr int killIndex = 5;
constexpr int listLocksIndex = 6;
constexpr int displayRegisteredServerIndex = 7;

// The values count up from 1001, so DcnInit is 1007, QebHost 1019 and Mscng 1032, as in the option
// table. Inserting a name in the middle would shift the ones after it away from their rows.
// UseHttpCrl to HttpCdpTimeout must stay consecutive, since their distance from UseHttpCrl is used
// as an array index.
enum LongOption : int {
    ServerLogging = 1001, DcnInfo, DcnEnable, DcnDisable, DcnBrokerUri, DcnChannelName, DcnInit, ErnInfo,
    ErnEnable, ErnDisable, UserFilterLimit, GroupFilterLimit, UrlPrefix, TomcatTimeout, UseCard, NoCard, UseOsUser,
    NoOsUser, QebHost, QebPort, QebProtocol, Mcs, KeyDb, CertName, SssMode, ShowCrl, UseHttpCrl, UseHttpCrlCache,
    HttpCrlCacheSize, HttpCdpMaxResponseSize, HttpCdpTimeout, Mscng,
};

// In the order of the enumerators from UseHttpCrl on; run.crl uses the same index, so
// httpCrlCacheSize is entry 1029 - 1027 = 2 in both.
const char* const CrlNames[] = {"useHttpCrl", "useHttpCrlCache", "httpCrlCacheSize", "httpCdpMaxResponseSize",
                                "httpCdpTimeout"};
constexpr std::size_t MaxLockName = 999;
constexpr std::size_t MaxPassword = 1000;

// What the command line asked for.
struct Run {
    std::string server;
    unsigned short port = 0;
    std::string host;
    // Tells an empty password that was given from no password at all; only in the second case may
    // the user be asked for one.
    bool havePassword = false;
    std::string password;
    std::string newPassword;
    int unlockConnection = -1;
    std::string lockName;
    int killConnection = -1;
    int logLevel = 0;
    // Kept as text, because option values and the other settings travel as string arguments.
    std::string brokerUri, channelName, qebHost, qebPort, qebProtocol, tomcatTimeout, sssMode;
    std::string crl[5];
    int userFilterLimit = 0;
    int groupFilterLimit = 0;
    std::string outfile;
} run;

// A step failed without ending the run: the status is 2 at the end.
bool failedQuietly = false;

bool recorded(int key) { return operations.count(key) != 0; }

// ---- report lines ----

FILE* reportFile = nullptr;
// Set after one failed open, so that later lines go to standard error without trying the file
// again.
bool reportFileFailed = false;

void report(int severity, const std::string& text) {
    const std::string whole = std::string("-") + MessSevChars[severity] + "- MORVEL: " + text + "\n";
    // The file is opened by the first report line, not while the options are parsed, so a run that
    // reports nothing leaves it untouched. A failed open does not end the run but makes the exit
    // status 2.
    if (!run.outfile.empty() && !reportFile && !reportFileFailed) {
        const char* failure = sys_unix_open_file(run.outfile.c_str(), SWrite, &reportFile, 1);
        if (failure) {
            reportFileFailed = true;
            failedQuietly = true;
            std::fprintf(stderr, "-E- MORVEL: the report file '%s' cannot be written: %s\n",
                         logEscape(run.outfile.c_str()).c_str(), logEscape(sys_unix_err_mess()).c_str());
        }
    }
    if (reportFile) {
        std::fputs(whole.c_str(), reportFile);
        std::fflush(reportFile);
    }
    if (!reportFile || severity >= SEV_ERROR) {
        std::fputs(whole.c_str(), stderr);
        std::fflush(stderr);
    }
}

void info(const std::string& text) { report(SEV_INFO, text); }

// Does not return, and neither do operationFailed and badValue on top of it: code after a call may
// rely on the tested condition being false.
[[noreturn]] void fatal(const std::string& text) {
    report(SEV_FATAL, text);
    Die(2, false);
}

[[noreturn]] void operationFailed(const std::string& label, const char* error) {
    fatal(label + " operation failed : " + (error ? error : ""));
}

// ---- passwords ----

// The terminal's settings while a prompt has echo off, put back on every
// way out.
termios savedTerminal;
// Read and written by the signal handler, hence volatile sig_atomic_t. It is set only after
// savedTerminal has been filled, so restoreEcho never applies settings that were not read.
volatile sig_atomic_t echoOff = 0;

void restoreEcho() {
    if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoOff = 0;
}

// Puts echo back first, then gives the signal its default action and raises it again, so the
// program still ends by that signal and its parent sees so. The handlers stay installed after a
// prompt; restoreEcho then has nothing to do.
void restoreEchoAndStop(int signal) {
    restoreEcho();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// One line typed without echo after the prompt; false without a terminal.
bool askHidden(const char* prompt, std::string& typed) {
    typed.clear();
    // Checked before anything is changed: with input from a pipe or file nothing is prompted or
    // read, and the caller decides what a missing password means.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The handlers go in and echoOff is set before echo is turned off; the other way round, a
    // signal in between would leave the user's terminal without echo.
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(signal, restoreEchoAndStop);
    echoOff = 1;
    // TCSAFLUSH also discards input typed before the prompt, so it is not taken as part of the
    // password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    char line[MaxPassword + 2] = {};
    const bool read = std::fgets(line, sizeof line, stdin) != nullptr;
    restoreEcho();
    std::fputs("\n", stderr);
    if (!read) return false;
    typed = line;
    if (!typed.empty() && typed.back() == '\n') typed.pop_back();
    // explicit_bzero is used because the compiler may drop a plain memset of a buffer that is not
    // read again.
    explicit_bzero(line, sizeof line);
    return true;
}

// The new password of "-p -": the variable TOLVANEWPASSWORD itself, else
// typed twice.
void newPasswordFromElsewhere() {
    if (const char* fromEnvironment = std::getenv("TOLVANEWPASSWORD"); fromEnvironment && *fromEnvironment) {
        run.newPassword = fromEnvironment;
        return;
    }
    std::string first;
    std::string second;
    if (!askHidden("New administrator password: ", first))
        operationFailed("new password", "no new password given and no terminal to ask for one");
    if (!askHidden("New administrator password again: ", second) || first != second)
        operationFailed("new password", "the two new passwords differ");
    run.newPassword = first;
}

// ---- parsing ----

const char* optionName(int code) {
    for (const getOptTable* row = ProcessCommandLine::options; row->code; ++row)
        if (row->code == code) return row->name;
    return "";
}

// Runs during parsing, when only a -o further left on the command line is known; otherwise the
// line goes to standard error.
[[noreturn]] void badValue(int code, const char* why) { operationFailed(optionName(code), why); }

const char* const InvalidInteger = "invalid integer argument";

int integerValue(int code, const char* value, int minimum) {
    int number = 0;
    // With a minimum of INT32_MIN the whole range of int is allowed, so only strtoint can refuse
    // the text; with a minimum of 1, "0" is refused as well.
    if (!value || !strtoint(value, &number) || number < minimum) badValue(code, InvalidInteger);
    return number;
}

void boolValue(int code, const char* value, std::string& target) {
    if (!value || (std::strcmp(value, "true") != 0 && std::strcmp(value, "false") != 0))
        badValue(code, "invalid argument - acceptable values: true, false");
    target = value;
}

// "<connection id>:<lock name>": the name is everything after the first
// colon, 1 to 999 bytes.
void unlockValue(const char* value) {
    const char* colon = value ? std::strchr(value, ':') : nullptr;
    int connection = 0;
    // For "12:a:b" the part before the first colon gives connection 12 and the lock name is "a:b".
    // A missing colon, a number strtoint refuses, an empty name and one of 1000 bytes or more are
    // all refused before anything is stored in run.
    if (!colon || !strtoint(std::string(value, colon).c_str(), &connection) || colon[1] == '\0' ||
        std::strlen(colon + 1) > MaxLockName)
        badValue('U', "invalid argument - expected <connection id>:<lock name> of 1 to 999 bytes");
    run.unlockConnection = connection;
    run.lockName = colon + 1;
}

void parse(int argc, char** argv) {
    const char* const letterNames[] = {"data",   "password", "newpassword", "userlist", "unlock",
                                       "killprocess", "killserver", "locklist", "outfile", "rukServer"};
    // Row i of the table gets name i, so both lists have to keep the same order. This comes before
    // the loop, since badValue needs the names.
    for (int i = 0; i < 10; ++i) ProcessCommandLine::options[i].name = letterNames[i];
    getOptSkipWords(true);
    const char* value = nullptr;
    int code = 0;
    while ((code = getOpt(argc, argv, "TOLVA", ProcessCommandLine::options, &value, false)) != -1) {
        switch (code) {
        case 'd': run.server = value; break;
        case 'P':
            run.havePassword = true;
            run.password = value;
            break;
        case 'p':
            operations.insert(newPasswordIndex);
            run.newPassword = value;
            // A lone "-" keeps the new password off the command line; a password that is just "-"
            // therefore cannot be given as the argument itself.
            if (run.newPassword == "-") newPasswordFromElsewhere();
            break;
        case 'u': operations.insert(listUsersIndex); break;
        case 'U':
            operations.insert(unlockIndex);
            unlockValue(value);
            break;
        case 'k':
            operations.insert(killThreadIndex);
            run.killConnection = integerValue(code, value, INT32_MIN);
            break;
        case 'K': operations.insert(killIndex); break;
        case 'l': operations.insert(listLocksIndex); break;
        case 'o': run.outfile = value; break;
        case 'D': operations.insert(displayRegisteredServerIndex); break;
        case ServerLogging: run.logLevel = integerValue(code, value, INT32_MIN); break;
        case UserFilterLimit: run.userFilterLimit = integerValue(code, value, 1); break;
        case GroupFilterLimit: run.groupFilterLimit = integerValue(code, value, 1); break;
        case TomcatTimeout:
            // Called for its check alone: a value that is no integer ends the run here, while the
            // text as typed is what is kept for the server.
            integerValue(code, value, INT32_MIN);
            run.tomcatTimeout = value;
            break;
        case DcnBrokerUri: run.brokerUri = value; break;
        case DcnChannelName: run.channelName = value; break;
        case QebHost: run.qebHost = value; break;
        case QebPort: run.qebPort = value; break;
        case QebProtocol: run.qebProtocol = value; break;
        case SssMode: run.sssMode = value; break;
        case Mcs: clientTlsSettings.mcs = value; break;
        case Mscng: clientTlsSettings.mscng = value; break;
        case KeyDb: clientTlsSettings.keyRing = value; break;
        case CertName: clientTlsSettings.certLabel = value; break;
        case UseHttpCrl:
        case UseHttpCrlCache: boolValue(code, value, run.crl[code - UseHttpCrl]); break;
        case HttpCrlCacheSize:
        case HttpCdpMaxResponseSize:
        case HttpCdpTimeout:
            integerValue(code, value, 0);
            run.crl[code - UseHttpCrl] = value;
            break;
        default: break;
        }
        // Long options are looked up later under this code. For the letter options that ask for
        // work, the lookup uses the index keys inserted in the cases above.
        operations.insert(code);
    }
}

// ---- checks ----

void check() {
    if (operations.empty()) fatal("No operation specified");
    if (run.server.empty()) fatal("Server not specified");
    std::size_t digits = 0;
    // At most ten digits are taken, so the number fits a long long and stoll cannot throw for
    // range. Of "12345678901" the first ten are read, and 1234567890 is refused as a port.
    while (digits < run.server.size() && digits < 10 && run.server[digits] >= '0' && run.server[digits] <= '9')
        ++digits;
    if (digits > 0) {
        const long long port = std::stoll(run.server.substr(0, digits));
        char text[64];
        std::snprintf(text, sizeof text, "Illegal port number '%lld'", port);
        if (port > 65535 || port <= 128) fatal(text);
        // The digits must be followed by '@' and at least one more character. "1521@db1" gives
        // digits 4, port 1521 and host "db1"; "1521" and "1521@" are refused.
        if (digits >= run.server.size() || run.server[digits] != '@' || digits + 1 == run.server.size())
            fatal("Illegal host name in '" + run.server + "'");
        run.port = static_cast<unsigned short>(port);
        run.host = run.server.substr(digits + 1);
    }
    if (run.port == 0) fatal("server port number not specified");
    if (run.host.empty()) fatal("host name not found");
}

// ---- requests ----

const char* const ProtocolArgumentError = String_Protocol_Argument_Error_Mess_EN_PRIVATE;

bool successTo(const dbp_packet* reply, char packetClass, char packetType) {
    return reply && reply->packetClass == 'A' && reply->packetType == 'S' && reply->replyClass == packetClass &&
           reply->replyType == packetType;
}

// Sends the request with reconnecting allowed and reads one reply; the
// reply must be the success to it (with exactly `argCount` arguments unless
// -1).
const char* direct(PacketPtr request, PacketPtr& reply, int argCount = -1) {
    // The builders below hand on null when a packet or an argument could not be made, so a chain
    // of them needs just this one test.
    if (!request) return ProtocolArgumentError;
    // Noted now, because the request is freed before the reply is compared with them.
    const char packetClass = request->packetClass;
    const char packetType = request->packetType;
    if (const char* error = db_client_sendPacket(request.get(), true)) return error;
    request.reset();
    dbp_packet* received = nullptr;
    const char* error = db_client_receivePacket(&received);
    // Taken into the PacketPtr before the error is looked at, so a packet that came with an error
    // is freed too.
    reply.reset(received);
    if (error) return error;
    // With argCount 1 a success without arguments is refused here, so the caller can read the
    // first argument; with -1 any number passes, which suits lists.
    if (!successTo(reply.get(), packetClass, packetType) ||
        (argCount >= 0 && reply->argCount != static_cast<unsigned>(argCount)))
        return dbp_getErrorMessage(reply.get());
    return nullptr;
}

PacketPtr request(char packetType, unsigned argCount) {
    return PacketPtr(dbp_returnPacket('M', packetType, '0', '0', 0, 0, argCount));
}

PacketPtr withString(PacketPtr packet, const std::string& text) {
    if (packet && !dbp_addStringArg(packet.get(), text.c_str())) packet.reset();
    return packet;
}

PacketPtr withInteger(PacketPtr packet, int value) {
    if (packet && !dbp_addIntegerArg(packet.get(), value)) packet.reset();
    return packet;
}

// A list reply: one Info line per string argument.
const char* printList(const dbp_packet* reply) {
    // Lines already printed stay printed when a later argument is not a string; an empty list
    // prints nothing and is a success.
    for (const dbp_arg* arg = reply->firstArg; arg; arg = arg->next) {
        if (arg->kind != ArgString) return String_Protocol_Error_Mess_EN_PRIVATE;
        info(logEscape(arg->value.string));
    }
    return nullptr;
}

// The one string of a reply, escaped.
const char* printOneString(const dbp_packet* reply) {
    const dbp_arg* arg = reply->firstArg;
    if (!arg || arg->kind != ArgString) return String_Protocol_Error_Mess_EN_PRIVATE;
    info(logEscape(arg->value.string));
    return nullptr;
}

// Ends the run on an error, so whatever follows a step in operationSequence can rely on its
// success, including a reply that is not null.
void step(const char* label, const char* error) {
    if (error) operationFailed(label, error);
}

const char* db_setServerOption(const char* name, const char* value) {
    PacketPtr packet(dbp_returnPacket('A', 'E', '0', '0', 0, 0, 2));
    if (!packet || !dbp_addStringArg(packet.get(), name) || !dbp_addStringArg(packet.get(), value))
        return String_Protocol_Error_Mess_EN_PRIVATE;
    // The call exchanges request for reply in one pointer. Whichever of the two it points to
    // afterwards goes into a PacketPtr and is freed here.
    dbp_packet* exchanged = packet.release();
    const char* error = db_client_sendAndReceivePacket(&exchanged);
    PacketPtr reply(exchanged);
    if (error) return error;
    if (!successTo(reply.get(), 'A', 'E') || reply->argCount != 0) return dbp_getErrorMessage(reply.get());
    return nullptr;
}

// The stored value of an option; "No such option" reads as empty.
const char* readOption(const char* name, std::string& value) {
    value.clear();
    char* text = nullptr;
    const char* error = db_getServerOption(name, &text);
    // Releases the interned text on return, which is why it is copied into value.
    InternedString held(text);
    if (error && std::strcmp(error, "No such option") == 0) return nullptr;
    if (!error && text) value = text;
    return error;
}

void reportChangeOptionSuccessOrFailure(const char* name, const char* error) {
    if (!error)
        info(std::string(name) + " has been changed");
    else
        fatal(std::string("Failed to change ") + name + " : " + error);
}

void outputServerOption(const char* name) {
    char* text = nullptr;
    const char* error = db_getServerOption(name, &text);
    InternedString held(text);
    // A failed read does not stop the listing: the error text is shown in place of the value and
    // the exit status becomes 2. "No such option" is shown the same way but does not change the
    // status.
    if (error && std::strcmp(error, "No such option") != 0) failedQuietly = true;
    info(std::string("  ") + name + " = " + logEscape(error ? error : (text ? text : "")));
}

const char* setEnableState(char packetType, bool enable, const char* enabledText, const char* disabledText) {
    PacketPtr reply;
    if (const char* error = direct(withInteger(request(packetType, 1), enable ? 1 : 0), reply)) return error;
    info(enable ? enabledText : disabledText);
    return nullptr;
}

const char* mrv_setDcnEnableState(bool enable) {
    return setEnableState(
        'E', enable, "Data Change Notifications have been enabled. This will require a server restart to take effect.",
        "Data Change Notifications have been disabled. This will require a server restart to take effect.");
}

const char* mrv_setErnEnableState(bool enable) {
    return setEnableState(
        'Y', enable,
        "External Relationship Notifications have been enabled. This will require a server restart to take effect.",
        "External Relationship Notifications have been disabled. This will require a server restart to take effect.");
}

// A pair asked for together: neither runs.
bool contradictory(int first, int second) {
    // False when just one of the two, or neither, was given; the caller's own tests then choose
    // the step. With both, the run goes on with the next operation and ends with status 2.
    if (!recorded(first) || !recorded(second)) return false;
    report(SEV_ERROR, "Error in command line parameters.");
    failedQuietly = true;
    return true;
}

void optionStep(int key, const char* name, const char* value, const char* done, const char* label) {
    if (!recorded(key)) return;
    step(label, db_setServerOption(name, value));
    info(done);
}

std::string lowerCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Step 26: the web-access port and protocol.
void webAccessPortAndProtocol() {
    const bool P = recorded(QebPort);
    const bool R = recorded(QebProtocol);
    if (!P && !R) return;
    const std::string& port = run.qebPort;
    const std::string low = lowerCased(run.qebProtocol);
    const char* portError = nullptr;
    const char* protocolError = nullptr;
    // Both helpers store the error and return it, null being success, so "if (!setPort(...))"
    // means the port was accepted.
    const auto setPort = [&](const std::string& value) { return portError = db_setServerOption("qebPort", value.c_str()); };
    const auto setProtocol = [&](const std::string& value) {
        return protocolError = db_setServerOption("qebProtocol", value.c_str());
    };
    if (P && R) {
        // With both values given neither depends on the other, and the protocol is sent even if
        // the port was refused. "8443" and "HTTPS" become qebPort 8443 and qebProtocol https.
        if (!port.empty() && !low.empty()) {
            setPort(port);
            setProtocol(low);
        } else if (!port.empty()) {
            // An empty protocol next to a port means http: "8080" and "" store 8080 and, once that
            // is accepted, http.
            if (!setPort(port)) setProtocol("http");
        } else if (low.empty()) {
            if (!setPort("80")) setProtocol("http");
        } else if (low == "http") {
            // With the port left empty it follows the protocol, 80 for http and 443 for https, and
            // it is sent only after the protocol was accepted.
            if (!setProtocol("http")) setPort("80");
        } else {
            if (!setProtocol("https")) setPort("443");
        }
    } else if (P) {
        if (!port.empty()) {
            setPort(port);
        } else {
            std::string stored;
            // An empty port alone takes the default of the protocol the server has stored: 443 for
            // https, and 80 for anything else, also when none is stored.
            if (!(protocolError = readOption("qebProtocol", stored))) setPort(lowerCased(stored) == "https" ? "443" : "80");
        }
    } else {
        std::string stored;
        // A protocol alone changes the port only when none is stored: with 8080 stored, https
        // leaves 8080 in place, while with nothing stored it brings 443. An empty protocol counts
        // as http and so brings 80.
        if (!(portError = readOption("qebPort", stored)) && !setProtocol(low.empty() ? "http" : low) && stored.empty())
            setPort(low == "https" ? "443" : "80");
    }
    if (portError) operationFailed("set QEB port", portError);
    if (P) info("QEB port has been set");
    if (protocolError) operationFailed("set QEB protocol", protocolError);
    if (R) info("QEB protocol has been set");
}

void operationSequence() {
    PacketPtr reply;
    if (recorded(listUsersIndex)) {
        step("list users", direct(request('U', 0), reply));
        step("list users", printList(reply.get()));
    }
    if (recorded(newPasswordIndex))
        step("new password", direct(withString(request('P', 1), run.newPassword), reply, 0));
    if (recorded(listLocksIndex)) {
        step("list locks", direct(request('L', 0), reply));
        step("list locks", printList(reply.get()));
    }
    if (recorded(unlockIndex))
        step("unlock", direct(withString(withInteger(request('X', 2), run.unlockConnection), run.lockName), reply));
    if (recorded(displayRegisteredServerIndex)) {
        char* text = nullptr;
        const char* error = db_getServerOption("rukServerLocation", &text);
        InternedString held(text);
        step("display registered RUK server", error);
        info(logEscape(text));
    }
    if (recorded(killThreadIndex)) {
        step("kill process", direct(withInteger(request('T', 1), run.killConnection), reply));
        step("kill process", printList(reply.get()));
    }
    if (recorded(ServerLogging)) {
        // For a 9.0 or 9.1 server the message takes the place of the call, so nothing is sent.
        // Otherwise three arguments go out: the level and two empty strings.
        const char* error = serverproto_major == 9 && serverproto_minor <= 1
                                ? "Incompatible version: database server does not support this operation"
                                : direct(withString(withString(withInteger(request('B', 3), run.logLevel), ""), ""), reply);
        step("set server log level", error);
    }
    if (recorded(DcnBrokerUri)) {
        step("set DCN broker URI", direct(withString(request('R', 1), run.brokerUri), reply));
        info("The Broker URI for Data Change Notifications has been changed. This will require a server restart to "
             "take effect.");
    }
    if (recorded(DcnChannelName)) {
        step("set DCN channel name", direct(withString(request('M', 1), run.channelName), reply));
        info("The Channel Name for Data Change Notifications has been changed. This will require a server restart "
             "to take effect.");
    }
    if (!contradictory(DcnEnable, DcnDisable)) {
        if (recorded(DcnEnable)) step("enable DCN", mrv_setDcnEnableState(true));
        if (recorded(DcnDisable)) step("disable DCN", mrv_setDcnEnableState(false));
    }
    if (recorded(DcnInfo)) {
        step("DCN info", direct(request('I', 0), reply, 1));
        step("DCN info", printOneString(reply.get()));
    }
    if (recorded(DcnInit)) {
        step("initialize DCN", direct(request('Q', 0), reply, 1));
        int initialised = 0;
        if (!dbp_getIntegerArg(reply.get(), 0, &initialised)) step("initialize DCN", String_Protocol_Error_Mess_EN_PRIVATE);
        // A zero is a valid answer that reports failure: it is printed and gives status 2, but the
        // remaining operations still run.
        if (initialised) {
            info("Data Change Notifications have been initialized.");
        } else {
            info("Failed to initialize Data Change Notifications.");
            failedQuietly = true;
        }
    }
    if (!contradictory(ErnEnable, ErnDisable)) {
        if (recorded(ErnEnable)) step("enable ERN", mrv_setErnEnableState(true));
        if (recorded(ErnDisable)) step("disable ERN", mrv_setErnEnableState(false));
    }
    if (recorded(ErnInfo)) {
        step("ERN info", direct(request('N', 0), reply, 1));
        step("ERN info", printOneString(reply.get()));
    }
    if (recorded(UserFilterLimit)) {
        step("XHV user filter limit", direct(withInteger(request('F', 1), run.userFilterLimit), reply));
        info("The filter limit for XHV user searches has been changed.");
    }
    if (recorded(GroupFilterLimit)) {
        step("XHV group filter limit", direct(withInteger(request('G', 1), run.groupFilterLimit), reply));
        info("The filter limit for XHV group searches has been changed.");
    }
    if (recorded(UrlPrefix))
        info("Option \"urlPrefix\" is no longer supported. Use \"qebHost\", \"qebProtocol\" and \"qebPort\" instead");
    optionStep(TomcatTimeout, "tomcatTimeout", run.tomcatTimeout.c_str(), "The Tomcat timeout has been changed.",
               "set Tomcat instance timeout");
    // Both card options write the same server option. If both are given, both steps run and
    // "false" is written last; the OS user pair below behaves the same way.
    optionStep(UseCard, "useCardAuthentication", "true", "Card Authentication has been enabled.",
               "enable card authentication");
    optionStep(NoCard, "useCardAuthentication", "false", "Card Authentication has been disabled.",
               "disable card authentication");
    optionStep(UseOsUser, "useOSUserAuthentication", "true", "OS User Authentication has been enabled.",
               "enable OS User authentication");
    optionStep(NoOsUser, "useOSUserAuthentication", "false", "OS User Authentication has been disabled.",
               "disable OS User authentication");
    if (recorded(SssMode)) {
        step("set server side security authentication mode", direct(withString(request('S', 1), run.sssMode), reply));
        info("Server side security authentication mode is set.");
    }
    // The lower-cased temporary lives until the end of this statement, so the pointer from c_str()
    // stays valid throughout the call.
    optionStep(QebHost, "qebHost", lowerCased(run.qebHost).c_str(), "QEB host has been set", "set QEB host");
    webAccessPortAndProtocol();
    for (int key = UseHttpCrl; key <= HttpCdpTimeout; ++key) {
        if (recorded(key))
            reportChangeOptionSuccessOrFailure(CrlNames[key - UseHttpCrl],
                                               db_setServerOption(CrlNames[key - UseHttpCrl], run.crl[key - UseHttpCrl].c_str()));
    }
    if (recorded(ShowCrl)) {
        info("CRL options:");
        for (const char* name : CrlNames) outputServerOption(name);
    }
    // The server stops once it has answered: every other step comes first.
    if (recorded(killIndex)) step("kill", direct(request('K', 0), reply));
}

// ---- the client's identity ----

std::string realUserName() {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name) return entry->pw_name;
    return std::to_string(static_cast<long>(getuid()));
}

std::string localHostName() {
    char name[1001] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
    // was cut off.
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

void tlsSettingFromEnvironment(std::string& setting, const char* name) {
    if (setting.empty())
        if (const char* value = std::getenv(name)) setting = value;
}

// Reads run.password at the time of the call, so a reconnect uses the password typed at the prompt
// and not the one known at start.
const char* reauthorise() { return mrv_auth(run.password.c_str()); }

void connectAndAuthorise() {
    const std::string user = realUserName();
    const std::string clientHost = localHostName();
    // Stored text stays for the whole run, so sys_hostname remains valid after clientHost is gone.
    sys_hostname = Str_Save_Ex(nullptr, clientHost.c_str());
    tlsSettingFromEnvironment(clientTlsSettings.certLabel, "certName");
    tlsSettingFromEnvironment(clientTlsSettings.keyRing, "keyDB");
    tlsSettingFromEnvironment(clientTlsSettings.mcs, "mcs");
    tlsSettingFromEnvironment(clientTlsSettings.mscng, "mscng");
    if (!run.havePassword) {
        // A set but empty variable also counts as a given password, so no prompt follows.
        if (const char* fromEnvironment = std::getenv("TOLVAPASSWORD")) {
            run.password = fromEnvironment;
            run.havePassword = true;
        }
    }
    step("Connect", db_client_connect(run.port, run.host.c_str(), user.c_str(), clientHost.c_str(), -1, nullptr));
    db_client_setReconnectHook(reauthorise);
    const char* error = mrv_auth(run.password.c_str());
    // Without any password the first attempt is made with an empty one, and the user is asked only
    // when the server refuses that. Other errors, and a missing terminal, go on to the step below.
    if (error && !run.havePassword && std::strcmp(error, "Invalid password") == 0) {
        std::string typed;
        if (askHidden("Administrator password: ", typed)) {
            run.password = typed;
            error = mrv_auth(run.password.c_str());
        }
    }
    step("Authorize", error);
}

// Standard error carries the report lines: the always-written diagnostics
// of the units below the log (the cryptographic service's start) are
// written only when a log level asks for them.
void diagnosticLine(unsigned level, const char* line) {
    // The line is passed as an argument of "%s", so a percent sign in it is not read as a
    // conversion.
    Debug::Logger::getLogger().writeLn(level == LogLineAlways ? Debug::Logger::LogMinimal : level, "%s", line);
}

int runMorvel(int argc, char** argv) {
    setLogLineWriter(diagnosticLine);
    // The cryptographic service is made before anything else.
    char scratch[TolvadProtocol::HandshakeKeyLength + 1];
    createHandshakeKey(scratch, sizeof scratch);
    pname = "MORVEL";
    pident = "TOLVA";
    pversion = TolvaProductVersionText;
    tolvaVersionID.setString(TolvaProductVersionText);
    std::setlocale(LC_TIME, "C");
    Mess_Init(pname);
    parse(argc, argv);
    check();
    connectAndAuthorise();
    operationSequence();
    // After the kill request the server is stopping, so the disconnect is skipped.
    if (!recorded(killIndex)) TolvadProtocol::db_client_disconnect();
    // Reached only if no fatal step ended the run; status 2 then stands for the failures that were
    // merely noted on the way.
    return failedQuietly ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Outlives the handlers: the text from what() may go away with the exception object, so it is
    // copied here before operationFailed uses it.
    std::string text;
    try {
        return runMorvel(argc, argv);
    } catch (const TolvaException& failure) {
        text = failure.what(false);
    } catch (const std::exception& failure) {
        text = failure.what();
    } catch (const char* thrown) {
        text = thrown ? thrown : "";
    } catch (...) {
        text = "Unknown exception";
    }
    operationFailed("Unknown", ("FATAL EXCEPTION: " + text).c_str());
}
