/*
 * Keeps a transfer rate in bytes per second and an exponential backoff for penalties. The meter's
 * rate is a plain average until the added durations reach kWarmUpNs, then a moving average that
 * weighs samples by their duration. The backoff doubles its delay with each Apply, up to a
 * maximum, and starts over after a quiet resetInterval.
 */
#include "vtl/throughput.h"

#include <cmath>
#include <limits>

namespace vtl {

void ThroughputMeter::Add(uint64_t sampleBytes, uint64_t duration, int64_t now) {
    bytes += sampleBytes;
    if (elapsed < kWarmUpNs) {
        elapsed += duration;
        uint64_t ms = elapsed / 1'000'000;
        // 2,000 bytes in 4 ms give 500,000 bytes per second; below 1 ms the rate stays 0.
        rate = ms == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(ms) * 1000.0;
    } else {
        uint64_t us = duration / 1000;
        if (us >= kShortestSampleUs) {
            double seconds = static_cast<double>(us) / 1'000'000.0;
            // A sample lasting kHalfLifeSeconds gives a decay of 0.5, so it counts as much as the
            // old rate.
            double decay = 1.0 / std::exp2(seconds / static_cast<double>(kHalfLifeSeconds));
            double instantaneous = static_cast<double>(sampleBytes) / seconds;
            rate = instantaneous * (1.0 - decay) + rate * decay;
        }
        elapsed += duration;
    }
    last = now;
}

double ThroughputMeter::GetAverageRate() const {
    uint64_t us = elapsed / 1000;
    if (us <= 1000 || bytes == 0) return 0.0;
    return static_cast<double>(bytes) / static_cast<double>(us) * 1'000'000.0;
}

namespace {
// now + span, held within the int64 range: a huge multiplier or maximum must not wrap the end of a penalty
// into the past.
int64_t AddSaturated(int64_t now, double span) {
    if (!(span > 0.0)) return now;  // also NaN
    double limit = static_cast<double>(std::numeric_limits<int64_t>::max()) - static_cast<double>(now);
    if (span >= limit) return std::numeric_limits<int64_t>::max();
    return now + static_cast<int64_t>(span);
}
}  // namespace

// Not a pure query: once resetInterval has passed it also clears the count and the penalty.
bool PenaltyBackoff::IsPenalized(const Config& config, int64_t now) {
    if (count > 0 && now - last >= config.resetInterval) {
        count = 0;
        last = now;
        until = now;
        return false;
    }
    return now < until;
}

void PenaltyBackoff::Apply(const Config& config, int64_t now, double multiplier) {
    if (count > 0 && now - last >= config.resetInterval) count = 0;
    // count is raised only afterwards, so the first delay is base and the third is 4 * base.
    double delay = static_cast<double>(config.base) * std::exp2(static_cast<double>(count));
    if (delay > static_cast<double>(config.maximum)) delay = static_cast<double>(config.maximum);
    delay = std::trunc(delay);
    ++count;
    last = now;
    // The multiplier comes after the cap, so a penalty can last longer than maximum.
    until = AddSaturated(now, std::trunc(delay * multiplier));
}

}  // namespace vtl
