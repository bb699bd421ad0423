// The URL client of the streaming storage: one URL, or one byte range of it, downloaded into a download
// buffer. IUrlCallback is the caller's side of one request, HttpCallback the standard one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/DownloadBuffer.h"
#include "base/Lock.h"

namespace Quillmar::URL {

enum UrlResult : uint32_t {
    URL_OK = 0,
    URL_ERR_FAILED = 1,
    URL_ERR_TIMEOUT = 2,
    URL_ERR_NOT_FOUND = 3,
    URL_NOT_MODIFIED = 4,
    URL_ERR_WRITE = 5,
    URL_ERR_FORBIDDEN = 6,
    URL_ERR_RESOLVE = 7,
    URL_ERR_CONNECT = 8,
    URL_STOPPED = 9,
    URL_ERR_BAD_REQUEST = 10,
    URL_ERR_TRUNCATED = 12,
};

const char* UrlResultName(uint32_t result);

// Inclusive byte offsets; both -1: the whole resource.
struct Range {
    int64_t first;
    int64_t last;
};

// Set only when name is neither null nor empty and data is not null; the caller owns the texts.
struct Cookie {
    const char* name;
    const char* data;
};

// The request engine asks for the request (on the sending thread) and reports what happens (on the
// engine's threads). OnComplete comes once for every request whose sending succeeded.
class IUrlCallback {
public:
    virtual ~IUrlCallback() = default;
    virtual uint8_t GetAccessType() = 0;  // 0 the configured settings, 1 direct
    virtual const Range* GetRange() = 0;
    virtual const Cookie* GetCookie() = 0;
    virtual const std::map<std::string, std::string>* GetHeaders() = 0;
    virtual const char* GetContentType() = 0;  // null: "text/html"
    virtual const char* GetPostData() = 0;     // null: no body
    virtual uint32_t GetTimeout() = 0;         // connect and receive time-out, milliseconds
    virtual const char* GetVerb() = 0;
    virtual void OnComplete(uint32_t result) = 0;
    virtual void OnReceivingResponse() = 0;
    virtual void OnContentLength(uint64_t length) = 0;
    virtual void SetStatusCode(uint32_t status) = 0;
    // False: the piece was not taken, which ends the request with URL_ERR_WRITE.
    virtual bool OnData(const void* data, uint32_t size) = 0;
    virtual bool IsBlocking() = 0;      // the sender waits for the end before it returns
    virtual bool IsDone() = 0;          // stop reading: URL_STOPPED
    virtual bool IsStrictLength() = 0;  // false: a 2xx body is not read at all
    virtual void Wait() = 0;
};

// Fills a download buffer, clipped to m_range, and lets its caller wait for the end. Takes no lock:
// m_done belongs to the reading worker, m_completed and m_result are written before the completion
// event is signalled and read after Wait returns. One request at a time.
class HttpCallback : public IUrlCallback {
public:
    explicit HttpCallback(uint32_t timeoutMs);
    ~HttpCallback() override;

    uint8_t GetAccessType() override { return m_accessType; }
    const Range* GetRange() override { return &m_range; }
    const Cookie* GetCookie() override { return &m_cookie; }
    const std::map<std::string, std::string>* GetHeaders() override { return &m_headers; }
    const char* GetContentType() override { return nullptr; }
    const char* GetPostData() override { return nullptr; }
    uint32_t GetTimeout() override { return m_timeoutMs; }
    const char* GetVerb() override { return m_verb.c_str(); }
    void OnComplete(uint32_t result) override;
    void OnReceivingResponse() override {}
    void OnContentLength(uint64_t length) override;
    void SetStatusCode(uint32_t status) override { m_statusCode = status; }
    bool OnData(const void* data, uint32_t size) override;
    bool IsBlocking() override { return m_blocking; }
    bool IsDone() override { return m_done; }
    bool IsStrictLength() override { return m_strictLength; }
    void Wait() override;

    // Ready for the next attempt: result, done and completed cleared, the buffer emptied; the status
    // code, range, headers, cookie and verb stay.
    void Reset();

    // The largest reservation a server's Content-Length can ask of the buffer; bigger bodies grow it.
    static constexpr uint64_t kMaxReserve = 16u << 20;

    bool m_blocking = true;
    uint8_t m_accessType = 0;
    bool m_done = false;
    bool m_completed = false;
    bool m_strictLength = true;
    uint32_t m_statusCode = 0;
    uint32_t m_result = URL_OK;
    Range m_range{-1, -1};
    std::map<std::string, std::string> m_headers;
    Cookie m_cookie{nullptr, nullptr};
    uint32_t m_timeoutMs;
    std::string m_verb = "GET";
    std::shared_ptr<IDownloadBuffer> m_buffer;
    Lock::Event m_completeEvent;
};

class ServerList;

std::shared_ptr<HttpCallback> MakeGetCallback(uint32_t timeoutMs, std::shared_ptr<IDownloadBuffer> buffer);

// Sends cb's request: straight to url when list is null or empty or url begins with "http://" (any
// case), otherwise through the list's servers. True when the request was sent.
bool Download(ServerList* list, const char* url, const std::shared_ptr<HttpCallback>& cb);

// The request engine: true when the request was sent, and then cb hears OnComplete exactly once;
// a blocking cb has heard it when this returns. Notifications come on the engine's threads, so a
// blocking request must not be sent from inside one.
bool SendRequest(const char* url, const std::shared_ptr<IUrlCallback>& cb);

}  // namespace Quillmar::URL
