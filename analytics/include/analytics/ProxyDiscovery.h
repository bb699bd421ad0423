// Which proxy an analytics exchange goes through: the proxies for plain HTTP that the user's settings
// choose for a URL (a configuration script, automatic detection, or the static list).
#pragma once

#include <string>
#include <vector>

namespace platform {
class ProxyPlatform;
}

namespace oxa::analytics {

// Clears proxies, then fills it; true when a configuration was read and handled (the list may still be
// empty), false for an empty URL or a failed lookup. A script or detection that fails is false, with
// no fall-back to the static list.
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
