// Counts the global heap calls of the current thread, so tests can show that a path does not allocate.
#pragma once

#include <cstdint>

namespace vtl::test {

struct HeapCounts {
    int64_t allocations = 0;
    int64_t frees = 0;
};

// The heap calls of the calling thread since it started.
HeapCounts ThreadHeapCounts();

// The heap calls made on this thread between construction and Delta().
class HeapCounter {
public:
    HeapCounter() : m_start(ThreadHeapCounts()) {}
    HeapCounts Delta() const {
        HeapCounts now = ThreadHeapCounts();
        return {now.allocations - m_start.allocations, now.frees - m_start.frees};
    }

private:
    HeapCounts m_start;
};

}  // namespace vtl::test
