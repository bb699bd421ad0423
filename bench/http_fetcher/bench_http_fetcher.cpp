// The HTTP fetcher against nginx on loopback, beside a peer client on the same URL in the same run:
// 1 GiB into a null sink beside `curl -o /dev/null`, and 10,000 requests of 1 KiB with keep-alive and
// pipelining beside `ab -k`. Each runs interleaved with its peer and reports the ratios of wall-clock
// throughput and CPU seconds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"
#include "net_test_util.h"
#include "null_sink.h"
#include "testkit/peers.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"

namespace {

constexpr uint64_t kLargeSize = uint64_t{1} << 30;
constexpr uint64_t kSmallSize = 1024;
constexpr int kSmallCount = 10000;

using benchmeasure::Measure;
using benchmeasure::NullSink;

// A network on a thread of its own with an HTTP fetcher made and released on it.
class FetcherOnThread {
public:
    FetcherOnThread() {
        vtl::HTTPFetcher::Params params;
        params.network = &m_thread.Net();
        params.statFile = nullptr;
        m_thread.Run([&] { vtl::HTTPFetcher::Create(&m_fetcher, params); });
    }
    ~FetcherOnThread() {
        m_thread.Run([&] { m_fetcher.reset(); });
    }

    // Issues count GETs of size bytes of url (all ones: the whole file) into sink from the network thread
    // and waits for all of them. Only requests of a known size are pipelined.
    void FetchAll(const std::string& url, uint64_t size, int count, NullSink& sink) {
        std::vector<vtl::FetchResult> results(static_cast<size_t>(count));
        m_thread.Run([&] {
            vtl::FetchRequest request;
            request.type = vtl::FETCH_REQ_GET;
            request.resource.url = vtl::URL(url);
            request.resource.size = size;
            for (int i = 0; i < count; ++i)
                m_fetcher->Fetch(request, &sink, results[static_cast<size_t>(i)], {});
        });
        sink.Wait();
        m_thread.Run([] {});
    }

private:
    nettest::NetworkThread m_thread;
    std::shared_ptr<vtl::Fetcher> m_fetcher;
};

// Started by the first benchmark that needs it, stopped by main on every way out.
std::unique_ptr<testkit::NginxPeer> g_nginx;

testkit::NginxPeer& Nginx() {
    if (!g_nginx) {
        auto peer = std::make_unique<testkit::NginxPeer>();
        // A sparse file: nginx sends it from the page cache, so the disk plays no part.
        int fd = open((peer->Root() + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kLargeSize)) != 0) std::abort();
        close(fd);
        peer->AddPatternFile("small.bin", kSmallSize);
        // Whichever side ran first would otherwise pay for bringing the files into the page cache.
        benchmeasure::WarmFile(peer->Root() + "/large.bin");
        benchmeasure::WarmFile(peer->Root() + "/small.bin");
        g_nginx = std::move(peer);
    }
    return *g_nginx;
}

// size is each request's, all ones for the whole file.
Measure FetchWithFetcher(const std::string& url, uint64_t size, int count, uint64_t expectBytes) {
    FetcherOnThread fetcher;
    NullSink sink(count);
    Measure m = benchmeasure::MeasureSelf([&] { fetcher.FetchAll(url, size, count, sink); });
    if (sink.Bytes() != expectBytes) throw std::runtime_error("the fetcher delivered the wrong byte count");
    return m;
}

void BM_OneGiBBesideCurl(benchmark::State& state) {
    const std::string url = Nginx().Url("/large.bin");
    for (auto _ : state) {
        benchmeasure::Interleaved(
            state, [&] { return FetchWithFetcher(url, UINT64_MAX, 1, kLargeSize); },
            [&] {
                return benchmeasure::RunPeer({"curl", "-s", "-o", "/dev/null", url});
            },
            static_cast<double>(kLargeSize) / (1 << 20), "MiB_per_s", "curl");
    }
}

void BM_TenThousandSmallBesideAb(benchmark::State& state) {
    const std::string url = Nginx().Url("/small.bin");
    for (auto _ : state) {
        // Two connections, as the fetcher opens at most two to one host; ab keeps them alive but does
        // not pipeline.
        benchmeasure::Interleaved(
            state, [&] { return FetchWithFetcher(url, kSmallSize, kSmallCount, kSmallCount * kSmallSize); },
            [&] {
                return benchmeasure::RunPeer(
                    {"ab", "-q", "-k", "-c", "2", "-n", std::to_string(kSmallCount), url});
            },
            kSmallCount, "requests_per_s", "ab");
    }
}

}  // namespace

BENCHMARK(BM_OneGiBBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandSmallBesideAb)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return benchmeasure::RunBenchmarks(argc, argv, [] { g_nginx.reset(); });
}
