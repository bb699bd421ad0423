#include <algorithm>
#include <cmath>
#include <memory>

#include "qmr/embedded_vector.h"
#include "vtl/active_download.h"
#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/http_fetcher.h"
#include "vtl/net_address_text.h"
#include "vtl/standard_downloader_impl.h"

namespace vtl {

namespace {

constexpr const char* kChannel = "Downloader";

std::string AddressText(const NetAddress& address) {
    char buffer[128];
    NetAddressToString(address, buffer, sizeof(buffer));
    return buffer;
}

// The best current rate of the set's hosts other than `except`, bytes per second; 0 when none has one.
double BestOtherRate(const std::shared_ptr<StandardDownloadServerSet>& set,
                     const detail::DlHostInfo* except) {
    double best = 0.0;
    if (!set) return best;
    for (const auto& server : set->GetServers())
        for (const detail::DlHostInfo& host : server->hosts)
            if (&host != except && host.stats.bytes != 0) best = std::max(best, host.stats.rate);
    return best;
}

// The time-out a wait of elapsed nanoseconds has passed: the soft one once (timedOut: it has been), never
// for a dynamic request; then the hard one.
enum class Timeout { NONE, SOFT, HARD };
Timeout PassedTimeout(bool timedOut, int64_t elapsed, int64_t soft, int64_t hard, bool dynamic) {
    if (!timedOut && elapsed > soft && !dynamic) return Timeout::SOFT;
    if (elapsed > hard) return Timeout::HARD;
    return Timeout::NONE;
}

}  // namespace

// What one pass of UpdateDownload has seen of a download's fetches so far.
struct StandardDownloaderImpl::FetchPass {
    int64_t now;
    bool dynamic;         // a dynamic request: no soft time-out, no race by rate
    std::ptrdiff_t live;  // fetches not canceled when the pass began
    uint32_t active = 0;  // fetches still running, their host not answering that the resource is missing
    bool examined = false;
    bool anyFlowing = false;
    bool wantFetch = false;    // another fetch is to race the ones that lag
    bool healthySeen = false;  // a fetch delivers as it should: no race is started for the others
    // The healthy fetch that has received the most, and whether that is enough to win the race.
    uint64_t leaderId = 0;
    uint64_t leaderBytes = 0;
    bool winner = false;
};

void StandardDownloaderImpl::UpdateDownload(ActiveDownload& download, int64_t now, bool& stalled) {
    CheckThread();
    qmr::intrusive_ptr<ActiveDownload> hold(&download);
    FetchPass pass{now, (download.m_request.flags & DOWNLOAD_FLAG_DYNAMIC) != 0,
                   std::count_if(download.m_fetch.begin(), download.m_fetch.end(),
                                 [](const ActiveFetch& fetch) { return !fetch.canceled; })};
    for (ActiveFetch& fetch : download.m_fetch) {
        if (fetch.canceled) continue;
        // A fetch whose host has just answered that the resource is missing will deliver nothing: the
        // pass that its end asks for plans the download as if it were gone already.
        if (std::any_of(
                fetch.host->missing.begin(), fetch.host->missing.end(),
                [&](const detail::DlFailedRange& range) { return range.Matches(download.m_request); }))
            continue;
        ++pass.active;
        ExamineFetch(download, fetch, pass);
    }
    stalled = pass.examined && !pass.anyFlowing;
    ActOnPass(download, pass);
}

void StandardDownloaderImpl::ExamineFetch(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass) {
    if (fetch.held) {
        // Its sink is full, not its host slow: no time-out, no race, no sample while it waits.
        fetch.dataTime = pass.now;
        fetch.updateTime = pass.now;
        pass.examined = true;
        pass.anyFlowing = true;
        pass.healthySeen = true;
        pass.wantFetch = false;
        return;
    }
    const FetchState state =
        fetch.begun ? ExamineData(download, fetch, pass) : ExamineStart(download, fetch, pass);
    if (state == FetchState::CANCELED) return;
    pass.examined = true;
    if (state == FetchState::FLOWING) pass.anyFlowing = true;
}

StandardDownloaderImpl::FetchState StandardDownloaderImpl::ExamineStart(ActiveDownload& download,
                                                                        ActiveFetch& fetch, FetchPass& pass) {
    // Until Begin, dataTime holds the time of Init: the start is timed from there, so that a fetch still
    // waiting for its connection is raced and ended as well.
    const Timeout passed = PassedTimeout(fetch.startTimeout, pass.now - fetch.dataTime,
                                         m_config.startSoftTimeout, m_config.startHardTimeout, pass.dynamic);
    if (passed == Timeout::SOFT) {
        VTL_LOG(diag::kDebug, kChannel, "fetch ID %d of download %d failed to start (soft timeout)",
                fetch.fetchId, download.m_id);
        fetch.startTimeout = true;
        if (!download.m_started && !pass.healthySeen) {
            VTL_CHECK(!download.m_complete);
            pass.wantFetch = true;
        }
    } else if (passed == Timeout::HARD) {
        CancelTimedOut(download, fetch, pass, "failed to start");
        return FetchState::CANCELED;
    }
    return fetch.startTimeout ? FetchState::STALLED : FetchState::FLOWING;
}

StandardDownloaderImpl::FetchState StandardDownloaderImpl::ExamineData(ActiveDownload& download,
                                                                       ActiveFetch& fetch, FetchPass& pass) {
    const Timeout passed = PassedTimeout(fetch.dataTimeout, pass.now - fetch.dataTime,
                                         m_config.dataSoftTimeout, m_config.dataHardTimeout, pass.dynamic);
    if (passed == Timeout::SOFT) {
        VTL_LOG(diag::kDebug, kChannel, "fetch ID %d of download %d failed deliver data (soft timeout)",
                fetch.fetchId, download.m_id);
        fetch.dataTimeout = true;
        VTL_CHECK(download.m_started);
        if (!pass.healthySeen && !download.m_complete) pass.wantFetch = true;
    } else if (passed == Timeout::HARD) {
        CancelTimedOut(download, fetch, pass, "failed deliver data");
        return FetchState::CANCELED;
    } else {
        JudgeRate(download, fetch, pass);
    }
    if (fetch.dataTimeout) {
        if (pass.now > fetch.updateTime)
            fetch.host->stats.Add(0, static_cast<uint64_t>(pass.now - fetch.updateTime), pass.now);
        fetch.updateTime = pass.now;
    }
    return fetch.dataTimeout ? FetchState::STALLED : FetchState::FLOWING;
}

// A begun fetch within its time-outs: raced when it is slow, else counted healthy and a candidate to win the
// race. A slow fetch, like a silent one, never leads: its partner wins once it has more than raceWinBytes.
void StandardDownloaderImpl::JudgeRate(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass) {
    const bool pastSoft = pass.now - fetch.rateStart > m_config.dataSoftTimeout;
    if (!fetch.dataTimeout && !pass.dynamic &&
        (fetch.slow ? pass.live == 1 : pastSoft && IsSlow(download, fetch, pass.now))) {
        // Bytes keep coming, so no time-out fires, at a rate far below what the download needs. Asked again
        // while no partner runs beside it.
        fetch.slow = true;
        if (!pass.healthySeen && !download.m_complete) pass.wantFetch = true;
    } else if (!fetch.dataTimeout && !fetch.slow) {
        // A fetch that has shown its rate gives its host back to the selection after a race it lost.
        if (pastSoft) fetch.host->lostRace = false;
        pass.healthySeen = true;
        pass.wantFetch = false;
        if (fetch.receivedBytes > pass.leaderBytes) {
            pass.leaderId = fetch.fetchId;
            pass.leaderBytes = fetch.receivedBytes;
            pass.winner = pass.leaderBytes > m_config.raceWinBytes;
        }
    }
}

// A host that never answers is charged like a failed connection, and the attempt stays counted although
// the fetch ends as canceled (which gives its attempt back).
void StandardDownloaderImpl::CancelTimedOut(ActiveDownload& download, ActiveFetch& fetch, FetchPass& pass,
                                            const char* what) {
    VTL_LOG(diag::kDebug, kChannel, "fetch ID %d of download %d %s (hard timeout), cancel operation",
            fetch.fetchId, download.m_id, what);
    fetch.host->penalty.Apply(m_config.serverSetDurations, pass.now, m_config.networkErrorPenalty);
    ++download.m_numAttempts;
    FetchResult r = download.CancelFetch(fetch.fetchId);
    if (r != FETCH_OK) LogCancelError(fetch.fetchId, r);
    fetch.canceled = true;
    --pass.active;
}

// No fetch left: new ones; one lagging with none healthy: a race; a race won: the others canceled.
void StandardDownloaderImpl::ActOnPass(ActiveDownload& download, const FetchPass& pass) {
    if (pass.active == 0 && !download.m_complete) {
        StartFetches(download, pass.now);
    } else if (pass.wantFetch) {
        VTL_CHECK(!download.m_complete);
        if (!download.m_complete) StartFetches(download, pass.now);
    } else if (pass.winner && pass.active > 1) {
        for (ActiveFetch& fetch : download.m_fetch) {
            if (fetch.canceled || fetch.fetchId == pass.leaderId) continue;
            FetchResult r = download.CancelFetch(fetch.fetchId);
            if (r != FETCH_OK) LogCancelError(fetch.fetchId, r);
            fetch.canceled = true;
            fetch.LoseRace();
        }
    }
}

// What the download needs of a fetch is measured by what the set offers: a tenth of the best rate another
// host has shown; beside a host nobody has measured yet (it may be far faster), at least raceWinBytes each
// second, which any working host delivers and a trickle does not. Below that, and with more left than its
// own rate brings within another data soft time-out, the fetch is slow.
bool StandardDownloaderImpl::IsSlow(ActiveDownload& download, const ActiveFetch& fetch, int64_t now) {
    const double elapsed = static_cast<double>(now - fetch.rateStart) / 1e9;
    const double rate = static_cast<double>(fetch.rateBytes) / elapsed;
    double needed = BestOtherRate(download.m_serverSet.lock(), fetch.host) * detail::kSlowShare;
    if (HasUnmeasuredHost(download, fetch))
        needed = std::max(needed, static_cast<double>(m_config.raceWinBytes));
    if (!(rate < needed)) return false;
    if (download.m_size != UINT64_MAX) {
        const uint64_t delivered = download.m_offset - download.m_request.offset;
        const uint64_t left = download.m_size > delivered ? download.m_size - delivered : 0;
        if (static_cast<double>(left) <= rate * static_cast<double>(m_config.dataSoftTimeout) / 1e9)
            return false;
    }
    VTL_LOG(diag::kDebug, kChannel,
            "fetch ID %d of download %d delivers %f bytes/s, far below the %f bytes/s it needs: racing it",
            fetch.fetchId, download.m_id, rate, needed);
    return true;
}

bool StandardDownloaderImpl::HasUnmeasuredHost(ActiveDownload& download, const ActiveFetch& fetch) {
    const std::shared_ptr<StandardDownloadServerSet> set = download.m_serverSet.lock();
    if (!set) return false;
    for (const auto& server : set->GetServers()) {
        if (server->fallback != download.m_fallback) continue;
        for (const detail::DlHostInfo& host : server->hosts)
            if (&host != fetch.host && host.active && !host.lostRace && host.stats.bytes == 0) return true;
    }
    return false;
}

DownloadResult StandardDownloaderImpl::SelectHosts(StandardDownloadServerSet& set, ActiveDownload& download,
                                                   int64_t now, detail::DlHostInfo** hosts,
                                                   uint32_t* numHosts, uint32_t* numHostsAvailable) {
    CheckThread();
    *numHosts = 0;
    *numHostsAvailable = 0;
    if (download.m_retry && download.m_started) {
        detail::DlHostInfo* host = download.m_retryHost;
        if (!VTL_CHECK(host != nullptr)) {
            return DOWNLOAD_OK;
        }
        VTL_CHECK(
            std::all_of(download.m_fetch.begin(), download.m_fetch.end(),
                        [&](const ActiveFetch& fetch) { return fetch.host == host || fetch.canceled; }));
        uint32_t maxConnections = 1;
        if (host->server && host->server->fetcher) {
            if (auto* params = static_cast<const HTTPFetcher::Params*>(host->server->fetcher->GetParams()))
                maxConnections = params->maxConnectionsPerHost;
        }
        VTL_CHECK(maxConnections > 0);
        *numHostsAvailable = 1;
        if (host->numFetch < maxConnections) {
            hosts[0] = host;
            *numHosts = 1;
        }
        return DOWNLOAD_OK;
    }
    DownloadResult result;
    const int64_t at = now;
    if (download.m_fetch.empty()) {
        const uint32_t maxHosts = download.m_retry ? 1 : 4;
        result = set.SelectHosts(download.m_request, &at, hosts, numHosts, numHostsAvailable, maxHosts,
                                 download.m_fallback, nullptr, 0);
    } else {
        qmr::embedded_vector<detail::DlHostInfo*, 4> excluded;
        for (const ActiveFetch& fetch : download.m_fetch) excluded.push_back(fetch.host);
        result =
            set.SelectHosts(download.m_request, &at, hosts, numHosts, numHostsAvailable, 4,
                            download.m_fallback, excluded.data(), static_cast<uint32_t>(excluded.size()));
    }
    if (!VTL_CHECK(result != DOWNLOAD_OK || *numHosts <= *numHostsAvailable)) {
        *numHostsAvailable = *numHosts;
    }
    return result;
}

// One round of StartFetches: the hosts picked for a download and the limits its fetches keep.
struct StandardDownloaderImpl::FetchRound {
    detail::DlHostInfo* hosts[4] = {};
    uint32_t numHosts = 0;
    uint32_t numAvailable = 0;
    uint32_t fetchFlags = 0;
    uint64_t sizeCap = UINT64_MAX;
    uint32_t attemptLimit = 0;
};

void StandardDownloaderImpl::StartFetches(ActiveDownload& download, int64_t now) {
    CheckThread();
    qmr::intrusive_ptr<ActiveDownload> hold(&download);
    const DownloadRequest& request = download.m_request;
    FetchRound round;
    round.fetchFlags = download.m_retry ? uint32_t{FETCH_FLAG_NO_CACHE} : 0u;
    round.fetchFlags |= TierTwoFlags(request.path.GetPath() ? request.path.GetPath() : "");

    std::shared_ptr<StandardDownloadServerSet> set = download.m_serverSet.lock();
    if (!set) return;
    download.m_fallback = (round.fetchFlags & (FETCH_FLAG_NO_CACHE | FETCH_FLAG_TIER_TWO)) ==
                              (FETCH_FLAG_NO_CACHE | FETCH_FLAG_TIER_TWO) &&
                          set->GetFallbackServerCount() > 0;

    DownloadResult selected =
        SelectHosts(*set, download, now, round.hosts, &round.numHosts, &round.numAvailable);
    if (selected != DOWNLOAD_OK) {
        VTL_LOG(diag::kError, kChannel, "failed to select host for download %d: %s", download.m_id,
                DownloadResultToString(selected));
        download.Fail(selected);
        return;
    }
    ShareThroughput(*set, download, round);
    if (round.numHosts == 0) {
        ParkWithoutHosts(download);
        return;
    }
    if (!WithinAttemptLimit(download, round)) return;
    DownloaderFetchRequest fetchRequest;
    if (!MakeFetchRequest(download, round, &fetchRequest)) return;
    LaunchFetches(download, round, fetchRequest);
}

// Under a throughput limit each selected host gets its share of what is left per tick; over it, none.
void StandardDownloaderImpl::ShareThroughput(StandardDownloadServerSet& set, ActiveDownload& download,
                                             FetchRound& round) {
    // The per-host share exists only when hosts were selected.
    if (round.numHosts == 0) return;
    StandardDownloadServerSet::ThroughputState state = set.GetThroughputState();
    if (!state.limited) return;
    if (state.throughput > state.limit) {
        round.numHosts = 0;
        return;
    }
    const double perHost = (state.limit - state.throughput) / round.numHosts;
    const double bytesPerTick = perHost * (static_cast<double>(m_config.updateInterval / 1'000'000) / 1000.0);
    VTL_LOG(diag::kNoise, kChannel, "download ID %d: limiting throughput to %f kb/s per selected host",
            download.m_id, bytesPerTick / 1000.0);
    round.sizeCap = std::max<uint64_t>(1000, static_cast<uint64_t>(bytesPerTick));
}

// No host to start a fetch on: a download with no fetch running waits among the pending ones.
void StandardDownloaderImpl::ParkWithoutHosts(ActiveDownload& download) {
    if (!download.m_fetch.empty()) {
        VTL_LOG(diag::kNoise, kChannel, "no additional hosts available for download %d", download.m_id);
        return;
    }
    auto it = std::find_if(m_activeDownloads.begin(), m_activeDownloads.end(),
                           [&](const auto& d) { return d.get() == &download; });
    VTL_CHECK(it != m_activeDownloads.end());
    if (it != m_activeDownloads.end()) {
        m_pendingDownloads.push_back(*it);
        m_activeDownloads.erase(it);
    }
    VTL_LOG(diag::kDebug, kChannel, "no host available for download %d, moved to pending", download.m_id);
}

// False when the download has used its attempts: it fails once no fetch of it is running.
bool StandardDownloaderImpl::WithinAttemptLimit(ActiveDownload& download, FetchRound& round) {
    round.attemptLimit = std::min(m_config.maxFetchAttempts,
                                  download.m_retry ? m_config.maxFetchAttemptsPerHost
                                                   : m_config.maxFetchAttemptsPerHost * round.numAvailable);
    if (download.m_numAttempts < round.attemptLimit && !download.m_attemptLimitReached) return true;
    VTL_LOG(diag::kInfo, kChannel, "fetch limit exceeded for download ID %d (%d/%d attempts)", download.m_id,
            download.m_numAttempts, round.attemptLimit);
    download.m_attemptLimitReached = true;
    if (!download.m_fetch.empty()) {
        VTL_LOG(diag::kNoise, kChannel, "failed download ID %d: pending fetch operations:", download.m_id);
        for (const ActiveFetch& fetch : download.m_fetch)
            VTL_LOG(diag::kNoise, kChannel, "failed download ID %d: pending fetch ID %d", download.m_id,
                    fetch.fetchId);
        return false;
    }
    VTL_LOG(diag::kError, kChannel, "failing download ID %d: fetch limit exceeded", download.m_id);
    download.Fail(DOWNLOAD_ERR_NOT_AVAILABLE);
    return false;
}

// What the round's fetches ask for: the rest of the range not yet delivered, cut to the round's share. False
// when the download failed instead.
bool StandardDownloaderImpl::MakeFetchRequest(ActiveDownload& download, const FetchRound& round,
                                              DownloaderFetchRequest* out) {
    const DownloadRequest& request = download.m_request;
    if (request.kind == DOWNLOAD_REQ_GET && (request.flags & DOWNLOAD_FLAG_DYNAMIC) &&
        download.m_offset != request.offset) {
        download.m_offset = request.offset;
        VTL_LOG(diag::kNoise, kChannel, "dynamic content, restarting at offset %d", download.m_offset);
    }
    if (request.kind == DOWNLOAD_REQ_GET) {
        out->type = FETCH_REQ_GET;
        const uint64_t base = download.m_size != UINT64_MAX ? download.m_size : request.size;
        uint64_t offset = request.offset;
        uint64_t size = base;
        if (download.m_offset > request.offset) {
            const uint64_t delivered = download.m_offset - request.offset;
            offset = download.m_offset;
            if (request.size == UINT64_MAX) {
                size = UINT64_MAX;
            } else if (delivered >= base) {
                // More was delivered than the size a server reported: the sizes disagree, the range is empty.
                VTL_LOG(diag::kError, kChannel,
                        "download ID %d: %d bytes delivered beyond a reported size of %d", download.m_id,
                        delivered, base);
                download.Fail(DOWNLOAD_ERR_FAILURE);
                return false;
            } else {
                size = base - delivered;
            }
        }
        size = std::min(size, round.sizeCap);
        if (!VTL_CHECK(size > 0)) {
            download.Fail(DOWNLOAD_ERR_FAILURE);
            return false;
        }
        out->resource.offset = offset;
        out->resource.size = size;
    } else if (request.kind == DOWNLOAD_REQ_SIZE) {
        out->type = FETCH_REQ_SIZE;
    } else {
        download.Fail(DOWNLOAD_ERR_INVALID_ARGUMENT);
        return false;
    }
    out->priority = request.priority;
    return true;
}

// One fetch per selected host (one only where racing is off), while attempts are left.
void StandardDownloaderImpl::LaunchFetches(ActiveDownload& download, FetchRound& round,
                                           DownloaderFetchRequest& fetchRequest) {
    const DownloadRequest& request = download.m_request;
    if ((request.flags & (DOWNLOAD_FLAG_DISABLE_HOST_RACING | DOWNLOAD_FLAG_DYNAMIC)) && round.numHosts > 1) {
        VTL_LOG(diag::kInfo, kChannel, "download %d restricted to one fetch operation", download.m_id);
        round.numHosts = 1;
    }
    for (uint32_t i = 0; i < round.numHosts; ++i) {
        detail::DlHostInfo* host = round.hosts[i];
        if (download.m_numAttempts >= round.attemptLimit) {
            download.m_attemptLimitReached = true;
            VTL_LOG(diag::kWarning, kChannel,
                    "fetch attempt limit reached for download request ID %d, (%s, offset %s, size %s, %d/%d "
                    "attempts)",
                    download.m_id, fetchRequest.resource.url.ToLogString().c_str(), request.offset,
                    request.size, download.m_numAttempts, round.attemptLimit);
            break;
        }
        ++download.m_numAttempts;
        detail::DlServerInfo* server = host->server;
        fetchRequest.host = host;
        fetchRequest.resource.address = host->address;
        URL url = MergeURL(server->url, request.path);
        if (server->proxied) {
            if (url.GetScheme() == nullptr) url = URL("http://" + url.ToString());
            round.fetchFlags |= FETCH_FLAG_PROXY;
        }
        fetchRequest.resource.url = std::move(url);
        fetchRequest.flags = round.fetchFlags;
        const std::string address = AddressText(host->address);
        if (server->fallback) {
            ++m_fallbackCalls;
            VTL_LOG(diag::kInfo, kChannel, "Download by using fallback server: %s(%s), offset=%d, size=%d",
                    address.c_str(), fetchRequest.resource.url.ToLogString().c_str(),
                    fetchRequest.resource.offset, fetchRequest.resource.size);
        }
        VTL_LOG(diag::kNoise, kChannel,
                "requesting resource '%s' from host address %s, %s, offset=%d, size=%d",
                fetchRequest.resource.url.ToLogString().c_str(), address.c_str(),
                FetchRequestTypeToString(fetchRequest.type), fetchRequest.resource.offset,
                fetchRequest.resource.size);
        uint64_t fetchId = 0;
        if (server->fetcher) {
            // The fetcher writes its result before the completion, which keeps the storage alive.
            auto result = std::make_shared<FetchResult>(FETCH_OK);
            fetchId = server->fetcher->Fetch(fetchRequest, &download, *result, Action([result] {}));
        }
        if (fetchId == 0) {
            VTL_LOG(diag::kError, kChannel, "failed to start fetch operation for download %d", download.m_id);
            download.Fail(DOWNLOAD_ERR_FAILURE);
            return;
        }
    }
}

}  // namespace vtl
