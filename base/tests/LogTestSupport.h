// Helpers of the log tests: a frozen wall clock.
#pragma once

#include "base/Log.h"
#include "base/Time.h"

namespace logtest {

inline int64_t At(int year, int month, int day, int hour, int minute, int second, int nanosecond = 0) {
    Quillmar::Time::CalendarTime c{year, month, day, hour, minute, second, nanosecond, 0, 0};
    return Quillmar::Time::FromCalendar(c);
}

// The wall clock stands at Now() while the object lives; tests move it by assigning to Now().
class FakeClock {
public:
    explicit FakeClock(int64_t now) {
        Now() = now;
        static const Quillmar::Time::ClockSource source{&Counter, 1000000000, &SystemTime};
        Quillmar::Time::Calibrate(&source);
    }
    ~FakeClock() { Quillmar::Time::Calibrate(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    static int64_t& Now() {
        static int64_t now = 0;
        return now;
    }

private:
    static uint64_t Counter() { return 0; }
    static int64_t SystemTime() { return Now(); }
};

}  // namespace logtest
