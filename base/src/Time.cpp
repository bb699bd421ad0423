// Calibrated clocks and the proleptic Gregorian calendar in UTC.
#include "base/Time.h"

#include <time.h>

#include "base/Using.h"

namespace Quillmar::Time {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// 10957 days of 86400 seconds.
constexpr int64_t kUnixTo2000Seconds = 946684800;
// Nanoseconds between 1601-01-01 and 2000-01-01.
constexpr __int128 kFileTimeTo2000Nanos = static_cast<__int128>(12591158400) * kNanosPerSecond;

uint64_t SystemCounter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Nanoseconds since 2000-01-01 UTC, negative for earlier times.
int64_t SystemTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) - kUnixTo2000Seconds) * kNanosPerSecond + ts.tv_nsec;
}

// The frequency must match the counter's unit, here nanoseconds.
const ClockSource kSystemSource = {SystemCounter, 1000000000, SystemTime};

struct Calibration {
    ClockSource source;
    uint64_t counterAtStart;
    int64_t startTime;
};

// Reads counter and wall clock back to back, since Now treats them as the same moment.
Calibration MakeCalibration(const ClockSource& source) {
    Calibration c{source, 0, 0};
    c.counterAtStart = source.counter();
    c.startTime = source.systemTime();
    return c;
}

// Built on first use, so callers during static start-up get a valid calibration.
Calibration& Current() {
    static Calibration calibration = MakeCalibration(kSystemSource);
    return calibration;
}

// Ticks in the given unit (per second), exact for any counter value.
uint64_t TicksTo(uint64_t ticks, uint64_t perSecond) {
    const Calibration& c = Current();
    // The product needs 128 bits: 20 seconds of nanosecond ticks times 1000000000 is 2e19, beyond
    // 64 bits.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * perSecond / c.source.frequency);
}

// Saturates at the ends of the range, about 292 years either side of 2000.
int64_t Clamp(__int128 v) {
    if (v < INT64_MIN) return INT64_MIN;
    if (v > INT64_MAX) return INT64_MAX;
    return static_cast<int64_t>(v);
}

// C++ division rounds toward zero, which is wrong for dates before the epoch: -1 / 400 is 0, and
// the correction makes it -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
    // The month must be 1 to 12; FromCalendar checks this first.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count to the previous year, so a leap day falls at the end of the year
    // and does not shift the months before it.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 2000-01-01 the year becomes 1999, giving era 4, yoe 399, doy
    // 306 and doe 146037, so the result is 10957.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365. The last day of an era, 146096, becomes 145999
    // and gives year 399 and not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

constexpr int64_t kDays1970To2000 = 10957;

// The calibration lives in static storage, so there is nothing to free at shutdown; the module is
// registered so that the modules using the time (the file log) shut down before it.
void Shutdown() {}
const Using::ModuleUse g_timeModule("Quillmar::Time", Shutdown);

}  // namespace

// Null returns to the system clocks. The start values are read anew, so Now continues from the new
// source's time.
void Calibrate(const ClockSource* source) { Current() = MakeCalibration(source ? *source : kSystemSource); }

// Adds the counter's progress to the calibrated start time, so later wall clock changes do not
// show until Calibrate is called again.
int64_t Now() {
    const Calibration& c = Current();
    uint64_t elapsed = c.source.counter() - c.counterAtStart;
    return Clamp(static_cast<__int128>(c.startTime) + TicksTo(elapsed, kNanosPerSecond));
}

// These four convert the raw counter, so their zero point is the source's and not the calibration.
uint64_t MonotonicNanoseconds() { return TicksTo(Current().source.counter(), 1000000000); }
uint64_t MonotonicMicroseconds() { return TicksTo(Current().source.counter(), 1000000); }
uint64_t MonotonicMilliseconds() { return TicksTo(Current().source.counter(), 1000); }
uint64_t MonotonicSeconds() { return TicksTo(Current().source.counter(), 1); }

int64_t FromFileTime(uint64_t fileTime) {
    // File times count steps of 100 ns, so 125911584000000000 gives 0.
    return Clamp(static_cast<__int128>(fileTime) * 100 - kFileTimeTo2000Nanos);
}

void ToCalendar(CalendarTime* out, int64_t time) {
    if (!out) return;
    int64_t seconds = FloorDiv(time, kNanosPerSecond);
    int64_t nanos = time % kNanosPerSecond;
    // Matches the floored seconds: a time of -1 gives second -1 and nanosecond 999999999, the last
    // instant of 1999.
    out->nanosecond = static_cast<int32_t>(nanos < 0 ? nanos + kNanosPerSecond : nanos);
    int64_t days = FloorDiv(seconds, 86400);
    int64_t secondOfDay = seconds - days * 86400;
    out->hour = static_cast<int32_t>(secondOfDay / 3600);
    out->minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    out->second = static_cast<int32_t>(secondOfDay % 60);
    int64_t year;
    int month, day;
    CivilFromDays(days + kDays1970To2000, &year, &month, &day);
    out->year = static_cast<int32_t>(year);
    out->month = month;
    out->day = day;
    // Sunday is 0. The second modulo keeps days before 2000 from going negative: day -1 gives 5, a
    // Friday.
    out->weekday = static_cast<int32_t>(((days + 6) % 7 + 7) % 7);  // 2000-01-01 was a Saturday
    static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // Counts from 0, so 1 March 2000 is 59 + 0 + 1 = 60.
    out->dayOfYear = kDaysBefore[month - 1] + day - 1 + (month > 2 && IsLeap(year));
}

int64_t FromCalendar(const CalendarTime& c) {
    // INT64_MIN reports an invalid date. The month is tested before DaysInMonth uses it as an
    // index, and a leap second of 60 is rejected.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour < 0 ||
        c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 || c.nanosecond < 0 ||
        c.nanosecond >= kNanosPerSecond)
        return INT64_MIN;
    int64_t days = DaysFromCivil(c.year, c.month, c.day) - kDays1970To2000;
    __int128 seconds = static_cast<__int128>(days) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    // Distant years are clamped, so the year 2300 yields INT64_MAX.
    return Clamp(seconds * kNanosPerSecond + c.nanosecond);
}

}  // namespace Quillmar::Time
