// Adding servers to a set and turning them into hosts: the first resolution of a server (a proxy lookup,
// else a name resolution) and the periodic re-resolutions, each a small job that steps on the network thread.
#include <cstring>
#include <string>
#include <vector>

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/download_server_set.h"
#include "vtl/net_address_text.h"

namespace vtl::detail {

// What both kinds of job share: the set and server they hold alive, the result stored so far, and the
// out values of the lookups they wait for.
struct DlServerJob : qmr::atomic_ref_count_base<DlServerJob> {
    // A job has no fixed owner. Each action that may step it captures a counted reference, so it
    // lives while a step is queued or a lookup is outstanding, and goes away with the last such
    // action.
    DlServerJob(std::shared_ptr<StandardDownloadServerSet> owner, qmr::intrusive_ptr<DlServerInfo> target)
        : set(std::move(owner)), server(std::move(target)) {}

    // Runs the steps from `state` until one waits or the job is done. Network thread.
    virtual void Run() = 0;
    // Virtual so that the first resolution can also pass the code to its caller. A job that stores
    // nothing ends with DOWNLOAD_OK.
    virtual void Store(uint32_t code) { result = code; }

    // The name resolution step: resolves the server's host, adds what it finds, then continues at next.
    void Resolve(uint32_t next);
    void OnResolved(NetError error, const std::list<ResolvedAddress>& addresses, const URL& url,
                    uint32_t next);
    // Returns a copy, so the caller can go on using the URL after the lock is released.
    URL ServerURL() {
        std::lock_guard<std::mutex> lock(set->m_serverMutex);
        return server->url;
    }
    void Continue(uint32_t next) {
        // The state must be set before Run, which picks its step from it. A step that need not
        // wait goes on within the same call stack.
        state = next;
        Run();
    }

    std::shared_ptr<StandardDownloadServerSet> set;
    qmr::intrusive_ptr<DlServerInfo> server;
    uint32_t state = 0;
    uint32_t result = DOWNLOAD_OK;
    // Lookups write through pointers to these fields, so the job must outlive the lookup; the
    // reference captured in the completion action ensures that.
    std::list<ResolvedAddress> resolved;
    NetError netError = NET_OK;
    ProxyInfo proxyInfo;
    FetchResult proxyResult = FETCH_OK;
};

// The first resolution of a server: 0 proxy lookup, 1 name resolution, 2 completion.
struct DlServerInfoInit final : DlServerJob {
    DlServerInfoInit(std::shared_ptr<StandardDownloadServerSet> owner,
                     qmr::intrusive_ptr<DlServerInfo> target, uint32_t* hostsOut, uint32_t* codeOut,
                     Action&& completion)
        : DlServerJob(std::move(owner), std::move(target)),
          numHostsOut(hostsOut),
          resultOut(codeOut),
          done(std::move(completion)) {}

    void Run() override;
    void Store(uint32_t code) override {
        result = code;
        if (resultOut) *resultOut = code;
    }
    void Complete();

    // Both pointers belong to the caller and may be null. They are written while the job runs, so
    // non-null ones must stay valid until done has been invoked.
    uint32_t* numHostsOut;
    uint32_t* resultOut;
    Action done;
};

// A re-resolution: 0 name resolution, 1 completion.
struct DlServerInfoUpdate final : DlServerJob {
    using DlServerJob::DlServerJob;
    void Run() override;
};

// Failures found here are stored and then continue at next like a success, so the job still
// reaches its completion step and reports the code.
void DlServerJob::Resolve(uint32_t next) {
    std::shared_ptr<NetworkResolver> resolver = set->m_resolver.lock();
    if (!resolver) {
        VTL_LOG(diag::kError, "Downloader", "missing network address resolver");
        Store(DOWNLOAD_ERR_INVALID_ARGUMENT);
        Continue(next);
        return;
    }
    URL url = ServerURL();
    const char* host = url.GetHost();
    if (!host || !*host) {
        VTL_LOG(diag::kError, "Downloader", "missing host name in server URL prefix");
        Store(DOWNLOAD_ERR_INVALID_ARGUMENT);
        Continue(next);
        return;
    }
    uint32_t port = url.GetPort();
    // A URL without a port gets 443 for https and 80 for everything else, a missing scheme
    // included. The port travels as text, so 8080 becomes the service "8080".
    if (port == 0) {
        const char* scheme = url.GetScheme();
        port = scheme && std::strcmp(scheme, "https") == 0 ? 443 : 80;
    }
    ResolveRequest request;
    request.family = NET_ADDR_NONE;
    request.host = host;
    request.service = std::to_string(port);

    qmr::intrusive_ptr<DlServerJob> self(this);
    resolver->Resolve(
        request, &resolved, &netError, Action([self, url, next] {
            // The resolver's completion hands the answer back to the network thread without touching the
            // server.
            std::shared_ptr<Dispatcher> dispatcher = self->set->m_dispatcher.lock();
            if (!dispatcher) return;
            // The error and addresses are copied into the posted action, so the network thread
            // works on its own values and not on the fields the resolver filled in.
            dispatcher->Post(Action([self, error = self->netError, addresses = self->resolved, url, next] {
                self->OnResolved(error, addresses, url, next);
            }));
        }));
}

void DlServerJob::OnResolved(NetError error, const std::list<ResolvedAddress>& addresses, const URL& url,
                             uint32_t next) {
    // A failed lookup leaves the hosts found earlier as they were, so a server that resolved
    // before keeps its addresses through a failed refresh.
    if (error == NET_OK) {
        server->AddResolvedAddresses(addresses);
    } else {
        VTL_LOG(diag::kError, "Downloader", "name resolution failed for server URL prefix '%s': %s", url,
                NetErrorToString(error));
        Store(DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
    }
    Continue(next);
}

// The usual path is 0, 1, 2. Proxies found in step 0 lead straight to 2, so the server's own name
// is not resolved in this job.
void DlServerInfoInit::Run() {
    switch (state) {
        case 0: {
            std::shared_ptr<ProxyInfoService> lookup = set->m_proxyInfoService.lock();
            if (!lookup) {
                Continue(1);
                return;
            }
            qmr::intrusive_ptr<DlServerJob> self(this);
            lookup->GetProxyInfo(ServerURL(), &proxyInfo, &proxyResult, Action([self] {
                                     // A failed lookup is not reported: the server is resolved directly.
                                     if (self->proxyResult == FETCH_OK && !self->proxyInfo.proxies.empty()) {
                                         self->server->AddProxies(self->proxyInfo);
                                         self->Continue(2);
                                     } else {
                                         self->Continue(1);
                                     }
                                 }));
            return;
        }
        case 1:
            Resolve(2);
            return;
        default:
            Complete();
            return;
    }
}

// The order matters: the server is marked complete and the host count written before the caller's
// action runs, and the owner hears of the result last.
void DlServerInfoInit::Complete() {
    uint32_t hosts;
    {
        std::lock_guard<std::mutex> lock(set->m_serverMutex);
        server->complete = true;
        hosts = server->numHosts;
    }
    if (numHostsOut) *numHostsOut = hosts;
    // Moved to a local and reset here, so whatever the action captured is released before the
    // pending count drops and the owner is notified, and outside the lock.
    Action completion = std::move(done);
    completion.Invoke();
    completion.Reset();
    {
        std::lock_guard<std::mutex> lock(set->m_serverMutex);
        // Balances the increment in AddServer. It comes after the completion, so a server still
        // counts as pending while its caller's action runs.
        --set->m_numPending;
    }
    if (std::shared_ptr<DownloadServerSetOwner> impl = set->m_impl.lock())
        impl->OnServerResolved(server, static_cast<DownloadResult>(result));
}

// Leaves complete and m_numPending alone, since those belong to the first resolution, but reports
// to the owner in the same way.
void DlServerInfoUpdate::Run() {
    if (state == 0) {
        Resolve(1);
        return;
    }
    if (std::shared_ptr<DownloadServerSetOwner> impl = set->m_impl.lock())
        impl->OnServerResolved(server, static_cast<DownloadResult>(result));
}

// Valid only before the server is complete and with at least one proxy. The proxied flag it sets
// later decides which servers UpdateHosts selects.
void DlServerInfo::AddProxies(const ProxyInfo& info) {
    if (!VTL_CHECK(!complete)) {
        return;
    }
    if (!VTL_CHECK(!info.proxies.empty())) {
        return;
    }
    proxied = true;
    if (set.expired()) return;
    AddAddresses(std::vector<NetAddress>(info.proxies.begin(), info.proxies.end()), true);
}

void DlServerInfo::AddResolvedAddresses(const std::list<ResolvedAddress>& found) {
    if (set.expired()) return;
    std::vector<NetAddress> addresses;
    addresses.reserve(found.size());
    for (const ResolvedAddress& entry : found) addresses.push_back(entry.address);
    AddAddresses(addresses, false);
}

// Hosts are only ever added here; an address missing from the latest lookup keeps its entry and
// may merely turn inactive.
void DlServerInfo::AddAddresses(const std::vector<NetAddress>& addresses, bool proxy) {
    std::shared_ptr<StandardDownloadServerSet> owner = set.lock();
    if (!owner) return;
    const int64_t now = owner->Now();
    for (DlHostInfo& host : hosts) host.active = false;
    for (const NetAddress& address : addresses) {
        bool known = false;
        for (const DlHostInfo& host : hosts) {
            // Each new host is appended before the next address is compared, so an address
            // repeated within one lookup is also added once.
            if (host.address == address) {
                known = true;
                break;
            }
        }
        if (known) continue;
        hosts.emplace_back(this, address, now);
        VTL_LOG(diag::kInfo, "Downloader", "adding %snetwork address %s for server %s", proxy ? "proxy " : "",
                address, url);
    }
    uint32_t limit;
    {
        // AddServer can change maxHosts under this lock, so the limit is read here. numHosts
        // counts inactive hosts too.
        std::lock_guard<std::mutex> lock(owner->m_serverMutex);
        limit = maxHosts;
        numHosts = static_cast<uint32_t>(hosts.size());
    }
    // The active hosts are the newest ones, whether or not the latest lookup returned them.
    uint32_t marked = 0;
    // With hosts A, B, C and a limit of 2, finding D leaves C and D active, while finding only A
    // again leaves B and C active. A limit of 0 activates none.
    for (auto it = hosts.rbegin(); it != hosts.rend() && marked < limit; ++it, ++marked) it->active = true;
}

}  // namespace vtl::detail

namespace vtl {

// The returned DOWNLOAD_OK means that the server was accepted, not that it resolved; the outcome
// of the lookup arrives later through resultOut. For an unsupported scheme or a known URL, done
// runs before this returns.
uint32_t StandardDownloadServerSet::AddServer(const DownloadServerInfo& info, uint32_t* numHostsOut,
                                              uint32_t* resultOut, Action&& done) {
    std::shared_ptr<Fetcher> fetcher;
    std::shared_ptr<DownloadServerSetOwner> impl = m_impl.lock();
    if (impl) {
        // Looked up before m_serverMutex is taken: the downloader takes its own lock for it.
        const char* scheme = info.url.GetScheme();
        fetcher = impl->GetFetcher(scheme ? scheme : "http");
        if (!fetcher) {
            if (resultOut) *resultOut = DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
            Action completion = std::move(done);
            completion.Invoke();
            return DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
        }
    }

    std::shared_ptr<StandardDownloadServerSet> self =
        std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    qmr::intrusive_ptr<detail::DlServerJob> job;
    std::shared_ptr<Dispatcher> dispatcher;
    {
        std::unique_lock<std::mutex> lock(m_serverMutex);
        if (resultOut) *resultOut = DOWNLOAD_OK;
        if (numHostsOut) *numHostsOut = 0;
        // A known URL only has its settings updated and starts no new job. The host count given
        // back may still be 0 if the first resolution has not finished.
        for (const auto& server : m_servers) {
            if (!(server->url == info.url)) continue;
            server->priority = info.priority;
            server->fallback = info.fallback;
            server->maxHosts = info.maxHosts;
            if (numHostsOut) *numHostsOut = server->numHosts;
            // Released before the completion runs, because the action may call back into this set
            // and std::mutex cannot be locked twice by one thread.
            lock.unlock();
            Action completion = std::move(done);
            completion.Invoke();
            return DOWNLOAD_OK;
        }
        auto server = qmr::make_intrusive<detail::DlServerInfo>(
            info, std::move(fetcher), std::weak_ptr<StandardDownloadServerSet>(self));
        m_servers.push_back(server);
        if (impl) impl->ClearServersResolved();
        job.reset(new detail::DlServerInfoInit(self, server, numHostsOut, resultOut, std::move(done)));
        // Raised before the job is posted, so the matching decrement in Complete cannot come
        // first.
        ++m_numPending;
        dispatcher = m_dispatcher.lock();
    }
    // Posted after the lock is released: a refused action drops the job, and with it done, which must not
    // run its destructor under the set's lock. The server then stays pending.
    if (dispatcher) dispatcher->Post(Action([job] { job->Run(); }));
    return DOWNLOAD_OK;
}

void StandardDownloadServerSet::UpdateHosts(bool proxyBypass, bool proxiedOnly) {
    std::vector<qmr::intrusive_ptr<detail::DlServerInfo>> selected;
    std::shared_ptr<Dispatcher> dispatcher;
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        dispatcher = m_dispatcher.lock();
        if (!dispatcher) return;
        for (const auto& server : m_servers) {
            // With proxyBypass and not proxiedOnly all servers are taken, with both only the
            // proxied ones. Without proxyBypass only servers that are not proxied are taken,
            // whatever proxiedOnly says.
            bool take = proxyBypass ? (!proxiedOnly || server->proxied) : !server->proxied;
            if (take) selected.push_back(server);
        }
    }
    if (selected.empty()) return;
    std::shared_ptr<StandardDownloadServerSet> self =
        std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    for (auto& server : selected) {
        // One job per server, so a slow or failing name does not hold up the others. These jobs
        // begin with name resolution and ask for no proxies.
        qmr::intrusive_ptr<detail::DlServerJob> job(new detail::DlServerInfoUpdate(self, std::move(server)));
        dispatcher->Post(Action([job] { job->Run(); }));
    }
}

}  // namespace vtl
