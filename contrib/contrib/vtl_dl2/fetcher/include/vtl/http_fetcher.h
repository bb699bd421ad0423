// vtl::HTTPFetcher: the HTTP/1.1 fetcher that the downloader registers for "http" (over the plain network)
// and "https" (over a TLS network). It resolves hosts, keeps connections alive, pipelines small requests,
// follows redirects and streams every body to its fetch sink on the network thread.
#pragma once

#include <cstdint>
#include <memory>

#include "vtl/dispatcher.h"
#include "vtl/fetch.h"
#include "vtl/network.h"

namespace vtl {

class HTTPFetcherImpl;

class HTTPFetcher : public Fetcher {
public:
    struct Params {
        Params();
        uint32_t maxConnectionsPerHost = 2;  // a host that is not a proxy
        uint32_t maxConnections = 10;        // a proxy host, and the bound of new connections per pass
        // Must be owned by a std::shared_ptr (std::bad_weak_ptr otherwise). A TLS network serves https.
        Network* network = nullptr;
        bool keepAlive = true;
        int64_t reuseTimeout = 500'000'000;  // ns a connection may stay idle
        uint32_t pipelineMaxBytes = 4096;    // response bytes still due on a connection that takes another
        uint32_t pipelineMaxRequests = 3;    // requests already on a connection that takes another
        int64_t updateInterval = 1'000'000'000;
        int64_t connectTimeout = 2'000'000'000;
        uint32_t maxConnectAttempts = 2;
        // The statistics file: "DL2_HTTP_STAT_FILE" when the record is made; null for none.
        const char* statFile = nullptr;
        // The steady clock of time-outs, idle times and the periodic update's timer; it must be the clock of
        // the network's timer service. Null: the system's steady clock (the network's default).
        SteadyClock clock;
    };

    // Always 0; the fetcher takes a shared reference to params.network.
    static int Create(std::shared_ptr<Fetcher>* fetcher, const Params& params);

    explicit HTTPFetcher(std::shared_ptr<HTTPFetcherImpl> impl) : m_impl(std::move(impl)) {}
    ~HTTPFetcher() override;

    // On the network thread. Calls the sink's Init before it returns; every other sink call comes later.
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult& result,
                   Action&& completion) override;
    // Any thread: posts the cancellation and returns FETCH_OK.
    FetchResult Cancel(uint64_t fetchId) override;
    void Hold(uint64_t fetchId, bool hold) override;
    // Any thread: posts the shutdown and then the completion (which runs also when the fetcher is gone by
    // then); false when the network no longer takes actions.
    bool Shutdown(const Action& completion) override;
    void Shutdown() override;
    const void* GetParams() const override;

    // For tests: the working object.
    const std::shared_ptr<HTTPFetcherImpl>& Impl() const { return m_impl; }

private:
    std::shared_ptr<HTTPFetcherImpl> m_impl;
};

}  // namespace vtl
