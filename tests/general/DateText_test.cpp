// Date texts: every form read and written, the round trips between them, and
// the texts that must be refused. Local forms are those of the "C" locale.
#include "general/DateText.h"

#include "general/ServerTime.h"
#include "tests/support/LocalZone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using testsupport::LocalZone;

namespace {

// Checks the conversions between date values and text: strtodate and generalizedTimeToDate read,
// the datetostr functions and dateToGeneralizedTime write, and the DateRoundTrips tests feed one
// to the other. A date is a 32-bit instant with flags for a time of day, for undefined, and for a
// day moved by 66 years to fit. Expected instants come from utc, which counts years from 1900 and
// months from 0 for timegm and ignores the local zone. The fixture fixes the server clock and the
// zone, since both enter into the results.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

date make(int64_t when, uint32_t flags) {
    date value;
    value.when = static_cast<int32_t>(when);
    value.flags = flags;
    return value;
}

const int64_t ClockNow = utc(2024, 6, 1, 12, 0, 0);

class DateTexts : public ::testing::Test {
protected:
    void SetUp() override { ServerTime::setTimeSource([] { return ClockNow; }); }
    void TearDown() override { ServerTime::reset(); }
    // A test that needs another zone makes a further LocalZone, which then takes over from this
    // one.
    LocalZone zone{"UTC"};
};

struct ReadCase {
    const char* text;
    int64_t when;
    uint32_t flags;
};

TEST_F(DateTexts, ReadsEveryForm) {
    // The shift moves the year into 1970 to 2036: 1950 + 66 = 2016, 2040 - 66 = 1974. Numeric
    // forms are not shifted, so "03/15/50" keeps a negative instant and no flag. Month first goes
    // before day first: "1/2/2007" is 2 January, while in "15/3/2007" 15 can be no month.
    const ReadCase cases[] = {
        // A day, a month word and a year in any order; the rest ignored.
        {"3 mar 07", utc(2007, 3, 3), 0},
        {"  3 March 2007", utc(2007, 3, 3), 0},
        {"2007, Mar. 3", utc(2007, 3, 3), 0},
        {"7 jun 2007 and then anything", utc(2007, 6, 7), 0},
        {"29 Feb 2008", utc(2008, 2, 29), 0},
        {"15 Sep", utc(2024, 9, 15), 0},  // the year of the server clock
        {"1 Jan 1970", 0, 0},
        // Outside 1970 to 2036 a day is stored 66 years later or earlier.
        {"12 June 1950", utc(2016, 6, 12), DATE_SHIFTED_LATER},
        {"1 January 1904", 0, DATE_SHIFTED_LATER},
        {"31 December 2040", utc(1974, 12, 31), DATE_SHIFTED_EARLIER},
        {"31 dec 2102", utc(2036, 12, 31), DATE_SHIFTED_EARLIER},
        // Numeric forms: month first, else day first; two-digit years widened.
        {"1/2/2007 10:20:30", utc(2007, 1, 2, 10, 20, 30), DATE_HAS_TIME},
        {"01/02/07 10:20:30", utc(2007, 1, 2, 10, 20, 30), DATE_HAS_TIME},
        {"03/15/2007 14:05:09", utc(2007, 3, 15, 14, 5, 9), DATE_HAS_TIME},
        {"15/03/2007 14:05:09", utc(2007, 3, 15, 14, 5, 9), DATE_HAS_TIME},
        {"3/15/2007", utc(2007, 3, 15), 0},
        {"15/3/2007", utc(2007, 3, 15), 0},
        {"03/15/50", utc(1950, 3, 15), 0},
        // The asctime form and a lone time of day (today).
        {"Thu Mar 15 14:05:09 2007\n", utc(2007, 3, 15, 14, 5, 9), DATE_HAS_TIME},
        {"10:20:30", utc(2024, 6, 1, 10, 20, 30), DATE_HAS_TIME},
        // The ends of the 32-bit instant.
        {"01/19/2038 03:14:07", 2147483647, DATE_HAS_TIME},
        {"12/13/1901 20:45:52", -2147483648LL, DATE_HAS_TIME},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        date value = make(12345, DATE_UNDEFINED);
        ASSERT_EQ(1, strtodate(&value, c.text));
        EXPECT_EQ(c.when, value.when);
        EXPECT_EQ(c.flags, value.flags);
    }
}

TEST_F(DateTexts, RefusesWhatNoFormReadsAndInstantsOutsideThe32BitRange) {
    // 1903 + 66 = 1969 is still before 1970, so that day has no place. Impossible days such as 31
    // February must be refused and not roll over into March.
    const char* const texts[] = {
        "3 ma 2007",            // a two-letter word, then no format reads it
        "Junee 3 2007",         // no month begins so
        "3 June xyz",           // a word that is no month
        "31 Feb 2007",          // no such day
        "0 Jan 2007",
        "4 June 1903",          // before the first year a shift can hold
        "June",
        "",
        "nonsense",
        "1/1/2040 10:00:00",    // past 2037
        "01/20/2038 00:00:00",  // past the 32-bit range
        "12/13/1901 20:45:51",  // one second before it
        "1/1/1900 00:00:00",
        "2/30/2007",
        "Thu Mar 15 14:05:09 2040",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        date value = make(99, DATE_HAS_TIME);
        EXPECT_EQ(0, strtodate(&value, text));
        EXPECT_EQ(DATE_UNDEFINED, value.flags);
    }
}

TEST_F(DateTexts, TheUndefinedTextAndRefusedArguments) {
    date value = make(99, DATE_HAS_TIME);
    // The undefined text reads successfully, so a result of 1 does not mean that there is a date.
    EXPECT_EQ(1, strtodate(&value, "(not defined)"));
    EXPECT_EQ(DATE_UNDEFINED, value.flags);

    value = make(99, DATE_HAS_TIME);
    EXPECT_EQ(0, strtodate(&value, nullptr));
    // 1012 characters, of which the first 12 would read well, so the length alone is the ground
    // for refusal. A null or overlong text leaves the date as it was, unlike a text that does not
    // read.
    const std::string tooLong = "3 March 2007" + std::string(1000, ' ');
    EXPECT_EQ(0, strtodate(&value, tooLong.c_str()));
    EXPECT_TRUE(datesEqual(make(99, DATE_HAS_TIME), value));
    EXPECT_EQ(0, strtodate(nullptr, "3 March 2007"));
}

TEST_F(DateTexts, TheFirstDayOf1970EastOfGreenwichIsStoredShifted) {
    LocalZone berlin("Europe/Berlin");
    date value;
    // Midnight in Berlin is 23:00 UTC on 31 December 1969, one hour before instant 0. The 66 years
    // turn it into 23:00 UTC on 31 December 2035, and writing takes them off again.
    ASSERT_EQ(1, strtodate(&value, "1 Jan 1970"));
    EXPECT_EQ(utc(2035, 12, 31, 23), value.when);
    EXPECT_EQ(DATE_SHIFTED_LATER, value.flags);
    std::string text;
    datetostr(text, &value);
    EXPECT_EQ("01 January 1970", text);
}

struct WriteCase {
    const char* what;
    date value;
    const char* local;        // datetostr
    const char* tokenStream;  // datetostr_tokenstream
};

TEST_F(DateTexts, WritesTheLocalTheDayAndTheTokenStreamForms) {
    // A shift flag outranks the time flag: such a date is written as a day. Without the time flag
    // 14:05:09 is dropped. The two forms differ just in the year of a time, two digits against
    // four.
    const WriteCase cases[] = {
        {"a time", make(utc(2007, 3, 15, 14, 5, 9), DATE_HAS_TIME), "03/15/07 14:05:09", "03/15/2007 14:05:09"},
        {"a day", make(utc(2007, 3, 15, 14, 5, 9), 0), "15 March 2007", "15 March 2007"},
        {"a day before 1970", make(utc(2016, 6, 12), DATE_SHIFTED_LATER), "12 June 1950", "12 June 1950"},
        {"a day after 2036", make(utc(1974, 12, 31), DATE_SHIFTED_EARLIER), "31 December 2040",
         "31 December 2040"},
        {"a shifted date with a time", make(utc(1974, 1, 5, 10), DATE_SHIFTED_EARLIER | DATE_HAS_TIME),
         "05 January 2040", "05 January 2040"},
        {"a time before 1970", make(utc(1950, 7, 4, 1, 2, 3), DATE_HAS_TIME), "07/04/50 01:02:03",
         "07/04/1950 01:02:03"},
        {"undefined", make(0, DATE_UNDEFINED), "(not defined)", "(not defined)"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[DateTextRoom];
        datetostr(buffer, &c.value);
        EXPECT_STREQ(c.local, buffer);
        std::string local;
        datetostr(local, &c.value);
        EXPECT_EQ(c.local, local);
        std::string tokenStream;
        datetostr_tokenstream(tokenStream, &c.value);
        EXPECT_EQ(c.tokenStream, tokenStream);
    }
}

TEST_F(DateTexts, TheDayFormIsAppendedTheOthersReplace) {
    const date day = make(utc(2007, 3, 15), 0);
    const date time = make(utc(2007, 3, 15, 14, 5, 9), DATE_HAS_TIME);
    const date undefined = make(0, DATE_UNDEFINED);
    // A caller that builds a longer text can rely on appending for a day alone; a time or the
    // undefined text wipes out what was there.
    std::string text = "on ";
    datetostr(text, &day);
    EXPECT_EQ("on 15 March 2007", text);
    text = "at ";
    datetostr_tokenstream(text, &time);
    EXPECT_EQ("03/15/2007 14:05:09", text);
    text = "at ";
    datetostr(text, &undefined);
    EXPECT_EQ("(not defined)", text);
    text = "kept";
    datetostr(text, nullptr);
    EXPECT_EQ("kept", text);
    char buffer[DateTextRoom] = "old";
    datetostr(buffer, nullptr);
    EXPECT_STREQ("", buffer);
}

TEST_F(DateTexts, GeneralizedTimeIsUtcWhateverTheLocalZone) {
    LocalZone berlin("Europe/Berlin");
    std::string text = "at ";
    const date summer = make(utc(2007, 7, 15, 14, 5, 9), DATE_HAS_TIME);
    // Berlin clocks show 16:05 at this instant; the text says 14:05 and drops the seconds.
    dateToGeneralizedTime(text, &summer);
    EXPECT_EQ("at 200707151405Z", text);

    date value = make(1, DATE_HAS_TIME);
    // The summer and the winter instant lie at different offsets in Berlin, so a fixed correction
    // would fail one of them. Reading sets no time flag, though the hour and minute are kept.
    generalizedTimeToDate(&value, "200707151405Z");
    EXPECT_TRUE(datesEqual(make(utc(2007, 7, 15, 14, 5), 0), value));
    generalizedTimeToDate(&value, "200701151405Z");
    EXPECT_TRUE(datesEqual(make(utc(2007, 1, 15, 14, 5), 0), value));

    const date shifted = make(utc(2016, 6, 12), DATE_SHIFTED_LATER);
    text.clear();
    dateToGeneralizedTime(text, &shifted);
    EXPECT_EQ("195006120000Z", text);  // the real year

    const date undefined = make(0, DATE_UNDEFINED);
    dateToGeneralizedTime(text, &undefined);
    EXPECT_EQ("(not defined)", text);
    dateToGeneralizedTime(text, nullptr);
    EXPECT_EQ("", text);
}

TEST_F(DateTexts, GeneralizedTimeThatDoesNotReadLeavesZero) {
    // Unlike strtodate, a failed read yields instant 0 without flags, which is the same as 1
    // January 1970.
    const char* const texts[] = {"", "2007071514", "200702301405Z", "200707152505Z", "204001011200Z", "garbage"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        date value = make(5, DATE_HAS_TIME);
        generalizedTimeToDate(&value, text);
        EXPECT_TRUE(datesEqual(make(0, 0), value));
    }
}

TEST_F(DateTexts, StrftimeDoublesItsRoomUpToTheTries) {
    tm fields{};
    const time_t instant = static_cast<time_t>(utc(2007, 3, 15, 14, 5, 9));
    gmtime_r(&instant, &fields);
    std::string out = "old";
    tolva_strftime(out, 20, "", &fields, 8);
    EXPECT_EQ("", out);
    const char* longForm = "%Y-%m-%d %H:%M:%S and %Y-%m-%d %H:%M:%S";
    // The text is 43 characters and needs 44 bytes with its closing zero, so rooms of 20 and 40
    // fail and the third try, with 80, succeeds.
    tolva_strftime(out, 20, longForm, &fields, 8);
    EXPECT_EQ("2007-03-15 14:05:09 and 2007-03-15 14:05:09", out);
    tolva_strftime(out, 20, longForm, &fields, 2);  // 20 and 40 bytes: too small
    EXPECT_EQ("", out);
}

// Round trips. Instants spread over the whole 32-bit range, odd seconds, in a
// zone without and a zone with daylight saving (leaving out the hour that
// occurs twice when the clocks go back, which no local text can tell apart).
bool wallClockOccursTwice(time_t instant) {
    // On the night Berlin's clocks go back, the clock shows 02:30 and an hour later 02:30 again.
    // Looking one hour both ways recognises either of the two instants.
    tm here{}, hourBefore{}, hourAfter{};
    const time_t before = instant - 3600, after = instant + 3600;
    localtime_r(&instant, &here);
    localtime_r(&before, &hourBefore);
    localtime_r(&after, &hourAfter);
    auto sameWallClock = [&here](const tm& other) {
        return other.tm_hour == here.tm_hour && other.tm_min == here.tm_min && other.tm_mday == here.tm_mday;
    };
    return sameWallClock(hourBefore) || sameWallClock(hourAfter);
}

class DateRoundTrips : public DateTexts, public ::testing::WithParamInterface<const char*> {
protected:
    // Built after the UTC zone of the base class, so the zone of the parameter is the one in
    // force.
    LocalZone localZone{GetParam()};
};

TEST_P(DateRoundTrips, TheTokenStreamFormToTheSecond) {
    // The step of 37 days, 1 hour and 7 seconds varies the day, hour and second. The bounds stay
    // some 650 seconds inside the 32-bit range at both ends.
    for (int64_t instant = -2147483000LL; instant < 2147483000LL; instant += 86400LL * 37 + 3607) {
        if (wallClockOccursTwice(static_cast<time_t>(instant))) continue;
        const date written = make(instant, DATE_HAS_TIME);
        std::string text;
        datetostr_tokenstream(text, &written);
        date read;
        ASSERT_EQ(1, strtodate(&read, text.c_str())) << text;
        ASSERT_TRUE(datesEqual(written, read)) << text << " read as " << read.when;
    }
}

TEST_P(DateRoundTrips, TheFixedFormOfTimeStampToTheSecond) {
    for (int64_t instant = 86400LL * 3; instant < 2147483000LL; instant += 86400LL * 101 + 7207) {
        if (wallClockOccursTwice(static_cast<time_t>(instant))) continue;
        ServerTime::reset();
        ServerTime::setTimeSource([instant] { return instant; });
        const std::string text = Time_Stamp();
        date read;
        ASSERT_EQ(1, strtodate(&read, text.c_str())) << text;
        ASSERT_TRUE(datesEqual(make(instant, DATE_HAS_TIME), read)) << text;
    }
}

// "%x" writes two-digit years: they read back as 1950 to 2049. Instants from
// 2038 on do not fit the 32-bit date and are refused rather than misread.
TEST_P(DateRoundTrips, TheLocalDateAndTimeFormForYears1950To2049) {
    for (int year = 1950; year <= 2049; ++year) {
        SCOPED_TRACE(year);
        tm fields{};
        // The fields are derived from the year to vary them; the day is at most 28 and so exists
        // in each month. 2007 gives 20 April, 15:32:27.
        fields.tm_year = year - 1900;
        fields.tm_mon = year % 12;
        fields.tm_mday = 1 + year % 28;
        fields.tm_hour = year % 24;
        fields.tm_min = 59 - year % 60;
        fields.tm_sec = year % 60;
        // -1 lets mktime decide whether daylight saving applies; it also moves a time in the
        // skipped spring hour to a real one before strftime writes it.
        fields.tm_isdst = -1;
        const time_t instant = std::mktime(&fields);
        char text[64];
        std::strftime(text, sizeof text, "%x %X", &fields);
        date read;
        if (year <= 2037) {
            ASSERT_EQ(1, strtodate(&read, text)) << text;
            EXPECT_TRUE(datesEqual(make(instant, DATE_HAS_TIME), read)) << text;
            std::string written;
            datetostr(written, &read);
            EXPECT_EQ(text, written);
        } else {
            EXPECT_EQ(0, strtodate(&read, text)) << text;
        }
    }
}

TEST_P(DateRoundTrips, TheDayFormToTheDayForEveryYear) {
    // These are the ends of what the shift can hold: 1904 + 66 = 1970 and 2102 - 66 = 2036.
    for (int year = 1904; year <= 2102; ++year) {
        char text[DateTextRoom];
        std::snprintf(text, sizeof text, "%02d %s %04d", 1 + year % 28, monthName(year % 12), year);
        SCOPED_TRACE(text);
        date read;
        ASSERT_EQ(1, strtodate(&read, text));
        EXPECT_EQ(0u, read.flags & DATE_HAS_TIME);
        std::string written;
        datetostr(written, &read);
        EXPECT_EQ(text, written);
        date again;
        ASSERT_EQ(1, strtodate(&again, written.c_str()));
        EXPECT_TRUE(datesEqual(read, again));
    }
}

// UTC has no daylight saving; the other two have it and lie east and west of Greenwich.
INSTANTIATE_TEST_SUITE_P(Zones, DateRoundTrips, ::testing::Values("UTC", "Europe/Berlin", "America/New_York"));

}  // namespace
