// The asynchronous HTTP client layer: URL splitting and the life of handles.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/internet.h"

namespace platform::inet {
namespace {

TEST(CrackUrlTest, SplitsHttpUrlsAndRefusesTheRest) {
    struct Case {
        const char* url;
        bool ok;
        uint32_t scheme;
        // An IPv6 host is expected without its brackets.
        const char* host;
        uint16_t port;
        // Starts with a slash even where the URL has none, so "?q" becomes "/?q"; the query stays
        // and the fragment is dropped.
        const char* path;
    } cases[] = {
        {"http://h:8080/a?b", true, SCHEME_HTTP, "h", 8080, "/a?b"},
        {"HTTPS://[::1]", true, SCHEME_HTTPS, "::1", 443, "/"},
        {"http://127.0.0.1?q", true, SCHEME_HTTP, "127.0.0.1", 80, "/?q"},
        {"https://h/p#frag", true, SCHEME_HTTPS, "h", 443, "/p"},
        {"ftp://h/", false, 0, "", 0, ""},
        {"h/path", false, 0, "", 0, ""},
        {"http:///path", false, 0, "", 0, ""},
        {"http://user:pw@h/", false, 0, "", 0, ""},
        {"http://h:0/", false, 0, "", 0, ""},
        {"http://h:65536/", false, 0, "", 0, ""},
        {"http://h:8x/", false, 0, "", 0, ""},
        {"http://h/a b", false, 0, "", 0, ""},
        {"http://h/a\r\nX: 1", false, 0, "", 0, ""},
        {"http://[::1/", false, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        UrlParts parts;
        EXPECT_EQ(CrackUrl(c.url, 1023, &parts), c.ok) << c.url;
        // The zeros and empty strings in the refused rows are fillers and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
    UrlParts parts;
    // With its slash the path is 1024 characters, one over the limit of 1023.
    EXPECT_FALSE(CrackUrl(("http://h/" + std::string(1023, 'a')).c_str(), 1023, &parts));
    EXPECT_EQ(LastError(), ERR_INSUFFICIENT_BUFFER);
}

struct Heard {
    Handle handle;
    uintptr_t context;
    uint32_t status;
};
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<Heard> g_heard;

// Takes g_mutex itself, so the test must not hold that lock during a call that may notify on its
// own thread.
void Listen(Handle handle, uintptr_t context, uint32_t status, const void*, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_heard.push_back({handle, context, status});
    g_cond.notify_all();
}

TEST(InternetHandleTest, ChildrenCloseBeforeTheirParentAndOnlyOnce) {
    Handle session = Open("test", ACCESS_DIRECT, FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Open("test", 7, FLAG_ASYNC), nullptr);
    EXPECT_EQ(Open("test", ACCESS_DIRECT, 0), nullptr);  // only the asynchronous mode
    // Set after Open and before Connect: the session's own creation goes unheard, while the
    // connection and request report through it. That makes 2 creations and 3 closings, the 5
    // notices awaited below.
    ASSERT_TRUE(SetStatusCallback(session, Listen));
    Handle connection = Connect(session, "127.0.0.1", 1, SERVICE_HTTP, 0, 11);
    ASSERT_NE(connection, nullptr);
    Handle request = OpenRequest(connection, "GET", "/", 0, 22);
    ASSERT_NE(request, nullptr);
    // A method with a space is refused, and must not add a creation notice to the count.
    EXPECT_EQ(OpenRequest(connection, "G T", "/", 0, 22), nullptr);
    // The session variable only lends its address as a buffer. The refused read must leave it
    // alone, as its value is closed below.
    EXPECT_FALSE(ReadFile(request, &session, 1, nullptr));
    uint32_t status = 0;
    EXPECT_FALSE(QueryStatusCode(request, &status));  // nothing sent yet
    EXPECT_EQ(LastError(), ERR_INCORRECT_HANDLE_STATE);

    // Closing the session takes the connection and request with it, so the request's handle is
    // already invalid on the next line.
    ASSERT_TRUE(CloseHandle(session));
    EXPECT_FALSE(CloseHandle(request));
    EXPECT_EQ(LastError(), ERR_INVALID_HANDLE);
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate also covers notices that came before the wait began, and the time limit turns
    // a lost one into a failure instead of a hang. The lock is held from here to the end, while
    // g_heard is read.
    ASSERT_TRUE(g_cond.wait_for(lock, std::chrono::seconds(10), [] { return g_heard.size() >= 5; }));
    ASSERT_EQ(g_heard.size(), 5u);
    // The creations came on this thread, then the closings from the inside out.
    EXPECT_EQ(g_heard[0].status, STATUS_HANDLE_CREATED);
    EXPECT_EQ(g_heard[0].context, 11u);
    EXPECT_EQ(g_heard[1].status, STATUS_HANDLE_CREATED);
    EXPECT_EQ(g_heard[1].context, 22u);
    EXPECT_EQ(g_heard[2].handle, request);
    EXPECT_EQ(g_heard[3].handle, connection);
    EXPECT_EQ(g_heard[4].handle, session);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(g_heard[i].status, STATUS_HANDLE_CLOSING);
}

}  // namespace
}  // namespace platform::inet
