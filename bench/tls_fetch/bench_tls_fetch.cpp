// The HTTPS fetcher over the TLS network against nginx with TLS on loopback, beside `curl -o /dev/null`
// on the same URL in the same run: 1 GiB into a null sink, wall-clock throughput and CPU seconds, and
// their ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tls_test_util.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"
#include "vtl/tls_network.h"

extern char** environ;

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double SelfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Measure {
    double wall = 0;
    double cpu = 0;
};

// Runs the peer client to the end; its CPU time comes from wait4.
Measure RunPeer(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Measure m;
    const double start = WallSeconds();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.wall = WallSeconds() - start;
    m.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return m;
}

class NullSink : public vtl::FetchSink {
public:
    void Init(uint64_t, const vtl::FetchRequest&) override {}
    void Issue(uint64_t, const vtl::FetchResource&) override {}
    bool Begin(uint64_t, const vtl::FetchResource&) override { return true; }
    bool Content(uint64_t, const void*, uint64_t, uint32_t size) override {
        m_bytes += size;
        return true;
    }
    void End(uint64_t, vtl::FetchResult result) override {
        m_result = result;
        m_done.set_value();
    }
    void Destroy() override {}

    uint64_t Wait() {
        if (m_done.get_future().wait_for(std::chrono::minutes(5)) != std::future_status::ready)
            throw std::runtime_error("the fetch did not end");
        if (m_result != vtl::FETCH_OK) throw std::runtime_error("the fetch failed");
        return m_bytes;
    }

private:
    uint64_t m_bytes = 0;                                // network thread; read after Wait
    vtl::FetchResult m_result = vtl::FETCH_ERR_FAILURE;  // network thread; read after Wait
    std::promise<void> m_done;
};

Measure FetchWithFetcher(const std::string& caFile, const std::string& url, uint16_t port) {
    std::shared_ptr<vtl::Network> network, tls;
    std::shared_ptr<vtl::Fetcher> fetcher;
    if (vtl::StandardNetwork::Create(&network, {}) != vtl::NET_OK) throw std::runtime_error("no network");
    std::thread thread([&] {
        while (network->GetDispatcher()->RunOne()) {
        }
    });
    auto run = [&](const std::function<void()>& fn) {
        std::promise<void> done;
        network->GetDispatcher()->Post(vtl::Action([&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    };
    vtl::TLSNetwork::Params tlsParams;
    tlsParams.network = network.get();
    tlsParams.caFile = caFile;
    vtl::TLSNetwork::Create(&tls, tlsParams);
    vtl::HTTPFetcher::Params params;
    params.network = tls.get();
    run([&] { vtl::HTTPFetcher::Create(&fetcher, params); });

    NullSink sink;
    vtl::FetchResult result = vtl::FETCH_OK;
    const double wall = WallSeconds(), cpu = SelfCpuSeconds();
    run([&] {
        vtl::FetchRequest request;
        request.type = vtl::FETCH_REQ_GET;
        request.resource.url = vtl::URL(url);
        request.resource.address = vtl::MakeInet4Address(127, 0, 0, 1, port);
        fetcher->Fetch(request, &sink, result, {});
    });
    const uint64_t bytes = sink.Wait();
    Measure m;
    m.wall = WallSeconds() - wall;
    m.cpu = SelfCpuSeconds() - cpu;
    run([&] {
        fetcher.reset();
        tls.reset();
    });
    network->StopAndWait();
    thread.join();
    if (bytes != kSize) throw std::runtime_error("the fetcher delivered the wrong byte count");
    return m;
}

void BM_OneGibOverTLS(benchmark::State& state) {
    tlstest::TestPKI pki;
    tlstest::TLSNginx nginx(pki.localhost);
    // A sparse file: nginx reads it from the page cache, so the disk plays no part.
    const int fd = open((nginx.Root() + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kSize)) != 0) throw std::runtime_error("no large file");
    close(fd);
    const std::string port = std::to_string(nginx.port);
    const std::string url = "https://localhost:" + port + "/large.bin";
    for (auto _ : state) {
        const Measure ours = FetchWithFetcher(pki.caFile, url, nginx.port);
        const Measure peer = RunPeer({"curl", "-s", "-S", "-f", "--cacert", pki.caFile, "--resolve",
                                      "localhost:" + port + ":127.0.0.1", "-o", "/dev/null", url});
        const double mib = double(kSize) / (1 << 20);
        state.counters["fetcher_MiB_per_s"] = mib / ours.wall;
        state.counters["curl_MiB_per_s"] = mib / peer.wall;
        state.counters["throughput_ratio"] = peer.wall / ours.wall;  // above 1: the fetcher is faster
        state.counters["fetcher_cpu_s"] = ours.cpu;
        state.counters["curl_cpu_s"] = peer.cpu;
        state.counters["cpu_ratio"] = ours.cpu / peer.cpu;  // below 1: the fetcher uses less CPU
    }
}
BENCHMARK(BM_OneGibOverTLS)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
