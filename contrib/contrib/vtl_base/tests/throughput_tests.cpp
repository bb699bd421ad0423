/*
 * Drives ThroughputMeter and PenaltyBackoff with made-up nanosecond times, so no test sleeps or
 * depends on the real clock. The meter tests feed in bytes, measured duration and current time,
 * then check the smoothed rate, the plain average and the running totals. The backoff tests pass
 * the current time to each call and check when the penalty ends, how it grows and when its history
 * is dropped.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vtl/throughput.h"

namespace vtl {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// Read through FakeNow, the clock handed to each meter; a test that depends on the starting time
// must set this before constructing one.
int64_t g_fakeNow = 0;
int64_t FakeNow() { return g_fakeNow; }

// A meter past its warm-up at a steady 1,000,000 bytes per second.
ThroughputMeter WarmMeter() {
    ThroughputMeter meter(FakeNow);
    meter.Add(1'000'000, kSecond, kSecond);
    meter.Add(1'000'000, kSecond, 2 * kSecond);
    return meter;
}

TEST(ThroughputMeter, AveragesPlainlyDuringTheWarmUp) {
    g_fakeNow = 77 * kSecond;
    ThroughputMeter meter(FakeNow);
    EXPECT_EQ(meter.last, 77 * kSecond);
    meter.Add(400, kMs / 2, 0);
    EXPECT_EQ(meter.rate, 0.0);  // under 1 ms measured
    // Brings the totals to 500,000 bytes in half a second. With the next sample they reach
    // 1,000,000 bytes in one second, hence the exact rate below, although the first sample alone
    // ran at 800,000.
    meter.Add(499'600, kSecond / 2 - kMs / 2, 1);
    meter.Add(500'000, kSecond / 2, 2);
    EXPECT_DOUBLE_EQ(meter.rate, 1'000'000.0);
    EXPECT_DOUBLE_EQ(meter.GetAverageRate(), 1'000'000.0);
    // The last time comes from the third argument, not from adding up durations.
    EXPECT_EQ(meter.last, 2);
}

TEST(ThroughputMeter, SmoothsWithAFiveSecondHalfLifeAfterTheWarmUp) {
    ThroughputMeter meter = WarmMeter();
    ASSERT_DOUBLE_EQ(meter.rate, 1'000'000.0);
    // Five seconds at 3,000,000 bytes per second: half-way from 1,000,000 to 3,000,000.
    meter.Add(15'000'000, 5 * kSecond, 7 * kSecond);
    // The old rate keeps half its weight after five seconds: 0.5 * 1,000,000 + 0.5 * 3,000,000 =
    // 2,000,000.
    EXPECT_DOUBLE_EQ(meter.rate, 2'000'000.0);
    // One more half-life at 0 bytes halves it.
    meter.Add(0, 5 * kSecond, 12 * kSecond);
    EXPECT_DOUBLE_EQ(meter.rate, 1'000'000.0);
    // Totals include the two warm-up samples: 2,000,000 + 15,000,000 + 0 bytes over 2 + 5 + 5
    // seconds.
    EXPECT_EQ(meter.bytes, 17'000'000u);
    EXPECT_EQ(meter.elapsed, static_cast<uint64_t>(12 * kSecond));
}

TEST(ThroughputMeter, ASampleUnderFiftyMicrosecondsCountsButLeavesTheRate) {
    ThroughputMeter meter = WarmMeter();
    // 5,000 bytes in 40 microseconds is 125,000,000 bytes per second, which would visibly move the
    // rate if it were blended in.
    meter.Add(5'000, 40'000, 3 * kSecond);
    EXPECT_DOUBLE_EQ(meter.rate, 1'000'000.0);
    EXPECT_EQ(meter.bytes, 2'005'000u);
    EXPECT_EQ(meter.elapsed, static_cast<uint64_t>(2 * kSecond + 40'000));
    EXPECT_EQ(meter.last, 3 * kSecond);
}

TEST(ThroughputMeter, AverageRateNeedsMoreThanOneMillisecond) {
    ThroughputMeter meter(FakeNow);
    meter.Add(1'000, kMs / 2, 0);
    EXPECT_EQ(meter.GetAverageRate(), 0.0);
    // An empty sample still adds time: 1,000 bytes over 1,500 microseconds is about 666,667 bytes
    // per second.
    meter.Add(0, kMs, 0);
    EXPECT_DOUBLE_EQ(meter.GetAverageRate(), 1'000.0 / 1500 * 1'000'000);
    EXPECT_EQ(ThroughputMeter(FakeNow).GetAverageRate(), 0.0);
}

// First penalty, longest penalty and reset interval, in that order.
const PenaltyBackoff::Config kServerSet{5 * kSecond, 120 * kSecond, 900 * kSecond};

TEST(PenaltyBackoff, DoublesUpToTheMaximumAndFallsBackAfterTheResetInterval) {
    PenaltyBackoff backoff;
    int64_t now = 1000 * kSecond;
    // The sixth doubling step would give 160 seconds, so it is held at 120.
    const int64_t expected[] = {5, 10, 20, 40, 80, 120, 120};
    for (int64_t seconds : expected) {
        backoff.Apply(kServerSet, now, 1.0);
        EXPECT_EQ(backoff.until - now, seconds * kSecond);
        EXPECT_TRUE(backoff.IsPenalized(kServerSet, now + seconds * kSecond - 1));
        // The end time is exclusive: at exactly that nanosecond the penalty is over.
        EXPECT_FALSE(backoff.IsPenalized(kServerSet, now + seconds * kSecond));
        // Moves one second past the penalty. Even the longest gap, 121 seconds, stays under the
        // 900-second reset interval, so the doubling continues.
        now += seconds * kSecond + kSecond;
    }
    // A quiet reset interval forgets the history.
    now = backoff.last + 900 * kSecond;
    backoff.Apply(kServerSet, now, 1.0);
    EXPECT_EQ(backoff.until - now, 5 * kSecond);
    // The history is cleared before the new penalty is counted, leaving 1 rather than 0.
    EXPECT_EQ(backoff.count, 1u);
}

TEST(PenaltyBackoff, IsPenalizedResetsAfterTheInterval) {
    PenaltyBackoff backoff;
    backoff.Apply(kServerSet, 0, 1.0);
    backoff.Apply(kServerSet, 0, 1.0);
    // This query changes state: once the interval has passed it zeroes the count and moves both
    // times up to the given now.
    EXPECT_FALSE(backoff.IsPenalized(kServerSet, 900 * kSecond));
    EXPECT_EQ(backoff.count, 0u);
    EXPECT_EQ(backoff.until, 900 * kSecond);
    EXPECT_EQ(backoff.last, 900 * kSecond);
}

TEST(PenaltyBackoff, MultiplierScalesThePenalty) {
    struct Case {
        double multiplier;
        int64_t expectedUntil;
    } cases[] = {
        {2.0, 10 * kSecond},
        {0.5, 2'500 * kMs},
        {0.0, 0},  // ends at once
        {-1.0, 0},
        {1e300, std::numeric_limits<int64_t>::max()},  // held within range instead of wrapping
    };
    for (const Case& c : cases) {
        // A fresh object per case keeps the base at 5 seconds, so a multiplier of 0.5 gives 2.5
        // seconds. As now is 0, the end time equals the penalty's length.
        PenaltyBackoff backoff;
        backoff.Apply(kServerSet, 0, c.multiplier);
        EXPECT_EQ(backoff.until, c.expectedUntil) << c.multiplier;
        EXPECT_EQ(backoff.IsPenalized(kServerSet, 0), c.expectedUntil > 0) << c.multiplier;
    }
}

}  // namespace
}  // namespace vtl
