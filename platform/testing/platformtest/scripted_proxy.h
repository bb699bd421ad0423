// A proxy platform whose settings and lookup answers the test sets, for the tests of every user of the
// proxy policy (target platform_testing). It records the lookups it is asked for, from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy.h"

namespace platformtest {

class ScriptedProxyPlatform : public platform::ProxyPlatform {
public:
    bool ReadUserSettings(platform::ProxySettings* out) override {
        *out = settings;
        return readable;
    }
    platform::ProxyLookupStatus LookupProxyForUrl(const std::string& url,
                                                  const platform::ProxyLookupOptions& options,
                                                  platform::ProxyLookupAnswer* out) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        flags.push_back(options.flags);
        scriptUrls.push_back(options.scriptUrl);
        *out = answer;
        return (options.flags & platform::PROXY_LOOKUP_AUTO_DETECT) ? detectStatus : scriptStatus;
    }

    platform::ProxySettings settings;
    bool readable = true;
    platform::ProxyLookupStatus scriptStatus = platform::ProxyLookupStatus::FAILED;
    platform::ProxyLookupStatus detectStatus = platform::ProxyLookupStatus::FAILED;
    platform::ProxyLookupAnswer answer;  // of every lookup

    std::mutex mutex;  // guards the records below
    std::vector<std::string> urls;
    std::vector<uint32_t> flags;
    std::vector<std::string> scriptUrls;
};

// Settings of a static proxy list with its bypass list.
inline platform::ProxySettings StaticProxySettings(const std::string& list, const std::string& bypass = "") {
    platform::ProxySettings settings;
    settings.hasProxyList = true;
    settings.proxyList = list;
    settings.bypassList = bypass;
    return settings;
}

}  // namespace platformtest
