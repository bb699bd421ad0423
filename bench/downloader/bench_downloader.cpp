// The standard downloader against nginx on loopback: 1 GiB into a null sink, by a program of ours that does
// nothing else, beside `curl -o /dev/null` on the same URL, interleaved over several runs (the ratios of
// throughput and CPU seconds), and the heap taken per active download while 100 run at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloader_on_thread.h"
#include "measure.h"
#include "testkit/peers.h"

namespace {

using benchdl::DownloaderOnThread;
using benchdl::NullSink;

constexpr uint64_t kLargeSize = uint64_t{1} << 30;
constexpr int kManyDownloads = 100;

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

// 1 GiB into a null sink by our fetch program beside curl -o /dev/null on the same URL, both timed as whole
// processes (start-up, name lookup and connection included), interleaved.
void BM_OneGiBBesideCurl(benchmark::State& state) {
    const std::string url = Nginx().Url("/large.bin");
    for (auto _ : state) {
        benchmeasure::Interleaved(
            state,
            [&] {
                benchmeasure::Measure ours =
                    benchmeasure::RunPeer({VORN_DL_FETCH, Nginx().Url("/"), "large.bin"});
                if (std::stoull(ours.output) != kLargeSize) throw std::runtime_error("wrong byte count");
                return ours;
            },
            [&] {
                return benchmeasure::RunPeer({"curl", "-s", "-o", "/dev/null", url});
            },
            static_cast<double>(kLargeSize) / (1 << 20), "MiB_per_s", "curl");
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
