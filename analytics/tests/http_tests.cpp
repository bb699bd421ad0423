// The analytics exchange: URL encoding, request objects, one blocking exchange against a recording
// listener (body, headers, user agent, failures, time-outs) and through tinyproxy or past it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "analytics/Http.h"
#include "analytics_test_util.h"

using namespace oxa::analytics::http;

namespace {

// The table fixes the rule: letters, digits and "-._~" pass unchanged, while the other sampled
// bytes become a percent sign and two upper-case hex digits. Escaping goes by byte and not by
// character, so the two-byte UTF-8 letter gives two escapes, "%C3%A9".
TEST(UrlEscapeTest, EncodesEverythingButUnreserved) {
    struct Case {
        std::string text, escaped;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"/APP/bootstrapper", "%2FAPP%2Fbootstrapper"},
        {"x=1&y+z", "x%3D1%26y%2Bz"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0\x7f", 2), "%00%7F"},
    };
    // The NUL case is built with an explicit length of 2, because a string made from the bare
    // literal would end before its first byte. It shows that a zero byte is escaped and does not
    // end the text.
    for (const Case& c : cases) EXPECT_EQ(UrlEscape(c.text), c.escaped) << c.text;
}

// A method number without a text of its own, such as 7, yields a placeholder and no failure.
TEST(AnalyticsRequestTest, MethodTextsAndBodyType) {
    EXPECT_EQ(AnalyticsRequest("http://h/", 0).m_method, "GET");
    EXPECT_EQ(AnalyticsRequest("http://h/", 1).m_method, "POST");
    EXPECT_EQ(AnalyticsRequest("http://h/", 7).m_method, "Unknown HTTP Request");

    AnalyticsRequest request("http://h/", 1);
    // Redirects stay off until a caller turns them on; RedirectsComeBackAsTheyAre relies on this
    // to see the 302 itself.
    EXPECT_FALSE(request.m_followRedirects);
    // An empty type falls back to "text/plain", which the last check reads back.
    request.SetBody("abc", 3, "");
    request.SetBody("de", 2, "application/x-test");  // replaces the bytes, adds a second type line
    EXPECT_EQ(std::string(request.m_body.begin(), request.m_body.end()), "de");
    auto types = request.m_headers.equal_range("Content-Type");
    // Stops the test on a wrong count, since the next check dereferences the start of the range.
    // Equal keys keep their insertion order, so that start is the line from the first SetBody.
    ASSERT_EQ(std::distance(types.first, types.second), 2);
    EXPECT_EQ(types.first->second, "text/plain");
}

// The time-outs are set through a free function and outlast a test, so TearDown puts
// default-constructed ones back for whatever runs next in the process.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeouts({5000, 20000}); }
    void TearDown() override { SetTimeouts({}); }
};

TEST_F(ExchangeTest, PostCarriesBodyHeadersAndDefaultAgent) {
    testkit::CaptureServer server;
    AnalyticsRequest request(server.Url("/submit/X"), METHOD_POST);
    request.AddHeader("ir-exchange", "BIAPI");
    request.AddHeader("x-twice", "1");
    request.AddHeader("x-twice", "2");
    // The length must travel with the bytes: 7 + NUL + 5 = 13. A step that took the body for a C
    // string would post only "payload".
    request.SetBody("payload\0bytes", 13, "");
    // Send blocks, so the callback may write to this local by reference. A remaining -1 would mean
    // that it never ran.
    long status = -1;
    request.Send([&](const std::shared_ptr<const Response>& response) {
        // The cast to a reference throws on a response of another type, so a wrong type fails the
        // test.
        status = dynamic_cast<const AnalyticsResponse&>(*response).m_status;
    });
    EXPECT_EQ(status, 200);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/submit/X");
    EXPECT_EQ(requests[0].body, std::string("payload\0bytes", 13));
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[0].Header("ir-exchange"), "BIAPI");
    // Repeated headers go out as separate lines; the second neither replaces nor joins the first.
    EXPECT_EQ(requests[0].HeaderCount("x-twice"), 2u);
    EXPECT_EQ(requests[0].Header("User-Agent"), "Bootstrapper/1.16.1.2943");
}

TEST_F(ExchangeTest, PostWithoutBodyAndGetSendNoContent) {
    testkit::CaptureServer server;
    for (int32_t method : {METHOD_POST, METHOD_GET}) {
        RequestResult result;
        bool configured = false;
        // The hook receives the transfer handle before the result is checked; other tests pass
        // nullptr to do without it. The 0 after the agent allows no redirects, where
        // RedirectsComeBackAsTheyAre passes 5.
        PerformRequest(
            &result, server.Url("/empty"), [&](void* handle) { configured = handle != nullptr; },
            method == METHOD_POST ? "POST" : "GET", {}, "agent/2", 0, nullptr, 0);
        EXPECT_EQ(result.curlCode, 0);
        EXPECT_EQ(result.httpStatus, 200);
        EXPECT_TRUE(configured);
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "GET");
    for (const auto& r : requests) {
        EXPECT_EQ(r.body, "");
        // libcurl labels a POST as a URL-encoded form unless told otherwise, so this catches that
        // default leaking into a request without a body.
        EXPECT_EQ(r.Header("Content-Type"), "");
        EXPECT_EQ(r.Header("User-Agent"), "agent/2");
    }
}

TEST_F(ExchangeTest, FailedTransferStillAnswersWithStatusZero) {
    // Nothing is started on this port, so the connection is refused.
    const uint16_t closedPort = testkit::FreePort();
    AnalyticsRequest request("http://127.0.0.1:" + std::to_string(closedPort) + "/", METHOD_POST);
    long status = -1;
    request.Send([&](const std::shared_ptr<const Response>& response) {
        status = dynamic_cast<const AnalyticsResponse&>(*response).m_status;
    });
    EXPECT_EQ(status, 0);
    RequestResult result;
    PerformRequest(&result, "http://127.0.0.1:" + std::to_string(closedPort) + "/", nullptr, "GET", {}, "", 0,
                   nullptr, 0);
    EXPECT_NE(result.curlCode, 0);
    EXPECT_EQ(result.httpStatus, 0);
}

TEST_F(ExchangeTest, RedirectsComeBackAsTheyAre) {
    testkit::CaptureServer server(testkit::CaptureServer::REDIRECT);
    AnalyticsRequest request(server.Url("/collect"), METHOD_POST);
    request.SetBody("x", 1, "");
    long status = 0;
    request.Send([&](const std::shared_ptr<const Response>& response) {
        status = dynamic_cast<const AnalyticsResponse&>(*response).m_status;
    });
    EXPECT_EQ(status, 302);
    RequestResult result;
    PerformRequest(&result, server.Url("/collect"), nullptr, "GET", {}, "", 5, nullptr, 0);
    EXPECT_EQ(result.httpStatus, 200);  // a caller that allows redirects is taken to the new place
    // One request comes from Send, which stops at the 302, and two from the exchange that follows
    // it: 1 + 2 = 3, with "/moved" last.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/moved");
}

TEST_F(ExchangeTest, StalledPeerIsCutOffByTheTotalTimeout) {
    testkit::CaptureServer stalled(testkit::CaptureServer::STALL);
    SetTimeouts({2000, 300});
    const auto start = std::chrono::steady_clock::now();
    RequestResult result;
    PerformRequest(&result, stalled.Url("/collect"), nullptr, "POST", {}, "", 0, "x", 1);
    // The bound is generous for a slow machine but below the fixture's total of 20 seconds, so
    // passing shows that the 300 ms limit took effect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.curlCode, 28);  // the operation timed out
    EXPECT_EQ(result.httpStatus, 0);
}

TEST_F(ExchangeTest, UserProxyCarriesTheExchangeButNotToANoProxyHost) {
    testkit::CaptureServer server;
    testkit::TinyProxy proxy;
    testkit::ScopedEnv env;
    const std::string proxyText = "http://127.0.0.1:" + std::to_string(proxy.port);
    env.Set("http_proxy", proxyText.c_str());
    // Values left over from the machine's own environment could send the exchange elsewhere or
    // past the proxy.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.Set(name, nullptr);
    RequestResult result;
    PerformRequest(&result, server.Url("/via-proxy"), nullptr, "POST", {}, "", 0, "hit", 3);
    EXPECT_EQ(result.httpStatus, 200);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].body, "hit");
    // For plain HTTP a client gives the proxy the absolute URL, so the whole address can be looked
    // up in its log.
    EXPECT_NE(proxy.Log().find(server.Url("/via-proxy")), std::string::npos) << proxy.Log();

    // The environment is changed between two exchanges of one process, so the proxy choice must be
    // made anew for each exchange and not kept from the first.
    env.Set("no_proxy", "localhost,127.0.0.1");
    PerformRequest(&result, server.Url("/direct"), nullptr, "POST", {}, "", 0, "hit", 3);
    EXPECT_EQ(result.httpStatus, 200);
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].target, "/direct");
    EXPECT_EQ(proxy.Log().find("/direct"), std::string::npos) << proxy.Log();
}

}  // namespace
