// Replaces the global operator new and delete of the test executable with counting forms over malloc.
#include "counting_allocator.h"

#include <cstdlib>
#include <new>

namespace {
// Being per thread, the counters need no atomics and other threads' heap calls never disturb a
// reading; a block freed on another thread is counted there.
thread_local int64_t t_allocations = 0;
thread_local int64_t t_frees = 0;

void* CountedAllocate(std::size_t size) {
    ++t_allocations;
    // malloc may answer a zero size with null, which the throwing operator new would take for
    // exhaustion, so one byte is requested instead.
    return std::malloc(size ? size : 1);
}

void CountedFree(void* p) noexcept {
    // Deleting null releases nothing, so it must not raise the count.
    if (!p) return;
    ++t_frees;
    std::free(p);
}
}  // namespace

namespace vtl::test {
HeapCounts ThreadHeapCounts() { return {t_allocations, t_frees}; }
}  // namespace vtl::test

void* operator new(std::size_t size) {
    if (void* p = CountedAllocate(size)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
