// Choosing the hosts of a fetch: the fastest measured host, unmeasured hosts so that every host gets
// measured, extra hosts spread over servers, and penalized hosts only when too few good ones remain; a host
// that lost a race while far slower than another only when nothing else can be had.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/download_server_set.h"
#include "vtl/net_address_text.h"

namespace vtl {

namespace detail {

namespace {

// Two null texts are equal and a null never equals a non-null one, so a null query matches only
// another null query.
bool SameText(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// start + size > point, without wrapping.
bool EndsAfter(uint64_t start, uint64_t size, uint64_t point) {
    // Once start <= point the subtraction cannot wrap, while the plain sum could near UINT64_MAX.
    // With start 100 and size 50, point 149 gives 50 > 49, true, and point 150 gives 50 > 50,
    // false.
    return start > point || size > point - start;
}

}  // namespace

// Path and query have to agree exactly, then the two half-open byte ranges have to overlap; a size
// of UINT64_MAX means no end. A failed range at 100 of size 50 matches an open-ended request from
// 149 but not one from 150.
bool DlFailedRange::Matches(const DownloadRequest& request) const {
    if (!VTL_CHECK(path.GetPath() != nullptr)) {
        return false;
    }
    if (!request.path.GetPath() || std::strcmp(path.GetPath(), request.path.GetPath()) != 0) return false;
    if (!SameText(path.GetQuery(), request.path.GetQuery())) return false;
    // Comes before the overlap test so that a whole-resource failure also catches an empty request
    // at offset 0, which that test would turn down.
    if (offset == 0 && size == UINT64_MAX) return true;
    if (request.size != UINT64_MAX && !EndsAfter(request.offset, request.size, offset)) return false;
    if (size != UINT64_MAX && !EndsAfter(offset, size, request.offset)) return false;
    return true;
}

// Drops failures whose expiry has been reached, and lifts the server's bad flag when that leaves
// no broken range on any of its hosts. FindHosts calls it before it reads the failures or
// server->bad, so neither is judged on this host's expired entries.
void DlHostInfo::ExpireFailures(int64_t now) {
    missing.remove_if([now](const DlFailedRange& range) { return range.expiry <= now; });
    const size_t before = broken.size();
    broken.remove_if([now](const DlFailedRange& range) { return range.expiry <= now; });
    if (broken.size() == before) return;
    for (const DlHostInfo& host : server->hosts)
        if (!host.broken.empty()) return;
    server->bad = false;
}

}  // namespace detail

namespace {

using detail::DlHostInfo;
using detail::DlServerInfo;
using detail::HostSelection;

// servingRate is not cleared: SelectHosts works it out once before the first scan, and each level
// of both passes compares against it.
void ResetSelection(HostSelection& selection, int32_t priority) {
    selection.priority = priority;
    selection.numScored = 0;
    selection.candidates.clear();
    selection.numBusy = 0;
    selection.numPenalized = 0;
    selection.bestHost = nullptr;
    selection.bestHostScore = 0.0;
}

bool IsExcluded(const DlHostInfo* host, DlHostInfo* const* excluded, uint32_t numExcluded) {
    for (uint32_t i = 0; i < numExcluded; ++i)
        if (excluded[i] == host) return true;
    return false;
}

// Fisher-Yates with uniform draws from engine.
template <class T>
void Shuffle(T* items, size_t count, std::mt19937& engine) {
    for (size_t i = 1; i < count; ++i) {
        std::uniform_int_distribution<size_t> draw(0, i);
        std::swap(items[i], items[draw(engine)]);
    }
}

// Keeps the references of a selection's snapshot for the length of the selection.
template <class Entries>
struct SnapshotRefs {
    // Refers to the entries instead of copying them, so it can be set up while they are empty and
    // still release each server pushed later. Declare it after the entries, so that it is
    // destroyed before them.
    explicit SnapshotRefs(Entries& entries) : m_entries(entries) {}
    ~SnapshotRefs() {
        for (auto& entry : m_entries) entry.server->release();
    }
    Entries& m_entries;
};

}  // namespace

// Copies the servers of the wanted kind under the lock, scans them by falling priority, then fills
// hosts. The first pass leaves out penalized hosts; a second lets them in when the first finds
// nothing or too few. hosts needs room for min(3, maxHosts) pointers, and these carry no
// reference: the ones taken here end with the call.
DownloadResult StandardDownloadServerSet::SelectHosts(const DownloadRequest& request, const int64_t* now,
                                                      DlHostInfo** hosts, uint32_t* numHosts,
                                                      uint32_t* numHostsAvailable, uint32_t maxHosts,
                                                      bool fallback, DlHostInfo* const* excluded,
                                                      uint32_t numExcluded) {
    *numHosts = 0;
    *numHostsAvailable = 0;
    Snapshot snapshot;
    SnapshotRefs<Snapshot> refs(snapshot);
    uint32_t pending;
    {
        // Covers only the walk over m_servers; afterwards the snapshot's references keep the
        // servers alive. RankCandidates locks the same std::mutex later, so it must be free again
        // by then.
        std::lock_guard<std::mutex> lock(m_serverMutex);
        ReportBrokenData(request);
        for (const auto& server : m_servers) {
            if (server->fallback != fallback) continue;
            server->add_ref();
            snapshot.push_back({server.get(), static_cast<int32_t>(server->priority)});
        }
        pending = m_numPending;
    }
    const int fallbackServers = (request.flags & DOWNLOAD_FLAG_RETRY) ? GetFallbackServerCount() : 0;

    HostSelection selection;
    // Takes in every priority level, and busy or excluded hosts too, because a rate is sought here
    // and not a host to use. While it is 0, FindHosts skips no host for a lost race.
    for (const SnapshotEntry& entry : snapshot)
        for (DlHostInfo& host : entry.server->hosts)
            if (host.active && !host.lostRace && host.stats.bytes != 0 &&
                !host.penalty.IsPenalized(m_penaltyParams, *now))
                selection.servingRate = std::max(selection.servingRate, host.stats.rate);
    // Scans from the highest level down until one has hosts to offer; 0 when none has.
    auto scan = [&](bool includePenalized) -> uint32_t {
        // With servers at 5 and 2, the loop tries 5, then bound 4 finds 2, then bound 1 finds none
        // and priority stays INT32_MIN. Stopping there also keeps the bound from overflowing.
        int32_t bound = INT32_MAX;
        for (;;) {
            FindHosts(selection, request, snapshot, bound, *now, excluded, numExcluded, includePenalized,
                      fallbackServers);
            uint32_t available =
                static_cast<uint32_t>(selection.candidates.size()) + selection.numBusy + selection.numScored;
            *numHostsAvailable = available;
            if (available != 0) return available;
            if (selection.priority == INT32_MIN) return 0;
            bound = selection.priority - 1;
        }
    };

    bool secondPass = true;
    uint32_t available = scan(false);
    if (available != 0) {
        const uint32_t penalized = selection.numPenalized;
        // With m_minHosts at 3, 2 available and 1 penalized host start a second pass; 1 and 1 do
        // not, since even together they miss 3. 3 and 4 do, because the penalized ones outnumber
        // the others.
        secondPass = available + penalized >= m_minHosts && (penalized > available || available < m_minHosts);
    }
    // A second pass that finds nothing at any level leaves the selection empty.
    if (secondPass) scan(true);

    const uint32_t n = static_cast<uint32_t>(selection.candidates.size());
    DlHostInfo* best = selection.bestHost;
    uint32_t count = 0;
    if (!secondPass && n > selection.numScored) {
        // With more candidates than scored hosts the best one gets no preference: 4 candidates and
        // 1 scored host give three random picks if maxHosts allows.
        RankCandidates(selection.candidates, nullptr);
        count = std::min({n, 3u, maxHosts});
        for (uint32_t i = 0; i < count; ++i) hosts[i] = selection.candidates[i];
    } else if (!secondPass && n > 0) {
        // The best host leads here, and at most one candidate goes with it.
        RankCandidates(selection.candidates, best);
        if (best) {
            const uint32_t wanted = std::min({n + 1, 2u, maxHosts});
            if (wanted > 0) hosts[count++] = best;
            // The best host can itself be an unmeasured candidate (when every measured one sits on a bad
            // server): it is not handed out twice.
            for (uint32_t i = 0; i < n && count < wanted; ++i)
                if (selection.candidates[i] != best) hosts[count++] = selection.candidates[i];
        } else {
            count = std::min({n, 2u, maxHosts});
            for (uint32_t i = 0; i < count; ++i) hosts[i] = selection.candidates[i];
        }
    } else if (best) {
        // After a second pass, or without candidates, a single host is handed out even if several
        // were found.
        count = std::min(1u, maxHosts);
        if (count) hosts[0] = best;
    } else {
        VTL_CHECK(selection.bestHostScore == 0.0);
        // Busy hosts, servers still resolving or hosts in use by the download may free up.
        if (selection.numBusy == 0 && pending == 0 && numExcluded == 0) return DOWNLOAD_ERR_NOT_AVAILABLE;
    }
    *numHosts = count;
    // DOWNLOAD_OK can come with *numHosts at 0, when there is nothing to use now but waiting may
    // help, so callers have to look at both.
    return DOWNLOAD_OK;
}

// Finds the highest priority not above bound and sorts that level's hosts into busy, penalized,
// unmeasured and scored ones in a single walk. It also changes state: failures expire, a server
// can turn bad, and a stale measurement can restart.
void StandardDownloadServerSet::FindHosts(HostSelection& selection, const DownloadRequest& request,
                                          const Snapshot& snapshot, int32_t bound, int64_t now,
                                          DlHostInfo* const* excluded, uint32_t numExcluded,
                                          bool includePenalized, int fallbackServers) {
    bool probe = false;
    if (request.size > m_probeMinSize && !m_disableProbing) probe = m_rand() % 10 == 0;
    ResetSelection(selection, INT32_MIN);
    DlHostInfo* badHost = nullptr;
    double badScore = 0.0;
    const bool retry = (request.flags & DOWNLOAD_FLAG_RETRY) != 0;

    for (const SnapshotEntry& entry : snapshot) {
        if (entry.priority > selection.priority && entry.priority <= bound) {
            // The snapshot need not be sorted: with levels 1, 3, 2 the walk collects from 1,
            // throws that away on reaching 3, and skips 2.
            ResetSelection(selection, entry.priority);
            badHost = nullptr;
            badScore = 0.0;
        }
        if (entry.priority != selection.priority) continue;
        DlServerInfo* server = entry.server;
        for (DlHostInfo& host : server->hosts) {
            host.ExpireFailures(now);
            if (!host.active || IsExcluded(&host, excluded, numExcluded)) continue;
            // Hosts skipped here enter no count, so a level made up of them looks empty and the
            // first pass moves on to lower priorities.
            if (!includePenalized && host.lostRace &&
                host.stats.rate < selection.servingRate * detail::kSlowShare)
                continue;
            // A missing range rules the host out for any request that touches it, a broken one
            // only for a retry while there are no fallback servers.
            bool failed = std::any_of(host.missing.begin(), host.missing.end(),
                                      [&](const detail::DlFailedRange& r) { return r.Matches(request); });
            if (!failed && retry && fallbackServers == 0)
                failed = std::any_of(host.broken.begin(), host.broken.end(),
                                     [&](const detail::DlFailedRange& r) { return r.Matches(request); });
            if (failed) {
                // Affects the whole server: its measured hosts visited from here on can become
                // only badHost.
                MarkBad(server, &host, request);
                continue;
            }
            // maxFetchPerHost is the most fetches a host carries: one that has them all is busy.
            if (host.numFetch >= m_maxFetchPerHost) {
                // Busy hosts count as available, so a level whose hosts are all busy still ends
                // the scan, which does not drop to a lower priority.
                ++selection.numBusy;
                continue;
            }
            if (host.stats.elapsed < ThroughputMeter::kWarmUpNs) {
                if (!includePenalized && host.penalty.IsPenalized(m_penaltyParams, now)) continue;
                selection.candidates.push_back(&host);
                // Holds the place at a score of 0.0, so the next measured host of a server that is
                // not bad takes it over.
                if (!selection.bestHost) selection.bestHost = &host;
                continue;
            }
            const double score = ScoreHost(&host, now, includePenalized);
            if (score < 0.0) {
                ++selection.numPenalized;
                continue;
            }
            ++selection.numScored;
            // A tie goes to the later host. Only a host that takes neither the best nor the bad
            // place reaches the probe, so the current leader keeps its measurement.
            if (score >= selection.bestHostScore && !server->bad) {
                selection.bestHost = &host;
                selection.bestHostScore = score;
            } else if (score >= selection.bestHostScore && server->bad && score >= badScore) {
                badHost = &host;
                badScore = score;
            } else if (probe && now - host.stats.last > m_measurementMaxAge) {
                // A stale measurement is started afresh, for at most one host per scan.
                host.stats = ThroughputMeter();
                host.stats.last = m_clock();
                selection.candidates.push_back(&host);
                probe = false;
            }
        }
    }
    // A bad server's measured host is used only if no other host, not even an unmeasured one, took
    // the place.
    if (!selection.bestHost && badHost) {
        selection.bestHost = badHost;
        selection.bestHostScore = badScore;
    }
}

double StandardDownloadServerSet::ScoreHost(DlHostInfo* host, int64_t now, bool includePenalized) {
    if (!host->penalty.IsPenalized(m_penaltyParams, now)) return host->stats.rate;
    // The negative value is a mark, not a score: FindHosts counts the host as penalized on seeing
    // it.
    if (!includePenalized) return -1.0;
    // A backed-off host scores between a quarter and a half of its rate, more as its back-off runs out.
    const double quarter = host->stats.rate * 0.25;
    // x is the back-off count less the time left, in units of base. With rate 100, count 1 and
    // until one base ahead of now, x is 0 and the score is 25 + 25 = 50.
    const double x = static_cast<double>((now - host->penalty.until) / 1'000'000) /
                         static_cast<double>(m_penaltyParams.base / 1'000'000) +
                     static_cast<double>(host->penalty.count);
    return quarter + quarter * std::pow(0.9, x);
}

// Reorders the candidates in place, using rank and rankUses on the servers as scratch fields that
// are set anew per call. It takes m_serverMutex itself, so the caller must not hold it; best may
// be null.
void StandardDownloadServerSet::RankCandidates(qmr::embedded_vector<DlHostInfo*, 8>& candidates,
                                               DlHostInfo* best) {
    std::mt19937 engine(static_cast<uint32_t>(m_wallClock100ns()));
    const int32_t n = static_cast<int32_t>(candidates.size());
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        const size_t count = m_servers.size();
        int32_t inlineRanks[100];
        std::vector<int32_t> heapRanks;
        int32_t* ranks = inlineRanks;
        if (count > 100) {
            heapRanks.resize(count);
            ranks = heapRanks.data();
        }
        for (size_t i = 0; i < count; ++i) ranks[i] = static_cast<int32_t>(i);
        Shuffle(ranks, count, engine);
        for (size_t i = 0; i < count; ++i) {
            m_servers[i]->rank = ranks[i];
            m_servers[i]->rankUses = 0;
        }
    }
    // The best host's server comes last in every round.
    if (best) best->server->rank = n;
    // Ranks belong to servers, so this shuffle decides which of a server's hosts gets the earlier
    // order.
    Shuffle(candidates.data(), candidates.size(), engine);
    for (DlHostInfo* host : candidates) {
        // Each further host of a server lands n behind its previous one. With n 3, two hosts of a
        // server ranked 0 get 0 and 3, and one of a server ranked 1 gets 1, so the servers
        // alternate 0, 1, 0.
        host->order = host->server->rankUses * n + host->server->rank;
        ++host->server->rankUses;
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const DlHostInfo* a, const DlHostInfo* b) { return a->order < b->order; });
}

// Only logs, once for each broken range on a fallback server that touches the retried request. It
// reads m_servers without locking, so the caller has to hold m_serverMutex.
void StandardDownloadServerSet::ReportBrokenData(const DownloadRequest& request) {
    if (!(request.flags & DOWNLOAD_FLAG_RETRY)) return;
    const char* path = request.path.GetPath();
    for (const auto& server : m_servers) {
        if (!server->fallback) continue;
        for (const DlHostInfo& host : server->hosts) {
            for (const detail::DlFailedRange& range : host.broken) {
                if (!range.Matches(request)) continue;
                char address[64];
                NetAddressToString(host.address, address, sizeof address);
                const char* name = server->url.GetHost();
                VTL_ANALYTIC(diag::kError, "Downloader", "|error=broken%s%s%s%s%s")
                    .PutStringField({"host", name})
                    .PutStringField({"addr", address})
                    .PutStringField({"path", path})
                    .PutUInt64Field({"offset", request.offset})
                    .PutUInt64Field({"size", request.size});
                VTL_LOG(diag::kError, "Downloader", "broken data %s(%s): %s %d %d", name, address, path,
                        request.offset, request.size);
            }
        }
    }
}

void StandardDownloadServerSet::MarkBad(DlServerInfo* server, const DlHostInfo* host,
                                        const DownloadRequest& request) {
    // Keeps the warning to one for as long as the flag stays set; ExpireFailures can clear it.
    if (server->bad) return;
    server->bad = true;
    VTL_LOG(diag::kWarning, "Downloader", "Selected as a bad server '%s' by '%s' (%d, %d)", server->url,
            host->address, request.offset, request.size);
}

}  // namespace vtl
