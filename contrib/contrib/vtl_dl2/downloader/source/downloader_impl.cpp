/*
 * Runs the core of the downloader: it holds the server sets, the fetchers, the listeners and the
 * lists of active, pending and retired downloads. Public requests come in on the caller's thread,
 * get an ID and are posted to the network thread, which starts, cancels and resumes downloads. The
 * download lists belong to that thread and are used without a lock, while m_mutex guards the sets,
 * fetchers and listeners, and m_statsMutex the byte counts. Posted actions hold the core weakly.
 * Shutdown ends the active downloads, then the pending ones, and last the fetchers.
 */
#include <algorithm>
#include <cstring>

#include "vtl/active_download.h"
#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/standard_downloader_impl.h"

namespace vtl {

namespace {

constexpr const char* kChannel = "Downloader";

// Copies the parameters with two bounds: an update interval of 1,000,000 is raised to 10,000,000,
// and a request for 9 hosts per download is cut to 4.
StandardDownloaderImpl::Config MakeConfig(const StandardDownloader::Params& p) {
    StandardDownloaderImpl::Config c{};
    c.eventAnalyzerParam = p.eventAnalyzerParam;
    c.updateInterval = std::max<int64_t>(p.updateInterval, 10'000'000);
    c.raceWinBytes = p.raceWinBytes;
    c.startSoftTimeout = p.startSoftTimeout;
    c.startHardTimeout = p.startHardTimeout;
    c.dataSoftTimeout = p.dataSoftTimeout;
    c.dataHardTimeout = p.dataHardTimeout;
    c.serverErrorPenalty = p.serverErrorPenalty;
    c.protocolErrorPenalty = p.protocolErrorPenalty;
    c.notFoundPenalty = p.notFoundPenalty;
    c.networkErrorPenalty = p.networkErrorPenalty;
    c.notFoundRetryDelay = p.notFoundRetryDelay;
    c.fetchEndDelay = p.fetchEndDelay;
    c.serverSetCount = p.serverSetCount;
    c.serverSetPeriod = p.serverSetPeriod;
    c.maxHostsPerDownload = std::min<uint32_t>(p.maxHostsPerDownload, 4);
    c.maxFetchAttempts = p.maxFetchAttempts;
    c.maxFetchAttemptsPerHost = p.maxFetchAttemptsPerHost;
    c.stallNotifyDelay = p.stallNotifyDelay;
    c.proxyBypass = p.proxyBypass;
    c.hostUpdateInterval = p.hostUpdateInterval;
    c.serverSetDurations = {p.serverSetDurations[0], p.serverSetDurations[1], p.serverSetDurations[2]};
    return c;
}

// Gives the settings that active downloads read under other names: the race bytes become the
// overlap limit, the retry delay for missing files becomes missingMemory, and the fetch end delay
// becomes brokenMemory. It reads the finished config, so m_config must be declared before
// m_recordSettings in the class.
ActiveDownloadSettings MakeRecordSettings(const StandardDownloaderImpl::Config& c) {
    ActiveDownloadSettings s;
    s.overlapLimit = c.raceWinBytes;
    s.serverErrorPenalty = c.serverErrorPenalty;
    s.protocolErrorPenalty = c.protocolErrorPenalty;
    s.missingPenalty = c.notFoundPenalty;
    s.networkErrorPenalty = c.networkErrorPenalty;
    s.missingMemory = c.notFoundRetryDelay;
    s.brokenMemory = c.fetchEndDelay;
    s.penaltyParams = c.serverSetDurations;
    return s;
}

}  // namespace

StandardDownloaderImpl::StandardDownloaderImpl(StandardDownloader* facade,
                                               std::shared_ptr<Dispatcher>&& dispatcher,
                                               std::shared_ptr<NetworkResolver>&& resolver,
                                               std::shared_ptr<ProxyInfoService>&& proxyInfoService,
                                               std::shared_ptr<TimerService>&& timerService,
                                               const StandardDownloader::Params& params)
    : m_downloader(facade->shared_from_this()),
      m_facade(facade),
      m_dispatcher(std::move(dispatcher)),
      m_resolver(std::move(resolver)),
      m_proxyInfoService(std::move(proxyInfoService)),
      m_timerService(std::move(timerService)),
      m_container(new ActiveDownloadContainer()),
      m_clock(params.clock ? params.clock : SteadyClock(&SteadyClockNow)),
      m_config(MakeConfig(params)),
      m_recordSettings(MakeRecordSettings(m_config)),
      m_statFile(params.statFile ? params.statFile : ""),
      m_eventAnalyzer(params.eventAnalyzerParam, facade, m_clock) {
    // The meter starts at the present time; otherwise its first interval would reach back to the
    // clock's zero.
    m_throughput.last = m_clock();
    if (params.listener) m_listeners.push_back(std::shared_ptr<DownloadListener>(params.listener));
}

// The summary comes first because it walks the server sets. After that the downloads go before the
// sets and fetchers they work with, and the container that created the downloads goes last.
StandardDownloaderImpl::~StandardDownloaderImpl() {
    WriteFallbackSummary();
    m_tierTwoPaths.clear();
    m_timerActionFreeList.reset();
    m_retiredDownloads.clear();
    m_pendingDownloads.clear();
    m_activeDownloads.clear();
    m_serverSets.clear();
    m_fetchers.clear();
    m_listeners.clear();
    m_container.reset();
}

// Adds up the bytes of hosts that belong to fallback servers; all others are skipped. The list of
// sets is copied first, so m_mutex is not held while each set takes its own lock.
void StandardDownloaderImpl::WriteFallbackSummary() {
    uint64_t totalBytes = 0;
    for (const auto& set : CopyServerSets()) {
        for (const auto& server : set->GetServers()) {
            if (!server->fallback) continue;
            for (const detail::DlHostInfo& host : server->hosts) totalBytes += host.stats.bytes;
        }
    }
    m_eventAnalyzer.WriteFallbackSummary(m_fallbackCalls, totalBytes);
}

// A default thread ID means that the network thread has not been recorded yet, and until then a
// call from any thread passes.
void StandardDownloaderImpl::CheckThread() const {
    const std::thread::id id = m_dispatcherThreadId.load();
    VTL_CHECK(id == std::thread::id() || id == std::this_thread::get_id());
}

void StandardDownloaderImpl::SetFetcher(const char* scheme, std::shared_ptr<Fetcher>&& fetcher) {
    if (scheme == nullptr) return;
    // Declared before the lock so that it is destroyed after it: a replaced fetcher is released
    // once the mutex is free, and its destructor cannot block on it.
    std::shared_ptr<Fetcher> previous;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (FetcherEntry& entry : m_fetchers) {
        if (entry.scheme == scheme) {
            previous = std::exchange(entry.fetcher, std::move(fetcher));
            return;
        }
    }
    m_fetchers.push_back({scheme, std::move(fetcher)});
}

// Null is returned for an unknown scheme and also for one whose entry was set to a null fetcher.
std::shared_ptr<Fetcher> StandardDownloaderImpl::GetFetcher(const char* scheme) {
    if (scheme == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const FetcherEntry& entry : m_fetchers)
        if (entry.scheme == scheme) return entry.fetcher;
    return nullptr;
}

size_t StandardDownloaderImpl::NumFetchers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fetchers.size();
}

// A listener that is already registered is not added again, so it is not told of the same event
// twice.
void StandardDownloaderImpl::AddListener(const std::shared_ptr<DownloadListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

size_t StandardDownloaderImpl::NumListeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners.size();
}

// Hands out a copy, so that listeners can be called without m_mutex held and may call back into
// the downloader.
std::vector<std::shared_ptr<DownloadListener>> StandardDownloaderImpl::CopyListeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners;
}

std::vector<std::shared_ptr<StandardDownloadServerSet>> StandardDownloaderImpl::CopyServerSets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverSets;
}

// Asking again for a name returns the existing set. Lookup and insertion share one lock, so two
// threads cannot both create a set of the same name.
std::shared_ptr<DownloadServerSet> StandardDownloaderImpl::CreateServerSet(const char* name) {
    if (name == nullptr) name = "default";
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& set : m_serverSets)
        if (std::strcmp(set->GetName(), name) == 0) return set;
    StandardDownloadServerSet::Params params;
    params.name = name;
    params.impl = shared_from_this();
    params.clock = m_clock;
    // The constructor calls GetServerSetSettings on this object while m_mutex is held. That method
    // must therefore not take the mutex, or the call would deadlock.
    auto set = std::make_shared<StandardDownloadServerSet>(params);
    m_serverSets.push_back(set);
    m_serverSetsReady = false;
    return set;
}

// Some config fields change their name here: serverSetCount is the limit of fetches per host, and
// serverSetPeriod the greatest age of a measurement. Everything read is set at construction, which
// is why no lock is needed.
DownloadServerSetOwner::Settings StandardDownloaderImpl::GetServerSetSettings() {
    Settings settings;
    settings.dispatcher = m_dispatcher;
    settings.proxyInfoService = m_proxyInfoService;
    settings.resolver = m_resolver;
    settings.minHosts = m_config.maxHostsPerDownload;
    settings.probeMinSize = m_config.raceWinBytes;
    settings.maxFetchPerHost = m_config.serverSetCount;
    settings.measurementMaxAge = m_config.serverSetPeriod;
    settings.penaltyParams = m_config.serverSetDurations;
    return settings;
}

void StandardDownloaderImpl::ClearServersResolved() { m_serverSetsReady = false; }

void StandardDownloaderImpl::OnServerResolved(const qmr::intrusive_ptr<detail::DlServerInfo>& server,
                                              DownloadResult result) {
    OnServerAdded(server, result);
}

void StandardDownloaderImpl::GetStatistics(DownloadStatistics* out) {
    *out = DownloadStatistics();
    std::lock_guard<std::mutex> lock(m_statsMutex);
    out->averageThroughput = m_throughput.GetAverageRate();
    out->currentThroughput = m_throughput.rate;
    // Bytes received since the last sample are not in the meter yet and are added here: 1000
    // sampled and 200 waiting give 1200.
    out->totalBytes = m_throughput.bytes + m_bytesSinceSample;
}

// Clears the meter and the bytes waiting for it under one lock, so that bytes from before the
// reset cannot enter a later sample.
void StandardDownloaderImpl::ResetStatistics() {
    const int64_t now = m_clock();
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_throughput = ThroughputMeter();
    m_throughput.last = now;
    m_lastSampleTime = now;
    m_bytesSinceSample = 0;
}

// Only counts the bytes; the rate is left alone until a sample is taken. The first bytes also set
// the start of the sample period, for which zero means not started.
void StandardDownloaderImpl::AddDownloadBytes(uint32_t bytes, int64_t now) {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    if (m_lastSampleTime == 0) m_lastSampleTime = now;
    m_bytesSinceSample += bytes;
}

// Flags for a path are only added: a path that is already listed keeps its other flags, and just
// the first call for it is logged.
void StandardDownloaderImpl::EnableTierTwoNoCacheMethod(const std::string& path) {
    auto it = m_tierTwoPaths.find(path);
    if (it != m_tierTwoPaths.end()) {
        it->second |= FETCH_FLAG_NO_CACHE | FETCH_FLAG_TIER_TWO;
        return;
    }
    m_tierTwoPaths.emplace(path, FETCH_FLAG_NO_CACHE | FETCH_FLAG_TIER_TWO);
    VTL_LOG(diag::kInfo, kChannel, "Enabled Tier two no cache method: %s", URL::FromPath(path.c_str()));
}

uint32_t StandardDownloaderImpl::TierTwoFlags(const std::string& path) const {
    auto it = m_tierTwoPaths.find(path);
    return it == m_tierTwoPaths.end() ? 0 : it->second;
}

void StandardDownloaderImpl::OnRetryDownloadEvent(StandardEventAnalyzer::Event& event,
                                                  bool hasFallbackServers) {
    m_eventAnalyzer.OnEvent(event, hasFallbackServers);
}

// A download that is not on the list is no error: pending ones and those removed before also come
// through Retire.
void StandardDownloaderImpl::RemoveActiveDownload(ActiveDownload* download) {
    auto it = std::find_if(m_activeDownloads.begin(), m_activeDownloads.end(),
                           [download](const auto& d) { return d.get() == download; });
    if (it == m_activeDownloads.end()) return;
    // Keeps the download alive until the erase is done, so its destructor does not run while the
    // list is being changed.
    qmr::intrusive_ptr<ActiveDownload> hold(download);
    m_activeDownloads.erase(it);
}

void StandardDownloaderImpl::AddRetiredDownload(ActiveDownload* download) {
    m_retiredDownloads.emplace_back(download);
}

// Returns how many entries were removed, which RemoveFetch checks to be one. The hold delays the
// destructor until remove_if has finished.
size_t StandardDownloaderImpl::RemoveRetiredDownload(ActiveDownload* download) {
    qmr::intrusive_ptr<ActiveDownload> hold(download);
    size_t before = m_retiredDownloads.size();
    m_retiredDownloads.remove_if([download](const auto& d) { return d.get() == download; });
    return before - m_retiredDownloads.size();
}

bool StandardDownloaderImpl::PostToNetwork(Action&& action) { return m_dispatcher->Post(std::move(action)); }

// Must run once a shared_ptr owns the object, because weak_from_this gives an empty pointer during
// construction. The exchange only succeeds against the default ID, so the first recorded thread
// stays.
void StandardDownloaderImpl::RecordDispatcherThread() {
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    m_dispatcher->Post(Action([weak] {
        if (std::shared_ptr<StandardDownloaderImpl> impl = weak.lock()) {
            std::thread::id expected{};
            impl->m_dispatcherThreadId.compare_exchange_strong(expected, std::this_thread::get_id());
        }
    }));
}

// Requests.

uint64_t StandardDownloaderImpl::Download(const DownloadRequest& request, DownloadSink* sink,
                                          DownloadResult* result, Action&& completion) {
    // The ID is taken before any check, so a refused request has one too, under which its sink
    // hears of the refusal.
    const uint64_t id = m_nextDownloadId.fetch_add(1);
    const char* setName = request.serverSet ? request.serverSet : "default";
    char flags[64];
    VTL_LOG(diag::kDebug, kChannel,
            "download request for set '%s', path '%s', offset %d, size %s, priority %d, flags %s", setName,
            request.path.ToLogString().c_str(), request.offset, request.size, request.priority,
            DownloadFlagsToString(request.flags, flags, sizeof(flags)));
    // Init runs on the caller's thread ahead of everything posted, and refused requests get it as
    // well.
    sink->Init(id, request);

    // Only a GET must ask for bytes; other kinds of request may have a size of zero.
    if (request.kind == DOWNLOAD_REQ_GET && request.size == 0) {
        VTL_LOG(diag::kError, kChannel, "zero size download request");
        PostRejected(id, sink, result, std::move(completion));
        return id;
    }
    std::shared_ptr<StandardDownloadServerSet> set;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& candidate : m_serverSets) {
            if (std::strcmp(candidate->GetName(), setName) == 0) {
                set = candidate;
                break;
            }
        }
    }
    if (!set) {
        VTL_LOG(diag::kError, kChannel, "invalid server set '%s' in download request", setName);
        PostRejected(id, sink, result, std::move(completion));
        return id;
    }
    // The download gets the set as well as a weak core, and the set found above is kept alive by
    // the local pointer up to here.
    qmr::intrusive_ptr<ActiveDownload> download =
        m_container->Create(id, DownloadRequest(request), sink, result, std::move(completion),
                            std::weak_ptr<DownloaderCore>(weak_from_this()), set);
    Action start = MakeStartDownloadAction(weak_from_this(), download);
    if (!m_dispatcher->Post(std::move(start))) {
        // The network no longer runs actions: the caller still hears of the download's end.
        VTL_LOG(diag::kWarning, kChannel, "network stopped, download ID %d canceled", id);
        // Fail runs on the calling thread here, so the sink and the completion can be called
        // before this function has returned the ID.
        download->Fail(DOWNLOAD_CANCELED);
    }
    return id;
}

void StandardDownloaderImpl::PostRejected(uint64_t id, DownloadSink* sink, DownloadResult* result,
                                          Action&& completion) {
    // The steps run after this call has returned, so they need a reference of their own to the
    // sink.
    qmr::intrusive_ptr<DownloadSink> ref(sink);
    // The elements of a braced list are evaluated from left to right: the End step copies the
    // completion before the last element moves it away. Swapping them would leave the End step
    // with an emptied one. The steps go out in the order the sink expects, Begin, End and then the
    // completion.
    Action steps[3] = {MakeRefusedBeginAction(ref, id), MakeRefusedEndAction(ref, id, completion, result),
                       std::move(completion)};
    // When the network has stopped, the remaining steps run here so that the caller is still answered.
    for (Action& step : steps) {
        if (!step) continue;
        // Running the step after a failed Post relies on Post leaving the action untouched when it
        // returns false.
        if (!m_dispatcher->Post(std::move(step))) step.Invoke();
    }
}

void StandardDownloaderImpl::Cancel(uint64_t id) {
    m_dispatcher->Post(MakeCancelAction(weak_from_this(), id));
}

// A null name is ignored and does not stand for the default set, as it does in CreateServerSet.
void StandardDownloaderImpl::CancelServerSet(const char* name) {
    if (name == nullptr) return;
    m_dispatcher->Post(MakeCancelServerSetAction(weak_from_this(), name));
}

// The request is only sure to last for this call, so the action captures copies of the set name,
// the range and the address. The expiry is filled in on the network thread, when the penalty is
// applied.
void StandardDownloaderImpl::ReportBadContent(const DownloadRequest& request, const NetAddress& source) {
    std::weak_ptr<StandardDownloaderImpl> core = weak_from_this();
    detail::DlFailedRange range;
    range.path = URL(request.path, URL::PATH | URL::QUERY);
    range.offset = request.offset;
    range.size = request.size;
    m_dispatcher->Post(Action(
        [core, name = std::string(request.serverSet ? request.serverSet : "default"), range, source] {
            if (std::shared_ptr<StandardDownloaderImpl> impl = core.lock())
                impl->PenalizeBadContent(name, range, source);
        }));
}

void StandardDownloaderImpl::PenalizeBadContent(const std::string& name, detail::DlFailedRange range,
                                                const NetAddress& source) {
    CheckThread();
    std::shared_ptr<StandardDownloadServerSet> set;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& candidate : m_serverSets)
            if (name == candidate->GetName()) set = candidate;
    }
    if (!set) return;
    const int64_t now = m_clock();
    const double multiplier = m_recordSettings.protocolErrorPenalty;
    range.expiry = now + m_recordSettings.brokenMemory;
    const std::string path = range.path.ToString();
    // There is no stop at the first match: the same address can appear under several servers of
    // the set, and each of its host records is charged.
    for (const auto& server : set->GetServers()) {
        for (detail::DlHostInfo& host : server->hosts) {
            if (!SameNetAddress(host.address, source)) continue;
            char text[128];
            VTL_LOG(diag::kWarning, kChannel,
                    "bad content from host %s for '%s': applying error penalty (multiplier %f)",
                    detail::HostToString(&host, text), path.c_str(), multiplier);
            host.penalty.Apply(m_recordSettings.penaltyParams, now, multiplier);
            // As for a retried download that it served: a retry of the range goes elsewhere while it lasts.
            host.broken.push_back(range);
        }
    }
}

// The return value tells whether the network thread accepted the action; it does not wait for the
// shutdown.
bool StandardDownloaderImpl::Shutdown(Action&& completion) {
    VTL_LOG(diag::kDebug, kChannel, "shutdown request");
    return m_dispatcher->Post(MakeShutdownAction(weak_from_this(), std::move(completion)));
}

void StandardDownloaderImpl::Shutdown() {
    VTL_LOG(diag::kDebug, kChannel, "shutdown request");
    m_dispatcher->Post(MakeShutdownAction(weak_from_this()));
}

void StandardDownloaderImpl::StartDownload(const qmr::intrusive_ptr<ActiveDownload>& download) {
    CheckThread();
    const int64_t now = m_clock();
    // The download is listed before its first update, so that if it ends during that update,
    // RemoveActiveDownload finds it.
    m_activeDownloads.push_back(download);
    bool stalled = false;
    UpdateDownload(*download, now, stalled);
}

void StandardDownloaderImpl::LogCancelError(uint64_t fetchId, FetchResult result) {
    VTL_LOG(diag::kError, kChannel, "error in cancellation of fetch ID %d: %s", fetchId,
            FetchResultToString(result));
}

// Fail normally cancels the fetches through Retire and marks them, so the loop only handles those
// left unmarked. The hold is needed because Fail removes the download from the active list.
void StandardDownloaderImpl::FinishAndCancel(ActiveDownload& download, DownloadResult result) {
    qmr::intrusive_ptr<ActiveDownload> hold(&download);
    download.Fail(result);
    for (ActiveFetch& fetch : download.m_fetch) {
        if (fetch.canceled) continue;
        FetchResult r = download.CancelFetch(fetch.fetchId);
        if (r != FETCH_OK) LogCancelError(fetch.fetchId, r);
        fetch.canceled = true;
    }
}

void StandardDownloaderImpl::CancelDownload(uint64_t downloadId) {
    for (const auto& download : m_activeDownloads) {
        if (download->m_id != downloadId) continue;
        // The loop variable refers to a list entry that FinishAndCancel erases, so a reference of
        // its own is taken. The return right after it matters as well, since the loop's iterator
        // is no longer valid.
        qmr::intrusive_ptr<ActiveDownload> hold = download;
        FinishAndCancel(*hold, DOWNLOAD_CANCELED);
        return;
    }
    for (auto it = m_pendingDownloads.begin(); it != m_pendingDownloads.end(); ++it) {
        if ((*it)->m_id != downloadId) continue;
        qmr::intrusive_ptr<ActiveDownload> hold = *it;
        // Fail touches the active list but not the pending one, so the iterator is still good for
        // the erase below.
        hold->Fail(DOWNLOAD_CANCELED);
        VTL_CHECK(hold->m_fetch.empty());
        m_pendingDownloads.erase(it);
        return;
    }
}

// Only active downloads can be resumed; an ID that has ended in the meantime is ignored.
void StandardDownloaderImpl::ResumeDownload(uint64_t downloadId) {
    CheckThread();
    for (const auto& download : m_activeDownloads) {
        if (download->m_id != downloadId) continue;
        qmr::intrusive_ptr<ActiveDownload> hold = download;
        hold->Resume();
        return;
    }
}

void StandardDownloaderImpl::CancelServerSetDownloads(const std::string& name) {
    std::shared_ptr<StandardDownloadServerSet> set;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& candidate : m_serverSets)
            if (name == candidate->GetName()) set = candidate;
    }
    if (!set) return;
    {
        // The set goes with its downloads: later requests naming it are refused. Its hosts stay alive while
        // fetches of retired downloads still run on them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serverSets.erase(std::remove(m_serverSets.begin(), m_serverSets.end(), set), m_serverSets.end());
        m_canceledServerSets.push_back(set);
    }
    // Matches are collected first, because FinishAndCancel removes entries from the list that this
    // loop walks. The mutex is no longer held by then, so sinks and completions may call the
    // downloader.
    std::vector<qmr::intrusive_ptr<ActiveDownload>> matching;
    for (const auto& download : m_activeDownloads)
        if (download->m_serverSet.lock() == set) matching.push_back(download);
    for (const auto& download : matching) FinishAndCancel(*download, DOWNLOAD_CANCELED);
    for (auto it = m_pendingDownloads.begin(); it != m_pendingDownloads.end();) {
        if ((*it)->m_serverSet.lock() != set) {
            ++it;
            continue;
        }
        qmr::intrusive_ptr<ActiveDownload> hold = *it;
        // The entry is erased and the iterator moved on before Fail calls out, while hold keeps
        // the download alive for that call.
        it = m_pendingDownloads.erase(it);
        hold->Fail(DOWNLOAD_CANCELED);
    }
}

void StandardDownloaderImpl::DoShutdown(Action&& completion) {
    VTL_LOG(diag::kNoise, kChannel, "shutdown: canceling %d active downloads", m_activeDownloads.size());
    // A copy is walked, since each FinishAndCancel takes its download off the active list.
    std::vector<qmr::intrusive_ptr<ActiveDownload>> active(m_activeDownloads.begin(),
                                                           m_activeDownloads.end());
    for (const auto& download : active) FinishAndCancel(*download, DOWNLOAD_CANCELED);
    VTL_LOG(diag::kNoise, kChannel, "shutdown: canceling %d pending downloads", m_pendingDownloads.size());
    // The pending list is emptied before the downloads are failed, so StartPendingDownloads cannot
    // start one of them in between. The clear is there because a moved-from list has no promised
    // content.
    DownloadList pending = std::move(m_pendingDownloads);
    m_pendingDownloads.clear();
    for (const auto& download : pending) download->Fail(DOWNLOAD_CANCELED);
    VTL_LOG(diag::kNoise, kChannel, "shutdown: fetcher shutdown");
    auto shutdown = std::make_shared<ShutdownFetchers>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entries with a null fetcher are passed over. The pointers are copied under the lock and
        // the shutdown itself runs outside it, as it calls into fetchers and the caller's
        // completion.
        for (const FetcherEntry& entry : m_fetchers)
            if (entry.fetcher) shutdown->fetchers.push_back(entry.fetcher);
    }
    shutdown->completion = std::move(completion);
    ContinueFetcherShutdown(shutdown);
}

// Counterpart of arming an update timer: the update action calls it once when it fires.
void StandardDownloaderImpl::TakeArmedUpdate() { m_pendingTimers.fetch_sub(1); }

}  // namespace vtl
