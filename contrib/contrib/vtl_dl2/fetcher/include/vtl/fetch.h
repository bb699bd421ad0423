// One fetch: the transfer of a byte range of one resource from one address. The records that describe it,
// the receiver interface through which a fetcher reports its progress, and the fetcher interface itself.
//
// The rules a fetcher keeps towards its sink:
//   - Init runs inside Fetcher::Fetch on the caller's thread, before the fetch is queued; every later call
//     runs on the network thread.
//   - Issue runs each time a request head is written for the fetch (again after a requeue or a redirect).
//   - Begin runs once, for the response that carries the data, with the response's offset, size and total.
//   - Content runs for every piece of body data, in order, with the resource offset of its first byte.
//   - End runs exactly once, last; the completion given to Fetch runs after it, at most once.
//   - Begin or Content answering false ends the fetch with FETCH_ERR_REJECTED.
//   - The fetcher holds a reference to the sink from Init until its request record is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vtl/action.h"
#include "vtl/net_address.h"
#include "vtl/url.h"

namespace vtl {

enum FetchResult : uint32_t {
    FETCH_OK = 0,
    FETCH_CANCELED = 1,
    FETCH_ERR_REJECTED = 2,
    FETCH_ERR_UNKNOWN_ID = 3,
    FETCH_ERR_INVALID_ARGUMENT = 4,
    FETCH_ERR_NOT_FOUND = 5,
    FETCH_ERR_ACCESS_DENIED = 6,
    FETCH_ERR_SERVER = 7,
    FETCH_ERR_PROTOCOL = 8,
    FETCH_ERR_NETWORK = 9,
    FETCH_ERR_NAME = 10,
    FETCH_ERR_TOO_MANY_REQUESTS = 11,
    FETCH_ERR_PLATFORM_NOT_SUPPORTED = 12,
    FETCH_ERR_FAILURE = 13,
};

// "FETCH_OK" ... "FETCH_ERR_FAILURE"; "FETCH_ERR_<unknown>" for any other value.
const char* FetchResultToString(uint32_t result);

enum FetchRequestType : uint32_t {
    FETCH_REQ_NONE = 0,
    FETCH_REQ_GET = 1,   // fetch the bytes
    FETCH_REQ_SIZE = 2,  // only the size (a HEAD request)
};

enum FetchRequestFlags : uint32_t {
    FETCH_FLAG_PROXY = 1,     // the address is a proxy's; the request head names the whole URL
    FETCH_FLAG_NO_CACHE = 2,  // offset and size go into the query, and a Cache-Control field is sent
    FETCH_FLAG_TIER_TWO = 4,  // travels with FETCH_FLAG_NO_CACHE; the fetcher does not read it
};

// What to fetch and from where; also the response's view of it (handed to FetchSink::Begin) and a redirect
// target. The default value is the empty resource (no redirect).
struct FetchResource {
    NetAddress address;               // NET_ADDR_NONE: resolve the URL's host name first
    URL url;                          // scheme, host, port, path, query
    uint64_t offset = 0;              // first byte wanted; in a response the first byte delivered
    uint64_t size = UINT64_MAX;       // bytes wanted, all ones up to the end; in a response bytes sent
    uint64_t totalSize = UINT64_MAX;  // size of the whole resource, all ones when not known

    bool IsEmpty() const noexcept { return address.family == NET_ADDR_NONE && !url.IsValid(); }
};

// One fetch as the fetcher's user gives it; the fetcher keeps a copy.
struct FetchRequest {
    FetchRequestType type = FETCH_REQ_NONE;
    FetchResource resource;
    int32_t priority = 0;  // above 0: the scheduler opens a connection for it beyond the limits
    uint32_t flags = 0;    // FetchRequestFlags
};

// The receiver of one or more fetches. Reference counted: a holder adds a reference when it takes the sink
// and drops it when it lets go; the holder that drops the last one calls Destroy, so that the
// implementation decides how it is freed. The count is atomic; the calls come as the rules above say.
class FetchSink {
public:
    virtual ~FetchSink() = default;

    virtual void Init(uint64_t fetchId, const FetchRequest& request) = 0;
    virtual void Issue(uint64_t fetchId, const FetchResource& resource) = 0;
    virtual bool Begin(uint64_t fetchId, const FetchResource& resource) = 0;
    virtual bool Content(uint64_t fetchId, const void* data, uint64_t offset, uint32_t size) = 0;
    virtual void End(uint64_t fetchId, FetchResult result) = 0;
    virtual void Destroy() = 0;

    void AddRef() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference and calls Destroy when it was the last.
    void Release() {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }
    int32_t RefCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

protected:
    FetchSink() = default;
    FetchSink(const FetchSink&) = delete;
    FetchSink& operator=(const FetchSink&) = delete;

private:
    std::atomic<int32_t> m_refCount{0};
};

// A counted reference to a sink: AddRef on taking, Release on letting go.
class FetchSinkRef {
public:
    FetchSinkRef() noexcept = default;
    explicit FetchSinkRef(FetchSink* sink) noexcept : m_sink(sink) {
        if (m_sink) m_sink->AddRef();
    }
    FetchSinkRef(const FetchSinkRef& other) noexcept : FetchSinkRef(other.m_sink) {}
    FetchSinkRef(FetchSinkRef&& other) noexcept : m_sink(other.m_sink) { other.m_sink = nullptr; }
    FetchSinkRef& operator=(FetchSinkRef other) noexcept {
        std::swap(m_sink, other.m_sink);
        return *this;
    }
    ~FetchSinkRef() { Reset(); }

    void Reset() {
        FetchSink* sink = m_sink;
        m_sink = nullptr;
        if (sink) sink->Release();
    }
    FetchSink* Get() const noexcept { return m_sink; }
    FetchSink* operator->() const noexcept { return m_sink; }
    explicit operator bool() const noexcept { return m_sink != nullptr; }

private:
    FetchSink* m_sink = nullptr;
};

// A protocol fetcher that the downloader registers for a URL scheme; held by std::shared_ptr.
class Fetcher : public std::enable_shared_from_this<Fetcher> {
public:
    virtual ~Fetcher() = default;

    // Takes a copy of the request, calls the sink's Init at once and returns the fetch ID; result is written
    // before completion runs, after the sink's End.
    virtual uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult& result,
                           Action&& completion) = 0;
    virtual FetchResult Cancel(uint64_t fetchId) = 0;
    // Network thread, at once: while held, the fetch posts no receive for its body (what arrived is kept
    // for later); released, it reads on. Flow control for a receiver that cannot take more for now.
    virtual void Hold(uint64_t fetchId, bool hold) {
        (void)fetchId;
        (void)hold;
    }
    virtual bool Shutdown(const Action& completion) = 0;
    virtual void Shutdown() = 0;
    // The concrete fetcher's parameter record (HTTPFetcher::Params for an HTTP fetcher).
    virtual const void* GetParams() const = 0;
};

}  // namespace vtl
