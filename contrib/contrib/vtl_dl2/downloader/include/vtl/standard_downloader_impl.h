// vtl::StandardDownloaderImpl: the working half of the standard downloader. It keeps the fetchers by scheme,
// the listeners, the server sets and the active, pending and retired downloads; it plans the fetches of each
// download (host selection, time-outs, racing, attempt limits) and runs the periodic update.
//
// Threads and locks:
//   - m_mutex guards m_fetchers, m_listeners, m_serverSets, m_canceledServerSets (and is held while the
//     sets are walked);
//   - m_statsMutex guards m_throughput, m_lastSampleTime and m_bytesSinceSample;
//   - the two are never held together; a server set's own mutex may be taken under m_mutex;
//   - m_nextDownloadId, m_pendingTimers, m_serverSetsReady and m_dispatcherThreadId are atomic;
//   - everything else (the three download lists, stall and host-update state, the tier-two table,
//     m_fallbackCalls) belongs to the network thread.
//   Posted actions and timers hold weak references only; the sets hold weak references to the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action_free_list.h"
#include "vtl/active_download.h"
#include "vtl/dispatcher.h"
#include "vtl/download_server_set.h"
#include "vtl/event_analyzer.h"
#include "vtl/proxy_info.h"
#include "vtl/resolver.h"
#include "vtl/standard_downloader.h"
#include "vtl/throughput.h"

namespace vtl {

class StandardDownloaderImpl final : public DownloaderCore,
                                     public DownloadServerSetOwner,
                                     public std::enable_shared_from_this<StandardDownloaderImpl> {
public:
    using DownloadList = std::list<qmr::intrusive_ptr<ActiveDownload>>;

    // The creation parameters as the downloader uses them (durations in ns, read-only after construction).
    struct Config {
        uint32_t eventAnalyzerParam;
        int64_t updateInterval;  // at least 10 ms
        uint32_t raceWinBytes;   // also the overlap limit of racing deliveries
        int64_t startSoftTimeout, startHardTimeout;
        int64_t dataSoftTimeout, dataHardTimeout;
        double serverErrorPenalty, protocolErrorPenalty, notFoundPenalty, networkErrorPenalty;
        int64_t notFoundRetryDelay;  // memory of a host's not-found answer
        int64_t fetchEndDelay;       // memory of a range a retry host served
        uint32_t serverSetCount;
        int64_t serverSetPeriod;
        uint32_t maxHostsPerDownload;  // at most 4
        uint32_t maxFetchAttempts, maxFetchAttemptsPerHost;
        int64_t stallNotifyDelay;
        bool proxyBypass;
        int64_t hostUpdateInterval;  // 0: no periodic host update
        PenaltyBackoff::Config serverSetDurations;
    };

    // Takes over the four services (the arguments are left empty). Throws std::bad_weak_ptr when the facade
    // is not owned by a std::shared_ptr.
    StandardDownloaderImpl(StandardDownloader* facade, std::shared_ptr<Dispatcher>&& dispatcher,
                           std::shared_ptr<NetworkResolver>&& resolver,
                           std::shared_ptr<ProxyInfoService>&& proxyInfoService,
                           std::shared_ptr<TimerService>&& timerService,
                           const StandardDownloader::Params& params);
    ~StandardDownloaderImpl() override;
    StandardDownloaderImpl(const StandardDownloaderImpl&) = delete;
    StandardDownloaderImpl& operator=(const StandardDownloaderImpl&) = delete;

    // Registration and statistics, any thread.
    void SetFetcher(const char* scheme, std::shared_ptr<Fetcher>&& fetcher);
    std::shared_ptr<Fetcher> GetFetcher(const char* scheme) override;
    void AddListener(const std::shared_ptr<DownloadListener>& listener);
    std::shared_ptr<DownloadServerSet> CreateServerSet(const char* name);
    void GetStatistics(DownloadStatistics* out);
    void ResetStatistics();
    // Network thread (called by the event analyzer).
    void EnableTierTwoNoCacheMethod(const std::string& path);

    // Requests, any thread; the work runs on the network thread.
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                      Action&& completion);
    void Cancel(uint64_t id);
    void CancelServerSet(const char* name);
    void ReportBadContent(const DownloadRequest& request, const NetAddress& source);
    bool Shutdown(Action&& completion);
    void Shutdown();

    // Network thread: what the posted actions run.
    void StartDownload(const qmr::intrusive_ptr<ActiveDownload>& download) override;
    void CancelDownload(uint64_t downloadId) override;
    void ResumeDownload(uint64_t downloadId) override;
    void CancelServerSetDownloads(const std::string& name) override;
    // The hosts of set name at source: the protocol-error penalty and a broken record of range.
    void PenalizeBadContent(const std::string& name, detail::DlFailedRange range, const NetAddress& source);
    void DoShutdown(Action&& completion) override;
    void TakeArmedUpdate() override;

    // Scheduling, network thread.
    void UpdateDownload(ActiveDownload& download, int64_t now, bool& stalled) override;
    void StartFetches(ActiveDownload& download, int64_t now);
    // A begun fetch's own rate far below what its download needs, with more left than that rate brings soon.
    bool IsSlow(ActiveDownload& download, const ActiveFetch& fetch, int64_t now);
    // A host of the download's set beside fetch's own that has no measured rate yet (and lost no race).
    bool HasUnmeasuredHost(ActiveDownload& download, const ActiveFetch& fetch);
    // The steps of UpdateDownload: one pass over the download's fetches, each judged by what it waits for
    // (its start, or its next bytes), then what the pass found acted on.
    struct FetchPass;
    enum class FetchState { FLOWING, STALLED, CANCELED };
    void ExamineFetch(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass);
    FetchState ExamineStart(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass);
    FetchState ExamineData(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass);
    void JudgeRate(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass);
    // what: the wait that timed out, for the log.
    void CancelTimedOut(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass, const char* what);
    void ActOnPass(ActiveDownload& download, const FetchPass& pass);
    // The steps of StartFetches on one round's hosts and limits.
    struct FetchRound;
    void ShareThroughput(StandardDownloadServerSet& set, ActiveDownload& download, FetchRound& round);
    void ParkWithoutHosts(ActiveDownload& download);
    bool WithinAttemptLimit(ActiveDownload& download, FetchRound& round);
    bool MakeFetchRequest(ActiveDownload& download, const FetchRound& round, DownloaderFetchRequest* out);
    void LaunchFetches(ActiveDownload& download, FetchRound& round, DownloaderFetchRequest& fetchRequest);
    // hosts has room for 4; on DOWNLOAD_OK *numHosts <= *numHostsAvailable.
    DownloadResult SelectHosts(StandardDownloadServerSet& set, ActiveDownload& download, int64_t now,
                               detail::DlHostInfo** hosts, uint32_t* numHosts, uint32_t* numHostsAvailable);

    // Periodic update, network thread (ScheduleUpdate also from Create).
    void ScheduleUpdate();
    void Update() override;
    void StartPendingDownloads() override;
    bool HasPendingDownloads() const override { return !m_pendingDownloads.empty(); }
    void SampleThroughput(int64_t now);
    // Asserts that each host's numFetch counts the listed fetches that use it.
    void CheckFetchCounts() override;
    void WriteStatFile();

    // What the records call.
    const ActiveDownloadSettings& GetActiveDownloadSettings() const override { return m_recordSettings; }
    int64_t Now() override { return m_clock(); }
    std::thread::id GetDispatcherThreadId() override { return m_dispatcherThreadId.load(); }
    bool PostToNetwork(Action&& action) override;
    // Posts the action that records the network thread's id as soon as that thread runs it.
    void RecordDispatcherThread();
    void RemoveActiveDownload(ActiveDownload* download) override;
    void AddRetiredDownload(ActiveDownload* download) override;
    size_t RemoveRetiredDownload(ActiveDownload* download) override;
    void AddDownloadBytes(uint32_t bytes, int64_t now) override;
    void OnRetryDownloadEvent(StandardEventAnalyzer::Event& event, bool hasFallbackServers) override;

    // DownloadServerSetOwner.
    Settings GetServerSetSettings() override;
    void ClearServersResolved() override;
    void OnServerResolved(const qmr::intrusive_ptr<detail::DlServerInfo>& server,
                          DownloadResult result) override;

    // Fails an assertion when called off the network thread once the first update tick has recorded it.
    void CheckThread() const;

    const Config& GetConfig() const { return m_config; }
    // For tests (network thread).
    const DownloadList& ActiveDownloads() const { return m_activeDownloads; }
    const DownloadList& PendingDownloads() const { return m_pendingDownloads; }
    const DownloadList& RetiredDownloads() const { return m_retiredDownloads; }
    uint64_t FallbackCalls() const { return m_fallbackCalls; }
    // The forced fetch flags of a resource path (0 when none).
    uint32_t TierTwoFlags(const std::string& path) const;
    int32_t PendingTimers() const { return m_pendingTimers.load(); }
    size_t NumListeners();
    size_t NumFetchers();
    int64_t LastHostUpdate() const { return m_lastHostUpdate; }
    const std::shared_ptr<ProxyInfoService>& GetProxyInfoService() const { return m_proxyInfoService; }

private:
    void OnServerAdded(const qmr::intrusive_ptr<detail::DlServerInfo>& server, uint32_t error);
    // Fail with result, then cancel the fetches not yet canceled.
    void FinishAndCancel(ActiveDownload& download, DownloadResult result);
    void PostRejected(uint64_t id, DownloadSink* sink, DownloadResult* result, Action&& completion);
    std::vector<std::shared_ptr<StandardDownloadServerSet>> CopyServerSets();
    std::vector<std::shared_ptr<DownloadListener>> CopyListeners();
    void WriteFallbackSummary();
    // Lets go of the canceled sets that no listed download refers to any more.
    void ReleaseCanceledServerSets();
    void LogCancelError(uint64_t fetchId, FetchResult result);

    mutable std::mutex m_mutex;
    std::weak_ptr<Downloader> m_downloader;
    StandardDownloader* const m_facade;
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<ProxyInfoService> m_proxyInfoService;
    std::shared_ptr<TimerService> m_timerService;
    qmr::intrusive_ptr<ActiveDownloadContainer> m_container;
    const SteadyClock m_clock;
    const Config m_config;
    const ActiveDownloadSettings m_recordSettings;
    std::vector<std::shared_ptr<DownloadListener>> m_listeners;
    std::string m_statFile;  // empty: none
    struct FetcherEntry {
        std::string scheme;
        std::shared_ptr<Fetcher> fetcher;
    };
    std::vector<FetcherEntry> m_fetchers;
    std::vector<std::shared_ptr<StandardDownloadServerSet>> m_serverSets;
    // Canceled sets, kept until no listed download refers to them (network thread).
    std::vector<std::shared_ptr<StandardDownloadServerSet>> m_canceledServerSets;
    std::atomic<bool> m_serverSetsReady{false};
    DownloadList m_activeDownloads;
    DownloadList m_pendingDownloads;
    DownloadList m_retiredDownloads;
    std::atomic<uint64_t> m_nextDownloadId{1};

    std::mutex m_statsMutex;
    ThroughputMeter m_throughput;
    int64_t m_lastSampleTime = 0;
    uint64_t m_bytesSinceSample = 0;

    int64_t m_stallStart = 0;
    bool m_stallNotified = false;
    std::atomic<int32_t> m_pendingTimers{0};
    int64_t m_lastHostUpdate = 0;
    qmr::intrusive_ptr<ActionFreeList<2>> m_timerActionFreeList;
    std::atomic<std::thread::id> m_dispatcherThreadId{};
    StandardEventAnalyzer m_eventAnalyzer;
    std::map<std::string, uint32_t> m_tierTwoPaths;
    uint64_t m_fallbackCalls = 0;
};

}  // namespace vtl
