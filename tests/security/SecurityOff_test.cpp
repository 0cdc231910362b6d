// The security monitor and the change notifications of a build without a
// broker: the server runs as with the monitor off.
#include <gtest/gtest.h>

#include "database/CachePolicy.h"
#include "security/DataChangeNotifications.h"
#include "security/ServerSecurityManager.h"

namespace {

using ServerSecurity::ServerSecurityManager;

// All six checks share one failure pointer that starts as null, so the single null check after
// them shows that none of them wrote a text. If one did, the calls must be tried singly to find
// it.
TEST(SecurityOff, EveryCheckAllowsAtOnceAndLeavesItsTextsAlone) {
    ServerSecurityManager& monitor = ServerSecurityManager::getInstance();
    EXPECT_EQ(&monitor, &ServerSecurityManager::getInstance());
    EXPECT_FALSE(monitor.isServerSecurityEnabled());

    char* failure = nullptr;
    const cachePolicy policy = CachePolicyCached;
    EXPECT_TRUE(monitor.checkFileOpenRequest(nullptr, "/m/a.dat", "w", policy, failure));
    EXPECT_TRUE(monitor.checkFileLockRequest(nullptr, "/m/a.dat", failure));
    EXPECT_TRUE(monitor.verifyCommand(nullptr, nullptr, failure));
    EXPECT_TRUE(monitor.checkArchive(nullptr, failure));
    EXPECT_TRUE(monitor.identifyUser(nullptr, "alice", "secret", false));
    EXPECT_TRUE(monitor.checkUserFileModifyFinalize(nullptr, 3, failure));
    EXPECT_EQ(failure, nullptr);

    char path[] = "/m/a.dat";
    char* name = path;
    int changedPolicy = 1;
    // Both arguments are passed as plain variables that the monitor could change. The pointer
    // comparison below is by address, so even a new buffer with the same path text would fail it.
    monitor.updatePathWithBackupFilename(nullptr, "r", changedPolicy, name);
    EXPECT_EQ(name, path);
    EXPECT_EQ(changedPolicy, 1);
}

TEST(SecurityOff, NotificationsWithoutAProducer) {
    namespace dcn = DataChangeNotifications;
    // The notification state belongs to the process, not to a test. It is reset here to start from
    // DcnNoProducer and again at the end, so that the failed producer does not reach later tests.
    dcn::resetForTests();
    EXPECT_EQ(dcn::getDcnEnableState(), dcn::DcnNoProducer);
    EXPECT_FALSE(dcn::areDcnsEnabled());
    EXPECT_EQ(dcn::getDcnSettingsSummary(), "Data Change Notifications are currently disabled.");
    EXPECT_EQ(dcn::getErnSettingsSummary(), "External Relationship Notifications are currently disabled.");

    // A producer asked for cannot connect here: it stays failed and the
    // server goes on.
    dcn::createDcnProducer("tcp://127.0.0.1:1", "changes");
    dcn::enableErns();
    EXPECT_EQ(dcn::checkDcnProducerBeforeSend(), dcn::DcnFailed);
    // Enabled means that a producer was asked for, not that it works: the state is DcnFailed and
    // this is still true. Sending then gives null, as the next line shows.
    EXPECT_TRUE(dcn::areDcnsEnabled());
    EXPECT_EQ(dcn::sendDcn("<change/>"), nullptr);
    bool erns = false;
    // Starts with a value other than the expected one, as erns does, so that a getter that writes
    // nothing is noticed.
    dcn::DcnEnableState state = dcn::DcnNoProducer;
    std::string uri;
    std::string channel;
    dcn::getNotificationSettings(erns, state, uri, channel);
    EXPECT_TRUE(erns);
    EXPECT_EQ(state, dcn::DcnFailed);
    EXPECT_EQ(uri, "tcp://127.0.0.1:1");
    EXPECT_EQ(channel, "changes");
    EXPECT_EQ(dcn::getDcnSettingsSummary(),
              "Data Change Notifications are currently enabled but not sending (Broker URI = "
              "'tcp://127.0.0.1:1', Channel Name = 'changes').\nThere is a server restart pending.")
        << "the options, empty here, no longer ask for it";
    EXPECT_EQ(dcn::getErnSettingsSummary(),
              "External Relationship Notifications are currently enabled.\nThere is a server restart pending.");
    dcn::resetForTests();
}

}  // namespace
