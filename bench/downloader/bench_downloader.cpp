// The standard downloader against nginx on loopback: 1 GiB into a null sink beside `curl -o /dev/null` on
// the same URL, interleaved over several runs (the ratios of throughput and CPU seconds), and the heap taken
// per active download while 100 run at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "testkit/peers.h"
#include "vtl/download_sink.h"
#include "vtl/network.h"
#include "vtl/standard_downloader.h"

namespace {

constexpr uint64_t kLargeSize = uint64_t{1} << 30;
constexpr int kManyDownloads = 100;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts bytes and ends; Wait returns once `expected` downloads have ended.
class NullSink : public vtl::DownloadSink {
public:
    void Init(uint64_t, const vtl::DownloadRequest&) override {}
    bool Begin(uint64_t, const vtl::DownloadInfo&) override { return true; }
    bool Content(uint64_t, const vtl::DownloadContent& content) override {
        bytes += content.size;
        return true;
    }
    void End(uint64_t, vtl::DownloadResult result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result != vtl::DOWNLOAD_OK && result != vtl::DOWNLOAD_CANCELED) failed = true;
        ++ended;
        m_condition.notify_all();
    }
    void Wait(int expected) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::minutes(5), [&] { return ended >= expected; }))
            throw std::runtime_error("the downloads did not end");
        if (failed) throw std::runtime_error("a download failed");
    }

    std::atomic<uint64_t> bytes{0};
    int ended = 0;
    bool failed = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

// A network on a thread of its own and a downloader with one set over nginx.
class DownloaderOnThread {
public:
    explicit DownloaderOnThread(const std::string& serverUrl) {
        if (vtl::StandardNetwork::Create(&m_network, {}) != vtl::NET_OK)
            throw std::runtime_error("no network");
        vtl::Dispatcher* dispatcher = m_network->GetDispatcher();
        m_thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        vtl::StandardDownloader::Params params;
        params.network = m_network.get();
        params.protocols = 1;
        params.noProxyInfoService = true;
        params.statFile = nullptr;
        if (vtl::StandardDownloader::Create(&downloader, params) != vtl::DOWNLOAD_OK)
            throw std::runtime_error("no downloader");
        vtl::DownloadServerInfo info;
        info.url = vtl::URL(serverUrl.c_str());
        downloader->CreateServerSet(nullptr)->AddServer(info);
    }
    ~DownloaderOnThread() {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        if (downloader->Shutdown(vtl::Action([&] {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                cv.notify_all();
            }))) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        }
        m_network->StopAndWait();
        m_thread.join();
        downloader.reset();
    }

    // The set's one server has its host.
    void WaitUntilResolved() {
        auto set =
            std::static_pointer_cast<vtl::StandardDownloadServerSet>(downloader->CreateServerSet(nullptr));
        for (int i = 0; i < 1000 && !set->IsResolved(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    uint64_t Start(const char* path, NullSink& sink) {
        vtl::DownloadRequest request;
        request.path = vtl::URL::FromPath(path);
        return downloader->Download(request, &sink, &m_result, vtl::Action([] {}));
    }

    std::shared_ptr<vtl::Downloader> downloader;

private:
    std::shared_ptr<vtl::Network> m_network;
    std::thread m_thread;
    vtl::DownloadResult m_result = vtl::DOWNLOAD_OK;  // written by the network thread, never read
};

// Started by the first benchmark that needs it, stopped by main on every way out.
std::unique_ptr<testkit::NginxPeer> g_nginx;

testkit::NginxPeer& Nginx() {
    if (!g_nginx) {
        // /slow/ trickles, so that downloads of it stay active while they are counted.
        auto peer = std::make_unique<testkit::NginxPeer>("location /slow/ { limit_rate 1k; }");
        // A sparse file: nginx sends it from the page cache, so the disk plays no part.
        int fd = open((peer->Root() + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kLargeSize)) != 0) std::abort();
        close(fd);
        // Read once, so that the holes' pages are in the cache before anything is timed: otherwise the
        // first reader alone pays for zeroing them.
        benchmeasure::WarmFile(peer->Root() + "/large.bin");
        std::string slow = peer->Root() + "/slow";
        mkdir(slow.c_str(), 0755);
        peer->AddPatternFile("slow/s.bin", 1 << 20);
        g_nginx = std::move(peer);
    }
    return *g_nginx;
}

// 1 GiB into a null sink beside curl -o /dev/null, interleaved.
void BM_OneGiBBesideCurl(benchmark::State& state) {
    const std::string url = Nginx().Url("/large.bin");
    for (auto _ : state) {
        benchmeasure::Ratio throughput{"throughput_ratio", ">= 1.0 (downloader / curl)", {}};
        benchmeasure::Ratio cpuRatio{"cpu_ratio", "<= 1.0 (downloader / curl)", {}};
        double ourMiBs = 0, curlMiBs = 0;
        const double mib = static_cast<double>(kLargeSize) / (1 << 20);
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            double wall, cpu;
            {
                DownloaderOnThread d(Nginx().Url("/"));
                NullSink sink;
                sink.AddRef();
                d.WaitUntilResolved();
                wall = WallSeconds();
                cpu = CpuSeconds(RUSAGE_SELF);
                d.Start("large.bin", sink);
                sink.Wait(1);
                wall = WallSeconds() - wall;
                cpu = CpuSeconds(RUSAGE_SELF) - cpu;
                if (sink.bytes != kLargeSize) throw std::runtime_error("wrong byte count");
            }
            const benchmeasure::Measure curl = benchmeasure::RunPeer({"curl", "-s", "-o", "/dev/null", url});
            throughput.Add(curl.wall / wall);
            cpuRatio.Add(cpu / curl.cpu);
            ourMiBs += mib / wall / benchmeasure::kInterleavedRuns;
            curlMiBs += mib / curl.wall / benchmeasure::kInterleavedRuns;
        }
        throughput.Publish(state);
        cpuRatio.Publish(state);
        state.counters["downloader_MiB_per_s"] = ourMiBs;
        state.counters["curl_MiB_per_s"] = curlMiBs;
    }
}

void BM_HeapPerActiveDownload(benchmark::State& state) {
    for (auto _ : state) {
        DownloaderOnThread d(Nginx().Url("/"));
        NullSink sink;
        sink.AddRef();
        // One download first, so that the set has resolved and the connections' first allocations are done.
        d.WaitUntilResolved();
        std::vector<uint64_t> ids{d.Start("slow/s.bin", sink)};
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t before = mallinfo2().uordblks;
        for (int i = 1; i < kManyDownloads; ++i) ids.push_back(d.Start("slow/s.bin", sink));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const size_t after = mallinfo2().uordblks;
        state.counters["heap_bytes_per_download"] =
            static_cast<double>(after - before) / static_cast<double>(kManyDownloads - 1);
        for (uint64_t id : ids) d.downloader->Cancel(id);
        sink.Wait(kManyDownloads);
    }
}

}  // namespace

BENCHMARK(BM_OneGiBBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapPerActiveDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return benchmeasure::RunBenchmarks(argc, argv, [] { g_nginx.reset(); });
}
