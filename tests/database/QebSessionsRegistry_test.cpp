// The web-session registry: lists expire after the "tomcatTimeout" option's
// seconds of the system clock, and expired lists are dropped when found.
#include "database/QebSessionsRegistry.h"

#include "database/ServerOptions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using TolvadProtocol::QebSessionsRegistry;

class QebSessionsRegistryTest : public testing::Test {
protected:
    void SetUp() override {
        QebSessionsRegistry::setClock([this] { return now; });
        registry.clear();
        TolvadProtocol::settings.clear();
    }
    void TearDown() override {
        registry.clear();
        TolvadProtocol::settings.clear();
        QebSessionsRegistry::setClock(nullptr);
    }

    void report(const std::string& instance, std::set<std::string> sessions) {
        registry.replaceSessionsList(instance, sessions);
    }

    QebSessionsRegistry& registry = QebSessionsRegistry::getRegistry();
    time_t now = 1000000;
};

TEST_F(QebSessionsRegistryTest, TheTimeoutComesFromTheOption) {
    const struct {
        const char* value;  // null: option absent
        int timeout;
    } cases[] = {
        {nullptr, 600}, {"30", 30}, {"0", 0}, {"-5", -5}, {"45s", 45}, {"", 600}, {"abc", 600}, {"99999999999", 2147483647},
    };
    for (const auto& c : cases) {
        TolvadProtocol::settings.clear();
        if (c.value) TolvadProtocol::settings["tomcatTimeout"] = c.value;
        EXPECT_EQ(QebSessionsRegistry::getTimeout(), c.timeout) << (c.value ? c.value : "absent");
    }
}

// With the default time-out, a list reported 601 seconds ago is dead: its
// sessions are unknown and the list is gone.
TEST_F(QebSessionsRegistryTest, AListExpiresAfterTheTimeout) {
    report("tomcat1", {"s1", "s2"});
    now += 600;
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s1", "tomcat1"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "tomcat2"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s3", "tomcat1"));
    now += 1;
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "tomcat1"));
    TolvadProtocol::settings["tomcatTimeout"] = "0";
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s2", "tomcat1"));  // removed, not just expired
}

TEST_F(QebSessionsRegistryTest, ATimeoutOfZeroNeverExpires) {
    TolvadProtocol::settings["tomcatTimeout"] = "0";
    report("tomcat1", {"s1"});
    now += 100000000;
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s1", "tomcat1"));
    EXPECT_TRUE(registry.sessionIsRegistered("s1"));
}

TEST_F(QebSessionsRegistryTest, RegisteringOnAnExpiredListStartsItAfresh) {
    report("tomcat1", {"s1", "s2"});
    now += 601;
    registry.registerSession("tomcat1", "s3");
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s3", "tomcat1"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "tomcat1"));

    // A live list gains the session and is stamped anew.
    now += 500;
    registry.registerSession("tomcat1", "s4");
    now += 500;
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s3", "tomcat1"));
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s4", "tomcat1"));
}

// A negative time-out expires every list for the look-ups at once, while
// registering treats it as no expiry.
TEST_F(QebSessionsRegistryTest, ANegativeTimeout) {
    TolvadProtocol::settings["tomcatTimeout"] = "-1";
    registry.registerSession("tomcat1", "s1");
    registry.registerSession("tomcat1", "s2");
    TolvadProtocol::settings["tomcatTimeout"] = "0";
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s1", "tomcat1"));
    TolvadProtocol::settings["tomcatTimeout"] = "-1";
    EXPECT_FALSE(registry.sessionIsRegistered("s1"));
}

TEST_F(QebSessionsRegistryTest, AnyLiveListAndExpiredListsAreDroppedOnTheWay) {
    report("expired", {"s1"});
    now += 400;
    report("new", {"s1", "s2"});
    now += 201;
    EXPECT_TRUE(registry.sessionIsRegistered("s2"));  // "expired" sorts first and is dropped on the way
    TolvadProtocol::settings["tomcatTimeout"] = "0";
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "expired"));
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s1", "new"));

    registry.deregisterSession("new", "s1");
    registry.deregisterSession("absent", "s1");
    EXPECT_FALSE(registry.sessionIsRegistered("s1"));
    EXPECT_TRUE(registry.sessionIsRegistered("s2"));
    registry.removeSessionsList("new");
    EXPECT_FALSE(registry.sessionIsRegistered("s2"));
}

}  // namespace
