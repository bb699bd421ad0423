// The HTTP fetcher against nginx on loopback, beside a peer client on the same URL in the same run:
// 1 GiB into a null sink beside `curl -o /dev/null`, and 10,000 requests of 1 KiB with keep-alive and
// pipelining beside `ab -k`. Each reports wall-clock throughput and CPU seconds, and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"

extern char** environ;

namespace {

constexpr uint64_t kLargeSize = uint64_t{1} << 30;
constexpr uint64_t kSmallSize = 1024;
constexpr int kSmallCount = 10000;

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
    std::string output;
};

// Runs a peer client to the end; its CPU time comes from wait4, its output from a file.
Measure RunPeer(const std::vector<std::string>& argv) {
    char logPath[] = "/tmp/bench_http_fetcher.XXXXXX";
    int log = mkstemp(logPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Measure m;
    double start = WallSeconds();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.wall = WallSeconds() - start;
    m.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    char buffer[4096];
    lseek(log, 0, SEEK_SET);
    for (ssize_t n; (n = read(log, buffer, sizeof(buffer))) > 0;)
        m.output.append(buffer, static_cast<size_t>(n));
    close(log);
    unlink(logPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed: " + m.output);
    return m;
}

// Counts what arrives and tells when every fetch it was given has ended.
class NullSink : public vtl::FetchSink {
public:
    explicit NullSink(int fetches) : m_left(fetches) {}
    void Init(uint64_t, const vtl::FetchRequest&) override {}
    void Issue(uint64_t, const vtl::FetchResource&) override {}
    bool Begin(uint64_t, const vtl::FetchResource&) override { return true; }
    bool Content(uint64_t, const void*, uint64_t, uint32_t size) override {
        m_bytes += size;
        return true;
    }
    void End(uint64_t, vtl::FetchResult result) override {
        if (result != vtl::FETCH_OK) m_failed = true;
        if (--m_left == 0) m_done.set_value();
    }
    void Destroy() override {}

    void Wait() {
        if (m_done.get_future().wait_for(std::chrono::minutes(5)) != std::future_status::ready)
            throw std::runtime_error("the fetches did not end");
        if (m_failed) throw std::runtime_error("a fetch failed");
    }
    uint64_t Bytes() const { return m_bytes; }

private:
    int m_left;             // network thread
    uint64_t m_bytes = 0;   // network thread; read after Wait
    bool m_failed = false;  // network thread; read after Wait
    std::promise<void> m_done;
};

// A network on a thread of its own with an HTTP fetcher made and released on it.
class FetcherOnThread {
public:
    FetcherOnThread() {
        if (vtl::StandardNetwork::Create(&m_network, {}) != vtl::NET_OK)
            throw std::runtime_error("no network");
        m_thread = std::thread([this] {
            while (m_network->GetDispatcher()->RunOne()) {
            }
        });
        vtl::HTTPFetcher::Params params;
        params.network = m_network.get();
        params.statFile = nullptr;
        Run([&] { vtl::HTTPFetcher::Create(&m_fetcher, params); });
    }
    ~FetcherOnThread() {
        Run([&] { m_fetcher.reset(); });
        m_network->StopAndWait();
        m_thread.join();
    }

    void Run(const std::function<void()>& fn) {
        std::promise<void> done;
        m_network->GetDispatcher()->Post(vtl::Action([&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }

    // Issues count GETs of url into sink from the network thread and waits for all of them.
    void FetchAll(const std::string& url, int count, NullSink& sink) {
        std::vector<vtl::FetchResult> results(static_cast<size_t>(count));
        Run([&] {
            vtl::FetchRequest request;
            request.type = vtl::FETCH_REQ_GET;
            request.resource.url = vtl::URL(url);
            for (int i = 0; i < count; ++i)
                m_fetcher->Fetch(request, &sink, results[static_cast<size_t>(i)], {});
        });
        sink.Wait();
        Run([] {});
    }

private:
    std::shared_ptr<vtl::Network> m_network;
    std::shared_ptr<vtl::Fetcher> m_fetcher;
    std::thread m_thread;
};

fetchpeers::NginxPeer& Nginx() {
    static fetchpeers::NginxPeer* nginx = [] {
        auto* peer = new fetchpeers::NginxPeer();
        // A sparse file: nginx sends it from the page cache, so the disk plays no part.
        int fd = open((peer->Root() + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kLargeSize)) != 0) std::abort();
        close(fd);
        peer->AddPatternFile("small.bin", kSmallSize);
        return peer;
    }();
    return *nginx;
}

Measure FetchWithFetcher(const std::string& url, int count, uint64_t expectBytes) {
    FetcherOnThread fetcher;
    NullSink sink(count);
    double wall = WallSeconds();
    double cpu = SelfCpuSeconds();
    fetcher.FetchAll(url, count, sink);
    Measure m;
    m.wall = WallSeconds() - wall;
    m.cpu = SelfCpuSeconds() - cpu;
    if (sink.Bytes() != expectBytes) throw std::runtime_error("the fetcher delivered the wrong byte count");
    return m;
}

void Report(benchmark::State& state, const Measure& ours, const Measure& peer, double units,
            const char* unit) {
    state.counters[std::string("fetcher_") + unit] = units / ours.wall;
    state.counters[std::string("peer_") + unit] = units / peer.wall;
    state.counters["throughput_ratio"] = peer.wall / ours.wall;  // above 1: the fetcher is faster
    state.counters["fetcher_cpu_s"] = ours.cpu;
    state.counters["peer_cpu_s"] = peer.cpu;
    state.counters["cpu_ratio"] = ours.cpu / peer.cpu;  // below 1: the fetcher uses less CPU
}

void BM_OneGiBBesideCurl(benchmark::State& state) {
    const std::string url = Nginx().Url("/large.bin");
    for (auto _ : state) {
        Measure ours = FetchWithFetcher(url, 1, kLargeSize);
        Measure curl = RunPeer({"curl", "-s", "-o", "/dev/null", url});
        Report(state, ours, curl, static_cast<double>(kLargeSize) / (1 << 20), "MiB_per_s");
    }
}

void BM_TenThousandSmallBesideAb(benchmark::State& state) {
    const std::string url = Nginx().Url("/small.bin");
    for (auto _ : state) {
        Measure ours = FetchWithFetcher(url, kSmallCount, kSmallCount * kSmallSize);
        // Two connections, as the fetcher opens at most two to one host; ab keeps them alive but does
        // not pipeline.
        Measure ab = RunPeer({"ab", "-q", "-k", "-c", "2", "-n", std::to_string(kSmallCount), url});
        Report(state, ours, ab, kSmallCount, "requests_per_s");
    }
}

}  // namespace

BENCHMARK(BM_OneGiBBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandSmallBesideAb)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
