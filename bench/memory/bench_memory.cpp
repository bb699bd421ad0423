// Allocate/free through the memory chain beside glibc malloc/free in the same run, over a fixed
// mix of sizes from 16 bytes to 64 KiB, single-threaded and with 4 and 16 threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "base/Memory.h"

namespace {

constexpr int kLive = 64;  // blocks kept alive at once, so frees are not all of the last block

std::vector<uint64_t> Sizes() {
    std::vector<uint64_t> sizes;
    uint32_t state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1664525u + 1013904223u;
        // Log-uniform from 16 B (2^4) to 64 KiB (2^16).
        const int shift = 4 + static_cast<int>((state >> 8) % 13);
        const uint64_t low = uint64_t{1} << shift;
        sizes.push_back(low + (state >> 20) % low);
    }
    for (auto& size : sizes) size = size > 65536 ? 65536 : size;
    return sizes;
}

template <typename Alloc, typename Release>
void Run(benchmark::State& state, Alloc alloc, Release release) {
    static const std::vector<uint64_t> sizes = Sizes();
    void* live[kLive] = {};
    size_t next = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        const size_t slot = next % kLive;
        release(live[slot]);
        live[slot] = alloc(sizes[next % sizes.size()]);
        static_cast<char*>(live[slot])[0] = 1;
        benchmark::DoNotOptimize(live[slot]);
        ++next;
    }
    for (void* block : live) release(block);
    state.SetItemsProcessed(state.iterations());
}

void Chain(benchmark::State& state) {
    Run(
        state, [](uint64_t size) { return Quillmar::Memory::Allocate(size); },
        [](void* block) { Quillmar::Memory::Free(block); });
}

void Malloc(benchmark::State& state) {
    Run(
        state, [](uint64_t size) { return std::malloc(size); }, [](void* block) { std::free(block); });
}

}  // namespace

BENCHMARK(Malloc)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(Chain)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
