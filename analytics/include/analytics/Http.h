// Analytics HTTP exchanges: the request and response interfaces the sinks fill and read, their libcurl
// implementation, and the one blocking exchange that also serves the application's geo-IP lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/String.h"

namespace oxa::analytics::http {

class Response {
public:
    virtual ~Response() = default;
};

class AnalyticsResponse : public Response {
public:
    explicit AnalyticsResponse(long status) : m_status(status) {}
    long m_status;  // the HTTP status; 0 when no response arrived
};

using ResponseFunction = std::function<void(const std::shared_ptr<const Response>&)>;
using Headers = std::multimap<std::string, std::string>;

class Request {
public:
    virtual ~Request() = default;
    virtual void Prepare() = 0;
    virtual void DisableRedirects() = 0;
    // A name added again gives a second header line.
    virtual void AddHeader(const std::string& name, const std::string& value) = 0;
    // Copies the bytes; adds "Content-Type" with contentType, or "text/plain" when it is empty.
    virtual void SetBody(const void* data, uint32_t size, const std::string& contentType) = 0;
    // Performs the exchange on the calling thread, then calls done (when it holds a target).
    virtual void Send(const ResponseFunction& done) = 0;
};

enum Method : int32_t { METHOD_GET = 0, METHOD_POST = 1 };

class AnalyticsRequest : public Request {
public:
    // "GET" for 0, "POST" for 1, "Unknown HTTP Request" for any other number.
    AnalyticsRequest(const std::string& url, int32_t method);

    void Prepare() override {}
    void DisableRedirects() override { m_followRedirects = false; }
    void AddHeader(const std::string& name, const std::string& value) override;
    void SetBody(const void* data, uint32_t size, const std::string& contentType) override;
    void Send(const ResponseFunction& done) override;

    bool m_followRedirects = false;
    std::string m_url;
    std::string m_method;
    Headers m_headers;
    std::vector<uint8_t> m_body;
};

struct RequestResult {
    int32_t curlCode = 0;  // the transfer's libcurl result
    long httpStatus = 0;   // the response code; 0 when none
};

// Bounds of every exchange, so a stalled peer never holds up the program's end. 0 leaves libcurl's
// default (no total limit).
struct Timeouts {
    long connectMs = 10000;
    long totalMs = 30000;
};
Timeouts GetTimeouts();
// Process-wide; set at start-up, before the first exchange.
void SetTimeouts(const Timeouts& timeouts);

// The user agent sent when a caller gives none: "Bootstrapper/" and the program's version.
const std::string& DefaultUserAgent();

// One blocking exchange: method text as the request's method, headers as "name: value" lines in the
// map's order, the user agent (empty: the default), the proxy the user's settings choose for url,
// redirects followed up to maxRedirects (0: none), the body when size > 0, and the time-outs. configure,
// when it holds a target, gets the libcurl handle last and may set further options. HTTP error statuses
// are completed exchanges; nothing is retried.
void PerformRequest(RequestResult* result, const std::string& url,
                    const std::function<void(void*)>& configure, const std::string& method,
                    const Headers& headers, const std::string& userAgent, int32_t maxRedirects,
                    const void* body, uint32_t size);

// The hits' values percent-encoded (Quillmar::String::UrlEscape).
using Quillmar::String::UrlEscape;

}  // namespace oxa::analytics::http
