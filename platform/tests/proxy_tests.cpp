// The proxy policy of every request: the bypass rule, the settings from the environment, and the order in
// which the sources of the user's settings answer, over a scripted platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy.h"
#include "platformtest/scripted_proxy.h"

namespace {

using platform::ProxyAnswer;
using platformtest::ScriptedProxyPlatform;
using Status = platform::ProxyLookupStatus;

TEST(ProxyRulesTest, BypassList) {
    struct Case {
        const char* list;
        const char* host;
        bool bypassed;
    } cases[] = {
        {"", "anything", false},
        {"<local>", "intranet", true},
        {"<local>", "127.0.0.1", true},
        {"<local>", "127.0.0.2", false},
        {"<local>", "www.example.com", false},
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.EXAMPLE.com", "a.example.com", true},
        {"*.example.com", "A.Example.COM", true},
        {"*aab", "aaab", true},  // a retry starts one byte further on
        {"*ab", "aab", true},
        {"a*c*e", "abcde", true},
        {"a*c*e", "abcdf", false},
        {"exact.host", "exact.host", true},
        {"exact.host", "exact.hostx", false},
        {"one.test ;\t\r\n two.test", "two.test", true},
        {"*", "whatever.test", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::IsProxyBypassed(c.host, c.list), c.bypassed)
            << "'" << c.list << "' against " << c.host;
}

TEST(ProxyRulesTest, SettingsFromTheEnvironment) {
    struct Case {
        // Null stands for a variable that is not set.
        const char *http, *https, *all, *no;
        const char* proxyList;
        const char* bypassList;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "", ""},
        {"http://user:secret@p:3128/", nullptr, nullptr, nullptr, "http=http://p:3128", ""},
        {"p:3128", "https://q:443", "r:8080", nullptr, "http=p:3128;https=https://q:443;r:8080", ""},
        {nullptr, nullptr, nullptr, "example.com, .corp,*.lan ,*", "",
         "example.com;*.example.com;*.corp;*.lan;*"},
    };
    for (const Case& c : cases) {
        platform::ProxySettings settings =
            platform::ProxySettingsFromEnvironment(c.http, c.https, c.all, c.no);
        EXPECT_EQ(settings.proxyList, c.proxyList);
        // The flag must agree with the list: it is set exactly when the expected list has text. A
        // bypass list alone, as in the last row, does not set it.
        EXPECT_EQ(settings.hasProxyList, *c.proxyList != 0);
        EXPECT_EQ(settings.bypassList, c.bypassList);
        EXPECT_FALSE(settings.autoDetect);
        EXPECT_TRUE(settings.scriptUrl.empty());
    }
}

// The test's pick: the first entry of a list.
bool FirstEntry(const std::string& list, std::string* proxy) {
    // A list such as " ; " or ";" splits into no entries. The false that follows tells the policy
    // that this source offers no usable proxy, and the output string is left as it was.
    const std::vector<std::string> entries = platform::SplitProxyList(list);
    if (entries.empty()) return false;
    *proxy = entries.front();
    return true;
}

// The sources are tried as script, detection, static list, and the first one with a usable answer
// ends the search. DIRECT means that no source is set, that a source said so, or that the bypass
// list of the answering source matched the host. NONE means that sources were set but none of them
// led to a proxy.
TEST(ProxyPolicyTest, SourcesAnswerInOrderEachThroughItsBypassList) {
    constexpr uint32_t kScript = platform::PROXY_LOOKUP_CONFIG_URL,
                       kDetect = platform::PROXY_LOOKUP_AUTO_DETECT;
    struct Settings {
        bool script, detect;
        const char* list;  // the static list; null: none
        const char* bypass;
    };
    struct Lookups {
        Status script, detect;
        const char* list;  // the lists a lookup that answers NAMED gives
        const char* bypass;
    };
    struct Want {
        ProxyAnswer answer;
        const char* proxy;
        // The lookup flags in the order they were asked; an empty vector means the platform was
        // not asked at all.
        std::vector<uint32_t> asked;
    };
    // Both lookups fail. Rows without a script or detection use it too, since their lookups must
    // not run.
    const Lookups kNone = {Status::FAILED, Status::FAILED, "", ""};
    // A NAMED status alone does not settle the search: in "a script without entries" the list ";"
    // yields nothing, so the static "p:1" is used. A matching bypass list does settle it: in
    // "bypassed by the script's list" the result is DIRECT although a static proxy is still left
    // to try.
    struct Case {
        const char* name;
        Settings settings;
        Lookups lookups;
        Want want;
    } cases[] = {
        {"no source set", {false, false, nullptr, ""}, kNone, {ProxyAnswer::DIRECT, "", {}}},
        {"static list", {false, false, "p:1 q:2", ""}, kNone, {ProxyAnswer::PROXY, "p:1", {}}},
        {"bypassed by the static list",
         {false, false, "p:1", "*.test"},
         kNone,
         {ProxyAnswer::DIRECT, "", {}}},
        {"a static list without entries", {false, false, " ; ", ""}, kNone, {ProxyAnswer::NONE, "", {}}},
        {"the script wins",
         {true, true, "p:1", ""},
         {Status::NAMED, Status::NAMED, "s:1", ""},
         {ProxyAnswer::PROXY, "s:1", {kScript}}},
        {"bypassed by the script's list",
         {true, false, "p:1", ""},
         {Status::NAMED, Status::FAILED, "s:1", "origin.test"},
         {ProxyAnswer::DIRECT, "", {kScript}}},
        {"the script says direct",
         {true, false, "p:1", ""},
         {Status::DIRECT, Status::FAILED, "", ""},
         {ProxyAnswer::DIRECT, "", {kScript}}},
        {"a failed script, then detection",
         {true, true, "p:1", ""},
         {Status::LOGIN_FAILURE, Status::NAMED, "d:1", ""},
         {ProxyAnswer::PROXY, "d:1", {kScript, kDetect}}},
        {"a script without entries, then the static list",
         {true, false, "p:1", ""},
         {Status::NAMED, Status::FAILED, ";", ""},
         {ProxyAnswer::PROXY, "p:1", {kScript}}},
        {"failed detection, then the static list",
         {false, true, "p:1", ""},
         {Status::FAILED, Status::AUTODETECTION_FAILED, "", ""},
         {ProxyAnswer::PROXY, "p:1", {kDetect}}},
        {"every source set fails",
         {true, true, nullptr, ""},
         kNone,
         {ProxyAnswer::NONE, "", {kScript, kDetect}}},
    };
    for (const Case& c : cases) {
        ScriptedProxyPlatform scripted;
        // This replaces the whole settings object, so the script URL and the detection flag have
        // to be set after it.
        if (c.settings.list)
            scripted.settings = platformtest::StaticProxySettings(c.settings.list, c.settings.bypass);
        if (c.settings.script) scripted.settings.scriptUrl = "http://wpad.test/proxy.pac";
        scripted.settings.autoDetect = c.settings.detect;
        scripted.scriptStatus = c.lookups.script;
        scripted.detectStatus = c.lookups.detect;
        // Both lookups share this one answer, so in "the script wins" the proxy "s:1" does not
        // tell which lookup gave it; the recorded flags do.
        scripted.answer = {c.lookups.list, c.lookups.bypass};
        // Each row gets its own policy, because a policy remembers a failed detection and would
        // carry that into the next row.
        platform::ProxyPolicy policy(scripted);
        // A value left from earlier shows that Choose clears the output itself when the answer is
        // DIRECT or NONE.
        std::string proxy = "stale";
        EXPECT_EQ(policy.Choose({"http://origin.test/a", "origin.test"}, &FirstEntry, &proxy), c.want.answer)
            << c.name;
        EXPECT_EQ(proxy, c.want.proxy) << c.name;
        EXPECT_EQ(scripted.flags, c.want.asked) << c.name;
        for (const std::string& url : scripted.urls) EXPECT_EQ(url, "http://origin.test/a") << c.name;
        // The recorded script URLs run parallel to the flags: a script lookup carries the
        // configured URL, and a detection lookup must carry an empty one even when a script is set
        // as well.
        for (size_t i = 0; i < scripted.flags.size(); ++i) {
            EXPECT_EQ(scripted.scriptUrls[i],
                      scripted.flags[i] == kScript ? "http://wpad.test/proxy.pac" : "")
                << c.name;
        }
    }

    // Settings that cannot be read give NONE, unlike readable settings without a source, which
    // give DIRECT in the first row above.
    ScriptedProxyPlatform unreadable;
    unreadable.readable = false;
    platform::ProxyPolicy policy(unreadable);
    std::string proxy;
    EXPECT_EQ(policy.Choose({"http://origin.test/a", "origin.test"}, &FirstEntry, &proxy), ProxyAnswer::NONE);
}

// Detection that found no script is not asked again by the same policy; another policy asks it anew.
TEST(ProxyPolicyTest, FailedDetectionIsNotAskedAgain) {
    ScriptedProxyPlatform scripted;
    scripted.settings.autoDetect = true;
    scripted.detectStatus = Status::AUTODETECTION_FAILED;
    platform::ProxyPolicy policy(scripted);
    std::string proxy;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(policy.Choose({"http://origin.test/a", "origin.test"}, &FirstEntry, &proxy),
                  ProxyAnswer::NONE);
    // Three calls made one lookup; the second and third answered from what the policy remembered.
    EXPECT_EQ(scripted.flags.size(), 1u);
    // The platform object is the same, so a count going from 1 to 2 shows that the memory lives in
    // the policy.
    platform::ProxyPolicy fresh(scripted);
    fresh.Choose({"http://origin.test/a", "origin.test"}, &FirstEntry, &proxy);
    EXPECT_EQ(scripted.flags.size(), 2u);
}

// The first-source mode asks detection on every call, even after the same policy's fall-back mode found it
// failed, and leaves nothing behind for that mode.
TEST(ProxyPolicyTest, TheFirstSourceModeKeepsNoStateBetweenCalls) {
    ScriptedProxyPlatform scripted;
    scripted.settings.autoDetect = true;
    scripted.detectStatus = Status::AUTODETECTION_FAILED;
    platform::ProxyPolicy policy(scripted);
    std::string proxy;
    const platform::ProxyRequest request = {"http://origin.test/a", "origin.test"};
    // Captures by reference, so these calls and the plain Choose calls below share one policy and
    // one lookup count.
    const auto first = [&] {
        return policy.Choose(request, &FirstEntry, &proxy, platform::ProxyMode::FIRST_SOURCE);
    };
    EXPECT_EQ(first(), ProxyAnswer::NONE);
    EXPECT_EQ(first(), ProxyAnswer::NONE);
    // The count runs 2 after two first-source calls, 3 after two fall-back calls of which only the
    // first asks, and 4 after one more first-source call.
    EXPECT_EQ(scripted.flags.size(), 2u);
    EXPECT_EQ(policy.Choose(request, &FirstEntry, &proxy), ProxyAnswer::NONE);  // asked: nothing was kept
    EXPECT_EQ(policy.Choose(request, &FirstEntry, &proxy), ProxyAnswer::NONE);  // remembered
    EXPECT_EQ(scripted.flags.size(), 3u);
    EXPECT_EQ(first(), ProxyAnswer::NONE);
    EXPECT_EQ(scripted.flags.size(), 4u);
}

}  // namespace
