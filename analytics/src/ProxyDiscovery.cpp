/*
 * Finds the proxies for a URL by asking the platform's proxy policy and parsing the proxy list it
 * offers. GetProxyForUrl returns false when there is no answer; true comes with either the HTTP
 * entries in order or an empty list, which means a direct connection. PerformRequest relies on
 * that difference.
 */
#include "analytics/ProxyDiscovery.h"

#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/internet.h"
#include "platform/proxy.h"

namespace oxa::analytics {

namespace {

// The text's pieces between runs of separators.
std::vector<std::string> Split(const std::string& text, const char* separators) {
    // Runs of separators count as one and no piece is empty: "a;; b" split at "; " gives "a" and
    // "b".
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

bool IsHttpScheme(const std::string& text) { return platform::EqualNoCase(text, "http"); }

void AddProxyEntry(std::vector<std::string>& proxies, const std::string& entry) {
    if (entry.empty()) return;
    // An entry without '=' is taken as it stands. "http=proxy:8080" adds "proxy:8080", while an
    // entry for another scheme, such as "ftp=proxy:21", is skipped.
    if (entry.find('=') == std::string::npos) {
        proxies.push_back(entry);
        return;
    }
    std::vector<std::string> parts = Split(entry, "=");
    // "http=" splits into a single piece, so the size test keeps parts[1] from being read past the
    // end.
    if (parts.size() >= 2 && IsHttpScheme(parts[0])) proxies.push_back(parts[1]);
}

void ParseProxyList(std::vector<std::string>& proxies, const char* list) {
    proxies.clear();
    if (!list || !*list) return;
    // Reads at most 259 characters; the rest of a longer list is ignored.
    const std::string text(list, strnlen(list, kProxyListBuffer - 1));
    for (const std::string& entry : Split(text, "; \t\r\n")) AddProxyEntry(proxies, entry);
}

namespace {

// The program's proxy policy for url, asking only the first source the settings turn on, with the entries
// for HTTP as the pick: its first entry is the proxy, and the list is kept.
bool ChooseForUrl(platform::ProxyPolicy& policy, const std::string& url, std::vector<std::string>& proxies) {
    // Cleared before the early returns, so false never leaves entries from an earlier call.
    proxies.clear();
    if (url.empty()) return false;
    platform::inet::UrlParts parts;
    if (!platform::inet::CrackUrl(url.c_str(), url.size(), &parts)) return false;
    platform::ProxyRequest request;
    request.url = url;
    request.host = parts.host;
    std::vector<std::string> chosen;
    std::string proxy;
    const platform::ProxyAnswer answer = policy.Choose(
        request,
        [&chosen](const std::string& list, std::string* first) {
            ParseProxyList(chosen, list.c_str());
            // Tells the policy that this list has no entry usable for HTTP.
            if (chosen.empty()) return false;
            *first = chosen.front();
            return true;
        },
        &proxy, platform::ProxyMode::FIRST_SOURCE);
    // An answer other than PROXY or NONE returns true with the list still empty.
    if (answer == platform::ProxyAnswer::PROXY) proxies = std::move(chosen);
    return answer != platform::ProxyAnswer::NONE;
}

}  // namespace

bool GetProxyForUrl(platform::ProxyPlatform& platform, const std::string& url,
                    std::vector<std::string>& proxies) {
    // This policy lives for one call only; the other overload uses the default policy.
    platform::ProxyPolicy policy(platform);
    return ChooseForUrl(policy, url, proxies);
}

bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies) {
    return ChooseForUrl(platform::DefaultProxyPolicy(), url, proxies);
}

}  // namespace oxa::analytics
