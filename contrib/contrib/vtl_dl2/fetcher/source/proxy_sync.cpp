// The synchronous proxy lookup: the user's settings and the system's script lookups through the platform
// layer, then this library's own choice among the entries, bypass matching and resolution.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "platform/ascii.h"
#include "platform/proxy.h"
#include "vtl/diag.h"
#include "vtl/proxy_info.h"

namespace vtl {

namespace {

constexpr const char* kSeparators = "\t\r\n ;";

std::vector<std::string> SplitEntries(const std::string& list) {
    std::vector<std::string> entries;
    size_t start = 0;
    while ((start = list.find_first_not_of(kSeparators, start)) != std::string::npos) {
        size_t end = list.find_first_of(kSeparators, start);
        if (end == std::string::npos) end = list.size();
        entries.push_back(list.substr(start, end - start));
        start = end;
    }
    return entries;
}

// '*' matches any run of bytes, itself included; a failed attempt retries one byte further on.
bool GlobMatch(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool IsProxyBypassed(const char* host, const std::string& bypassList) {
    if (!host) host = "";
    const std::string name = platform::LowerAscii(host);
    for (const std::string& raw : SplitEntries(bypassList)) {
        const std::string entry = platform::LowerAscii(raw);
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos || name == "127.0.0.1") return true;
        } else if (GlobMatch(entry, name)) {
            return true;
        }
    }
    return false;
}

bool ChooseProxy(const URL& url, const std::string& proxyList, std::string* proxy) {
    const std::string scheme = url.GetScheme() ? url.GetScheme() : "http";
    for (const std::string& entry : SplitEntries(proxyList)) {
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

// Lookups through the platform are serialised, and automatic detection that failed once is not tried
// again; m_mutex guards m_autoDetectFailed and every platform lookup.
struct ProxyLookupState {
    std::mutex m_mutex;
    bool m_autoDetectFailed = false;
};

class WindowsSyncProxyInfoServiceImpl {
public:
    WindowsSyncProxyInfoServiceImpl(platform::ProxyPlatform& platform,
                                    std::shared_ptr<ProxyLookupState> state)
        : m_platform(platform), m_state(std::move(state)) {}

    // One lookup's record.
    struct Lookup {
        URL url;
        std::string proxy;  // empty: direct
    };

    FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) {
        info->url = url;
        Lookup lookup;
        lookup.url = url;
        if (!SettingsLookup(&lookup) || lookup.proxy.empty()) return FETCH_OK;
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
    bool SettingsLookup(Lookup* lookup) {
        lookup->proxy.clear();
        if (!lookup->url.IsValid()) return false;
        platform::ProxySettings settings;
        if (!m_platform.ReadUserSettings(&settings)) return false;
        bool tried = false;
        if (!settings.scriptUrl.empty()) {
            tried = true;
            platform::ProxyLookupOptions options;
            options.flags = platform::PROXY_LOOKUP_CONFIG_URL;
            options.scriptUrl = settings.scriptUrl;
            if (PlatformLookup(lookup, options)) return true;
        }
        if (settings.autoDetect) {
            tried = true;
            platform::ProxyLookupOptions options;
            options.flags = platform::PROXY_LOOKUP_AUTO_DETECT;
            if (PlatformLookup(lookup, options)) return true;
        }
        if (settings.hasProxyList) return ChooseFromLists(lookup, settings.proxyList, settings.bypassList);
        return !tried;
    }

    bool PlatformLookup(Lookup* lookup, const platform::ProxyLookupOptions& options) {
        platform::ProxyLookupAnswer answer;
        platform::ProxyLookupStatus status;
        {
            std::lock_guard lock(m_state->m_mutex);
            const bool detect = (options.flags & platform::PROXY_LOOKUP_AUTO_DETECT) != 0;
            if (detect && m_state->m_autoDetectFailed) return false;
            // The script never sees the request's user information. A script host that asks for a login
            // gets none: the user's credentials are not handed to it automatically.
            status = m_platform.LookupProxyForUrl(lookup->url.ToString(URL::ALL & ~URL::USERINFO), options,
                                                  &answer);
            if (status == platform::ProxyLookupStatus::AUTODETECTION_FAILED)
                m_state->m_autoDetectFailed = true;
        }
        if (status == platform::ProxyLookupStatus::DIRECT) return true;
        if (status != platform::ProxyLookupStatus::NAMED) return false;
        return ChooseFromLists(lookup, answer.proxyList, answer.bypassList);
    }

    static bool ChooseFromLists(Lookup* lookup, const std::string& proxyList, const std::string& bypassList) {
        if (IsProxyBypassed(lookup->url.GetHost(), bypassList)) return true;
        return ChooseProxy(lookup->url, proxyList, &lookup->proxy);
    }

    platform::ProxyPlatform& m_platform;
    const std::shared_ptr<ProxyLookupState> m_state;
};

namespace {
const std::shared_ptr<ProxyLookupState>& ProcessLookupState() {
    static const std::shared_ptr<ProxyLookupState> state = std::make_shared<ProxyLookupState>();
    return state;
}
}  // namespace

WindowsSyncProxyInfoService::WindowsSyncProxyInfoService()
    : m_impl(std::make_unique<WindowsSyncProxyInfoServiceImpl>(platform::DefaultProxyPlatform(),
                                                               ProcessLookupState())) {}

WindowsSyncProxyInfoService::WindowsSyncProxyInfoService(platform::ProxyPlatform& platform)
    : m_impl(std::make_unique<WindowsSyncProxyInfoServiceImpl>(platform,
                                                               std::make_shared<ProxyLookupState>())) {}

WindowsSyncProxyInfoService::~WindowsSyncProxyInfoService() = default;

FetchResult WindowsSyncProxyInfoService::GetProxyInfo(const URL& url, ProxyInfo* info) {
    return m_impl->GetProxyInfo(url, info);
}

FetchResult CreateWindowsSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* service) {
    *service = std::make_shared<WindowsSyncProxyInfoService>();
    return FETCH_OK;
}

}  // namespace vtl
