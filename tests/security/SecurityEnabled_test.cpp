// A security monitor switched on by the server option "serverSecurityEnable"
// that cannot reach its broker: it refuses what such a monitor refuses
// instead of acting as if it were off, and never waits for the broker.
#include <gtest/gtest.h>

#include <string>

#include "database/CachePolicy.h"
#include "database/ServerOptions.h"
#include "general/Logger.h"
#include "security/SecurityMessages.h"
#include "security/ServerSecurityManager.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

namespace {

using ServerSecurity::ServerSecurityManager;

class SecurityEnabled : public ::testing::Test {
protected:
    void TearDown() override { TolvadProtocol::settings.clear(); }

    // On, with a broker port nobody listens on.
    static void setEnable(const char* value) {
        TolvadProtocol::settings["serverSecurityEnable"] = value;
        TolvadProtocol::settings["serverSecurityBrokerPort"] = std::to_string(testsupport::freeLoopbackPort());
    }
};

TEST_F(SecurityEnabled, OnlyTheExactTextTrueSwitchesTheMonitorOn) {
    ServerSecurityManager& monitor = ServerSecurityManager::getInstance();
    EXPECT_FALSE(monitor.isServerSecurityEnabled());
    for (const char* off : {"true", "TRUE", "False", "", "True "}) {
        setEnable(off);
        EXPECT_FALSE(monitor.isServerSecurityEnabled()) << off;
    }
    setEnable("True");
    EXPECT_TRUE(monitor.isServerSecurityEnabled());
}

TEST_F(SecurityEnabled, LoginsArchivesChecksAndTheAllowListAreRefused) {
    setEnable("True");
    ServerSecurityManager& monitor = ServerSecurityManager::getInstance();
    EXPECT_FALSE(monitor.identifyUser(nullptr, "alice", "secret", false));
    EXPECT_FALSE(monitor.secureInterop("127.0.0.1", ""));
    EXPECT_FALSE(monitor.secureInterop(nullptr, "AB:CD"));

    char* message = nullptr;
    EXPECT_FALSE(monitor.checkArchive(nullptr, message));
    EXPECT_EQ(message, nullptr);

    // A denial carries its text, so that the caller ends the connection with
    // it rather than taking the refusal for a pending answer.
    const cachePolicy policy = CachePolicyCached;
    char* failure = nullptr;
    EXPECT_FALSE(monitor.checkFileOpenRequest(nullptr, "/m/a.dat", "r", policy, failure));
    EXPECT_STREQ(failure, "Access denied");
    failure = nullptr;
    EXPECT_FALSE(monitor.checkFileLockRequest(nullptr, "/m/a.dat.lck", failure));
    EXPECT_STREQ(failure, "Access denied");
    failure = nullptr;
    EXPECT_FALSE(monitor.verifyCommand(nullptr, nullptr, failure));
    EXPECT_STREQ(failure, "Access denied");
    char* text = nullptr;
    EXPECT_FALSE(monitor.signPwvUsers(nullptr, text));
    EXPECT_STREQ(text, "Access denied");

    setEnable("False");
    EXPECT_TRUE(monitor.identifyUser(nullptr, "alice", "secret", false));
    message = nullptr;
    EXPECT_TRUE(monitor.checkArchive(nullptr, message));
}

TEST_F(SecurityEnabled, InitLogsThatTheMonitorCouldNotBeInitialised) {
    testsupport::TempDir dir;
    const std::string logFile = dir.file("server.log");
    Debug::Logger& log = Debug::Logger::getLogger();
    ASSERT_EQ(log.start(logFile.c_str(), Debug::Logger::LogMinimal), nullptr);
    ServerSecurityManager::getInstance().init();  // off: nothing
    setEnable("True");
    ServerSecurityManager::getInstance().init();
    log.reset();

    // Once per outage: an earlier case of this program may have written it.
    const std::string written = testsupport::TempDir::read(logFile);
    EXPECT_EQ(written.find(String_MonitorNotInitialised_Mess_EN_PRIVATE),
              written.rfind(String_MonitorNotInitialised_Mess_EN_PRIVATE));
    EXPECT_FALSE(ServerSecurityManager::getInstance().isInitialised());
}

}  // namespace

namespace {

TEST(SecurityProcessor, TheQueueIsBoundedButAlwaysTakesARestart) {
    ServerSecurity::ServerSecurityProcessor& processor = ServerSecurityManager::getInstance().getMessageProcessor();
    processor.processAllMessages();
    const std::size_t bound = ServerSecurity::ServerSecurityProcessor::MaxQueuedMessages;
    for (std::size_t i = 0; i <= bound; ++i) {
        processor.pushMessage(ServerSecurity::ServerSecurityMessage::createMessage("UnknownMessage"));
    }
    EXPECT_EQ(processor.queued(), bound);
    processor.pushMessage(ServerSecurity::ServerSecurityMessage::createMessage("RestartServerMessaging"));
    EXPECT_EQ(processor.queued(), bound + 1);
    // The monitor is off here: the restart brings nothing up.
    EXPECT_EQ(processor.processAllMessages(), static_cast<int>(bound + 1));
    EXPECT_EQ(processor.queued(), 0u);
    EXPECT_FALSE(ServerSecurityManager::getInstance().isInitialised());
}

}  // namespace
