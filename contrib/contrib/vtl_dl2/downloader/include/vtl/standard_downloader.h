// The public entrance of the downloader: the interface vtl::Downloader that its users program against, the
// listener of server and stall events, and the standard downloader front with its creation parameters.
//
// Usage: create a network, have some thread drive its dispatcher, fill StandardDownloader::Params (defaults,
// then network and protocols, PROTOCOL_HTTP | PROTOCOL_HTTPS), call Create, make server sets and add servers,
// request downloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vtl/action.h"
#include "vtl/dispatcher.h"
#include "vtl/download_request.h"
#include "vtl/download_result.h"
#include "vtl/download_server_set.h"
#include "vtl/download_sink.h"
#include "vtl/fetch.h"
#include "vtl/net_address.h"
#include "vtl/proxy_info.h"
#include "vtl/standard_countermeasure.h"

namespace vtl {

class StandardDownloaderImpl;

// What GetStatistics reports for all downloads of one downloader.
struct DownloadStatistics {
    double averageThroughput = 0.0;  // bytes per second over the whole measured time
    double currentThroughput = 0.0;  // bytes per second, smoothed
    uint64_t totalBytes = 0;
};

struct ServerCounts {
    uint32_t numServers = 0;  // servers of all sets
    uint32_t numHosts = 0;    // hosts of those servers
};

// Told of server and stall events, always on the network thread.
class DownloadListener : public std::enable_shared_from_this<DownloadListener> {
public:
    virtual ~DownloadListener() = default;
    // Adding a server to a set failed with error.
    virtual void OnServerError(const DownloadServerInfo& server, uint32_t error) = 0;
    // Every server of every set is resolved.
    virtual void OnServersReady(const ServerCounts& counts) = 0;
    // All running fetches have been stalled for duration nanoseconds; repeated on every tick of the stall.
    virtual void OnStall(const uint64_t& duration) = 0;
    virtual void OnStallEnd() = 0;
};

class Downloader {
public:
    virtual ~Downloader() = default;
    // Registers or replaces the fetcher of a URL scheme (compared case-sensitively).
    virtual void SetFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) = 0;
    virtual void AddListener(std::shared_ptr<DownloadListener> listener) = 0;
    // Null means "default"; an existing set of that name is returned.
    virtual std::shared_ptr<DownloadServerSet> CreateServerSet(const char* name) = 0;
    // Any thread. Calls sink->Init before it returns; every later sink call, the write of *result and the
    // completion run on the network thread, in that order. sink and result stay valid until the completion
    // has run.
    virtual uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                              Action&& completion) = 0;
    virtual void Cancel(uint64_t downloadId) = 0;
    // name must not be null (no "default" here).
    virtual void CancelServerSet(const char* name) = 0;
    virtual void GetStatistics(DownloadStatistics* out) = 0;
    virtual void ResetStatistics() = 0;
    // The bytes that the host at source delivered for request proved wrong when their user checked them
    // after the download: the host is penalised as for a protocol error, so that the request's next attempt
    // goes to another host while there is one. Any thread; nothing for a downloader without hosts.
    virtual void ReportBadContent(const DownloadRequest& request, const NetAddress& source) {
        (void)request, (void)source;
    }
    // Cancels every download, then shuts the fetchers down one after another and runs completion; false
    // when the network no longer takes work (completion is then dropped without running).
    virtual bool Shutdown(Action&& completion) = 0;
    virtual void Shutdown() = 0;
};

class StandardDownloader : public Downloader,
                           public std::enable_shared_from_this<Downloader>,
                           public IStandardCountermeasure {
public:
    // The fetchers of Params::protocols, one bit each.
    enum Protocol : uint32_t {
        PROTOCOL_HTTP = 1,   // "http"
        PROTOCOL_HTTPS = 2,  // "https" over a TLS network
    };

    struct Params {
        Params();  // the defaults; statFile from "DL2_STAT_FILE" at this moment

        ProxyInfoService* proxyInfoService = nullptr;  // null: Create builds one
        bool noProxyInfoService = false;
        Network* network = nullptr;  // required; owned by a std::shared_ptr
        uint32_t protocols = 0;      // Protocol bits
        uint32_t eventAnalyzerParam = 0;
        int64_t updateInterval = 1'000'000'000;  // at least 10 ms
        uint32_t raceWinBytes = 16384;
        int64_t startSoftTimeout = 5'000'000'000;
        int64_t startHardTimeout = 15'000'000'000;
        int64_t dataSoftTimeout = 3'000'000'000;
        int64_t dataHardTimeout = 30'000'000'000;
        double serverErrorPenalty = 10.0;
        double protocolErrorPenalty = 2.0;
        double notFoundPenalty = 5.0;
        double networkErrorPenalty = 1.0;
        int64_t notFoundRetryDelay = 10'000'000'000;
        int64_t fetchEndDelay = 10'000'000'000;
        uint32_t serverSetCount = 3;
        int64_t serverSetPeriod = 86'400'000'000'000;
        uint32_t maxHostsPerDownload = 2;  // at most 4
        uint32_t maxFetchAttempts = 5;
        uint32_t maxFetchAttemptsPerHost = 5;
        int64_t stallNotifyDelay = 5'000'000'000;
        bool proxyBypass = false;
        int64_t hostUpdateInterval = 300'000'000'000;  // 0: no periodic host update
        int64_t serverSetDurations[3] = {5'000'000'000, 120'000'000'000, 900'000'000'000};
        DownloadListener* listener = nullptr;  // the downloader takes ownership
        // Null for none. Not honoured when the process runs as administrator; never followed through a
        // symbolic link.
        const char* statFile = nullptr;
        // The steady clock of the downloader's times; it must be the clock of the network's timer service.
        // Null: the system's steady clock.
        SteadyClock clock;
        // Trusted roots of the "https" fetcher's TLS network (empty: the system's store).
        const char* caFile = nullptr;
        const char* caDir = nullptr;
    };

    // DOWNLOAD_OK with *out set; DOWNLOAD_ERR_INVALID_ARGUMENT without a network, DOWNLOAD_ERR_FAILURE when a
    // fetcher or the TLS network cannot be made (out untouched then).
    static DownloadResult Create(std::shared_ptr<Downloader>* out, const Params& params);

    StandardDownloader() = default;
    ~StandardDownloader() override;

    void SetFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) override;
    void AddListener(std::shared_ptr<DownloadListener> listener) override;
    std::shared_ptr<DownloadServerSet> CreateServerSet(const char* name) override;
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                      Action&& completion) override;
    void Cancel(uint64_t downloadId) override;
    void CancelServerSet(const char* name) override;
    void GetStatistics(DownloadStatistics* out) override;
    void ResetStatistics() override;
    void ReportBadContent(const DownloadRequest& request, const NetAddress& source) override;
    bool Shutdown(Action&& completion) override;
    void Shutdown() override;
    void EnableTierTwoNoCacheMethod(const std::string& path) override;

    // For tests: the working object.
    const std::shared_ptr<StandardDownloaderImpl>& Impl() const { return m_impl; }

private:
    friend class StandardDownloaderImpl;
    std::shared_ptr<StandardDownloaderImpl> m_impl;
};

}  // namespace vtl
