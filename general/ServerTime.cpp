// The server clock: the system time plus an offset that absorbs a backward
// step of the system clock and is then paid off gradually.
#include "general/ServerTime.h"

#include <sys/times.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

// Process-wide clock state, guarded by its own lock: the clock is read from
// the broker's threads as well as the main one.
struct ClockState {
    std::mutex lock;
    ServerTime::TimeSource source;  // empty: the system clock
    int64_t offset = 0;
    int64_t lastTimestamp = 0;  // the last value returned
    int64_t lastCatchup = 0;    // server time of the last reduction of the offset
};

ClockState& clockState() {
    static ClockState state;
    return state;
}

int64_t systemTime(const ClockState& state) {
    return state.source ? state.source() : static_cast<int64_t>(std::time(nullptr));
}

// One reduction of the offset takes a fifth of the time since the previous
// one, once more than this many seconds have passed.
constexpr int64_t CatchupInterval = 4;
constexpr int64_t CatchupDivisor = 5;

// The asctime form, made here so that no shared static buffer is involved.
std::string fixedForm(const tm& fields) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* day = fields.tm_wday >= 0 && fields.tm_wday < 7 ? days[fields.tm_wday] : "???";
    const char* month = fields.tm_mon >= 0 && fields.tm_mon < 12 ? months[fields.tm_mon] : "???";
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", day, month, fields.tm_mday,
                  fields.tm_hour, fields.tm_min, fields.tm_sec, 1900 + fields.tm_year);
    return text;
}

}  // namespace

int32_t ServerTime::timestamp(bool) {
    ClockState& state = clockState();
    std::lock_guard<std::mutex> guard(state.lock);
    const int64_t system = systemTime(state);
    int64_t now = system + state.offset;
    if (now < state.lastTimestamp) {
        // The system clock was set back: carry on from the last value. The
        // offset is measured from the system time itself, so that the next
        // reading lands exactly on the last value instead of below it.
        state.offset = state.lastTimestamp - system;
        state.lastCatchup = state.lastTimestamp;
        return static_cast<int32_t>(state.lastTimestamp);
    }
    if (state.offset != 0 && now - state.lastCatchup > CatchupInterval) {
        int64_t pay = (now - state.lastCatchup) / CatchupDivisor;
        if (pay > state.offset) pay = state.offset;
        // Never below a value already returned.
        if (pay > now - state.lastTimestamp) pay = now - state.lastTimestamp;
        state.offset -= pay;
        now -= pay;
        state.lastCatchup = now;
    }
    state.lastTimestamp = now;
    return static_cast<int32_t>(now);
}

int64_t ServerTime::offset() {
    ClockState& state = clockState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.offset;
}

void ServerTime::setTimeSource(TimeSource source) {
    ClockState& state = clockState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.source = std::move(source);
}

void ServerTime::reset() {
    ClockState& state = clockState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.source = nullptr;
    state.offset = 0;
    state.lastTimestamp = 0;
    state.lastCatchup = 0;
}

void timestamp_str(char* buf, int seconds) {
    const time_t instant = seconds;
    tm fields{};
    if (localtime_r(&instant, &fields) == nullptr ||
        std::strftime(buf, TimestampTextRoom, "%x %X", &fields) == 0) {
        buf[0] = '\0';
    }
}

int32_t secondsBetween(int64_t later, int64_t earlier) {
    const int64_t difference = later - earlier;
    return static_cast<int32_t>(std::clamp<int64_t>(difference, INT32_MIN, INT32_MAX));
}

std::string Time_Stamp() {
    const time_t now = ServerTime::timestamp();
    tm fields{};
    if (localtime_r(&now, &fields) == nullptr) return {};
    return fixedForm(fields);
}

std::string gm_time_stamp() {
    const time_t now = ServerTime::timestamp();
    tm fields{};
    if (gmtime_r(&now, &fields) == nullptr) return "UTC ";
    return "UTC " + fixedForm(fields);
}

int64_t Time_CPU() {
    tms usage{};
    times(&usage);
    const int64_t ticks = static_cast<int64_t>(usage.tms_utime) + usage.tms_stime + usage.tms_cutime +
                          usage.tms_cstime;
    return ticks * 10;
}

int get_local_time_offset(time_t t, bool allowForDst) {
    tm utcFields{};
    tm localFields{};
    if (gmtime_r(&t, &utcFields) == nullptr || localtime_r(&t, &localFields) == nullptr) return 0;
    // gmtime leaves tm_isdst at 0, so the UTC fields are read as standard time.
    int offset = static_cast<int>(std::mktime(&utcFields) - std::mktime(&localFields));
    if (allowForDst && localFields.tm_isdst > 0) offset -= 3600;
    return offset;
}

int time_zone_bias() {
    const time_t now = ServerTime::timestamp();
    tm localFields{};
    if (localtime_r(&now, &localFields) == nullptr) return 0;
    return static_cast<int>(localFields.tm_gmtoff / 3600);
}
