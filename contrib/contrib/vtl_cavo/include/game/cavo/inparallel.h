// Work spread over a few threads for a moment: the commit's renames, a table's many lookups.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace cavo {

// Runs work(i) for every i below count on up to `threads` threads, this one among them (fewer when the
// system refuses more), and returns once every call has.
template <class Work>
void InParallel(size_t count, size_t threads, Work work) {
    std::atomic<size_t> next{0};
    const auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads && t < count; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // the threads there are do the work
        }
    }
    run();
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace cavo
