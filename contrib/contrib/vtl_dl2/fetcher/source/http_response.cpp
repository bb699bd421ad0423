// The response side of a fetch: reading and judging the response head, redirects, and the body with its
// delivery to the sink and the end of the fetch.
#include <cstdio>
#include <cstring>

#include "http_log.h"
#include "vtl/http_fetcher_impl.h"
#include "vtl/util.h"

namespace vtl {

namespace {

// Large body reads: one receive per socket wake-up carries what loopback and fast links have ready, and
// the downloader hands runs this size straight to its sink.
constexpr uint32_t kMaxBodyRead = 256 * 1024;
// Decoded chunked content reaches the sink in pieces of at most this size, through an array on the
// stack.
constexpr size_t kDecodeArea = 1024;

bool SameScheme(const URL& a, const URL& b) {
    const char* x = a.GetScheme();
    const char* y = b.GetScheme();
    // With a null on either side, the pointers compare equal only if both are null: two missing
    // schemes match, a missing one and a present one do not.
    if (!x || !y) return x == y;
    return StrCaseCmp(x, y) == 0;
}

bool EqualsIgnoringCase(const char* value, const char* word) { return value && StrCaseCmp(value, word) == 0; }

}  // namespace

// ---- the head ------------------------------------------------------------------------------------------

bool HTTPFetcherRequest::AcceptReceived(NetError& error, uint32_t& count, uint32_t readSize,
                                        const char* canceledText, const char* movedText) {
    // Gate for finished receives, shared by head and body. False tells the caller to return and
    // touch nothing more: a cancellation has been reported through Complete, and a request no
    // longer receiving on this connection has no claim to the bytes. Both texts are formats that
    // take the fetch ID.
    HTTP_NOISE("HTTP: fetch ID %d: received %d bytes (%s)", m_id, count, NetErrorToString(error));
    if (m_canceled) {
        HTTP_DEBUG(canceledText, m_id);
        Complete(FETCH_CANCELED);
        return false;
    }
    if (!m_conn || !m_conn->IsReceiving(this)) {
        HTTP_DEBUG(movedText, m_id);
        return false;
    }
    // No bytes for a receive that asked for some means that the server closed the connection, so
    // it becomes an error. Direct calls with count 0 and readSize 0 mean "use what is buffered"
    // and must keep readSize at 0 to pass this test.
    if (count == 0 && readSize > 0) {
        HTTP_DEBUG("HTTP: fetch ID %d: connection closed by server", m_id);
        error = NET_ERR_NOT_CONNECTED;
    } else if (!VTL_CHECK(count <= readSize)) {
        count = readSize;
    }
    return true;
}

void HTTPFetcherRequest::StartReceive() {
    VTL_CHECK(!m_canceled);
    if (!VTL_CHECK(m_conn != nullptr && m_conn->IsReceiving(this))) return;
    ReceiveResponseHeader(false);
}

void HTTPFetcherRequest::ReceiveResponseHeader(bool needMore) {
    HTTP_NOISE("HTTP: fetch ID %d: receiving response header", m_id);
    if (m_canceled) {
        HTTP_DEBUG("HTTP: fetch ID %d: canceled while receiving response header", m_id);
        Complete(FETCH_CANCELED);
        return;
    }
    if (!m_conn || !m_conn->IsReceiving(this)) {
        HTTP_DEBUG("HTTP: fetch ID %d: request moved while received response header", m_id);
        return;
    }
    // Bytes that came in with an earlier response are parsed without another receive. needMore
    // skips this when the buffered head is known to be incomplete; otherwise this method and
    // OnHeaderData would call each other without end on the same bytes.
    if (m_conn->m_recvBufferOffset > 0 && !needMore) {
        OnHeaderData(NET_OK, 0, 0);
        return;
    }
    auto fetcher = m_fetcher.lock();
    auto network = m_network.lock();
    if (!fetcher || !network || !m_conn->m_conn) return;
    detail::RecvHeader(*fetcher, shared_from_this(), m_conn.get());
}

void HTTPFetcherRequest::OnHeaderData(NetError error, uint32_t count, uint32_t readSize) {
    if (!AcceptReceived(error, count, readSize, "HTTP: fetch ID %d: canceled while receiving response header",
                        "HTTP: fetch ID %d: request moved while received response header"))
        return;
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    m_conn->CommitRecv(count);
    if (error != NET_OK) {
        OnResponseHeader(error, 0);
        return;
    }
    m_conn->m_lastUsed = m_conn->Now();
    const char* data = reinterpret_cast<const char*>(m_conn->m_recvBuffer.data());
    const uint32_t valid = m_conn->m_recvBufferOffset;
    // The length has three outcomes: negative for an invalid status line, 0 for a head that is not
    // complete yet, and otherwise the size of the head, after which the buffer may already hold
    // body bytes.
    int headerSize = HTTPResponseHeader::GetHeaderLength(data, valid);
    // A head is capped: a server that never ends it cannot grow the buffer without bound.
    const bool tooLong = headerSize > static_cast<int>(kHTTPMaxResponseHeaderSize) ||
                         (headerSize == 0 && valid >= kHTTPMaxResponseHeaderSize);
    if (headerSize < 0 || tooLong) {
        // The retry has to be tried before FailOnConnection, which sends End to the sink and so
        // leaves no fetch to ask again for.
        if (RetryOnFreshConnection(tooLong ? "head too long" : "invalid status line")) return;
        HTTP_WARNING("HTTP: protocol error in response to fetch ID %d (%s) from %s", m_id,
                     tooLong ? "head too long" : "invalid status line", m_request.resource.url);
        FailOnConnection(FETCH_ERR_PROTOCOL);
        return;
    }
    if (headerSize == 0) {
        ReceiveResponseHeader(true);
        return;
    }
    OnResponseHeader(NET_OK, static_cast<uint32_t>(headerSize));
}

void HTTPFetcherRequest::OnResponseHeader(NetError error, uint32_t headerSize) {
    VTL_CHECK(!m_canceled);
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    if (error != NET_OK) {
        FailOnConnection(HTTPFetcherImpl::MapNetError(error));
        return;
    }
    m_response = HTTPResponseHeader(reinterpret_cast<const char*>(m_conn->m_recvBuffer.data()), headerSize);
    m_conn->ConsumeRecv(headerSize);
    const uint32_t status = m_response.m_statusCode;
    m_conn->CountStatus(status);
    HTTP_NOISE("HTTP: fetch ID %d: HTTP response header received with status code %s", m_id,
               HTTPStatusToString(status));
    // An interim answer has no body and the real response follows on the same connection; a switch of
    // protocols is nothing this client asked for.
    if (status >= 100 && status <= 199) {
        // With a limit of N, N interim heads are skipped and the next one fails the fetch. The
        // count returns to 0 at the final head, so each redirect hop gets the full allowance.
        if (status == 101 || ++m_interimCount > kHTTPMaxInterimResponses) {
            HTTP_WARNING("HTTP: protocol error in response to fetch ID %d (%s) from %s", m_id,
                         status == 101 ? "unrequested protocol switch" : "too many interim responses",
                         m_request.resource.url);
            FailOnConnection(FETCH_ERR_PROTOCOL);
            return;
        }
        HTTP_DEBUG("HTTP: fetch ID %d: interim response %d skipped", m_id, status);
        m_response = HTTPResponseHeader();
        // The final head may have come in the same receive. Once a 25-byte "HTTP/1.1 100 Continue"
        // head is consumed, passing false lets a 200 head behind it be parsed straight from the
        // buffer.
        ReceiveResponseHeader(false);
        return;
    }
    m_interimCount = 0;
    // This has to run before StartData: the redirect target copies the offset and size that were
    // asked for, and StartData overwrites them with those of this response.
    m_redirect = GetRedirect();
    if (m_redirect.url.IsValid()) {
        m_skipBody = true;
        // Clearing m_redirect at the limit makes DataComplete end the fetch with m_error instead
        // of following. The response is still read to its end, with m_skipBody keeping it from the
        // sink.
        if (m_redirectCount >= kHTTPMaxRedirects) {
            HTTP_WARNING("HTTP: fetch ID %d: more than %d redirects", m_id, kHTTPMaxRedirects);
            m_redirect = FetchResource();
            m_error = FETCH_ERR_PROTOCOL;
        }
        StartData();
        return;
    }
    switch (status) {
        case 200:
        case 204:
        case 206:
            break;
        case HTTP_NONE:
            if (RetryOnFreshConnection(m_response.m_refusal ? m_response.m_refusal : "invalid head")) return;
            HTTP_WARNING("HTTP: protocol error in response to fetch ID %d (%s) from %s", m_id,
                         m_response.m_refusal ? m_response.m_refusal : "invalid head",
                         m_request.resource.url);
            FailOnConnection(FETCH_ERR_PROTOCOL);
            return;
        case 401:
        case 403:
            // Error statuses go on to StartData instead of failing at once: the body is drained
            // without Begin or Content, which keeps the connection in step for its next response,
            // and DataComplete hands m_error to End. A 302 whose Location was refused takes the
            // default case.
            m_skipBody = true;
            m_error = FETCH_ERR_ACCESS_DENIED;
            break;
        case 404:
        case 416:
            ReportTruncated();
            m_skipBody = true;
            m_error = FETCH_ERR_NOT_FOUND;
            break;
        case 500:
        case 502:
        case 503:
        case 504:
            m_skipBody = true;
            m_error = FETCH_ERR_SERVER;
            break;
        default:
            m_skipBody = true;
            m_error = FETCH_ERR_PROTOCOL;
            break;
    }
    StartData();
}

bool HTTPFetcherRequest::RetryOnFreshConnection(const char* why) {
    // Asking again is allowed while the sink has seen no Begin, and only on a connection that has
    // completed a response before, where the bad bytes may be left over from an earlier exchange.
    // m_freshRetry limits this to once per fetch; FollowRedirect leaves it set, so the limit spans
    // redirects.
    if (m_freshRetry || m_sinkBeginCalled || !m_conn || m_conn->m_completed == 0) return false;
    m_freshRetry = true;
    HTTP_WARNING(
        "HTTP: protocol error in response to fetch ID %d (%s) on reused connection ID %d from %s, asking "
        "again on a new connection",
        m_id, why, m_conn->m_id, m_request.resource.url);
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    // The text in why may come from m_response.m_refusal, so the warning has to be written before
    // the response is reset. Complete is not called: the fetch stays open and the sink sees no
    // End.
    m_response = HTTPResponseHeader();
    m_interimCount = 0;
    m_conn->AbortReceiving(this, true);
    if (auto fetcher = m_fetcher.lock()) fetcher->NotifyScheduler();
    return true;
}

void HTTPFetcherRequest::ReportTruncated() const {
    const FetchResource& resource = m_request.resource;
    const int status = static_cast<int>(m_response.m_statusCode);
    char addr[256] = {};
    NetAddressToString(resource.address, addr, sizeof addr);
    HTTP_LOG(diag::kError, "HttpFetcherImpl", "HTTP: truncated in '%s' %s : %d",
             static_cast<const char*>(addr), resource.url, status);
    char statusText[16];
    std::snprintf(statusText, sizeof statusText, "%d", status);
    const char* host = resource.url.GetHost();
    const char* path = resource.url.GetPath();
    VTL_ANALYTIC(diag::kError, "vtl_downloader", "|error=truncated%s%s%s%s")
        .PutStringField({"status", statusText})
        .PutStringField({"addr", addr})
        .PutStringField({"host", host ? host : ""})
        .PutStringField({"path", path ? path : ""});
}

FetchResource HTTPFetcherRequest::GetRedirect() const {
    FetchResource target;
    const uint32_t status = m_response.m_statusCode;
    const char* location = nullptr;
    if (status == 301 || status == 302 || status == 303 || status == 307) {
        location = m_response.FindField("Location");
    } else if (status == 200) {
        const char* refresh = m_response.FindField("Refresh");
        if (refresh) {
            const size_t length = std::strlen(refresh);
            size_t at = 0;
            while (at + 3 <= length && StrNCaseCmp(refresh + at, "url", 3) != 0) ++at;
            if (at + 3 <= length) {
                const char* p = refresh + at + 3;
                while (IsSpace(static_cast<unsigned char>(*p))) ++p;
                if (*p == '=') {
                    ++p;
                    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
                    location = p;
                }
            }
        }
    }
    if (!location) return target;
    // The copy carries the requested offset and size over to the new URL. The address belongs to
    // the old host and has to be cleared.
    target = m_request.resource;
    target.address = NetAddress();
    target.url = URL(location);
    const char* host = target.url.GetHost();
    // A Location without a host, such as "/new", is refused. An empty resource means "no redirect"
    // to OnResponseHeader: a 302 then ends as a protocol error, while a 200 with an unusable
    // Refresh is delivered as a normal response.
    if (!target.url.IsValid() || !host || !*host) {
        HTTP_WARNING("HTTP: protocol error in response to fetch ID %d (unfollowable Location in %s) from %s",
                     m_id, HTTPStatusToString(status), m_request.resource.url);
        return FetchResource();
    }
    // A redirect stays on its scheme: never from https to http, and never to a scheme this fetcher's
    // network does not speak.
    if (!SameScheme(target.url, m_request.resource.url)) {
        HTTP_WARNING("HTTP: fetch ID %d: redirect to another scheme refused (%s)", m_id, target.url);
        return FetchResource();
    }
    if (status != 200) HTTP_DEBUG("HTTP: %s, location %s", HTTPStatusToString(status), target.url);
    return target;
}

void HTTPFetcherRequest::FollowRedirect() {
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    VTL_CHECK(!m_sinkBeginCalled);
    VTL_CHECK(!m_sinkEndCalled);
    // The old connection has to be let go before StartFetch, because SetConnection expects a
    // request without one. The sink gets neither Begin nor End for the hop, as the checks above
    // demand.
    if (m_conn) m_conn->OnResponseComplete(this);
    m_request.resource = m_redirect;
    m_redirect = FetchResource();
    m_skipBody = false;
    m_hasContentRange = false;
    m_decoder.reset();
    ++m_redirectCount;
    if (auto fetcher = m_fetcher.lock()) {
        // The connection may take its next request now, or requests requeued when the redirect response
        // closed it wait at their host for a pass.
        fetcher->NotifyScheduler();
        fetcher->StartFetch(self);
    }
}

// ---- the body ------------------------------------------------------------------------------------------

void HTTPFetcherRequest::StartData() {
    HTTP_NOISE("HTTP: fetch ID %d: start receiving data", m_id);
    VTL_CHECK(!m_canceled);
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    FetchResource& resource = m_request.resource;
    // From here on the resource describes what the server answered, not what was asked. Begin
    // receives these values, which is how a size request learns the length without a body.
    resource.offset = m_response.m_rangeStart;
    resource.size = m_response.m_contentLength;
    resource.totalSize = m_response.m_totalLength;
    if (!m_skipBody) {
        m_sinkBeginCalled = true;
        // A sink that refuses in Begin still gets its End, with FETCH_ERR_REJECTED, through
        // FailOnConnection.
        if (!m_sink->Begin(m_id, resource)) {
            FailOnConnection(FETCH_ERR_REJECTED);
            return;
        }
    }
    // HTTP/1.0 keeps a connection only when the response says keep-alive; 1.1 keeps it unless it says close.
    const char* connectionField = m_response.FindField("Connection");
    const uint32_t major = m_response.m_version[0];
    const uint32_t minor = m_response.m_version[1];
    if (major != 1 || (minor == 0 && !EqualsIgnoringCase(connectionField, "keep-alive")) ||
        (minor >= 1 && EqualsIgnoringCase(connectionField, "close")))
        m_closeConnection = true;
    if (m_closeConnection) m_conn->CloseAfter(this);

    // The answer to a HEAD request has no body even when it states a length, so waiting for those
    // bytes would stall the fetch. A 204 is ended early for the same reason.
    if (m_request.type != FETCH_REQ_GET) {
        VTL_CHECK(m_request.type == FETCH_REQ_SIZE);
        DataComplete(NET_OK);
        return;
    }
    if (m_response.m_statusCode == 204) {
        DataComplete(NET_OK);
        return;
    }
    if (m_response.m_transferCodingCount == 1 && m_response.m_transferCodings[0] == HTTP_TRANSFER_CHUNKED) {
        HTTP_DEBUG("HTTP: fetch ID %d: chunked transfer encoding", m_id);
        m_decoder = std::make_unique<HTTPChunkedDecoder>();
    } else if (m_response.m_transferCodingCount != 0) {
        FailOnConnection(FETCH_ERR_PROTOCOL);
        return;
    }
    m_contentOffset = resource.offset;
    // Offset 100 with size 50 gives an end of 150. UINT64_MAX stands for an end that is not known
    // yet; for a chunked body DeliverContent replaces it when the decoder finishes.
    m_contentEnd = resource.size == UINT64_MAX ? UINT64_MAX : resource.offset + resource.size;
    m_hasContentRange = true;
    m_decoderStalled = false;
    m_receiveHeld = false;
    ReceiveData();
}

void HTTPFetcherRequest::ReceiveData() {
    const uint64_t remaining = m_contentEnd - m_contentOffset;
    const uint32_t buffered = m_conn ? m_conn->m_recvBufferOffset : 0;
    VTL_CHECK(!m_canceled);
    if (m_held) {
        HTTP_NOISE("HTTP: fetch ID %d: held by its sink, receiving later", m_id);
        m_receiveHeld = true;
        return;
    }
    HTTP_NOISE("HTTP: fetch ID %d: receiving data, offset %d, end %s, remaining %d, buffered %d", m_id,
               m_contentOffset, m_contentEnd, remaining, buffered);
    if (!m_conn) return;
    // The buffer already holds the rest of the body, so no receive is needed. With 100 bytes
    // remaining and 300 buffered, 200 are surplus: they are dropped if the connection is closing
    // and this is its last request, and otherwise left for DataComplete to judge.
    if (remaining <= buffered) {
        if (m_conn->m_closing && m_conn->m_recvList.size() == 1 && m_conn->IsReceiving(this)) {
            HTTP_DEBUG(
                "HTTP: fetch ID %d: discarding %d bytes of trailing content on closing connection ID %d",
                m_id, static_cast<uint32_t>(buffered - remaining), m_conn->m_id);
            m_conn->DropRecv(static_cast<uint32_t>(buffered - remaining));
        }
        OnData(NET_OK, 0, 0);
        return;
    }
    // Buffered chunked data is decoded before more is received. After a stalled pass, for example
    // on a chunk size line that is cut short, decoding again would change nothing, so a receive is
    // needed although the buffer is not empty.
    if (m_decoder && buffered > 0 && !m_decoderStalled) {
        OnData(NET_OK, 0, 0);
        return;
    }
    // Bytes in the buffer count towards the body, so a plain body is not read past its end. With
    // 1000000 remaining and 4096 buffered, 995904 are due and the read is capped at 262144.
    const uint64_t due = remaining - buffered;
    const uint32_t read = due <= kMaxBodyRead ? static_cast<uint32_t>(due) : kMaxBodyRead;
    auto fetcher = m_fetcher.lock();
    auto network = m_network.lock();
    if (!fetcher || !network || !m_conn->m_conn) return;
    detail::RecvData(*fetcher, shared_from_this(), m_conn.get(), read);
}

// Holding does not recall a receive already under way: OnData still delivers its bytes, and the
// next ReceiveData stops and sets m_receiveHeld. Releasing restarts the receive only if one was
// stopped that way, and does so on the caller's stack, so the sink may get Content before Hold
// returns.
void HTTPFetcherRequest::Hold(bool hold) {
    m_held = hold;
    if (hold || !m_receiveHeld) return;
    m_receiveHeld = false;
    if (!m_canceled && m_conn) ReceiveData();
}

void HTTPFetcherRequest::OnData(NetError error, uint32_t count, uint32_t readSize) {
    if (!AcceptReceived(error, count, readSize, "HTTP: fetch ID %d: canceled while received data",
                        "HTTP: fetch ID %d: request moved while received data"))
        return;
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    if (error != NET_OK) {
        DataComplete(error);
        return;
    }
    m_conn->m_lastUsed = m_conn->Now();
    m_conn->CommitRecv(count);
    // False means that FailOnConnection has already ended the fetch, so nothing may follow.
    if (!DeliverContent()) return;
    if (m_contentOffset < m_contentEnd)
        ReceiveData();
    else
        DataComplete(NET_OK);
}

bool HTTPFetcherRequest::DeliverContent() {
    HTTPFetcherConnection& connection = *m_conn;
    if (m_decoder) {
        uint8_t area[kDecodeArea];
        bool progress = true;
        while (!m_decoder->IsFinished() && connection.m_recvBufferOffset > 0) {
            // Both sizes go in as the room available and come back as the amount used. They differ
            // because of the chunk framing: "5\r\nhello\r\n" takes 10 bytes from the buffer and
            // gives 5. m_contentOffset therefore advances by out and the buffer by in.
            size_t in = connection.m_recvBufferOffset;
            size_t out = sizeof area;
            if (!m_decoder->Decode(connection.m_recvBuffer.data(), &in, area, &out, false)) {
                HTTP_ERROR(
                    "HTTP: error processing transfer encoding for request '%s', offset %d, size %s: protocol "
                    "error",
                    m_request.resource.url, m_request.resource.offset, m_request.resource.size);
                FailOnConnection(FETCH_ERR_PROTOCOL);
                return false;
            }
            if (!m_skipBody && out > 0 &&
                !m_sink->Content(m_id, area, m_contentOffset, static_cast<uint32_t>(out))) {
                HTTP_DEBUG("HTTP: fetch ID %d: data rejected by target", m_id);
                FailOnConnection(FETCH_ERR_REJECTED);
                return false;
            }
            m_contentOffset += out;
            connection.ConsumeRecv(static_cast<uint32_t>(in));
            // A pass that takes and gives nothing needs more bytes first; never spin on it.
            if (in == 0 && out == 0) {
                progress = false;
                break;
            }
        }
        m_decoderStalled = !progress;
        // The end of a chunked body is known only now. Setting it to the current offset makes
        // OnData go on to DataComplete.
        if (m_decoder->IsFinished()) m_contentEnd = m_contentOffset;
        return true;
    }
    const uint64_t remaining = m_contentEnd - m_contentOffset;
    // Taking no more than what remains leaves the bytes of a following response in the buffer. An
    // empty plain body still leads to one Content call with n at 0, and a sink that returns false
    // for it rejects the fetch.
    const uint32_t n = remaining < connection.m_recvBufferOffset ? static_cast<uint32_t>(remaining)
                                                                 : connection.m_recvBufferOffset;
    if (!m_skipBody && !m_sink->Content(m_id, connection.m_recvBuffer.data(), m_contentOffset, n)) {
        HTTP_DEBUG("HTTP: fetch ID %d: data rejected by target", m_id);
        FailOnConnection(FETCH_ERR_REJECTED);
        return false;
    }
    m_contentOffset += n;
    connection.ConsumeRecv(n);
    return true;
}

void HTTPFetcherRequest::DataComplete(NetError error) {
    std::shared_ptr<HTTPFetcherRequest> self = shared_from_this();
    auto fetcher = m_fetcher.lock();
    VTL_CHECK(!m_canceled);
    if (error != NET_OK) {
        FailOnConnection(HTTPFetcherImpl::MapNetError(error));
        return;
    }
    HTTP_NOISE("HTTP: fetch ID %d: data complete", m_id);
    VTL_CHECK(m_sinkBeginCalled || m_redirect.url.IsValid() || m_error != FETCH_OK);
    // A redirect is followed before End and the completion are reached, since those belong to the
    // last hop alone.
    if (m_redirect.url.IsValid()) {
        FollowRedirect();
        return;
    }
    if (!m_sinkEndCalled) {
        m_sinkEndCalled = true;
        // m_error is still FETCH_OK for a delivered body and holds the mapped status error for a
        // drained one. The sink gets End before the completion runs, in the same order as in
        // Complete.
        m_sink->End(m_id, m_error);
    }
    if (m_completion && !m_completion.Get()->Called()) m_completion.Invoke();
    if (m_conn) {
        // Bytes past the body while no other request is out on the connection answer nothing that was
        // asked: the stream is out of step, so the connection goes and the next request gets a fresh one.
        if (m_conn->m_recvBufferOffset > 0 && m_conn->m_recvList.size() == 1 && !m_conn->m_closing) {
            HTTP_WARNING(
                "HTTP: fetch ID %d: %d bytes beyond the response body from %s, closing connection ID %d",
                m_id, m_conn->m_recvBufferOffset, m_request.resource.url, m_conn->m_id);
            m_conn->CloseAfter(this);
        }
        m_conn->OnResponseComplete(this);
    }
    if (fetcher) {
        fetcher->CheckDispatcherThread();
        fetcher->NotifyScheduler();
    }
}

}  // namespace vtl
