/*
 * Keeps the servers and hosts of a named set, with the set's throughput and its limit. A set that
 * belongs to a downloader takes its settings from there, and a free-standing one from its
 * parameters. Received bytes are gathered into windows before they reach the rate meter. Two
 * mutexes split the state: one guards the statistics and the limit, the other the server list.
 * Each host reports its totals when it is destroyed, so it must go before its server does.
 */
#include "vtl/download_server_set.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/net_address_text.h"

namespace vtl {

namespace {

// Shared by all sets of the process. The first host gets ID 1, and the ID tells apart two records
// that have the same address.
uint64_t g_lastHostId = 0;

// Nanoseconds divided by 100, so one second is 10,000,000 units. The epoch is that of the system
// clock.
uint64_t SystemTime100ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

const PenaltyBackoff::Config kDefaultPenaltyParams{5'000'000'000, 120'000'000'000, 900'000'000'000};

// An owner's settings win outright: when impl is set, the other fields copied below are not looked
// at. Without an owner, missing penalty parameters trip the check and the defaults take their
// place.
DownloadServerSetOwner::Settings SettingsOf(const StandardDownloadServerSet::Params& params) {
    if (params.impl) return params.impl->GetServerSetSettings();
    DownloadServerSetOwner::Settings settings;
    settings.dispatcher = params.dispatcher;
    settings.proxyInfoService = params.proxyInfoService;
    settings.resolver = params.resolver;
    settings.minHosts = params.minHosts;
    settings.probeMinSize = params.probeMinSize;
    settings.maxFetchPerHost = params.maxFetchPerHost;
    settings.measurementMaxAge = params.measurementMaxAge;
    if (VTL_CHECK(params.penaltyParams != nullptr)) {
        settings.penaltyParams = *params.penaltyParams;
    } else {
        settings.penaltyParams = kDefaultPenaltyParams;
    }
    return settings;
}

// The out values of the one-argument AddServer: they live as long as its completion.
struct AddServerOut {
    uint32_t numHosts = 0;
    uint32_t result = 0;
};

}  // namespace

namespace detail {

// Calling it does nothing. It exists to own the out values, which live until the action holding it
// is destroyed.
struct AddServerFn {
    std::shared_ptr<AddServerOut> out;
    void operator()() const {}
};

DlHostInfo::DlHostInfo(DlServerInfo* owner, const NetAddress& hostAddress, int64_t now)
    : server(owner), address(hostAddress), id(AtomicFetchIncrement64(&g_lastHostId) + 1) {
    stats.last = now;
}

// Reports what the host achieved over its life. It reads the URL through the server pointer, so
// the server must still be intact.
DlHostInfo::~DlHostInfo() {
    char ip[64];
    NetAddressToString(address, ip, sizeof ip);
    char average[64];
    std::snprintf(average, sizeof average, "%lg", stats.GetAverageRate());
    VTL_ANALYTIC(diag::kInfo, "vtl_downloader", "|summary=performance%s%s%s%s")
        .PutStringField({"hostname", server->url.GetHost()})
        .PutStringField({"hostip", ip})
        .PutStringField({"avgthroughput", average})
        .PutUInt64Field({"totalbytes", stats.bytes});
}

// The buffer must have room for 128 bytes, the limit given to snprintf. The buffer is returned so
// that the call can stand directly among log arguments.
char* HostToString(const DlHostInfo* host, char* buffer) {
    char text[64];
    NetAddressToString(host->address, text, sizeof text);
    std::snprintf(buffer, 128, "%s<%llu>", text, static_cast<unsigned long long>(host->id));
    return buffer;
}

DlServerInfo::DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> serverFetcher,
                           std::weak_ptr<StandardDownloadServerSet> owner)
    : DownloadServerInfo(info), fetcher(std::move(serverFetcher)), set(std::move(owner)) {}

DlServerInfo::~DlServerInfo() {
    // The hosts report with the server's URL, so they go while it is still whole.
    hosts.clear();
}

}  // namespace detail

uint32_t DownloadServerSet::AddServer(const DownloadServerInfo& info) {
    auto out = std::make_shared<AddServerOut>();
    // Both pointers are taken before out is moved into the action. Inside the call below, the
    // order in which arguments are evaluated is not fixed, and out might already be empty.
    uint32_t* numHosts = &out->numHosts;
    uint32_t* result = &out->result;
    return AddServer(info, numHosts, result, Action(detail::AddServerFn{std::move(out)}));
}

StandardDownloadServerSet::StandardDownloadServerSet(const Params& params)
    : m_name(params.name ? params.name : ""),
      m_disableProbing(params.disableProbing),
      m_clock(params.clock ? params.clock : SteadyClock(SteadyClockNow)),
      m_rand(params.rand ? params.rand : std::function<int()>([] { return std::rand(); })),
      m_wallClock100ns(params.wallClock100ns ? params.wallClock100ns
                                             : std::function<uint64_t()>(SystemTime100ns)) {
    // Read once, here: the members are copies, so later changes at the owner do not reach this
    // set.
    DownloadServerSetOwner::Settings settings = SettingsOf(params);
    m_impl = params.impl;
    m_dispatcher = settings.dispatcher;
    m_proxyInfoService = settings.proxyInfoService;
    m_resolver = settings.resolver;
    m_minHosts = settings.minHosts;
    m_probeMinSize = settings.probeMinSize;
    m_maxFetchPerHost = settings.maxFetchPerHost;
    m_measurementMaxAge = settings.measurementMaxAge;
    m_penaltyParams = settings.penaltyParams;
    m_stats.last = m_clock();
}

StandardDownloadServerSet::~StandardDownloadServerSet() = default;

bool StandardDownloadServerSet::SetThroughputLimit(double bytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    // A limit of zero would stop the set for good: a value that is not positive lifts the limit instead.
    if (bytesPerSecond > 0.0) {
        m_limited = true;
        m_limit = bytesPerSecond;
    } else {
        m_limited = false;
        m_limit = 0.0;
    }
    return true;
}

double StandardDownloadServerSet::GetThroughputLimit() {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_limit;
}

void StandardDownloadServerSet::ClearThroughputLimit() {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_limited = false;
    m_limit = 0.0;
}

// The three values are read under one lock, so the flag, the limit and the rate belong to the same
// moment.
StandardDownloadServerSet::ThroughputState StandardDownloadServerSet::GetThroughputState() {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return {m_limited, m_limit, m_stats.rate};
}

// Gathers bytes until a window is longer than 500,000,000 clock units, then hands them to the
// meter as one sample. If a window starts at 1,000,000,000, a call at 1,400,000,000 only adds its
// bytes; one at 1,600,000,000 adds a sample over 600,000,000 units and opens a new window. A start
// of zero means that no window is open yet.
void StandardDownloadServerSet::AddBytes(uint32_t bytes, const int64_t* now) {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    if (m_windowStart == 0) m_windowStart = *now;
    m_windowBytes += bytes;
    const int64_t elapsed = *now - m_windowStart;
    if (elapsed > 500'000'000) {
        m_stats.Add(m_windowBytes, static_cast<uint64_t>(elapsed), *now);
        m_windowStart = *now;
        m_windowBytes = 0;
    }
}

// A single incomplete server makes the answer false. A set without servers counts as resolved.
bool StandardDownloadServerSet::IsResolved() {
    std::lock_guard<std::mutex> lock(m_serverMutex);
    for (const auto& server : m_servers)
        if (!server->complete) return false;
    return true;
}

int StandardDownloadServerSet::GetFallbackServerCount() {
    std::lock_guard<std::mutex> lock(m_serverMutex);
    int count = 0;
    for (const auto& server : m_servers)
        if (server->fallback) ++count;
    return count;
}

void StandardDownloadServerSet::CountServers(uint32_t* numServers, uint32_t* numHosts) {
    std::lock_guard<std::mutex> lock(m_serverMutex);
    *numServers = static_cast<uint32_t>(m_servers.size());
    *numHosts = 0;
    for (const auto& server : m_servers) *numHosts += server->numHosts;
}

// Returns a copy of the list with its own references, so callers can walk the servers without the
// lock.
std::vector<qmr::intrusive_ptr<detail::DlServerInfo>> StandardDownloadServerSet::GetServers() {
    std::lock_guard<std::mutex> lock(m_serverMutex);
    return m_servers;
}

}  // namespace vtl
