// Hosts and connections of the HTTP fetcher: connecting, the two request lists of a connection and the moves
// between a connection and its host when something fails or is canceled, the receive buffer, status counts.
#include <algorithm>
#include <cstring>
#include <ostream>

#include "http_log.h"
#include "vtl/http_fetcher_impl.h"

namespace vtl {

namespace {

// One counter for the whole process, shared by the connections of all fetchers and therefore
// advanced atomically.
uint64_t g_connectionIds = 0;

}  // namespace

// ---- host ------------------------------------------------------------------------------------------------

HTTPFetcherHost::HTTPFetcherHost(const NetAddress& address_, const URL& url_, bool proxy_, bool tunnel_)
    : address(address_),
      url(url_, URL::HOST),
      proxy(proxy_),
      tunnel(proxy_ && tunnel_),
      tunnelAuthority(tunnel ? TunnelAuthority(url_) : std::string()) {}

HTTPFetcherHost::~HTTPFetcherHost() {
    char ip[64] = {};
    NetAddressToString(address, ip, sizeof ip);
    VTL_ANALYTIC(diag::kInfo, "vtl_downloader", "|summary=performance%s%s%s%s%s")
        .PutStringField({"hostip", ip})
        .PutUInt32Field({"num3xx", num3xx})
        .PutUInt32Field({"num4xx", num4xx})
        .PutUInt32Field({"num404", num404})
        .PutUInt32Field({"num5xx", num5xx});
    // m_host is a plain pointer, and a pending completion can keep a connection alive longer than
    // its host; the connection's methods test it for null.
    for (auto& connection : connections) connection->m_host = nullptr;
}

// Returns the first usable connection, which may still have requests queued. Both limits are
// inclusive: with maxRequests 2, a connection holding two requests is still chosen and can receive
// a third. A request of unknown size makes PendingBytes all ones, which exceeds any maxBytes.
HTTPFetcherConnection* HTTPFetcherHost::FindIdleConnection(uint32_t maxRequests, uint32_t maxBytes) const {
    for (const auto& connection : connections) {
        if (connection->m_closing || connection->m_connecting) continue;
        if (connection->m_sendList.size() + connection->m_recvList.size() > maxRequests) continue;
        if (connection->PendingBytes(maxBytes) > maxBytes) continue;
        return connection.get();
    }
    return nullptr;
}

bool HTTPFetcherHost::IsConnecting() const {
    for (const auto& connection : connections)
        if (connection->m_connecting) return true;
    return false;
}

// Moves the send list from `from` to its end behind the host's waiting requests, keeping their
// order. Each is unbound first, so that no waiting request still refers to this connection. `from`
// must be an iterator of that send list.
void HTTPFetcherHost::Requeue(HTTPFetcherConnection* connection, HTTPRequestList::iterator from) {
    for (auto it = from; it != connection->m_sendList.end(); ++it) (*it)->ClearConnection(false);
    requests.splice(requests.end(), connection->m_sendList, from, connection->m_sendList.end());
}

// Ends the waiting requests only when nothing can serve them any more: one connection that is not
// closing, or a connect attempt still left, keeps them waiting. Without params the attempt count
// is not considered.
void HTTPFetcherHost::FailPendingRequests(FetchResult result, const HTTPFetcher::Params* params) {
    for (const auto& connection : connections)
        if (!connection->m_closing) return;
    if (params && connectAttempts < params->maxConnectAttempts) return;
    HTTPRequestList failed;
    // Complete runs on a local list, so a change to the host's list during a completion cannot
    // disturb the loop.
    failed.swap(requests);
    for (auto& request : failed) request->Complete(result);
}

// ---- connection ------------------------------------------------------------------------------------------

HTTPFetcherConnection::HTTPFetcherConnection(HTTPFetcherHost* host, std::weak_ptr<HTTPFetcherImpl> fetcher,
                                             std::weak_ptr<Network> network)
    : m_host(host),
      m_address(host->address),
      m_network(std::move(network)),
      m_fetcher(std::move(fetcher)),
      m_id(AtomicFetchIncrement64(&g_connectionIds) + 1) {}

// By now each request must have been completed, canceled or moved back to the host.
HTTPFetcherConnection::~HTTPFetcherConnection() { VTL_CHECK(m_sendList.empty() && m_recvList.empty()); }

// Uses the fetcher's clock while the fetcher exists, so that the stored times can be compared with
// its own; the steady clock is only the fallback.
int64_t HTTPFetcherConnection::Now() const {
    if (auto fetcher = m_fetcher.lock()) return fetcher->Now();
    return SteadyNowNs();
}

// Called once per connection. A failure to create the network connection is handled at once
// through OnConnectFailed; otherwise the outcome arrives later in OnConnectDone.
void HTTPFetcherConnection::Connect() {
    auto network = m_network.lock();
    if (!network) return;
    if (!VTL_CHECK(m_conn == nullptr)) return;
    const char* hostName = m_host ? m_host->url.GetHost() : nullptr;
    // Through a proxy an https server is reached in a tunnel, never by sending TLS to the proxy itself.
    NetError error =
        m_host && m_host->tunnel
            ? network->CreateTunneledConnection(&m_conn, m_address, hostName ? hostName : "",
                                                detail::MakeConnectTunnel(m_address, m_host->tunnelAuthority))
            : network->CreateConnection(&m_conn, m_address, hostName ? hostName : "");
    if (error != NET_OK) {
        m_conn.reset();
        OnConnectFailed(error);
        return;
    }
    if (!VTL_CHECK(m_conn != nullptr) || !VTL_CHECK(!m_connecting)) return;
    HTTP_NOISE("HTTP: connecting to %s", m_address);
    // Set before the operation starts, because OnConnectDone checks the flag and
    // FindIdleConnection passes over the connection while it is set.
    m_connecting = true;
    m_connectStart = Now();
    detail::Connect(this);
}

void HTTPFetcherConnection::OnConnectDone(NetError error) {
    HTTP_NOISE("HTTP: connection to %s: %s", m_address, NetErrorToString(error));
    VTL_CHECK(m_conn != nullptr);
    VTL_CHECK(m_connecting);
    m_connecting = false;
    m_connectStart = 0;
    // The close that ends an over-long connect completes it as canceled; the hosts must see a failure.
    if (m_connectTimedOut && error == NET_CANCELED) error = NET_ERR_CONNECTION_TIMED_OUT;
    m_connectTimedOut = false;
    OnConnected(error);
}

// No request is bound to a connection while it connects, so success only wakes the scheduler,
// which can then hand it waiting requests. Without a fetcher there is nothing to schedule.
void HTTPFetcherConnection::OnConnected(NetError error) {
    auto fetcher = m_fetcher.lock();
    if (!fetcher) {
        HTTP_WARNING("HTTP: connect callback after fetcher shutting (%s)", NetErrorToString(error));
        return;
    }
    if (error == NET_OK) {
        HTTP_NOISE("HTTP: connection to %s established", m_address);
        m_lastUsed = Now();
        fetcher->NotifyScheduler();
        return;
    }
    HTTP_ERROR("HTTP: connection failed for host %s: %s", m_address, NetErrorToString(error));
    OnConnectFailed(error);
}

void HTTPFetcherConnection::OnConnectFailed(NetError error) {
    // Removal from the host's list may drop the last other reference to this connection.
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    auto fetcher = m_fetcher.lock();
    FetchResult result = HTTPFetcherImpl::MapNetError(error);
    VTL_CHECK(m_sendList.empty());
    VTL_CHECK(m_recvList.empty());
    if (fetcher) fetcher->CheckDispatcherThread();
    if (HTTPFetcherHost* host = m_host) {
        qmr::intrusive_ptr<HTTPFetcherHost> keep(host);
        m_host = nullptr;
        // Must come before FailPendingRequests: this connection is not marked closing, so if it
        // were still listed it would count as usable and the waiting requests would not be failed.
        host->connections.remove(self);
        host->FailPendingRequests(result, fetcher ? &fetcher->m_params : nullptr);
    }
    if (fetcher) fetcher->NotifyScheduler();
}

// Only the front of the send list is being written; those behind it wait for OnRequestSent.
bool HTTPFetcherConnection::IsSending(const HTTPFetcherRequest* request) const {
    return !m_sendList.empty() && m_sendList.front().get() == request;
}

// Responses arrive in the order of the requests, so only the front of the receive list can be
// reading.
bool HTTPFetcherConnection::IsReceiving(const HTTPFetcherRequest* request) const {
    return !m_recvList.empty() && m_recvList.front().get() == request;
}

namespace {

// Requests behind a failure go back to their host; without a host (the fetcher shut down) they end.
void RequeueFrom(HTTPFetcherConnection* connection, HTTPRequestList::iterator from) {
    if (connection->m_host) {
        connection->m_host->Requeue(connection, from);
        return;
    }
    HTTPRequestList moved;
    moved.splice(moved.end(), connection->m_sendList, from, connection->m_sendList.end());
    for (auto& request : moved) {
        request->ClearConnection(false);
        request->Cancel();
    }
}

// Moves the requests of the receive list after `after` to the end of the host's waiting list, unbound.
void RequeueReceivingAfter(HTTPFetcherConnection* connection, HTTPRequestList::iterator after) {
    HTTPRequestList moved;
    moved.splice(moved.end(), connection->m_recvList, std::next(after), connection->m_recvList.end());
    for (auto& request : moved) request->ClearConnection(false);
    if (connection->m_host) {
        connection->m_host->requests.splice(connection->m_host->requests.end(), moved);
    } else {
        for (auto& request : moved) request->Cancel();
    }
}

}  // namespace

// Moves a sent request to the receive list and starts sending the next one without waiting for the
// response, so requests are pipelined.
void HTTPFetcherConnection::OnRequestSent(HTTPFetcherRequest* request) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    if (!VTL_CHECK(IsSending(request))) return;
    std::shared_ptr<HTTPFetcherRequest> sent = m_sendList.front();
    m_recvList.splice(m_recvList.end(), m_sendList, m_sendList.begin());
    if (!m_sendList.empty()) {
        std::shared_ptr<HTTPFetcherRequest> next = m_sendList.front();
        next->SendRequest();
    }
    // One receive is outstanding at a time. A request with others ahead of it is started by
    // OnResponseComplete when its predecessor ends.
    if (m_recvList.size() == 1 && m_recvList.front() == sent) sent->StartReceive();
}

void HTTPFetcherConnection::OnResponseComplete(HTTPFetcherRequest* request) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    if (!VTL_CHECK(request->GetConnection() == this) || !VTL_CHECK(IsReceiving(request))) return;
    // Keeps the request alive past pop_front, since the list may hold the last reference.
    std::shared_ptr<HTTPFetcherRequest> done = m_recvList.front();
    request->ClearConnection(false);
    m_recvList.pop_front();
    ++m_completed;
    if (!m_recvList.empty()) {
        std::shared_ptr<HTTPFetcherRequest> next = m_recvList.front();
        next->StartReceive();
    }
}

// A partly written request makes the connection unusable for further sends, so those behind it
// return to the host. Requests in the receive list stay, as their responses can still arrive. The
// outcome of the failed request is left to the caller.
void HTTPFetcherConnection::AbortSending(HTTPFetcherRequest* request) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    if (!VTL_CHECK(request->GetConnection() == this) || !VTL_CHECK(IsSending(request))) return;
    m_closing = true;
    std::shared_ptr<HTTPFetcherRequest> failed = m_sendList.front();
    m_sendList.pop_front();
    RequeueFrom(this, m_sendList.begin());
    failed->ClearConnection(false);
}

// Gives up the response being read and everything behind it. With receive list A, B, send list C
// and D waiting at the host, aborting A with requeue leaves the host with A, D, B, C: B and C are
// appended in their old order, and A goes to the front. Without requeue, A is only unbound and the
// caller decides its outcome.
void HTTPFetcherConnection::AbortReceiving(HTTPFetcherRequest* request, bool requeue) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    if (!VTL_CHECK(request->GetConnection() == this) || !VTL_CHECK(IsReceiving(request))) return;
    m_closing = true;
    std::shared_ptr<HTTPFetcherRequest> failed = m_recvList.front();
    RequeueReceivingAfter(this, m_recvList.begin());
    // Popped only after the requeue above, which uses the front as its anchor; popping first would
    // leave B behind.
    m_recvList.pop_front();
    RequeueFrom(this, m_sendList.begin());
    failed->ClearConnection(false);
    if (!requeue) return;
    if (m_host)
        m_host->requests.push_front(failed);
    else
        failed->Cancel();
}

// Lets the given request finish as the last one and sends those behind it back to the host. The
// request must be at the front of either list. When it is still sending, earlier requests in the
// receive list are left to finish too.
void HTTPFetcherConnection::CloseAfter(HTTPFetcherRequest* request) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    if (!VTL_CHECK(request->GetConnection() == this)) return;
    m_closing = true;
    if (IsReceiving(request)) {
        RequeueReceivingAfter(this, m_recvList.begin());
        RequeueFrom(this, m_sendList.begin());
        VTL_CHECK(m_sendList.empty());
        VTL_CHECK(m_recvList.size() == 1);
        return;
    }
    if (!VTL_CHECK(IsSending(request))) return;
    RequeueFrom(this, std::next(m_sendList.begin()));
    VTL_CHECK(m_sendList.size() == 1);
}

// Returns false when neither list holds the id. Otherwise the request is canceled and the
// connection takes no new ones.
bool HTTPFetcherConnection::Cancel(uint64_t fetchId) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    auto matches = [fetchId](const std::shared_ptr<HTTPFetcherRequest>& r) { return r->m_id == fetchId; };
    auto sendIt = std::find_if(m_sendList.begin(), m_sendList.end(), matches);
    if (sendIt != m_sendList.end()) {
        std::shared_ptr<HTTPFetcherRequest> request = *sendIt;
        // Only the front can be partly written; a request further back is simply taken out and its
        // neighbours stay queued.
        if (sendIt == m_sendList.begin()) {
            RequeueFrom(this, std::next(m_sendList.begin()));
        }
        m_sendList.remove_if(matches);
        request->ClearConnection(false);
        request->Cancel();
        m_closing = true;
        return true;
    }
    auto recvIt = std::find_if(m_recvList.begin(), m_recvList.end(), matches);
    if (recvIt == m_recvList.end()) return false;
    std::shared_ptr<HTTPFetcherRequest> request = *recvIt;
    bool front = recvIt == m_recvList.begin();
    // Later responses cannot be reached without reading this one. With receive list A, B, C and
    // send list D, canceling B returns C and D to the host while A can still finish.
    RequeueReceivingAfter(this, recvIt);
    RequeueFrom(this, m_sendList.begin());
    m_recvList.remove_if(matches);
    // True only for the request whose response is currently due, not for one waiting behind it.
    request->ClearConnection(front);
    request->Cancel();
    m_closing = true;
    return true;
}

// Cancels the requests instead of requeueing them. They are moved to a local list first, so both
// members are already empty when Cancel runs.
void HTTPFetcherConnection::Shutdown() {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(this);
    HTTPRequestList requests;
    requests.splice(requests.end(), m_sendList);
    requests.splice(requests.end(), m_recvList);
    for (auto& request : requests) request->Cancel();
    if (m_conn) {
        if (m_connecting)
            m_conn->Close();
        else
            m_conn->Shutdown();
    }
}

// Both lists must be empty. A connection that was never created counts as closed, and an error is
// logged and also returned.
NetError HTTPFetcherConnection::Close() {
    VTL_CHECK(m_sendList.empty());
    VTL_CHECK(m_recvList.empty());
    if (!m_conn) return NET_OK;
    NetError error = m_conn->Close();
    if (error != NET_OK)
        HTTP_LOG(diag::kWarning, "Network", "HTTP: failed to close connection ID %d: %s", m_id,
                 NetErrorToString(error));
    return error;
}

// Sums the bytes the queued requests still stand for, exact only up to limit. With limit 100 and
// sizes 60, 50 and 10 it returns 110 without looking at the third. All ones means that some size
// is unknown.
uint64_t HTTPFetcherConnection::PendingBytes(uint64_t limit) const {
    uint64_t sum = 0;
    for (const HTTPRequestList* list : {&m_sendList, &m_recvList}) {
        for (const auto& request : *list) {
            uint64_t amount = request->m_hasContentRange ? request->m_contentEnd - request->m_contentOffset
                                                         : request->m_request.resource.size;
            // For an open end the subtraction gives less than all ones whenever the offset is
            // above 0, and the next test would miss it.
            if (request->m_hasContentRange && request->m_contentEnd == UINT64_MAX) amount = UINT64_MAX;
            if (amount == UINT64_MAX) return UINT64_MAX;
            // An empty request still counts as 1, so that it does not vanish from the sum.
            if (amount == 0) amount = 1;
            sum = amount > UINT64_MAX - sum ? UINT64_MAX : sum + amount;
            // Past the limit the answer is settled; at the limit a later request may still tip it over.
            if (sum > limit) return sum;
        }
    }
    return sum;
}

// 404 is tested before the 4xx range, so num4xx does not include it. Codes below 300 are not
// counted, nor is anything once the host is gone.
void HTTPFetcherConnection::CountStatus(uint32_t status) {
    if (!m_host) return;
    if (status >= 300 && status <= 399)
        ++m_host->num3xx;
    else if (status == 404)
        ++m_host->num404;
    else if (status >= 400 && status <= 499)
        ++m_host->num4xx;
    else if (status >= 500)
        ++m_host->num5xx;
}

// The first m_recvBufferOffset bytes are valid, and the room returned follows them. With 100 valid
// bytes and count 4096 the buffer grows to 4196 and the result points at byte 100; CommitRecv(500)
// then makes 600 bytes valid. Resizing may move the storage, so the buffer must not be resized
// while a receive is writing to it.
uint8_t* HTTPFetcherConnection::PrepareRecv(uint32_t count) {
    VTL_CHECK(count > 0);
    m_recvBuffer.resize(static_cast<size_t>(m_recvBufferOffset) + count);
    return m_recvBuffer.data() + m_recvBufferOffset;
}

// Called with the size actually received, which may be less than the room prepared. The sum is
// formed in size_t so that it cannot wrap at 32 bits.
void HTTPFetcherConnection::CommitRecv(uint32_t count) {
    if (!VTL_CHECK(m_recvBufferOffset + static_cast<size_t>(count) <= m_recvBuffer.size())) return;
    m_recvBufferOffset += count;
}

void HTTPFetcherConnection::ConsumeRecv(uint32_t count) {
    if (!VTL_CHECK(count <= m_recvBufferOffset)) return;
    // Only the valid bytes move; the area beyond them is rewritten by the next receive anyway.
    uint32_t rest = m_recvBufferOffset - count;
    if (rest) std::memmove(m_recvBuffer.data(), m_recvBuffer.data() + count, rest);
    m_recvBufferOffset = rest;
    // The buffer shrinks to its valid bytes, so another receive needs PrepareRecv first.
    m_recvBuffer.resize(rest);
}

// Takes bytes off the end of the valid area, where ConsumeRecv takes them off the start; nothing
// moves and the buffer keeps its size.
void HTTPFetcherConnection::DropRecv(uint32_t count) {
    if (!VTL_CHECK(count <= m_recvBufferOffset)) return;
    m_recvBufferOffset -= count;
}

// now must come from the same clock as Now(), since idle and connect times are differences from
// stored values.
void HTTPFetcherConnection::Dump(std::ostream& out, int64_t now) const {
    char line[256];
    diag::Formatter f(line, sizeof line, "  [%d] %s, use count %d");
    f.Args(m_id, m_address, static_cast<uint32_t>(m_sendList.size() + m_recvList.size()));
    f.Finish();
    out << line;
    char duration[128];
    // Zero means not used yet, so no idle time is printed.
    if (m_lastUsed != 0) {
        int64_t idle = now - m_lastUsed;
        FormatDuration(&idle, duration);
        out << ", idle " << duration;
    }
    if (m_connecting) {
        int64_t elapsed = now - m_connectStart;
        FormatDuration(&elapsed, duration);
        out << ", connecting (" << duration << ")";
    }
    if (m_closing) out << ", closing";
    if (!m_sendBuffer.empty()) out << ", send " << m_sendBuffer.size() << " bytes";
    // Prints the valid bytes, since the buffer's size also includes room prepared for a receive
    // still running.
    if (!m_recvBuffer.empty()) out << ", recv " << m_recvBufferOffset << " bytes";
    out << "\n";
    if (!m_sendList.empty()) {
        out << "    send list:\n";
        for (const auto& request : m_sendList) request->Dump(out, "    ");
    }
    if (!m_recvList.empty()) {
        out << "    recv list:\n";
        for (const auto& request : m_recvList) request->Dump(out, "    ");
    }
}

}  // namespace vtl
