#include <gtest/gtest.h>

#include <set>

#include "server_set_fakes.h"
#include "testkit/fake_clock.h"
#include "vtl/download_server_set.h"
#include "vtltest/diag_capture.h"

namespace vtl {
namespace {

using detail::DlFailedRange;
using detail::DlHostInfo;
using detail::DlServerInfo;
using testing::FakeDispatcher;
using testing::FakeResolver;
using testing::ServerInfo;
using testkit::FakeClock;
using vtltest::DiagCapture;

constexpr int64_t kSecond = 1'000'000'000;

struct Selected {
    DownloadResult result;
    std::vector<DlHostInfo*> hosts;
    uint32_t available;
};

class HostSelectionTest : public ::testing::Test {
protected:
    HostSelectionTest() {
        dispatcher = std::make_shared<FakeDispatcher>();
        resolver = std::make_shared<FakeResolver>(dispatcher);
        StandardDownloadServerSet::Params params;
        params.name = "default";
        params.dispatcher = dispatcher;
        params.resolver = resolver;
        params.penaltyParams = &penalties;
        params.clock = clock.Reader();
        params.rand = [this] { return randValue; };
        params.wallClock100ns = [this] { return seed; };
        set = std::make_shared<StandardDownloadServerSet>(params);
    }

    // A resolved server with count hosts 10.0.<server>.1 ... .count.
    DlServerInfo* AddServer(const char* url, int count, uint32_t priority = 0) {
        DownloadServerInfo info = ServerInfo(url);
        info.priority = priority;
        set->AddServer(info);
        dispatcher->RunAll();
        std::vector<NetAddress> addresses;
        uint8_t serverNumber = static_cast<uint8_t>(set->GetServers().size());
        for (int i = 1; i <= count; ++i)
            addresses.push_back(MakeInet4Address(10, 0, serverNumber, static_cast<uint8_t>(i), 80));
        resolver->Answer(resolver->lookups.size() - 1, addresses);
        dispatcher->RunAll();
        return set->GetServers().back().get();
    }

    static DlHostInfo* Host(DlServerInfo* server, int index) {
        auto it = server->hosts.begin();
        std::advance(it, index);
        return &*it;
    }

    // Past warm-up, with the given current rate.
    void Measure(DlHostInfo* host, double rate) {
        host->stats.elapsed = 3 * kSecond;
        host->stats.bytes = static_cast<uint64_t>(rate * 3);
        host->stats.rate = rate;
        host->stats.last = clock.Now();
    }

    Selected Select(const DownloadRequest& request, uint32_t maxHosts = 4, bool fallback = false,
                    std::vector<DlHostInfo*> excluded = {}) {
        DlHostInfo* hosts[8] = {};
        uint32_t count = 77, available = 77;
        int64_t now = clock.Now();
        DownloadResult result = set->SelectHosts(request, &now, hosts, &count, &available, maxHosts, fallback,
                                                 excluded.data(), static_cast<uint32_t>(excluded.size()));
        return {result, std::vector<DlHostInfo*>(hosts, hosts + count), available};
    }

    static DownloadRequest Request(const char* path = "data/file", uint64_t offset = 0, uint64_t size = 1000,
                                   uint32_t flags = 0) {
        DownloadRequest request;
        request.path = URL(std::string("/") + path);
        request.offset = offset;
        request.size = size;
        request.flags = flags;
        return request;
    }

    PenaltyBackoff::Config penalties{5 * kSecond, 120 * kSecond, 900 * kSecond};
    FakeClock clock;
    int randValue = 1;  // no probing unless a test asks for it
    uint64_t seed = 12345;
    std::shared_ptr<FakeDispatcher> dispatcher;
    std::shared_ptr<FakeResolver> resolver;
    std::shared_ptr<StandardDownloadServerSet> set;
};

TEST_F(HostSelectionTest, UnmeasuredHostsComeInterleavedOverServers) {
    DlServerInfo* a = AddServer("http://a.example/", 3);
    DlServerInfo* b = AddServer("http://b.example/", 3);
    std::set<std::vector<DlHostInfo*>> orders;
    for (uint64_t s : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        seed = s;
        Selected selected = Select(Request());
        EXPECT_EQ(selected.result, DOWNLOAD_OK);
        EXPECT_EQ(selected.available, 6u);
        ASSERT_EQ(selected.hosts.size(), 3u);
        // One host of each server in a random server order, then the first server again.
        EXPECT_NE(selected.hosts[0]->server, selected.hosts[1]->server);
        EXPECT_EQ(selected.hosts[2]->server, selected.hosts[0]->server);
        EXPECT_TRUE(a->rank != b->rank);
        orders.insert(selected.hosts);
        seed = s;
        EXPECT_EQ(Select(Request()).hosts, selected.hosts) << "the same seed gives the same choice";
    }
    EXPECT_GT(orders.size(), 1u) << "the seed changes the choice";
    EXPECT_EQ(Select(Request(), 2).hosts.size(), 2u);
    EXPECT_TRUE(Select(Request(), 0).hosts.empty());
    EXPECT_EQ(Select(Request(), 0).result, DOWNLOAD_OK);
}

TEST_F(HostSelectionTest, ChoiceByScoreAndCandidates) {
    DlServerInfo* a = AddServer("http://a.example/", 3);
    DlServerInfo* b = AddServer("http://b.example/", 2);
    DlHostInfo *a1 = Host(a, 0), *a2 = Host(a, 1), *a3 = Host(a, 2), *b1 = Host(b, 0), *b2 = Host(b, 1);

    // Two measured hosts and one unmeasured one: the fastest first, then the unmeasured one.
    Measure(a1, 1e6);
    Measure(b1, 3e6);
    a3->active = false;
    b2->active = false;
    Selected selected = Select(Request());
    EXPECT_EQ(selected.hosts, (std::vector<DlHostInfo*>{b1, a2}));
    EXPECT_EQ(selected.available, 3u);

    // Only measured hosts: just the best one.
    Measure(a2, 2e6);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{b1});

    // Equal scores go to the host scanned later.
    Measure(a2, 3e6);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{b1});
    Measure(b1, 2e6);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{a2});

    // The hosts of the best host's server come last in every round of candidates.
    a3->active = true;
    b2->active = true;
    Measure(a1, 5e6);
    Measure(a3, 1e6);
    a2->stats = ThroughputMeter();
    for (uint64_t s : {1u, 2u, 3u, 4u}) {
        seed = s;
        std::vector<DlHostInfo*> hosts = Select(Request()).hosts;  // candidates a2, b2; 3 measured
        ASSERT_EQ(hosts.size(), 2u);
        EXPECT_EQ(hosts[0], a1);
        EXPECT_EQ(hosts[1], b2);
    }
}

TEST_F(HostSelectionTest, PenaltiesOfFiftyThenHundredSecondsAndTheirExpiry) {
    DlServerInfo* a = AddServer("http://a.example/", 3);
    DlHostInfo *fast = Host(a, 0), *other = Host(a, 1), *third = Host(a, 2);
    Measure(fast, 9e6);
    Measure(other, 1e6);
    Measure(third, 1e6);
    const double serverErrorMultiplier = 10.0;

    fast->penalty.Apply(penalties, clock.Now(), serverErrorMultiplier);
    EXPECT_EQ(fast->penalty.until - clock.Now(), 50 * kSecond);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{third});
    clock.Advance(50 * kSecond - 1);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{third});
    clock.Advance(1);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{fast});

    fast->penalty.Apply(penalties, clock.Now(), serverErrorMultiplier);
    EXPECT_EQ(fast->penalty.until - clock.Now(), 100 * kSecond);
    clock.Advance(100 * kSecond - 1);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{third});
    clock.Advance(1);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{fast});

    // Without failures for the reset interval the back-off starts over at the base.
    clock.Advance(900 * kSecond);
    fast->penalty.Apply(penalties, clock.Now(), serverErrorMultiplier);
    EXPECT_EQ(fast->penalty.until - clock.Now(), 50 * kSecond);
}

TEST_F(HostSelectionTest, PenalizedHostsWhenTooFewGoodOnesRemain) {
    DlServerInfo* a = AddServer("http://a.example/", 3);
    DlHostInfo *h1 = Host(a, 0), *h2 = Host(a, 1), *h3 = Host(a, 2);
    for (DlHostInfo* host : {h1, h2, h3}) Measure(host, 1e6);

    // All backed off: nothing at any level in the first pass, so the second returns the best
    // penalty-tolerant score: a back-off that starts now scores half the rate, one that ends now 0.475.
    Measure(h2, 1.04e6);
    h1->penalty.Apply(penalties, clock.Now(), 1.0);
    h2->penalty.Apply(penalties, clock.Now() - 5 * kSecond + 1'000'000, 1.0);
    h3->penalty.Apply(penalties, clock.Now() - 4 * kSecond, 1.0);
    Selected selected = Select(Request());
    EXPECT_EQ(selected.result, DOWNLOAD_OK);
    EXPECT_EQ(selected.hosts, std::vector<DlHostInfo*>{h1});

    // One good measured host and two penalized ones with minHosts 2: the second pass, one host.
    h1->penalty = PenaltyBackoff();
    Measure(h1, 5e6);
    selected = Select(Request());
    EXPECT_EQ(selected.hosts, std::vector<DlHostInfo*>{h1});
    EXPECT_EQ(selected.available, 3u);
}

TEST_F(HostSelectionTest, NothingToChooseSaysWhetherWaitingHelps) {
    DlServerInfo* a = AddServer("http://a.example/", 2);
    Measure(Host(a, 0), 1e6);

    // A host carrying the most fetches is busy.
    Host(a, 0)->numFetch = 3;
    Host(a, 1)->numFetch = 2;
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{Host(a, 1)});
    Host(a, 1)->numFetch = 3;
    Selected busy = Select(Request());
    EXPECT_EQ(busy.result, DOWNLOAD_OK);
    EXPECT_TRUE(busy.hosts.empty());
    EXPECT_EQ(busy.available, 2u);
    Host(a, 0)->numFetch = Host(a, 1)->numFetch = 0;

    // No fallback servers at all: never.
    EXPECT_EQ(Select(Request(), 4, true).result, DOWNLOAD_ERR_NOT_AVAILABLE);
    // Every host already used by the download: it may free up.
    Selected excluded = Select(Request(), 4, false, {Host(a, 0), Host(a, 1)});
    EXPECT_EQ(excluded.result, DOWNLOAD_OK);
    EXPECT_TRUE(excluded.hosts.empty());
    // A server still resolving: later.
    set->AddServer(ServerInfo("http://pending.example/?fallback=1"));
    EXPECT_EQ(Select(Request(), 4, true).result, DOWNLOAD_OK);
}

// A host that lost a race is passed over while a usable host that lost none serves ten times its rate or
// more, even from a lower priority or while that one is busy; it is chosen again once nothing else can be
// had, or once its own rate is no longer far below.
TEST_F(HostSelectionTest, HostThatLostARaceWaitsWhileAnotherServesFarFaster) {
    DlHostInfo* trickler = Host(AddServer("http://t.example/", 1, 1), 0);
    DlHostInfo* good = Host(AddServer("http://g.example/", 1), 0);
    Measure(good, 1e6);
    trickler->lostRace = true;
    struct Case {
        const char* name;
        double tricklerRate;  // 0: nothing measured (it lost at the start time-out)
        uint32_t goodFetches;
        bool goodActive;
        std::vector<DlHostInfo*> hosts;
    } cases[] = {
        {"far below", 5e3, 0, true, {good}},
        {"unmeasured", 0, 0, true, {good}},
        {"the good one busy", 5e3, 3, true, {}},
        {"nothing else", 5e3, 0, false, {trickler}},
        {"no longer far below", 1e5, 0, true, {trickler}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trickler->stats = ThroughputMeter();
        if (c.tricklerRate != 0) Measure(trickler, c.tricklerRate);
        good->numFetch = c.goodFetches;
        good->active = c.goodActive;
        const Selected selected = Select(Request());
        EXPECT_EQ(selected.result, DOWNLOAD_OK);
        EXPECT_EQ(selected.hosts, c.hosts);
    }
}

TEST_F(HostSelectionTest, FailedRangeMatching) {
    DownloadRequest request = Request("tpr/data/ab", 100, 50);
    struct Case {
        const char* path;
        uint64_t offset;
        uint64_t size;
        bool matches;
    } cases[] = {
        {"tpr/data/ab", 140, 10, true},
        {"tpr/data/ab", 0, UINT64_MAX, true},
        {"tpr/data/ab", 150, 10, false},
        {"tpr/data/ab", 90, 10, false},
        {"tpr/data/ab", 90, 11, true},
        {"tpr/data/ab", 120, UINT64_MAX, true},
        {"tpr/data/ab?x=1", 0, UINT64_MAX, false},
        {"tpr/data/ac", 0, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        DlFailedRange range{URL(std::string("/") + c.path), c.offset, c.size, 0};
        EXPECT_EQ(range.Matches(request), c.matches) << c.path << " " << c.offset << " " << c.size;
    }
    DlFailedRange late{URL("/tpr/data/ab"), 120, 5, 0};
    EXPECT_TRUE(late.Matches(Request("tpr/data/ab", 100, UINT64_MAX)));
    EXPECT_FALSE(late.Matches(Request("tpr/data/ab", UINT64_MAX - 1, 1)));
    DlFailedRange withQuery{URL("/tpr/data/ab?x=1"), 0, UINT64_MAX, 0};
    EXPECT_TRUE(withQuery.Matches(Request("tpr/data/ab?x=1")));
}

TEST_F(HostSelectionTest, MissingResourceMarksTheServerBadOnce) {
    DiagCapture diag;
    DlServerInfo* a = AddServer("http://a.example/", 2);
    DlHostInfo *h1 = Host(a, 0), *h2 = Host(a, 1);
    Measure(h1, 1e6);
    Measure(h2, 5e6);
    h2->missing.push_back({URL("/data/file"), 0, UINT64_MAX, clock.Now() + 10 * kSecond});
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{h1});
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{h1});
    EXPECT_TRUE(a->bad);
    auto warnings = diag.Matching("Selected as a bad server 'http://a.example/' by '10.0.1.2:80' (0, 1000)",
                                  "Downloader");
    EXPECT_EQ(warnings.size(), 1u);
    // Another resource is still served by the host.
    EXPECT_EQ(Select(Request("data/other")).hosts, std::vector<DlHostInfo*>{h2});

    // The record expires; a missing record's expiry leaves the mark, a broken record's clears it.
    clock.Advance(10 * kSecond);
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{h2});
    EXPECT_TRUE(h2->missing.empty());
    EXPECT_TRUE(a->bad);
    h1->broken.push_back({URL("/data/x"), 0, 10, clock.Now() + kSecond});
    clock.Advance(kSecond);
    Select(Request());
    EXPECT_FALSE(a->bad);
}

TEST_F(HostSelectionTest, RetriedRangeAvoidsTheHostThatServedIt) {
    DlServerInfo* a = AddServer("http://a.example/", 2);
    Measure(Host(a, 0), 1e6);
    Measure(Host(a, 1), 5e6);
    Host(a, 1)->broken.push_back({URL("/data/file"), 0, 1000, clock.Now() + 10 * kSecond});
    EXPECT_EQ(Select(Request("data/file", 0, 1000, DOWNLOAD_FLAG_RETRY)).hosts,
              std::vector<DlHostInfo*>{Host(a, 0)});
    // Without the retry flag the record does not count.
    EXPECT_EQ(Select(Request()).hosts, std::vector<DlHostInfo*>{Host(a, 1)});
}

TEST_F(HostSelectionTest, BrokenDataOnAFallbackServerIsReportedAtEverySelection) {
    DiagCapture diag;
    DlServerInfo* fallback = AddServer("http://fb.example/?fallback=1", 1);
    Host(fallback, 0)->broken.push_back({URL("/data/file"), 0, UINT64_MAX, clock.Now() + 10 * kSecond});
    DownloadRequest retry = Request("data/file", 0, UINT64_MAX, DOWNLOAD_FLAG_RETRY);
    // With fallback servers the broken record does not exclude the host.
    EXPECT_EQ(Select(retry, 4, true).hosts, std::vector<DlHostInfo*>{Host(fallback, 0)});
    Select(retry, 4, false);
    Select(Request("data/file"), 4, true);  // not a retry: no report
    auto events = diag.Matching("|error=broken", "analytic");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("level=ERROR|subsystem=Downloader|source=", 0), 0u) << events[0];
    EXPECT_EQ(testing::EventBody(events[0], "|error="),
              "|error=broken|host=fb.example|addr=10.0.1.1:80|path=data/file|offset=0|size=ULONGLONG_MAX");
    auto lines =
        diag.Matching("broken data fb.example(10.0.1.1:80): data/file 0 18446744073709551615", "Downloader");
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(HostSelectionTest, ProbingReMeasuresOneStaleHost) {
    DlServerInfo* a = AddServer("http://a.example/", 3);
    for (int i = 0; i < 3; ++i) Measure(Host(a, i), 1e6 * (3 - i));
    clock.Advance(86'400 * kSecond + 1);
    // Small requests never probe; a draw other than 0 does not either.
    randValue = 0;
    EXPECT_EQ(Select(Request("data/file", 0, 16384)).hosts, std::vector<DlHostInfo*>{Host(a, 0)});
    randValue = 7;
    EXPECT_EQ(Select(Request("data/file", 0, 16385)).hosts, std::vector<DlHostInfo*>{Host(a, 0)});
    randValue = 10;
    Selected probed = Select(Request("data/file", 0, UINT64_MAX));
    EXPECT_EQ(probed.hosts, (std::vector<DlHostInfo*>{Host(a, 0), Host(a, 1)}));
    EXPECT_EQ(Host(a, 1)->stats.elapsed, 0u);
    EXPECT_EQ(Host(a, 1)->stats.last, clock.Now());
    EXPECT_EQ(Host(a, 2)->stats.elapsed, uint64_t(3 * kSecond)) << "one stale host per scan";
}

TEST_F(HostSelectionTest, AnUnmeasuredBestHostIsNotHandedOutTwice) {
    // Every measured host sits on a bad server, so the unmeasured host scanned first stays the best host
    // while also being the only candidate.
    DlServerInfo* a = AddServer("http://a.example/", 1);
    DlServerInfo* b = AddServer("http://b.example/", 3);
    Host(b, 0)->missing.push_back({URL("/data/file"), 0, UINT64_MAX, clock.Now() + 10 * kSecond});
    Measure(Host(b, 1), 1e6);
    Measure(Host(b, 2), 2e6);
    Selected selected = Select(Request());
    EXPECT_EQ(selected.hosts, std::vector<DlHostInfo*>{Host(a, 0)});
    EXPECT_TRUE(b->bad);
}

}  // namespace
}  // namespace vtl
