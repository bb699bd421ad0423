// The HTTPS fetcher over the TLS network against nginx with TLS on loopback, beside `curl -o /dev/null`
// on the same URL in the same run, both timed as whole processes (start-up and handshake included; ours is
// fetcher_fetch, a program that does nothing else): 1 GiB into a null sink, interleaved with the first of
// each pair taking turns, and the ratios of wall-clock throughput and CPU seconds.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "measure.h"
#include "testkit/peers.h"

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;

void BM_OneGibOverTLS(benchmark::State& state) {
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    // A sparse file: nginx reads it from the page cache, so the disk plays no part.
    const int fd = open((nginx.Root() + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kSize)) != 0) throw std::runtime_error("no large file");
    close(fd);
    // Read once, so that neither side pays alone for bringing the file's pages in.
    benchmeasure::WarmFile(nginx.Root() + "/large.bin");
    const std::string port = std::to_string(nginx.Port());
    const std::string url = "https://localhost:" + port + "/large.bin";
    for (auto _ : state) {
        benchmeasure::Interleaved(
            state,
            [&] {
                benchmeasure::Measure ours =
                    benchmeasure::RunPeer({VORN_FETCHER_FETCH, url, "--ca-file", pki.caFile});
                if (std::stoull(ours.output) != kSize)
                    throw std::runtime_error("the fetcher delivered the wrong byte count");
                return ours;
            },
            [&] {
                return benchmeasure::RunPeer({"curl", "-s", "-S", "-f", "--cacert", pki.caFile, "--resolve",
                                              "localhost:" + port + ":127.0.0.1", "-o", "/dev/null", url});
            },
            double(kSize) / (1 << 20), "MiB_per_s", "curl");
    }
}
BENCHMARK(BM_OneGibOverTLS)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchmeasure::RunBenchmarks(argc, argv); }
