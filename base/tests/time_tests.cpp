/*
 * Clock and calendar conversions are checked here on instants held as signed 64-bit nanoseconds
 * from 2000-01-01 00:00:00 UTC. The clock tests share a fixture: one drives a fake counter and
 * wall clock through Calibrate, and the fixture then calibrates with null so that the other can
 * compare with the system clock. The calendar tests go from hand-picked instants and bounds to
 * thousands of random ones. For these the C++ side writes a numbered-by-position input file, a
 * Python script answers line by line, and the answers are read back in the same order.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/Time.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::Time;

// A tick counter the test moves by hand, with a wall clock that can be set back.
uint64_t g_ticks = 0;
// In the unit Now returns: nanoseconds from 2000, negative before it.
int64_t g_wall = 0;
uint64_t FakeCounter() { return g_ticks; }
int64_t FakeWall() { return g_wall; }

class TimeClock : public ::testing::Test {
protected:
    // The fake source must not outlast its test, since the system clock test expects real time
    // from Now.
    void TearDown() override { Calibrate(nullptr); }
};

TEST_F(TimeClock, WallClockIsCalibratedOnceAndNeverGoesBack) {
    // The counter starts away from zero to tell the two clocks apart: Now counts from the wall
    // time at calibration, the Monotonic functions from tick zero. After 1001 more ticks Now has
    // moved 1.001 s, while the monotonic clock reads 6001 ms.
    g_ticks = 5000;
    g_wall = 0;                                       // 2000-01-01 00:00:00 UTC
    ClockSource source{FakeCounter, 1000, FakeWall};  // a millisecond counter
    Calibrate(&source);
    EXPECT_EQ(Now(), 0);
    g_ticks += 1000;
    EXPECT_EQ(Now(), 1000000000);
    g_wall = -3600LL * 1000000000;  // the system clock set back an hour
    g_ticks += 1;
    EXPECT_EQ(Now(), 1001000000);
    EXPECT_EQ(MonotonicMilliseconds(), 6001u);
    EXPECT_EQ(MonotonicSeconds(), 6u);
    EXPECT_EQ(MonotonicMicroseconds(), 6001000u);
    EXPECT_EQ(MonotonicNanoseconds(), 6001000000u);
    // At 1000 ticks a second each tick is 1000000 ns, so the result is above INT64_MAX but still
    // fits uint64_t.
    g_ticks = 12345678901234;  // exact far from the start, where a double would round
    EXPECT_EQ(MonotonicNanoseconds(), 12345678901234000000u);
}

TEST_F(TimeClock, SystemClockAgreesWithTheRealTime) {
    int64_t now = Now();
    // 946684800 is the number of seconds from the Unix epoch, 1970, to 2000-01-01 UTC. Both sides
    // are cut to whole seconds and read at slightly different moments, hence the tolerance of 2.
    int64_t unix = static_cast<int64_t>(::time(nullptr)) - 946684800;
    EXPECT_NEAR(static_cast<double>(now / 1000000000), static_cast<double>(unix), 2.0);
    uint64_t a = MonotonicNanoseconds(), b = MonotonicNanoseconds();
    EXPECT_LE(a, b);
}

TEST(TimeCalendar, KnownInstants) {
    CalendarTime c;
    ToCalendar(&c, 0);
    EXPECT_EQ(c.year, 2000);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour + c.minute + c.second + c.nanosecond, 0);
    // Weekdays count from Sunday as 0, so this Saturday is 6; the day of the year also counts from
    // 0.
    EXPECT_EQ(c.weekday, 6);
    EXPECT_EQ(c.dayOfYear, 0);
    // Negative instants must round down, not toward zero: -1 is second -1 plus 999999999 ns, the
    // last nanosecond of 1999.
    ToCalendar(&c, -1);
    EXPECT_EQ(c.year, 1999);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.second, 59);
    EXPECT_EQ(c.nanosecond, 999999999);

    // March 1 shows the leap rule: 31 + 29 = 60 days precede it in 2000, but 31 + 28 = 59 in 2100,
    // a century year not divisible by 400.
    CalendarTime march{2000, 3, 1, 0, 0, 0, 0, 0, 0};
    ToCalendar(&c, FromCalendar(march));
    EXPECT_EQ(c.dayOfYear, 60);
    march.year = 2100;
    ToCalendar(&c, FromCalendar(march));
    EXPECT_EQ(c.dayOfYear, 59);
}

TEST(TimeCalendar, FileTimesClampAtTheExactBounds) {
    // File times count 100 ns steps from 1601, and this count is 2000-01-01.
    EXPECT_EQ(FromFileTime(125911584000000000ULL), 0);
    // One step below the lowest count that fits: it would give -9223372036854775900, while the
    // next count gives -9223372036854775800, just inside INT64_MIN.
    EXPECT_EQ(FromFileTime(33677863631452241ULL), INT64_MIN);
    EXPECT_EQ(FromFileTime(33677863631452242ULL), 33677863631452242LL * 100 - 12591158400000000000ULL);
    // The product exceeds 64 bits, but unsigned arithmetic wraps and the subtraction brings it
    // back to 9223372036854775800, seven below INT64_MAX.
    EXPECT_EQ(FromFileTime(218145304368547758ULL),
              static_cast<int64_t>(218145304368547758ULL * 100 - 12591158400000000000ULL));
    EXPECT_EQ(FromFileTime(218145304368547759ULL), INT64_MAX);
    EXPECT_EQ(FromFileTime(UINT64_MAX), INT64_MAX);
}

TEST(TimeCalendar, InvalidFieldsNameNoInstant) {
    // Each row breaks one field. INT64_MIN is also the earliest real instant and the clamp for
    // earlier dates, so a caller cannot tell these apart by the result alone.
    const CalendarTime invalid[] = {
        {2001, 2, 29, 0, 0, 0, 0, 0, 0},         {2000, 13, 1, 0, 0, 0, 0, 0, 0},
        {2000, 1, 0, 0, 0, 0, 0, 0, 0},          {2000, 1, 1, 24, 0, 0, 0, 0, 0},
        {2000, 1, 1, 0, 60, 0, 0, 0, 0},         {2000, 1, 1, 0, 0, 60, 0, 0, 0},
        {2000, 1, 1, 0, 0, 0, 1000000000, 0, 0}, {2000, 1, 1, 0, 0, 0, -1, 0, 0},
    };
    for (const CalendarTime& c : invalid) EXPECT_EQ(FromCalendar(c), INT64_MIN) << c.year << "-" << c.month;
    EXPECT_EQ(FromCalendar({2000, 2, 29, 0, 0, 0, 0, 0, 0}), 59LL * 86400 * 1000000000);
}

// Random instants over the whole int64 range, and random dates from 1601 on (clamped beyond the
// range), against python's datetime.
TEST(TimeCalendar, AgreesWithPythonDatetime) {
    // The fixed seed gives the same cases on each run, so a reported mismatch can be reproduced.
    std::mt19937_64 rng(1218);
    std::ostringstream input;
    std::vector<int64_t> instants;
    for (int i = 0; i < 10000; ++i) {
        int64_t t = static_cast<int64_t>(rng());
        // The first four instants are the ends of the range and their neighbours: INT64_MIN,
        // INT64_MIN + 1, INT64_MAX, INT64_MAX - 1.
        if (i < 4) t = i < 2 ? INT64_MIN + i : INT64_MAX - (i - 2);
        instants.push_back(t);
        input << "T " << t << "\n";
    }
    std::vector<CalendarTime> dates;
    for (int i = 0; i < 2000; ++i) {
        CalendarTime c{};
        c.year = 1601 + static_cast<int>(rng() % (9999 - 1601 + 1));
        if (i % 2) c.year = 1700 + static_cast<int>(rng() % 600);  // around the ends of the range
        c.month = 1 + static_cast<int>(rng() % 12);
        // Days stop at 28 so that the date is valid in any month.
        c.day = 1 + static_cast<int>(rng() % 28);
        c.hour = static_cast<int>(rng() % 24);
        c.minute = static_cast<int>(rng() % 60);
        c.second = static_cast<int>(rng() % 60);
        c.nanosecond = static_cast<int>(rng() % 1000000000);
        dates.push_back(c);
        input << "C " << c.year << " " << c.month << " " << c.day << " " << c.hour << " " << c.minute << " "
              << c.second << " " << c.nanosecond << "\n";
    }
    testkit::TempDir dir;
    testkit::WriteFile(dir / "in", input.str());
    // Python's // and % round down, which splits negative instants correctly, and the nanoseconds
    // travel apart because datetime holds only microseconds.
    const char* script =
        "import sys, datetime as D\n"
        "E = D.datetime(2000, 1, 1)\n"
        "lo, hi = -2**63, 2**63 - 1\n"
        "for line in open(sys.argv[1]):\n"
        "  f = line.split()\n"
        "  if f[0] == 'T':\n"
        "    t = int(f[1]); s, ns = t // 10**9, t % 10**9\n"
        "    d = E + D.timedelta(seconds=s)\n"
        "    print(d.year, d.month, d.day, d.hour, d.minute, d.second, ns, d.isoweekday() % 7,"
        " d.timetuple().tm_yday - 1)\n"
        "  else:\n"
        "    y, mo, da, h, mi, se, ns = map(int, f[1:])\n"
        "    td = D.datetime(y, mo, da, h, mi, se) - E\n"
        "    v = (td.days * 86400 + td.seconds) * 10**9 + ns\n"
        "    print(min(max(v, lo), hi))\n";
    testkit::CommandResult r = testkit::Run({VORN_PYTHON, "-c", script, dir / "in"});
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
    std::istringstream out(r.output);
    int mismatches = 0;
    for (int64_t t : instants) {
        CalendarTime want{}, got{};
        ASSERT_TRUE(out >> want.year >> want.month >> want.day >> want.hour >> want.minute >> want.second >>
                    want.nanosecond >> want.weekday >> want.dayOfYear);
        ToCalendar(&got, t);
        bool same = got.year == want.year && got.month == want.month && got.day == want.day &&
                    got.hour == want.hour && got.minute == want.minute && got.second == want.second &&
                    got.nanosecond == want.nanosecond && got.weekday == want.weekday &&
                    got.dayOfYear == want.dayOfYear;
        // Each mismatch is counted but only the first four are printed; the final check on the
        // count catches the rest.
        if (!same && ++mismatches < 5) ADD_FAILURE() << "instant " << t;
        if (FromCalendar(got) != t && ++mismatches < 5) ADD_FAILURE() << "round trip of " << t;
    }
    for (const CalendarTime& c : dates) {
        long long want;
        ASSERT_TRUE(out >> want);
        if (FromCalendar(c) != want && ++mismatches < 5) ADD_FAILURE() << "date " << c.year << "-" << c.month;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
