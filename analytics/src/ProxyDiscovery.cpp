#include "analytics/ProxyDiscovery.h"

#include <cctype>
#include <cstring>

#include "platform/proxy.h"

namespace oxa::analytics {

namespace {

// The text's pieces between runs of separators.
std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    size_t start = text.find_first_not_of(separators);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(separators, end);
    }
    return pieces;
}

constexpr size_t kProxyListBuffer = 260;

}  // namespace

bool IsHttpScheme(const std::string& text) {
    static const char kHttp[] = "http";
    if (text.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kHttp[i]) return false;
    return true;
}

void AddProxyEntry(std::vector<std::string>& proxies, const std::string& entry) {
    if (entry.empty()) return;
    if (entry.find('=') == std::string::npos) {
        proxies.push_back(entry);
        return;
    }
    std::vector<std::string> parts = Split(entry, "=");
    if (parts.size() >= 2 && IsHttpScheme(parts[0])) proxies.push_back(parts[1]);
}

void ParseProxyList(std::vector<std::string>& proxies, const char* list) {
    proxies.clear();
    if (!list || !*list) return;
    const std::string text(list, strnlen(list, kProxyListBuffer - 1));
    for (const std::string& entry : Split(text, "; \t\r\n")) AddProxyEntry(proxies, entry);
}

bool GetProxyForUrl(platform::ProxyPlatform& platform, const std::string& url,
                    std::vector<std::string>& proxies) {
    proxies.clear();
    if (url.empty()) return false;
    platform::ProxySettings settings;
    if (!platform.ReadUserSettings(&settings)) return false;
    platform::ProxyLookupOptions options;
    if (!settings.scriptUrl.empty()) {
        options.flags = platform::PROXY_LOOKUP_CONFIG_URL;
        options.scriptUrl = settings.scriptUrl;
    } else if (settings.autoDetect) {
        options.flags = platform::PROXY_LOOKUP_AUTO_DETECT;
    } else {
        if (settings.hasProxyList) ParseProxyList(proxies, settings.proxyList.c_str());
        return true;
    }
    platform::ProxyLookupAnswer answer;
    switch (platform.LookupProxyForUrl(url, options, &answer)) {
        case platform::ProxyLookupStatus::NAMED:
            ParseProxyList(proxies, answer.proxyList.c_str());
            return true;
        case platform::ProxyLookupStatus::DIRECT:
            return true;
        default:
            return false;
    }
}

bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies) {
    return GetProxyForUrl(platform::DefaultProxyPlatform(), url, proxies);
}

}  // namespace oxa::analytics
