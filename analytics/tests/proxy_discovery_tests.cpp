// Proxy discovery for analytics exchanges: the proxy-list rules and the choice between script,
// detection and the static list over a scripted platform.
#include <gtest/gtest.h>

#include "analytics/ProxyDiscovery.h"
#include "platform/proxy.h"

using namespace oxa::analytics;

namespace {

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
    std::string list = std::string(256, 'a') + ":1;" + "b:2";  // the second entry starts past the cut
    EXPECT_EQ(Parse(list.c_str()), std::vector<std::string>{std::string(256, 'a') + ":1"});
    list = std::string(255, 'c') + ":12345";
    EXPECT_EQ(Parse(list.c_str()), std::vector<std::string>{std::string(255, 'c') + ":123"});
}

TEST(ProxyListTest, HttpScheme) {
    EXPECT_TRUE(IsHttpScheme("http"));
    EXPECT_TRUE(IsHttpScheme("HtTp"));
    EXPECT_FALSE(IsHttpScheme("https"));
    EXPECT_FALSE(IsHttpScheme("htt"));
    EXPECT_FALSE(IsHttpScheme(""));
}

class ScriptedPlatform : public platform::ProxyPlatform {
public:
    bool ReadUserSettings(platform::ProxySettings* settings) override {
        *settings = m_settings;
        return m_readable;
    }
    platform::ProxyLookupStatus LookupProxyForUrl(const std::string& url,
                                                  const platform::ProxyLookupOptions& options,
                                                  platform::ProxyLookupAnswer* answer) override {
        m_lookedUp = url;
        m_options = options;
        *answer = m_answer;
        return m_status;
    }
    bool m_readable = true;
    platform::ProxySettings m_settings;
    platform::ProxyLookupStatus m_status = platform::ProxyLookupStatus::FAILED;
    platform::ProxyLookupAnswer m_answer;
    std::string m_lookedUp;
    platform::ProxyLookupOptions m_options;
};

TEST(GetProxyForUrlTest, ScriptDetectionOrStaticList) {
    using Status = platform::ProxyLookupStatus;
    struct Case {
        const char* name;
        bool readable;
        std::string script;
        bool autoDetect;
        Status status;
        bool result;
        std::vector<std::string> proxies;
        uint32_t flags;  // what the lookup was asked; 0: no lookup
    } cases[] = {
        {"static list", true, "", false, Status::FAILED, true, {"static:1"}, 0},
        {"script names a proxy",
         true,
         "http://wpad.test/p.pac",
         false,
         Status::NAMED,
         true,
         {"named:8080"},
         platform::PROXY_LOOKUP_CONFIG_URL},
        {"failed script ignores the static list",
         true,
         "http://wpad.test/p.pac",
         false,
         Status::FAILED,
         false,
         {},
         platform::PROXY_LOOKUP_CONFIG_URL},
        {"detection says direct",
         true,
         "",
         true,
         Status::DIRECT,
         true,
         {},
         platform::PROXY_LOOKUP_AUTO_DETECT},
        {"detection fails",
         true,
         "",
         true,
         Status::AUTODETECTION_FAILED,
         false,
         {},
         platform::PROXY_LOOKUP_AUTO_DETECT},
        {"unreadable settings", false, "", false, Status::FAILED, false, {}, 0},
    };
    for (const Case& c : cases) {
        ScriptedPlatform platform;
        platform.m_readable = c.readable;
        platform.m_settings.scriptUrl = c.script;
        platform.m_settings.autoDetect = c.autoDetect;
        platform.m_settings.hasProxyList = true;
        platform.m_settings.proxyList = "static:1";
        platform.m_status = c.status;
        platform.m_answer.proxyList = "https=s:1;named:8080";
        std::vector<std::string> proxies = {"stale"};
        EXPECT_EQ(GetProxyForUrl(platform, "http://collect.test/collect", proxies), c.result) << c.name;
        EXPECT_EQ(proxies, c.proxies) << c.name;
        EXPECT_EQ(platform.m_lookedUp.empty() ? 0u : platform.m_options.flags, c.flags) << c.name;
        if (c.flags == platform::PROXY_LOOKUP_CONFIG_URL) {
            EXPECT_EQ(platform.m_options.scriptUrl, c.script);
        }
    }
    ScriptedPlatform platform;
    std::vector<std::string> proxies = {"stale"};
    EXPECT_FALSE(GetProxyForUrl(platform, "", proxies));
    EXPECT_TRUE(proxies.empty());
}

}  // namespace
