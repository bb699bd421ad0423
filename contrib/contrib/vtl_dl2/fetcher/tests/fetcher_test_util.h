// Helpers of the HTTP fetcher's tests: a network driven by a thread of its own with a fetcher on it, and a
// sink that records what the fetcher tells it. Lines and events are captured with vtltest::DiagCapture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "vtl/http_fetcher.h"
#include "vtl/http_fetcher_impl.h"
#include "vtl/network.h"

namespace fetchtest {

// What a sink saw of one fetch.
struct Record {
    std::vector<std::string> events;  // "init", "issue", "begin", "content", "end"
    std::vector<vtl::FetchResource> issued;
    vtl::FetchResource begun;
    std::string data;
    uint64_t firstContentOffset = UINT64_MAX;
    bool contiguous = true;
    uint32_t largestContent = 0;  // the longest single delivery
    vtl::FetchResult end = vtl::FETCH_ERR_UNKNOWN_ID;
    vtl::FetchResult completionResult = vtl::FETCH_ERR_UNKNOWN_ID;
    int completions = 0;
    bool destroyed = false;
};

// Records one fetch; optionally shares an event log with other sinks to show their interleaving.
class RecordingSink : public vtl::FetchSink {
public:
    explicit RecordingSink(std::vector<std::string>* shared = nullptr, std::string tag = "")
        : m_shared(shared), m_tag(std::move(tag)) {}
    // The fetcher lets go of its reference on the network thread, possibly just after the completion ran.
    ~RecordingSink() override {
        std::unique_lock lock(m_mutex);
        if (m_record.events.empty()) return;  // never handed to a fetcher
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_record.destroyed; }))
            ADD_FAILURE() << "the fetcher still holds the sink";
    }

    void Init(uint64_t, const vtl::FetchRequest&) override { Note("init"); }
    void Issue(uint64_t, const vtl::FetchResource& resource) override {
        std::lock_guard lock(m_mutex);
        m_record.issued.push_back(resource);
        NoteLocked("issue");
    }
    bool Begin(uint64_t, const vtl::FetchResource& resource) override {
        std::lock_guard lock(m_mutex);
        m_record.begun = resource;
        NoteLocked("begin");
        return acceptBegin;
    }
    bool Content(uint64_t, const void* data, uint64_t offset, uint32_t size) override {
        std::lock_guard lock(m_mutex);
        if (m_record.firstContentOffset == UINT64_MAX)
            m_record.firstContentOffset = offset;
        else if (offset != m_nextOffset)
            m_record.contiguous = false;
        m_nextOffset = offset + size;
        m_record.largestContent = std::max(m_record.largestContent, size);
        m_record.data.append(static_cast<const char*>(data), size);
        if (m_record.events.empty() || m_record.events.back() != "content") NoteLocked("content");
        return rejectContentAfter == UINT64_MAX || m_record.data.size() < rejectContentAfter;
    }
    void End(uint64_t, vtl::FetchResult result) override {
        {
            std::lock_guard lock(m_mutex);
            m_record.end = result;
            NoteLocked("end");
        }
        m_changed.notify_all();
    }
    void Destroy() override {
        std::lock_guard lock(m_mutex);
        m_record.destroyed = true;
        m_changed.notify_all();  // under the lock: the waiting destructor may free the object right after
    }

    void Completed(vtl::FetchResult result) {
        {
            std::lock_guard lock(m_mutex);
            m_record.completionResult = result;
            ++m_record.completions;
        }
        m_changed.notify_all();
    }

    // Waits until the completion has run (20 s at most) and returns what was recorded.
    Record Wait() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_record.completions > 0; }))
            throw std::runtime_error("the fetch did not end");
        return m_record;
    }
    Record Snapshot() {
        std::lock_guard lock(m_mutex);
        return m_record;
    }

    bool acceptBegin = true;
    uint64_t rejectContentAfter = UINT64_MAX;
    vtl::FetchResult result = vtl::FETCH_ERR_UNKNOWN_ID;  // the variable the completion reports through

private:
    void Note(const char* what) {
        std::lock_guard lock(m_mutex);
        NoteLocked(what);
    }
    void NoteLocked(const char* what) {
        m_record.events.push_back(what);
        if (m_shared) m_shared->push_back(m_tag + what);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Record m_record;
    uint64_t m_nextOffset = 0;
    std::vector<std::string>* m_shared;  // written on the network thread only
    std::string m_tag;
};

// Starts a fetch of request (on the network thread) into sink and returns its fetch ID.
inline uint64_t StartFetch(nettest::NetworkThread& thread, vtl::Fetcher& fetcher,
                           const vtl::FetchRequest& request, RecordingSink& sink) {
    uint64_t id = 0;
    thread.Run([&] {
        id =
            fetcher.Fetch(request, &sink, sink.result, vtl::Action([&sink] { sink.Completed(sink.result); }));
    });
    return id;
}

// A network whose dispatcher runs on a thread of its own, and an HTTP fetcher over it. The fetcher is made
// and released on the network thread.
class FetcherThread {
public:
    explicit FetcherThread(vtl::HTTPFetcher::Params params = {}, vtl::StandardNetwork::Params netParams = {})
        : m_thread(netParams) {
        params.network = &m_thread.Net();
        Run([&] { vtl::HTTPFetcher::Create(&m_fetcher, params); });
    }
    ~FetcherThread() { ReleaseFetcher(); }

    vtl::Network& Net() { return m_thread.Net(); }
    vtl::Fetcher& Fetcher() { return *m_fetcher; }
    vtl::HTTPFetcherImpl& Impl() { return *static_cast<vtl::HTTPFetcher&>(*m_fetcher).Impl(); }
    void ReleaseFetcher() {
        Run([&] { m_fetcher.reset(); });
    }

    // Runs fn on the network thread and waits for it.
    void Run(const std::function<void()>& fn) { m_thread.Run(fn); }

    uint64_t Start(const vtl::FetchRequest& request, RecordingSink& sink) {
        return StartFetch(m_thread, *m_fetcher, request, sink);
    }
    Record Fetch(const vtl::FetchRequest& request) {
        RecordingSink sink;
        Start(request, sink);
        return sink.Wait();
    }

private:
    nettest::NetworkThread m_thread;
    std::shared_ptr<vtl::Fetcher> m_fetcher;
};

inline vtl::FetchRequest Get(const std::string& url, uint64_t offset = 0, uint64_t size = UINT64_MAX) {
    vtl::FetchRequest request;
    request.type = vtl::FETCH_REQ_GET;
    request.resource.url = vtl::URL(url);
    request.resource.offset = offset;
    request.resource.size = size;
    return request;
}

inline vtl::FetchRequest Head(const std::string& url) {
    vtl::FetchRequest request = Get(url);
    request.type = vtl::FETCH_REQ_SIZE;
    return request;
}

}  // namespace fetchtest
