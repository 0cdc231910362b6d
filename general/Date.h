#pragma once
// The date value: an instant (seconds since 1970-01-01 UTC in 32 bits) or a
// calendar day. A day outside 1970 to 2036 is stored 66 years later or
// earlier, with a flag that says so, so that its instant fits the 32 bits.
#include <cstdint>
#include <ctime>

// Bits of date::flags.
enum : uint32_t {
    DATE_UNDEFINED = 1,        // no date
    DATE_HAS_TIME = 2,         // a time of day counts; else only the day
    DATE_SHIFTED_LATER = 4,    // stored 66 years later than the real year (before 1970)
    DATE_SHIFTED_EARLIER = 8,  // stored 66 years earlier than the real year (after 2036)
};
constexpr int DateShiftYears = 66;

struct date {
    int32_t when = 0;
    uint32_t flags = 0;

    // datecmp of the two is 0, 1 or -1.
    bool operator==(const date& other) const;
    bool operator>(const date& other) const;
    bool operator<(const date& other) const;
};

// A date constructed at start-up.
extern date this_session;

// A heap date, zero; destroyDate frees one (null is left alone).
date* new_date();
void destroyDate(date* value);

// when = the server time; flags 0 (a day), or DATE_HAS_TIME for
// date_and_time_today. Both return the server time; a null date is left
// alone and gives 0. The flag argument has no effect.
int32_t date_today(date* value, bool unused);
int32_t date_and_time_today(date* value, bool unused);

// Seconds below 1 make the date undefined (when unchanged); else when =
// seconds with DATE_HAS_TIME.
void timestamp_to_date(date* value, int32_t seconds);

// when, or -1 for a null, undefined or shifted date.
int32_t date_to_timestamp(const date* value);

// Both fields equal.
bool datesEqual(const date& a, const date& b);

// -1, 0 or 1. Null and undefined dates are equal and sort first; a date
// stored later (real year before 1970) sorts before one that is not, one
// stored earlier (after 2036) after; two with a time of day compare by
// instant, others by local year and day of the year.
int datecmp(const date* a, const date* b);

// mktime of the fields, daylight saving left to the system; -1 when mktime
// changed the day, month or year (a day that does not exist in its month) or
// cannot represent the time.
time_t tm_to_time_t(tm* fields);

// True when the instant fits date::when.
bool fitsDateWhen(int64_t instant);
