// Helpers of the storage tests: their clock and slices of a text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/storage/PartialFile.h"
#include "base/Time.h"
#include "testkit/fake_clock.h"
#include "testkit/testkit.h"

namespace storagetest {

// The storage's clocks while the object lives (one at a time): monotonic time is this clock (milliseconds
// from 1000), which moves only when the test moves it; wall time runs with the system's plus an offset the
// test moves; sleeps are only added up.
class ScopedStorageClock : public testkit::FakeClock {
public:
    ScopedStorageClock() : testkit::FakeClock(1'000'000'000) {
        Current() = this;
        Quillmar::Storage::SetStorageClock(
            {[] { return Quillmar::Time::Now() + Current()->m_wallOffsetNs.load(); },
             [] { return static_cast<uint64_t>(Current()->Now() / 1'000'000); },
             [](uint32_t ms) { Current()->m_sleptMs += ms; }});
    }
    ~ScopedStorageClock() {
        Quillmar::Storage::SetStorageClock({});
        Current() = nullptr;
    }
    ScopedStorageClock(const ScopedStorageClock&) = delete;
    ScopedStorageClock& operator=(const ScopedStorageClock&) = delete;

    void AdvanceWallSeconds(int64_t s) { m_wallOffsetNs += s * 1'000'000'000; }
    uint64_t SleptMs() const { return m_sleptMs; }

private:
    static ScopedStorageClock*& Current() {
        static ScopedStorageClock* current = nullptr;
        return current;
    }

    std::atomic<int64_t> m_wallOffsetNs{0};
    std::atomic<uint64_t> m_sleptMs{0};
};

inline std::string Slice(const std::string& s, uint64_t offset, uint64_t size) {
    return s.substr(offset, size);
}

}  // namespace storagetest
