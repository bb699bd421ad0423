// Wall-clock time as signed nanoseconds since 2000-01-01 00:00:00 UTC, monotonic clocks since system
// start, and the split of a wall-clock value into UTC calendar fields and back.
//
// The wall clock is the system time noted once at calibration plus the monotonic time elapsed since;
// it is never re-synchronised, so it never goes backwards when the system clock is set back.
#pragma once

#include <cstdint>

namespace Quillmar::Time {

struct CalendarTime {
    int32_t year;
    int32_t month;  // 1-12
    int32_t day;    // 1-31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanosecond;  // 0-999,999,999
    int32_t weekday;     // 0 = Sunday
    int32_t dayOfYear;   // 0 = January 1
};

int64_t Now();
uint64_t MonotonicNanoseconds();
uint64_t MonotonicMicroseconds();
uint64_t MonotonicMilliseconds();
uint64_t MonotonicSeconds();

// UTC fields of a wall-clock value; every int64 value has them.
void ToCalendar(CalendarTime* out, int64_t time);
// The inverse (weekday and day of year are ignored). Instants outside the int64 range saturate at
// INT64_MIN and INT64_MAX; fields that name no instant (month 13, February 30, hour 24, a nanosecond
// outside 0-999,999,999) give INT64_MIN.
int64_t FromCalendar(const CalendarTime& calendar);

// A count of 100-ns units since 1601-01-01 UTC as nanoseconds since 2000; values outside the int64
// range clamp to INT64_MIN and INT64_MAX.
int64_t FromFileTime(uint64_t fileTime);

// Where the clocks come from: a tick counter with its frequency and the system's wall-clock time in
// nanoseconds since 2000. Tests calibrate with their own source before reading any clock.
struct ClockSource {
    uint64_t (*counter)();
    uint64_t frequency;
    int64_t (*systemTime)();
};
// Recalibrates from source (null: the system's clocks). Not synchronised with readers of the clocks.
void Calibrate(const ClockSource* source);

}  // namespace Quillmar::Time
