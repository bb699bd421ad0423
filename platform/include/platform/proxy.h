// The user's internet proxy settings and the system's proxy lookup for one URL (automatic detection and
// configuration scripts): what the downloader's proxy discovery asks of the operating system.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct ProxySettings {
    bool autoDetect = false;  // automatic proxy detection is on
    std::string scriptUrl;    // a proxy configuration script; empty: none
    bool hasProxyList = false;
    // Static proxies, entries split at white space or ';': "host:port", "scheme=host:port", optionally with
    // "http://" before the host.
    std::string proxyList;
    // Hosts that go direct, entries split like the proxy list: "<local>" or a pattern with '*'.
    std::string bypassList;
};

enum ProxyLookupFlags : uint32_t {
    PROXY_LOOKUP_AUTO_DETECT = 1,  // detect a configuration script on the network
    PROXY_LOOKUP_CONFIG_URL = 2,   // run the script at scriptUrl
};

struct ProxyLookupOptions {
    uint32_t flags = 0;
    std::string scriptUrl;
};

enum class ProxyLookupStatus {
    DIRECT,                // the script says: no proxy
    NAMED,                 // the answer's proxy and bypass lists apply
    AUTODETECTION_FAILED,  // no script was found on the network
    LOGIN_FAILURE,         // the script's host asked for credentials
    FAILED,                // any other failure
};

struct ProxyLookupAnswer {
    std::string proxyList;
    std::string bypassList;
};

// Calls may come from several threads at once.
class ProxyPlatform {
public:
    virtual ~ProxyPlatform() = default;
    // False when the settings cannot be read.
    virtual bool ReadUserSettings(ProxySettings* settings) = 0;
    // url is the full text of the request URL without user information.
    virtual ProxyLookupStatus LookupProxyForUrl(const std::string& url, const ProxyLookupOptions& options,
                                                ProxyLookupAnswer* answer) = 0;
};

// The process's own settings. On Linux they come from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy and their upper-case forms but HTTP_PROXY); there is no script engine, so
// LookupProxyForUrl answers FAILED.
ProxyPlatform& DefaultProxyPlatform();

// The settings that the environment values give; a null value is an unset variable.
//   http_proxy=http://user:pw@p:3128/   proxy list "http=http://p:3128"
//   all_proxy=p2:8080                   proxy list entry "p2:8080" (after the per-scheme ones)
//   no_proxy=example.com,.corp,*        bypass list "example.com;*.example.com;*.corp;*"
ProxySettings ProxySettingsFromEnvironment(const char* httpProxy, const char* httpsProxy,
                                           const char* allProxy, const char* noProxy);

}  // namespace platform
