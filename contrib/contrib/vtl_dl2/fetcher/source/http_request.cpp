// A fetch's request record: name resolution, binding to a connection, the request head and its sending, and
// the common end of a fetch (completion, cancellation, failure on a connection).
#include <cstdio>
#include <cstring>
#include <ostream>

#include "http_log.h"
#include "vtl/http_fetcher_impl.h"
#include "vtl/util.h"

namespace vtl {

// The fetcher and the network are held as weak pointers, so a request waiting for a callback keeps
// neither alive. A step that needs one locks it first and gives up when it is gone.
HTTPFetcherRequest::HTTPFetcherRequest(qmr::intrusive_ptr<HTTPFetcherRequestContainer> container, uint64_t id,
                                       std::weak_ptr<HTTPFetcherImpl> fetcher, std::weak_ptr<Network> network,
                                       const FetchRequest& request, FetchSink* sink, FetchResult& result,
                                       Action&& completion)
    : m_container(std::move(container)),
      m_id(id),
      m_network(std::move(network)),
      m_fetcher(std::move(fetcher)),
      m_request(request),
      m_sink(sink),
      m_error(result),
      m_completion(std::move(completion)) {
    // End reports what this holds for a drained body; it must not start from the caller's stale value.
    m_error = FETCH_OK;
}

// ---- name resolution -----------------------------------------------------------------------------------

void HTTPFetcherRequest::Resolve() {
    VTL_CHECK(!m_canceled);
    auto network = m_network.lock();
    if (!network) return;
    NetworkResolver* resolver = network->GetResolver();
    const URL& url = m_request.resource.url;
    const char* host = url.GetHost();
    // A bad host or a missing resolver still reports to OnNameResolved, so the fetcher hears of
    // this request as it would after a real lookup. Complete runs first, so the sink and the
    // completion are told before the fetcher reacts.
    if (!host || !*host || !resolver) {
        Complete(FETCH_ERR_INVALID_ARGUMENT);
        if (auto fetcher = m_fetcher.lock()) fetcher->OnNameResolved(this, FETCH_ERR_INVALID_ARGUMENT);
        return;
    }
    // An explicit port always wins; only a URL without one takes its scheme's default.
    char service[24];
    uint32_t port = url.GetPort();
    if (port == 0) {
        const char* scheme = url.GetScheme();
        port = scheme && StrCaseCmp(scheme, "https") == 0 ? 443 : 80;
    }
    std::snprintf(service, sizeof service, "%u", port);
    HTTP_NOISE("HTTP: fetch ID %d: issuing name resolution request for host '%s', service '%s'", m_id, host,
               static_cast<const char*>(service));
    ResolveRequest query;
    query.family = NET_ADDR_NONE;
    query.host = host;
    query.service = service;
    detail::Resolve(resolver, query, shared_from_this(), m_fetcher);
}

// Uses the first address of the list and empties the list for the caller. Once the fetcher is
// locked, every branch reaches OnNameResolved with its result, cancellation included; a new branch
// must do the same, or the fetcher is not told how the lookup ended.
void HTTPFetcherRequest::OnResolved(NetError error, std::list<ResolvedAddress>& results) {
    auto fetcher = m_fetcher.lock();
    if (!fetcher) return;
    // Complete can run the sink and the completion, which may drop the last outside reference to
    // this request. The local pointer keeps it alive until OnNameResolved has returned.
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    FetchResult result = FETCH_OK;
    if (m_canceled) {
        result = FETCH_CANCELED;
        Complete(result);
    } else if (error != NET_OK) {
        HTTP_ERROR("HTTP: name resolution failed for '%s': %s", m_request.resource.url,
                   NetErrorToString(error));
        result = FETCH_ERR_NAME;
        Complete(result);
    } else if (results.empty()) {
        HTTP_ERROR("HTTP: name resolution found no address for '%s'", m_request.resource.url);
        result = FETCH_ERR_NAME;
        Complete(result);
    } else {
        m_request.resource.address = results.front().address;
        results.clear();
        HTTP_NOISE("HTTP: fetch ID %d: name resolution complete, using address %s", m_id,
                   m_request.resource.address);
    }
    fetcher->OnNameResolved(this, result);
}

// ---- binding -------------------------------------------------------------------------------------------

void HTTPFetcherRequest::SetConnection(HTTPFetcherConnection* connection) {
    VTL_CHECK(m_conn == nullptr);
    m_conn = qmr::intrusive_ptr<HTTPFetcherConnection>(connection);
    HTTP_NOISE("HTTP: fetch ID %d: setting connection ID %d", m_id, connection->m_id);
}

void HTTPFetcherRequest::ClearConnection(bool close) {
    if (!VTL_CHECK(m_conn != nullptr)) return;
    // Moving the pointer out unbinds the request before Close runs, so anything Close calls back
    // finds m_conn null. The local reference keeps the connection object alive for the last log
    // line.
    qmr::intrusive_ptr<HTTPFetcherConnection> connection = std::move(m_conn);
    m_receiveHeld = false;  // a receive due on this connection is due on no other
    if (close) {
        HTTP_NOISE("HTTP: closing connection ID %d", connection->m_id);
        connection->Close();
    }
    HTTP_NOISE("HTTP: fetch ID %d: connection cleared (connection ID %d)", m_id, connection->m_id);
}

// ---- the request head ----------------------------------------------------------------------------------

void HTTPFetcherRequest::BuildHead(HTTPRequestHeader& head, bool keepAlive) const {
    const FetchResource& resource = m_request.resource;
    // Through a tunnel the server itself reads the head: the origin form, as without a proxy.
    const bool proxy = (m_request.flags & FETCH_FLAG_PROXY) != 0 && !IsTunneledFetch(m_request);
    const bool noCache = (m_request.flags & FETCH_FLAG_NO_CACHE) != 0;
    // The no-cache query is merged into a copy, so a head built again (requeue, retry) does not grow.
    URL target = resource.url;
    if (noCache) {
        char offset[24], size[24];
        // UInt64ToDecimal returns the digit count and the terminator is written here; the largest
        // value has 20 digits, so 24 bytes are enough. Offset 100 with size 50 gives
        // "offset=100&size=50".
        offset[UInt64ToDecimal(offset, resource.offset)] = 0;
        size[UInt64ToDecimal(size, resource.size)] = 0;
        std::string query = std::string("offset=") + offset + "&size=" + size;
        target.Merge(URL(nullptr, nullptr, nullptr, 0, nullptr, query.c_str(), nullptr));
        if (!target.IsValid()) target = resource.url;
    }
    head.Init(m_request.type == FETCH_REQ_GET ? "GET" : "HEAD", target, proxy);
    // A HEAD request carries no range. For GET, a size of UINT64_MAX means up to the end: offset 0
    // then needs no Range field, and offset 100 asks for everything from byte 100. A bounded size
    // must not be 0 here; SendRequest turns that case away first.
    if (m_request.type == FETCH_REQ_GET) {
        if (resource.size == UINT64_MAX) {
            if (resource.offset != 0) head.AddRangeFrom(resource.offset);
        } else {
            head.AddRange(resource.offset, resource.size);
        }
    }
    head.AddField("Connection", keepAlive ? "keep-alive" : "close");
    if (noCache) head.AddField("Cache-Control", "max-age=0, no-cache");
    head.Close();
}

void HTTPFetcherRequest::SendRequest() {
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    VTL_CHECK(!m_canceled);
    HTTPFetcherConnection* connection = m_conn.get();
    if (!connection) return;
    if (m_request.type == FETCH_REQ_GET && m_request.resource.size == 0) {
        // A range of no bytes has no valid Range field.
        Complete(FETCH_ERR_INVALID_ARGUMENT);
        connection->AbortSending(this);
        if (auto fetcher = m_fetcher.lock()) fetcher->NotifyScheduler();
        return;
    }
    auto fetcher = m_fetcher.lock();
    const bool keepAlive = fetcher ? fetcher->m_params.keepAlive : false;
    // The mark on the connection and the "close" in the head come from the same flag and have to
    // agree. With the fetcher gone the flag is false, so the connection is not kept.
    if (!keepAlive) connection->CloseAfter(this);
    HTTPRequestHeader head;
    BuildHead(head, keepAlive);
    connection->m_sendBuffer.resize(head.Size());
    std::memcpy(connection->m_sendBuffer.data(), head.Data(), head.Size());
    HTTP_NOISE("HTTP: fetch ID %d: sending HTTP request (%d bytes)", m_id, head.Size());
    // The sink hears of the request before SendOnConnection, so before any result of the send can
    // reach it. A request that is sent again gets another Issue under the same ID.
    m_sink->Issue(m_id, m_request.resource);
    SendOnConnection();
}

void HTTPFetcherRequest::SendOnConnection() {
    if (m_canceled) {
        HTTP_DEBUG("HTTP: fetch ID %d: canceled while sending request header", m_id);
        Complete(FETCH_CANCELED);
        return;
    }
    // A request can lose its place on the connection between two partial sends. The send buffer is
    // then no longer its own, so it must neither send from it nor trim it; OnSent makes the same
    // test.
    if (!m_conn || !m_conn->IsSending(this)) {
        HTTP_DEBUG("HTTP: fetch ID %d: request moved on send", m_id);
        return;
    }
    auto fetcher = m_fetcher.lock();
    if (!fetcher) return;
    fetcher->CheckDispatcherThread();
    auto network = m_network.lock();
    if (!network || !m_conn->m_conn) return;
    HTTP_NOISE("HTTP: fetch ID %d: sending request on connection ID %d", m_id, m_conn->m_id);
    detail::Send(*fetcher, shared_from_this(), m_conn.get());
}

void HTTPFetcherRequest::OnSent(NetError error, uint32_t count) {
    HTTP_NOISE("HTTP: fetch ID %d: sent %d bytes (%s)", m_id, count, NetErrorToString(error));
    if (m_canceled) {
        HTTP_DEBUG("HTTP: fetch ID %d: canceled while sending request header", m_id);
        Complete(FETCH_CANCELED);
        return;
    }
    if (!m_conn || !m_conn->IsSending(this)) {
        HTTP_DEBUG("HTTP: fetch ID %d: request moved while sending request header", m_id);
        return;
    }
    auto& buffer = m_conn->m_sendBuffer;
    if (!VTL_CHECK(count <= buffer.size())) count = 0;
    // Bytes already sent are cut from the front. With a head of 300 bytes and a count of 120, 180
    // remain and SendOnConnection runs again; OnHeadSent follows once the buffer is empty or the
    // send has failed.
    buffer.erase(buffer.begin(), buffer.begin() + count);
    if (error == NET_OK) {
        m_conn->m_lastUsed = m_conn->Now();
        if (!buffer.empty()) {
            SendOnConnection();
            return;
        }
    }
    OnHeadSent(error);
}

void HTTPFetcherRequest::OnHeadSent(NetError error) {
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    VTL_CHECK(!m_canceled);
    if (error == NET_OK) {
        HTTP_NOISE("HTTP: fetch ID %d: HTTP request sent", m_id);
        m_conn->OnRequestSent(this);
        return;
    }
    Complete(HTTPFetcherImpl::MapNetError(error));
    if (!VTL_CHECK(m_conn != nullptr)) return;
    m_conn->AbortSending(this);
    if (auto fetcher = m_fetcher.lock()) fetcher->NotifyScheduler();
}

// ---- ending --------------------------------------------------------------------------------------------

void HTTPFetcherRequest::Complete(FetchResult result) {
    // May run more than once for one fetch: m_sinkEndCalled lets a single End through, and the
    // Called test guards the completion. Cancel depends on this, because later callbacks see
    // m_canceled and call Complete again. m_error is set before Invoke so that the final result is
    // in place when the completion runs.
    HTTP_DEBUG("HTTP: fetch ID %d: failed (%s)", m_id, FetchResultToString(result));
    if (!m_sinkEndCalled) {
        m_sinkEndCalled = true;
        m_sink->End(m_id, result);
    }
    if (m_completion && !m_completion.Get()->Called()) {
        m_error = result;
        m_completion.Invoke();
    }
    // Paths that find a cancellation, such as SendOnConnection, return straight after Complete, so
    // the scheduler is woken here. FailOnConnection and OnHeadSent wake it themselves, after
    // giving up the connection.
    if (result == FETCH_CANCELED) {
        if (auto fetcher = m_fetcher.lock()) fetcher->NotifyScheduler();
    }
}

void HTTPFetcherRequest::Cancel() {
    HTTP_DEBUG("HTTP: fetch ID %d: canceled", m_id);
    // The flag is set first so that whatever the sink or the completion triggers already sees a
    // canceled request. The request is not taken off its connection here; an outstanding send or
    // receive finds the flag when it returns.
    m_canceled = true;
    Complete(FETCH_CANCELED);
}

// Ends a fetch while its response is being received: the result goes out first, then the request
// leaves the connection, then the scheduler is woken to use what was freed. Callers must return at
// once, as the fetch is over.
void HTTPFetcherRequest::FailOnConnection(FetchResult result) {
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    Complete(result);
    if (!VTL_CHECK(m_conn != nullptr)) return;
    m_conn->AbortReceiving(this);
    if (auto fetcher = m_fetcher.lock()) fetcher->NotifyScheduler();
}

// ---- statistics ----------------------------------------------------------------------------------------

void HTTPFetcherRequest::Dump(std::ostream& out, const char* indent) const {
    const FetchResource& resource = m_request.resource;
    const char* type = FetchRequestTypeToString(m_request.type);
    char line[256];
    {
        diag::Formatter f(line, sizeof line, "%s[%d] %s %s %s, offset %d, size %s");
        f.Args(indent, m_id, type ? type : "FETCH_REQ_<unknown>", resource.address, resource.url,
               resource.offset, resource.size);
        f.Finish();
    }
    out << line;
    if (m_request.priority != 0) out << ", priority " << m_request.priority;
    if (m_request.flags != 0) out << ", flags " << ((m_request.flags & FETCH_FLAG_PROXY) ? "proxy" : "none");
    if (m_conn) out << ", conn ID " << m_conn->m_id;
    if (m_closeConnection) out << ", close connection";
    if (m_decoder) out << ", transfer encoding";
    out << "\n" << indent << "  " << FetchResultToString(m_error);
    if (m_canceled) out << ", canceled";
    if (m_skipBody) out << ", skip body";
    if (m_redirect.url.IsValid()) out << ", redirect " << m_redirect.url.ToLogString();
    if (m_redirectCount != 0) out << ", redirect #" << m_redirectCount;
    out << "\n";
    if (m_response.m_statusCode != HTTP_NONE) {
        out << indent << "  " << HTTPStatusToString(m_response.m_statusCode);
        // StartData sets the range and FollowRedirect drops it, so the offsets of one hop are not
        // printed for the next.
        if (m_hasContentRange)
            out << ", content offset " << m_contentOffset << ", content end " << m_contentEnd;
        out << "\n";
    }
}

}  // namespace vtl
