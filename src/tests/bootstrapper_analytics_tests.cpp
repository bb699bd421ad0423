// The program's analytics events against recording collectors on 127.0.0.1, reached through tinyproxy
// as the user's proxy: which hits each moment sends, what they carry, and the session state.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "BootstrapperAnalytics.h"
#include "basetest/LogCapture.h"
#include "Settings.h"
#include "SystemQueries.h"
#include "analytics/AnalyticsManager.h"
#include "analytics/Http.h"
#include "platform/registry.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace BA = BootstrapperAnalytics;

namespace {

// Fixture that keeps both collectors, the proxy and the analytics manager alive for one test. A
// test reports through the BA functions, calls Flush, and only then reads what the collectors
// received; reading earlier would race with hits still queued.
class BootstrapperAnalyticsTest : public ::testing::Test {
protected:
    // Addresses, timeouts, proxy and registry folder are all in place before the manager is
    // created, so nothing can be sent to default addresses or read from another user's registry.
    void SetUp() override {
        platform::SetRegistryFolder(m_dir / "registry");
        oxa::analytics::Settings settings;
        settings.collectorHost = "127.0.0.1:" + std::to_string(m_web.Port());
        settings.biCollectorHost = "127.0.0.1";
        settings.biCollectorPort = m_bi.Port();
        settings.trackingId = "UA-77-1";
        settings.siteHost = "site.test";
        oxa::analytics::SetSettings(settings);
        oxa::analytics::http::SetTimeouts({5000, 20000});
        const std::string proxy = "http://127.0.0.1:" + std::to_string(m_proxy.port);
        m_env.Set("http_proxy", proxy.c_str());
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            m_env.Set(name, nullptr);
        // The session state belongs to the process, not to the fixture, so what an earlier test
        // left must go before this one starts.
        BA::ResetSessionState();
        m_manager = std::make_unique<oxa::analytics::AnalyticsManager>();
    }
    void TearDown() override {
        // The manager ends first because its end still sends queued hits, which need the test's
        // settings and timeouts. After a Flush the pointer is already null and this does nothing.
        m_manager.reset();
        BA::ResetSessionState();
        oxa::analytics::SetSettings({});
        oxa::analytics::http::SetTimeouts({});
        platform::SetRegistryFolder("");
    }
    // Sends everything queued: the manager's end waits for it.
    void Flush() { m_manager.reset(); }

    // Bodies in the order the collector received them, with the changing z value masked so that
    // whole hits can be compared as text.
    std::vector<std::string> WebBodies() const {
        std::vector<std::string> bodies;
        for (const auto& request : m_web.Requests()) bodies.push_back(MaskZ(request.body));
        return bodies;
    }
    // Replaces the value of z by "#": "v=1&z=12&an=x" becomes "v=1&z=#&an=x". A hit without z
    // comes back unchanged. Another parameter must follow z, as "an" does in kWebCommon.
    static std::string MaskZ(const std::string& hit) {
        const size_t at = hit.find("&z=");
        if (at == std::string::npos) return hit;
        // at + 3 keeps "&z=" itself, and the search from at + 1 skips the ampersand in front of z,
        // so it finds the one that ends the value.
        return hit.substr(0, at + 3) + "#" + hit.substr(hit.find('&', at + 1));
    }
    // Each BI post as its type name and protoc's text form without the time stamp line.
    std::vector<std::pair<std::string, std::string>> BIPosts() const {
        // The schema file that declares each message type. A new BI message needs an entry here,
        // or its post is decoded with an empty file name.
        static const std::pair<const char*, const char*> kFiles[] = {
            {"VORN.BI.SessionGenerate", "session_generate.proto"},
            {"VORN.BI.BootstrapperSession", "bootstrappersession.proto"},
            {"VORN.BI.BootstrapperInstallReport", "installreport.proto"},
            {"VORN.BI.BootstrapperSelfPatch", "selfPatch.proto"},
            {"VORN.BI.BootstrapperError", "bootstrappererror.proto"},
        };
        std::vector<std::pair<std::string, std::string>> posts;
        for (const auto& request : m_bi.Requests()) {
            const std::string type = request.Header("irrh-x-proto-message-type");
            std::string file;
            for (const auto& entry : kFiles)
                if (type == entry.first) file = entry.second;
            std::string text =
                testkit::ProtocDecode(std::string(VORN_SOURCE_DIR) + "/src/bootstrapperanalytics/protocol",
                                      file, type, request.body);
            const size_t stamp = text.find("timestamp: ");
            EXPECT_NE(stamp, std::string::npos) << text;
            // Removes the line with its newline: for "timestamp: 5" at offset 10 the newline is at
            // 22, so 22 + 1 - 10 = 13 characters go. The check above does not stop the test, hence
            // the guard.
            if (stamp != std::string::npos) text.erase(stamp, text.find('\n', stamp) + 1 - stamp);
            posts.emplace_back(type, text);
        }
        return posts;
    }

    testkit::TempDir m_dir;
    testkit::CaptureServer m_web;
    testkit::CaptureServer m_bi;
    testkit::TinyProxy m_proxy;
    testkit::ScopedEnv m_env;
    // Declared last and so destroyed first, while the collectors and the proxy it sends through
    // still exist.
    std::unique_ptr<oxa::analytics::AnalyticsManager> m_manager;
};

const std::string kWebCommon =
    "v=1&tid=UA-77-1&cid=CID-9&z=#&an=%2FAPP%2Fbootstrapper&av=1.16.1.2943&ul=enUS";

// Follows a whole setup session. The start gives one pageview and two BI posts; the step, the
// error and the stop give one hit and one post each, hence 4 and 5 in the proxy's log.
TEST_F(BootstrapperAnalyticsTest, SetupSessionSendsTheHitsOfEachMoment) {
    BA::SetClientId("CID-9");
    BA::StartSession(true, "enUS", "eu", "12345", false, true, "qel");
    // The 5 arrives as retail_agent_version; the -1 leaves no field in the decoded post.
    BA::ReportInstallStep("install-landing", "install/landing", 5, -1);
    // Sends nothing by itself; the name only shows up as bootstrapper_state in the error post that
    // follows.
    BA::SetCurrentStateName("STATE_CHECK_CLIENT");
    BA::ReportError(BA::ERROR_IMPRESSION, "Disk full", "");
    BA::EndSession();
    Flush();

    // The region "eu" becomes the prefix of the site host, and each page path gets a slash at both
    // ends before it is escaped. The error is an event and carries no host or page.
    EXPECT_EQ(WebBodies(), (std::vector<std::string>{
                               kWebCommon + "&t=pageview&dh=eu.site.test&dp=%2Fsetup-start%2F",
                               kWebCommon + "&t=pageview&dh=eu.site.test&dp=%2Finstall%2Flanding%2F",
                               kWebCommon + "&t=event&ec=App_Error&ea=error-impression&el=Disk%20full",
                               kWebCommon + "&t=pageview&dh=eu.site.test&dp=%2Fsetup-stop%2F",
                           }));
    // One counter for the process, from 1: this is the process's first web-analytics session.
    std::vector<int> z;
    // Skips the three characters of "&z="; atoi then stops at the next ampersand.
    for (const auto& request : m_web.Requests())
        z.push_back(std::atoi(request.body.c_str() + request.body.find("&z=") + 3));
    EXPECT_EQ(z, (std::vector<int>{1, 2, 3, 4}));

    // Reads the identifier from the same registry folder the session used, so it equals the one in
    // the posts.
    const std::string uuid = GetOrCreateUserUUID();
    const std::string session = "session_id: 12345\n";
    using Post = std::pair<std::string, std::string>;
    // The order counts too. The error carries "install-landing" because that was the last step
    // reported, and 2943 is the last part of version 1.16.1.2943.
    EXPECT_EQ(
        BIPosts(),
        (std::vector<Post>{
            {"VORN.BI.SessionGenerate", session + "uuid: \"" + uuid + "\"\n"},
            {"VORN.BI.BootstrapperSession",
             session + "step: \"setup-start\"\nuuid: \"" + uuid +
                 "\"\ngame_uid: \"qel\"\ngame_locale: \"enUS\"\nbootstrapper_version: 2943\n"
                 "is_igr_mode: false\n"},
            {"VORN.BI.BootstrapperInstallReport",
             session + "step: \"install-landing\"\nretail_agent_version: 5\nis_bootstapper_setup: true\n"},
            {"VORN.BI.BootstrapperError",
             session + "step: \"install-landing\"\nerror_type: \"bootstrapper error-impression\"\n"
                       "error_message: \"Disk full\"\ncontext: \"\"\nbootstrapper_version: 2943\n"
                       "bootstrapper_state: \"STATE_CHECK_CLIENT\"\n"},
            {"VORN.BI.BootstrapperSession",
             session + "step: \"setup-stop\"\nuuid: \"" + uuid +
                 "\"\ngame_uid: \"qel\"\ngame_locale: \"enUS\"\nbootstrapper_version: 2943\n"
                 "is_igr_mode: false\n"},
        }));
    for (const auto& request : m_bi.Requests()) {
        EXPECT_EQ(request.target, "/submit/VORN_APP");
        EXPECT_EQ(request.Header("ir-exchange"), "BIAPI");
        EXPECT_EQ(request.Header("Content-Type"), "text/plain");
    }
    // Every request went through the user's proxy.
    const std::string proxyLog = m_proxy.Log();
    auto count = [&proxyLog](const std::string& url) {
        size_t n = 0;
        for (size_t at = proxyLog.find(url); at != std::string::npos; at = proxyLog.find(url, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(m_web.Url("/collect")), 4u) << proxyLog;
    EXPECT_EQ(count(m_bi.Url("/submit/VORN_APP")), 5u) << proxyLog;
}

// In the launcher role the start and stop reach only the BI collector, while an install step still
// sends its pageview.
TEST_F(BootstrapperAnalyticsTest, LauncherRoleSendsNoWebPageviewsForStartAndStop) {
    BA::SetClientId("CID-9");
    BA::StartSession(false, "enUS", "eu", "", true, false, "qel");
    BA::ReportInstallStep("install-vorn", "install/vorn", -1, -1);
    BA::ReportSelfPatch(3001);
    BA::EndSession();
    Flush();
    EXPECT_EQ(WebBodies(),
              std::vector<std::string>{kWebCommon + "&t=pageview&dh=eu.site.test&dp=%2Finstall%2Fvorn%2F"});
    // The field is printed as an unsigned 64-bit number, so -1 appears as 2^64 - 1.
    const std::string session = "session_id: 18446744073709551615\n";  // no session text: -1
    auto posts = BIPosts();
    ASSERT_EQ(posts.size(), 4u);
    // Compares only the part before the uuid, which is enough to fix the session and the step.
    EXPECT_EQ(posts[0].second.substr(0, posts[0].second.find("uuid")),
              session + "step: \"launcher-start\"\n");
    EXPECT_NE(posts[0].second.find("is_igr_mode: true\n"), std::string::npos);
    // With both numbers at -1 the post has no version field, unlike the setup session's step with
    // 5.
    EXPECT_EQ(posts[1].second, session + "step: \"install-vorn\"\nis_bootstapper_setup: false\n");
    EXPECT_EQ(posts[2],
              (std::pair<std::string, std::string>{"VORN.BI.BootstrapperSelfPatch",
                                                   session + "old_version: 2943\nnew_version: 3001\n"}));
    EXPECT_EQ(posts[3].second.substr(0, posts[3].second.find("uuid")), session + "step: \"launcher-stop\"\n");
    // The stop step stays current after the session has ended.
    EXPECT_EQ(BA::GetCurrentStep(), "launcher-stop");
}

TEST_F(BootstrapperAnalyticsTest, ErrorKindsAndEmptyErrors) {
    basetest::LogCapture log;
    BA::SetClientId("CID-9");
    // Fills the header without starting a session, so no start post is sent and the step in the
    // errors below is still "Unknown".
    BA::InitSessionHeader("enUS", "eu", "1", false);
    BA::ReportError(BA::ERROR_CLICK_THROUGH, "Help", "");
    BA::ReportError(BA::ERROR_INVISIBLE, "Exceeded maximum exception count", "QMRBTS...");
    BA::ReportError(BA::ERROR_IMPRESSION, "", "more");
    Flush();
    // The empty error is logged though it is not sent; the two spaces stand around its empty text.
    EXPECT_TRUE(log.Has("Reporting error string:  additionalInfo: more"));
    EXPECT_TRUE(m_web.Requests().empty());  // only kind 0 sends a web event, and the empty error nothing
    auto posts = BIPosts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(
        posts[0].second,
        "session_id: 1\nstep: \"Unknown\"\nerror_type: \"bootstrapper error-click-through\"\n"
        "error_message: \"Help\"\ncontext: \"\"\nbootstrapper_version: 2943\nbootstrapper_state: \"\"\n");
    // The third argument of ReportError travels as the context field.
    EXPECT_NE(
        posts[1].second.find("error_type: \"bootstrapper error-invisible\"\n"
                             "error_message: \"Exceeded maximum exception count\"\ncontext: \"QMRBTS...\"\n"),
        std::string::npos);
}

TEST_F(BootstrapperAnalyticsTest, SessionHeaderAndPageNames) {
    // Session texts are read like strtoll does: leading blanks are skipped, reading stops at the
    // first non-digit ("12ab" gives 12) and too large a number is held at INT64_MAX. Text without
    // a leading number gives -1.
    struct Case {
        const char* text;
        int64_t sessionId;
    } cases[] = {
        {"123", 123},
        {"", -1},
        {"ab", -1},
        {"12ab", 12},
        {"  42", 42},
        {"-5", -5},
        {"99999999999999999999999", INT64_MAX},
    };
    for (const Case& c : cases) {
        BA::InitSessionHeader("deDE", "us", c.text, true);
        const oxa::analytics::SessionHeader header = BA::GetSessionHeader();
        EXPECT_EQ(header.sessionId, c.sessionId) << c.text;
        EXPECT_EQ(header.version, "1.16.1.2943");
        EXPECT_EQ(header.gameLocale, "deDE");
        EXPECT_EQ(header.geoCountry, "us");
        EXPECT_TRUE(header.igrMode);
        EXPECT_EQ(header.userId, 0);
    }
    BA::ResetSessionState();
    // The state after a reset is 2^32 - 1, which differs from the -1 that an empty session text
    // gives.
    EXPECT_EQ(BA::GetSessionHeader().sessionId, 4294967295LL);
    // An empty client id falls back to the user's UUID.
    BA::SetClientId("");
    EXPECT_EQ(BA::GetSessionHeader().clientId, GetOrCreateUserUUID());

    EXPECT_EQ(BA::MakePageName("start"), "setup-start");
    Bootstrapper::Settings& settings = Bootstrapper::GetSettings();
    settings.Init();
    // The settings object is shared by the process, so the flag is saved here and put back before
    // the launcher check. While set, it turns the page prefix into "conversion".
    const bool superstrapper = settings.IsSuperstrapper;
    settings.IsSuperstrapper = true;  // a settings document with a game map
    EXPECT_EQ(BA::MakePageName("stop"), "conversion-stop");
    settings.IsSuperstrapper = superstrapper;
    BA::StartSession(false, "enUS", "eu", "1", false, false, "qel");
    EXPECT_EQ(BA::MakePageName("stop"), "launcher-stop");

    const auto variables = BA::MakeCustomVariables();
    ASSERT_EQ(variables.values.size(), 1u);
    EXPECT_EQ(variables.name, "custom_variables");
    EXPECT_EQ(variables.values[0].first, 3);
    EXPECT_EQ(variables.values[0].name, "BootstrapperVersion");
    EXPECT_EQ(variables.values[0].second, 2);
    EXPECT_EQ(variables.values[0].value, "1.16.1.2943");
    // Microseconds since 1970: after 2020 and before 2100.
    const int64_t stamp = BA::MakeTimestampParam().value;
    // The bounds are the first seconds of 2020 and 2100 in UTC, times a million. They also catch a
    // wrong unit: milliseconds (about 1.6e12) fall below the lower bound, nanoseconds (about
    // 1.6e18) above the upper.
    EXPECT_GT(stamp, 1577836800LL * 1000000);
    EXPECT_LT(stamp, 4102444800LL * 1000000);
}

}  // namespace
