// Date values: construction from the server clock, comparison and the
// checked conversion of local calendar fields to an instant.
#include "general/Date.h"

#include "general/ServerTime.h"

#include <cerrno>
#include <limits>

// Reading a date depends on the order in which its flags are tested: datecmp looks at the
// undefined bit, then the shift bits, and only then takes when as an instant. The functions that
// set a date replace flags as a whole, so no bit of an earlier value survives. tm_to_time_t and
// fitsDateWhen serve conversions from calendar fields, the first checking the day, the second the
// 32-bit range before narrowing.
date this_session;

namespace {

bool isUnset(const date* value) { return value == nullptr || (value->flags & DATE_UNDEFINED) != 0; }

// Local year and day of the year of a stored instant.
void localYearAndDay(int32_t when, int& year, int& dayOfYear) {
    const time_t instant = when;
    tm fields{};
    localtime_r(&instant, &fields);
    year = fields.tm_year;
    dayOfYear = fields.tm_yday;
}

int sign(int64_t difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

}  // namespace

// Looser than datesEqual: two day dates stored at different seconds of one local day are equal
// here.
bool date::operator==(const date& other) const { return datecmp(this, &other) == 0; }
bool date::operator>(const date& other) const { return datecmp(this, &other) == 1; }
bool date::operator<(const date& other) const { return datecmp(this, &other) == -1; }

date* new_date() { return new date(); }

void destroyDate(date* value) { delete value; }

int32_t date_today(date* value, bool) {
    if (value == nullptr) return 0;
    value->when = ServerTime::timestamp();
    value->flags = 0;
    return value->when;
}

int32_t date_and_time_today(date* value, bool unused) {
    if (value == nullptr) return 0;
    // Must come before the flag is set, because date_today resets flags to 0.
    date_today(value, unused);
    value->flags = DATE_HAS_TIME;
    return value->when;
}

void timestamp_to_date(date* value, int32_t seconds) {
    if (value == nullptr) return;
    if (seconds < 1) {
        value->flags = DATE_UNDEFINED;
        return;
    }
    value->when = seconds;
    value->flags = DATE_HAS_TIME;
}

int32_t date_to_timestamp(const date* value) {
    // The when of a shifted date is 66 years away from the real day, so it is not given out as a
    // timestamp.
    if (isUnset(value) || (value->flags & (DATE_SHIFTED_LATER | DATE_SHIFTED_EARLIER)) != 0) return -1;
    return value->when;
}

bool datesEqual(const date& a, const date& b) { return a.when == b.when && a.flags == b.flags; }

int datecmp(const date* a, const date* b) {
    if (isUnset(a)) return isUnset(b) ? 0 : -1;
    if (isUnset(b)) return 1;

    // A date stored later stands for a year before 1970, one stored earlier
    // for a year after 2036: the shift ranks before the stored instant.
    const bool aLater = (a->flags & DATE_SHIFTED_LATER) != 0;
    const bool bLater = (b->flags & DATE_SHIFTED_LATER) != 0;
    const bool aEarlier = (a->flags & DATE_SHIFTED_EARLIER) != 0;
    const bool bEarlier = (b->flags & DATE_SHIFTED_EARLIER) != 0;
    if (bLater && !aLater) return 1;
    if (aLater && !bLater) return -1;
    if (bEarlier && !aEarlier) return -1;
    if (aEarlier && !bEarlier) return 1;

    if ((a->flags & DATE_HAS_TIME) != 0 && (b->flags & DATE_HAS_TIME) != 0) {
        // Widened first: 2000000000 minus -2000000000 is 4000000000, which overflows 32 bits.
        return sign(static_cast<int64_t>(a->when) - b->when);
    }
    // If either side is only a day, the time of day is ignored: noon and midnight of one local day
    // give 0. Both sides have the same shift here, so stored years order as real ones.
    int aYear, aDay, bYear, bDay;
    localYearAndDay(a->when, aYear, aDay);
    localYearAndDay(b->when, bYear, bDay);
    if (aYear != bYear) return sign(aYear - bYear);
    return sign(aDay - bDay);
}

time_t tm_to_time_t(tm* fields) {
    // mktime normalizes the fields in place, so the request is copied first: 31 April comes back
    // as 1 May and fails the comparison below.
    const int day = fields->tm_mday;
    const int month = fields->tm_mon;
    const int year = fields->tm_year;
    fields->tm_isdst = -1;
    // A result of -1 is also the valid second before 1970 UTC; only errno, cleared beforehand,
    // marks a failure.
    errno = 0;
    const time_t instant = std::mktime(fields);
    if (instant == static_cast<time_t>(-1) && errno != 0) return -1;
    if (fields->tm_mday != day || fields->tm_mon != month || fields->tm_year != year) return -1;
    return instant;
}

bool fitsDateWhen(int64_t instant) {
    return instant >= std::numeric_limits<int32_t>::min() && instant <= std::numeric_limits<int32_t>::max();
}
