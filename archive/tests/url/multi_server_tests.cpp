// Failover across servers, their ranking and statistics, and the deferred closes of the connection cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "archive/url/MultiServer.h"
#include "base/Error.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace Quillmar::URL {
namespace {

using Clock = std::chrono::steady_clock;

TEST(MovingAverageTest, KeepsTheLastSamplesOfItsRing) {
    Util::MovingAverage average(3);
    // With room for three samples, the fourth overwrites the oldest, 1, which gives (4 + 2 + 3) /
    // 3 = 3.
    for (double sample : {1.0, 2.0, 3.0, 4.0}) average.AddSample(sample);
    EXPECT_DOUBLE_EQ(average.Average(), 3.0);  // the ring holds 4, 2, 3
    Util::MovingAverage copy = average;
    // The copy also takes over the write position, so 10 replaces the 2 and the ring becomes 4,
    // 10, 3. The original keeps its own samples.
    copy.AddSample(10.0);
    EXPECT_DOUBLE_EQ(copy.Average(), (4.0 + 10.0 + 3.0) / 3);
    EXPECT_DOUBLE_EQ(average.Average(), 3.0);
    Util::MovingAverage single(0);  // at least one sample is kept
    single.AddSample(5.0);
    single.AddSample(7.0);
    EXPECT_DOUBLE_EQ(single.Average(), 7.0);
}

TEST(ServerScoreTest, FactorsOfLatencyFailuresSlowStartsAndThroughput) {
    ServerInfo fresh(4);
    // A server without samples gets the best score even when others have a known maximum
    // throughput, so a new entry is not ranked behind measured ones.
    EXPECT_EQ(fresh.Score(0, 1000), kBestScore);
    // The doubles are compared exactly, and regrouping the factors could change the last bit. The
    // value is about 146.41.
    EXPECT_EQ(kBestScore, (1.1 - 0.0) * 100 * (1.1 - 0.0) * (1.1 - 0.0) * (1.0 + 0.1));

    struct Case {
        double latencyNs;
        double throughput;
        double failures, slowStarts, attempts;
        double maxThroughput;
        double score;
    } cases[] = {
        {0, 0, 0, 0, 1, 0, (1.1 - 0) * 100 * 1.1 * 1.1 * 1.1},
        {5e9, 0, 0, 0, 1, 0, (1.1 - 1.0) * 100 * 1.1 * 1.1 * 1.1},  // slower than the reference: L = 1
        {5e8, 0, 0, 0, 1, 0, (1.1 - 0.5) * 100 * 1.1 * 1.1 * 1.1},  // half the reference
        {0, 0, 1, 1, 2, 0, (1.1 - 0) * 100 * (1.1 - 0.5) * (1.1 - 0.5) * 1.1},
        {0, 50, 0, 0, 1, 0,
         (1.1 - 0) * 100 * 1.1 * 1.1 * (0.0 + 0.1)},  // a throughput with no maximum: T = 0
        {0, 50, 0, 0, 1, 100, (1.1 - 0) * 100 * 1.1 * 1.1 * (0.5 + 0.1)},
    };
    // The score is (1.1 - L) * 100 * (1.1 - F) * (1.1 - S) * (T + 0.1), where L is latency, F and
    // S the shares of failures and slow starts, and T throughput. The reference of 1000 is in
    // milliseconds, so 5e8 ns give L = 0.5 and a score of 79.86. One failure and one slow start in
    // two attempts give 0.5 each and a score of 43.56.
    for (const Case& c : cases) {
        ServerInfo info(4);
        // A zero in the table means that no sample is added. A missing latency counts as L = 0 and
        // a missing throughput as T = 1, the best value of both.
        if (c.latencyNs) info.m_latency.AddSample(c.latencyNs);
        if (c.throughput) info.m_throughput.AddSample(c.throughput);
        info.m_failures = c.failures;
        info.m_slowStarts = c.slowStarts;
        info.m_attempts = c.attempts;
        EXPECT_DOUBLE_EQ(info.Score(c.maxThroughput, 1000), c.score) << c.latencyNs << " " << c.throughput;
    }
}

// A list held by one reference for the test's scope; lists delete themselves with their last one.
class HeldList {
public:
    // The reference taken here is the one the destructor releases. Pass the list on through get()
    // or by reference, since a copy of this object would call Release without an AddRef of its
    // own.
    HeldList() : m_list(new ServerList) { m_list->AddRef(); }
    ~HeldList() { m_list->Release(); }
    ServerList* operator->() const { return m_list; }
    ServerList& operator*() const { return *m_list; }
    ServerList* get() const { return m_list; }

private:
    ServerList* m_list;
};

std::vector<int> g_draws;
size_t g_draw = 0;
// Stands in for the list's random source and starts over at the end of g_draws, which must not be
// empty because its size is the divisor. Tests set g_draw to 0 so that the next sort begins with
// the first draw.
int NextDraw() { return g_draws[g_draw++ % g_draws.size()]; }

std::vector<std::string> Order(ServerList& list) {
    std::vector<std::string> order;
    for (auto& entry : list.m_entries) order.push_back(entry.m_url);
    return order;
}

TEST(ServerListTest, SortsByScoreTimesRandomFactor) {
    HeldList list;
    list->AddServer("a", "");
    list->AddServer("b", "");
    list->AddServer("c", "");
    list->m_random = NextDraw;
    // All three servers are fresh and score the same, so the factors alone decide the order. The
    // draw is taken modulo 100, which turns 150 into 50.
    g_draws = {10, 150, 99};  // factors 10, 50, 99
    g_draw = 0;
    list->SortServers();
    EXPECT_EQ(Order(*list), (std::vector<std::string>{"c", "b", "a"}));

    g_draws = {0, 1, 2};  // the first in order (c) draws 0 and sorts last
    g_draw = 0;
    // Draws are handed out in the current order of the list, not in the order of adding: c gets 0,
    // b gets 1 and a gets 2.
    list->SortServers();
    EXPECT_EQ(Order(*list), (std::vector<std::string>{"a", "b", "c"}));

    // A held lock leaves the order and the factors alone.
    std::thread holder([&] {
        list->m_lock.Enter();
        // On the present order a, b, c these draws would give the same order again, so the order
        // alone could not reveal a sort. That is why g_draw is checked as well.
        g_draws = {99, 98, 97};
        g_draw = 0;
        // The sort runs on a thread that does not hold the lock, and the join comes before Leave.
        // If SortServers waited for the lock, this would hang; it has to return without sorting.
        std::thread other([&] { list->SortServers(); });
        other.join();
        list->m_lock.Leave();
    });
    holder.join();
    EXPECT_EQ(Order(*list), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(g_draw, 0u);
}

TEST(ServerListTest, FindUntriedServerAndJoinServerUrl) {
    HeldList list;
    for (const char* url : {"A", "B", "C"}) list->AddServer(url, "");
    struct Case {
        std::set<std::string> tried;
        size_t pos;
    } cases[] = {{{}, 0}, {{"A"}, 1}, {{"A", "B"}, 2}, {{"A", "B", "C"}, 0}, {{"B"}, 0}};
    // The position is that of the first entry missing from the tried set: with A tried it is 1,
    // with just B tried it is 0. When all have been tried it is 0 again, so the caller still gets
    // a usable server.
    for (const Case& c : cases) {
        ServerList::Position pos = 0;
        FindUntriedServer(pos, *list, c.tried);
        EXPECT_EQ(pos, c.pos);
    }
    EXPECT_EQ(list->FindServer("B"), 1u);
    // 3 is the number of entries and means not found, so a result has to be checked before it is
    // used as an index.
    EXPECT_EQ(list->FindServer("b"), 3u);  // exact comparison

    const std::pair<std::pair<const char*, const char*>, std::string> joins[] = {
        {{"http://a/b", "/c/d"}, "http://a/b/c/d"},
        {{"http://a/", "c"}, "http://a/c"},
        {{"http://a", "//c\\d"}, "http://a/c/d"},
        {{"base", "\\x"}, "base\\x"},
    };
    // With an http base the two parts meet in exactly one slash, whichever side brings it, and
    // backslashes in the path turn into slashes. The last case has a base without a scheme and
    // keeps its backslash.
    for (const auto& [in, out] : joins) EXPECT_EQ(JoinServerUrl(in.first, in.second), out) << in.first;
    // 4990 and 10 characters make 5000 even before a separator, so the joined text is cut to 4999.
    EXPECT_EQ(JoinServerUrl(std::string(4990, 'a').c_str(), "bcdefghijk").size(), 4999u);
    EXPECT_TRUE(StartsWithHttp("HTTP://x"));
    EXPECT_FALSE(StartsWithHttp("https://x"));
    // Both slashes are part of the prefix, and the case of the letters does not matter.
    EXPECT_FALSE(StartsWithHttp("http:/"));
}

// The caller's callback: a blocking string download that counts what it hears.
std::shared_ptr<HttpCallback> Caller(uint32_t timeoutMs = 10000) {
    // The buffer is a StringBuffer made anew for each caller; Body relies on that type when it
    // casts back.
    auto cb = MakeGetCallback(timeoutMs, std::make_shared<StringBuffer>());
    cb->m_accessType = 1;
    return cb;
}

std::string Body(const std::shared_ptr<HttpCallback>& cb) {
    auto* buffer = static_cast<StringBuffer*>(cb->m_buffer.get());
    return std::string(buffer->m_data.data(), buffer->m_data.size());
}

// An attempt passes its end on to the caller before it updates the statistics: wait for them.
template <typename Pred>
bool Eventually(ServerList& list, Pred pred) {
    // Gives up after 500 rounds of 10 ms, about 5 s. The guard sits in an inner block so that the
    // lock is free during the sleep; otherwise the attempt could hardly get in to write the
    // statistics waited for. The predicate runs under the lock and must not wait for another
    // thread that needs it.
    for (int i = 0; i < 500; ++i) {
        {
            Lock::SectionGuard guard(list.m_lock);
            if (pred()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The URL must be in the list, spelled as it was added, because FindServer answers with the number
// of entries for an unknown one. The reference belongs to a place in m_entries, and a sort may put
// another server there.
ServerInfo& Info(ServerList& list, const std::string& url) {
    return list.m_entries[list.FindServer(url.c_str())].m_info;
}

TEST(FailoverTest, SilentFirstServerIsGivenUpAfterASecond) {
    testkit::HttpPeer silent("silent");
    testkit::NginxPeer nginx;
    testkit::HttpPeer third("answer");
    testkit::WriteTree(nginx.Root(), {{"cdn/data.bin", testkit::PatternBytes(5000)}});

    ServerList* list = new ServerList;
    list->AddRef();
    list->m_random = NextDraw;
    // For three fresh servers these factors give the order a, b, c: the silent one first, nginx
    // second, and the one that must stay unused last.
    g_draws = {99, 50, 10};
    g_draw = 0;
    const std::string a = silent.Url("/cdn"), b = nginx.Url("/cdn/"), c = third.Url("/cdn");
    list->AddServer(a, "");
    list->AddServer(b, "");
    list->AddServer(c, "");

    auto cb = Caller();
    const auto start = Clock::now();
    // The caller's callback is blocking, so its result and body can be read as soon as Download
    // returns.
    ASSERT_TRUE(Download(list, "data.bin", cb));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(cb->m_result, URL_OK) << UrlResultName(cb->m_result);
    EXPECT_EQ(Body(cb), testkit::PatternBytes(5000));
    // The lower bound leaves 50 ms of slack for timers around the one-second wait. The upper bound
    // lies well under the caller's own timeout of 10 s, so passing it shows that failover ended
    // the wait and not the request timeout.
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 5000);

    EXPECT_TRUE(Eventually(*list, [&] { return Info(*list, b).m_throughput.Count() == 1; }));
    {
        // The attempt on the silent server may still be running on another thread, so the numbers
        // are read under the list's lock.
        Lock::SectionGuard guard(list->m_lock);
        EXPECT_EQ(Info(*list, a).m_attempts, 1);
        // Giving up on a server counts as a slow start and not as a failure. The two enter the
        // score as separate factors.
        EXPECT_EQ(Info(*list, a).m_slowStarts, 1);
        EXPECT_EQ(Info(*list, a).m_failures, 0);
        EXPECT_EQ(Info(*list, b).m_attempts, 1);
        EXPECT_EQ(Info(*list, b).m_slowStarts, 0);
        EXPECT_EQ(Info(*list, b).m_latency.Count(), 1);
        EXPECT_EQ(Info(*list, b).m_throughput.Count(), 1);
        EXPECT_GT(list->m_maxThroughput, 0);
        // Only b delivered a body, so the maximum of the list is b's own peak.
        EXPECT_EQ(list->m_maxThroughput, Info(*list, b).m_peakThroughput);
        EXPECT_EQ(Info(*list, c).m_attempts, 0);
        EXPECT_EQ(list->m_tried, (std::set<std::string>{a, b}));
    }
    EXPECT_TRUE(third.Requests().empty());
    // The silent server's attempt keeps the list alive until its request ends.
    list->Release();
}

TEST(FailoverTest, AnsweringServerEndsTheCallEvenWithAnError) {
    testkit::NginxPeer nginx;
    testkit::HttpPeer second("answer");
    HeldList list;
    list->m_random = NextDraw;
    g_draws = {99, 10};
    g_draw = 0;
    list->AddServer(nginx.Url("/"), "");
    list->AddServer(second.Url("/"), "");

    auto cb = Caller();
    // A 404 is an answer, so the second server is not asked. Download returns true because a
    // request was carried out; how it ended is in m_result.
    ASSERT_TRUE(Download(list.get(), "/missing.bin", cb));
    EXPECT_EQ(cb->m_result, URL_ERR_NOT_FOUND);
    EXPECT_EQ(cb->m_statusCode, 404u);
    EXPECT_TRUE(Eventually(*list, [&] { return list->m_entries[0].m_info.m_failures == 1; }));
    EXPECT_TRUE(second.Requests().empty());

    // The next call of the same transfer starts on the server not yet tried.
    g_draw = 0;
    // The tried set is kept in the list and not in the callback, so this new callback still skips
    // nginx, which the first call tried.
    auto retry = Caller();
    ASSERT_TRUE(Download(list.get(), "/missing.bin", retry));
    EXPECT_EQ(retry->m_result, URL_OK);
    EXPECT_EQ(second.Requests().size(), 1u);
    // The set ends with the transfer by this call. Without it, the next transfer on the same list
    // would treat both servers as tried already.
    list->ClearTried();
    EXPECT_TRUE(list->m_tried.empty());
}

TEST(FailoverTest, HostHeaderAndTheDirectRoad) {
    testkit::HttpPeer server("answer");
    testkit::HttpPeer direct("answer");
    HeldList list;
    list->AddServer(server.Url("/base"), "cdn.example");

    auto cb = Caller();
    // The list entry has a host name of its own, and it replaces the caller's Host header. The
    // other headers of the caller go out unchanged.
    cb->m_headers = {{"Host", "inner.example"}, {"X-Inner", "1"}};
    ASSERT_TRUE(Download(list.get(), "file", cb));
    EXPECT_EQ(cb->m_result, URL_OK);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 can match just at the start, so this checks the request line itself,
    // with base and name joined by a slash.
    EXPECT_EQ(requests[0].rfind("GET /base/file HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nHost: cdn.example\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\r\nX-Inner: 1\r\n"), std::string::npos);

    // "http://" in any case goes straight to the URL, and so does anything while the list is empty.
    std::string url = direct.Url("/straight");
    url.replace(0, 4, "HTTP");
    auto straight = Caller();
    ASSERT_TRUE(Download(list.get(), url.c_str(), straight));
    EXPECT_EQ(straight->m_result, URL_OK);
    HeldList empty;
    ASSERT_TRUE(Download(empty.get(), direct.Url("/empty").c_str(), Caller()));
    ASSERT_TRUE(Download(nullptr, direct.Url("/none").c_str(), Caller()));
    EXPECT_EQ(direct.Requests().size(), 3u);
    EXPECT_EQ(server.Requests().size(), 1u);
    // The direct downloads leave the statistics alone: the count is still the one attempt made
    // through the list.
    EXPECT_EQ(list->m_entries[0].m_info.m_attempts, 1);
}

TEST(FailoverTest, GivenUpAttemptNoLongerReachesTheCaller) {
    HeldList list;
    list->AddServer("http://127.0.0.1:1/", "");
    auto cb = Caller();
    // No request is sent in this test. The notifications are called by hand, in the order a
    // request would produce them, which fixes the timing of the wait against the response.
    auto attempt = std::make_shared<MultiServerCallback>(cb, "http://127.0.0.1:1/", "", list.get());
    // The attempt does not block even though the caller does; the waiting is done in
    // WaitForFirstResponse, which can end early and move on to the next server.
    EXPECT_FALSE(attempt->IsBlocking());
    // True means that no response came within the 10 ms and the attempt is given up. From here on
    // it is cut off from the caller.
    EXPECT_TRUE(attempt->WaitForFirstResponse(10));
    EXPECT_EQ(list->m_entries[0].m_info.m_slowStarts, 1);
    EXPECT_FALSE(attempt->OnData("abc", 3));  // the request then ends with URL_ERR_WRITE
    attempt->OnComplete(URL_ERR_WRITE);
    // The caller must stay open, because the next server's attempt is to complete it. The given-up
    // attempt records the result for itself alone.
    EXPECT_FALSE(cb->m_completed);
    EXPECT_EQ(list->m_entries[0].m_info.m_failures, 0);
    EXPECT_EQ(attempt->m_result, URL_ERR_WRITE);

    // A response after the wait ended keeps the caller.
    auto late = std::make_shared<MultiServerCallback>(cb, "http://127.0.0.1:1/", "", list.get());
    late->OnReceivingResponse();
    // The response was noted before the wait began, so the wait reports false, the attempt keeps
    // its caller, and the completion below is passed on.
    EXPECT_FALSE(late->WaitForFirstResponse(10));
    late->OnComplete(URL_ERR_CONNECT);
    EXPECT_TRUE(cb->m_completed);
    EXPECT_EQ(cb->m_result, URL_ERR_CONNECT);
    // The first attempt on this entry was given up and left the count at 0, so the 1 comes from
    // this attempt, which still had its caller when it failed.
    EXPECT_EQ(list->m_entries[0].m_info.m_failures, 1);
    EXPECT_EQ(list->m_entries[0].m_info.m_latency.Count(), 1);
}

TEST(FailoverConcurrency, CallersShareOneList) {
    testkit::NginxPeer nginx;
    const std::string body = testkit::PatternBytes(3000);
    testkit::WriteTree(nginx.Root(), {{"a/f.bin", body}, {"b/f.bin", body}});
    HeldList list;
    // Both entries lead to the same nginx and hold the same bytes, so the body can be checked
    // without knowing which entry served it.
    list->AddServer(nginx.Url("/a"), "");
    list->AddServer(nginx.Url("/b"), "");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto cb = Caller();
                if (Download(list.get(), "f.bin", cb) && cb->m_result == URL_OK && Body(cb) == body) ++good;
                // The tried set is shared by all four threads, so this also clears what the others
                // have noted. The transfers have to cope with that.
                list->ClearTried();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 20);
    Lock::SectionGuard guard(list->m_lock);
    // How the calls split between the entries depends on the random factors, so the sum is
    // checked. Four threads with five downloads give 20, which means one attempt per download and
    // no failover.
    EXPECT_EQ(list->m_entries[0].m_info.m_attempts + list->m_entries[1].m_info.m_attempts, 20);
}

// A clock that moves only when the test moves it. It is atomic because the flusher thread reads it
// while the test thread advances it.
std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

TEST(ConnectionCacheTest, RecordsAreClosedOnceAndFreedAfterTheirAge) {
    ConnectionCache cache;
    cache.m_now = FakeNow;
    g_now = 1000;
    // A real handle is needed here: the flush must be able to close it, and the second close at
    // the end must then fail.
    platform::inet::Handle session =
        platform::inet::Open("test", platform::inet::ACCESS_DIRECT, platform::inet::FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    auto* open = new CachedConnection;
    open->m_handle = session;
    auto* empty = new CachedConnection;
    auto* other = new CachedConnection;
    // This value was not opened by the test. It gives the record a handle that differs from the
    // flushed one, and its record has to stay in the cache.
    other->m_handle = reinterpret_cast<platform::inet::Handle>(uintptr_t(0x1000));
    cache.m_connections[{80, "a"}] = {empty, open};
    cache.m_connections[{80, "b"}] = {other};

    // Only the records of the handle move to the close list; the empty one is freed on the way.
    std::thread flusher([&] { cache.Flush(session); });
    // The flush waits for the record's age: advance the clock once it has closed the handle.
    auto closed = [&] {
        // The flusher changes the record's state on its own thread, so it is read under the
        // cache's lock.
        Lock::SectionGuard guard(cache.m_lock);
        return open->m_state == CachedConnection::kClosed;  // freed only once the clock moves on
    };
    for (int i = 0; i < 1000 && !closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The age must exceed the limit, hence the extra nanosecond. Until this line the clock stands
    // still, which keeps the record alive while closed() looks at it.
    g_now += ConnectionCache::kCloseAgeNs + 1;
    flusher.join();
    EXPECT_TRUE(cache.m_closeList.empty());
    EXPECT_TRUE((cache.m_connections[{80, "a"}].empty()));
    EXPECT_EQ((cache.m_connections[{80, "b"}].size()), 1u);
    EXPECT_FALSE(platform::inet::CloseHandle(session));  // closed by the flush already

    // A handle that will not close leaves the error record; the record is still freed in due course.
    auto* stale = new CachedConnection;
    stale->m_handle = reinterpret_cast<platform::inet::Handle>(uintptr_t(0x2000));
    // The record goes straight into the close list, without Flush, so that each pass of
    // ProcessCloseList can be stepped by hand.
    cache.m_closeList.push_back(stale);
    g_now = 5000;
    // True means that records are still waiting. This pass tries the close at time 5000, and the
    // age is counted from there, although the close failed.
    EXPECT_TRUE(cache.ProcessCloseList());
    ASSERT_NE(Error::GetRecords(), nullptr);
    EXPECT_EQ(Error::GetRecords()->m_category, Error::CATEGORY_URL_CLIENT);
    EXPECT_EQ(Error::GetRecords()->m_code, 3);
    EXPECT_STREQ(Error::GetRecords()->m_message, "InternetCloseHandle error: 6\n");
    g_now += ConnectionCache::kCloseAgeNs;  // exactly 50 ms: not yet
    EXPECT_TRUE(cache.ProcessCloseList());
    g_now += 1;
    // One nanosecond past the limit the record is freed, the list is empty and the result turns
    // false.
    EXPECT_FALSE(cache.ProcessCloseList());
}

TEST(ClientStateTest, BuiltAtStartUp) {
    ClientState& state = GetClientState();
    EXPECT_GT(state.m_startTime, 0);
    for (uint64_t counter : state.m_counters) EXPECT_EQ(counter, 0u);
    for (uint8_t byte : state.m_table) EXPECT_EQ(byte, 0u);
    // No shared cache has been set up; the cache test above works on a local object of its own.
    EXPECT_EQ(GetConnectionCache(), nullptr);
}

}  // namespace
}  // namespace Quillmar::URL
