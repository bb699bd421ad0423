#include <gtest/gtest.h>

#include "server_set_fakes.h"
#include "testkit/fake_clock.h"
#include "vtl/download_server_set.h"
#include "vtltest/diag_capture.h"

namespace vtl {
namespace {

using testing::FakeDispatcher;
using testing::FakeFetcher;
using testing::FakeOwner;
using testing::FakeProxyLookup;
using testing::FakeResolver;
using testing::ServerInfo;
using testkit::FakeClock;
using vtltest::DiagCapture;

NetAddress Ip(uint8_t last, uint16_t port = 80) { return MakeInet4Address(10, 0, 0, last, port); }

class ServerSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher = std::make_shared<FakeDispatcher>();
        resolver = std::make_shared<FakeResolver>(dispatcher);
        owner = std::make_shared<FakeOwner>();
        owner->settings.dispatcher = dispatcher;
        owner->settings.resolver = resolver;
        owner->fetchers["http"] = std::make_shared<FakeFetcher>();
        owner->fetchers["https"] = std::make_shared<FakeFetcher>();
    }

    std::shared_ptr<StandardDownloadServerSet> MakeSet() {
        StandardDownloadServerSet::Params params;
        params.name = "patch-service";
        params.impl = owner;
        params.clock = clock.Reader();
        return std::make_shared<StandardDownloadServerSet>(params);
    }

    FakeClock clock;
    std::shared_ptr<FakeDispatcher> dispatcher;
    std::shared_ptr<FakeResolver> resolver;
    std::shared_ptr<FakeOwner> owner;
};

// Out values and completion of one AddServer call.
struct Added {
    uint32_t numHosts = 99;
    uint32_t result = 99;
    int calls = 0;
    Action Done() {
        return Action([this] { ++calls; });
    }
};

TEST_F(ServerSetTest, ThroughputLimitNotAboveZeroMeansNoLimit) {
    auto set = MakeSet();
    struct Case {
        double value;
        bool limited;
        double limit;
    } cases[] = {{1000.0, true, 1000.0}, {-5.0, false, 0.0}, {0.0, false, 0.0}, {0.5, true, 0.5}};
    for (const Case& c : cases) {
        EXPECT_TRUE(set->SetThroughputLimit(c.value));
        auto state = set->GetThroughputState();
        EXPECT_EQ(state.limited, c.limited) << c.value;
        EXPECT_EQ(state.limit, c.limit) << c.value;
        EXPECT_EQ(set->GetThroughputLimit(), c.limit) << c.value;
    }
    set->SetThroughputLimit(200.0);
    set->ClearThroughputLimit();
    EXPECT_FALSE(set->GetThroughputState().limited);
    EXPECT_EQ(set->GetThroughputLimit(), 0.0);
}

TEST_F(ServerSetTest, AddBytesSamplesOncePastHalfASecond) {
    auto set = MakeSet();
    int64_t t = clock.Now();
    for (int i = 0; i <= 5; ++i) {  // 0.0 s to 0.5 s after the window began: no sample yet
        int64_t at = t + i * 100'000'000;
        set->AddBytes(1000, &at);
    }
    EXPECT_EQ(set->GetThroughputState().throughput, 0.0);
    int64_t at = t + 600'000'000;
    set->AddBytes(1000, &at);  // 7000 bytes over 0.6 s
    EXPECT_NEAR(set->GetThroughputState().throughput, 7000.0 / 600 * 1000, 1e-6);
    at += 100'000'000;  // a new window starts at the sample
    set->AddBytes(5000, &at);
    EXPECT_NEAR(set->GetThroughputState().throughput, 7000.0 / 600 * 1000, 1e-6);
}

TEST_F(ServerSetTest, ResolvesWithThePortOfTheScheme) {
    struct Case {
        const char* url;
        const char* scheme;   // asked of the downloader
        const char* service;  // null: no resolution
        uint32_t result;
    } cases[] = {
        {"https://cdn.example/data", "https", "443", DOWNLOAD_OK},
        {"http://cdn.example/data", "http", "80", DOWNLOAD_OK},
        {"cdn.example:1119/data", "http", "1119", DOWNLOAD_OK},
        {"http://cdn.example:8080", "http", "8080", DOWNLOAD_OK},
        {"/tpr/data", "http", nullptr, DOWNLOAD_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SetUp();
        DiagCapture diag;
        auto set = MakeSet();
        Added added;
        EXPECT_EQ(set->AddServer(ServerInfo(c.url), &added.numHosts, &added.result, added.Done()), 0u);
        EXPECT_EQ(owner->askedSchemes, std::vector<std::string>{c.scheme});
        EXPECT_EQ(owner->clears, 1);
        EXPECT_FALSE(set->IsResolved());
        dispatcher->RunAll();
        if (c.service) {
            ASSERT_EQ(resolver->lookups.size(), 1u);
            EXPECT_EQ(resolver->lookups[0].request.host, "cdn.example");
            EXPECT_EQ(resolver->lookups[0].request.service, c.service);
            EXPECT_EQ(resolver->lookups[0].request.family, NET_ADDR_NONE);
            EXPECT_EQ(added.calls, 0);
            resolver->Answer(0, {Ip(1), Ip(2)});
            dispatcher->RunAll();
        } else {
            EXPECT_TRUE(resolver->lookups.empty());
            EXPECT_EQ(diag.Matching("missing host name in server URL prefix", "Downloader").size(), 1u);
        }
        EXPECT_EQ(added.calls, 1);
        EXPECT_EQ(added.result, c.result);
        EXPECT_EQ(added.numHosts, c.service ? 2u : 0u);
        EXPECT_TRUE(set->IsResolved());
        ASSERT_EQ(owner->resolved.size(), 1u);
        EXPECT_EQ(owner->resolved[0].second, c.result);
    }
}

TEST_F(ServerSetTest, SameURLTwiceUpdatesTheOneServer) {
    auto set = MakeSet();
    Added first;
    set->AddServer(ServerInfo("http://cdn.example/tpr"), &first.numHosts, &first.result, first.Done());
    dispatcher->RunAll();
    resolver->Answer(0, {Ip(1), Ip(2), Ip(3)});
    dispatcher->RunAll();

    Added second;
    EXPECT_EQ(set->AddServer(ServerInfo("http://cdn.example/tpr?fallback=1&maxhosts=1"), &second.numHosts,
                             &second.result, second.Done()),
              0u);
    EXPECT_EQ(second.calls, 1);  // at once, before any network work
    EXPECT_EQ(second.numHosts, 3u);
    EXPECT_EQ(second.result, 0u);
    EXPECT_EQ(dispatcher->Queued(), 0u);
    auto servers = set->GetServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(servers[0]->fallback);
    EXPECT_EQ(servers[0]->maxHosts, 1u);
    EXPECT_EQ(set->GetFallbackServerCount(), 1);
    EXPECT_EQ(servers[0]->hosts.size(), 3u);  // hosts stay as they are
}

TEST_F(ServerSetTest, SchemeWithoutFetcherIsRefusedAtOnce) {
    auto set = MakeSet();
    Added added;
    EXPECT_EQ(set->AddServer(ServerInfo("ftp://cdn.example/"), &added.numHosts, &added.result, added.Done()),
              uint32_t{DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED});
    EXPECT_EQ(added.calls, 1);
    EXPECT_EQ(added.result, uint32_t{DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED});
    EXPECT_TRUE(set->GetServers().empty());
    EXPECT_EQ(set->AddServer(ServerInfo("ftp://cdn.example/")),
              uint32_t{DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED});
}

TEST_F(ServerSetTest, ProxyAnswerGivesTheProxyHostWithoutResolution) {
    auto proxy = std::make_shared<FakeProxyLookup>(dispatcher);
    owner->settings.proxyInfoService = proxy;
    struct Case {
        std::vector<NetAddress> proxies;
        FetchResult result;
        bool proxied;
    } cases[] = {
        {{Ip(9, 3128)}, FETCH_OK, true},
        {{}, FETCH_OK, false},                   // direct connection
        {{Ip(9, 3128)}, FETCH_ERR_NAME, false},  // a failed lookup goes direct, unreported
    };
    for (const Case& c : cases) {
        DiagCapture diag;
        auto set = MakeSet();
        Added added;
        set->AddServer(ServerInfo("http://cdn.example/"), &added.numHosts, &added.result, added.Done());
        dispatcher->RunAll();
        ASSERT_EQ(proxy->lookups.size(), 1u);
        EXPECT_EQ(proxy->lookups[0].url.ToString(), "http://cdn.example/");
        resolver->lookups.clear();
        proxy->Answer(0, c.proxies, c.result);
        dispatcher->RunAll();
        proxy->lookups.clear();
        auto server = set->GetServers().at(0);
        EXPECT_EQ(server->proxied, c.proxied);
        if (c.proxied) {
            EXPECT_TRUE(resolver->lookups.empty());
            EXPECT_EQ(added.calls, 1);
            ASSERT_EQ(server->hosts.size(), 1u);
            EXPECT_TRUE(server->hosts.front().address == Ip(9, 3128));
            EXPECT_EQ(diag.Matching("adding proxy network address 10.0.0.9:3128 for server "
                                    "http://cdn.example/",
                                    "Downloader")
                          .size(),
                      1u);
        } else {
            ASSERT_EQ(resolver->lookups.size(), 1u);
            EXPECT_EQ(added.calls, 0);
        }
    }
}

TEST_F(ServerSetTest, NewestHostsAreActiveAndUpdatesAppend) {
    auto set = MakeSet();
    DownloadServerInfo info = ServerInfo("http://cdn.example/?maxhosts=2");
    EXPECT_EQ(info.maxHosts, 2u);
    set->AddServer(info);
    dispatcher->RunAll();
    resolver->Answer(0, {Ip(1), Ip(2), Ip(3), Ip(4)});
    dispatcher->RunAll();
    auto server = set->GetServers().at(0);
    auto actives = [&] {
        std::vector<bool> flags;
        for (const auto& host : server->hosts) flags.push_back(host.active);
        return flags;
    };
    EXPECT_EQ(actives(), (std::vector<bool>{false, false, true, true}));
    uint32_t servers = 0, hosts = 0;
    set->CountServers(&servers, &hosts);
    EXPECT_EQ(servers, 1u);
    EXPECT_EQ(hosts, 4u);

    set->UpdateHosts(false, false);
    dispatcher->RunAll();
    ASSERT_EQ(resolver->lookups.size(), 2u);
    resolver->Answer(1, {Ip(2), Ip(5)});  // 10.0.0.2 is known already and is skipped
    dispatcher->RunAll();
    EXPECT_EQ(actives(), (std::vector<bool>{false, false, false, true, true}));
    EXPECT_TRUE(server->hosts.back().address == Ip(5));
    EXPECT_EQ(owner->resolved.size(), 2u);
    EXPECT_GT(server->hosts.back().id, server->hosts.front().id);
}

TEST_F(ServerSetTest, UpdateHostsPicksServersByProxyFlags) {
    auto proxy = std::make_shared<FakeProxyLookup>(dispatcher);
    owner->settings.proxyInfoService = proxy;
    auto set = MakeSet();
    set->AddServer(ServerInfo("http://direct.example/"));
    set->AddServer(ServerInfo("http://proxied.example/"));
    dispatcher->RunAll();
    proxy->Answer(0, {});
    proxy->Answer(1, {Ip(9, 3128)});
    dispatcher->RunAll();
    resolver->Answer(0, {Ip(1)});
    dispatcher->RunAll();
    ASSERT_TRUE(set->IsResolved());

    struct Case {
        bool proxyBypass;
        bool proxiedOnly;
        std::vector<std::string> hosts;
    } cases[] = {
        {false, false, {"direct.example"}},
        {false, true, {"direct.example"}},
        {true, false, {"direct.example", "proxied.example"}},
        {true, true, {"proxied.example"}},
    };
    for (const Case& c : cases) {
        resolver->lookups.clear();
        set->UpdateHosts(c.proxyBypass, c.proxiedOnly);
        dispatcher->RunAll();
        std::vector<std::string> asked;
        for (const auto& lookup : resolver->lookups) asked.push_back(lookup.request.host);
        EXPECT_EQ(asked, c.hosts) << c.proxyBypass << c.proxiedOnly;
    }
    // With true, true a set without proxied servers posts nothing.
    owner->settings.proxyInfoService = nullptr;
    auto plain = MakeSet();
    plain->AddServer(ServerInfo("http://direct.example/"));
    dispatcher->RunAll();
    resolver->lookups.clear();
    plain->UpdateHosts(true, true);
    EXPECT_EQ(dispatcher->Queued(), 0u);
    dispatcher->RunAll();
    EXPECT_TRUE(resolver->lookups.empty());
}

TEST_F(ServerSetTest, FailedResolutionCompletesWithoutHosts) {
    DiagCapture diag;
    auto set = MakeSet();
    Added added;
    set->AddServer(ServerInfo("http://user:secret@cdn.example/"), &added.numHosts, &added.result,
                   added.Done());
    dispatcher->RunAll();
    resolver->Answer(0, {}, NET_ERR_NOT_FOUND);
    dispatcher->RunAll();
    EXPECT_EQ(added.calls, 1);
    EXPECT_EQ(added.result, uint32_t{DOWNLOAD_ERR_NAME_RESOLUTION_FAILED});
    EXPECT_EQ(added.numHosts, 0u);
    EXPECT_TRUE(set->IsResolved());
    EXPECT_TRUE(set->GetServers().at(0)->complete);
    ASSERT_EQ(owner->resolved.size(), 1u);
    EXPECT_EQ(owner->resolved[0].second, DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
    auto lines = diag.Matching(
        "name resolution failed for server URL prefix "
        "'http://cdn.example/': NET_ERR_NOT_FOUND",
        "Downloader");
    ASSERT_EQ(lines.size(), 1u);
    for (const auto& line : diag.Entries())
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

TEST_F(ServerSetTest, StoppedNetworkDropsTheJobAndLeavesTheServerPending) {
    auto set = MakeSet();
    Added atPost;
    dispatcher->Stop();
    set->AddServer(ServerInfo("http://cdn.example/"), &atPost.numHosts, &atPost.result, atPost.Done());
    EXPECT_EQ(atPost.calls, 0);
    EXPECT_FALSE(set->IsResolved());

    // A dispatcher gone while the resolver works: the answer is dropped as well.
    SetUp();
    auto other = MakeSet();
    Added atAnswer;
    other->AddServer(ServerInfo("http://cdn.example/"), &atAnswer.numHosts, &atAnswer.result,
                     atAnswer.Done());
    dispatcher->RunAll();
    std::shared_ptr<FakeDispatcher> network = dispatcher;
    auto answering = std::make_shared<FakeDispatcher>();
    resolver->SetDispatcher(answering);
    owner->settings.dispatcher.reset();
    network.reset();
    dispatcher.reset();
    resolver->Answer(0, {Ip(1)});
    answering->RunAll();
    EXPECT_EQ(atAnswer.calls, 0);
    EXPECT_FALSE(other->IsResolved());
}

TEST_F(ServerSetTest, WorksWithoutADownloader) {
    PenaltyBackoff::Config penalties{5'000'000'000, 120'000'000'000, 900'000'000'000};
    StandardDownloadServerSet::Params params;
    params.name = "default";
    params.dispatcher = dispatcher;
    params.resolver = resolver;
    params.penaltyParams = &penalties;
    params.clock = clock.Reader();
    auto set = std::make_shared<StandardDownloadServerSet>(params);
    EXPECT_STREQ(set->GetName(), "default");
    Added added;
    EXPECT_EQ(
        set->AddServer(ServerInfo("web://cdn.example:81/"), &added.numHosts, &added.result, added.Done()),
        0u);
    dispatcher->RunAll();
    ASSERT_EQ(resolver->lookups.size(), 1u);
    resolver->Answer(0, {Ip(1, 81)});
    dispatcher->RunAll();
    EXPECT_EQ(added.calls, 1);
    EXPECT_EQ(added.numHosts, 1u);
    auto server = set->GetServers().at(0);
    EXPECT_EQ(server->fetcher, nullptr);

    DownloadRequest request;
    request.path = URL::FromPath("data/file");
    detail::DlHostInfo* hosts[4];
    uint32_t count = 0, available = 0;
    int64_t now = clock.Now();
    EXPECT_EQ(set->SelectHosts(request, &now, hosts, &count, &available, 4, false, nullptr, 0), DOWNLOAD_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(hosts[0], &server->hosts.front());
}

TEST_F(ServerSetTest, EveryHostReportsItsPerformanceWhenItsServerGoes) {
    DiagCapture diag;
    {
        auto set = MakeSet();
        set->AddServer(ServerInfo("http://user:pw@cdn.example/"));
        dispatcher->RunAll();
        resolver->Answer(0, {Ip(1), Ip(2), MakeInet4Address(192, 0, 2, 7, 8080)});
        dispatcher->RunAll();
        auto server = set->GetServers().at(0);
        auto& first = server->hosts.front();
        first.stats.Add(3'000'000, 1'500'000'000, clock.Now());  // 2 MB/s over 1.5 s
        first.stats.Add(1'000'000, 500'000'000, clock.Now());
        EXPECT_TRUE(diag.Matching("|summary=performance", "analytic").empty());
    }
    auto events = diag.Matching("|summary=performance", "analytic");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(
        events[0],
        "level=info|subsystem=vtl_downloader|summary=performance|hostname=cdn.example|hostip=10.0.0.1:80"
        "|avgthroughput=2e+06|totalbytes=4000000");
    EXPECT_EQ(
        events[1],
        "level=info|subsystem=vtl_downloader|summary=performance|hostname=cdn.example|hostip=10.0.0.2:80"
        "|avgthroughput=0|totalbytes=0");
    EXPECT_NE(events[2].find("|hostip=192.0.2.7:8080|"), std::string::npos);
}

TEST_F(ServerSetTest, HostTextIsAddressAndId) {
    auto set = MakeSet();
    set->AddServer(ServerInfo("http://cdn.example/"));
    dispatcher->RunAll();
    resolver->Answer(0, {Ip(1)});
    dispatcher->RunAll();
    const auto& host = set->GetServers().at(0)->hosts.front();
    char text[128];
    EXPECT_EQ(std::string(detail::HostToString(&host, text)), "10.0.0.1:80<" + std::to_string(host.id) + ">");
}

}  // namespace
}  // namespace vtl
