// The connection scheduler: one pass drops closing, expired and surplus idle connections, opens at most one
// connection per host that needs one (priority hosts first, then the hosts with the most waiting requests),
// and hands waiting requests, oldest first, to connections that can take another.
#include <algorithm>

#include "http_log.h"
#include "vtl/dispatcher_log.h"
#include "vtl/http_fetcher_impl.h"

namespace vtl {

namespace {

// Clears the connection's back pointer before erasing it, because another holder may keep the
// object alive after the list lets go. The iterator then stands on the next element, so a caller
// must not advance it again.
void Drop(HTTPFetcherHost& host, std::list<qmr::intrusive_ptr<HTTPFetcherConnection>>::iterator& it) {
    (*it)->m_host = nullptr;
    it = host.connections.erase(it);
}

// A priority above zero counts wherever the request stands in the queue; an empty queue gives
// false.
bool HasPriorityRequest(const HTTPFetcherHost& host) {
    return std::any_of(host.requests.begin(), host.requests.end(),
                       [](const auto& request) { return request->m_request.priority > 0; });
}

}  // namespace

// Must run on the dispatcher thread. Cleaning comes first so that the later steps, which ask each
// host for a usable connection and compare list sizes with the limits, no longer see the dropped
// ones.
void HTTPFetcherImpl::ScheduleConnections() {
    const int64_t now = Now();
    CheckDispatcherThread();
    HTTP_NOISE("HTTP: scheduler: cleaning connections");
    const uint32_t maxRequests = m_params.pipelineMaxRequests;
    const uint32_t maxBytes = m_params.pipelineMaxBytes;

    uint32_t droppedTimeout = 0, droppedClosing = 0, droppedScheduling = 0;
    for (const auto& host : m_hosts) {
        for (auto it = host->connections.begin(); it != host->connections.end();) {
            HTTPFetcherConnection& connection = **it;
            // A busy connection stays even if it is closing or long unused; a later pass can drop
            // it once it is idle.
            if (!connection.IsIdle()) {
                ++it;
            } else if (connection.m_closing) {
                HTTP_NOISE("HTTP: dropping connection ID %d (closing)", connection.m_id);
                ++droppedClosing;
                Drop(*host, it);
            } else if (now - connection.m_lastUsed > m_params.reuseTimeout) {
                HTTP_NOISE("HTTP: dropping connection ID %d (reuse timeout, idle for %s)", connection.m_id,
                           detail::Duration{now - connection.m_lastUsed});
                ++droppedTimeout;
                Drop(*host, it);
            } else {
                ++it;
            }
        }
    }

    // Counts hosts, not requests: a host with ten waiting requests and no usable or pending
    // connection adds one.
    uint32_t needed = 0;
    for (const auto& host : m_hosts) {
        if (!host->requests.empty() && !host->IsConnecting() &&
            !host->FindIdleConnection(maxRequests, maxBytes))
            ++needed;
    }

    uint32_t available = 0;
    for (const auto& host : m_hosts) {
        if (!host->requests.empty()) continue;
        for (auto it = host->connections.begin(); it != host->connections.end();) {
            // The quota is shared by all hosts without waiting requests. With needed at 2 and
            // three idle connections among them, the first two met are dropped and the third adds
            // 1 to available.
            if (droppedScheduling < needed && (*it)->IsIdle()) {
                HTTP_NOISE("HTTP: dropping idle connection ID %d (free connections needed for scheduling)",
                           (*it)->m_id);
                ++droppedScheduling;
                Drop(*host, it);
            } else {
                ++it;
            }
        }
        available += static_cast<uint32_t>(host->connections.size());
    }
    HTTP_NOISE(
        "HTTP: scheduler: %d connections dropped (%d timeout, %d closing, %d scheduling), %d connections "
        "available",
        droppedTimeout + droppedClosing + droppedScheduling, droppedTimeout, droppedClosing,
        droppedScheduling, available);

    qmr::embedded_vector<HTTPFetcherHost*, 4> chosen;
    auto isChosen = [&chosen](const HTTPFetcherHost* host) {
        return std::find(chosen.begin(), chosen.end(), host) != chosen.end();
    };
    // Neither connection limit is consulted for priority hosts, but each one chosen uses up a
    // place in the loop below.
    for (const auto& host : m_hosts) {
        if (host->FindIdleConnection(maxRequests, maxBytes) || !HasPriorityRequest(*host) ||
            host->IsConnecting())
            continue;
        chosen.push_back(host.get());
        HTTP_NOISE("HTTP: scheduler: new connection for host %s (priority)", host->address);
    }
    // Each round adds the unchosen host with the longest queue. The strict comparison starting
    // from 0 passes over empty queues and gives ties to the earlier host: queues of 3, 5 and 5 are
    // taken second, third, first while room lasts.
    while (chosen.size() + available < m_params.maxConnections) {
        HTTPFetcherHost* best = nullptr;
        for (const auto& host : m_hosts) {
            // A proxy entry may use the whole connection allowance instead of the per-host share.
            const uint32_t limit = host->proxy ? m_params.maxConnections : m_params.maxConnectionsPerHost;
            if (isChosen(host.get()) || host->connections.size() >= limit || host->IsConnecting() ||
                host->FindIdleConnection(maxRequests, maxBytes))
                continue;
            if (host->requests.size() > (best ? best->requests.size() : 0)) best = host.get();
        }
        if (!best) break;
        chosen.push_back(best);
        HTTP_NOISE("HTTP: scheduler: new connection for host %s", best->address);
    }

    for (HTTPFetcherHost* raw : chosen) {
        // chosen holds plain pointers, so this reference keeps the host alive through Connect.
        qmr::intrusive_ptr<HTTPFetcherHost> host(raw);
        // Must be tested before the new connection is added, or the list would never be empty. Any
        // connection already present resets the count.
        if (host->connections.empty())
            ++host->connectAttempts;
        else
            host->connectAttempts = 0;
        qmr::intrusive_ptr<HTTPFetcherConnection> connection(
            new HTTPFetcherConnection(raw, weak_from_this(), std::weak_ptr<Network>(m_network)));
        host->connections.push_back(connection);
        connection->Connect();
        // Connect may already have changed the list, so the state is checked only if the new
        // connection is still last.
        if (!host->connections.empty() && host->connections.back() == connection)
            VTL_CHECK(host->connections.back()->m_connecting);
    }
}

void HTTPFetcherImpl::AssignRequests() {
    const uint32_t maxRequests = m_params.pipelineMaxRequests;
    const uint32_t maxBytes = m_params.pipelineMaxBytes;
    for (const auto& host : m_hosts) {
        if (host->requests.empty()) continue;
        qmr::intrusive_ptr<HTTPFetcherHost> keep = host;
        HTTP_NOISE("scheduler: %d pending requests for host %s (%d connections)",
                   static_cast<uint32_t>(host->requests.size()), host->address,
                   static_cast<uint32_t>(host->connections.size()));
        while (!host->requests.empty()) {
            // Asked again for every request, since the one just queued counts towards what the
            // connection can still take.
            HTTPFetcherConnection* connection = host->FindIdleConnection(maxRequests, maxBytes);
            if (!connection) break;
            std::shared_ptr<HTTPFetcherRequest> request = std::move(host->requests.front());
            host->requests.pop_front();
            request->SetConnection(connection);
            connection->m_sendList.push_back(request);
            // Only a request that is alone in the send list is started here; one that joins others
            // stays queued behind them.
            if (connection->m_sendList.size() == 1) request->SendRequest();
        }
    }
}

}  // namespace vtl
