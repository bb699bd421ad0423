// The standard callback: the body goes into a download buffer, clipped to the requested range.
#include <algorithm>
#include <cctype>

#include "archive/url/MultiServer.h"
#include "archive/url/UrlClient.h"

namespace Quillmar::URL {

// Collects the body of an HTTP response in a download buffer and tells a waiting thread when the
// request ends. MakeGetCallback prepares a GET callback, and Download sends it either directly or
// through the server list. OnData keeps no more than the requested range, and OnComplete stores
// the result and wakes Wait. Reset must run before a callback is used again, or OnData would
// ignore the new body.
const char* UrlResultName(uint32_t result) {
    switch (result) {
        case URL_OK:
            return "URL_OK";
        case URL_ERR_FAILED:
            return "URL_ERR_FAILED";
        case URL_ERR_TIMEOUT:
            return "URL_ERR_TIMEOUT";
        case URL_ERR_NOT_FOUND:
            return "URL_ERR_NOT_FOUND";
        case URL_NOT_MODIFIED:
            return "URL_NOT_MODIFIED";
        case URL_ERR_WRITE:
            return "URL_ERR_WRITE";
        case URL_ERR_FORBIDDEN:
            return "URL_ERR_FORBIDDEN";
        case URL_ERR_RESOLVE:
            return "URL_ERR_RESOLVE";
        case URL_ERR_CONNECT:
            return "URL_ERR_CONNECT";
        case URL_STOPPED:
            return "URL_STOPPED";
        case URL_ERR_BAD_REQUEST:
            return "URL_ERR_BAD_REQUEST";
        case URL_ERR_TRUNCATED:
            return "URL_ERR_TRUNCATED";
        default:
            return "unknown";
    }
}

HttpCallback::HttpCallback(uint32_t timeoutMs) : m_timeoutMs(timeoutMs) {}

HttpCallback::~HttpCallback() = default;

void HttpCallback::OnComplete(uint32_t result) {
    m_completed = true;
    m_result = result;
    // Set last, so that a woken thread finds the result already stored.
    m_completeEvent.Set();
}

void HttpCallback::OnContentLength(uint64_t length) {
    if (!m_buffer) return;
    uint64_t n = length;
    if (m_range.first >= 0) {
        // Both ends are inclusive: 0 to 99 is 100 bytes. A negative first means no range was asked
        // for.
        const int64_t span = m_range.last - m_range.first + 1;
        if (span >= 0 && static_cast<uint64_t>(span) < n) n = static_cast<uint64_t>(span);
    }
    // The length is the server's word: it sizes the buffer only up to a bound.
    m_buffer->Reserve(std::min(n, kMaxReserve));
}

bool HttpCallback::OnData(const void* data, uint32_t size) {
    // Data after the limit or after completion is dropped but reported as accepted.
    if (m_done || m_completed) return true;
    if (!m_buffer) return false;
    if (m_range.first >= 0) {
        const uint64_t held = m_buffer->GetSize();
        const int64_t span = m_range.last - m_range.first + 1;
        const uint64_t limit = span > 0 ? static_cast<uint64_t>(span) : 0;
        if (held + size > limit) {
            m_done = true;
            // With a limit of 100 and 90 bytes held, a chunk of 20 is cut to its first 10.
            const uint32_t keep = held < limit ? static_cast<uint32_t>(limit - held) : 0;
            return m_buffer->Append(data, keep);
        }
    }
    return m_buffer->Append(data, size);
}

void HttpCallback::Wait() { m_completeEvent.Wait(Lock::kInfinite); }

// The verb, range and cookie survive, so a retry can repeat the same request.
void HttpCallback::Reset() {
    m_result = URL_OK;
    m_done = false;
    m_completed = false;
    if (m_buffer) m_buffer->Clear();
}

std::shared_ptr<HttpCallback> MakeGetCallback(uint32_t timeoutMs, std::shared_ptr<IDownloadBuffer> buffer) {
    auto cb = std::make_shared<HttpCallback>(timeoutMs);
    cb->m_verb = "GET";
    cb->m_buffer = std::move(buffer);
    return cb;
}

bool Download(ServerList* list, const char* url, const std::shared_ptr<HttpCallback>& cb) {
    std::shared_ptr<IUrlCallback> callback = cb;
    // A full URL already names its server, so the list is used just for other paths and only when
    // it has entries.
    if (!list || list->IsEmpty() || StartsWithHttp(url)) return SendRequest(url, callback);
    return SendMultiServerRequest(list, url, callback);
}

}  // namespace Quillmar::URL
