// The proxy policy of every request of the program over any proxy platform, and the bypass check it uses;
// nothing here depends on the system.
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/proxy.h"

namespace platform {

namespace {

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

// A source's answer from its lists: direct for a bypassed host, else pick's entry; false when pick takes
// none.
bool ChooseFromLists(const ProxyRequest& request, const std::string& proxyList, const std::string& bypassList,
                     const ProxyPick& pick, std::string* proxy) {
    proxy->clear();
    if (IsProxyBypassed(request.host.c_str(), bypassList)) return true;
    return pick(proxyList, proxy);
}

}  // namespace

std::vector<std::string> SplitProxyList(const std::string& list) {
    constexpr const char* kSeparators = "\t\r\n ;";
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

bool IsProxyBypassed(const char* host, const std::string& bypassList) {
    if (!host) host = "";
    const std::string name = LowerAscii(host);
    for (const std::string& raw : SplitProxyList(bypassList)) {
        const std::string entry = LowerAscii(raw);
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos || name == "127.0.0.1") return true;
        } else if (GlobMatch(entry, name)) {
            return true;
        }
    }
    return false;
}

ProxyAnswer ProxyPolicy::Choose(const ProxyRequest& request, const ProxyPick& pick, std::string* proxy) {
    proxy->clear();
    ProxySettings settings;
    if (!m_platform.ReadUserSettings(&settings)) return ProxyAnswer::NONE;
    bool answered = false;
    bool tried = false;
    if (!settings.scriptUrl.empty()) {
        tried = true;
        ProxyLookupOptions options;
        options.flags = PROXY_LOOKUP_CONFIG_URL;
        options.scriptUrl = settings.scriptUrl;
        answered = AskPlatform(request, options, pick, proxy);
    }
    if (!answered && settings.autoDetect) {
        tried = true;
        ProxyLookupOptions options;
        options.flags = PROXY_LOOKUP_AUTO_DETECT;
        answered = AskPlatform(request, options, pick, proxy);
    }
    if (!answered && settings.hasProxyList)
        answered = ChooseFromLists(request, settings.proxyList, settings.bypassList, pick, proxy);
    else if (!answered)
        answered = !tried;
    if (!answered) {
        proxy->clear();
        return ProxyAnswer::NONE;
    }
    return proxy->empty() ? ProxyAnswer::DIRECT : ProxyAnswer::PROXY;
}

bool ProxyPolicy::AskPlatform(const ProxyRequest& request, const ProxyLookupOptions& options,
                              const ProxyPick& pick, std::string* proxy) {
    ProxyLookupAnswer answer;
    ProxyLookupStatus status;
    {
        std::lock_guard lock(m_mutex);
        const bool detect = (options.flags & PROXY_LOOKUP_AUTO_DETECT) != 0;
        if (detect && m_autoDetectFailed) return false;
        status = m_platform.LookupProxyForUrl(request.url, options, &answer);
        if (status == ProxyLookupStatus::AUTODETECTION_FAILED) m_autoDetectFailed = true;
    }
    if (status == ProxyLookupStatus::DIRECT) {
        proxy->clear();
        return true;
    }
    if (status != ProxyLookupStatus::NAMED) return false;
    return ChooseFromLists(request, answer.proxyList, answer.bypassList, pick, proxy);
}

ProxyPolicy& DefaultProxyPolicy() {
    static ProxyPolicy policy(DefaultProxyPlatform());
    return policy;
}

}  // namespace platform
