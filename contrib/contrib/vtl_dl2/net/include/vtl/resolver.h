// Name resolution off the network thread: lookups run one at a time on the resolver's own thread and each
// result comes back as a completion posted to the dispatcher the owner names (the network dispatcher).
#pragma once

#include <list>
#include <memory>
#include <string>
#include <thread>

#include "vtl/action.h"
#include "vtl/dispatcher.h"
#include "vtl/net_address.h"
#include "vtl/net_error.h"

namespace vtl {

struct ResolveRequest {
    NetAddressFamily family = NET_ADDR_NONE;  // NONE and INET4 ask for IPv4, INET6 for IPv6
    std::string host;                         // name or numeric address
    std::string service;                      // port in decimal; it becomes every result's port
};

struct ResolvedAddress {
    NetAddress address;
    std::string name;  // the system's canonical name when it gives one
};

class NetworkResolver : public std::enable_shared_from_this<NetworkResolver> {
public:
    virtual ~NetworkResolver() = default;
    virtual void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) = 0;
    // Any thread, never blocks. *results and *result are written before the completion runs; the caller
    // keeps them valid until the completion has run or has been dropped.
    virtual void Resolve(const ResolveRequest& request, std::list<ResolvedAddress>* results, NetError* result,
                         Action&& completion) = 0;
    virtual void Stop() = 0;
    virtual void StopAndWait() = 0;
};

// Every lookup ends once: its completion is posted with the lookup's code or NET_CANCELED, or, when the
// completion dispatcher is gone or shut down, dropped without running.
// The owner must not drop its last reference on the resolver's own thread (the destructor joins it).
class SimpleNetworkResolver : public NetworkResolver {
public:
    static NetError Create(std::shared_ptr<NetworkResolver>* resolver);

    SimpleNetworkResolver();
    ~SimpleNetworkResolver() override;

    void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) override;
    void Resolve(const ResolveRequest& request, std::list<ResolvedAddress>* results, NetError* result,
                 Action&& completion) override;
    void Stop() override;
    void StopAndWait() override;

    // The lookup itself, on the calling thread.
    static NetError DoResolve(const ResolveRequest& request, std::list<ResolvedAddress>* results);

private:
    const std::shared_ptr<StandardDispatcher> m_dispatcher;  // the queue of the resolver's thread
    // Set once by the owner right after creation, read by Resolve on any thread: guarded by m_mutex.
    std::mutex m_mutex;
    std::weak_ptr<Dispatcher> m_completionDispatcher;
    std::thread m_thread;
};

}  // namespace vtl
