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
    // star is the last '*' met and mark the end of the run it now covers. For "*.corp" on
    // "a.b.corp" the run first grows to "a", then 'b' fails against 'c', and it grows on to "a.b",
    // after which ".corp" fits.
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

// Runs of separators count as one, so "a; b;" gives "a" and "b" and no empty entry is returned.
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

// An entry must match the whole host name, ignoring ASCII case: "corp" does not cover "a.corp",
// while "*.corp" does.
bool IsProxyBypassed(const char* host, const std::string& bypassList) {
    if (!host) host = "";
    const std::string name = LowerAscii(host);
    for (const std::string& raw : SplitProxyList(bypassList)) {
        const std::string entry = LowerAscii(raw);
        // A null host has become an empty name, which has no dot and so counts as local.
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos || name == "127.0.0.1") return true;
        } else if (GlobMatch(entry, name)) {
            return true;
        }
    }
    return false;
}

// Tries the configured sources in the order script, auto-detection, fixed list. FIRST_SOURCE asks
// just the first of them and takes a list without a fitting entry as direct; otherwise such a list
// leads on to the next source. NONE means the settings could not be read or no source decided.
ProxyAnswer ProxyPolicy::Choose(const ProxyRequest& request, const ProxyPick& pick, std::string* proxy,
                                ProxyMode mode) {
    proxy->clear();
    ProxySettings settings;
    if (!m_platform.ReadUserSettings(&settings)) return ProxyAnswer::NONE;
    enum Source { SCRIPT, DETECT, LIST };
    Source sources[3];
    size_t count = 0;
    if (!settings.scriptUrl.empty()) sources[count++] = SCRIPT;
    if (settings.autoDetect) sources[count++] = DETECT;
    if (settings.hasProxyList) sources[count++] = LIST;
    if (count == 0) return ProxyAnswer::DIRECT;
    if (mode == ProxyMode::FIRST_SOURCE) count = 1;
    for (size_t i = 0; i < count; ++i) {
        const Source source = sources[i];
        Outcome outcome;
        if (source == LIST) {
            outcome = FromLists(request, settings.proxyList, settings.bypassList, pick, proxy);
        } else {
            ProxyLookupOptions options;
            options.flags = source == SCRIPT ? PROXY_LOOKUP_CONFIG_URL : PROXY_LOOKUP_AUTO_DETECT;
            if (source == SCRIPT) options.scriptUrl = settings.scriptUrl;
            outcome = AskPlatform(request, options, pick, mode, proxy);
        }
        // pick may have written to proxy before answering false.
        if (outcome == Outcome::NO_ENTRY) proxy->clear();
        if (outcome == Outcome::ANSWERED || (outcome == Outcome::NO_ENTRY && mode == ProxyMode::FIRST_SOURCE))
            return proxy->empty() ? ProxyAnswer::DIRECT : ProxyAnswer::PROXY;
    }
    proxy->clear();
    return ProxyAnswer::NONE;
}

// Direct for a host the bypass list names, else pick's entry.
ProxyPolicy::Outcome ProxyPolicy::FromLists(const ProxyRequest& request, const std::string& proxyList,
                                            const std::string& bypassList, const ProxyPick& pick,
                                            std::string* proxy) {
    proxy->clear();
    // A bypassed host is an answer with proxy left empty, which Choose turns into DIRECT.
    if (IsProxyBypassed(request.host.c_str(), bypassList)) return Outcome::ANSWERED;
    return pick(proxyList, proxy) ? Outcome::ANSWERED : Outcome::NO_ENTRY;
}

ProxyPolicy::Outcome ProxyPolicy::AskPlatform(const ProxyRequest& request, const ProxyLookupOptions& options,
                                              const ProxyPick& pick, ProxyMode mode, std::string* proxy) {
    ProxyLookupAnswer answer;
    ProxyLookupStatus status;
    {
        // Held through the lookup as well, so requests take turns, and one that waited sees a
        // detection failure just recorded instead of repeating the detection.
        std::lock_guard lock(m_mutex);
        // Script lookups and FIRST_SOURCE neither use nor set the remembered failure; they ask the
        // platform each time.
        const bool remembered =
            mode == ProxyMode::FALL_BACK && (options.flags & PROXY_LOOKUP_AUTO_DETECT) != 0;
        if (remembered && m_autoDetectFailed) return Outcome::FAILED;
        status = m_platform.LookupProxyForUrl(request.url, options, &answer);
        if (remembered && status == ProxyLookupStatus::AUTODETECTION_FAILED) m_autoDetectFailed = true;
    }
    if (status == ProxyLookupStatus::DIRECT) {
        proxy->clear();
        return Outcome::ANSWERED;
    }
    if (status != ProxyLookupStatus::NAMED) return Outcome::FAILED;
    // Lists named by the platform pass the same bypass check and pick as the user's fixed list.
    return FromLists(request, answer.proxyList, answer.bypassList, pick, proxy);
}

// Built on the first call and shared from then on, so a remembered detection failure holds for
// every caller of this policy.
ProxyPolicy& DefaultProxyPolicy() {
    static ProxyPolicy policy(DefaultProxyPlatform());
    return policy;
}

}  // namespace platform
