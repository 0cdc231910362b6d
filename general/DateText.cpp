// Date texts: formatting in the local, day, token-stream and generalized-time
// forms, and the reading of a date from any of them.
#include "general/DateText.h"

#include "general/CharClasses.h"
#include "general/GeneralMessages.h"
#include "general/ServerTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const char* monthNames[12];
std::once_flag monthNamesFilled;

constexpr uint32_t ShiftFlags = DATE_SHIFTED_LATER | DATE_SHIFTED_EARLIER;

// The real year of a date from the stored local year (years since 1900).
int realYear(const date& value, int storedYear) {
    if (value.flags & DATE_SHIFTED_LATER) return storedYear + 1900 - DateShiftYears;
    if (value.flags & DATE_SHIFTED_EARLIER) return storedYear + 1900 + DateShiftYears;
    return storedYear + 1900;
}

// The first room of a time form, and how many tries, each with twice the room.
constexpr int TimeTextSize = 20;
constexpr int TimeTextTries = 8;

// Writes the date into `out` by the rules shared by both string forms, the
// time of day by timeFormat.
void dateText(std::string& out, const date* value, const char* timeFormat) {
    if (value == nullptr) return;
    tm fields{};
    const time_t instant = value->when;
    if ((value->flags & DATE_UNDEFINED) || localtime_r(&instant, &fields) == nullptr) {
        out = String_UndefinedDate_Mess_EN_PRIVATE;
        return;
    }
    if ((value->flags & DATE_HAS_TIME) && !(value->flags & ShiftFlags)) {
        tolva_strftime(out, TimeTextSize, timeFormat, &fields, TimeTextTries);
        return;
    }
    char text[DateTextRoom];
    std::snprintf(text, sizeof text, String_DateFormat_Mess_EN_PRIVATE, fields.tm_mday,
                  monthName(fields.tm_mon), realYear(*value, fields.tm_year));
    out += text;
}

// Byte classes of the reading by the standard table, whatever the locale.
bool isLetter(char c) { return zek_iswalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return zek_iswdigit(static_cast<unsigned char>(c)) != 0; }
bool isWhite(char c) { return zek_iswspace(static_cast<unsigned char>(c)) != 0; }
bool isPunctuation(char c) { return zek_iswpunct(static_cast<unsigned char>(c)) != 0; }

// Reads a run of digits, saturating far above any date number.
long readDigits(const char*& p) {
    long value = 0;
    for (; isDigit(*p); ++p) {
        if (value < 1000000) value = value * 10 + (*p - '0');
    }
    return value;
}

// A two-digit year stands for 1950 to 2049.
long widenYear(long year) { return year < 50 ? 2000 + year : 1900 + year; }

// The month whose name begins with the word (ignoring case); the last such
// month when several do, -1 when none does.
int monthOfWord(const char* word, size_t length) {
    int found = -1;
    for (int month = 0; month < 12; ++month) {
        const char* name = monthName(month);
        if (std::strlen(name) < length) continue;
        size_t i = 0;
        while (i < length && zek_towlower(static_cast<unsigned char>(word[i])) == zek_towlower(name[i])) ++i;
        if (i == length) found = month;
    }
    return found;
}

// The marks of the day-month-year reading.
struct DayMonthYear {
    long day = 0;
    int month = -1;
    long year = 0;
    bool failed = false;

    bool complete() const { return day != 0 && month >= 0 && year != 0; }

    void word(const char* text, size_t length) {
        if (length < 3 || month >= 0) {
            failed = true;
            return;
        }
        month = monthOfWord(text, length);
        if (month < 0) failed = true;
    }

    void number(long n) {
        if (day != 0 && year != 0) {
            failed = true;
        } else if (n < 32 && day == 0) {
            if (n == 0) failed = true;
            day = n;
        } else if (year == 0) {
            if (n < 100) {
                year = widenYear(n);
            } else if (n >= 1904 && n <= 2102) {
                year = n;
            } else {
                failed = true;
            }
        }
        // Else a number of 32 or more after the year: ignored.
    }
};

// Reads a day, a month word and an optional year, in any order, separated by
// white space and punctuation. True when the text gives at least a day and
// a month and nothing in it spoils the reading.
bool readDayMonthYear(const char* text, DayMonthYear& marks) {
    const char* p = text;
    while (isWhite(*p)) ++p;
    while (*p != '\0' && !marks.complete()) {
        if (isLetter(*p)) {
            const char* start = p;
            while (isLetter(*p)) ++p;
            marks.word(start, static_cast<size_t>(p - start));
        } else if (isDigit(*p)) {
            marks.number(readDigits(p));
        } else if (isWhite(*p) || isPunctuation(*p)) {
            ++p;
        } else {
            return false;  // some other byte: not this form
        }
        if (marks.failed) return false;
        while (isWhite(*p) || isPunctuation(*p)) ++p;
    }
    return marks.day != 0 && marks.month >= 0;
}

int localYearNow() {
    const time_t now = ServerTime::timestamp();
    tm fields{};
    localtime_r(&now, &fields);
    return fields.tm_year + 1900;
}

// The local midnight of a real day; a year outside 1970 to 2036 is stored
// shifted by 66 years.
bool dayToDate(const DayMonthYear& marks, date* value) {
    int year = marks.year != 0 ? static_cast<int>(marks.year) : localYearNow();
    uint32_t flags = 0;
    if (year < 1970) {
        year += DateShiftYears;
        flags = DATE_SHIFTED_LATER;
    } else if (year >= 2037) {
        year -= DateShiftYears;
        flags = DATE_SHIFTED_EARLIER;
    }
    auto midnight = [&marks](int storedYear) {
        tm fields{};
        fields.tm_mday = static_cast<int>(marks.day);
        fields.tm_mon = marks.month;
        fields.tm_year = storedYear - 1900;
        return tm_to_time_t(&fields);
    };
    time_t instant = midnight(year);
    if (instant < 0 && flags == 0 && year == 1970) {
        // East of Greenwich the first day of 1970 begins before the epoch.
        flags = DATE_SHIFTED_LATER;
        instant = midnight(1970 + DateShiftYears);
    }
    if (instant < 0 || !fitsDateWhen(instant)) return false;
    value->when = static_cast<int32_t>(instant);
    value->flags = flags;
    return true;
}

// Reads a signed decimal number as "%d" does: white space, a sign, digits.
bool readNumber(const char*& p, long& value) {
    while (isWhite(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!isDigit(*p)) return false;
    value = readDigits(p);
    if (negative) value = -value;
    return true;
}

// A text that begins with three numbers parted by "/" gets its year widened
// when it has two digits; the rest of the text is kept as it is.
std::string widenNumericYear(const char* text) {
    const char* p = text;
    long first, second, year;
    if (!readNumber(p, first) || *p++ != '/' || !readNumber(p, second) || *p++ != '/' ||
        !readNumber(p, year)) {
        return text;
    }
    if (year >= 0 && year < 100) year = widenYear(year);
    return std::to_string(first) + "/" + std::to_string(second) + "/" + std::to_string(year) + p;
}

struct TextFormat {
    const char* pattern;
    uint32_t flags;
    // With glibc "%C" and "%x" accept the beginning of any numeric date
    // ("%x" reads the "20" of "2007" as its year): their match only counts
    // when it ends where the numbers end.
    bool mustEndNumbers;
};

const TextFormat textFormats[] = {
    {"%c", DATE_HAS_TIME, false},          {"%C", DATE_HAS_TIME, true},
    {"%x", 0, true},                       {"%X", DATE_HAS_TIME, false},
    {"%m/%d/%Y %T", DATE_HAS_TIME, false}, {"%m/%d/%Y", 0, false},
    {"%d/%m/%Y %T", DATE_HAS_TIME, false}, {"%d/%m/%Y", 0, false},
};

// True when the text goes on with the numbers of a date.
bool continuesNumbers(const char* p) {
    if (isDigit(*p)) return true;
    return *p != '\0' && std::strchr("/-.:", *p) != nullptr && isDigit(p[1]);
}

// Reads the text by one local form. Fields the form does not give come from
// today; hours, minutes and seconds it does not give are 0, and when it gives
// none of them the date has no time of day.
bool readByFormat(const std::string& text, const TextFormat& format, const tm& today, date* value) {
    tm fields = today;
    fields.tm_hour = fields.tm_min = fields.tm_sec = -1;
    const char* end = strptime(text.c_str(), format.pattern, &fields);
    if (end == nullptr || (format.mustEndNumbers && continuesNumbers(end))) return false;
    uint32_t flags = format.flags;
    if (fields.tm_hour < 0 && fields.tm_min < 0 && fields.tm_sec < 0) flags &= ~DATE_HAS_TIME;
    if (fields.tm_hour < 0) fields.tm_hour = 0;
    if (fields.tm_min < 0) fields.tm_min = 0;
    if (fields.tm_sec < 0) fields.tm_sec = 0;
    const time_t instant = tm_to_time_t(&fields);
    if (instant == static_cast<time_t>(-1) || !fitsDateWhen(instant)) return false;
    value->when = static_cast<int32_t>(instant);
    value->flags = flags;
    return true;
}

bool readByFormats(const char* text, date* value) {
    const std::string widened = widenNumericYear(text);
    const time_t now = ServerTime::timestamp();
    tm today{};
    localtime_r(&now, &today);
    for (const TextFormat& format : textFormats) {
        if (readByFormat(widened, format, today, value)) return true;
    }
    return false;
}

constexpr size_t MaxDateText = 1000;

}  // namespace

void init_date() {
    std::call_once(monthNamesFilled, [] {
        const char* const names[12] = {
            String_Jan_Mess_EN_PRIVATE, String_Feb_Mess_EN_PRIVATE, String_Mar_Mess_EN_PRIVATE,
            String_Apr_Mess_EN_PRIVATE, String_May_Mess_EN_PRIVATE, String_Jun_Mess_EN_PRIVATE,
            String_Jul_Mess_EN_PRIVATE, String_Aug_Mess_EN_PRIVATE, String_Sep_Mess_EN_PRIVATE,
            String_Oct_Mess_EN_PRIVATE, String_Nov_Mess_EN_PRIVATE, String_Dec_Mess_EN_PRIVATE,
        };
        std::copy(names, names + 12, monthNames);
    });
}

const char* monthName(int month) {
    if (month < 0 || month > 11) return nullptr;
    init_date();
    return monthNames[month];
}

void datetostr(char* buf, const date* value) {
    buf[0] = '\0';
    if (value == nullptr) return;
    std::string text;
    datetostr(text, value);
    std::snprintf(buf, DateTextRoom, "%s", text.c_str());
}

void datetostr(std::string& out, const date* value) { dateText(out, value, "%x %X"); }

void datetostr_tokenstream(std::string& out, const date* value) {
    dateText(out, value, "%m/%d/%Y %H:%M:%S");
}

void dateToGeneralizedTime(std::string& out, const date* value) {
    if (value == nullptr) {
        out.clear();
        return;
    }
    const time_t instant = value->when;
    tm fields{};
    if ((value->flags & DATE_UNDEFINED) || gmtime_r(&instant, &fields) == nullptr) {
        out = String_UndefinedDate_Mess_EN_PRIVATE;
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.4d%.2d%.2d%.2d%.2dZ", realYear(*value, fields.tm_year),
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min);
    out += text;
}

void generalizedTimeToDate(date* value, const std::string& text) {
    if (value == nullptr) return;
    value->when = 0;
    value->flags = 0;
    tm fields{};
    if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2dZ", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min) != 5) {
        return;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    const tm given = fields;
    // The form is UTC ("Z"), whatever the local zone.
    const time_t instant = timegm(&fields);
    if (fields.tm_year != given.tm_year || fields.tm_mon != given.tm_mon || fields.tm_mday != given.tm_mday ||
        fields.tm_hour != given.tm_hour || fields.tm_min != given.tm_min || !fitsDateWhen(instant)) {
        return;
    }
    value->when = static_cast<int32_t>(instant);
}

int strtodate(date* value, const char* text) {
    if (value == nullptr || text == nullptr || std::strlen(text) >= MaxDateText) return 0;
    if (std::strcmp(text, String_UndefinedDate_Mess_EN_PRIVATE) == 0) {
        value->flags = DATE_UNDEFINED;
        return 1;
    }
    DayMonthYear marks;
    if (readDayMonthYear(text, marks)) {
        if (dayToDate(marks, value)) return 1;
        value->flags = DATE_UNDEFINED;
        return 0;
    }
    if (readByFormats(text, value)) return 1;
    value->flags = DATE_UNDEFINED;
    return 0;
}

void tolva_strftime(std::string& out, int size, const char* format, const tm* fields, int tries) {
    out.clear();
    constexpr int MaxSize = 1 << 20;
    std::vector<char> buffer;
    for (int attempt = 0; attempt < tries && size > 0; ++attempt) {
        buffer.resize(static_cast<size_t>(size));
        const size_t length = std::strftime(buffer.data(), buffer.size(), format, fields);
        if (length > 0) {
            out.assign(buffer.data(), length);
            return;
        }
        if (size > MaxSize / 2) return;
        size *= 2;
    }
}
