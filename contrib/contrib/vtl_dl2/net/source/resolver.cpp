/*
 * Looks up host names on a thread of its own, because getaddrinfo blocks. Resolve wraps the
 * request in a ThreadedNetworkActionImpl and posts it to the internal dispatcher, whose loop runs
 * on that thread. The action writes the addresses and the result code through the caller's
 * pointers, then posts the completion to the dispatcher set with SetDispatcher. The caller must
 * keep both targets alive until the completion has run or been dropped.
 */
#include "vtl/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "vtl/dispatcher_log.h"
#include "vtl/socket_network.h"

namespace vtl {

namespace detail {

// The callable of a queued lookup. It ends the lookup exactly once: by running it, or, when it is dropped
// unrun (Stop, refused post, destruction of the resolver), by reporting NET_CANCELED.
class ThreadedNetworkActionImpl {
public:
    ThreadedNetworkActionImpl(NetError* result, std::list<ResolvedAddress>* results,
                              std::weak_ptr<NetworkResolver> resolver, ResolveRequest request,
                              std::weak_ptr<Dispatcher> completionDispatcher, Action&& completion)
        : m_result(result),
          m_results(results),
          m_resolver(std::move(resolver)),
          m_request(std::move(request)),
          m_completionDispatcher(std::move(completionDispatcher)),
          m_completion(std::move(completion)) {}

    // Marks the source as done, so that destroying the moved-from object neither writes
    // NET_CANCELED over the result nor hands on the completion a second time.
    ThreadedNetworkActionImpl(ThreadedNetworkActionImpl&& other) noexcept
        : m_result(other.m_result),
          m_results(other.m_results),
          m_resolver(std::move(other.m_resolver)),
          m_request(std::move(other.m_request)),
          m_completionDispatcher(std::move(other.m_completionDispatcher)),
          m_completion(std::move(other.m_completion)),
          m_done(std::exchange(other.m_done, true)) {}

    ~ThreadedNetworkActionImpl() {
        if (m_done) return;
        *m_result = NET_CANCELED;
        HandOn();
    }

    void operator()() {
        if (m_done) return;
        NetError code = NET_CANCELED;
        // The lookup holds only a weak reference while it is queued, so waiting requests do not
        // keep the resolver alive. Once locked, the resolver lives until DoResolve returns; if it
        // is already gone, the code stays NET_CANCELED.
        if (std::shared_ptr<NetworkResolver> resolver = m_resolver.lock()) {
            code = SimpleNetworkResolver::DoResolve(m_request, m_results);
        }
        *m_result = code;
        HandOn();
    }

private:
    // Callers write *m_result first, since the completion may run on another thread as soon as it
    // is posted. When the completion dispatcher no longer exists, the completion is dropped
    // without being run.
    void HandOn() {
        m_done = true;
        if (std::shared_ptr<Dispatcher> dispatcher = m_completionDispatcher.lock()) {
            dispatcher->Post(std::move(m_completion));
        }
        m_completion.Reset();
    }

    NetError* m_result;
    std::list<ResolvedAddress>* m_results;
    std::weak_ptr<NetworkResolver> m_resolver;
    ResolveRequest m_request;
    std::weak_ptr<Dispatcher> m_completionDispatcher;
    Action m_completion;
    bool m_done = false;
};

}  // namespace detail

NetError SimpleNetworkResolver::Create(std::shared_ptr<NetworkResolver>* resolver) {
    *resolver = std::make_shared<SimpleNetworkResolver>();
    return NET_OK;
}

SimpleNetworkResolver::SimpleNetworkResolver() : m_dispatcher(std::make_shared<StandardDispatcher>()) {
    // The thread captures the dispatcher and not the resolver, so it neither keeps the resolver
    // alive nor touches its members. The loop ends when RunOne returns false.
    m_thread = std::thread([dispatcher = m_dispatcher] {
        while (dispatcher->RunOne()) {
        }
    });
}

SimpleNetworkResolver::~SimpleNetworkResolver() {
    // Stopping comes first, because the join below needs the thread's loop to end.
    m_dispatcher->Stop();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Dropped on its own thread (a lookup held the last reference): the thread cannot join itself;
            // it owns only a reference to the stopped dispatcher and ends on its next step.
            m_thread.detach();
        } else {
            // A running lookup holds a reference to the resolver, so this destructor cannot start
            // during one on another thread, and the join does not wait for getaddrinfo.
            m_thread.join();
        }
    }
}

void SimpleNetworkResolver::SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) {
    std::lock_guard lock(m_mutex);
    m_completionDispatcher = dispatcher;
}

void SimpleNetworkResolver::Resolve(const ResolveRequest& request, std::list<ResolvedAddress>* results,
                                    NetError* result, Action&& completion) {
    std::weak_ptr<Dispatcher> completionDispatcher;
    {
        std::lock_guard lock(m_mutex);
        // The lookup keeps the dispatcher that is set at this moment; a later SetDispatcher
        // affects only later calls.
        completionDispatcher = m_completionDispatcher;
    }
    if (!VTL_CHECK(request.family == NET_ADDR_NONE || request.family == NET_ADDR_INET4 ||
                   request.family == NET_ADDR_INET6)) {
        *result = NET_ERR_INVALID_ARGUMENT;
        // The completion is posted even for a refused request, never called from inside Resolve,
        // so callers see the same order of events as for a real lookup.
        if (std::shared_ptr<Dispatcher> dispatcher = completionDispatcher.lock())
            dispatcher->Post(std::move(completion));
        return;
    }
    Action action(detail::ThreadedNetworkActionImpl(result, results, weak_from_this(), request,
                                                    std::move(completionDispatcher), std::move(completion)));
    // A refused post drops the action here, which completes the lookup with NET_CANCELED.
    m_dispatcher->Post(std::move(action));
}

void SimpleNetworkResolver::Stop() { m_dispatcher->Stop(); }

void SimpleNetworkResolver::StopAndWait() { m_dispatcher->StopAndWait(); }

// Runs on the resolver's thread and replaces whatever the list held before. A failed lookup leaves
// it empty.
NetError SimpleNetworkResolver::DoResolve(const ResolveRequest& request,
                                          std::list<ResolvedAddress>* results) {
    results->clear();
    addrinfo hints{};
    // NET_ADDR_NONE is treated as IPv4: only an explicit NET_ADDR_INET6 asks for IPv6 addresses.
    hints.ai_family = request.family == NET_ADDR_INET6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int code = getaddrinfo(request.host.c_str(), request.service.c_str(), &hints, &list);
    if (code != 0) {
        if (list) freeaddrinfo(list);
        // EAI_SYSTEM means that the real cause is in errno; the other codes have their text in
        // gai_strerror.
        std::string text = code == EAI_SYSTEM ? FormatSocketError(errno) : std::string(gai_strerror(code));
        VTL_LOG(diag::kError, "Resolver", "error resolving network address '%s': [%d] %s",
                request.host.c_str(), code, text.c_str());
        if (code == EAI_MEMORY) return NET_ERR_INSUFFICIENT_CAPACITY;
        if (code == EAI_BADFLAGS || code == EAI_FAMILY || code == EAI_SOCKTYPE)
            return NET_ERR_INVALID_ARGUMENT;
        // Everything else, such as an unknown host (EAI_NONAME), ends up as the general failure.
        return NET_ERR_FAILURE;
    }
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_socktype != SOCK_STREAM) continue;
        ResolvedAddress resolved;
        // An address that cannot be converted is skipped and does not fail the lookup, so NET_OK
        // can come with fewer entries than the system returned, or with none.
        if (!SockaddrToNetAddressChecked(entry->ai_addr, entry->ai_addrlen, &resolved.address)) continue;
        if (entry->ai_canonname) resolved.name = entry->ai_canonname;
        results->push_back(std::move(resolved));
    }
    freeaddrinfo(list);
    return NET_OK;
}

}  // namespace vtl
