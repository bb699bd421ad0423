// Proxy discovery for analytics exchanges: the proxy-list rules, the program's proxy policy over a
// scripted platform, and the user's environment.
#include <gtest/gtest.h>

#include "analytics/ProxyDiscovery.h"
#include "platform/proxy.h"
#include "platformtest/scripted_proxy.h"
#include "testkit/testkit.h"

using namespace oxa::analytics;

namespace {

// The list starts with a leftover entry, so each comparison also proves that ParseProxyList
// empties its output first, even for a null list.
std::vector<std::string> Parse(const char* list) {
    std::vector<std::string> proxies = {"stale"};
    ParseProxyList(proxies, list);
    return proxies;
}

TEST(ProxyListTest, EntriesForHttpOnly) {
    using List = std::vector<std::string>;
    struct Case {
        const char* list;
        List proxies;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"p:80", {"p:80"}},
        {"http=p1:80;https=p2:443", {"p1:80"}},
        {"https=p2:443;ftp=p3:21", {}},
        {"HTTP=p4:80", {"p4:80"}},
        {"Http==p5:80", {"p5:80"}},  // runs of '=' count as one
        {";;p6:1;;http=p7:2;", {"p6:1", "p7:2"}},
        {"http=p8:1 https=p9:2", {"p8:1"}},  // the platform's lists also separate by white space
        {"socks=s:1;=p:2;http=", {}},
        {"http=http://p10:3128", {"http://p10:3128"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.list), c.proxies) << (c.list ? c.list : "(null)");
}

TEST(ProxyListTest, LongListIsCutAt259Bytes) {
    // 256 letters, ":1" and ";" make 256 + 2 + 1 = 259 bytes, so the cut falls exactly after the
    // separator and the first entry survives whole.
    std::string list = std::string(256, 'a') + ":1;" + "b:2";  // the second entry starts past the cut
    EXPECT_EQ(Parse(list.c_str()), std::vector<std::string>{std::string(256, 'a') + ":1"});
    // 255 + 6 = 261 bytes, two too many. The cut goes through the entry, and what is left of it is
    // kept: ":12345" becomes ":123".
    list = std::string(255, 'c') + ":12345";
    EXPECT_EQ(Parse(list.c_str()), std::vector<std::string>{std::string(255, 'c') + ":123"});
}

// The whole word must match without regard to case; neither a longer word that starts with "http"
// nor a shorter prefix of it passes.
TEST(ProxyListTest, HttpScheme) {
    EXPECT_TRUE(IsHttpScheme("http"));
    EXPECT_TRUE(IsHttpScheme("HtTp"));
    EXPECT_FALSE(IsHttpScheme("https"));
    EXPECT_FALSE(IsHttpScheme("htt"));
    EXPECT_FALSE(IsHttpScheme(""));
}

// Only the first source the settings turn on is asked, and its answer stands: a failed script or detection
// means no proxy, whatever else is set.
TEST(GetProxyForUrlTest, TheFirstSourceSetAnswers) {
    using Status = platform::ProxyLookupStatus;
    // These flags are what the scripted platform records for each lookup, so they tell which
    // source was asked.
    constexpr uint32_t kScript = platform::PROXY_LOOKUP_CONFIG_URL,
                       kDetect = platform::PROXY_LOOKUP_AUTO_DETECT;
    const std::string pac = "http://wpad.test/p.pac";
    struct Settings {
        // False stands for a platform that cannot deliver its settings; the call then fails
        // without asking any source.
        bool readable;
        std::string script;
        bool autoDetect;
        std::string bypass;  // of the static list "static:1"
    };
    struct Lookups {
        // Both sources get the same status, so an unwanted second lookup shows up in the recorded
        // flags and not in a different answer.
        Status status;  // of the script and the detection
        std::string bypass;
        std::string list = "https=s:1;named:8080";  // of an answer that names proxies
    };
    struct Want {
        // True with an empty list means "connect directly", while false means that no usable
        // answer was found. A caller has to look at both the result and the list to tell them
        // apart.
        bool result;
        std::vector<std::string> proxies;
        // Lookup flags in the order asked; empty when the static list decides or the settings
        // cannot be read.
        std::vector<uint32_t> asked;
    };
    struct Case {
        const char* name;
        Settings settings;
        Lookups lookups;
        Want want;
    } cases[] = {
        {"static list", {true, "", false, ""}, {Status::FAILED, ""}, {true, {"static:1"}, {}}},
        {"script names a proxy",
         {true, pac, false, ""},
         {Status::NAMED, ""},
         {true, {"named:8080"}, {kScript}}},
        {"a failed script with a static proxy set: no proxy",
         {true, pac, false, ""},
         {Status::FAILED, ""},
         {false, {}, {kScript}}},
        {"a failed script is not followed by detection",
         {true, pac, true, ""},
         {Status::LOGIN_FAILURE, ""},
         {false, {}, {kScript}}},
        {"a script's list without an entry for HTTP: direct",
         {true, pac, true, ""},
         {Status::NAMED, "", "https=s:1"},
         {true, {}, {kScript}}},
        {"detection says direct", {true, "", true, ""}, {Status::DIRECT, ""}, {true, {}, {kDetect}}},
        {"failed detection with a static proxy set: no proxy",
         {true, "", true, ""},
         {Status::AUTODETECTION_FAILED, ""},
         {false, {}, {kDetect}}},
        {"a host the static list bypasses goes direct",
         {true, "", false, "*.test"},
         {Status::FAILED, ""},
         {true, {}, {}}},
        {"a host the script's list bypasses goes direct",
         {true, pac, false, ""},
         {Status::NAMED, "collect.test"},
         {true, {}, {kScript}}},
        {"unreadable settings", {false, "", false, ""}, {Status::FAILED, ""}, {false, {}, {}}},
    };
    for (const Case& c : cases) {
        platformtest::ScriptedProxyPlatform platform;
        platform.readable = c.settings.readable;
        // A static proxy is present in each case, so a failed script or detection that fell back
        // to it would return "static:1" and fail the comparison.
        platform.settings = platformtest::StaticProxySettings("static:1", c.settings.bypass);
        platform.settings.scriptUrl = c.settings.script;
        platform.settings.autoDetect = c.settings.autoDetect;
        platform.scriptStatus = platform.detectStatus = c.lookups.status;
        platform.answer = {c.lookups.list, c.lookups.bypass};
        // As in Parse, the leftover entry must be gone in each outcome, including the failed ones.
        std::vector<std::string> proxies = {"stale"};
        EXPECT_EQ(GetProxyForUrl(platform, "http://collect.test/collect", proxies), c.want.result) << c.name;
        EXPECT_EQ(proxies, c.want.proxies) << c.name;
        EXPECT_EQ(platform.flags, c.want.asked) << c.name;
        // With a script set, exactly one lookup may name it; a retry would add a second URL and
        // fail here.
        if (!c.settings.script.empty()) {
            EXPECT_EQ(platform.scriptUrls, std::vector<std::string>{c.settings.script}) << c.name;
        }
    }
    platformtest::ScriptedProxyPlatform platform;
    std::vector<std::string> proxies = {"stale"};
    // An empty URL fails, and the output is cleared all the same, so a caller that ignores the
    // result finds no old proxies.
    EXPECT_FALSE(GetProxyForUrl(platform, "", proxies));
    EXPECT_TRUE(proxies.empty());
}

// The user's environment, as the program reads it: a no_proxy host goes direct.
TEST(GetProxyForUrlTest, NoProxyHostsOfTheEnvironmentGoDirect) {
    testkit::ScopedEnv env;
    env.Set("http_proxy", "http://127.0.0.1:3128");
    // Other proxy variables of the machine could change the answers, and an upper-case NO_PROXY
    // could add exemptions of its own.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"})
        env.Set(name, nullptr);
    env.Set("no_proxy", "collect.test,127.0.0.1");
    struct Case {
        const char* url;
        std::vector<std::string> proxies;
    } cases[] = {
        {"http://collect.test/collect", {}},
        {"http://eu.collect.test/collect", {}},
        {"http://127.0.0.1:8080/collect", {}},
        {"http://other.test/collect", {"http://127.0.0.1:3128"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> proxies;
        // This overload takes no platform object and works from the real environment. A direct
        // connection still counts as success, so the result is true for all four URLs and only the
        // list differs.
        EXPECT_TRUE(GetProxyForUrl(c.url, proxies)) << c.url;
        EXPECT_EQ(proxies, c.proxies) << c.url;
    }
}

}  // namespace
