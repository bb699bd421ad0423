// Creating and destroying small objects through a per-class free list, beside the same objects from the
// global heap: a burst that fits the static elements, and one three times larger that takes heap blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cavo/freelist.h"

namespace {

constexpr size_t kSlots = 16;

struct HeapObject {
    virtual ~HeapObject() = default;
    uint64_t state[6] = {};
};

struct PooledObject {
    CAVO_FREELIST(PooledObject, kSlots)
    virtual ~PooledObject() = default;
    uint64_t state[6] = {};
};

template <class T>
void Burst(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<T*> live(count);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) live[i] = new T;
        benchmark::DoNotOptimize(live.data());
        for (size_t i = count; i-- > 0;) delete live[i];
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_Heap(benchmark::State& state) { Burst<HeapObject>(state); }
void BM_FreeList(benchmark::State& state) { Burst<PooledObject>(state); }
BENCHMARK(BM_Heap)->Arg(kSlots)->Arg(3 * kSlots);
BENCHMARK(BM_FreeList)->Arg(kSlots)->Arg(3 * kSlots);

}  // namespace

BENCHMARK_MAIN();
