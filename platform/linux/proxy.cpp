// Proxy settings from the environment, the usual form of a user's proxy settings on Linux.
#include "platform/proxy.h"

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

const char* Env(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if ((!value || !*value) && upper) value = std::getenv(upper);
    return value && *value ? value : nullptr;
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "scheme://user:pw@host:port/path" -> "scheme://host:port": credentials never travel with the proxy's
// name, and a path means nothing for a proxy.
std::string ProxyEntry(const std::string& value) {
    size_t authority = value.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    size_t end = value.find('/', authority);
    if (end == std::string::npos) end = value.size();
    std::string host = value.substr(authority, end - authority);
    size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    return value.substr(0, authority) + host;
}

class EnvironmentProxyPlatform final : public ProxyPlatform {
public:
    bool ReadUserSettings(ProxySettings* settings) override {
        // HTTP_PROXY is left alone: programs run for web requests may find it set from a request header.
        *settings =
            ProxySettingsFromEnvironment(Env("http_proxy", nullptr), Env("https_proxy", "HTTPS_PROXY"),
                                         Env("all_proxy", "ALL_PROXY"), Env("no_proxy", "NO_PROXY"));
        return true;
    }
    ProxyLookupStatus LookupProxyForUrl(const std::string&, const ProxyLookupOptions&,
                                        ProxyLookupAnswer*) override {
        return ProxyLookupStatus::FAILED;
    }
};

}  // namespace

ProxySettings ProxySettingsFromEnvironment(const char* httpProxy, const char* httpsProxy,
                                           const char* allProxy, const char* noProxy) {
    ProxySettings settings;
    std::string list;
    auto add = [&list](const std::string& entry) {
        if (entry.empty()) return;
        if (!list.empty()) list += ';';
        list += entry;
    };
    if (httpProxy && *httpProxy) add("http=" + ProxyEntry(httpProxy));
    if (httpsProxy && *httpsProxy) add("https=" + ProxyEntry(httpsProxy));
    if (allProxy && *allProxy) add(ProxyEntry(allProxy));
    settings.hasProxyList = !list.empty();
    settings.proxyList = list;
    if (noProxy) {
        std::string bypass;
        for (std::string entry : Split(noProxy, ", \t\r\n;")) {
            if (entry == "*") {
                bypass += bypass.empty() ? "*" : ";*";
                continue;
            }
            // ".corp" and "*.corp" name the domain's hosts; a bare name is the host and its subdomains.
            const bool subdomainsOnly = entry[0] == '.' || entry.rfind("*.", 0) == 0;
            entry.erase(0, entry.find_first_not_of("*."));
            if (entry.empty()) continue;
            std::string patterns = subdomainsOnly ? "*." + entry : entry + ";*." + entry;
            bypass += bypass.empty() ? patterns : ";" + patterns;
        }
        settings.bypassList = bypass;
    }
    return settings;
}

ProxyPlatform& DefaultProxyPlatform() {
    static EnvironmentProxyPlatform platform;
    return platform;
}

}  // namespace platform
