// Fakes for the downloader core tests: a network over a manual dispatcher and timer service on a fake
// clock, a fetcher that keeps each fetch for the test to drive, a recording download listener.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_set_fakes.h"
#include "testkit/fake_clock.h"
#include "vtl/active_download.h"
#include "vtl/download_sink.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"
#include "vtl/standard_downloader.h"
#include "vtl/standard_downloader_impl.h"

namespace vtl::testing::core {

// Timers fire when the test advances the clock: each due action is posted to the dispatcher.
class FakeTimerService : public TimerService {
public:
    FakeTimerService(testkit::FakeClock* clock, std::shared_ptr<Dispatcher> dispatcher)
        : m_clock(clock), m_dispatcher(std::move(dispatcher)) {}
    // Only stores the action. The deadline is an absolute time on the fake clock, not a delay,
    // because Fire compares it with m_clock->Now().
    void AddTimer(const int64_t& deadline, Action&& action) override {
        timers.push_back({deadline, std::move(action)});
    }
    // Pending timers survive a stop, so a later Fire still posts those that are due.
    void Stop() override {}
    void StopAndWait() override {}

    // Posts every action whose deadline has come, earliest first.
    void Fire() {
        // The sort is stable, so timers with equal deadlines are posted in the order they were
        // added. With deadlines 30, 10, 10 and the clock at 10, the two tens are posted in that
        // order and 30 stays.
        std::stable_sort(timers.begin(), timers.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        while (!timers.empty() && timers.front().first <= m_clock->Now()) {
            // The action is moved out and its entry erased before Post, so a timer added from
            // inside that call cannot disturb the entry being handled.
            Action action = std::move(timers.front().second);
            timers.erase(timers.begin());
            m_dispatcher->Post(std::move(action));
        }
    }

    std::vector<std::pair<int64_t, Action>> timers;

private:
    // Not owned: the clock has to outlive this service.
    testkit::FakeClock* m_clock;
    std::shared_ptr<Dispatcher> m_dispatcher;
};

class FakeNetwork : public Network {
public:
    explicit FakeNetwork(testkit::FakeClock* clock)
        : dispatcher(std::make_shared<FakeDispatcher>()),
          resolver(std::make_shared<FakeResolver>(dispatcher)),
          timers(std::make_shared<FakeTimerService>(clock, dispatcher)) {}
    // Connections and acceptors are refused and the output pointer is left untouched, so the
    // fetcher has to be a fake as well.
    NetError CreateConnection(std::shared_ptr<NetworkConnection>*, const NetAddress&, const char*) override {
        return NET_ERR_FAILURE;
    }
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetAddress&) override {
        return NET_ERR_FAILURE;
    }
    Dispatcher* GetDispatcher() override { return dispatcher.get(); }
    NetworkResolver* GetResolver() override { return resolver.get(); }
    TimerService* GetTimerService() override { return timers.get(); }
    void Stop() override { dispatcher->Stop(); }
    void StopAndWait() override { Stop(); }

    // Has to stay declared before the resolver and the timers: members are initialized in
    // declaration order, and both are built from this dispatcher.
    std::shared_ptr<FakeDispatcher> dispatcher;
    std::shared_ptr<FakeResolver> resolver;
    std::shared_ptr<FakeTimerService> timers;
};

// Keeps every fetch; the test plays the fetcher's side of the sink protocol.
class ScriptFetcher : public Fetcher {
public:
    struct Started {
        uint64_t id;
        ActiveDownload* sink;
        DownloaderFetchRequest request;
        bool ended = false;
    };

    // Both downcasts are unchecked, so callers must pass an ActiveDownload and a
    // DownloaderFetchRequest. The record is stored before Init, so the id can already be looked up
    // during that call. The reference added here is released in End. The result and the completion
    // action are ignored.
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult&, Action&&) override {
        const uint64_t id = m_nextId++;
        fetches.push_back(
            {id, static_cast<ActiveDownload*>(sink), static_cast<const DownloaderFetchRequest&>(request)});
        sink->AddRef();
        sink->Init(id, request);
        return id;
    }
    // Only notes the request. The sink hears nothing until the test calls End for this id.
    FetchResult Cancel(uint64_t fetchId) override {
        canceled.push_back(fetchId);
        return FETCH_OK;
    }
    bool Shutdown(const Action& completion) override {
        // The completion is kept, not run: the test has to invoke it from shutdowns to let a
        // shutdown finish.
        shutdowns.push_back(completion);
        return true;
    }
    void Shutdown() override {}
    const void* GetParams() const override { return &params; }

    // The id must be one that Fetch returned, since the search result is dereferenced without a
    // check.
    Started& Get(uint64_t id) {
        return *std::find_if(fetches.begin(), fetches.end(), [&](const Started& s) { return s.id == id; });
    }
    void Issue(uint64_t id) {
        Started& s = Get(id);
        s.sink->Issue(id, s.request.resource);
    }
    bool Begin(uint64_t id, uint64_t totalSize) {
        Started& s = Get(id);
        FetchResource resource = s.request.resource;
        resource.totalSize = totalSize;
        // An open-ended request gets its size from the total: offset 1000 with a total of 5000
        // gives 4000. An explicit size, or an unknown total, leaves the size alone. The total must
        // not be below the offset, or the unsigned subtraction wraps.
        if (resource.size == UINT64_MAX && totalSize != UINT64_MAX)
            resource.size = totalSize - resource.offset;
        return s.sink->Begin(id, resource);
    }
    bool Content(uint64_t id, uint64_t offset, uint32_t size) {
        // Each byte of the piece is the low eight bits of its starting offset, so a piece at 300
        // is filled with 44. The buffer lives only for this call.
        std::vector<uint8_t> data(size, static_cast<uint8_t>(offset));
        return Get(id).sink->Content(id, data.data(), offset, size);
    }
    void End(uint64_t id, FetchResult result) {
        Started& s = Get(id);
        if (s.ended) return;
        // Set before the sink is called, so a nested End for the same id returns early and the
        // reference is released once.
        s.ended = true;
        s.sink->End(id, result);
        s.sink->Release();
    }
    // Ends every fetch still running (as canceled) so that no record outlives the test.
    void EndAll() {
        // Indexing with a fresh size each round tolerates fetches added from inside End, which
        // would invalidate deque iterators, and ends those too.
        for (size_t i = 0; i < fetches.size(); ++i)
            if (!fetches[i].ended) End(fetches[i].id, FETCH_CANCELED);
    }
    bool IsCanceled(uint64_t id) const { return std::count(canceled.begin(), canceled.end(), id) != 0; }

    HTTPFetcher::Params params;
    std::deque<Started> fetches;  // references stay valid while fetches are added from inside a call
    std::vector<uint64_t> canceled;
    std::vector<Action> shutdowns;

private:
    uint64_t m_nextId = 1;
};

// Appends without locking, so the callbacks and the test's reads must not run concurrently.
class RecordingListener : public DownloadListener {
public:
    void OnServerError(const DownloadServerInfo&, uint32_t error) override { errors.push_back(error); }
    void OnServersReady(const ServerCounts& counts) override { ready.push_back(counts); }
    void OnStall(const uint64_t& duration) override { stalls.push_back(duration); }
    void OnStallEnd() override { ++stallEnds; }

    std::vector<uint32_t> errors;
    std::vector<ServerCounts> ready;
    std::vector<uint64_t> stalls;
    int stallEnds = 0;
};

}  // namespace vtl::testing::core
