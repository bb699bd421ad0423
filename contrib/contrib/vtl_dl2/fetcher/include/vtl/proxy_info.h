// Which proxy a download of a URL goes through: the synchronous lookup over the user's proxy settings,
// and the asynchronous service that runs each lookup on a thread of its own and answers on the network
// thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action.h"
#include "vtl/fetch.h"
#include "vtl/net_address.h"
#include "vtl/network.h"
#include "vtl/url.h"

namespace platform {
class ProxyPlatform;
}

namespace vtl {

// The answer of a lookup, owned by the caller.
struct ProxyInfo {
    URL url;                        // the URL that was looked up
    URL secondUrl;                  // not written by the lookups
    std::list<NetAddress> proxies;  // the proxy's addresses in resolver order; empty: a direct connection
};

// A lookup that may block for seconds; never called on the network thread.
class SyncProxyInfoService : public std::enable_shared_from_this<SyncProxyInfoService> {
public:
    virtual ~SyncProxyInfoService() = default;
    // FETCH_OK with or without proxies, or FETCH_ERR_NAME when the chosen proxy is not a valid URL or its
    // host does not resolve. Any thread.
    virtual FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) = 0;
};

class WindowsSyncProxyInfoServiceImpl;

// The lookup over the user's settings by the program's proxy policy (platform::ProxyPolicy: a
// configuration script, automatic detection, a static proxy list with its bypass list); the chosen
// proxy's host is resolved to addresses.
class WindowsSyncProxyInfoService : public SyncProxyInfoService {
public:
    // The process's own settings and policy, which every request of the program shares.
    WindowsSyncProxyInfoService();
    // Settings and script lookups from platform, which outlives the service; automatic detection that
    // failed once stays off for this service.
    explicit WindowsSyncProxyInfoService(platform::ProxyPlatform& platform);
    ~WindowsSyncProxyInfoService() override;

    FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) override;

private:
    std::unique_ptr<WindowsSyncProxyInfoServiceImpl> m_impl;
};

// Always FETCH_OK.
FetchResult CreateWindowsSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* service);

// The downloader's choice from a proxy list (platform::ProxyPolicy asks it): the first entry that serves
// url's scheme ("http" when it has none):
//   "http=p1:80 https=p2:443"  gives p2:443 for https://h/
//   "ftp=p1:21;p3:8080"        gives p3:8080 for any URL
//   "https://p4:1"             is skipped; "http://p5:2" gives p5:2
// False when no entry does.
bool ChooseProxy(const URL& url, const std::string& proxyList, std::string* proxy);

// The asynchronous lookup interface.
class ProxyInfoService : public std::enable_shared_from_this<ProxyInfoService> {
public:
    virtual ~ProxyInfoService() = default;
    // Never blocks on a lookup and never runs done inside the call: *result and *info are written, then
    // done is posted to the network's dispatcher. The caller keeps info and result valid until done has
    // run or has been dropped (a stopped dispatcher drops it).
    virtual void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action&& done) = 0;
    // Later requests complete with FETCH_CANCELED; running lookups finish and still post.
    virtual void Stop() = 0;
    // Stop, then wait until every lookup thread has posted its answer and left.
    virtual void StopAndWait() = 0;
};

class StandardProxyInfoServiceImpl;

class StandardProxyInfoService : public ProxyInfoService {
public:
    struct Params {
        Network* network = nullptr;  // required; its dispatcher receives every completion
        uint32_t reserved = 0;
        // Null: the lookup over the process's own settings.
        std::shared_ptr<SyncProxyInfoService> syncService;
    };

    // FETCH_ERR_INVALID_ARGUMENT without a network; *service is emptied on failure.
    static FetchResult Create(std::shared_ptr<ProxyInfoService>* service, const Params& params);

    explicit StandardProxyInfoService(qmr::intrusive_ptr<StandardProxyInfoServiceImpl> impl);
    // Waits like StopAndWait.
    ~StandardProxyInfoService() override;

    void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action&& done) override;
    void Stop() override;
    void StopAndWait() override;

private:
    qmr::intrusive_ptr<StandardProxyInfoServiceImpl> m_impl;
};

}  // namespace vtl
