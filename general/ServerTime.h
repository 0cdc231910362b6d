#pragma once
// The server clock and the time texts made from it. The clock is the system
// time in seconds, corrected so that it never runs backwards: every time
// stamp the server stores or compares comes from it. It may be read from any
// thread (the broker's threads reach it through the program log's header).
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class ServerTime {
public:
    // The server time in seconds. The argument has no effect.
    //
    // When the system clock is set back, the clock continues from the last
    // value it returned: the difference becomes an offset added to the system
    // time, which is then paid off by a fifth of the time elapsed since the
    // previous reduction, once more than 4 seconds have passed; so the clock
    // runs at about four fifths of the system rate until it has caught up. A
    // forward jump of the system clock is followed at once.
    static int32_t timestamp(bool unused);
    static int32_t timestamp() { return timestamp(false); }

    // A synchronisation hook that does nothing.
    static void updateSync(int, int) {}

    // Seconds currently added to the system time.
    static int64_t offset();

    // Where the system time in seconds comes from; an empty function restores
    // the system clock. For tests.
    using TimeSource = std::function<int64_t()>;
    static void setTimeSource(TimeSource source);

    // Back to the load state: no offset, nothing returned yet, the system
    // clock as source. For tests.
    static void reset();
};

// later - earlier in seconds, computed in 64 bits and kept within the 32-bit
// range: times from the wire or far-off deadlines never overflow.
int32_t secondsBetween(int64_t later, int64_t earlier);

// Room for the text of timestamp_str, terminator included.
constexpr int TimestampTextRoom = 1000;

// The given server time as local "%x %X" into buf, which holds at least
// TimestampTextRoom bytes; an empty text when it cannot be formatted.
void timestamp_str(char* buf, int seconds);

// The server time now in the fixed form of asctime, in local time
// ("Thu Mar 15 14:05:09 2007\n"); gm_time_stamp gives "UTC " and the same
// form in UTC.
std::string Time_Stamp();
std::string gm_time_stamp();

// Processor time of the process and its ended children, user plus system, in
// clock ticks times 10 (milliseconds at 100 ticks per second).
int64_t Time_CPU();

// Seconds between UTC and local time at t: (the UTC fields of t read as local
// standard time) minus t, so positive west of Greenwich; a further 3600 less
// when allowForDst is true and daylight saving is in force at t.
int get_local_time_offset(time_t t, bool allowForDst);

// Local time minus UTC at the server time now, in whole hours (truncated).
int time_zone_bias();
