// Two fixed-size records that the downloader, its server sets and hosts embed: a throughput meter (a plain
// average while warming up, an exponentially smoothed rate afterwards) and an exponential, capped penalty
// back-off for hosts that fail. Both take time points as arguments and never lock: each owner guards its own.
#pragma once

#include <cstdint>

#include "vtl/util.h"

namespace vtl {

class ThroughputMeter {
public:
    static constexpr uint64_t kWarmUpNs = 2'000'000'000;
    static constexpr uint64_t kHalfLifeSeconds = 5;
    // After the warm-up a shorter sample still counts into the totals but does not move the rate.
    static constexpr uint64_t kShortestSampleUs = 50;

    // last starts at the clock's now.
    explicit ThroughputMeter(SteadyClockFn clock = SteadyNowNs) : last(clock()) {}

    // Counts one sample of bytes received over duration nanoseconds, ending at now.
    void Add(uint64_t sampleBytes, uint64_t duration, int64_t now);

    // Bytes per second over the whole measured time; 0.0 for at most 1 ms measured or no bytes.
    double GetAverageRate() const;

    uint64_t bytes = 0;    // all bytes counted
    uint64_t elapsed = 0;  // sum of the sample durations, ns
    double rate = 0.0;     // current rate, bytes per second
    int64_t last;          // time point of the last Add
};

class PenaltyBackoff {
public:
    // Owned by the user; the server sets use base 5 s, maximum 120 s, reset interval 900 s.
    struct Config {
        int64_t base;
        int64_t maximum;
        int64_t resetInterval;
    };

    // Forgets the history after a reset interval without penalties; true while the current penalty lasts.
    bool IsPenalized(const Config& config, int64_t now);
    // Starts a penalty of base * 2^count (at most maximum) times multiplier from now.
    void Apply(const Config& config, int64_t now, double multiplier);

    int64_t until = 0;   // end of the current penalty
    uint32_t count = 0;  // penalties since the last reset
    int64_t last = 0;    // time point of the last penalty or reset
};

}  // namespace vtl
