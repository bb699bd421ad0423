// The HTTP fetcher's front and control: fetch IDs, moving work onto the network thread, the name-resolution
// queue, hosts, cancellation, the coalesced scheduler pass, the periodic update, the statistics file and
// shutdown.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "http_log.h"
#include "vtl/file.h"
#include "vtl/http_fetcher_impl.h"

namespace vtl {

namespace {

// The counter is shared by every fetcher in the process. It starts at 1, so a fresh id differs
// from the 0 that m_resolvingId uses for "nothing is resolving".
uint64_t g_fetchIds = 1;
// Process-wide: a statistics file that cannot be written gives one warning, not one per scheduler
// pass and periodic update.
std::atomic<bool> g_statFileWarned{false};

// Compares without regard to case, so "Example.com" equals "example.com". A missing host counts as
// an empty name, and two URLs without a host therefore match.
bool SameHostName(const URL& a, const URL& b) {
    const char* x = a.GetHost();
    const char* y = b.GetHost();
    if (!x) x = "";
    if (!y) y = "";
    return StrCaseCmp(x, y) == 0;
}

// Re-arms itself on the network's timer service for as long as the fetcher exists.
struct UpdateFunctor {
    // Weak, so a pending timer does not keep the fetcher alive. Once lock() fails, the functor
    // returns without re-arming and the chain of updates ends.
    std::weak_ptr<HTTPFetcherImpl> fetcher;
    int64_t interval;

    void operator()() const {
        auto impl = fetcher.lock();
        if (!impl) return;
        impl->Update();
        TimerService* timers = impl->m_network->GetTimerService();
        if (!timers) return;
        // The due time is taken after Update() returns, so a slow update pushes the next one back
        // instead of letting updates pile up.
        timers->AddTimer(impl->Now() + interval, Action(UpdateFunctor(*this)));
    }
};

}  // namespace

// ---- front ---------------------------------------------------------------------------------------------

HTTPFetcher::Params::Params() : statFile(std::getenv("DL2_HTTP_STAT_FILE")) {}

// The front owns the implementation, while the implementation gets only a weak pointer back, which
// avoids an ownership cycle. That pointer can be set only after the front exists, hence the empty
// one passed to the constructor.
int HTTPFetcher::Create(std::shared_ptr<Fetcher>* fetcher, const Params& params) {
    auto impl = std::make_shared<HTTPFetcherImpl>(params, std::weak_ptr<HTTPFetcher>());
    auto front = std::make_shared<HTTPFetcher>(impl);
    impl->m_owner = front;
    // Kept out of the constructor because weak_from_this() yields an empty pointer until
    // make_shared has finished, and the update functor would then never run.
    impl->Init();
    *fetcher = front;
    return 0;
}

HTTPFetcher::~HTTPFetcher() = default;

uint64_t HTTPFetcher::Fetch(const FetchRequest& request, FetchSink* sink, FetchResult& result,
                            Action&& completion) {
    return m_impl->Fetch(request, sink, result, std::move(completion));
}
FetchResult HTTPFetcher::Cancel(uint64_t fetchId) { return m_impl->Cancel(fetchId); }
void HTTPFetcher::Hold(uint64_t fetchId, bool hold) { m_impl->HoldFetch(fetchId, hold); }
bool HTTPFetcher::Shutdown(const Action& completion) { return m_impl->Shutdown(completion); }
void HTTPFetcher::Shutdown() { m_impl->Shutdown(); }
// The pointer refers into the implementation and is valid only as long as that object lives.
const void* HTTPFetcher::GetParams() const { return &m_impl->m_params; }

// ---- impl ----------------------------------------------------------------------------------------------

HTTPFetcherImpl::HTTPFetcherImpl(const HTTPFetcher::Params& params, std::weak_ptr<HTTPFetcher> owner)
    : m_params(params),
      m_fetchActions(new ActionFreeList<4>()),
      m_notifyActions(new ActionFreeList<2>()),
      m_headerRecvActions(new ActionFreeList<4>()),
      m_dataRecvActions(new ActionFreeList<4>()),
      m_sendActions(new ActionFreeList<4>()),
      m_requests(new HTTPFetcherRequestContainer()),
      m_owner(std::move(owner)) {
    // The network is needed by nearly every method and is not tested again later. The fetcher then
    // takes shared ownership of it.
    if (!params.network) throw std::invalid_argument("HTTPFetcher::Params::network is null");
    m_network = params.network->shared_from_this();
}

// The order matters: hosts and queued requests go first, while the network, the request container
// and the action free lists still exist for anything their destructors touch.
HTTPFetcherImpl::~HTTPFetcherImpl() {
    m_hosts.clear();
    m_nameResolution.clear();
    m_owner.reset();
    m_network.reset();
    m_requests.reset();
    m_fetchActions.reset();
    m_notifyActions.reset();
    m_headerRecvActions.reset();
    m_dataRecvActions.reset();
    m_sendActions.reset();
}

void HTTPFetcherImpl::Init() {
    HTTP_NOISE("HTTP: initializing periodic update");
    // Posting the functor directly runs the first update on the network thread right away; only
    // the following ones wait for the interval.
    m_network->GetDispatcher()->Post(Action(UpdateFunctor{weak_from_this(), m_params.updateInterval}));
}

// Callable from outside the network thread: it only creates the record and posts StartFetch. The
// posted action holds the record strongly but the fetcher weakly, so a fetcher destroyed in the
// meantime turns the action into a no-op.
uint64_t HTTPFetcherImpl::Fetch(const FetchRequest& request, FetchSink* sink, FetchResult& result,
                                Action&& completion) {
    const uint64_t id = AtomicFetchIncrement64(&g_fetchIds);
    std::shared_ptr<HTTPFetcherRequest> record =
        m_requests->Create(id, weak_from_this(), std::weak_ptr<Network>(m_network), request, sink, result,
                           std::move(completion));
    // Must come before the post. Once StartFetch is queued, the network thread may work on the
    // request, and the sink has to know its id by then.
    sink->Init(id, request);
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    m_network->GetDispatcher()->Post(MakeAction(m_fetchActions, [weak, record] {
        if (auto fetcher = weak.lock()) fetcher->StartFetch(record);
    }));
    return id;
}

// Requests with a known address go straight to their host's waiting list. The others join
// m_nameResolution, where only one resolution is started at a time; the next begins from
// OnNameResolved or OnResolutionAbandoned.
void HTTPFetcherImpl::StartFetch(const std::shared_ptr<HTTPFetcherRequest>& request) {
    CheckDispatcherThread();
    const FetchResource& resource = request->m_request.resource;
    if (resource.address.family == NET_ADDR_NONE) {
        const bool wasEmpty = m_nameResolution.empty();
        m_nameResolution.push_back(request);
        if (wasEmpty) {
            // Recorded before Resolve(), so a result delivered from within that call already finds
            // the matching id.
            m_resolvingId = request->m_id;
            request->Resolve();
        }
        return;
    }
    HTTPFetcherHost* host =
        FindOrCreateHost(resource.address, resource.url, (request->m_request.flags & FETCH_FLAG_PROXY) != 0);
    host->requests.push_back(request);
    NotifyScheduler();
}

// Ends one resolution and starts the next. Success moves the request to its host; on failure or
// cancellation this method only takes it out of the queue.
void HTTPFetcherImpl::OnNameResolved(HTTPFetcherRequest* request, FetchResult result) {
    CheckDispatcherThread();
    // Erasing the queue entry may drop the last other reference, yet the request is still used
    // below.
    std::shared_ptr<HTTPFetcherRequest> self = request->shared_from_this();
    auto findRequest = [request](const std::shared_ptr<HTTPFetcherRequest>& r) { return r.get() == request; };
    // A request is queued at most once and is normally the front: the search stops there.
    auto queued = std::find_if(m_nameResolution.begin(), m_nameResolution.end(), findRequest);
    // A canceled request may be gone already, since CancelFetch and DoShutdown unlink it before
    // calling Cancel(). Any other result must find it queued.
    if (result != FETCH_CANCELED) VTL_CHECK(queued != m_nameResolution.end());
    if (queued != m_nameResolution.end()) m_nameResolution.erase(queued);
    if (m_resolvingId == request->m_id) m_resolvingId = 0;
    if (result == FETCH_OK) {
        const FetchResource& resource = request->m_request.resource;
        HTTPFetcherHost* host = FindOrCreateHost(resource.address, resource.url,
                                                 (request->m_request.flags & FETCH_FLAG_PROXY) != 0);
        host->requests.push_back(self);
        NotifyScheduler();
    }
    // The id is tested as well as the queue: when the finished request was not the one being
    // resolved, the running resolution continues and no second one is started beside it.
    if (!m_nameResolution.empty() && m_resolvingId == 0) {
        std::shared_ptr<HTTPFetcherRequest> next = m_nameResolution.front();
        m_resolvingId = next->m_id;
        next->Resolve();
    }
}

// Lets the queue move on when a resolution ends without a result. A stale id is ignored: if fetch
// 7 is canceled and leaves the queue empty, fetch 8 may already have set m_resolvingId to 8, and a
// late call for 7 must not disturb it.
void HTTPFetcherImpl::OnResolutionAbandoned(uint64_t fetchId) {
    CheckDispatcherThread();
    if (m_resolvingId != fetchId) return;
    m_resolvingId = 0;
    if (!m_nameResolution.empty()) {
        std::shared_ptr<HTTPFetcherRequest> next = m_nameResolution.front();
        m_resolvingId = next->m_id;
        next->Resolve();
    }
}

// Returns the matching host or appends a new one. m_hosts keeps the reference, so the raw pointer
// is good only while the host stays in that list.
HTTPFetcherHost* HTTPFetcherImpl::FindOrCreateHost(const NetAddress& address, const URL& url, bool proxy) {
    const char* scheme = url.GetScheme();
    const bool tunnel = proxy && scheme && StrCaseCmp(scheme, "https") == 0;
    // Left empty for hosts that do not tunnel, so the comparison below makes no difference to
    // them.
    const std::string authority = tunnel ? TunnelAuthority(url) : std::string();
    // One host per address, proxy flag and host name: a proxy and an origin on one address, or two names
    // served by one address, keep their own connections; a tunnel host also per server port.
    for (const auto& host : m_hosts) {
        if (host->address == address && host->proxy == proxy && host->tunnel == tunnel &&
            SameHostName(host->url, url) && host->tunnelAuthority == authority)
            return host.get();
    }
    m_hosts.push_back(qmr::intrusive_ptr<HTTPFetcherHost>(new HTTPFetcherHost(address, url, proxy, tunnel)));
    return m_hosts.back().get();
}

// FETCH_OK means only that the request to cancel was passed on. The id is looked up later on the
// network thread, and one that has finished or never existed is silently ignored.
FetchResult HTTPFetcherImpl::Cancel(uint64_t fetchId) {
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    m_network->GetDispatcher()->Post(Action([weak, fetchId] {
        if (auto fetcher = weak.lock()) fetcher->CancelFetch(fetchId);
    }));
    return FETCH_OK;
}

// Unlike Cancel, this does not post: it must be called on the network thread. An unknown id does
// nothing.
void HTTPFetcherImpl::HoldFetch(uint64_t fetchId, bool hold) {
    CheckDispatcherThread();
    if (HTTPFetcherRequest* request = m_requests->Find(fetchId)) request->Hold(hold);
}

// Searches in the order a request travels: the resolution queue, each host's waiting list, then
// the connections. The first match ends the search.
void HTTPFetcherImpl::CancelFetch(uint64_t fetchId) {
    CheckDispatcherThread();
    auto matches = [fetchId](const std::shared_ptr<HTTPFetcherRequest>& r) { return r->m_id == fetchId; };
    auto queued = std::find_if(m_nameResolution.begin(), m_nameResolution.end(), matches);
    if (queued != m_nameResolution.end()) {
        std::shared_ptr<HTTPFetcherRequest> request = *queued;
        m_nameResolution.erase(queued);
        // Unlinked first, so whatever Cancel() sets off no longer finds the request in the list.
        request->Cancel();
        return;
    }
    for (const auto& host : m_hosts) {
        // Holds the host through this round, in case canceling leads to its removal from m_hosts.
        qmr::intrusive_ptr<HTTPFetcherHost> keep = host;
        auto waiting = std::find_if(host->requests.begin(), host->requests.end(), matches);
        if (waiting != host->requests.end()) {
            std::shared_ptr<HTTPFetcherRequest> request = *waiting;
            host->requests.erase(waiting);
            request->Cancel();
            return;
        }
        for (auto connection : host->connections) {
            if (connection->Cancel(fetchId)) {
                // The connection's load has changed, so a pass may hand it waiting requests.
                NotifyScheduler();
                return;
            }
        }
    }
}

// Merges bursts: while m_run is set a pass is already posted and further calls return at once. Ten
// requests queued before that pass runs cost one pass, not ten.
void HTTPFetcherImpl::NotifyScheduler() {
    CheckDispatcherThread();
    if (m_run) {
        HTTP_NOISE("HTTP: notification: scheduler already posted");
        return;
    }
    auto owner = m_owner.lock();
    if (!owner) {
        HTTP_WARNING("HTTP fetcher notification dropped, shutting down");
        return;
    }
    m_run = true;
    HTTP_NOISE("HTTP: notification: posting scheduler");
    std::weak_ptr<HTTPFetcherImpl> weak = owner->Impl();
    if (!m_network->GetDispatcher()->Post(MakeAction(m_notifyActions, [weak] {
            if (auto fetcher = weak.lock()) fetcher->RunScheduler();
        })))
        m_run = false;  // the network has stopped; a later notification may try again
}

void HTTPFetcherImpl::RunScheduler() {
    VTL_CHECK(m_run);
    // Cleared before the work, so a notification raised during the pass posts another one instead
    // of being lost.
    m_run = false;
    HTTP_NOISE("HTTP: scheduler");
    // The first pass records its thread as the dispatcher thread; CheckDispatcherThread enforces
    // nothing before that.
    if (m_dispatcherThreadId == std::thread::id()) m_dispatcherThreadId = std::this_thread::get_id();
    ScheduleConnections();
    AssignRequests();
    ++m_iteration;
    UpdateStatFile();
    HTTP_NOISE("HTTP: scheduler done");
}

void HTTPFetcherImpl::Update() {
    CheckDispatcherThread();
    const int64_t now = Now();
    // Collected first and closed afterwards, because Close() may change the lists being walked.
    // The references keep the connections alive in between.
    std::list<qmr::intrusive_ptr<HTTPFetcherConnection>> timedOut;
    for (const auto& host : m_hosts) {
        for (const auto& connection : host->connections) {
            if (connection->m_connecting && now - connection->m_connectStart > m_params.connectTimeout) {
                HTTP_WARNING("HTTP: connection timeout for '%s'", host->address);
                timedOut.push_back(connection);
            }
        }
    }
    for (const auto& connection : timedOut) {
        // Closing an earlier entry may have ended this one's connecting state too.
        if (!connection->m_connecting) continue;
        VTL_CHECK(connection->m_sendList.empty() && connection->m_recvList.empty());
        // Set before Close(), so code run by the closing can already tell a timeout from other
        // failures.
        connection->m_connectTimedOut = true;
        if (connection->m_conn) connection->m_conn->Close();
    }
    UpdateStatFile();
}

// Rewrites the whole file on each call. Without a configured path it returns before building any
// text.
void HTTPFetcherImpl::UpdateStatFile() {
    CheckDispatcherThread();
    if (!m_params.statFile) return;
    const int64_t now = Now();
    std::ostringstream out;
    out << "Iteration " << m_iteration << "\n";
    if (!m_nameResolution.empty()) {
        out << "Requests pending name resolution:\n";
        for (const auto& request : m_nameResolution) request->Dump(out, "  ");
        out << "\n";
    }
    char line[256];
    for (const auto& host : m_hosts) {
        if (!host->requests.empty()) {
            diag::Formatter f(line, sizeof line, "Requests pending for host %s:\n");
            f.Args(host->address);
            f.Finish();
            out << line;
            for (const auto& request : host->requests) request->Dump(out, "  ");
            out << "\n";
        }
        if (!host->connections.empty()) {
            diag::Formatter f(line, sizeof line, "Connections for host %s:\n");
            f.Args(host->address);
            f.Finish();
            out << line;
            for (const auto& connection : host->connections) connection->Dump(out, now);
            out << "\n";
        }
    }
    // The exchange is evaluated only after a failed write, so a success does not use up the single
    // warning.
    if (!WriteStatisticsFile(m_params.statFile, out.str()) && !g_statFileWarned.exchange(true))
        HTTP_WARNING("HTTP: error updating stat file '%s'", m_params.statFile);
}

// A true result means the shutdown was queued, not that it is done; the completion reports that.
// It is invoked even if the fetcher is gone by then.
bool HTTPFetcherImpl::Shutdown(const Action& completion) {
    HTTP_INFO("HTTP: shutdown requested");
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    Action done = completion;
    return m_network->GetDispatcher()->Post(Action([weak, done] {
        if (auto fetcher = weak.lock()) fetcher->DoShutdown();
        done.Invoke();
    }));
}

void HTTPFetcherImpl::Shutdown() {
    HTTP_INFO("HTTP: shutdown requested");
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    m_network->GetDispatcher()->Post(Action([weak] {
        if (auto fetcher = weak.lock()) fetcher->DoShutdown();
    }));
}

void HTTPFetcherImpl::DoShutdown() {
    HTTP_INFO("HTTP: shutting down");
    HTTPRequestList queued;
    // Swapped out before canceling, so a callback from Cancel() sees an empty queue and cannot
    // start the next resolution. The hosts and their waiting lists are treated the same way.
    queued.swap(m_nameResolution);
    for (auto& request : queued) {
        HTTP_INFO("HTTP: canceling name resolution for URL '%s'", request->m_request.resource.url);
        request->Cancel();
    }
    std::list<qmr::intrusive_ptr<HTTPFetcherHost>> hosts;
    hosts.swap(m_hosts);
    for (auto& host : hosts) {
        HTTPRequestList waiting;
        waiting.swap(host->requests);
        if (!waiting.empty())
            HTTP_INFO("HTTP: canceling %d requests for host '%s' (%s%d connections)",
                      static_cast<uint32_t>(waiting.size()), host->address, host->proxy ? "proxy, " : "",
                      static_cast<uint32_t>(host->connections.size()));
        for (auto& request : waiting) request->Cancel();
        // Walks a copy, since Shutdown() may remove connections from the host's own list.
        auto connections = host->connections;
        for (auto& connection : connections) {
            HTTP_INFO("HTTP: shutting down connection %d for host '%s'", connection->m_id, host->address);
            connection->Shutdown();
            // A connection still referenced elsewhere must not keep pointing at a host that is
            // released below.
            connection->m_host = nullptr;
        }
        host->connections.clear();
    }
    hosts.clear();
    HTTP_INFO("HTTP: shutdown complete");
}

FetchResult HTTPFetcherImpl::MapNetError(NetError error) {
    switch (error) {
        case NET_OK:
            return FETCH_OK;
        case NET_CANCELED:
            return FETCH_CANCELED;
        case NET_ERR_NOT_CONNECTED:
        case NET_ERR_INSUFFICIENT_CAPACITY:
        case NET_ERR_ACCESS_DENIED:
        case NET_ERR_CONNECTION_REFUSED:
        case NET_ERR_CONNECTION_RESET:
        case NET_ERR_CONNECTION_ABORTED:
        case NET_ERR_CONNECTION_TIMED_OUT:
        case NET_ERR_UNREACHABLE:
            return FETCH_ERR_NETWORK;
        case NET_ERR_PROTOCOL:
            return FETCH_ERR_PROTOCOL;
        case NET_ERR_INVALID_ARGUMENT:
            // A negated string literal is always false, so reaching this case always trips the
            // check, with the text as its message.
            VTL_CHECK(!"netError != NET_ERR_INVALID_ARGUMENT");
            return FETCH_ERR_FAILURE;
        default:
            return FETCH_ERR_FAILURE;
    }
}

// Passes on any thread until the first scheduler pass has recorded an id.
void HTTPFetcherImpl::CheckDispatcherThread() const {
    VTL_CHECK(m_dispatcherThreadId == std::thread::id() ||
              std::this_thread::get_id() == m_dispatcherThreadId);
}

}  // namespace vtl
