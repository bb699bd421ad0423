// The proxy bypass check and the proxy choice on any host, URL and list text. The bypass answer is checked
// against a plain reference: the list split at its separators, "<local>" for names without a dot and
// 127.0.0.1, and every other entry a case-blind glob whose '*' matches any run of bytes.
//
// Input: host '\n' bypass list '\n' proxy list (missing parts are empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/proxy.h"
#include "vtl/proxy_info.h"
#include "vtl/url.h"

namespace {

bool IsSeparator(char c) { return c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ';'; }

std::vector<std::string> Entries(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    for (char c : list) {
        if (IsSeparator(c)) {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(entry);
    return entries;
}

// matches[i][j]: the first i pattern bytes match the first j text bytes.
bool ReferenceGlob(const std::string& pattern, const std::string& text) {
    std::vector<std::vector<bool>> matches(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
    matches[0][0] = true;
    for (size_t i = 1; i <= pattern.size(); ++i) {
        for (size_t j = 0; j <= text.size(); ++j) {
            if (pattern[i - 1] == '*')
                matches[i][j] = matches[i - 1][j] || (j > 0 && matches[i][j - 1]);
            else
                matches[i][j] = j > 0 && matches[i - 1][j - 1] && pattern[i - 1] == text[j - 1];
        }
    }
    return matches[pattern.size()][text.size()];
}

bool ReferenceBypass(const std::string& host, const std::string& list) {
    const std::string name = platform::LowerAscii(host);
    for (const std::string& raw : Entries(list)) {
        const std::string entry = platform::LowerAscii(raw);
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos || name == "127.0.0.1") return true;
        } else if (ReferenceGlob(entry, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reference is quadratic; longer inputs add nothing to what short ones reach.
    if (size > 2048) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    // The host is a C string, as it comes from a URL.
    const std::string host = input.substr(0, first).c_str();
    const std::string bypass =
        first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string proxies = second == std::string::npos ? std::string() : input.substr(second + 1);

    if (platform::IsProxyBypassed(host.c_str(), bypass) != ReferenceBypass(host, bypass)) std::abort();

    for (const char* url : {"http://h.example/x", "https://h.example/x", "/no/scheme"}) {
        std::string proxy = "unchanged";
        if (!vtl::ChooseProxy(vtl::URL(url), proxies, &proxy)) {
            if (proxy != "unchanged") std::abort();
            continue;
        }
        // The chosen text is the tail of one entry, so it never holds a separator.
        bool fromEntry = false;
        for (const std::string& entry : Entries(proxies))
            if (entry.size() >= proxy.size() &&
                entry.compare(entry.size() - proxy.size(), proxy.size(), proxy) == 0)
                fromEntry = true;
        if (!fromEntry) std::abort();
        vtl::URL parsed(proxy);
        (void)parsed.IsValid();
    }
    return 0;
}
