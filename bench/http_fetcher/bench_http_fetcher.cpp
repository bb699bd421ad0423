// The HTTP fetcher against nginx on loopback, beside a peer client on the same URL in the same run, both
// timed as whole processes (start-up and connections included; ours is fetcher_fetch, a program that does
// nothing else): 1 GiB into a null sink beside `curl -o /dev/null`, and 10,000 requests of 1 KiB with
// keep-alive and pipelining beside `ab -k`. Each runs interleaved with its peer, the first of each pair
// taking turns, and reports the ratios of wall-clock throughput and CPU seconds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"
#include "testkit/peers.h"

namespace {

constexpr uint64_t kLargeSize = uint64_t{1} << 30;
constexpr uint64_t kSmallSize = 1024;
constexpr int kSmallCount = 10000;

using benchmeasure::Measure;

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

// Our fetch program with args (URL, or URL COUNT SIZE), which must report expectBytes.
Measure FetchWithFetcher(const std::vector<std::string>& args, uint64_t expectBytes) {
    std::vector<std::string> argv = {VORN_FETCHER_FETCH};
    argv.insert(argv.end(), args.begin(), args.end());
    Measure m = benchmeasure::RunPeer(argv);
    if (std::stoull(m.output) != expectBytes)
        throw std::runtime_error("the fetcher delivered the wrong byte count");
    return m;
}

void BM_OneGiBBesideCurl(benchmark::State& state) {
    const std::string url = Nginx().Url("/large.bin");
    for (auto _ : state) {
        benchmeasure::Interleaved(
            state, [&] { return FetchWithFetcher({url}, kLargeSize); },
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
            state,
            [&] {
                return FetchWithFetcher({url, std::to_string(kSmallCount), std::to_string(kSmallSize)},
                                        kSmallCount * kSmallSize);
            },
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
