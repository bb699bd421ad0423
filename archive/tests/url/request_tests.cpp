// The standard callback and the request engine, alone and against nginx, socat and python3 peers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "archive/url/Request.h"
#include "archive/url/UrlClient.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace Quillmar::URL {
namespace {

using Clock = std::chrono::steady_clock;

// A string buffer that notes the reservations asked of it.
class RecordingBuffer : public StringBuffer {
public:
    void Reserve(uint64_t size) override {
        // The size is noted before the real buffer acts on it, so the list shows what was asked
        // for and in which order.
        m_reserved.push_back(size);
        StringBuffer::Reserve(size);
    }
    std::vector<uint64_t> m_reserved;
};

std::string Text(const std::shared_ptr<IDownloadBuffer>& buffer) {
    // The buffer must be a StringBuffer or derive from it, as RecordingBuffer does; the cast does
    // not check this.
    auto* strings = static_cast<StringBuffer*>(buffer.get());
    return std::string(strings->m_data.data(), strings->m_data.size());
}

TEST(HttpCallbackTest, ClipsTheBodyToTheRange) {
    struct Case {
        Range range;
        std::vector<std::string> pieces;
        std::string kept;
        bool done;
    } cases[] = {
        {{-1, -1}, {"abc", "defg"}, "abcdefg", false}, {{100, 103}, {"ab", "cdef"}, "abcd", true},
        {{100, 103}, {"abcd"}, "abcd", false},         {{0, 0}, {"xyz"}, "x", true},
        {{100, 101}, {"abc", "zz"}, "ab", true},  // the piece after done is dropped and reported as taken
    };
    // Ranges include both ends, so 100 to 103 holds four bytes: from "ab" and "cdef" it keeps
    // "abcd" and drops "ef". Done is set when more arrives than fits, which is why exactly "abcd"
    // leaves it false. The pair of -1 means no range and keeps everything.
    for (const Case& c : cases) {
        auto buffer = std::make_shared<StringBuffer>();
        auto cb = MakeGetCallback(1000, buffer);
        cb->m_range = c.range;
        // OnData returns true for clipped and dropped bytes as well, because false would mean that
        // the write failed.
        for (const std::string& piece : c.pieces) EXPECT_TRUE(cb->OnData(piece.data(), piece.size()));
        EXPECT_EQ(Text(buffer), c.kept) << c.range.first;
        EXPECT_EQ(cb->IsDone(), c.done) << c.range.first;
    }
}

TEST(HttpCallbackTest, ReservesTheRangeOrTheLengthUpToABound) {
    struct Case {
        Range range;
        uint64_t length;
        uint64_t reserved;
    } cases[] = {
        {{100, 199}, 5000, 100},
        {{-1, -1}, 5000, 5000},
        {{0, 9999}, 5000, 5000},
        {{-1, -1}, uint64_t(1) << 40, HttpCallback::kMaxReserve},
    };
    // The smaller of range and length is reserved: 100 to 199 needs 100 bytes of the 5000, while 0
    // to 9999 cannot bring more than the 5000 announced. A length of 2 to the 40th is capped at
    // kMaxReserve, so a header alone cannot demand that much memory.
    for (const Case& c : cases) {
        auto buffer = std::make_shared<RecordingBuffer>();
        auto cb = MakeGetCallback(1000, buffer);
        cb->m_range = c.range;
        cb->OnContentLength(c.length);
        // Comparing the whole list also shows that Reserve is called exactly once.
        EXPECT_EQ(buffer->m_reserved, std::vector<uint64_t>{c.reserved});
    }
}

TEST(HttpCallbackTest, WithoutBufferRefusesAndResetKeepsTheStatus) {
    HttpCallback bare(1000);
    EXPECT_FALSE(bare.OnData("a", 1));

    auto buffer = std::make_shared<StringBuffer>();
    auto cb = MakeGetCallback(1000, buffer);
    cb->SetStatusCode(206);
    cb->OnData("abc", 3);
    cb->OnComplete(URL_ERR_TRUNCATED);
    cb->Wait();  // the completion released exactly this wait
    // Reset makes the callback ready for another request by clearing the result, the completion
    // and the buffer. The status code stays at 206 until a new one is set.
    cb->Reset();
    EXPECT_EQ(cb->m_result, URL_OK);
    EXPECT_FALSE(cb->m_completed);
    EXPECT_EQ(buffer->GetSize(), 0u);
    EXPECT_EQ(cb->m_statusCode, 206u);
}

// A callback whose request parts a test sets directly.
class PostCallback : public HttpCallback {
public:
    // Both pointers start as null, which means no body and no content type. A body without a type
    // is sent as text/html, as the table below shows.
    PostCallback() : HttpCallback(1000) {}
    const char* GetContentType() override { return m_type; }
    const char* GetPostData() override { return m_post; }
    const char* m_type = nullptr;
    const char* m_post = nullptr;
};

TEST(HeaderBlockTest, LinesAreCrlfTerminatedAndBadPartsRefused) {
    struct Case {
        Range range;
        const char* post;
        const char* type;
        std::map<std::string, std::string> headers;
        bool ok;
        std::string block;
    } cases[] = {
        {{-1, -1}, nullptr, nullptr, {}, true, ""},
        {{0, 0}, nullptr, nullptr, {}, true, "Range: bytes=0-0\r\n"},
        {{5, 4}, nullptr, nullptr, {}, false, ""},
        {{-1, -1}, "abc", nullptr, {}, true, "Content-Type: text/html\r\n"},
        {{-1, -1}, "abc", "application/json", {}, true, "Content-Type: application/json\r\n"},
        {{10, 4000000000LL},
         nullptr,
         nullptr,
         {{"b", "2"}, {"A", "1"}},
         true,
         "Range: bytes=10-4000000000\r\nA: 1\r\nb: 2\r\n"},
        {{-1, -1}, nullptr, nullptr, {{"X", "a\r\nEvil: 1"}}, false, ""},
        {{-1, -1}, nullptr, nullptr, {{"X", std::string("a\0b", 3)}}, false, ""},
        {{-1, -1}, nullptr, nullptr, {{"Bad Name", "v"}}, false, ""},
        {{-1, -1}, nullptr, nullptr, {{"", "v"}}, false, ""},
        {{-1, -1}, "x", "text/plain\nEvil: 1", {}, false, ""},
        {{-1, -1}, nullptr, nullptr, {{"Big", std::string(1017, 'v')}}, false, ""},  // 1024 characters
        {{-1, -1},
         nullptr,
         nullptr,
         {{"Big", std::string(1016, 'v')}},
         true,
         "Big: " + std::string(1016, 'v') + "\r\n"},
    };
    // A line break or a NUL in a value or type is refused, since a break would start a header line
    // of its own. The limit counts the whole line: "Big: " with 1017 characters and the line end
    // makes 1024 and is refused, while 1016 makes 1023 and passes.
    for (const Case& c : cases) {
        PostCallback cb;
        cb.m_range = c.range;
        cb.m_post = c.post;
        cb.m_type = c.type;
        // The map sorts by character code, so "A" comes before "b" whatever the order of
        // insertion, and the expected block is fixed.
        cb.m_headers = c.headers;
        // The starting text makes the empty cases meaningful: an accepted block without lines must
        // replace it with an empty string.
        std::string block = "unchanged";
        EXPECT_EQ(BuildHeaderBlock(cb, &block), c.ok) << c.block;
        if (c.ok) {
            EXPECT_EQ(block, c.block);
        }
    }
}

TEST(ResultMappingTest, StatusesErrorsAndLengths) {
    const std::pair<uint32_t, uint32_t> statuses[] = {
        {304, URL_NOT_MODIFIED},  {400, URL_ERR_BAD_REQUEST}, {403, URL_ERR_FORBIDDEN},
        {404, URL_ERR_NOT_FOUND}, {500, URL_ERR_FAILED},      {0, URL_ERR_FAILED},
    };
    // Status 0 is what a callback holds when no response arrived. It falls under the general
    // failure, as 500 does.
    for (auto [status, result] : statuses) EXPECT_EQ(ResultForStatus(status), result) << status;
    const std::pair<uint32_t, uint32_t> errors[] = {
        {platform::inet::ERR_TIMEOUT, URL_ERR_TIMEOUT},
        {platform::inet::ERR_NAME_NOT_RESOLVED, URL_ERR_RESOLVE},
        {platform::inet::ERR_CANNOT_CONNECT, URL_ERR_CONNECT},
        {platform::inet::ERR_INVALID_CA, URL_ERR_FAILED},
    };
    // The certificate error has no result of its own here and ends as the general failure, which
    // the TLS test below sees again.
    for (auto [error, result] : errors) EXPECT_EQ(ResultForSendError(error), result) << error;

    uint64_t value = 7;
    EXPECT_TRUE(ParseContentLength("0", &value));
    EXPECT_EQ(value, 0u);
    // Nineteen nines exceed a signed 64-bit number but fit an unsigned one. Twenty nines in the
    // list below overflow and are refused.
    EXPECT_TRUE(ParseContentLength("9999999999999999999", &value));
    EXPECT_EQ(value, 9999999999999999999ull);
    // The whole text must consist of digits: a sign, a leading space, a trailing letter and an
    // empty text all fail.
    for (const char* bad : {"", "-1", "12a", " 5", "99999999999999999999"}) {
        EXPECT_FALSE(ParseContentLength(bad, &value)) << bad;
    }
}

TEST(SendRequestTest, RefusesWhatCannotBeSent) {
    auto cb = MakeGetCallback(1000, std::make_shared<StringBuffer>());
    // Refused are an empty address, a foreign scheme, a missing host, a port above 65535 and a
    // space in the host.
    for (const char* url : {"", "ftp://127.0.0.1/x", "http://", "http://127.0.0.1:99999/", "http://a b/"}) {
        EXPECT_FALSE(SendRequest(url, cb)) << url;
    }
    EXPECT_FALSE(SendRequest(nullptr, cb));
    cb->m_range = {5, 4};
    // Nothing has to listen at this address, because the reversed range is refused before anything
    // is sent.
    EXPECT_FALSE(SendRequest("http://127.0.0.1:1/", cb));
    cb->m_range = {-1, -1};
    cb->m_accessType = 2;
    EXPECT_FALSE(SendRequest("http://127.0.0.1:1/", cb));
    // Refused once the handles are open: they are closed, and the record goes with them.
    cb->m_accessType = 1;
    cb->m_cookie = {"name", "a;b"};
    EXPECT_FALSE(SendRequest("http://127.0.0.1:1/", cb));
    // A refused request does not complete its callback. After false there is no completion to
    // come, so a caller must not wait for one.
    EXPECT_FALSE(cb->m_completed);
}

// Records the order of the notifications; the rest as HttpCallback.
class NotingCallback : public HttpCallback {
public:
    explicit NotingCallback(uint32_t timeoutMs) : HttpCallback(timeoutMs) {
        m_direct = true;
        m_buffer = std::make_shared<StringBuffer>();
    }
    uint8_t GetAccessType() override { return m_direct ? 1 : 0; }
    void OnReceivingResponse() override { m_events += "R"; }
    void SetStatusCode(uint32_t status) override {
        m_events += "S";
        HttpCallback::SetStatusCode(status);
    }
    void OnContentLength(uint64_t length) override {
        m_events += "L";
        m_length = length;
        HttpCallback::OnContentLength(length);
    }
    bool OnData(const void* data, uint32_t size) override {
        // A run of pieces is noted as a single D, so the event string does not depend on how the
        // transport cuts the body.
        if (m_events.empty() || m_events.back() != 'D') m_events += "D";
        return HttpCallback::OnData(data, size);
    }
    void OnComplete(uint32_t result) override {
        // Noted before the call is passed on, because HttpCallback::OnComplete releases the
        // waiting thread, which may read m_events right away.
        m_events += "C";
        HttpCallback::OnComplete(result);
    }
    bool m_direct;
    std::string m_events;
    uint64_t m_length = 0;
};

class NginxRequestTest : public ::testing::Test {
protected:
    // Runs once per suite, so the tests of a suite share one nginx and its files and must not
    // change them.
    static void SetUpTestSuite() {
        try {
            s_nginx = new testkit::NginxPeer();
        } catch (const std::exception& e) {
            // The reason is kept as text, and SetUp then reports it in each test of the suite in
            // place of a null pointer being used.
            s_startError = e.what();
            return;
        }
        testkit::WriteTree(s_nginx->Root(), {{"data.bin", testkit::PatternBytes(5000)},
                                             {"big.bin", testkit::PatternBytes(3 << 20)},
                                             {"dir/file.txt", "x"}});
    }
    void SetUp() override { ASSERT_NE(s_nginx, nullptr) << s_startError; }
    static void TearDownTestSuite() {
        delete s_nginx;
        // NginxConcurrency derives from this class and shares this static member, so the pointer
        // is cleared; a failed second start is then seen as null.
        s_nginx = nullptr;
    }

    // A blocking, direct GET of url.
    static std::shared_ptr<NotingCallback> Get(const std::string& url, Range range = {-1, -1},
                                               uint32_t timeoutMs = 10000) {
        // The callback blocks by default, so it is complete when SendRequest returns and the tests
        // can read it without waiting.
        auto cb = std::make_shared<NotingCallback>(timeoutMs);
        cb->m_range = range;
        EXPECT_TRUE(SendRequest(url.c_str(), cb)) << url;
        EXPECT_TRUE(cb->m_completed) << url;
        return cb;
    }

    static testkit::NginxPeer* s_nginx;
    static std::string s_startError;
};

testkit::NginxPeer* NginxRequestTest::s_nginx = nullptr;
std::string NginxRequestTest::s_startError;

TEST_F(NginxRequestTest, FullAndRangedGets) {
    auto full = Get(s_nginx->Url("/data.bin"));
    EXPECT_EQ(full->m_result, URL_OK) << UrlResultName(full->m_result);
    EXPECT_EQ(full->m_statusCode, 200u);
    EXPECT_EQ(full->m_length, 5000u);
    EXPECT_EQ(Text(full->m_buffer), testkit::PatternBytes(5000));
    // The order is response, status, length, data, completion. The length has to come before the
    // data for the buffer to reserve in time.
    EXPECT_EQ(full->m_events, "RSLDC");

    auto ranged = Get(s_nginx->Url("/data.bin"), {100, 199});
    EXPECT_EQ(ranged->m_result, URL_OK) << UrlResultName(ranged->m_result);
    EXPECT_EQ(ranged->m_statusCode, 206u);
    EXPECT_EQ(Text(ranged->m_buffer), testkit::PatternBytes(5000).substr(100, 100));

    auto big = Get(s_nginx->Url("/big.bin"));
    EXPECT_EQ(big->m_result, URL_OK) << UrlResultName(big->m_result);
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MB.
    EXPECT_TRUE(Text(big->m_buffer) == testkit::PatternBytes(3 << 20));
}

TEST_F(NginxRequestTest, StatusesMapToTheirResults) {
    struct Case {
        std::string path;
        std::map<std::string, std::string> headers;
        uint32_t status;
        uint32_t result;
    } cases[] = {
        {"/missing.bin", {}, 404, URL_ERR_NOT_FOUND},
        {"/dir/", {}, 403, URL_ERR_FORBIDDEN},
        {"/data.bin", {{"Host", "bad/host"}}, 400, URL_ERR_BAD_REQUEST},
        {"/data.bin", {{"Range", "bytes=9000-9999"}}, 416, URL_ERR_FAILED},
    };
    // The folder has no index page, so nginx answers 403. The unsatisfiable range is set as a
    // plain header and brings 416, a status without a result of its own, which ends as the general
    // failure.
    for (const Case& c : cases) {
        auto cb = std::make_shared<NotingCallback>(10000);
        cb->m_headers = c.headers;
        ASSERT_TRUE(SendRequest(s_nginx->Url(c.path).c_str(), cb));
        EXPECT_EQ(cb->m_statusCode, c.status) << c.path;
        EXPECT_EQ(cb->m_result, c.result) << c.path << " " << UrlResultName(cb->m_result);
        // nginx sends an error page with these statuses, but the body of a failed request does not
        // reach the callback or its buffer.
        EXPECT_EQ(cb->m_events.find('D'), std::string::npos) << c.path;
        EXPECT_EQ(cb->m_buffer->GetSize(), 0u);
    }
}

TEST_F(NginxRequestTest, CallbackChoicesEndTheRead) {
    // Not strict: the body is not read at all.
    auto lax = std::make_shared<NotingCallback>(10000);
    lax->m_strictLength = false;
    ASSERT_TRUE(SendRequest(s_nginx->Url("/data.bin").c_str(), lax));
    EXPECT_EQ(lax->m_result, URL_OK);
    EXPECT_EQ(lax->m_buffer->GetSize(), 0u);

    // No buffer: the first piece is refused.
    auto bare = std::make_shared<NotingCallback>(10000);
    bare->m_buffer.reset();
    ASSERT_TRUE(SendRequest(s_nginx->Url("/data.bin").c_str(), bare));
    EXPECT_EQ(bare->m_result, URL_ERR_WRITE);

    // Non-blocking: SendRequest returns once sent, the completion comes later.
    auto later = std::make_shared<NotingCallback>(10000);
    later->m_blocking = false;
    ASSERT_TRUE(SendRequest(s_nginx->Url("/big.bin").c_str(), later));
    // Here the wait has to come before the result is read, since SendRequest may return while the
    // 3 MB are still on their way.
    later->Wait();
    EXPECT_EQ(later->m_result, URL_OK);
    EXPECT_EQ(later->m_buffer->GetSize(), size_t(3) << 20);
}

TEST(PeerRequestTest, ServerIgnoringTheRangeIsStoppedAtItsEnd) {
    const std::string body = testkit::PatternBytes(5000);
    testkit::CannedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body);
    auto cb = std::make_shared<NotingCallback>(10000);
    cb->m_range = {100, 199};
    ASSERT_TRUE(SendRequest(peer.Url("/data.bin").c_str(), cb));
    EXPECT_EQ(cb->m_result, URL_STOPPED) << UrlResultName(cb->m_result);
    // The callback counts bytes and does not look at offsets, so what it keeps are the first 100
    // bytes of the body and not bytes 100 to 199. URL_STOPPED in place of URL_OK lets the caller
    // tell this case apart.
    EXPECT_EQ(Text(cb->m_buffer), body.substr(0, 100));
}

TEST(PeerRequestTest, ShortBodyThenCloseIsTruncated) {
    testkit::CannedPeer peer("HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" +
                             std::string(60, 'b'));
    auto cb = std::make_shared<NotingCallback>(10000);
    ASSERT_TRUE(SendRequest(peer.Url("/part").c_str(), cb));
    EXPECT_EQ(cb->m_result, URL_ERR_TRUNCATED) << UrlResultName(cb->m_result);
    // The 60 bytes that arrived stay in the buffer; a truncated result does not clear it.
    EXPECT_EQ(cb->m_buffer->GetSize(), 60u);
}

TEST(PeerRequestTest, CutChunkedBodyFailsAndWholeOneSucceeds) {
    // Without a length the reader cannot count: the cut must come from the transport as a failure.
    testkit::CannedPeer cut("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    auto cb = std::make_shared<NotingCallback>(10000);
    ASSERT_TRUE(SendRequest(cut.Url("/c").c_str(), cb));
    EXPECT_EQ(cb->m_result, URL_ERR_FAILED) << UrlResultName(cb->m_result);
    // Without a Content-Length header the length notification does not come at all.
    EXPECT_EQ(cb->m_events.find('L'), std::string::npos);

    testkit::CannedPeer whole("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto ok = std::make_shared<NotingCallback>(10000);
    ASSERT_TRUE(SendRequest(whole.Url("/c").c_str(), ok));
    EXPECT_EQ(ok->m_result, URL_OK) << UrlResultName(ok->m_result);
    EXPECT_EQ(Text(ok->m_buffer), "hello");
}

TEST(PeerRequestTest, SilentServerTimesOutAndClosedPortFailsToConnect) {
    testkit::HttpPeer silent("silent");
    const auto start = Clock::now();
    auto cb = std::make_shared<NotingCallback>(300);
    ASSERT_TRUE(SendRequest(silent.Url("/x").c_str(), cb));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(cb->m_result, URL_ERR_TIMEOUT) << UrlResultName(cb->m_result);
    // No status line was received, so the status keeps its initial 0.
    EXPECT_EQ(cb->m_statusCode, 0u);
    // The bounds leave 50 ms of slack below the timeout of 300 ms and ample time above it for a
    // busy machine.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);

    // The port was free a moment ago and nothing is started on it, so the connection is refused.
    const uint16_t closed = testkit::FreePort();
    auto refused = std::make_shared<NotingCallback>(2000);
    ASSERT_TRUE(SendRequest(("http://127.0.0.1:" + std::to_string(closed) + "/").c_str(), refused));
    EXPECT_EQ(refused->m_result, URL_ERR_CONNECT) << UrlResultName(refused->m_result);
    // When the connection fails, the completion is the one notification the callback gets.
    EXPECT_EQ(refused->m_events, "C");
}

TEST(PeerRequestTest, BodyThatStallsEndsAfterTheReceiveTimeout) {
    testkit::HttpPeer stall("stall-body");
    const auto start = Clock::now();
    auto cb = std::make_shared<NotingCallback>(300);
    ASSERT_TRUE(SendRequest(stall.Url("/x").c_str(), cb));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // A timeout inside the body ends as the general failure, unlike the silent server above, whose
    // timeout before any response has its own result. The 10 bytes received before the stall are
    // kept.
    EXPECT_EQ(cb->m_result, URL_ERR_FAILED) << UrlResultName(cb->m_result);
    EXPECT_EQ(Text(cb->m_buffer), std::string(10, 's'));
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);
}

TEST(PeerRequestTest, RequestCarriesRangeHeadersCookieAndAgent) {
    testkit::HttpPeer peer("answer");
    auto cb = std::make_shared<NotingCallback>(10000);
    cb->m_range = {0, 1};
    cb->m_headers = {{"X-Test", "one"}};
    cb->m_cookie = {"session", "abc"};
    ASSERT_TRUE(SendRequest(peer.Url("/path?q=1").c_str(), cb));
    EXPECT_EQ(cb->m_result, URL_OK);
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    EXPECT_EQ(head.rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << head;
    // The leading line break ties each name to the start of a line. The cookie entry has no line
    // end, so further text may follow its value.
    for (const char* line : {"\r\nRange: bytes=0-1\r\n", "\r\nX-Test: one\r\n", "\r\nCookie: session=abc",
                             "\r\nUser-Agent: Quillmar Web Client\r\n"}) {
        EXPECT_NE(head.find(line), std::string::npos) << line << " in " << head;
    }
}

TEST(TlsRequestTest, TrustedCaWorksAndUntrustedFails) {
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    testkit::WriteTree(nginx.Root(), {{"data.bin", testkit::PatternBytes(5000)}});

    // The authorities are set for the process and not per request, so the setting has to be in
    // place before each request and must not outlive the test.
    platform::inet::SetCertificateAuthorities(pki.caFile);
    auto ok = std::make_shared<NotingCallback>(10000);
    ASSERT_TRUE(SendRequest(nginx.Url("/data.bin").c_str(), ok));
    EXPECT_EQ(ok->m_result, URL_OK) << UrlResultName(ok->m_result);
    EXPECT_EQ(Text(ok->m_buffer), testkit::PatternBytes(5000));

    platform::inet::SetCertificateAuthorities(pki.otherCaFile);
    auto refused = std::make_shared<NotingCallback>(10000);
    ASSERT_TRUE(SendRequest(nginx.Url("/data.bin").c_str(), refused));
    EXPECT_EQ(refused->m_result, URL_ERR_FAILED) << UrlResultName(refused->m_result);
    // The certificate is rejected before any HTTP is exchanged, so no byte of the body arrives.
    EXPECT_EQ(refused->m_buffer->GetSize(), 0u);
    platform::inet::SetCertificateAuthorities("");
}

// A separate suite gets its own run of the inherited set-up, and with it an nginx started afresh.
class NginxConcurrency : public NginxRequestTest {};

TEST_F(NginxConcurrency, ManySendersAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run; the other
        // names are shared by reference and outlive the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                auto cb = std::make_shared<NotingCallback>(10000);
                // Each thread asks for its own 100 bytes, from 0 to 99 up to 500 to 599. These
                // pieces of the pattern differ, so a body handed to the wrong callback would be
                // noticed.
                cb->m_range = {t * 100, t * 100 + 99};
                if (SendRequest(s_nginx->Url("/data.bin").c_str(), cb) && cb->m_result == URL_OK &&
                    Text(cb->m_buffer) == testkit::PatternBytes(5000).substr(t * 100, 100)) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Six threads with four requests each make 24. The count is taken after the joins, when no
    // thread can still add to it.
    EXPECT_EQ(good.load(), 24);
}

}  // namespace
}  // namespace Quillmar::URL
