// The server's log set-up, each case in a child process with its own log.
#include "server/LogSetup.h"

#include "database/DataDirectory.h"
#include "database/ProtectedPaths.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/Report.h"
#include "general/SimpleGlobals.h"
#include "server/ServerDefaults.h"
#include "server/StartupValues.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace TolvadProtocol;
using testsupport::ScopedEnvironment;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the server's log in child processes under different environment settings and checks which
// files appear, what they contain and which paths become protected. The fixture points the data
// directory at a temporary folder and clears the three log variables; a test sets those it needs
// before it starts the child. Checks on the child's own state call abort, which the parent sees as
// a non-zero status, while checks on log text run in the parent after the child has ended. This
// XML is the configuration expected to be accepted, in contrast to a file that does not parse.
const char* const ValidConfiguration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
    "  <root><priority value=\"off\"/></root>\n"
    "</log4j:configuration>\n";

// The whole text of every file in the folder.
std::string logsIn(const std::string& folder) {
    std::string text;
    // directory_iterator throws on a missing folder; an empty string lets the caller's text checks
    // fail instead.
    if (!std::filesystem::is_directory(folder)) return text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) text += TempDir::read(entry.path());
    return text;
}

// The names are set before body runs because messages carry them, as in "-W- TOLVA_DB_SERVER:".
// The logger is stopped before the child ends, and the parent reads the files after that. A body
// that aborts skips the stop.
testsupport::ChildResult inChild(const std::function<void()>& body) {
    return testsupport::runInChild([&] {
        pident = "TOLVA";
        pname = "TOLVA_DB_SERVER";
        Mess_Init(pname);
        body();
        Debug::Logger::getLogger().stop();
    });
}

class LogSetup : public ::testing::Test {
protected:
    // Has to stay the first member: members are built in declaration order, and the next
    // initializer reads its path.
    TempDir dir;
    ScopedEnvironment data{"TOLVASERVERDATA", dir.path().c_str()};
    ScopedEnvironment noFile{"TOLVAlogfile", nullptr};
    ScopedEnvironment noLevel{"TOLVAloglevel", nullptr};
    ScopedEnvironment noConfiguration{"TOLVAlogxconfig", nullptr};
};

TEST_F(LogSetup, WithoutALogFileTheDataDirectoryHoldsTheLog) {
    auto result = inChild([] { startServerLog(); });
    ASSERT_EQ(result.status, 0) << result.err;
    std::string log = logsIn(dir.file("logfiles"));
    EXPECT_THAT(log, HasSubstr("TOLVAD v9.7.2.7.97832 ("));
    EXPECT_THAT(log, HasSubstr("TOLVAHOME is not set!"));
    EXPECT_THAT(log, HasSubstr("Logging at level 1"));
    // This child sets no protocol versions, so the header leaves their line out.
    EXPECT_THAT(log, Not(HasSubstr("minClientVersion")));
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("logfiles")))
        EXPECT_EQ(entry.path().filename().string().rfind("TOLVA_", 0), 0u);
}

TEST_F(LogSetup, ANamedLogFileWithoutALevelStartsNoLog) {
    ScopedEnvironment file("TOLVAlogfile", dir.file("server.log").c_str());
    auto result = inChild([] { startServerLog(); });
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("server.log")));
    // Nor does the log fall back to the data directory, as it does when no file is named.
    EXPECT_FALSE(std::filesystem::exists(dir.file("logfiles")));
}

TEST_F(LogSetup, LevelsConfigurationAndHeader) {
    ScopedEnvironment file("TOLVAlogfile", dir.file("server.log").c_str());
    ScopedEnvironment level("TOLVAloglevel", "2");
    ScopedEnvironment configuration("TOLVAlogxconfig", dir.write("bad.xml", "not xml <").c_str());
    auto result = inChild([&] {
        startServerLog();
        // The bad configuration is reported and not applied, while logging still starts at level
        // 2.
        if (Debug::Logger::loggerXConfigured) std::abort();
        reqhome = Str_Save_Ex(nullptr, "/opt/tolva");
        minProtocolVersion = "9.0.0.0";
        maxProtocolVersion = "9.9.0.0";
        settings["dataFormatVersion"] = "9";
        // Called after the values above are set, since startServerLog ran before they existed; the
        // version lines expected below take their text from them.
        serv_ensureStandardHeaderLogged();
        serv_setLoggingLevel(nullptr, 0, nullptr);
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, "not written at level 0");
        // A good configuration sets the flag, and the later call with a null one clears it.
        serv_setLoggingLevel(nullptr, 3, dir.write("good.xml", ValidConfiguration).c_str());
        if (!Debug::Logger::loggerXConfigured) std::abort();
        serv_setLoggingLevel(nullptr, 3, nullptr);
        if (Debug::Logger::loggerXConfigured) std::abort();
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("-W- TOLVA_DB_SERVER: Incorrect XML configuration file for logging\n"));
    std::string log = TempDir::read(dir.file("server.log"));
    EXPECT_THAT(log, HasSubstr("Logging at level 2"));
    EXPECT_THAT(log, HasSubstr("TOLVAHOME=/opt/tolva"));
    EXPECT_THAT(log, HasSubstr("minClientVersion=9.0.0.0"));
    EXPECT_THAT(log, HasSubstr("maxClientVersion=9.9.0.0"));
    EXPECT_THAT(log, HasSubstr("formatVersionString=9"));
    EXPECT_THAT(log, Not(HasSubstr("Logging at level 0")));
    EXPECT_THAT(log, Not(HasSubstr("not written at level 0")));
    EXPECT_THAT(log, HasSubstr("Logging at level 3")) << "the remembered file is started again";
}

TEST_F(LogSetup, ALogFolderInsideTheDataDirectoryIsProtected) {
    auto result = inChild([&] {
        startServerLog();
        // realpath allocates the text when given a null buffer, so it is freed here; db_data_dir
        // therefore needs the copy made by Str_Save_Ex.
        char* resolved = realpath(dir.path().c_str(), nullptr);
        db_data_dir = Str_Save_Ex(nullptr, resolved);
        free(resolved);
        // Comes after both the log's start and db_data_dir, since the protected path is the log's
        // place within that directory.
        protectLogLocation();
        // A result that tests true is a refusal. The file name is made up by the test, so the
        // protection covers the folder: changing is refused, reading is allowed, and a path
        // outside it is left alone.
        if (!checkProtectedPath("/logfiles/TOLVA_x.log", PathAccess::Change)) std::abort();
        if (checkProtectedPath("/logfiles/TOLVA_x.log", PathAccess::Read)) std::abort();
        if (checkProtectedPath("/other", PathAccess::Change)) std::abort();
    });
    EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
