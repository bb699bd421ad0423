// The storage tests' clock: wall time runs with the system's plus an offset the test moves, monotonic
// time only when the test moves it, and sleeps are only added up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/storage/PartialFile.h"
#include "base/Time.h"
#include "testkit/testkit.h"

namespace storagetest {

inline std::atomic<int64_t> g_wallOffsetNs{0};
inline std::atomic<uint64_t> g_monotonicMs{1000};
inline std::atomic<uint64_t> g_sleptMs{0};

class FakeClock {
public:
    FakeClock() {
        g_wallOffsetNs = 0;
        g_monotonicMs = 1000;
        g_sleptMs = 0;
        Quillmar::Storage::SetStorageClock({[] { return Quillmar::Time::Now() + g_wallOffsetNs.load(); },
                                            [] { return g_monotonicMs.load(); },
                                            [](uint32_t ms) { g_sleptMs += ms; }});
    }
    ~FakeClock() { Quillmar::Storage::SetStorageClock({}); }
    void AdvanceWallSeconds(int64_t s) { g_wallOffsetNs += s * 1'000'000'000; }
    void AdvanceMs(uint64_t ms) { g_monotonicMs += ms; }
    uint64_t SleptMs() const { return g_sleptMs; }
};

inline std::string Slice(const std::string& s, uint64_t offset, uint64_t size) {
    return s.substr(offset, size);
}

}  // namespace storagetest
