// The fetcher's parts on their own: request heads, pipelining bounds, hosts and their counters, the
// scheduler's choices and the connect time-out, on a network that nothing drives and a fake clock.
#include <gtest/gtest.h>

#include <cstring>

#include "fetcher_test_util.h"
#include "testkit/testkit.h"
#include "vtltest/diag_capture.h"

using namespace vtl;
using fetchtest::RecordingSink;

namespace {

// A network connection that only counts what is asked of it.
class FakeConnection : public NetworkConnection {
public:
    explicit FakeConnection(const NetAddress& address) : NetworkConnection(address, "fake") {}
    // Connect, Recv and Send drop their actions, so nothing completes on its own. A test that
    // needs a completion has to call the fetcher connection's handler itself, as the timed-out
    // connect test does with OnConnectDone.
    void Connect(NetError*, Action&&) override {}
    void Recv(void*, uint32_t*, NetError*, Action&&) override {}
    void Send(const void*, uint32_t*, NetError*, Action&&) override {}
    NetError ShutdownRead() override { return NET_OK; }
    NetError ShutdownWrite() override { return NET_OK; }
    NetError Shutdown() override { return NET_OK; }
    NetError Close() override {
        ++closes;
        return NET_OK;
    }
    // Tells a real close of the network connection apart from a fetcher connection that is merely
    // marked as closing.
    int closes = 0;
};

// A fetcher on a network that is never driven: passes and updates run on the test's thread.
struct FetcherParts : ::testing::Test {
    std::shared_ptr<Network> network;
    std::shared_ptr<HTTPFetcherImpl> fetcher;
    // Nanoseconds, starting at 100 s, so that moments in the past can be made by subtraction: idle
    // for 0.2 s means last used at 99.8 s. No test advances it, which keeps the comparisons with
    // time-outs exact to the nanosecond. It is a shared pointer because the clock function
    // captures its own copy.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(100'000'000'000);
    RecordingSink sink;  // declared before the records, so it outlives them
    // Keeps what Request() made alive until TearDown, so a request that has left its host's or
    // connection's list can still be checked. The size also supplies the next request id.
    std::vector<std::shared_ptr<HTTPFetcherRequest>> records;
    // Tests add small numbers to this port to get separate hosts, since the address is part of
    // what identifies one.
    uint16_t port = testkit::FreePort();

    void SetUp() override {
        StandardNetwork::Params netParams;
        netParams.clock = [now = now] { return now->load(); };
        ASSERT_EQ(StandardNetwork::Create(&network, netParams), NET_OK);
        HTTPFetcher::Params params;
        params.network = network.get();
        // Network and fetcher read the same clock, so times taken by either can be compared.
        params.clock = netParams.clock;
        params.statFile = nullptr;
        fetcher = std::make_shared<HTTPFetcherImpl>(params, std::weak_ptr<HTTPFetcher>());
    }
    // A busy connection lists its requests while each of them points back at it through m_conn.
    // Both directions are cut by hand, because these requests never finish and so would not leave
    // the lists themselves. The order after that matters too: fetcher first, then the network it
    // runs on, then the records, all while the sink they report to still exists.
    void TearDown() override {
        for (auto& host : fetcher->m_hosts) {
            for (auto& connection : host->connections) {
                for (auto& request : connection->m_recvList) request->m_conn.reset();
                connection->m_sendList.clear();
                connection->m_recvList.clear();
            }
        }
        fetcher.reset();
        network->Stop();
        records.clear();
    }

    NetAddress Address(uint16_t p) { return MakeInet4Address(127, 0, 0, 1, p); }
    // The URL is the same for each call, so the port and the proxy flag alone decide whether a new
    // host is made. Asking again for the same pair returns the existing host.
    HTTPFetcherHost* AddHost(uint16_t p, bool proxy = false) {
        return fetcher->FindOrCreateHost(Address(p), URL("http://127.0.0.1/"), proxy);
    }
    // Makes a request from offset 0 without queueing it anywhere; the caller decides which list it
    // goes on. Ids start at 1 and grow with the records. A size of UINT64_MAX means an open end.
    std::shared_ptr<HTTPFetcherRequest> Request(uint64_t size, int32_t priority = 0) {
        FetchRequest request = fetchtest::Get("http://127.0.0.1/x", 0, size);
        request.priority = priority;
        auto record = fetcher->m_requests->Create(records.size() + 1, fetcher, network, request, &sink,
                                                  sink.result, Action());
        records.push_back(record);
        return record;
    }
    // Queues directly on the host, bypassing Fetch, so no scheduling happens until the test asks
    // for it.
    void Wait(HTTPFetcherHost* host, int count, int32_t priority = 0) {
        for (int i = 0; i < count; ++i) host->requests.push_back(Request(100, priority));
    }
    // An established connection, idle since `idle` ns, carrying `busy` requests of unknown size.
    HTTPFetcherConnection* AddConnection(HTTPFetcherHost* host, int64_t idle, int busy = 0) {
        qmr::intrusive_ptr<HTTPFetcherConnection> connection(
            new HTTPFetcherConnection(host, fetcher, network));
        connection->m_lastUsed = now->load() - idle;
        for (int i = 0; i < busy; ++i) {
            // The open end matters: it makes the pending bytes UINT64_MAX, so a busy connection
            // cannot qualify for pipelining and the scheduler has to consider a new one.
            auto request = Request(UINT64_MAX);
            request->m_conn = connection;
            connection->m_recvList.push_back(request);
        }
        host->connections.push_back(connection);
        // The host's list owns the connection. The returned pointer is good only until a scheduler
        // pass drops it, so tests that expect a drop look at the list instead.
        return connection.get();
    }
    // Counts the connections still being set up, which is how tests tell a newly started one from
    // those made by AddConnection.
    static size_t Connecting(const HTTPFetcherHost* host) {
        size_t n = 0;
        for (const auto& connection : host->connections) n += connection->m_connecting;
        return n;
    }
};

std::string HeadText(const HTTPFetcherRequest& request, bool keepAlive = true) {
    HTTPRequestHeader head;
    request.BuildHead(head, keepAlive);
    return std::string(head.Data(), head.Size());
}

}  // namespace

TEST_F(FetcherParts, RequestHeads) {
    // The range end is inclusive: offset 0 and size 10 give bytes=0-9, while offset 100 with an
    // open size gives bytes=100-. A whole GET has no Range line, and a size request becomes a HEAD
    // without one even when offset and size are set. With no-cache, offset and size also go into
    // the query, after ? or, if the URL already has a query, after &. A proxy gets the absolute
    // URL, stripped of user and password.
    struct Case {
        FetchRequestType type;
        const char* url;
        uint64_t offset, size;
        uint32_t flags;
        bool keepAlive;
        const char* head;
    } cases[] = {
        {FETCH_REQ_GET, "http://h:8080/a/b?c=1", 0, UINT64_MAX, 0, true,
         "GET /a/b?c=1 HTTP/1.1\r\nHost: h:8080\r\nConnection: keep-alive\r\n\r\n"},
        {FETCH_REQ_GET, "http://h/f", 100, UINT64_MAX, 0, true,
         "GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=100-\r\nConnection: keep-alive\r\n\r\n"},
        {FETCH_REQ_GET, "http://h/f", 0, 10, 0, false,
         "GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n"},
        {FETCH_REQ_SIZE, "http://h/f", 5, 10, 0, true,
         "HEAD /f HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
        {FETCH_REQ_GET, "http://h/f?a=1", 5, 10, FETCH_FLAG_NO_CACHE | FETCH_FLAG_TIER_TWO, true,
         "GET /f?a=1&offset=5&size=10 HTTP/1.1\r\nHost: h\r\nRange: bytes=5-14\r\nConnection: keep-alive\r\n"
         "Cache-Control: max-age=0, no-cache\r\n\r\n"},
        {FETCH_REQ_GET, "http://h/f", 0, UINT64_MAX, FETCH_FLAG_NO_CACHE, true,
         "GET /f?offset=0&size=18446744073709551615 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n"
         "Cache-Control: max-age=0, no-cache\r\n\r\n"},
        {FETCH_REQ_GET, "http://user:secret@h:81/f?q", 0, UINT64_MAX, FETCH_FLAG_PROXY, true,
         "GET http://h:81/f?q HTTP/1.1\r\nHost: h:81\r\nConnection: keep-alive\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        FetchRequest request = fetchtest::Get(c.url, c.offset, c.size);
        request.type = c.type;
        request.flags = c.flags;
        // The record is made directly and not queued, so id 1 can serve each case in turn.
        auto record = fetcher->m_requests->Create(1, fetcher, network, request, &sink, sink.result, Action());
        EXPECT_EQ(HeadText(*record, c.keepAlive), c.head);
        // Built again (a requeue), the head is the same: the no-cache query never grows.
        EXPECT_EQ(HeadText(*record, c.keepAlive), c.head);
    }
}

TEST_F(FetcherParts, PendingBytesBoundsPipelining) {
    HTTPFetcherHost* host = AddHost(port);
    HTTPFetcherConnection* connection = AddConnection(host, 0);
    EXPECT_EQ(host->FindIdleConnection(3, 4096), connection);  // an idle connection always qualifies
    // The second request has size 0, to show that an empty one still takes up room in the
    // pipeline.
    for (uint64_t size : {100, 0}) {
        auto request = Request(size);
        request->m_conn = qmr::intrusive_ptr(connection);
        connection->m_recvList.push_back(request);
    }
    EXPECT_EQ(connection->PendingBytes(4096), 101u);  // a request of no bytes counts as one
    EXPECT_EQ(connection->PendingBytes(50), 100u);    // stops once the limit is reached
    // Two requests are below the limit of 3 and 101 bytes below 4096, so the connection still
    // qualifies. The next two checks tighten one limit at a time; in the second, 100 pending bytes
    // already reach the limit of 100.
    EXPECT_EQ(host->FindIdleConnection(3, 4096), connection);
    EXPECT_EQ(host->FindIdleConnection(1, 4096), nullptr);  // too many requests already
    EXPECT_EQ(host->FindIdleConnection(3, 100), nullptr);   // too many bytes still due

    // A started body counts what is left of it; an open end never takes another request.
    auto& started = connection->m_recvList.front();
    // With the body at 60 and its exclusive end at 100, 40 bytes are left. The empty request adds
    // one, hence 41 instead of 101.
    started->m_hasContentRange = true;
    started->m_contentOffset = 60;
    started->m_contentEnd = 100;
    EXPECT_EQ(connection->PendingBytes(4096), 41u);
    auto open = Request(UINT64_MAX);
    open->m_conn = qmr::intrusive_ptr(connection);
    // This one goes on the send list, so the check also shows that requests whose head is not yet
    // sent are counted with those being received.
    connection->m_sendList.push_back(open);
    EXPECT_EQ(connection->PendingBytes(4096), UINT64_MAX);
    EXPECT_EQ(host->FindIdleConnection(3, 4096), nullptr);
    // TearDown resets m_conn only for requests on receive lists, so this one is detached here.
    open->m_conn.reset();
    connection->m_sendList.clear();
}

TEST(EmbeddedVector, GrowsByHalfAndKeepsItsContent) {
    qmr::embedded_vector<uint8_t, 2048> buffer;
    EXPECT_EQ(buffer.capacity(), 2048u);
    // Filling the initial capacity exactly must not grow the buffer. One element more does, to
    // 2048 + 1024 = 3072. For 10000, half as much again would be only 4608, so the requested size
    // is taken instead.
    buffer.resize(2048);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
    buffer.resize(2049);
    EXPECT_EQ(buffer.capacity(), 3072u);
    buffer.resize(10000);
    EXPECT_EQ(buffer.capacity(), 10000u);
    // Only the first 2048 elements were written by the test, and they have to survive both moves
    // to a larger buffer. The values repeat every 256, as the cast keeps the low byte.
    for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(i));
    // Erasing from the front shifts the rest down, so the value once at index 2 is now first.
    buffer.erase(buffer.begin(), buffer.begin() + 2);
    EXPECT_EQ(buffer.size(), 9998u);
    EXPECT_EQ(buffer[0], 2);
}

TEST_F(FetcherParts, HostsAreSharedByAddressProxyAndName) {
    HTTPFetcherHost* origin = fetcher->FindOrCreateHost(Address(port), URL("http://a.example/x"), false);
    // Names compare without regard to case and the path plays no part, so this finds the first
    // host again. The three lookups after it differ in proxy flag, name and port in turn, which
    // makes four hosts in total.
    EXPECT_EQ(fetcher->FindOrCreateHost(Address(port), URL("http://A.Example/y"), false), origin);
    EXPECT_NE(fetcher->FindOrCreateHost(Address(port), URL("http://a.example/x"), true), origin);
    EXPECT_NE(fetcher->FindOrCreateHost(Address(port), URL("http://b.example/x"), false), origin);
    EXPECT_NE(fetcher->FindOrCreateHost(Address(port + 1), URL("http://a.example/x"), false), origin);
    EXPECT_EQ(fetcher->m_hosts.size(), 4u);
    EXPECT_EQ(origin->url.ToString(), "//a.example");  // the host part only
}

TEST_F(FetcherParts, StatusCountsReachThePerformanceEvent) {
    vtltest::DiagCapture events("analytic");
    {
        // The host is made outside the fetcher's list, so these two pointers are its owners and
        // the end of the block releases it. The connection is declared second and therefore goes
        // first, while the host it was given as a plain pointer still exists. The event is looked
        // for only after that.
        qmr::intrusive_ptr<HTTPFetcherHost> host(new HTTPFetcherHost(Address(port), URL("http://h/"), false));
        qmr::intrusive_ptr<HTTPFetcherConnection> connection(
            new HTTPFetcherConnection(host.get(), fetcher, network));
        for (uint32_t status : {200u, 200u, 206u, 0u, 301u, 403u, 404u, 404u, 416u, 503u, 599u})
            connection->CountStatus(status);
    }
    auto lines = events.Matching("|summary=performance");
    ASSERT_EQ(lines.size(), 1u);
    // 404 has a counter of its own and is left out of num4xx: 403 and 416 make 2, and the two 404s
    // make the other 2. 301 gives num3xx=1, and 503 with 599 give num5xx=2. The statuses 0, 200
    // and 206 appear in none of these.
    const std::string expected = "|summary=performance|hostip=127.0.0.1:" + std::to_string(port) +
                                 "|num3xx=1|num4xx=2|num404=2|num5xx=2";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

TEST_F(FetcherParts, SchedulerWorkedExample) {
    // A: 3 waiting, one connection busy with 4 requests; B: 5 waiting, none; C: nothing waiting, two idle
    // connections used 0.2 s ago.
    HTTPFetcherHost* a = AddHost(port);
    HTTPFetcherHost* b = AddHost(port + 1);
    HTTPFetcherHost* c = AddHost(port + 2);
    Wait(a, 3);
    // The four open-ended requests keep this connection from taking any of the three that wait.
    AddConnection(a, 0, 4);
    Wait(b, 5);
    AddConnection(c, 200'000'000);
    AddConnection(c, 200'000'000);
    // The total stays at three: C's two idle connections go, and A and B gain one each. Five
    // waiting requests still bring B only a single new connection in this pass.
    fetcher->ScheduleConnections();
    EXPECT_EQ(c->connections.size(), 0u);  // dropped to make room
    EXPECT_EQ(b->connections.size(), 1u);
    EXPECT_EQ(Connecting(b), 1u);
    // The attempt is counted for B, which had no connection at all, but not for A, which already
    // had one.
    EXPECT_EQ(b->connectAttempts, 1u);
    EXPECT_EQ(a->connections.size(), 2u);
    EXPECT_EQ(Connecting(a), 1u);
    EXPECT_EQ(a->connectAttempts, 0u);
    fetcher->AssignRequests();  // nothing is usable yet
    EXPECT_EQ(a->requests.size(), 3u);
    EXPECT_EQ(b->requests.size(), 5u);
}

TEST_F(FetcherParts, SchedulerDropsConnectionsIdleLongerThanTheReuseTimeout) {
    HTTPFetcherHost* host = AddHost(port);
    const int64_t timeout = fetcher->m_params.reuseTimeout;
    // Idle for exactly the time-out is still allowed; one nanosecond more is too long. The pair
    // pins the comparison as strictly greater.
    HTTPFetcherConnection* exact = AddConnection(host, timeout);
    AddConnection(host, timeout + 1);
    // Both over age and marked as closing, yet it still carries a request, which would be lost
    // with it.
    HTTPFetcherConnection* closingBusy = AddConnection(host, timeout + 1, 1);
    closingBusy->m_closing = true;
    fetcher->ScheduleConnections();
    ASSERT_EQ(host->connections.size(), 2u);  // the busy closing one stays until it is empty
    EXPECT_EQ(host->connections.front().get(), exact);
    EXPECT_EQ(host->connections.back().get(), closingBusy);
}

TEST_F(FetcherParts, SchedulerChoosesHosts) {
    // A priority request gets a connection beyond the host's limit.
    {
        HTTPFetcherHost* host = AddHost(port);
        AddConnection(host, 0, 1);
        AddConnection(host, 0, 1);
        // Priority 1 instead of the default 0 is what sets this request apart. Both existing
        // connections are busy with open-ended requests, so it cannot be pipelined either.
        Wait(host, 1, 1);
        fetcher->m_params.maxConnections = 0;
        fetcher->ScheduleConnections();
        EXPECT_EQ(host->connections.size(), 3u);
        EXPECT_EQ(Connecting(host), 1u);
    }
    // Equal numbers of waiting requests: the first host wins when there is room for one.
    {
        // The blocks share one fetcher, so the host from the first block is still there with its
        // three connections. New ports keep the hosts below separate from it.
        fetcher->m_params.maxConnections = 1;
        HTTPFetcherHost* first = AddHost(port + 1);
        HTTPFetcherHost* second = AddHost(port + 2);
        Wait(first, 2);
        Wait(second, 2);
        fetcher->ScheduleConnections();
        EXPECT_EQ(first->connections.size(), 1u);
        EXPECT_EQ(second->connections.size(), 0u);
    }
}

TEST_F(FetcherParts, SchedulerFreesOneIdleSlotPerNeedyHost) {
    std::vector<HTTPFetcherHost*> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(AddHost(port + 1 + i));
        // Idle for only 1000 ns, so any that disappear were given up for another host and not for
        // their age.
        AddConnection(idle.back(), 1000);
        AddConnection(idle.back(), 1000);
    }
    // Added last although its port is the lowest. Four requests wait, but the pass frees one slot
    // and opens one connection: ten idle connections become nine, plus the new one.
    HTTPFetcherHost* needy = AddHost(port);
    Wait(needy, 4);
    fetcher->ScheduleConnections();
    size_t left = 0;
    for (auto* host : idle) left += host->connections.size();
    EXPECT_EQ(left, 9u);
    EXPECT_EQ(idle[0]->connections.size(), 1u);  // the first in order gave its connection up
    EXPECT_EQ(needy->connections.size(), 1u);
    // A host with a usable connection gets no new one, however many requests wait.
    HTTPFetcherHost* served = AddHost(port + 10);
    // Last used right now and without requests, so it is usable at once and can take waiting
    // requests without a further connect.
    AddConnection(served, 0);
    Wait(served, 20);
    fetcher->ScheduleConnections();
    EXPECT_EQ(served->connections.size(), 1u);
}

TEST_F(FetcherParts, ConnectTimeoutClosesOnlyConnectsThatLastedLonger) {
    HTTPFetcherHost* host = AddHost(port);
    const int64_t timeout = fetcher->m_params.connectTimeout;
    std::vector<std::shared_ptr<FakeConnection>> fakes;
    // The first has lasted exactly the time-out and must survive; the second is one nanosecond
    // over and must be closed.
    for (int64_t elapsed : {timeout, timeout + 1}) {
        HTTPFetcherConnection* connection = AddConnection(host, 0);
        fakes.push_back(std::make_shared<FakeConnection>(host->address));
        connection->m_conn = fakes.back();
        // AddConnection makes an established connection. Setting this flag and the start time,
        // with a fake underneath, turns it into one whose connect is still under way.
        connection->m_connecting = true;
        connection->m_connectStart = now->load() - elapsed;
    }
    fetcher->Update();
    EXPECT_EQ(fakes[0]->closes, 0);
    EXPECT_EQ(fakes[1]->closes, 1);
}

TEST_F(FetcherParts, TimedOutConnectFailsItsRequestsAsANetworkError) {
    HTTPFetcherHost* host = AddHost(port);
    host->connectAttempts = fetcher->m_params.maxConnectAttempts;  // the last attempt: failures end requests
    Wait(host, 1);
    HTTPFetcherConnection* connection = AddConnection(host, 0);
    connection->m_conn = std::make_shared<FakeConnection>(host->address);
    connection->m_connecting = true;
    // One nanosecond past the limit, the smallest age that Update treats as timed out.
    connection->m_connectStart = now->load() - fetcher->m_params.connectTimeout - 1;
    fetcher->Update();
    // The close completes the connect as canceled; the waiting request must see a failed attempt.
    connection->OnConnectDone(NET_CANCELED);
    EXPECT_EQ(sink.Snapshot().end, FETCH_ERR_NETWORK);
}

TEST(HttpFetcherIds, FetchIdsAreSharedByAllFetchersAndInitComesFirst) {
    // Each has a fetcher of its own, which is what makes the consecutive ids below meaningful: the
    // counter cannot belong to one fetcher.
    fetchtest::FetcherThread one, two;
    RecordingSink first, second;
    uint64_t a = 0, b = 0;
    std::vector<std::string> before;
    // The locals are captured by reference and read straight afterwards, so the test relies on Run
    // returning only once the lambda is done.
    one.Run([&] {
        // The URL has no host, so the fetch is bound to fail, yet Fetch still hands out a non-zero
        // id. The error arrives through the sink, after init.
        a = one.Fetcher().Fetch(fetchtest::Get("/no-host"), &first, first.result,
                                Action([&] { first.Completed(first.result); }));
        before = first.Snapshot().events;  // what the sink saw before Fetch returned
    });
    two.Run([&] {
        b = two.Fetcher().Fetch(fetchtest::Get("/no-host"), &second, second.result,
                                Action([&] { second.Completed(second.result); }));
    });
    EXPECT_NE(a, 0u);
    // Holds only while nothing else in the process starts a fetch between the two calls.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(before, std::vector<std::string>{"init"});
    EXPECT_EQ(first.Wait().end, FETCH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(second.Wait().end, FETCH_ERR_INVALID_ARGUMENT);
}

TEST_F(FetcherParts, RedirectTargets) {
    // A target needs an absolute URL with the scheme of the request. Location works under 301 and
    // 307 with its name in any case, whereas 308 is not followed. Refresh counts even on a 200,
    // but only with url and an equals sign: blanks around the sign are accepted, a missing sign or
    // a bare delay gives no redirect.
    struct Case {
        const char* requestUrl;
        const char* head;
        const char* target;  // null: no redirect
    } cases[] = {
        {"http://a/x", "HTTP/1.1 301 Moved\r\nLocation: http://b:81/y?q\r\nContent-Length: 0\r\n\r\n",
         "http://b:81/y?q"},
        {"http://a/x", "HTTP/1.1 307 Temporary\r\nlocation: http://b/y\r\nContent-Length: 0\r\n\r\n",
         "http://b/y"},
        {"http://a/x", "HTTP/1.1 302 Found\r\nLocation: /relative\r\nContent-Length: 0\r\n\r\n", nullptr},
        {"http://a/x", "HTTP/1.1 308 Permanent\r\nLocation: http://b/y\r\nContent-Length: 0\r\n\r\n",
         nullptr},
        {"http://a/x", "HTTP/1.1 200 OK\r\nRefresh: 0; URL = http://b/z\r\nContent-Length: 0\r\n\r\n",
         "http://b/z"},
        {"http://a/x", "HTTP/1.1 200 OK\r\nRefresh: 5\r\nContent-Length: 0\r\n\r\n", nullptr},
        {"http://a/x", "HTTP/1.1 200 OK\r\nRefresh: 0; url http://b/z\r\nContent-Length: 0\r\n\r\n", nullptr},
        // Never to another scheme, so never from https down to http.
        {"https://a/x", "HTTP/1.1 301 Moved\r\nLocation: http://a/x\r\nContent-Length: 0\r\n\r\n", nullptr},
        {"https://a/x", "HTTP/1.1 301 Moved\r\nLocation: https://b/x\r\nContent-Length: 0\r\n\r\n",
         "https://b/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        FetchRequest request = fetchtest::Get(c.requestUrl, 10, 20);
        // A concrete address is set so that the check for NET_ADDR_NONE below proves it was
        // cleared; the old host's address would be wrong for the new one. Offset and size, by
        // contrast, must carry over.
        request.resource.address = Address(port);
        auto record = fetcher->m_requests->Create(1, fetcher, network, request, &sink, sink.result, Action());
        // The response is planted in the record, so GetRedirect can be tried without any
        // connection.
        record->m_response = HTTPResponseHeader(c.head, std::strlen(c.head));
        FetchResource target = record->GetRedirect();
        if (!c.target) {
            EXPECT_FALSE(target.url.IsValid());
            continue;
        }
        EXPECT_EQ(target.url.ToString(), c.target);
        EXPECT_EQ(target.address.family, NET_ADDR_NONE);  // resolved again
        EXPECT_EQ(target.offset, 10u);
        EXPECT_EQ(target.size, 20u);
    }
}

TEST_F(FetcherParts, CancelAndFailureRequeueThePipelinedNeighbours) {
    // The indexes follow pipeline order. Requests behind the victim go back to the host, since
    // their responses can no longer be expected on this connection, and those ahead of it stay to
    // finish. Cancelling index 1, for example, requeues 2 and 3 and leaves 0. Only cancelling the
    // front closes the network at once, as its body is already arriving.
    struct Case {
        const char* name;
        int victim;  // index into {recv0, recv1, send0, send1}
        bool fail;   // a failed response instead of a cancel
        std::vector<int> requeued;
        bool networkClosed;
        std::vector<int> stay;  // left on the connection, in list order
    } cases[] = {
        {"cancel the receiving front", 0, false, {1, 2, 3}, true, {}},
        {"cancel one behind the front", 1, false, {2, 3}, false, {0}},
        {"cancel the head being sent", 2, false, {3}, false, {0, 1}},
        {"cancel one queued to send", 3, false, {}, false, {0, 1, 2}},
        {"the receiving front fails", 0, true, {1, 2, 3}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position of the case in the table is added to the port, so each case gets a fresh
        // host and the leftovers of earlier ones do not mix in.
        HTTPFetcherHost* host = AddHost(port + static_cast<uint16_t>(&c - cases));
        HTTPFetcherConnection* connection = AddConnection(host, 0);
        auto fake = std::make_shared<FakeConnection>(host->address);
        connection->m_conn = fake;
        std::vector<std::shared_ptr<HTTPFetcherRequest>> requests;
        for (int i = 0; i < 4; ++i) {
            requests.push_back(Request(100));
            // Sets the request's side of the link; the next statement sets the connection's side,
            // with 0 and 1 receiving and 2 and 3 still to be sent.
            requests.back()->SetConnection(connection);
            (i < 2 ? connection->m_recvList : connection->m_sendList).push_back(requests.back());
        }
        HTTPFetcherRequest& victim = *requests[c.victim];
        if (c.fail)
            victim.FailOnConnection(FETCH_ERR_PROTOCOL);
        else
            EXPECT_TRUE(connection->Cancel(victim.m_id));
        EXPECT_TRUE(victim.m_sinkEndCalled);
        EXPECT_EQ(victim.GetConnection(), nullptr);
        EXPECT_TRUE(connection->m_closing);  // retired either way
        EXPECT_EQ(fake->closes, c.networkClosed ? 1 : 0);
        std::vector<int> requeued, stay;
        // Requeued requests must be detached and not ended, as the sink should see nothing of the
        // retry. Comparing the indexes as a list also checks that they keep their original order.
        for (auto& r : host->requests) {
            requeued.push_back(
                static_cast<int>(std::find(requests.begin(), requests.end(), r) - requests.begin()));
            EXPECT_EQ(r->GetConnection(), nullptr);
            EXPECT_FALSE(r->m_sinkEndCalled);
        }
        // Receive list before send list, so the indexes come out in pipeline order.
        for (auto* list : {&connection->m_recvList, &connection->m_sendList})
            for (auto& r : *list)
                stay.push_back(
                    static_cast<int>(std::find(requests.begin(), requests.end(), r) - requests.begin()));
        EXPECT_EQ(requeued, c.requeued);
        EXPECT_EQ(stay, c.stay);
        EXPECT_FALSE(connection->Cancel(victim.m_id));  // gone from the connection
        // TearDown clears only the connections' lists, so the host's queue is emptied here.
        host->requests.clear();
    }
}
