/*
 * Builds an HTTP exchange from a URL, a method, headers and a body, and carries it out with
 * libcurl. A request only gathers its parts until Send, which blocks the calling thread in
 * PerformRequest and then hands the status to the callback. The time-outs are process-wide,
 * guarded by a mutex and read anew for each transfer, so a change reaches later requests but not
 * one already running.
 */
#include "analytics/Http.h"

#include <curl/curl.h>

#include <mutex>

#include "analytics/AnalyticsManager.h"
#include "analytics/ProxyDiscovery.h"
#include "platform/internet.h"

namespace oxa::analytics::http {

namespace {

std::mutex g_timeoutsMutex;
Timeouts g_timeouts;  // under g_timeoutsMutex

}  // namespace

AnalyticsRequest::AnalyticsRequest(const std::string& url, int32_t method)
    : m_url(url),
      m_method(method == METHOD_GET    ? "GET"
               : method == METHOD_POST ? "POST"
                                       : "Unknown HTTP Request") {}

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) {
    m_headers.emplace(name, value);
}

void AnalyticsRequest::SetBody(const void* data, uint32_t size, const std::string& contentType) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A null pointer gives an empty body whatever size says. The bytes are copied, so the caller's
    // buffer may go away before Send.
    m_body.assign(bytes, bytes + (bytes ? size : 0));
    AddHeader("Content-Type", contentType.empty() ? "text/plain" : contentType);
}

void AnalyticsRequest::Send(const ResponseFunction& done) {
    RequestResult result;
    // The empty user agent selects DefaultUserAgent, and a redirect limit of 0 turns following off
    // altogether.
    PerformRequest(&result, m_url, nullptr, m_method, m_headers, "", m_followRedirects ? 5 : 0, m_body.data(),
                   static_cast<uint32_t>(m_body.size()));
    // Only the status is passed on. It is 0 when no response arrived, so a failed transfer still
    // reaches the callback.
    if (done) done(std::make_shared<AnalyticsResponse>(result.httpStatus));
}

Timeouts GetTimeouts() {
    std::lock_guard<std::mutex> lock(g_timeoutsMutex);
    return g_timeouts;
}

void SetTimeouts(const Timeouts& timeouts) {
    std::lock_guard<std::mutex> lock(g_timeoutsMutex);
    g_timeouts = timeouts;
}

const std::string& DefaultUserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + kVersionText;
    return agent;
}

void PerformRequest(RequestResult* result, const std::string& url,
                    const std::function<void(void*)>& configure, const std::string& method,
                    const Headers& headers, const std::string& userAgent, int32_t maxRedirects,
                    const void* body, uint32_t size) {
    platform::inet::StartCurl();
    *result = RequestResult();
    CURL* curl = curl_easy_init();
    if (!curl) {
        result->curlCode = CURLE_FAILED_INIT;
        return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* lines = nullptr;
    // curl_slist_append copies the text, so the temporary string may die here. The list itself is
    // not copied by libcurl and must outlive the transfer.
    for (const auto& [name, value] : headers) lines = curl_slist_append(lines, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(curl, CURLOPT_USERAGENT,
                     userAgent.empty() ? DefaultUserAgent().c_str() : userAgent.c_str());
    // The program's proxy policy decides, a direct exchange included (libcurl would otherwise apply proxy
    // rules of its own); only when it has no answer do libcurl's defaults apply.
    std::vector<std::string> proxies;
    // True with an empty list means a direct connection: the empty string also makes libcurl
    // ignore its proxy environment variables.
    if (GetProxyForUrl(url, proxies))
        curl_easy_setopt(curl, CURLOPT_PROXY, proxies.empty() ? "" : proxies.front().c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
    // A status such as 404 is not a transfer error: curlCode stays CURLE_OK and httpStatus carries
    // the 404.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    if (size > 0 && body) {
        // libcurl keeps this pointer without copying the data, so body has to stay valid until
        // curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(size));
    }
    // Bounded, so a stalled peer cannot hold up the worker (and the program's end) for long.
    const Timeouts timeouts = GetTimeouts();
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connectMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeouts.totalMs);
    // Signals cannot abort a name lookup on a worker thread; time-outs must not raise SIGALRM.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A reply body is dropped unless the caller's configuration asks for it (libcurl would print it).
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) -> size_t {
        // Any smaller count would tell libcurl that the write failed, and it would abort the
        // transfer.
        return size * count;
    });
    // Runs after the options above, so the caller can override them, the write function included.
    if (configure) configure(curl);
    result->curlCode = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result->httpStatus = status;
    curl_slist_free_all(lines);
    curl_easy_cleanup(curl);
}

std::string UrlEscape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127. The byte 0xC3 becomes
    // "%C3", and a space becomes "%20", not "+".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace oxa::analytics::http
