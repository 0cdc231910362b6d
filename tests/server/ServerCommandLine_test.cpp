// The command line of tolvad, each line read in a child process: what the
// options set, and the texts and exit statuses of bad and ambiguous lines.
#include "server/ServerCommandLine.h"

#include "database/DataDirectory.h"
#include "database/TokenStream.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/Report.h"
#include "general/Settings.h"
#include "general/SimpleGlobals.h"
#include "server/AdminPassword.h"
#include "server/ConnectionTimeout.h"
#include "server/ServerDefaults.h"
#include "server/StartupValues.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace TolvadProtocol;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs command lines through ProcessCommandLine in child processes, because a refused line ends
// the process and an accepted one changes globals that later tests would see. The child sets the
// program names, parses the words and then prints the resulting globals and named settings; the
// parent compares the captured output, error text and exit status. The closing word "processed" is
// printed only if the parser returned, which is how the tests tell an accepted line from one that
// ended the child. The last test leaves the parser out and checks how security values set directly
// appear in the log.
const char* const CommandLineError = "-E- TOLVA_DB_SERVER: Error in command line parameters.\n"
                                     "-I- TOLVA_DB_SERVER: legal command line parameters:\n";

// Turns a missing value into "(unset)", since a std::string must not be built from a null pointer;
// an empty value stays visibly different from a missing one. The text is copied into the result
// before the InternedString goes out of scope.
std::string setting(const char* name) {
    InternedString value(getEnvLiteral(name, false));
    return value.get() ? value.get() : "(unset)";
}

// What the options set, one "name=value" per line.
void printState() {
    std::printf("portno=%u\nreconnect=%d\ncompress=%d\nerror_rate=%d\nmin=%s\nmax=%s\ndelay=%d\npoll=%d\n", portno,
                reconnectTimeoutDefault, CompressLevel, error_rate, minProtocolVersion.c_str(),
                maxProtocolVersion.c_str(), receive_delay_ms, inactiveClientPollInterval);
    std::printf("dcn=%s\nern=%s\nsecurity=%s\nbrokerHost=%s\nbrokerPort=%s\nuri=%s\nchannel=%s\n", dcnEnabled.c_str(),
                ernEnabled.c_str(), serverSecurityEnabled.c_str(), serverSecurityBrokerHost.c_str(),
                serverSecurityBrokerPort.c_str(), dcnBrokerUri.c_str(), dcnChannelName.c_str());
    // db_archive_data_dir may be null, and printf must not get a null for %s, so an empty text
    // stands in for it.
    std::printf("sp800=%d\nsha2=%d\ntls10=%d\nsha1=%d\ninteropByIP=%d\narchive=%s\nreset=%d\n",
                sp800_131CompliantSecurity, strictSha2Certificates, allowTls10And11Connections, allowSha1Certificates,
                secureInteropByIP, db_archive_data_dir ? db_archive_data_dir : "", passwordResetRequested());
    for (const char* name : {"HOME", "SERVERDATA", "logfile", "loglevel", "logxconfig", "secure", "keyDB", "certName",
                             "timeout", "certdb", "tls12CipherSuites", "enabledTlsProtocols"})
        std::printf("%s=%s\n", name, setting(name).c_str());
    std::printf("processed\n");
}

// The words are taken by value so that argv can point at writable buffers. The strings must not be
// changed or moved while the parser runs.
testsupport::ChildResult runCommandLine(std::vector<std::string> words) {
    return testsupport::runInChild([&] {
        // The two names lead different messages: the command line error starts with
        // TOLVA_DB_SERVER, while the ambiguity and help texts start with TOLVA. pname has to be
        // set before Mess_Init takes it.
        pname = "TOLVA_DB_SERVER";
        pident = "TOLVA";
        Mess_Init(pname);
        std::vector<char*> argv = {const_cast<char*>("tolvad")};
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // The closing null is in the vector but not in the count: for "-p", "1" argv has four
        // entries and the count passed is 3.
        ProcessCommandLine(static_cast<int>(argv.size()) - 1, argv.data());
        printState();
        // Pushes out what stdio still holds, so the captured text does not depend on how the child
        // ends.
        std::fflush(stdout);
    });
}

TEST(ServerCommandLine, OptionsSetTheirValues) {
    // A password found under either name would turn the expected reset=0 into reset=1.
    testsupport::ScopedEnvironment noPassword("TOLVAmorvelpsswd", nullptr);
    testsupport::ScopedEnvironment noBarePassword("morvelpsswd", nullptr);
    // -debug has to be the first word, or -delay is refused. -secureI is an abbreviation of the
    // interop switch, yet the full word -secure still means its own option. -challengeResponse and
    // -SERVERHOSTNAME are accepted without a trace in the printed state, and the latter shows that
    // case does not matter.
    auto result = runCommandLine({"-debug",
                                  "-delay", "50",
                                  "-p", "5001",
                                  "-r", "30",
                                  "-Z", "5",
                                  "-n", "7",
                                  "-maxprotocolversion", "9.6.0.0",
                                  "-minprotocolversion", "9.0.0.0",
                                  "-inactiveClientPoll", "60",
                                  "-dcnEnable", "-ernDisable", "-serverSecurityEnable",
                                  "-dcnBrokerUri", "tcp://broker:61616",
                                  "-dcnChannelName", "changes",
                                  "-serverSecurityBrokerHost", "mon", "-serverSecurityBrokerPort", "61617",
                                  "-sp800-131", "-strictSha2", "-allowTls10And11", "-allowSha1", "-secureI",
                                  "-A", "/archives",
                                  "-H", "/opt/tolva", "-s", "/data", "-l", "/tmp/x.log", "-L", "3", "-x", "/tmp/l.xml",
                                  "-secure", "on", "-keyDB", "k.kdb", "-certName", "label", "-timeout", "20",
                                  "-certdb", "/certs", "-tls12CipherSuites", "AES", "-enabledTlsProtocols", "TLSV12",
                                  "-challengeResponse", "-SERVERHOSTNAME", "ignored"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The enable and disable switches store texts, so -dcnEnable gives True and -ernDisable gives
    // False, while switches such as -strictSha2 set a number to 1.
    EXPECT_EQ(result.out,
              "portno=5001\nreconnect=30\ncompress=5\nerror_rate=7\nmin=9.0.0.0\nmax=9.6.0.0\ndelay=50\npoll=60\n"
              "dcn=True\nern=False\nsecurity=True\nbrokerHost=mon\nbrokerPort=61617\nuri=tcp://broker:61616\n"
              "channel=changes\nsp800=1\nsha2=1\ntls10=1\nsha1=1\ninteropByIP=1\narchive=/archives\nreset=0\n"
              "HOME=/opt/tolva\nSERVERDATA=/data\nlogfile=/tmp/x.log\nloglevel=3\nlogxconfig=/tmp/l.xml\nsecure=on\n"
              "keyDB=k.kdb\ncertName=label\ntimeout=20\ncertdb=/certs\ntls12CipherSuites=AES\n"
              "enabledTlsProtocols=TLSV12\nprocessed\n");
}

TEST(ServerCommandLine, ValuesThatAreNotNumbersChangeNothing) {
    // Each option falls back to the value it had before: reconnect stays 60 and compress stays 1.
    // The line as a whole is still accepted, unlike a bad version or poll interval, which ends the
    // process.
    auto result = runCommandLine({"-p", "port", "-r", "soon", "-Z", "high", "-n", "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("portno=0\nreconnect=60\ncompress=1\nerror_rate=0\n"));
}

TEST(ServerCommandLine, BadLinesGiveTheReportAndTheUsage) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        // A refused line and a request for help both end with 0; only an ambiguous abbreviation
        // gives 1. The status alone therefore does not tell a refused line from an accepted one.
        int status;
        std::string err;  // expected at the start of standard error
    } cases[] = {
        {"unknown option", {"-bogus"}, 0, CommandLineError},
        {"version of two parts", {"-maxprotocolversion", "9.6"}, 0, CommandLineError},
        {"minimum version not a version", {"-minprotocolversion", "new"}, 0, CommandLineError},
        {"delay without debug first", {"-delay", "50"}, 0, CommandLineError},
        {"delay with debug later", {"-p", "1", "-debug", "-delay", "50"}, 0, CommandLineError},
        {"poll interval not a number", {"-inactiveClientPoll", "soon"}, 0, CommandLineError},
        {"both dcn switches", {"-dcnEnable", "-dcnDisable"}, 0, CommandLineError},
        {"ern given twice", {"-ernDisable", "-ernDisable"}, 0, CommandLineError},
        {"both security switches", {"-serverSecurityDisable", "-serverSecurityEnable"}, 0, CommandLineError},
        {"ambiguous prefix", {"-log", "x"}, 1,
         "-E- TOLVA: command line parameter \"-log\" is ambiguous (loglevel/logfile)\n"},
        {"ambiguous security prefix", {"-serverSecurityB", "x"}, 1,
         "-E- TOLVA: command line parameter \"-serverSecurityB\" is ambiguous "
         "(serverSecurityBrokerPort/serverSecurityBrokerHost)\n"},
        {"help", {"-h"}, 0, "-I- TOLVA: legal command line parameters:\n"},
    };
    for (const Case& c : cases) {
        auto result = runCommandLine(c.words);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        // Only the start is compared, because the option list follows the report. substr shortens
        // the count when the output is shorter, so missing text shows up as a mismatch and not as
        // an exception.
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << c.name;
        EXPECT_THAT(result.out, Not(HasSubstr("processed"))) << c.name;
    }
}

TEST(ServerCommandLine, UsageListsEveryOption) {
    auto result = runCommandLine({"-bogus"});
    // A row holds the short form if there is one, the long name in lower case, and [string] for an
    // option that takes a value. Switches end in a blank, which the expected texts must keep.
    for (const char* row : {"\t-H -home [string]\n", "\t-s -serverdata [string]\n", "\t-p -portnumber [string]\n",
                            "\t-r -rectimeout [string]\n", "\t-D -debug \n", "\t-A -tolva_archive_location [string]\n",
                            "\t-R -morvelpsswd [string]\n", "\t-S -challengeresponse \n",
                            "\t-inactiveclientpoll [string]\n", "\t-serverhostname [string]\n",
                            "\t-sp800-131 \n", "\t-secureinteropbyip \n"})
        EXPECT_THAT(result.err, HasSubstr(row));
}

TEST(ServerCommandLine, NewPasswordFromTheOptionOrTheEnvironmentIsNeverShown) {
    {
        // With the variable unset, reset=1 can only come from -R. Each block restores the
        // environment before the next one begins.
        testsupport::ScopedEnvironment none("TOLVAmorvelpsswd", nullptr);
        auto result = runCommandLine({"-R", "Secret#1"});
        EXPECT_THAT(result.out, HasSubstr("reset=1\n"));
        EXPECT_THAT(result.out + result.err, Not(HasSubstr("Secret#1")));
    }
    {
        testsupport::ScopedEnvironment fromEnvironment("TOLVAmorvelpsswd", "Secret#2");
        // No -R here: an ordinary line is enough for the password in the environment to be picked
        // up.
        auto result = runCommandLine({"-p", "1"});
        EXPECT_THAT(result.out, HasSubstr("reset=1\n"));
    }
    {
        testsupport::ScopedEnvironment none("TOLVAmorvelpsswd", nullptr);
        testsupport::ScopedEnvironment bare("morvelpsswd", "Secret#3");
        // Only the program name is passed, so the lookup under the name without prefix happens
        // even when there are no options.
        auto result = runCommandLine({});
        EXPECT_THAT(result.out, HasSubstr("reset=1\n"));
    }
}

TEST(ServerCommandLine, GlobalSecurityValuesAreLogged) {
    testsupport::TempDir dir;
    // The directory belongs to the parent, so the log is still there to read after the child has
    // ended.
    auto result = testsupport::runInChild([&] {
        Debug::Logger::getLogger().start(dir.file("log").c_str(), 1);
        // Just two values are set; the others must still be logged, with nothing after the colon.
        secureModeCertLabel = "server cert";
        secureModeReceiveTimeout = "20";
        logGlobalSecurityValues();
        // Stopped before the child ends, so that the parent reads a finished log.
        Debug::Logger::getLogger().stop();
    });
    ASSERT_EQ(result.status, 0);
    std::string log = testsupport::TempDir::read(dir.file("log"));
    EXPECT_THAT(log, HasSubstr("Global security values:"));
    EXPECT_THAT(log, HasSubstr("    secureModeCertLabel: server cert\n"));
    EXPECT_THAT(log, HasSubstr("    secureModeFilePath: \n"));
    EXPECT_THAT(log, HasSubstr("    secureModeMcsEnabled: \n"));
    EXPECT_THAT(log, HasSubstr("    secureModeReceiveTimeout: 20\n"));
}

}  // namespace
