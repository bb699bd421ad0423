// The standard downloader against real peers on 127.0.0.1 for what a caller steers and what the hosts do
// to it: ranges and size requests; cancelling a download, a server set and the whole downloader while real
// fetches are in flight; a resource missing on the first host of two; a silent first host, and one that
// stalls mid-body, raced by the second; the statistics file of a live download; hosts over TLS, verified
// against a test CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recording_sink.h"
#include "server_set_fakes.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "vtl/download_server_set.h"
#include "vtl/download_sink.h"
#include "vtl/network.h"
#include "vtl/standard_downloader.h"
#include "vtl/unique_fd.h"
#include "vtltest/diag_capture.h"

namespace vtl {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);

using testing::RecordingSink;

// One download in flight: its sink, result and completion.
struct Running {
    qmr::intrusive_ptr<RecordingSink> sink{new RecordingSink()};
    DownloadResult result = static_cast<DownloadResult>(99);
    uint64_t id = 0;
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;  // guarded by mutex

    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return completed.wait_for(lock, kPatience, [&] { return done; });
    }
};

class DownloaderControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StandardNetwork::Create(&m_network, StandardNetwork::Params()), NET_OK);
        Dispatcher* dispatcher = m_network->GetDispatcher();
        m_thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        params.network = m_network.get();
        params.protocols = 1;
        params.noProxyInfoService = true;
        params.serverSetDurations[0] = 100'000'000;
        params.serverSetDurations[1] = 400'000'000;
    }
    void TearDown() override {
        if (downloader) {
            Running shutdown;
            if (downloader->Shutdown(Completion(shutdown))) shutdown.Wait();
        }
        m_network->StopAndWait();
        m_thread.join();
        downloader.reset();
    }

    void AddSet(const char* name, const std::vector<std::string>& urls) {
        if (!downloader) {
            ASSERT_EQ(StandardDownloader::Create(&downloader, params), DOWNLOAD_OK);
        }
        auto set = downloader->CreateServerSet(name);
        for (size_t i = 0; i < urls.size(); ++i) {
            DownloadServerInfo info = testing::ServerInfo(urls[i].c_str());
            info.priority = i == 0 ? 1 : 0;  // the first listed is tried first
            EXPECT_EQ(set->AddServer(info), 0u);
        }
        EXPECT_TRUE(testing::WaitUntilResolved(set));
        m_sets.push_back(set);
    }

    static Action Completion(Running& r) {
        return Action([&r] {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.done = true;
            r.completed.notify_all();
        });
    }

    std::unique_ptr<Running> Start(DownloadRequest request) {
        auto r = std::make_unique<Running>();
        r->id = downloader->Download(request, r->sink.get(), &r->result, Completion(*r));
        return r;
    }
    static DownloadRequest Request(const char* path, const char* set = nullptr) {
        DownloadRequest request;
        request.path = URL::FromPath(path);
        request.serverSet = set;
        return request;
    }
    // Runs a download to its completion; one that does not end in time is canceled, since its sink and
    // result must outlive it.
    std::unique_ptr<Running> Fetch(const DownloadRequest& request) {
        auto r = Start(request);
        if (!r->Wait()) {
            ADD_FAILURE() << "download " << r->id << " did not end";
            downloader->Cancel(r->id);
            EXPECT_TRUE(r->Wait());
        }
        return r;
    }

    StandardDownloader::Params params;
    std::shared_ptr<Downloader> downloader;

private:
    std::shared_ptr<Network> m_network;
    std::thread m_thread;
    std::vector<std::shared_ptr<DownloadServerSet>> m_sets;
};

TEST_F(DownloaderControlTest, RangesAndSizeRequestsGetExactlyTheirBytes) {
    constexpr uint64_t kFile = (1u << 20) + 7;
    testkit::NginxPeer nginx;
    nginx.AddPatternFile("r.bin", kFile);
    AddSet(nullptr, {nginx.Url("/")});
    struct Case {
        uint32_t kind;
        uint64_t offset, size;
        uint64_t delivered;  // what Begin announces and Content brings
    };
    const Case cases[] = {
        {DOWNLOAD_REQ_GET, 0, UINT64_MAX, kFile},
        {DOWNLOAD_REQ_GET, 0, 1, 1},
        {DOWNLOAD_REQ_GET, 1000, 5000, 5000},
        {DOWNLOAD_REQ_GET, 65535, 70000, 70000},  // across the fetcher's buffer sizes
        {DOWNLOAD_REQ_GET, kFile - 10, UINT64_MAX, 10},
        {DOWNLOAD_REQ_GET, 12345, kFile - 12345, kFile - 12345},
    };
    uint64_t delivered = 0;
    for (const Case& c : cases) {
        delivered += c.delivered;
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size);
        DownloadRequest request = Request("r.bin");
        request.kind = c.kind;
        request.offset = c.offset;
        request.size = c.size;
        auto r = Fetch(request);
        EXPECT_EQ(r->result, DOWNLOAD_OK);
        EXPECT_EQ(r->sink->CallNames(), (std::vector<std::string>{"Init", "Begin", "End DOWNLOAD_OK"}));
        EXPECT_EQ(r->sink->Violations().size(), 0u);
        EXPECT_EQ(r->sink->FirstInfo().downloadOffset, c.offset);
        EXPECT_EQ(r->sink->FirstInfo().downloadSize, c.delivered);
        EXPECT_EQ(r->sink->FirstInfo().totalSize, kFile);
        EXPECT_TRUE(r->sink->Bytes() == testkit::PatternBytes(c.delivered, c.offset));
    }

    // A size request learns the total and receives no bytes.
    DownloadRequest sizeOnly = Request("r.bin");
    sizeOnly.kind = DOWNLOAD_REQ_SIZE;
    auto r = Fetch(sizeOnly);
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->CallNames(), (std::vector<std::string>{"Init", "Begin", "End DOWNLOAD_OK"}));
    EXPECT_EQ(r->sink->FirstInfo().totalSize, kFile);
    EXPECT_EQ(r->sink->Bytes(), "");

    DownloadStatistics statistics;
    downloader->GetStatistics(&statistics);
    EXPECT_EQ(statistics.totalBytes, delivered);
}

TEST_F(DownloaderControlTest, CancelMidTransferEndsOnceAndTheDownloaderServesOn) {
    testkit::NginxPeer slow("limit_rate 64k;");
    slow.AddPatternFile("s.bin", 8u << 20);
    slow.AddPatternFile("small.bin", 3000);
    AddSet(nullptr, {slow.Url("/")});
    auto r = Start(Request("s.bin"));
    ASSERT_TRUE(r->sink->WaitForBytes(1));
    downloader->Cancel(r->id);
    ASSERT_TRUE(r->Wait());
    downloader->Cancel(r->id);  // nothing left to cancel
    EXPECT_EQ(r->result, DOWNLOAD_CANCELED);
    EXPECT_EQ(r->sink->CallNames(), (std::vector<std::string>{"Init", "Begin", "End DOWNLOAD_CANCELED"}));
    const std::string got = r->sink->Bytes();
    EXPECT_LT(got.size(), 8u << 20);
    EXPECT_TRUE(got == testkit::PatternBytes(got.size()));

    // The canceled fetch is gone from the host: the next download is not kept waiting behind it.
    auto next = Fetch(Request("small.bin"));
    EXPECT_EQ(next->result, DOWNLOAD_OK);
    EXPECT_TRUE(next->sink->Bytes() == testkit::PatternBytes(3000));
    EXPECT_EQ(r->sink->Violations().size() + next->sink->Violations().size(), 0u);
}

TEST_F(DownloaderControlTest, CancelledServerSetEndsItsDownloadsOnly) {
    testkit::NginxPeer slow("limit_rate 64k;"), fast;
    slow.AddPatternFile("s.bin", 8u << 20);
    fast.AddPatternFile("f.bin", 200000);
    AddSet("slow", {slow.Url("/")});
    AddSet(nullptr, {fast.Url("/")});
    auto first = Start(Request("s.bin", "slow"));
    auto second = Start(Request("s.bin", "slow"));
    ASSERT_TRUE(first->sink->WaitForBytes(1));
    downloader->CancelServerSet("slow");
    auto other = Fetch(Request("f.bin"));
    for (Running* r : {first.get(), second.get()}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->result, DOWNLOAD_CANCELED);
        EXPECT_EQ(r->sink->CallNames().back(), "End DOWNLOAD_CANCELED");
        EXPECT_EQ(r->sink->Violations().size(), 0u);
    }
    EXPECT_EQ(other->result, DOWNLOAD_OK);
    EXPECT_TRUE(other->sink->Bytes() == testkit::PatternBytes(200000));
}

TEST_F(DownloaderControlTest, CancelledServerSetIsRemoved) {
    testkit::NginxPeer nginx;
    nginx.AddPatternFile("f.bin", 3000);
    AddSet("gone", {nginx.Url("/")});
    AddSet(nullptr, {nginx.Url("/")});
    downloader->CancelServerSet("gone");
    // Posted after the cancel, so the cancel has been carried out once this one ends.
    EXPECT_EQ(Fetch(Request("f.bin"))->result, DOWNLOAD_OK);
    auto late = Fetch(Request("f.bin", "gone"));
    EXPECT_EQ(late->sink->CallNames(),
              (std::vector<std::string>{"Init", "Begin", "End DOWNLOAD_ERR_INVALID_ARGUMENT"}));
}

TEST_F(DownloaderControlTest, ShutdownCancelsLiveFetchesThenCompletes) {
    testkit::NginxPeer slow("limit_rate 64k;");
    slow.AddPatternFile("s.bin", 8u << 20);
    AddSet(nullptr, {slow.Url("/")});
    std::vector<std::unique_ptr<Running>> downloads;
    for (int i = 0; i < 3; ++i) downloads.push_back(Start(Request("s.bin")));
    ASSERT_TRUE(downloads[0]->sink->WaitForBytes(1));
    Running shutdown;
    ASSERT_TRUE(downloader->Shutdown(Completion(shutdown)));
    ASSERT_TRUE(shutdown.Wait()) << "the fetchers' shutdown never completed";
    for (auto& r : downloads) {
        // Each download had ended before the shutdown's completion ran.
        std::lock_guard<std::mutex> lock(r->mutex);
        EXPECT_TRUE(r->done);
        EXPECT_EQ(r->result, DOWNLOAD_CANCELED);
        EXPECT_EQ(r->sink->CallNames().back(), "End DOWNLOAD_CANCELED");
        EXPECT_EQ(r->sink->Violations().size(), 0u);
    }
}

// A host without the file is left for the other at once, not on the next periodic pass.
TEST_F(DownloaderControlTest, MissingOnTheFirstHostIsFetchedFromTheOtherAtOnce) {
    testkit::NginxPeer lacking, having;
    having.AddPatternFile("m.bin", 100000);
    params.updateInterval = 4'000'000'000;
    AddSet(nullptr, {lacking.Url("/"), having.Url("/")});
    const auto start = std::chrono::steady_clock::now();
    auto r = Fetch(Request("m.bin"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_TRUE(r->sink->Bytes() == testkit::PatternBytes(100000));
    int notFound = 0;
    for (const auto& entry : lacking.AccessLog(1)) notFound += entry.status == 404;
    EXPECT_EQ(notFound, 1);
}

// A sink whose consumer is held still: it takes no more after its first bytes until Release, which runs the
// downloader's resumption on the caller's thread, as a consumer thread does once it has drained.
class HoldingSink : public RecordingSink {
public:
    bool TakesMore(uint64_t, const Action& resume) override {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        if (!m_holding) return true;
        m_resume = resume;
        ++m_holds;
        return false;
    }
    void Release() {
        Action resume;
        {
            std::lock_guard<std::mutex> lock(m_holdMutex);
            m_holding = false;
            resume = std::move(m_resume);
        }
        if (resume) resume.Invoke();
    }
    int Holds() {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        return m_holds;
    }

private:
    std::mutex m_holdMutex;  // guards the three below: asked on the network thread, released on the test's
    bool m_holding = true;
    int m_holds = 0;
    Action m_resume;
};

// A full sink holds only its own download: the downloader stops reading it, another download on the same
// host finishes meanwhile, the held one is neither timed out nor raced, and it goes on once released.
class DownloaderFlowConcurrency : public DownloaderControlTest {};

TEST_F(DownloaderFlowConcurrency, FullSinkHoldsItsDownloadWhileAnotherFinishes) {
    constexpr uint64_t kBig = 16u << 20, kSmall = 300000;
    testkit::NginxPeer nginx;
    nginx.AddPatternFile("big.bin", kBig);
    nginx.AddPatternFile("small.bin", kSmall);
    params.dataSoftTimeout = 200'000'000;
    params.dataHardTimeout = 600'000'000;
    params.updateInterval = 50'000'000;
    AddSet(nullptr, {nginx.Url("/")});
    qmr::intrusive_ptr<HoldingSink> holding(new HoldingSink());
    Running held;
    held.sink = holding;
    held.id = downloader->Download(Request("big.bin"), holding.get(), &held.result, Completion(held));
    ASSERT_TRUE(holding->WaitForBytes(1));

    auto other = Fetch(Request("small.bin"));
    EXPECT_EQ(other->result, DOWNLOAD_OK);
    EXPECT_TRUE(other->sink->Bytes() == testkit::PatternBytes(kSmall));

    // Held past the hard time-out: no more reads, no second fetch, no end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t whileHeld = holding->Bytes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(holding->Bytes().size(), whileHeld);
    EXPECT_LT(whileHeld, kBig / 2);
    EXPECT_EQ(holding->CallNames(), (std::vector<std::string>{"Init", "Begin"}));
    EXPECT_EQ(holding->Holds(), 1);

    holding->Release();
    ASSERT_TRUE(held.Wait());
    EXPECT_EQ(held.result, DOWNLOAD_OK);
    EXPECT_EQ(holding->CallNames(), (std::vector<std::string>{"Init", "Begin", "End DOWNLOAD_OK"}));
    EXPECT_EQ(holding->Violations().size(), 0u);
    EXPECT_TRUE(holding->Bytes() == testkit::PatternBytes(kBig));
    EXPECT_EQ(nginx.AccessLog(2).size(), 2u);
}

// A host that takes connections and requests but never answers: the kernel accepts into the backlog and
// nobody reads.
class SilentHost {
public:
    SilentHost() {
        m_fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_fd.Get(), 16) != 0 ||
            ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no listening socket");
        port = ntohs(addr.sin_port);
        url = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    int Fd() const { return m_fd.Get(); }
    uint32_t port = 0;
    std::string url;

private:
    vtl::UniqueFd m_fd;
};

TEST_F(DownloaderControlTest, SilentFirstHostIsRacedAtTheSoftTimeout) {
    SilentHost silent;
    testkit::NginxPeer nginx;
    nginx.AddPatternFile("q.bin", 300000);
    params.startSoftTimeout = 200'000'000;
    params.startHardTimeout = 60'000'000'000;
    AddSet(nullptr, {silent.url, nginx.Url("/")});
    const auto start = std::chrono::steady_clock::now();
    auto r = Fetch(Request("q.bin"));
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_TRUE(r->sink->Bytes() == testkit::PatternBytes(300000));
    EXPECT_EQ(r->sink->Violations().size(), 0u);
    // Won by the partner long before the silent host's hard time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A host that answers the first request with the head and the first `sent` bytes of the pattern body of
// `size` bytes, then falls silent until it is destroyed.
class StallingMidBodyHost : public SilentHost {
public:
    StallingMidBodyHost(uint64_t size, uint64_t sent) {
        m_thread = std::thread([this, size, sent] {
            const vtl::UniqueFd connection(::accept(Fd(), nullptr, nullptr));
            const int conn = connection.Get();
            if (conn < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                      "\r\n\r\n" + testkit::PatternBytes(sent);
            (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            std::unique_lock<std::mutex> lock(m_mutex);
            m_stop.wait(lock, [this] { return m_stopping; });
        });
    }
    ~StallingMidBodyHost() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_stop.notify_all();
        ::shutdown(Fd(), SHUT_RDWR);  // wakes an accept still waiting
        m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;  // guarded by m_mutex
};

// The bytes of a host that stalls mid-body are kept; the rest comes from the other host as a range, and the
// sink sees one gapless run.
TEST_F(DownloaderControlTest, HostStallingMidBodyIsRacedAndTheRestComesAsARange) {
    constexpr uint64_t kSize = 400000, kSent = 150000;
    StallingMidBodyHost stalling(kSize, kSent);
    testkit::NginxPeer nginx;
    nginx.AddPatternFile("p.bin", kSize);
    params.dataSoftTimeout = 300'000'000;
    params.dataHardTimeout = 60'000'000'000;
    params.updateInterval = 50'000'000;
    AddSet(nullptr, {stalling.url, nginx.Url("/")});
    const auto start = std::chrono::steady_clock::now();
    auto r = Fetch(Request("p.bin"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r->result, DOWNLOAD_OK);
    EXPECT_EQ(r->sink->CallNames(), (std::vector<std::string>{"Init", "Begin", "End DOWNLOAD_OK"}));
    EXPECT_EQ(r->sink->Violations().size(), 0u);
    EXPECT_TRUE(r->sink->Bytes() == testkit::PatternBytes(kSize));
    using Run = std::pair<uint32_t, uint64_t>;
    EXPECT_EQ(r->sink->Sources(), (std::vector<Run>{{stalling.port, kSent}, {nginx.Port(), kSize - kSent}}));
    const auto log = nginx.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 206);
}

TEST_F(DownloaderControlTest, HttpsHostsAreVerifiedAgainstTheGivenRoots) {
    testkit::TestPKI pki;
    testkit::NginxPeer trusted(pki.localhost), untrusted(pki.untrusted);
    for (const std::string& root : {trusted.Root(), untrusted.Root()})
        testkit::WriteFile(root + "/t.bin", testkit::PatternBytes(256 * 1024));
    params.protocols = 3;
    params.caFile = pki.caFile.c_str();
    params.maxFetchAttempts = 2;
    AddSet(nullptr, {"https://127.0.0.1:" + std::to_string(trusted.Port()) + "/"});
    AddSet("untrusted", {"https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/"});

    auto good = Fetch(Request("t.bin"));
    EXPECT_EQ(good->result, DOWNLOAD_OK);
    EXPECT_TRUE(good->sink->Bytes() == testkit::PatternBytes(256 * 1024));
    EXPECT_EQ(good->sink->FirstInfo().totalSize, 256u * 1024);

    // No byte from a host whose certificate does not verify reaches the sink.
    auto bad = Fetch(Request("t.bin", "untrusted"));
    EXPECT_EQ(bad->result, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(bad->sink->Bytes(), "");
    EXPECT_EQ(good->sink->Violations().size() + bad->sink->Violations().size(), 0u);
}

// The statistics file shows a live download with its fetch and host, and no log line or statistics
// line carries the user information of a server URL.
TEST_F(DownloaderControlTest, StatisticsFileShowsTheLiveDownloadWithoutUserInformation) {
    testkit::NginxPeer slow("limit_rate 64k;");
    slow.AddPatternFile("s.bin", 8u << 20);
    testkit::TempDir dir;
    const std::string statFile = dir / "dl2.stat";
    params.statFile = statFile.c_str();
    params.updateInterval = 20'000'000;
    vtltest::DiagCapture capture;
    AddSet(nullptr, {"http://agent:hunter2@127.0.0.1:" + std::to_string(slow.Port()) + "/"});
    auto r = Start(Request("s.bin"));
    ASSERT_TRUE(r->sink->WaitForBytes(1));
    std::string text;
    for (int i = 0; i < 500 && text.find("fetch ID") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = testkit::ReadFile(statFile);
    }
    downloader->Cancel(r->id);
    ASSERT_TRUE(r->Wait());
    EXPECT_NE(text.find("[" + std::to_string(r->id) + "] DOWNLOAD_REQ_GET"), std::string::npos) << text;
    EXPECT_NE(text.find("    fetch ID "), std::string::npos) << text;
    EXPECT_NE(text.find("host 127.0.0.1:" + std::to_string(slow.Port())), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    for (const auto& line : capture.Entries())
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
}

class DownloaderControlConcurrency : public DownloaderControlTest {};

// Cancels from two threads race the network thread's deliveries: every download still ends exactly once,
// canceled or whole (or refused, once its set was cancelled).
TEST_F(DownloaderControlConcurrency, CancelsFromOtherThreadsWhileContentFlows) {
    testkit::NginxPeer nginx("location /slow/ { limit_rate 256k; }");
    std::filesystem::create_directories(nginx.Root() + "/slow");
    nginx.AddPatternFile("slow/s.bin", 1u << 20);
    nginx.AddPatternFile("f.bin", 50000);
    AddSet(nullptr, {nginx.Url("/")});
    AddSet("doomed", {nginx.Url("/")});
    constexpr int kEach = 12;
    std::vector<std::unique_ptr<Running>> downloads(2 * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int n = t * kEach + i;
                downloads[n] =
                    Start(Request(n % 2 ? "f.bin" : "slow/s.bin", n % 4 == 3 ? "doomed" : nullptr));
                if (i % 3 == 2) downloader->Cancel(downloads[n - 1]->id);
            }
            downloader->CancelServerSet("doomed");
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& r : downloads) downloader->Cancel(r->id);
    for (size_t n = 0; n < downloads.size(); ++n) {
        Running& r = *downloads[n];
        SCOPED_TRACE(n);
        ASSERT_TRUE(r.Wait());
        EXPECT_EQ(r.sink->Violations().size(), 0u);
        const auto calls = r.sink->CallNames();
        ASSERT_EQ(calls.size(), 3u);
        if (r.result == DOWNLOAD_OK) {
            EXPECT_TRUE(r.sink->Bytes() == testkit::PatternBytes(n % 2 ? 50000 : 1u << 20));
        } else if (r.result == DOWNLOAD_ERR_INVALID_ARGUMENT) {
            EXPECT_EQ(n % 4, 3u) << "only the doomed set is gone";
        } else {
            EXPECT_EQ(r.result, DOWNLOAD_CANCELED);
            EXPECT_EQ(calls[2], "End DOWNLOAD_CANCELED");
        }
    }
}

}  // namespace
}  // namespace vtl
