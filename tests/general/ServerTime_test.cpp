// The server clock with an injected system time, and the time texts made
// from it.
#include "general/ServerTime.h"

#include "tests/support/LocalZone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using testsupport::LocalZone;

namespace {

constexpr int64_t Start = 1173967509;  // Thu Mar 15 14:05:09 2007 UTC

class ServerClock : public ::testing::Test {
protected:
    void SetUp() override {
        ServerTime::reset();
        ServerTime::setTimeSource([this] { return system.load(); });
    }
    void TearDown() override { ServerTime::reset(); }

    // A fresh clock whose system time is `seconds`.
    void restartAt(int64_t seconds) {
        SetUp();
        system = seconds;
    }

    std::atomic<int64_t> system{Start};
};

TEST_F(ServerClock, FollowsTheSystemTimeForwardAtOnce) {
    EXPECT_EQ(Start, ServerTime::timestamp());
    system += 1;
    EXPECT_EQ(Start + 1, ServerTime::timestamp(true));
    system += 100000;
    EXPECT_EQ(Start + 100001, ServerTime::timestamp());
    EXPECT_EQ(0, ServerTime::offset());
}

TEST_F(ServerClock, ContinuesFromTheLastValueWhenTheSystemTimeIsSetBack) {
    system += 10;
    const int32_t last = ServerTime::timestamp();
    system -= 3600;
    EXPECT_EQ(last, ServerTime::timestamp());
    EXPECT_EQ(3600, ServerTime::offset());
    EXPECT_EQ(last, ServerTime::timestamp());  // the system time has not moved
    system += 1;
    EXPECT_EQ(last + 1, ServerTime::timestamp());
}

// The offset is paid off by a fifth of the time elapsed since the previous
// reduction, at each reading more than 4 seconds after it.
TEST_F(ServerClock, PaysTheOffsetOffAtAFifthOfTheElapsedTime) {
    const int32_t last = ServerTime::timestamp();
    system -= 3600;
    ServerTime::timestamp();
    system += 4;
    EXPECT_EQ(last + 4, ServerTime::timestamp());  // 4 seconds: not yet
    EXPECT_EQ(3600, ServerTime::offset());
    system += 6;
    EXPECT_EQ(last + 10 - 2, ServerTime::timestamp());
    EXPECT_EQ(3598, ServerTime::offset());
    system += 100;
    EXPECT_EQ(last + 108 - 20, ServerTime::timestamp());
    EXPECT_EQ(3578, ServerTime::offset());
}

TEST_F(ServerClock, NeverRunsBackwardsAndCatchesUpWithTheSystemTime) {
    int32_t previous = ServerTime::timestamp();
    system -= 3600;
    bool caughtUp = false;
    for (int second = 0; second < 6 * 3600 && !caughtUp; ++second) {
        system += 1;
        const int32_t now = ServerTime::timestamp();
        ASSERT_GE(now, previous) << "after " << second << " s";
        ASSERT_LE(now - previous, 1);
        previous = now;
        caughtUp = ServerTime::offset() == 0;
    }
    EXPECT_TRUE(caughtUp);
    system += 1;
    EXPECT_EQ(system.load(), ServerTime::timestamp());
}

// A second step back while an offset is still being paid off: the clock
// goes on from its last value at the system rate, without stalling below it.
TEST_F(ServerClock, ASecondStepBackDuringTheCatchUpNeitherStallsNorOscillates) {
    ServerTime::timestamp();
    system -= 3600;
    ServerTime::timestamp();
    system += 50;
    ServerTime::timestamp();
    const int32_t last = ServerTime::timestamp();
    ASSERT_GT(ServerTime::offset(), 0);

    system -= 600;
    EXPECT_EQ(last, ServerTime::timestamp());
    EXPECT_EQ(last - system.load(), ServerTime::offset());
    for (int second = 1; second <= 4; ++second) {
        system += 1;
        EXPECT_EQ(last + second, ServerTime::timestamp());
    }
}

TEST_F(ServerClock, ReadersOnSeveralThreadsNeverSeeItGoBack) {
    std::atomic<bool> stop{false};
    std::thread wobbler([this, &stop] {
        // Forward slowly, with a step back of 30 seconds every seventh time.
        for (int64_t step = 0; !stop; ++step) system = Start + step / 16 - (step % 7 == 0 ? 30 : 0);
    });
    std::vector<std::thread> readers;
    std::atomic<int> backwards{0};
    for (int thread = 0; thread < 4; ++thread) {
        readers.emplace_back([&backwards] {
            int32_t previous = ServerTime::timestamp();
            for (int reading = 0; reading < 20000; ++reading) {
                const int32_t now = ServerTime::timestamp();
                if (now < previous) ++backwards;
                previous = now;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    stop = true;
    wobbler.join();
    EXPECT_EQ(0, backwards.load());
}

TEST_F(ServerClock, TimeTextsInTheFixedFormOfTheServerTime) {
    LocalZone zone("Europe/Berlin");
    EXPECT_EQ("Thu Mar 15 15:05:09 2007\n", Time_Stamp());
    EXPECT_EQ("UTC Thu Mar 15 14:05:09 2007\n", gm_time_stamp());
    restartAt(1);  // the day of the month padded to two places
    EXPECT_EQ("UTC Thu Jan  1 00:00:01 1970\n", gm_time_stamp());
}

TEST(TimestampText, IsTheLocalDateAndTimeForm) {
    LocalZone zone("UTC");
    char text[TimestampTextRoom];
    timestamp_str(text, static_cast<int>(Start));
    EXPECT_STREQ("03/15/07 14:05:09", text);
    LocalZone berlin("Europe/Berlin");
    timestamp_str(text, 0);
    EXPECT_STREQ("01/01/70 01:00:00", text);
}

struct ZoneCase {
    const char* zone;
    int64_t instant;
    int offsetWithoutDst;
    int offsetWithDst;
    int bias;
};

TEST(LocalTimeOffset, StandardAndDaylightSavingOffsetsAndTheHourBias) {
    const ZoneCase cases[] = {
        {"UTC", Start, 0, 0, 0},
        {"Europe/Berlin", Start, -3600, -3600, 1},             // winter
        {"Europe/Berlin", 1183903509, -3600, -7200, 2},        // July 2007
        {"America/New_York", 1183903509, 18000, 14400, -4},    // July 2007
        {"Asia/Kolkata", Start, -19800, -19800, 5},            // +5:30, truncated
        {"America/St_Johns", 1168869909, 12600, 12600, -3},    // -3:30 in January, truncated
    };
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(c.zone);
        LocalZone zone(c.zone);
        EXPECT_EQ(c.offsetWithoutDst, get_local_time_offset(static_cast<time_t>(c.instant), false));
        EXPECT_EQ(c.offsetWithDst, get_local_time_offset(static_cast<time_t>(c.instant), true));
        ServerTime::setTimeSource([&c] { return c.instant; });
        EXPECT_EQ(c.bias, time_zone_bias());
        ServerTime::reset();
    }
}

}  // namespace
