// Date values: construction from the server clock, comparison and the
// checked conversion of calendar fields.
#include "general/Date.h"

#include "general/ServerTime.h"
#include "tests/support/LocalZone.h"

#include <gtest/gtest.h>

using testsupport::LocalZone;

namespace {

// Lies 15.5 days after the 1172620800 (28 February, midnight) that the last test expects.
constexpr int32_t Noon = 1173960000;  // 2007-03-15 12:00:00 UTC

// Sets both members directly, so an expected value does not depend on the conversions under test.
date make(int32_t when, uint32_t flags) {
    date value;
    value.when = when;
    value.flags = flags;
    return value;
}

class DateValues : public ::testing::Test {
protected:
    // With the server clock fixed at Noon, the expected results are exact numbers.
    void SetUp() override { ServerTime::setTimeSource([] { return int64_t{Noon}; }); }
    void TearDown() override { ServerTime::reset(); }
    // Day comparisons depend on the zone: ten hours west of UTC, 09:00 and 12:00 UTC would fall on
    // different days.
    LocalZone zone{"UTC"};
};

TEST_F(DateValues, TodayAndTimestampsComeFromTheServerClock) {
    // Starts from a wrong instant and flag, so the call must overwrite both.
    date day = make(5, DATE_UNDEFINED);
    EXPECT_EQ(Noon, date_today(&day, false));
    EXPECT_TRUE(datesEqual(make(Noon, 0), day));
    date now;
    EXPECT_EQ(Noon, date_and_time_today(&now, false));
    EXPECT_TRUE(datesEqual(make(Noon, DATE_HAS_TIME), now));
    EXPECT_EQ(0, date_today(nullptr, false));

    date stamped = make(77, 0);
    // Zero only marks the date undefined; the stored 77 stays.
    timestamp_to_date(&stamped, 0);
    EXPECT_TRUE(datesEqual(make(77, DATE_UNDEFINED), stamped));
    timestamp_to_date(&stamped, 1000);
    EXPECT_TRUE(datesEqual(make(1000, DATE_HAS_TIME), stamped));

    EXPECT_EQ(1000, date_to_timestamp(&stamped));
    const date undefined = make(1000, DATE_UNDEFINED);
    const date shifted = make(1000, DATE_SHIFTED_LATER);
    EXPECT_EQ(-1, date_to_timestamp(&undefined));
    EXPECT_EQ(-1, date_to_timestamp(&shifted));
    EXPECT_EQ(-1, date_to_timestamp(nullptr));
}

struct CompareCase {
    const char* what;
    date a;
    date b;
    int expected;
};

TEST_F(DateValues, ComparesShiftsFirstThenInstantsOrDays) {
    const date undefined = make(Noon, DATE_UNDEFINED);
    const date morning = make(Noon - 3 * 3600, DATE_HAS_TIME);
    const date noon = make(Noon, DATE_HAS_TIME);
    // Without DATE_HAS_TIME the value stands for its whole day, so 09:00 and noon compare as 0.
    const date sameDay = make(Noon - 3 * 3600, 0);
    const date nextDay = make(Noon + 24 * 3600, 0);
    // By stored instants this would come after morning (13:00 against 09:00), yet -1 is expected,
    // because the shift flag is weighed first.
    const date in1941 = make(Noon + 3600, DATE_SHIFTED_LATER);  // stored in 2007
    const date in2036 = make(0, DATE_SHIFTED_EARLIER);          // stored in 1970
    const CompareCase cases[] = {
        {"undefined, undefined", undefined, make(0, DATE_UNDEFINED), 0},
        {"undefined, defined", undefined, noon, -1},
        {"defined, undefined", noon, undefined, 1},
        {"two instants", morning, noon, -1},
        {"instants the other way", noon, morning, 1},
        {"a day and an instant of that day", sameDay, noon, 0},
        {"days", nextDay, sameDay, 1},
        {"stored later ranks first", in1941, morning, -1},
        {"stored later ranks first, reversed", morning, in1941, 1},
        {"stored earlier ranks last", in2036, nextDay, 1},
        {"stored earlier ranks last, reversed", nextDay, in2036, -1},
        {"both shifted alike", make(0, DATE_SHIFTED_EARLIER), make(Noon, DATE_SHIFTED_EARLIER), -1},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, datecmp(&c.a, &c.b));
        EXPECT_EQ(c.expected == 0, c.a == c.b);
        EXPECT_EQ(c.expected == 1, c.a > c.b);
        EXPECT_EQ(c.expected == -1, c.a < c.b);
    }
    // A null date ranks like an undefined one: equal to undefined, before anything defined.
    EXPECT_EQ(0, datecmp(nullptr, &undefined));
    EXPECT_EQ(-1, datecmp(nullptr, &noon));
    // Stricter than datecmp, which gives 0 for this pair: here the instants and flags differ.
    EXPECT_FALSE(datesEqual(sameDay, noon));
}

TEST_F(DateValues, FieldsOfADayThatDoesNotExistGiveMinusOne) {
    tm fields{};
    // Years count from 1900 and months from 0, so 107 and 1 mean February 2007.
    fields.tm_year = 107;
    fields.tm_mon = 1;
    fields.tm_mday = 28;
    EXPECT_EQ(1172620800, tm_to_time_t(&fields));
    fields.tm_mday = 29;  // no 29 February in 2007
    // Plain mktime would roll this over to 1 March; the checked conversion must refuse it instead.
    EXPECT_EQ(-1, tm_to_time_t(&fields));
}

}  // namespace
