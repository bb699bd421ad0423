// A fetch sink of the fetcher benchmarks: counts what arrives, keeps nothing, and tells when every fetch
// it was given has ended.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "vtl/fetch.h"

namespace benchmeasure {

class NullSink : public vtl::FetchSink {
public:
    explicit NullSink(int fetches = 1) : m_left(fetches) {}
    void Init(uint64_t, const vtl::FetchRequest&) override {}
    void Issue(uint64_t, const vtl::FetchResource&) override {}
    bool Begin(uint64_t, const vtl::FetchResource&) override { return true; }
    bool Content(uint64_t, const void*, uint64_t, uint32_t size) override {
        m_bytes += size;
        return true;
    }
    void End(uint64_t, vtl::FetchResult result) override {
        if (result != vtl::FETCH_OK) m_failed = true;
        if (--m_left == 0) m_done.set_value();
    }
    void Destroy() override {}

    // Waits for the last end (five minutes at most) and returns the bytes that arrived.
    uint64_t Wait() {
        if (m_done.get_future().wait_for(std::chrono::minutes(5)) != std::future_status::ready)
            throw std::runtime_error("the fetches did not end");
        if (m_failed) throw std::runtime_error("a fetch failed");
        return m_bytes;
    }
    uint64_t Bytes() const { return m_bytes; }

private:
    int m_left;             // network thread
    uint64_t m_bytes = 0;   // network thread; read after Wait
    bool m_failed = false;  // network thread; read after Wait
    std::promise<void> m_done;
};

}  // namespace benchmeasure
