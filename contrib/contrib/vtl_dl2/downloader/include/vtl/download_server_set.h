// Download server sets: named groups of server URL prefixes from which the downloader fetches. A set turns
// each server into hosts (network addresses) by a proxy lookup or a name resolution, measures every host,
// backs it off after failures, remembers ranges a host could not serve, and chooses the hosts of each fetch.
//
// Threads and locks of StandardDownloadServerSet:
//   - m_serverMutex guards m_servers, m_numPending and each server's priority, fallback, maxHosts, numHosts
//     and complete (a server's url never changes once it is made);
//   - m_statsMutex guards m_limited, m_limit, m_stats, m_windowStart and m_windowBytes;
//   - no operation holds both; every other field of the servers and hosts (host lists, failure records,
//     statistics, back-off, numFetch, the ranking scratch fields) belongs to the network thread.
//   The set holds only weak references to the downloader and its services, so it keeps none of them alive.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qmr/atomic_ref_count_base.h"
#include "qmr/embedded_vector.h"
#include "vtl/action.h"
#include "vtl/dispatcher.h"
#include "vtl/download_request.h"
#include "vtl/download_result.h"
#include "vtl/fetch.h"
#include "vtl/net_address.h"
#include "vtl/resolver.h"
#include "vtl/server_proxy_lookup.h"
#include "vtl/throughput.h"
#include "vtl/url.h"

namespace vtl {

class StandardDownloadServerSet;

namespace detail {

struct DlServerInfo;
struct DlServerJob;
struct DlServerInfoInit;
struct DlServerInfoUpdate;

// A resource, or a range of it, that a host failed to serve; dropped once the clock reaches expiry.
struct DlFailedRange {
    URL path;                    // only the path and query of the request URL
    uint64_t offset = 0;         // first byte of the failed range
    uint64_t size = UINT64_MAX;  // all ones: to the end of the resource
    int64_t expiry = 0;          // steady clock, ns

    // Same path and query, and overlapping ranges (offset 0 with all ones matches any range).
    bool Matches(const DownloadRequest& request) const;
};

// One address of a server, held by value in its server's list; it never moves while the server lives, so
// selections, fetches and downloads keep plain pointers to it. Destroying it writes its performance report.
struct DlHostInfo {
    DlHostInfo(DlServerInfo* owner, const NetAddress& hostAddress, int64_t now);
    ~DlHostInfo();
    DlHostInfo(const DlHostInfo&) = delete;
    DlHostInfo& operator=(const DlHostInfo&) = delete;

    // Drops the failure records whose expiry has come; clears the server's bad mark when the last broken
    // record of all its hosts goes.
    void ExpireFailures(int64_t now);

    DlServerInfo* server;
    NetAddress address;  // port included
    ThroughputMeter stats;
    PenaltyBackoff penalty;
    bool active = false;               // one of the server's maxHosts newest addresses
    std::list<DlFailedRange> missing;  // resources it answered as not found or access denied
    std::list<DlFailedRange> broken;   // ranges it last served to a retried download
    uint32_t numFetch = 0;             // fetches using the host, kept by the active downloads
    uint32_t numFetchCount = 0;        // scratch of the downloader's consistency check
    uint64_t id;                       // process-wide host number, the first host is 1
    int32_t order = 0;                 // sort key of the last ranking
    // A fetch of it was raced for lagging and lost; cleared once a fetch of it shows a rate that is not slow.
    bool lostRace = false;
};

// A rate below this share of the best another host has shown is slow: a fetch at it is raced, and a host
// that lost a race is passed over while its rate stays there.
constexpr double kSlowShare = 0.1;

// "<address text><id>" as "%s<%d>", into buffer (128 bytes); returns buffer.
char* HostToString(const DlHostInfo* host, char* buffer);

// One server of a set. Reference counted: the set, its running resolution jobs and the active downloads hold
// it; the last holder destroys it, and with it its hosts.
struct DlServerInfo : DownloadServerInfo, qmr::atomic_ref_count_base<DlServerInfo> {
    DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> serverFetcher,
                 std::weak_ptr<StandardDownloadServerSet> owner);
    ~DlServerInfo() override;

    // Network thread. The addresses of a proxy lookup: sets proxied, then AddAddresses (proxy).
    void AddProxies(const ProxyInfo& info);
    // Network thread. The addresses of a name resolution (nothing when the set is gone).
    void AddResolvedAddresses(const std::list<ResolvedAddress>& addresses);
    // Network thread. Appends the addresses not known yet as new hosts, then marks the maxHosts newest hosts
    // active.
    void AddAddresses(const std::vector<NetAddress>& addresses, bool proxy);

    std::shared_ptr<Fetcher> fetcher;  // of the URL's scheme when added; empty when the downloader was gone
    bool proxied = false;              // the hosts came from a proxy lookup
    bool complete = false;             // the initial resolution has finished
    bool bad = false;                  // a host was skipped for a recorded failure
    std::list<DlHostInfo> hosts;       // oldest first
    uint32_t numHosts = 0;
    std::weak_ptr<StandardDownloadServerSet> set;
    int32_t rank = 0;
    int32_t rankUses = 0;
};

// The result of one scan over the hosts of a set.
struct HostSelection {
    int32_t priority = INT32_MIN;  // the level scanned; INT32_MIN when no server qualified
    uint32_t numScored = 0;        // measured hosts with a score of 0 or more
    qmr::embedded_vector<DlHostInfo*, 8>
        candidates;             // unmeasured hosts and at most one stale host to re-measure
    uint32_t numBusy = 0;       // skipped for carrying too many fetches
    uint32_t numPenalized = 0;  // measured hosts skipped for their back-off
    DlHostInfo* bestHost = nullptr;
    double bestHostScore = 0.0;
    // For the whole selection: the best rate a usable host that lost no race serves at. A host that lost a
    // race is passed over while its own rate is far below it, unless nothing else can be had.
    double servingRate = 0.0;
};

}  // namespace detail

// What a set takes from the downloader that owns it. The downloader core implements it.
class DownloadServerSetOwner {
public:
    // The services and numbers a set uses, taken once when the set is made.
    struct Settings {
        std::shared_ptr<Dispatcher> dispatcher;
        std::shared_ptr<ProxyInfoService> proxyInfoService;  // empty when proxy lookup is off
        std::shared_ptr<NetworkResolver> resolver;
        uint32_t minHosts = 2;
        uint32_t probeMinSize = 16384;
        uint32_t maxFetchPerHost = 3;
        int64_t measurementMaxAge = 86'400'000'000'000;
        PenaltyBackoff::Config penaltyParams{5'000'000'000, 120'000'000'000, 900'000'000'000};
    };

    virtual ~DownloadServerSetOwner() = default;
    // Called by the set's constructor, which the owner may run under its own lock: must not take it.
    virtual Settings GetServerSetSettings() = 0;
    // The fetcher registered for a scheme, or empty. Any thread; the set calls it holding none of its locks.
    virtual std::shared_ptr<Fetcher> GetFetcher(const char* scheme) = 0;
    // A server was added: the owner's flag that all servers are resolved no longer holds. Any thread, called
    // with the set's m_serverMutex held: it must not call back into the set.
    virtual void ClearServersResolved() = 0;
    // Network thread: a resolution of server ended with result (DOWNLOAD_OK or the error stored).
    virtual void OnServerResolved(const qmr::intrusive_ptr<detail::DlServerInfo>& server,
                                  DownloadResult result) = 0;
};

// The interface of a download server set, always owned by a std::shared_ptr.
class DownloadServerSet : public std::enable_shared_from_this<DownloadServerSet> {
public:
    virtual ~DownloadServerSet() = default;

    // Adds a server, or updates the priority, fallback and maxHosts of the server with an equal URL. Any
    // thread. Returns DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED (done has run then) when no fetcher serves the
    // scheme, else 0. For a new server *resultOut and *numHostsOut are written on the network thread when its
    // first resolution completes and done runs after that; both must stay valid until then. done is dropped
    // without running when the network no longer takes work.
    virtual uint32_t AddServer(const DownloadServerInfo& info, uint32_t* numHostsOut, uint32_t* resultOut,
                               Action&& done) = 0;
    virtual const char* GetName() const = 0;
    // A limit in bytes per second; a value not above 0.0 stores 0.0, which means no limit. Returns true.
    virtual bool SetThroughputLimit(double bytesPerSecond) = 0;
    virtual double GetThroughputLimit() = 0;
    virtual void ClearThroughputLimit() = 0;

    // The immediate result of AddServer with out values that live in its own completion.
    uint32_t AddServer(const DownloadServerInfo& info);
};

class StandardDownloadServerSet final : public DownloadServerSet {
public:
    struct Params {
        const char* name = nullptr;
        std::shared_ptr<DownloadServerSetOwner> impl;  // the owning downloader; may be empty
        // Used only when impl is empty.
        std::shared_ptr<Dispatcher> dispatcher;
        std::shared_ptr<ProxyInfoService> proxyInfoService;
        std::shared_ptr<NetworkResolver> resolver;
        uint32_t minHosts = 2;
        uint32_t probeMinSize = 16384;
        uint32_t maxFetchPerHost = 3;
        int64_t measurementMaxAge = 86'400'000'000'000;
        const PenaltyBackoff::Config* penaltyParams = nullptr;
        // Always taken from here.
        bool disableProbing = false;
        SteadyClock clock;          // steady ns; null: the system's steady clock
        std::function<int()> rand;  // the probing draw; null: std::rand
        // 100 ns units of the system clock since 1970, the seed of each ranking; null: the system clock.
        std::function<uint64_t()> wallClock100ns;
    };

    // One of impl and penaltyParams must be given.
    explicit StandardDownloadServerSet(const Params& params);
    ~StandardDownloadServerSet() override;

    using DownloadServerSet::AddServer;
    uint32_t AddServer(const DownloadServerInfo& info, uint32_t* numHostsOut, uint32_t* resultOut,
                       Action&& done) override;
    const char* GetName() const override { return m_name.c_str(); }
    bool SetThroughputLimit(double bytesPerSecond) override;
    double GetThroughputLimit() override;
    void ClearThroughputLimit() override;

    // Network thread: counts received bytes into the set's measurement, one sample per half second.
    void AddBytes(uint32_t bytes, const int64_t* now);
    // Every server has finished its first resolution (true for an empty set).
    bool IsResolved();
    int GetFallbackServerCount();
    // Network thread: re-resolves the servers (not proxied ones unless proxyBypass; only proxied ones when
    // proxyBypass and proxiedOnly).
    void UpdateHosts(bool proxyBypass, bool proxiedOnly);

    // Network thread: the hosts for a fetch of request. hosts has room for maxHosts; fallback picks fallback
    // servers or the others; excluded are hosts the download already uses. Returns DOWNLOAD_OK, or
    // DOWNLOAD_ERR_NOT_AVAILABLE when nothing can be chosen now or later. *numHosts <= *numHostsAvailable.
    DownloadResult SelectHosts(const DownloadRequest& request, const int64_t* now, detail::DlHostInfo** hosts,
                               uint32_t* numHosts, uint32_t* numHostsAvailable, uint32_t maxHosts,
                               bool fallback, detail::DlHostInfo* const* excluded, uint32_t numExcluded);

    // What the downloader reads, under m_statsMutex, to throttle the set.
    struct ThroughputState {
        bool limited;
        double limit;       // bytes per second; 0.0 means no limit
        double throughput;  // the set's current rate
    };
    ThroughputState GetThroughputState();
    // Under m_serverMutex: the number of servers and the sum of their numHosts.
    void CountServers(uint32_t* numServers, uint32_t* numHosts);
    // Under m_serverMutex: the servers in order of addition.
    std::vector<qmr::intrusive_ptr<detail::DlServerInfo>> GetServers();

    const PenaltyBackoff::Config& GetPenaltyParams() const { return m_penaltyParams; }
    int64_t Now() const { return m_clock(); }

private:
    friend struct detail::DlServerInfo;
    friend struct detail::DlServerJob;
    friend struct detail::DlServerInfoInit;
    friend struct detail::DlServerInfoUpdate;

    // The servers of one kind taken for a selection, each with a reference and its priority at that time.
    struct SnapshotEntry {
        detail::DlServerInfo* server;
        int32_t priority;
    };
    using Snapshot = qmr::embedded_vector<SnapshotEntry, 4>;

    void FindHosts(detail::HostSelection& selection, const DownloadRequest& request, const Snapshot& snapshot,
                   int32_t bound, int64_t now, detail::DlHostInfo* const* excluded, uint32_t numExcluded,
                   bool includePenalized, int fallbackServers);
    double ScoreHost(detail::DlHostInfo* host, int64_t now, bool includePenalized);
    void RankCandidates(qmr::embedded_vector<detail::DlHostInfo*, 8>& candidates, detail::DlHostInfo* best);
    void ReportBrokenData(const DownloadRequest& request);  // m_serverMutex held
    void MarkBad(detail::DlServerInfo* server, const detail::DlHostInfo* host,
                 const DownloadRequest& request);

    std::mutex m_serverMutex;
    const std::string m_name;
    std::vector<qmr::intrusive_ptr<detail::DlServerInfo>> m_servers;
    uint32_t m_numPending = 0;
    std::weak_ptr<DownloadServerSetOwner> m_impl;
    std::weak_ptr<Dispatcher> m_dispatcher;
    std::weak_ptr<ProxyInfoService> m_proxyInfoService;
    std::weak_ptr<NetworkResolver> m_resolver;
    uint32_t m_minHosts;
    uint32_t m_probeMinSize;
    uint32_t m_maxFetchPerHost;
    int64_t m_measurementMaxAge;
    PenaltyBackoff::Config m_penaltyParams;
    const bool m_disableProbing;
    const SteadyClock m_clock;
    const std::function<int()> m_rand;
    const std::function<uint64_t()> m_wallClock100ns;

    std::mutex m_statsMutex;
    bool m_limited = false;
    double m_limit = 0.0;
    ThroughputMeter m_stats;
    int64_t m_windowStart = 0;
    uint64_t m_windowBytes = 0;
};

}  // namespace vtl
