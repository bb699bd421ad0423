/*
 * Runs a StandardDownloader through its public interface against a fake network, a clock moved by
 * hand and a scripted fetcher, so timing and delivery order are fixed by the test. A test calls
 * Make, then AddSet to give the set "default" its hosts, then Start to issue a request; it plays
 * the server through the fetcher's Issue, Begin, Content and End. Time passes through Tick, which
 * fires the update timer, and queued work runs in Run. Results are read from the Pending that
 * Start returns, from the fetcher's list of fetches and from captured log lines. Tests that loop
 * over cases call SetUp and TearDown themselves, so that each case gets a new network and
 * downloader and its fetch ids start from 1 again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "downloader_fakes.h"
#include "recording_sink.h"
#include "testkit/fake_clock.h"
#include "testkit/testkit.h"
#include "vtl/net_address_text.h"
#include "vtltest/diag_capture.h"

namespace vtl {
namespace {

using testing::RecordingSink;
using testing::ServerInfo;
using testing::core::FakeNetwork;
using testing::core::RecordingListener;
using testing::core::ScriptFetcher;
using testkit::FakeClock;
using vtltest::DiagCapture;

// The fake clock and the intervals in Params count nanoseconds, so 10'000'000 below is 10 ms.
constexpr int64_t kSecond = 1'000'000'000;

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { network = std::make_shared<FakeNetwork>(&clock); }
    // Open fetches are ended and the queued work is run while the downloader still exists; only
    // then is it dropped. The fetcher is null if a test stopped before Make had set it. Tests that
    // call this in a loop get it once more from the test framework at the end.
    void TearDown() override {
        if (fetcher) fetcher->EndAll();
        Run();
        downloader.reset();
    }

    // The tweak runs after the defaults, so a test can override each of them. A second call
    // replaces the downloader, impl and fetcher of the first. The ASSERT leaves only Make when it
    // fails, not the calling test.
    void Make(const std::function<void(StandardDownloader::Params&)>& tweak = nullptr) {
        StandardDownloader::Params params;
        params.network = network.get();
        params.noProxyInfoService = true;
        params.clock = clock.Reader();
        // The constructor of Params takes this from the DL2_STAT_FILE variable, as the last test
        // shows; clearing it keeps the tests independent of the environment they run in.
        params.statFile = nullptr;
        if (tweak) tweak(params);
        ASSERT_EQ(StandardDownloader::Create(&downloader, params), DOWNLOAD_OK);
        // A plain pointer into the downloader for looking at its inner state. It has to be fetched
        // anew for each downloader, which is why Make sets both together.
        impl = static_cast<StandardDownloader*>(downloader.get())->Impl().get();
        fetcher = std::make_shared<ScriptFetcher>();
        downloader->SetFetcher("http", fetcher);
    }

    // The set "default" with one resolved host per server; fallback servers last.
    std::shared_ptr<DownloadServerSet> AddSet(int servers, int fallbackServers = 0, bool resolve = true) {
        auto set = downloader->CreateServerSet(nullptr);
        for (int i = 0; i < servers + fallbackServers; ++i) {
            std::string url = "http://s" + std::to_string(i) + ".test/" + (i >= servers ? "?fallback=1" : "");
            EXPECT_EQ(set->AddServer(ServerInfo(url.c_str())), 0u);
        }
        // The lookups have to be registered with the resolver before Resolve can answer them. With
        // resolve false they stay open, the set has no host, and downloads wait as pending.
        Run();
        if (resolve) Resolve();
        return set;
    }
    // Lookup i is answered with 10.0.0.(i+1), port 80, so each server has a host address of its
    // own and tests can tell hosts apart.
    void Resolve() {
        for (size_t i = 0; i < network->resolver->lookups.size(); ++i)
            network->resolver->Answer(i, {MakeInet4Address(10, 0, 0, static_cast<uint8_t>(i + 1), 80)});
        Run();
    }

    void Run() { network->dispatcher->RunAll(); }
    // Moves the clock on in whole ticks of the update timer.
    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            // The clock moves before the timer fires, so that the update pass sees the new time.
            // The step is read back from the configuration because Create may have changed the
            // interval that was asked for; with the default interval one tick is one second.
            clock.Advance(impl->GetConfig().updateInterval);
            network->timers->Fire();
            Run();
        }
    }

    // What one request reports back. The sink writes to the same log as the completion action,
    // which lets a test check that the completion comes after the sink's last call.
    struct Pending {
        Pending() { sink->log = &log; }
        qmr::intrusive_ptr<RecordingSink> sink{new RecordingSink()};
        std::vector<std::string> log;  // the sink's calls and the completion, in order
        // Preset to a number that no test expects, so a result that was never written cannot pass
        // for DOWNLOAD_OK.
        DownloadResult result = static_cast<DownloadResult>(99);
        bool done = false;
        uint64_t id = 0;
    };
    // Issues one request for files/a.bin and runs the queued work once, so the first fetches have
    // been planned when it returns. The default size UINT64_MAX leaves the length open, and a null
    // set name means "default".
    std::unique_ptr<Pending> Start(uint64_t size = UINT64_MAX, uint32_t flags = 0, int32_t priority = 0,
                                   const char* set = nullptr, uint32_t kind = DOWNLOAD_REQ_GET) {
        auto p = std::make_unique<Pending>();
        DownloadRequest request;
        request.kind = kind;
        request.serverSet = set;
        request.path = URL::FromPath("files/a.bin");
        request.size = size;
        request.flags = flags;
        request.priority = priority;
        // The result pointer and the action both refer to the Pending on the heap. Its address
        // stays the same when the unique_ptr is moved, for example into a vector.
        Pending* raw = p.get();
        p->id = downloader->Download(request, p->sink.get(), &p->result, Action([raw] {
                                         raw->done = true;
                                         raw->log.push_back("completion");
                                     }));
        Run();
        return p;
    }

    // A download of totalSize bytes on one host at a time (so that the other stays unmeasured), its first
    // fetch delivering perSecond bytes each second for 5 s.
    std::unique_ptr<Pending> StartFiveSeconds(uint32_t perSecond, uint64_t totalSize) {
        auto p = Start(UINT64_MAX, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
        fetcher->Issue(1);
        EXPECT_TRUE(fetcher->Begin(1, totalSize));
        // Each second's bytes arrive before its tick. With 1000 a second the offsets are 0, 1000,
        // 2000, 3000 and 4000, so 5000 bytes are in after the fifth tick and the next delivery
        // would start at 5000.
        for (uint64_t second = 0; second < 5; ++second) {
            EXPECT_TRUE(fetcher->Content(1, second * perSecond, perSecond));
            Tick();
        }
        return p;
    }

    FakeClock clock;
    std::shared_ptr<FakeNetwork> network;
    std::shared_ptr<Downloader> downloader;
    StandardDownloaderImpl* impl = nullptr;
    std::shared_ptr<ScriptFetcher> fetcher;
};

// A refused request still goes through the whole sequence of sink calls and uses up an id, so
// callers need no separate path for it. The second case is wrong in both size and set and logs
// only the size line, which fixes the order of the checks.
TEST_F(DownloaderTest, RefusedRequestsSeeInitBeginEndThenCompletion) {
    Make();
    AddSet(1);
    struct Case {
        uint64_t size;
        const char* set;
        const char* line;
    } cases[] = {{0, nullptr, "zero size download request"},
                 {0, "patches", "zero size download request"},
                 {100, "patches", "invalid server set 'patches' in download request"}};
    uint64_t expectedId = 1;
    for (const Case& c : cases) {
        DiagCapture capture;
        auto p = Start(c.size, 0, 0, c.set);
        const uint64_t id = expectedId++;
        EXPECT_EQ(p->id, id);
        EXPECT_EQ(p->log, (std::vector<std::string>{"init", "begin", "end", "completion"}));
        EXPECT_EQ(p->sink->CallNames().back(), "End DOWNLOAD_ERR_INVALID_ARGUMENT");
        for (const RecordingSink::Call& call : p->sink->Calls()) EXPECT_EQ(call.id, id);
        EXPECT_EQ(p->sink->FirstInfo().downloadId, 0u);
        EXPECT_EQ(p->sink->FirstInfo().downloadSize, 0u);
        EXPECT_EQ(p->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(capture.Matching(c.line, "Downloader").size(), 1u) << c.line;
    }
    // A size request of size 0 is not refused: it goes to a host.
    auto size = Start(0, 0, 0, nullptr, DOWNLOAD_REQ_SIZE);
    // The count of one also shows that none of the three refused requests reached the fetcher.
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    EXPECT_EQ(fetcher->fetches[0].request.type, FETCH_REQ_SIZE);
}

TEST_F(DownloaderTest, CreationRulesAndRegistration) {
    std::shared_ptr<Downloader> untouched;
    // Params without a network are refused, and the output pointer is left empty.
    StandardDownloader::Params none;
    EXPECT_EQ(StandardDownloader::Create(&untouched, none), DOWNLOAD_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(untouched);

    struct Case {
        int64_t interval;
        uint32_t maxHosts;
        int64_t wantInterval;
        // Shows the limits Create puts on the configuration: an interval of 1 ms is raised to 10
        // ms and 7 hosts are cut to 4, while values within the limits, zero hosts among them, are
        // kept.
        uint32_t wantMaxHosts;
    } cases[] = {{1'000'000, 7, 10'000'000, 4}, {2 * kSecond, 0, 2 * kSecond, 0}, {kSecond, 3, kSecond, 3}};
    for (const Case& c : cases) {
        Make([&](StandardDownloader::Params& p) {
            p.updateInterval = c.interval;
            p.maxHostsPerDownload = c.maxHosts;
        });
        EXPECT_EQ(impl->GetConfig().updateInterval, c.wantInterval);
        EXPECT_EQ(impl->GetConfig().maxHostsPerDownload, c.wantMaxHosts);
    }
    // Create armed exactly one update timer; arming again adds none.
    EXPECT_EQ(impl->PendingTimers(), 1);
    impl->ScheduleUpdate();
    EXPECT_EQ(impl->PendingTimers(), 1);

    auto a = downloader->CreateServerSet(nullptr);
    // A null name and "default" give the same set object; another name gives a new one.
    EXPECT_EQ(a, downloader->CreateServerSet("default"));
    EXPECT_STREQ(a->GetName(), "default");
    EXPECT_NE(a, downloader->CreateServerSet("other"));

    auto second = std::make_shared<ScriptFetcher>();
    // Setting a protocol again replaces its fetcher, and names are compared with their case:
    // "http" now has the second fetcher, "HTTP" the first, which makes two entries.
    downloader->SetFetcher("http", second);
    downloader->SetFetcher("HTTP", fetcher);
    EXPECT_EQ(impl->GetFetcher("http"), second);
    EXPECT_EQ(impl->GetFetcher("HTTP"), fetcher);
    EXPECT_EQ(impl->NumFetchers(), 2u);
    // TearDown ends the fetches of this member, so it has to be the one registered under "http".
    fetcher = second;

    auto listener = std::make_shared<RecordingListener>();
    downloader->AddListener(listener);
    downloader->AddListener(listener);
    EXPECT_EQ(impl->NumListeners(), 1u);

    DiagCapture capture;
    // Enabling the same path twice logs one line. The log shows the path with a leading slash
    // although it was given without one, and the lookup of the flags accepts the form without it.
    impl->EnableTierTwoNoCacheMethod("files/a.bin");
    impl->EnableTierTwoNoCacheMethod("files/a.bin");
    EXPECT_EQ(capture.Matching("Enabled Tier two no cache method: /files/a.bin", "Downloader").size(), 1u);
    EXPECT_EQ(impl->TierTwoFlags("files/a.bin"), 6u);
}

// In the cases, protocols 1 registers http, 3 registers http and https, and 0 neither. Without
// noProxyInfoService the downloader has a proxy service in any case: the one given, or one of its
// own when the pointer is null.
TEST_F(DownloaderTest, CreateRegistersFetchersAndProxyServiceAsAsked) {
    auto given = std::make_shared<testing::FakeProxyLookup>(network->dispatcher);
    struct Case {
        uint32_t protocols;
        bool noProxy;
        ProxyInfoService* proxy;
        bool http, https, anyProxy, givenProxy;
    } cases[] = {{0, true, nullptr, false, false, false, false},
                 {1, false, given.get(), true, false, true, true},
                 {3, false, nullptr, true, true, true, false}};
    for (const Case& c : cases) {
        std::shared_ptr<Downloader> made;
        StandardDownloader::Params params;
        params.network = network.get();
        params.protocols = c.protocols;
        params.noProxyInfoService = c.noProxy;
        params.proxyInfoService = c.proxy;
        ASSERT_EQ(StandardDownloader::Create(&made, params), DOWNLOAD_OK) << c.protocols;
        auto* core = static_cast<StandardDownloader*>(made.get())->Impl().get();
        EXPECT_EQ(core->GetFetcher("http") != nullptr, c.http) << c.protocols;
        EXPECT_EQ(core->GetFetcher("https") != nullptr, c.https) << c.protocols;
        EXPECT_EQ(core->GetProxyInfoService() != nullptr, c.anyProxy) << c.protocols;
        EXPECT_EQ(core->GetProxyInfoService().get() == given.get(), c.givenProxy) << c.protocols;
        // These downloaders are local to the loop and not known to TearDown, so each is shut down
        // and its queued work run before the next case.
        made->Shutdown();
        Run();
    }
}

// The fetch is never begun, so only the start limits act. Both are strict: the second host is
// tried at 6 s, not at 5 s, and the first fetch is canceled at 16 s, not at 15 s. The second fetch
// is then 10 s old and goes on.
TEST_F(DownloaderTest, StartTimeoutsRaceAndCancelAtTheirTimes) {
    Make();
    AddSet(2);
    auto p = Start(UINT64_MAX, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    Tick(5);  // exactly 5 s: not past the soft time-out
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    Tick();
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    EXPECT_NE(fetcher->fetches[1].request.host, fetcher->fetches[0].request.host);
    Tick(9);  // 15 s
    EXPECT_FALSE(fetcher->IsCanceled(1));
    Tick();
    EXPECT_TRUE(fetcher->IsCanceled(1));
    EXPECT_FALSE(fetcher->IsCanceled(2));
}

// Once data has come, silence is what counts. The bytes arrive at 0 s; at 3 s nothing happens, at
// 4 s the other host is raced, at 30 s the first fetch still runs and at 31 s it is canceled.
TEST_F(DownloaderTest, DataTimeoutsRaceAndCancelAtTheirTimes) {
    Make();
    AddSet(2);
    auto p = Start(UINT64_MAX, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    fetcher->Issue(1);
    ASSERT_TRUE(fetcher->Begin(1, 1 << 20));
    ASSERT_TRUE(fetcher->Content(1, 0, 1000));
    Tick(3);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    Tick();
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    Tick(26);  // 30 s of silence
    EXPECT_FALSE(fetcher->IsCanceled(1));
    Tick();
    EXPECT_TRUE(fetcher->IsCanceled(1));
}

// Although racing is not disabled and a second host is there, a dynamic request gets a single
// fetch, both at the start and past the 5 s at which others are raced. The hard limit still holds:
// the fetch is canceled at 16 s.
TEST_F(DownloaderTest, DynamicRequestsGetNoSoftTimeout) {
    Make();
    AddSet(2);
    auto p = Start(UINT64_MAX, DOWNLOAD_FLAG_DYNAMIC);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    fetcher->Issue(1);
    Tick(15);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    Tick();
    EXPECT_TRUE(fetcher->IsCanceled(1));
}

TEST_F(DownloaderTest, NotFoundIsReplannedOnAnotherHostAtOnce) {
    Make();
    AddSet(2);
    auto p = Start(UINT64_MAX, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    fetcher->Issue(1);
    // No Run or Tick follows before the check: the new fetch has to be planned within the call
    // that reports the end of the old one.
    fetcher->End(1, FETCH_ERR_NOT_FOUND);
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    EXPECT_NE(fetcher->fetches[1].request.host, fetcher->fetches[0].request.host);
    EXPECT_FALSE(p->done);
}

// With racing allowed, two hosts get a fetch at once. Exactly 16384 bytes do not decide the race,
// the 16385th does, and the loser is canceled by the update pass of the next tick.
TEST_F(DownloaderTest, RaceIsWonPastTheByteCountOnly) {
    Make();
    AddSet(2);
    auto p = Start();
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    for (uint64_t id : {1, 2}) {
        fetcher->Issue(id);
        ASSERT_TRUE(fetcher->Begin(id, 1 << 20));
    }
    ASSERT_TRUE(fetcher->Content(1, 0, 16384));
    Tick();
    EXPECT_TRUE(fetcher->canceled.empty());
    ASSERT_TRUE(fetcher->Content(1, 16384, 1));
    Tick();
    EXPECT_EQ(fetcher->canceled, std::vector<uint64_t>{2});
}

// Beside a host nobody has measured, a fetch is raced for its rate, not for running long: one that brings 1
// MB a second keeps its download alone past the soft time-out; one that trickles 1000 bytes a second (far
// below the 16384 a second that any working host gives) is raced there, and that race is settled by bytes as
// any is: the partner's 16385th byte cancels the trickle.
TEST_F(DownloaderTest, BesideAnUnmeasuredHostOnlyASlowFetchIsRaced) {
    struct Case {
        const char* name;
        uint32_t perSecond;
        bool raced;
    } cases[] = {{"healthy", 1'000'000, false}, {"trickle", 1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Make();
        AddSet(2);
        // The total of 64 MiB keeps the healthy fetch, which has brought 5,000,000 bytes after 5
        // s, far from complete; otherwise the missing second fetch would prove nothing.
        auto p = StartFiveSeconds(c.perSecond, 64u << 20);
        ASSERT_EQ(fetcher->fetches.size(), c.raced ? 2u : 1u);
        if (c.raced) {
            // The planner chooses where the raced fetch begins, so the test takes the offset from
            // the request and delivers from there.
            const uint64_t from = fetcher->fetches[1].request.resource.offset;
            fetcher->Issue(2);
            ASSERT_TRUE(fetcher->Begin(2, 64u << 20));
            ASSERT_TRUE(fetcher->Content(2, from, 16384));
            Tick();
            EXPECT_TRUE(fetcher->canceled.empty());
            ASSERT_TRUE(fetcher->Content(2, from + 16384, 1));
            Tick();
            EXPECT_EQ(fetcher->canceled, std::vector<uint64_t>{1});
        }
        TearDown();
    }
}

// However a raced trickle loses (the winner's pass cancels it, the download completes while it runs, or the
// winner's bytes get so far ahead, past the overlap or the lag limit, that its next delivery is refused
// before any pass), its host is marked: the next download goes to the winner's host, which a host that lost
// no race would not get from it.
TEST_F(DownloaderTest, ATrickleThatLostItsRaceGetsNoNewFetch) {
    enum class Loss { CANCELED, COMPLETED, OVERTAKEN };
    constexpr uint32_t kSize = 1u << 20;
    struct Case {
        const char* name;
        Loss loss;
        uint32_t ahead;  // the winner's first delivery, overtaken: how far it gets past the trickle
        bool silent;     // raced for its silence, not for its rate
    } cases[] = {{"canceled", Loss::CANCELED, 16385, false},
                 {"completed", Loss::COMPLETED, 0, false},
                 {"overtaken", Loss::OVERTAKEN, 65536, false},
                 {"left far behind", Loss::OVERTAKEN, 300000, false},
                 {"silent, then overtaken", Loss::OVERTAKEN, 65536, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Make();
        AddSet(2);
        std::unique_ptr<Pending> p;
        if (c.silent) {
            p = Start(UINT64_MAX, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
            fetcher->Issue(1);
            ASSERT_TRUE(fetcher->Begin(1, kSize));
            // These 5000 bytes bring the silent fetch to the same position as five seconds of
            // trickle, so the refused delivery at offset 5000 below fits both ways of starting.
            ASSERT_TRUE(fetcher->Content(1, 0, 5000));
            for (int second = 0; second < 5; ++second) Tick();
        } else {
            p = StartFiveSeconds(1000, kSize);
        }
        ASSERT_EQ(fetcher->fetches.size(), 2u);
        const uint64_t from = fetcher->fetches[1].request.resource.offset;
        fetcher->Issue(2);
        ASSERT_TRUE(fetcher->Begin(2, kSize));
        // Only the clock moves here; the timer is not fired, so no update pass can cancel the slow
        // fetch before the case has played its own way of losing.
        clock.Advance(1'000'000);  // the winner's bytes take time, which measures its host
        // When the download is to complete, the winner brings everything left in one delivery.
        // Otherwise it brings only the lead named in the case, and the rest follows further down,
        // after the slow fetch has lost.
        const uint32_t first = c.loss == Loss::COMPLETED ? kSize - static_cast<uint32_t>(from) : c.ahead;
        ASSERT_TRUE(fetcher->Content(2, from, first));
        if (c.loss == Loss::CANCELED) {
            Tick();
            EXPECT_EQ(fetcher->canceled, std::vector<uint64_t>{1});
            fetcher->End(1, FETCH_CANCELED);
        } else if (c.loss == Loss::OVERTAKEN) {
            // Its next second's bytes are refused, and the fetcher ends a fetch whose delivery was refused.
            EXPECT_FALSE(fetcher->Content(1, 5000, 1000));
            fetcher->End(1, FETCH_ERR_REJECTED);
        }
        if (c.loss != Loss::COMPLETED) {
            ASSERT_TRUE(fetcher->Content(2, from + first, kSize - static_cast<uint32_t>(from) - first));
        }
        fetcher->End(2, FETCH_OK);
        Run();
        EXPECT_EQ(p->result, DOWNLOAD_OK);
        auto next = Start(UINT64_MAX, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
        ASSERT_EQ(fetcher->fetches.size(), 3u);
        // The third fetch belongs to the next download. Racing is disabled for it, so its one host
        // shows directly which host is preferred.
        EXPECT_EQ(fetcher->fetches[2].request.host, fetcher->fetches[1].request.host);
        TearDown();
    }
}

// The limit belongs to the download and not to a host: one host is tried five times, and three
// hosts get five attempts between them.
TEST_F(DownloaderTest, AttemptLimitEndsWithNotAvailable) {
    struct Case {
        int hosts;
        uint32_t flags;
        size_t attempts;
    } cases[] = {{1, 0, 5}, {3, DOWNLOAD_FLAG_DISABLE_HOST_RACING, 5}};
    for (const Case& c : cases) {
        SetUp();
        Make([](StandardDownloader::Params& p) { p.serverSetDurations[0] = 1; });
        AddSet(c.hosts);
        auto p = Start(UINT64_MAX, c.flags);
        // Bounds the rounds, so a download that never ends fails the check below instead of
        // hanging the test.
        for (size_t guard = 0; guard < 20 && !p->done; ++guard) {
            // Goes by index and reads the size again each time, because ending a fetch can add the
            // next attempt to the list during the loop.
            for (size_t i = 0; i < fetcher->fetches.size(); ++i)
                if (!fetcher->fetches[i].ended) fetcher->End(fetcher->fetches[i].id, FETCH_ERR_SERVER);
            clock.Advance(1'000'000);
            Run();
            Tick();
        }
        EXPECT_TRUE(p->done) << c.hosts;
        EXPECT_EQ(p->result, DOWNLOAD_ERR_NOT_AVAILABLE) << c.hosts;
        EXPECT_EQ(fetcher->fetches.size(), c.attempts) << c.hosts;
        TearDown();
    }
}

TEST_F(DownloaderTest, PendingDownloadsRetryByPriorityThenArrival) {
    Make();
    // A throughput limit with no host selected yet takes no per-host share.
    AddSet(1, 0, /*resolve=*/false)->SetThroughputLimit(100000.0);
    auto low = Start(UINT64_MAX, 0, 1);
    auto firstHigh = Start(UINT64_MAX, 0, 5);
    auto secondHigh = Start(UINT64_MAX, 0, 5);
    EXPECT_TRUE(fetcher->fetches.empty());
    EXPECT_EQ(impl->PendingDownloads().size(), 3u);
    // The host appears only now, and all three waiting downloads start on it: the two of priority
    // 5 in the order they came, then the one of priority 1, although it was the first to arrive.
    Resolve();
    ASSERT_EQ(fetcher->fetches.size(), 3u);
    EXPECT_EQ(fetcher->fetches[0].sink->m_id, firstHigh->id);
    EXPECT_EQ(fetcher->fetches[1].sink->m_id, secondHigh->id);
    EXPECT_EQ(fetcher->fetches[2].sink->m_id, low->id);
}

// A host carries as many fetches as there are server sets; a download beyond them waits, and starts as soon
// as a fetch of that host ends, not at a later tick.
TEST_F(DownloaderTest, ParkedDownloadStartsWhenAFetchOfItsHostEnds) {
    Make();
    AddSet(1);
    const uint32_t perHost = impl->GetConfig().serverSetCount;
    std::vector<std::unique_ptr<Pending>> running;
    // Fetch ids count from 1 in the order of starting, so fetch 1 belongs to running[0] and fetch
    // 2 to running[1]. The fetches stay open and fill the host.
    for (uint32_t i = 0; i < perHost; ++i) running.push_back(Start(16));
    ASSERT_EQ(fetcher->fetches.size(), perHost);
    auto parked = Start(16);
    auto parkedToo = Start(16);
    EXPECT_EQ(impl->PendingDownloads().size(), 2u);

    fetcher->Issue(1);
    ASSERT_TRUE(fetcher->Begin(1, 16));
    ASSERT_TRUE(fetcher->Content(1, 0, 16));
    // Neither Run nor Tick follows, so the parked download has to start from within this call.
    fetcher->End(1, FETCH_OK);
    EXPECT_TRUE(running[0]->done);
    ASSERT_EQ(fetcher->fetches.size(), perHost + 1);
    EXPECT_EQ(fetcher->fetches.back().sink->m_id, parked->id);

    // A failed fetch's host goes to the failed download's next attempt first.
    fetcher->Issue(2);
    // The failed download takes the free place before parkedToo, which therefore stays the single
    // pending one.
    fetcher->End(2, FETCH_ERR_NETWORK);
    ASSERT_EQ(fetcher->fetches.size(), perHost + 2);
    EXPECT_EQ(fetcher->fetches.back().sink->m_id, running[1]->id);
    EXPECT_EQ(impl->PendingDownloads().size(), 1u);

    fetcher->Issue(3);
    ASSERT_TRUE(fetcher->Begin(3, 16));
    ASSERT_TRUE(fetcher->Content(3, 0, 16));
    fetcher->End(3, FETCH_OK);
    ASSERT_EQ(fetcher->fetches.size(), perHost + 3);
    EXPECT_EQ(fetcher->fetches.back().sink->m_id, parkedToo->id);
    EXPECT_TRUE(impl->PendingDownloads().empty());
}

// Traced in seconds: the bytes arrive at 0 and the stall starts at 4. At 8 it has lasted 4 s and
// is not yet reported; the ticks at 9 and 10 report 5 s and 6 s. There is only one host, so no
// other fetch can end the stall.
TEST_F(DownloaderTest, StallIsReportedAfterTheDelayOnEveryTickThenEndsOnce) {
    auto* listener = new RecordingListener();
    Make([&](StandardDownloader::Params& p) { p.listener = listener; });
    AddSet(1);
    auto p = Start();
    fetcher->Issue(1);
    ASSERT_TRUE(fetcher->Begin(1, 1 << 20));
    ASSERT_TRUE(fetcher->Content(1, 0, 100));
    Tick(4);  // the data soft time-out marks the fetch: the stall starts here
    EXPECT_TRUE(listener->stalls.empty());
    Tick(4);
    EXPECT_TRUE(listener->stalls.empty());
    Tick(2);
    EXPECT_EQ(listener->stalls, (std::vector<uint64_t>{5 * kSecond, 6 * kSecond}));
    ASSERT_TRUE(fetcher->Content(1, 100, 100));
    // Three ticks of silence stay within the 3 s data limit, so no new stall can begin and the one
    // end is counted alone.
    Tick(3);
    EXPECT_EQ(listener->stallEnds, 1);
    EXPECT_EQ(listener->stalls.size(), 2u);
}

TEST_F(DownloaderTest, ListenersHearOfServersAndHostsAreUpdatedPeriodically) {
    struct Case {
        int64_t hostUpdateInterval;
        size_t lookupsAfter299s, lookupsAfter300s;
    } cases[] = {{300 * kSecond, 2, 4}, {0, 2, 2}};  // the update resolves both servers again
    for (const Case& c : cases) {
        SetUp();
        auto* listener = new RecordingListener();
        Make([&](StandardDownloader::Params& p) {
            p.listener = listener;
            p.hostUpdateInterval = c.hostUpdateInterval;
            p.updateInterval = 10 * kSecond;
        });
        // The set is built by hand, not by AddSet, because the two lookups need different answers.
        auto set = downloader->CreateServerSet(nullptr);
        set->AddServer(ServerInfo("http://s0.test/"));
        set->AddServer(ServerInfo("http://s1.test/"));
        Run();
        network->resolver->Answer(0, {}, NET_ERR_NOT_FOUND);
        Run();
        EXPECT_EQ(listener->errors.size(), 1u);
        // The set is not reported as ready while a lookup is open. The later report counts both
        // servers, the failed one too, and the two hosts that the second server gave.
        EXPECT_TRUE(listener->ready.empty());
        network->resolver->Answer(1, {MakeInet4Address(10, 0, 0, 1, 80), MakeInet4Address(10, 0, 0, 2, 80)});
        Run();
        ASSERT_EQ(listener->ready.size(), 1u);
        EXPECT_EQ(listener->ready[0].numServers, 2u);
        EXPECT_EQ(listener->ready[0].numHosts, 2u);
        // The last server was added at the start: the periodic update comes 300 s later.
        Tick(29);
        EXPECT_EQ(network->resolver->lookups.size(), c.lookupsAfter299s);
        Tick();
        EXPECT_EQ(network->resolver->lookups.size(), c.lookupsAfter300s);
        TearDown();
    }
}

// The ticks between delivery and reading give the average a span of time to cover. The reset has
// to clear both the byte count and the average.
TEST_F(DownloaderTest, StatisticsCountDeliveredBytesUntilReset) {
    Make();
    AddSet(1);
    auto p = Start();
    fetcher->Issue(1);
    ASSERT_TRUE(fetcher->Begin(1, 1 << 20));
    ASSERT_TRUE(fetcher->Content(1, 0, 70000));
    Tick(3);
    DownloadStatistics stats;
    downloader->GetStatistics(&stats);
    EXPECT_EQ(stats.totalBytes, 70000u);
    EXPECT_GT(stats.averageThroughput, 0.0);
    downloader->ResetStatistics();
    downloader->GetStatistics(&stats);
    EXPECT_EQ(stats.totalBytes, 0u);
    EXPECT_EQ(stats.averageThroughput, 0.0);
}

TEST_F(DownloaderTest, SizeBelowTheDeliveredBytesEndsWithAnError) {
    Make();
    AddSet(2);
    auto p = Start(100000, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    ASSERT_TRUE(fetcher->Begin(1, 100000));
    ASSERT_TRUE(fetcher->Content(1, 0, 600));
    // A size learnt later that is below what the sink already has: the range left would wrap.
    fetcher->fetches[0].sink->m_size = 500;
    // Unsigned, 500 - 600 would give 2^64 - 100 as the range to fetch. The download has to end
    // with an error instead, and the single fetch shows that the free second host was not asked.
    fetcher->End(1, FETCH_ERR_NETWORK);
    Tick();
    EXPECT_TRUE(p->done);
    EXPECT_EQ(p->result, DOWNLOAD_ERR_FAILURE);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
}

// The limit of 100000 bytes a second is shared by the two hosts and applied per update interval:
// at 1 s each fetch gets 50000. At 10 ms the same sum would give 500, yet 1000 is expected, so the
// cap does not shrink in step with the interval.
TEST_F(DownloaderTest, ThroughputLimitCapsEachFetch) {
    struct Case {
        int64_t interval;
        uint64_t cap;
    } cases[] = {{kSecond, 50000}, {10'000'000, 1000}};
    for (const Case& c : cases) {
        SetUp();
        Make([&](StandardDownloader::Params& p) { p.updateInterval = c.interval; });
        auto set = AddSet(2);
        set->SetThroughputLimit(100000.0);
        auto p = Start();
        ASSERT_EQ(fetcher->fetches.size(), 2u);
        for (const auto& f : fetcher->fetches) EXPECT_EQ(f.request.resource.size, c.cap) << c.interval;
        TearDown();
    }
}

// Downloads are canceled first and hear their completion. The fetchers are then shut down in turn:
// https is asked only when http has reported that it is finished, and the caller's action runs
// after the last one.
TEST_F(DownloaderTest, ShutdownCancelsThenEndsFetchersOneAfterAnother) {
    Make();
    auto tls = std::make_shared<ScriptFetcher>();
    downloader->SetFetcher("https", tls);
    AddSet(1);
    auto p = Start();
    bool done = false;
    EXPECT_TRUE(downloader->Shutdown(Action([&] { done = true; })));
    Run();
    EXPECT_EQ(p->result, DOWNLOAD_CANCELED);
    EXPECT_EQ(p->log.back(), "completion");
    ASSERT_EQ(fetcher->shutdowns.size(), 1u);
    EXPECT_TRUE(tls->shutdowns.empty());
    // Plays the fetcher's report that it is finished. The next fetcher is asked from within this
    // call, without a Run between.
    fetcher->shutdowns[0].Invoke();
    ASSERT_EQ(tls->shutdowns.size(), 1u);
    EXPECT_FALSE(done);
    tls->shutdowns[0].Invoke();
    EXPECT_TRUE(done);
}

TEST_F(DownloaderTest, CancelOfActiveAndPendingDownloads) {
    Make();
    AddSet(1, 0, false);
    auto pending = Start();
    downloader->Cancel(pending->id);
    // Canceling an id a second time has to be harmless; the result stays DOWNLOAD_CANCELED.
    downloader->Cancel(pending->id);
    Run();
    EXPECT_EQ(pending->result, DOWNLOAD_CANCELED);
    EXPECT_TRUE(impl->PendingDownloads().empty());
    Resolve();
    auto active = Start();
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    downloader->CancelServerSet("default");
    Run();
    EXPECT_EQ(active->result, DOWNLOAD_CANCELED);
    EXPECT_TRUE(fetcher->IsCanceled(1));
    // The caller has its result already, but the download is kept as retired until its canceled
    // fetch reports its end.
    EXPECT_EQ(impl->RetiredDownloads().size(), 1u);
    fetcher->End(1, FETCH_CANCELED);
    EXPECT_TRUE(impl->RetiredDownloads().empty());
    // The canceled set is gone: a request naming it is refused.
    Tick();
    EXPECT_EQ(Start()->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
}

// With the network stopped, a request still ends with a result and its completion: canceled if it
// was valid, invalid argument if it was refused. Shutdown differs: it returns false and its action
// has not run, so a caller must look at the return value and not wait for the action.
TEST_F(DownloaderTest, AfterTheNetworkStoppedCallersStillHearTheEnd) {
    Make();
    AddSet(1);
    network->Stop();
    auto p = Start();
    EXPECT_EQ(p->result, DOWNLOAD_CANCELED);
    EXPECT_EQ(p->log.back(), "completion");
    auto refused = Start(0);
    EXPECT_EQ(refused->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(refused->done);
    bool done = false;
    EXPECT_FALSE(downloader->Shutdown(Action([&] { done = true; })));
    EXPECT_FALSE(done);
}

TEST_F(DownloaderTest, FallbackSummaryOnlyAfterFallbackUse) {
    struct Case {
        bool useFallback;
        size_t lines;
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        SetUp();
        // Capturing starts before the downloader is made and is read after TearDown, since the
        // summary is looked for once the downloader is gone. TearDown ends the open fetch without
        // any data, hence 0 bytes and no success.
        DiagCapture capture;
        Make();
        AddSet(1, 1);
        if (c.useFallback) impl->EnableTierTwoNoCacheMethod("files/a.bin");
        auto p = Start(UINT64_MAX, DOWNLOAD_FLAG_RETRY);
        // A single fetch although two servers are resolved: the fallback server is not raced
        // against the normal one.
        ASSERT_EQ(fetcher->fetches.size(), 1u);
        EXPECT_EQ(fetcher->fetches[0].request.flags & 6u, c.useFallback ? 6u : 2u);
        TearDown();
        EXPECT_EQ(capture.Matching("Fllback: total calls 1, total bytes 0, success 0", "Downloader").size(),
                  c.lines);
        auto events = capture.Matching("|summary=fallback", "analytic");
        ASSERT_EQ(events.size(), c.lines);
        if (c.lines) {
            EXPECT_NE(events[0].find("|totalcalls=1|"), std::string::npos) << events[0];
        }
    }
}

TEST_F(DownloaderTest, StatFileSnapshotWarnsOnceAndNeverFollowsLinks) {
    testkit::TempDir dir;
    const std::string path = dir / "stat.txt";
    Make([&](StandardDownloader::Params& p) { p.statFile = path.c_str(); });
    AddSet(1);
    auto p = Start();
    Tick();
    std::string text = testkit::ReadFile(path);
    // A search from the back limited to position 0 tests that the text begins with this line. The
    // whole check depends on the layout of the snapshot, so changes to that layout have to be made
    // here too.
    EXPECT_EQ(text.rfind("Total Throughput: average = ", 0), 0u) << text;
    EXPECT_NE(text.find("  Server set 'default'"), std::string::npos) << text;
    EXPECT_NE(text.find("    http://s0.test/, priority 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" *** fetch 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDownloads:\n  [1]"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPending downloads:\n\nRetired downloads:\n"), std::string::npos) << text;

    // A link in the file's place is not followed.
    testkit::WriteFile(dir / "target", "keep");
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
    DiagCapture capture;
    // Two update passes, so a warning given on each pass would show up as two lines. Having no
    // warning at all is accepted as well.
    Tick(2);
    EXPECT_EQ(testkit::ReadFile(dir / "target"), "keep");
    EXPECT_LE(capture.Matching("error updating stat file", "Downloader").size(), 1u);

    // The environment's file is not taken by an administrator's process.
    setenv("DL2_STAT_FILE", path.c_str(), 1);
    StandardDownloader::Params fromEnv;
    if (geteuid() == 0)
        EXPECT_EQ(fromEnv.statFile, nullptr);
    else
        EXPECT_STREQ(fromEnv.statFile, path.c_str());
    unsetenv("DL2_STAT_FILE");
    EXPECT_EQ(StandardDownloader::Params().statFile, nullptr);
}

}  // namespace
}  // namespace vtl
