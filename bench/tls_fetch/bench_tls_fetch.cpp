// The HTTPS fetcher over the TLS network against nginx with TLS on loopback, beside `curl -o /dev/null`
// on the same URL in the same run: 1 GiB into a null sink, interleaved, and the ratios of wall-clock
// throughput and CPU seconds.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "measure.h"
#include "net_test_util.h"
#include "null_sink.h"
#include "testkit/peers.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"
#include "vtl/tls_network.h"

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;

using benchmeasure::Measure;

Measure FetchWithFetcher(const std::string& caFile, const std::string& url, uint16_t port) {
    nettest::NetworkThread thread;
    std::shared_ptr<vtl::Network> tls;
    std::shared_ptr<vtl::Fetcher> fetcher;
    vtl::TLSNetwork::Params tlsParams;
    tlsParams.network = &thread.Net();
    tlsParams.caFile = caFile;
    vtl::TLSNetwork::Create(&tls, tlsParams);
    vtl::HTTPFetcher::Params params;
    params.network = tls.get();
    thread.Run([&] { vtl::HTTPFetcher::Create(&fetcher, params); });

    benchmeasure::NullSink sink;
    vtl::FetchResult result = vtl::FETCH_OK;
    uint64_t bytes = 0;
    const Measure m = benchmeasure::MeasureSelf([&] {
        thread.Run([&] {
            vtl::FetchRequest request;
            request.type = vtl::FETCH_REQ_GET;
            request.resource.url = vtl::URL(url);
            request.resource.address = vtl::MakeInet4Address(127, 0, 0, 1, port);
            fetcher->Fetch(request, &sink, result, {});
        });
        bytes = sink.Wait();
    });
    thread.Run([&] {
        fetcher.reset();
        tls.reset();
    });
    if (bytes != kSize) throw std::runtime_error("the fetcher delivered the wrong byte count");
    return m;
}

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
            state, [&] { return FetchWithFetcher(pki.caFile, url, nginx.Port()); },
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
