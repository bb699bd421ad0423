// Building, running and releasing a one-shot action from a warm free list, and from the heap, beside
// std::function holding the same capture (too large for its inline storage, so it allocates too).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

#include "vtl/action.h"
#include "vtl/action_free_list.h"

namespace {

struct Capture {
    uint64_t a, b, c, d;
};

void BM_StdFunction(benchmark::State& state) {
    Capture capture{1, 2, 3, 4};
    uint64_t sum = 0;
    for (auto _ : state) {
        std::function<void()> fn([capture, &sum] { sum += capture.a + capture.d; });
        fn();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StdFunction);

void BM_HeapAction(benchmark::State& state) {
    Capture capture{1, 2, 3, 4};
    uint64_t sum = 0;
    for (auto _ : state) {
        vtl::Action action([capture, &sum] { sum += capture.a + capture.d; });
        action.Invoke();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_HeapAction);

void BM_FreeListAction(benchmark::State& state) {
    auto list = qmr::make_intrusive<vtl::ActionFreeList<2>>();
    Capture capture{1, 2, 3, 4};
    uint64_t sum = 0;
    for (auto _ : state) {
        vtl::Action action = vtl::MakeAction(list, [capture, &sum] { sum += capture.a + capture.d; });
        action.Invoke();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FreeListAction);

}  // namespace

BENCHMARK_MAIN();
