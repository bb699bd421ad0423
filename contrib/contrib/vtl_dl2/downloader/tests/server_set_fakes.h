// Fakes for the server set tests: a dispatcher that runs posted actions when the test says so, a resolver
// and a proxy lookup that answer when the test says so, a downloader owner and a fetcher.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtl/dispatcher.h"
#include "vtl/download_server_set.h"
#include "vtl/fetch.h"
#include "vtl/net_address_text.h"
#include "vtl/resolver.h"

namespace vtl::testing {

class FakeDispatcher : public Dispatcher {
public:
    bool Poll() override {
        if (m_queue.empty()) return false;
        Action action = std::move(m_queue.front());
        m_queue.pop_front();
        action.Invoke();
        return true;
    }
    bool RunOne() override { return Poll(); }
    void Stop() override {
        m_stopped = true;
        m_queue.clear();
    }
    void StopAndWait() override { Stop(); }
    bool Post(Action&& action) override {
        if (m_stopped) return false;
        m_queue.push_back(std::move(action));
        return true;
    }
    void RunAll() {
        while (Poll()) {
        }
    }
    size_t Queued() const { return m_queue.size(); }

private:
    std::deque<Action> m_queue;
    bool m_stopped = false;
};

// Keeps each lookup until Answer, which writes the results and posts the completion, as the real resolver
// does towards its completion dispatcher.
class FakeResolver : public NetworkResolver {
public:
    struct Lookup {
        ResolveRequest request;
        std::list<ResolvedAddress>* results;
        NetError* result;
        Action completion;
    };

    explicit FakeResolver(std::shared_ptr<Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {}
    void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) override { m_dispatcher = dispatcher; }
    void Resolve(const ResolveRequest& request, std::list<ResolvedAddress>* results, NetError* result,
                 Action&& completion) override {
        lookups.push_back({request, results, result, std::move(completion)});
    }
    void Stop() override {}
    void StopAndWait() override {}

    void Answer(size_t index, const std::vector<NetAddress>& addresses, NetError error = NET_OK) {
        Lookup& lookup = lookups.at(index);
        for (const NetAddress& address : addresses) lookup.results->push_back({address, ""});
        *lookup.result = error;
        m_dispatcher->Post(std::move(lookup.completion));
    }

    std::vector<Lookup> lookups;

private:
    std::shared_ptr<Dispatcher> m_dispatcher;
};

class FakeProxyLookup : public ProxyInfoService {
public:
    struct Lookup {
        URL url;
        ProxyInfo* info;
        FetchResult* result;
        Action done;
    };

    explicit FakeProxyLookup(std::shared_ptr<Dispatcher> dispatcher) : m_dispatcher(std::move(dispatcher)) {}
    void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action&& done) override {
        lookups.push_back({url, info, result, std::move(done)});
    }
    void Stop() override {}
    void StopAndWait() override {}
    void Answer(size_t index, const std::vector<NetAddress>& addresses, FetchResult result = FETCH_OK) {
        Lookup& lookup = lookups.at(index);
        lookup.info->url = lookup.url;
        lookup.info->proxies.assign(addresses.begin(), addresses.end());
        *lookup.result = result;
        m_dispatcher->Post(std::move(lookup.done));
    }

    std::vector<Lookup> lookups;

private:
    std::shared_ptr<Dispatcher> m_dispatcher;
};

class FakeFetcher : public Fetcher {
public:
    uint64_t Fetch(const FetchRequest&, FetchSink*, FetchResult&, Action&&) override { return 0; }
    FetchResult Cancel(uint64_t) override { return FETCH_OK; }
    bool Shutdown(const Action&) override { return true; }
    void Shutdown() override {}
    const void* GetParams() const override { return nullptr; }
};

// Callable from any thread, like the downloader it stands for; tests read its records once work has ended.
class FakeOwner : public DownloadServerSetOwner {
public:
    Settings GetServerSetSettings() override { return settings; }
    std::shared_ptr<Fetcher> GetFetcher(const char* scheme) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        askedSchemes.push_back(scheme);
        auto it = fetchers.find(scheme);
        return it == fetchers.end() ? nullptr : it->second;
    }
    void ClearServersResolved() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++clears;
    }
    void OnServerResolved(const qmr::intrusive_ptr<detail::DlServerInfo>& server,
                          DownloadResult result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        resolved.push_back({server.get(), result});
    }

    Settings settings;
    std::map<std::string, std::shared_ptr<Fetcher>> fetchers;
    std::vector<std::string> askedSchemes;
    int clears = 0;
    std::vector<std::pair<detail::DlServerInfo*, DownloadResult>> resolved;

private:
    std::mutex m_mutex;
};

// The part of an analytic event after its head ("level=...|subsystem=...[|source=...|line=...]").
inline std::string EventBody(const std::string& text, const char* first) {
    size_t at = text.find(first);
    return at == std::string::npos ? std::string() : text.substr(at);
}

inline DownloadServerInfo ServerInfo(const char* url) {
    DownloadServerInfo info;
    info.url = URL(url);
    info.ApplyURLOptions();
    return info;
}

// Waits (up to 20 s) until every server of a standard downloader's set has finished its first resolution. A
// download starts on the first host known and may use up its attempts there before another one is: a test
// of how the downloader chooses among hosts needs them all known first.
inline bool WaitUntilResolved(const std::shared_ptr<DownloadServerSet>& set) {
    auto* standard = static_cast<StandardDownloadServerSet*>(set.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!standard->IsResolved()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vtl::testing
