// A clock that moves only when the test moves it: a count of nanoseconds, read and moved from any thread.
// The code under test reads it through Reader(), in the unit its own clock counts; a reader shares the
// count, so it stays valid after the clock object is gone.
//   FakeClock clock;                    // 1000 s
//   auto ms = clock.Reader(1'000'000);
//   clock.AdvanceMs(5);                 // ms() => 1'000'005
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace testkit {

class FakeClock {
public:
    // The default start is well away from 0, so that a time shortly before it is still positive and no
    // clock of the code under test reads it as "never".
    explicit FakeClock(int64_t startNs = 1'000'000'000'000)
        : m_now(std::make_shared<std::atomic<int64_t>>(startNs)) {}

    int64_t Now() const { return m_now->load(); }
    void Set(int64_t ns) { m_now->store(ns); }
    void Advance(int64_t ns) { m_now->fetch_add(ns); }
    void AdvanceMs(int64_t ms) { Advance(ms * 1'000'000); }

    // The time in units of unitNs nanoseconds (1: nanoseconds, 1000: microseconds, 1'000'000: milliseconds).
    std::function<int64_t()> Reader(int64_t unitNs = 1) const {
        return [now = m_now, unitNs] { return now->load() / unitNs; };
    }

private:
    std::shared_ptr<std::atomic<int64_t>> m_now;
};

}  // namespace testkit
