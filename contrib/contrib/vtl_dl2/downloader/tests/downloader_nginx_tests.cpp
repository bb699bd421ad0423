// The standard downloader over a real network against nginx, python3 peers that ignore Range, stall or
// misbehave in other ways, and a black-holed port, all on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server_set_fakes.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "vtl/download_server_set.h"
#include "vtl/download_sink.h"
#include "vtl/md5.h"
#include "vtl/network.h"
#include "vtl/standard_downloader.h"
#include "vtl/unique_fd.h"
#include "vtl/util.h"
#include "vtltest/diag_capture.h"

namespace vtl {
namespace {

using testing::ServerInfo;
using vtltest::DiagCapture;

// Checks the sink protocol as the bytes come: one Begin, gapless in-order content, one End.
class VerifyingSink : public DownloadSink {
public:
    void Init(uint64_t id, const DownloadRequest& request) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("Init " + std::to_string(id));
        m_next = request.offset;
        m_md5.Init();
    }
    bool Begin(uint64_t id, const DownloadInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("Begin " + std::to_string(id));
        ++begins;
        this->info = info;
        return true;
    }
    bool Content(uint64_t, const DownloadContent& content) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (content.fileOffset != m_next || content.size == 0) ++faults;
        m_next = content.fileOffset + content.size;
        bytes += content.size;
        m_md5.Update(content.data, content.size);
        return true;
    }
    void End(uint64_t id, DownloadResult result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(std::string("End ") + std::to_string(id) + " " + DownloadResultToString(result));
        ++ends;
        uint8_t digest[MD5::kDigestSize];
        m_md5.Final(digest);
        char hex[2 * MD5::kDigestSize + 1];
        BytesToHex(digest, sizeof(digest), hex);
        hex[2 * MD5::kDigestSize] = 0;
        md5 = hex;
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return calls;
    }
    uint64_t Bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bytes;
    }

    std::vector<std::string> calls;
    DownloadInfo info;
    int begins = 0, ends = 0, faults = 0;
    uint64_t bytes = 0;
    std::string md5;

private:
    std::mutex m_mutex;
    uint64_t m_next = 0;
    MD5 m_md5;
};

std::string PythonMD5(const std::string& path) {
    auto r = testkit::Run({testkit::Python(), "-c",
                           "import hashlib,sys;print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest())",
                           path});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, 32);
}

// A listening socket whose backlog is full and which never accepts: connects to it hang.
class BlackHole {
public:
    BlackHole() {
        m_listener.Reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listener.Get(), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {
            vtl::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            m_fillers.push_back(std::move(filler));
        }
    }
    uint16_t port = 0;

private:
    vtl::UniqueFd m_listener;
    std::vector<vtl::UniqueFd> m_fillers;
};

// Penalties a host of the set has taken (read once the downloads are over).
uint32_t PenaltyCount(const std::shared_ptr<DownloadServerSet>& set, uint16_t port) {
    uint32_t count = 0;
    for (const auto& server : std::static_pointer_cast<StandardDownloadServerSet>(set)->GetServers())
        for (const detail::DlHostInfo& host : server->hosts)
            if (host.address.port == port) count += host.penalty.count;
    return count;
}

class DownloaderNginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StandardNetwork::Create(&network, StandardNetwork::Params()), NET_OK);
        Dispatcher* dispatcher = network->GetDispatcher();
        thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        params.network = network.get();
        params.protocols = 1;
        params.noProxyInfoService = true;
        params.updateInterval = 50'000'000;
        params.serverSetDurations[0] = 100'000'000;
        params.serverSetDurations[1] = 400'000'000;
    }
    void TearDown() override {
        if (!network) return;
        if (downloader) {
            std::promise<void> done;
            if (downloader->Shutdown(Action([&] { done.set_value(); })))
                done.get_future().wait_for(std::chrono::seconds(10));
        }
        network->StopAndWait();
        thread.join();
        downloader.reset();
        network.reset();
    }

    std::shared_ptr<DownloadServerSet> MakeSet(const std::vector<std::string>& urls,
                                               const std::vector<uint32_t>& priorities = {}) {
        if (!downloader) {
            EXPECT_EQ(StandardDownloader::Create(&downloader, params), DOWNLOAD_OK);
        }
        auto set = downloader->CreateServerSet(nullptr);
        for (size_t i = 0; i < urls.size(); ++i) {
            DownloadServerInfo info = ServerInfo(urls[i].c_str());
            if (i < priorities.size()) info.priority = priorities[i];
            EXPECT_EQ(set->AddServer(info), 0u);
        }
        EXPECT_TRUE(testing::WaitUntilResolved(set));
        return set;
    }

    struct Result {
        qmr::intrusive_ptr<VerifyingSink> sink{new VerifyingSink()};
        DownloadResult result = static_cast<DownloadResult>(99);
        std::chrono::steady_clock::duration took{};
    };
    // Runs one download to its completion (at most 60 s).
    std::unique_ptr<Result> Fetch(const char* path, uint64_t offset = 0, uint64_t size = UINT64_MAX,
                                  uint32_t flags = 0, const char* set = nullptr) {
        auto r = std::make_unique<Result>();
        DownloadRequest request;
        request.serverSet = set;
        request.path = URL::FromPath(path);
        request.offset = offset;
        request.size = size;
        request.flags = flags;
        std::promise<void> done;
        auto start = std::chrono::steady_clock::now();
        std::future<void> finished = done.get_future();
        const uint64_t id =
            downloader->Download(request, r->sink.get(), &r->result, Action([&] { done.set_value(); }));
        if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << path << " did not end";
            downloader->Cancel(id);
            finished.wait();
        }
        r->took = std::chrono::steady_clock::now() - start;
        return r;
    }

    StandardDownloader::Params params;
    std::shared_ptr<Network> network;
    std::thread thread;
    std::shared_ptr<Downloader> downloader;
};

TEST_F(DownloaderNginxTest, LargeFileFromTwoHostsArrivesWholeInOrder) {
    testkit::NginxPeer a, b;
    const uint64_t size = 50ull << 20;
    a.AddPatternFile("big.bin", size);
    b.AddPatternFile("big.bin", size);
    MakeSet({a.Url("/"), b.Url("/")});
    auto r = Fetch("big.bin");
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->begins, 1);
    EXPECT_EQ(r->sink->ends, 1);
    EXPECT_EQ(r->sink->faults, 0);
    EXPECT_EQ(r->sink->bytes, size);
    EXPECT_EQ(r->sink->info.totalSize, size);
    EXPECT_EQ(r->sink->md5, PythonMD5(a.Root() + "/big.bin"));
}

TEST_F(DownloaderNginxTest, FailingHostIsPenalisedWhileTheOtherServes) {
    testkit::NginxPeer good;
    testkit::NginxPeer failing("location / { return 503; }");
    good.AddPatternFile("f.bin", 200000);
    auto set = MakeSet({failing.Url("/"), good.Url("/")}, {1, 0});
    auto r = Fetch("f.bin");
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->md5, PythonMD5(good.Root() + "/f.bin"));
    EXPECT_GE(PenaltyCount(set, failing.Port()), 1u);
    EXPECT_EQ(PenaltyCount(set, good.Port()), 0u);
}

// Content that its user found wrong after the download: the host that delivered it is penalised and a
// retry of the resource goes to the other host; the other host takes no penalty.
TEST_F(DownloaderNginxTest, HostOfBadContentIsPenalisedAndTheRetryGoesElsewhere) {
    testkit::NginxPeer bad, good;
    bad.AddPatternFile("f.bin", 20000);
    good.AddPatternFile("f.bin", 20000);
    auto set = MakeSet({bad.Url("/"), good.Url("/")});
    DownloadRequest request;
    request.path = URL::FromPath("f.bin");
    downloader->ReportBadContent(request, MakeInet4Address(127, 0, 0, 1, bad.Port()));
    auto r = Fetch("f.bin", 0, UINT64_MAX, DOWNLOAD_FLAG_RETRY);
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(PenaltyCount(set, bad.Port()), 1u);
    EXPECT_EQ(PenaltyCount(set, good.Port()), 0u);
    EXPECT_TRUE(bad.AccessLog().empty());
    EXPECT_EQ(good.AccessLog(1).size(), 1u);
}

TEST_F(DownloaderNginxTest, StallingHostIsCanceledAtTheHardTimeoutAndAnotherServes) {
    testkit::HttpPeer stalling("stall", 100000);
    testkit::NginxPeer good;
    good.AddPatternFile("f.bin", 100000);
    params.startHardTimeout = 600'000'000;
    auto set = MakeSet({stalling.Url("/"), good.Url("/")}, {1, 0});
    // Dynamic: no soft time-out races it, so only the hard one ends the stalled fetch.
    auto r = Fetch("f.bin", 0, UINT64_MAX, DOWNLOAD_FLAG_DYNAMIC);
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->md5, PythonMD5(good.Root() + "/f.bin"));
    EXPECT_GE(r->took, std::chrono::milliseconds(600));
    EXPECT_EQ(PenaltyCount(set, stalling.Port()), 1u);
}

// A host that trickles (100 bytes every 20 ms, never silent long enough for a time-out) beside a good one,
// whether the good one has shown its speed or not yet (the parameter).
class TricklingHostTest : public DownloaderNginxTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr uint64_t kSize = 2u << 20;

    // Files t0.bin ... of kSize on the good host, and the set, the trickling host first (of a higher
    // priority, alone, as every host is while others are busy).
    std::shared_ptr<DownloadServerSet> MakeSets(int files, int64_t softTimeout) {
        good.AddPatternFile("warm.bin", 1u << 20);
        for (int i = 0; i < files; ++i) good.AddPatternFile("t" + std::to_string(i) + ".bin", kSize);
        params.dataSoftTimeout = softTimeout;
        params.dataHardTimeout = 60'000'000'000;
        if (!GetParam()) return MakeSet({trickling.Url("trickle"), good.Url("/")}, {1, 0});
        MakeSet({good.Url("/")});
        EXPECT_EQ(Fetch("warm.bin")->result, DOWNLOAD_OK);
        return MakeSet({trickling.Url("trickle")}, {1});
    }

    testkit::FaultPeer trickling{kSize};
    testkit::NginxPeer good;
};

// Once the soft time-out has passed, the download is raced on the good host, which serves the rest as a
// range within a second.
TEST_P(TricklingHostTest, IsRacedOnTheGoodOne) {
    constexpr int64_t kSoftTimeout = 300'000'000;
    auto set = MakeSets(1, kSoftTimeout);
    auto r = Fetch("t0.bin");
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->bytes, kSize);
    EXPECT_EQ(r->sink->md5, PythonMD5(good.Root() + "/t0.bin"));
    EXPECT_EQ(r->sink->faults, 0);
    // The trickle alone would take minutes.
    EXPECT_LT(r->took, std::chrono::nanoseconds(kSoftTimeout) + std::chrono::seconds(1));
    const size_t requests = GetParam() ? 2 : 1;
    const auto log = good.AccessLog(requests);
    ASSERT_EQ(log.size(), requests);
    EXPECT_EQ(log.back().target, "/t0.bin");
    EXPECT_EQ(log.back().status, 206);  // the rest, from where the trickle had got to
    EXPECT_EQ(PenaltyCount(set, trickling.Port()), 0u);
}

// After its race is lost, the trickling host is given no new fetch while the good host serves far faster:
// the downloads that follow the first, one after another as a file phase asks for them, go to the good host
// at once, and the run ends within the soft time-out and a second. The run is the downloads' own time, from
// each request to its end: the peers' start and the test's checks between downloads do not count.
TEST_P(TricklingHostTest, GetsNoNewFetchOnceRaced) {
    constexpr int64_t kSoftTimeout = 500'000'000;
    constexpr int kFiles = 4;
    auto set = MakeSets(kFiles, kSoftTimeout);
    const std::string md5 = PythonMD5(good.Root() + "/t0.bin");
    std::chrono::steady_clock::duration run{};
    for (int i = 0; i < kFiles; ++i) {
        auto r = Fetch(("t" + std::to_string(i) + ".bin").c_str());
        EXPECT_EQ(r->result, DOWNLOAD_OK);
        EXPECT_EQ(r->sink->md5, md5);
        run += r->took;
    }
    EXPECT_LT(run, std::chrono::nanoseconds(kSoftTimeout) + std::chrono::seconds(1));
    const auto requests = trickling.RequestLog();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/trickle/t0.bin");
    EXPECT_EQ(PenaltyCount(set, trickling.Port()), 0u);
}
INSTANTIATE_TEST_SUITE_P(GoodHost, TricklingHostTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Measured" : "NotMeasuredYet"; });

// A good fetch that runs past the soft time-out is raced on a host not measured yet, which proves far slower
// (after a first burst that may win it the race): the download does not stay on the slower host, and takes
// about as long as the good host alone.
TEST_F(DownloaderNginxTest, GoodFetchIsNotLeftOnASlowerUnmeasuredHost) {
    constexpr uint64_t kSize = 3u << 20;
    testkit::NginxPeer good("limit_rate 2m;"), slower("limit_rate 64k;");
    good.AddPatternFile("g.bin", kSize);
    slower.AddPatternFile("g.bin", kSize);
    params.dataSoftTimeout = 300'000'000;
    auto set = MakeSet({good.Url("/"), slower.Url("/")}, {1, 0});
    auto r = Fetch("g.bin");
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->md5, PythonMD5(good.Root() + "/g.bin"));
    EXPECT_EQ(r->sink->faults, 0);
    // At 64 KiB/s the rest would take 16 s.
    EXPECT_LT(r->took, std::chrono::seconds(8));
    EXPECT_EQ(PenaltyCount(set, good.Port()), 0u);
}

TEST_F(DownloaderNginxTest, BlackHoledHostEndsWithNotAvailable) {
    BlackHole hole;
    // Below the fetcher's connect time-out, so that the downloader's own hard time-out ends each attempt.
    params.startHardTimeout = 1'000'000'000;
    params.maxFetchAttempts = 2;
    MakeSet({"http://127.0.0.1:" + std::to_string(hole.port) + "/"});
    auto r = Fetch("f.bin", 0, 5000);
    EXPECT_EQ(r->result, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_LT(r->took, std::chrono::seconds(10));
    EXPECT_EQ(r->sink->Calls(),
              (std::vector<std::string>{"Init 1", "Begin 1", "End 1 DOWNLOAD_ERR_NOT_AVAILABLE"}));
}

// A server that answers a range request with the whole body: each refused fetch counts as a failed
// attempt and penalises the host, so the download runs out of hosts instead of asking again for ever.
TEST_F(DownloaderNginxTest, RangeIgnoringServerEndsWithNotAvailable) {
    testkit::HttpPeer ignoring("answer", 100000);
    params.maxFetchAttempts = 2;
    MakeSet({ignoring.Url("/")});
    auto r = Fetch("f.bin", 1000, 5000);
    EXPECT_EQ(r->result, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(r->sink->bytes, 0u);
}

TEST_F(DownloaderNginxTest, UnknownServerSetIsRefused) {
    testkit::NginxPeer a;
    MakeSet({a.Url("/")});
    auto r = Fetch("f.bin", 0, UINT64_MAX, 0, "nowhere");
    EXPECT_EQ(r->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r->sink->Calls(),
              (std::vector<std::string>{"Init 1", "Begin 1", "End 1 DOWNLOAD_ERR_INVALID_ARGUMENT"}));
}

TEST_F(DownloaderNginxTest, RetriedDownloadsReachTheAnalyzerAndTheSummaries) {
    testkit::NginxPeer tierOne, fallback;
    tierOne.AddPatternFile("v.bin", 30000);
    fallback.AddPatternFile("v.bin", 30000);
    const std::string md5 = PythonMD5(tierOne.Root() + "/v.bin");
    params.eventAnalyzerParam = 1;
    DiagCapture capture;
    MakeSet({tierOne.Url("/"), fallback.Url("/?fallback=1")});
    // The second retry of a range on tier one switches the path to tier two; the third goes to the fallback
    // server, and its digest, equal to tier one's, is reported with both hosts.
    for (int i = 0; i < 3; ++i) {
        auto r = Fetch("v.bin", 0, UINT64_MAX, DOWNLOAD_FLAG_RETRY);
        EXPECT_EQ(r->result, DOWNLOAD_OK);
        EXPECT_EQ(r->sink->md5, md5);
    }
    EXPECT_EQ(capture.Matching("Enabled Tier two no cache method: /v.bin", "Downloader").size(), 1u);
    auto reports = capture.Matching("|pattern=transparentProxy", "analytic");
    ASSERT_EQ(reports.size(), 1u);
    for (const testkit::NginxPeer* peer : {&tierOne, &fallback})
        EXPECT_NE(reports[0].find("127.0.0.1:" + std::to_string(peer->Port())), std::string::npos)
            << reports[0];

    TearDown();
    EXPECT_EQ(capture.Matching("Fllback: total calls 1, total bytes 30000, success 0", "Downloader").size(),
              1u);
    auto summary = capture.Matching("|summary=fallback", "analytic");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find("|totalcalls=1|"), std::string::npos) << summary[0];
    EXPECT_NE(summary[0].find("|tier1Failed=1"), std::string::npos) << summary[0];
    // The fallback copy's digest equals tier one's: the records carried both digests.
    EXPECT_NE(summary[0].find("|tier2Failed=1|"), std::string::npos) << summary[0];
    auto performance = capture.Matching("|summary=performance", "analytic");
    EXPECT_GE(performance.size(), 2u);
}

}  // namespace
}  // namespace vtl

namespace vtl {
namespace {

class DownloaderConcurrency : public DownloaderNginxTest {};

TEST_F(DownloaderConcurrency, DownloadsFromManyThreadsGetDistinctIdsAndAllEnd) {
    testkit::NginxPeer peer;
    peer.AddPatternFile("s.bin", 3000);
    MakeSet({peer.Url("/")});
    constexpr int kThreads = 4, kEach = 10;
    std::mutex mutex;
    std::condition_variable ended;
    int completions = 0;
    std::vector<uint64_t> ids;
    std::vector<qmr::intrusive_ptr<VerifyingSink>> sinks(kThreads * kEach);
    std::vector<DownloadResult> results(kThreads * kEach, static_cast<DownloadResult>(99));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int n = t * kEach + i;
                sinks[n].reset(new VerifyingSink());
                DownloadRequest request;
                request.path = URL::FromPath("s.bin");
                request.size = n % 3 == 0 ? 0 : UINT64_MAX;  // some refused, some fetched
                uint64_t id = downloader->Download(request, sinks[n].get(), &results[n], Action([&] {
                                                       std::lock_guard<std::mutex> lock(mutex);
                                                       ++completions;
                                                       ended.notify_all();
                                                   }));
                DownloadStatistics stats;
                downloader->GetStatistics(&stats);
                std::lock_guard<std::mutex> lock(mutex);
                ids.push_back(id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(
            ended.wait_for(lock, std::chrono::seconds(30), [&] { return completions == kThreads * kEach; }));
    }
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    for (int n = 0; n < kThreads * kEach; ++n) {
        EXPECT_EQ(results[n], n % 3 == 0 ? DOWNLOAD_ERR_INVALID_ARGUMENT : DOWNLOAD_OK) << n;
        EXPECT_EQ(sinks[n]->ends, 1) << n;
    }
}

// Each fault of the misbehaving peer, alone and beside a good nginx host: the download ends in bounded time,
// with the right bytes from the good host, or as not available when only the faulty one is there.
TEST_F(DownloaderNginxTest, MisbehavingServerNeverHangsADownload) {
    constexpr uint64_t kSize = 100000;
    testkit::FaultPeer faulty(kSize);
    testkit::NginxPeer good;
    good.AddPatternFile("f.bin", kSize);
    const std::string md5 = PythonMD5(good.Root() + "/f.bin");
    params.maxFetchAttempts = 3;
    struct Case {
        const char* fault;
        uint64_t offset;
        uint64_t size;
        DownloadResult alone;
        bool runAlone = true;
        int64_t dataSoftTimeout = StandardDownloader::Params().dataSoftTimeout;
    } cases[] = {
        {"wrong-offset", 0, kSize, DOWNLOAD_ERR_NOT_AVAILABLE},          // a 206 from 10 for a fetch from 0
        {"wrong-offset", 5000, UINT64_MAX, DOWNLOAD_ERR_NOT_AVAILABLE},  // from 5010 for one from 5000
        {"short", 0, UINT64_MAX, DOWNLOAD_ERR_NOT_AVAILABLE},            // half of each range, then the end
        {"reset", 0, UINT64_MAX, DOWNLOAD_ERR_NOT_AVAILABLE},            // half of each range, then a reset
        {"full-after-fail", 0, UINT64_MAX, DOWNLOAD_ERR_NOT_AVAILABLE},  // the resumed fetch gets 200 from 0
        {"interim", 0, UINT64_MAX, DOWNLOAD_OK},                         // 103 before the answer
        {"interim", 5000, UINT64_MAX, DOWNLOAD_OK},
        {"excess", 0, UINT64_MAX, DOWNLOAD_OK},  // bytes past the body
        // 5000 bytes a second, 20 ms between pieces: with a data soft time-out below that the good host
        // races it and wins. Alone it would take 20 s (its bytes reaching the sink early is shown below).
        {"trickle", 0, UINT64_MAX, DOWNLOAD_OK, false, 10'000'000},
    };
    int round = 0;
    for (const Case& c : cases) {
        for (bool withGood : {false, true}) {
            if (!withGood && !c.runAlone) continue;
            SCOPED_TRACE(std::string(c.fault) + (withGood ? " beside a good host" : " alone"));
            TearDown();
            SetUp();
            params.maxFetchAttempts = 3;
            params.dataSoftTimeout = c.dataSoftTimeout;
            DiagCapture capture;
            // A name of its own each round, so the peer's first-request faults start afresh.
            const std::string name = "f" + std::to_string(++round) + ".bin";
            good.AddPatternFile(name, kSize);
            std::vector<std::string> urls{faulty.Url(c.fault)};
            if (withGood) urls.push_back(good.Url("/"));
            auto set = MakeSet(urls, {1, 0});
            auto r = Fetch(name.c_str(), c.offset, c.size);
            EXPECT_LT(r->took, std::chrono::seconds(20));
            EXPECT_EQ(r->sink->faults, 0);
            const DownloadResult expected = withGood ? DOWNLOAD_OK : c.alone;
            EXPECT_EQ(r->result, expected);
            if (expected == DOWNLOAD_OK) {
                EXPECT_EQ(r->sink->bytes, kSize - c.offset);
                if (c.offset == 0) {
                    EXPECT_EQ(r->sink->md5, md5);
                }
            } else {
                EXPECT_EQ(PenaltyCount(set, faulty.Port()), params.maxFetchAttempts);
            }
            if (withGood) {
                EXPECT_EQ(PenaltyCount(set, good.Port()), 0u);
            }
            // An error line and its source line per failed attempt at most, and the final one: not a stream
            // of them.
            size_t errors = 0;
            for (const auto& line : capture.Entries())
                if (line.level == diag::kError && line.channel == "Downloader") ++errors;
            EXPECT_LE(errors, 2u * params.maxFetchAttempts + 1);
        }
    }
}

// From a slow host the bytes that arrived reach the sink at the periodic update, long before the gathering
// buffer would have filled.
TEST_F(DownloaderNginxTest, TrickledBytesReachTheSinkAtTheUpdate) {
    testkit::FaultPeer slow(200000);
    MakeSet({slow.Url("trickle")});
    auto sink = qmr::intrusive_ptr<VerifyingSink>(new VerifyingSink());
    DownloadResult result = static_cast<DownloadResult>(99);
    DownloadRequest request;
    request.path = URL::FromPath("slow.bin");
    std::promise<void> done;
    const uint64_t id = downloader->Download(request, sink.get(), &result, Action([&] { done.set_value(); }));
    // The peer sends 5000 bytes a second: a full buffer would take 13 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink->Bytes() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(sink->Bytes(), 0u);
    downloader->Cancel(id);
    done.get_future().wait();
    EXPECT_EQ(result, DOWNLOAD_CANCELED);
    EXPECT_EQ(sink->faults, 0);
}

// The network thread is known from the downloader's first action and downloads are released there, so a
// download that ends before the first update tick writes no unclean-shutdown line.
TEST_F(DownloaderNginxTest, QuickDownloadsAreReleasedOnTheNetworkThread) {
    testkit::NginxPeer peer;
    peer.AddPatternFile("q.bin", 1000);
    params.updateInterval = 10'000'000'000;
    DiagCapture capture;
    MakeSet({peer.Url("/")});
    for (int i = 0; i < 5; ++i) {
        auto r = Fetch("q.bin");
        EXPECT_EQ(r->result, DOWNLOAD_OK);
    }
    TearDown();
    EXPECT_TRUE(capture.Matching("unclean shutdown", "Downloader").empty());
}

}  // namespace
}  // namespace vtl
