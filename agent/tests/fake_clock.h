// A monotonic clock the test moves by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/Policy.h"

namespace agent_test {

struct FakeClock {
    std::atomic<uint64_t> now{1'000'000'000};
    Agent::MonotonicClock Source() {
        return [this] { return now.load(); };
    }
    void AdvanceMs(uint64_t ms) { now += ms * 1000; }
};

}  // namespace agent_test
