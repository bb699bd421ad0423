// Helpers of the log tests: a wall clock that stands still until the test moves it.
#pragma once

#include "base/Log.h"
#include "base/Time.h"
#include "testkit/fake_clock.h"

namespace logtest {

inline int64_t At(int year, int month, int day, int hour, int minute, int second, int nanosecond = 0) {
    Quillmar::Time::CalendarTime c{year, month, day, hour, minute, second, nanosecond, 0, 0};
    return Quillmar::Time::FromCalendar(c);
}

// The wall clock of Quillmar::Time reads this clock (nanoseconds of wall time) while the object lives; one
// at a time.
class WallClock : public testkit::FakeClock {
public:
    explicit WallClock(int64_t now) : testkit::FakeClock(now) {
        Current() = this;
        static const Quillmar::Time::ClockSource source{&Counter, 1000000000, &SystemTime};
        Quillmar::Time::Calibrate(&source);
    }
    ~WallClock() {
        Quillmar::Time::Calibrate(nullptr);
        Current() = nullptr;
    }
    WallClock(const WallClock&) = delete;
    WallClock& operator=(const WallClock&) = delete;

private:
    static WallClock*& Current() {
        static WallClock* current = nullptr;
        return current;
    }
    static uint64_t Counter() { return 0; }
    static int64_t SystemTime() { return Current()->Now(); }
};

}  // namespace logtest
