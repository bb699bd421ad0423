// The user's internet proxy settings and the system's proxy lookup for one URL (automatic detection and
// configuration scripts), and the one policy by which every request of the program (downloads and
// analytics) chooses its proxy from them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// The entries of a proxy or bypass list, split at runs of white space and ';':
//   " a:1;; b " => {"a:1", "b"}
std::vector<std::string> SplitProxyList(const std::string& list);

// Whether host goes direct by a bypass list (entries split at white space and ';', compared without
// regard to ASCII case):
//   "<local>"      a name without a dot, and 127.0.0.1
//   "*.corp"       a.corp, a.b.CORP; not corp
//   "*ab"          aab, aaab
bool IsProxyBypassed(const char* host, const std::string& bypassList);

// The request a proxy is chosen for.
struct ProxyRequest {
    std::string url;   // its full text without user information: what a configuration script sees
    std::string host;  // checked against the bypass lists
};

enum class ProxyAnswer {
    PROXY,   // the chosen entry applies
    DIRECT,  // a source answered "no proxy": a bypassed host, a script that says so, or no source is set
    NONE,    // the settings cannot be read, or every source that is set failed
};

// The caller's choice of an entry from a proxy list (by the request's scheme, say): false when no entry
// serves the request.
using ProxyPick = std::function<bool(const std::string& proxyList, std::string* proxy)>;

// How the sources of the user's settings are asked. Either way they come in one order (a configuration
// script, automatic detection, the static list), each asked only when the settings turn it on, and a
// source that names proxies answers through its own bypass list first.
enum class ProxyMode {
    // A source that fails, or whose list pick takes no entry of, gives way to the next one; automatic
    // detection that failed once is not asked again by the same policy.
    FALL_BACK,
    // Only the first source that the settings turn on is asked, and its answer stands: when it fails the
    // answer is NONE whatever else is set; a list that pick takes no entry of is DIRECT. Nothing is kept
    // from one call to the next.
    FIRST_SOURCE,
};

// The proxy policy over the user's settings, in either mode. Lookups through the platform run one at a
// time; Choose may be called from any thread.
class ProxyPolicy {
public:
    // platform outlives the policy.
    explicit ProxyPolicy(ProxyPlatform& platform) : m_platform(platform) {}
    ProxyPolicy(const ProxyPolicy&) = delete;
    ProxyPolicy& operator=(const ProxyPolicy&) = delete;

    // *proxy is pick's entry with PROXY, cleared otherwise.
    ProxyAnswer Choose(const ProxyRequest& request, const ProxyPick& pick, std::string* proxy,
                       ProxyMode mode = ProxyMode::FALL_BACK);

private:
    enum class Outcome { ANSWERED, NO_ENTRY, FAILED };  // NO_ENTRY: pick took no entry of the list
    Outcome AskPlatform(const ProxyRequest& request, const ProxyLookupOptions& options, const ProxyPick& pick,
                        ProxyMode mode, std::string* proxy);
    static Outcome FromLists(const ProxyRequest& request, const std::string& proxyList,
                             const std::string& bypassList, const ProxyPick& pick, std::string* proxy);

    ProxyPlatform& m_platform;
    std::mutex m_mutex;               // serialises the platform's lookups and guards m_autoDetectFailed
    bool m_autoDetectFailed = false;  // FALL_BACK only
};

// The policy over DefaultProxyPlatform(), shared by the whole process.
ProxyPolicy& DefaultProxyPolicy();

}  // namespace platform
