// Which proxy an analytics exchange goes through: the program's proxy policy over the user's settings in
// its first-source mode (platform::ProxyPolicy: a configuration script, else automatic detection, else the
// static list, each with its bypass list; a failed script or detection means no proxy, with no fall-back),
// taking from a list the proxies for plain HTTP.
#pragma once

#include <string>
#include <vector>

namespace platform {
class ProxyPlatform;
}

namespace oxa::analytics {

// Clears proxies, then fills it with the HTTP entries of the list the policy chose from; true when the
// source answered (the list is empty for a direct exchange: a bypassed host, or a list without an HTTP
// entry), false for an empty or unreadable URL, unreadable settings or a failed script or detection. The
// first form uses the process's policy, shared with the downloads; the second a policy of its own over
// platform.
bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies);
bool GetProxyForUrl(platform::ProxyPlatform& platform, const std::string& url,
                    std::vector<std::string>& proxies);

// Fills proxies from a proxy list (null: none), cut to 259 bytes, entries split at runs of ';' and white
// space:
//   "p:80"                     => p:80
//   "http=p1:80;https=p2:443"  => p1:80
//   "https=p2:443;ftp=p3:21"   => (none)
void ParseProxyList(std::vector<std::string>& proxies, const char* list);
// Adds the entry's proxy when it serves HTTP: "p:80" and "HTTP=p:80" give p:80, "ftp=p:21" nothing.
void AddProxyEntry(std::vector<std::string>& proxies, const std::string& entry);
bool IsHttpScheme(const std::string& text);

}  // namespace oxa::analytics
