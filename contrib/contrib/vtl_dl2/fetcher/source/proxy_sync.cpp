// The synchronous proxy lookup: the program's proxy policy over the user's settings (the platform layer),
// with this library's own choice among a list's entries, then the chosen proxy's resolution.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "platform/proxy.h"
#include "vtl/diag.h"
#include "vtl/proxy_info.h"

namespace vtl {

bool ChooseProxy(const URL& url, const std::string& proxyList, std::string* proxy) {
    const std::string scheme = url.GetScheme() ? url.GetScheme() : "http";
    for (const std::string& entry : platform::SplitProxyList(proxyList)) {
        std::string part = entry;
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            if (entry.compare(0, equals, scheme) != 0) continue;
            part = entry.substr(equals + 1);
        }
        const size_t marker = part.find("://");
        if (marker != std::string::npos) {
            if (part.compare(0, marker + 1, "http:") != 0) continue;
            part.erase(0, marker + 3);
        }
        *proxy = part;
        return true;
    }
    return false;
}

class WindowsSyncProxyInfoServiceImpl {
public:
    // The process's policy, or one of its own over platform.
    WindowsSyncProxyInfoServiceImpl() : m_policy(platform::DefaultProxyPolicy()) {}
    explicit WindowsSyncProxyInfoServiceImpl(platform::ProxyPlatform& platform)
        : m_ownPolicy(std::make_unique<platform::ProxyPolicy>(platform)), m_policy(*m_ownPolicy) {}

    // One lookup's record.
    struct Lookup {
        URL url;
        std::string proxy;  // empty: direct
    };

    FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) {
        info->url = url;
        Lookup lookup;
        lookup.url = url;
        if (!SettingsLookup(&lookup)) return FETCH_OK;
        const std::string& text = lookup.proxy;
        URL proxyUrl(text.c_str());
        if (!proxyUrl.IsValid() || !proxyUrl.GetHost() || !*proxyUrl.GetHost()) {
            VTL_LOG(diag::kWarning, "Downloader", "invalid url for proxy '%s'", text.c_str());
            return FETCH_ERR_NAME;
        }
        const std::string service = proxyUrl.GetPort() ? std::to_string(proxyUrl.GetPort()) : "http";
        addrinfo* results = nullptr;
        const int code = getaddrinfo(proxyUrl.GetHost(), service.c_str(), nullptr, &results);
        if (code != 0) {
            VTL_LOG(diag::kError, "Downloader", "error resolving proxy URL '%s': %s", text.c_str(),
                    gai_strerror(code));
            return FETCH_ERR_NAME;
        }
        for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
            if (entry->ai_socktype != 0 && entry->ai_socktype != SOCK_STREAM) continue;
            if (entry->ai_protocol != 0 && entry->ai_protocol != IPPROTO_TCP) continue;
            NetAddress address;
            if (!SockaddrToNetAddressChecked(entry->ai_addr, entry->ai_addrlen, &address)) {
                VTL_LOG(diag::kWarning, "Downloader", "error converting network address for proxy URL '%s'",
                        text.c_str());
                continue;
            }
            info->proxies.push_back(address);
        }
        freeaddrinfo(results);
        return FETCH_OK;
    }

private:
    // True with the proxy the policy chose for the URL; false for a direct connection (no proxy, or no
    // answer).
    bool SettingsLookup(Lookup* lookup) {
        lookup->proxy.clear();
        if (!lookup->url.IsValid()) return false;
        platform::ProxyRequest request;
        // The script never sees the request's user information. A script host that asks for a login gets
        // none: the user's credentials are not handed to it automatically.
        request.url = lookup->url.ToString(URL::ALL & ~URL::USERINFO);
        request.host = lookup->url.GetHost() ? lookup->url.GetHost() : "";
        const URL& url = lookup->url;
        return m_policy.Choose(
                   request,
                   [&url](const std::string& list, std::string* proxy) {
                       return ChooseProxy(url, list, proxy);
                   },
                   &lookup->proxy) == platform::ProxyAnswer::PROXY;
    }

    const std::unique_ptr<platform::ProxyPolicy> m_ownPolicy;  // null for the process's policy
    platform::ProxyPolicy& m_policy;
};

WindowsSyncProxyInfoService::WindowsSyncProxyInfoService()
    : m_impl(std::make_unique<WindowsSyncProxyInfoServiceImpl>()) {}

WindowsSyncProxyInfoService::WindowsSyncProxyInfoService(platform::ProxyPlatform& platform)
    : m_impl(std::make_unique<WindowsSyncProxyInfoServiceImpl>(platform)) {}

WindowsSyncProxyInfoService::~WindowsSyncProxyInfoService() = default;

FetchResult WindowsSyncProxyInfoService::GetProxyInfo(const URL& url, ProxyInfo* info) {
    return m_impl->GetProxyInfo(url, info);
}

FetchResult CreateWindowsSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* service) {
    *service = std::make_shared<WindowsSyncProxyInfoService>();
    return FETCH_OK;
}

}  // namespace vtl
