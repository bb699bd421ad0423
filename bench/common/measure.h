// Measuring helpers of the benchmarks that set our code beside a peer client in the same run: wall-clock
// and CPU seconds of this process and of a peer run to its end, and the counters that compare them.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace benchmeasure {

inline double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

inline double SelfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

inline double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Measure {
    double wall = 0;
    double cpu = 0;
    std::string output;  // a peer's standard output and error
};

// Wall-clock and CPU seconds this process spends in fn.
template <typename Fn>
Measure MeasureSelf(Fn&& fn) {
    Measure m;
    const double wall = WallSeconds(), cpu = SelfCpuSeconds();
    fn();
    m.wall = WallSeconds() - wall;
    m.cpu = SelfCpuSeconds() - cpu;
    return m;
}

// Runs a peer client to the end; its CPU time comes from wait4, its output from a file. Throws when the
// peer cannot start or fails, with its output.
inline Measure RunPeer(const std::vector<std::string>& argv) {
    char logPath[] = "/tmp/bench_peer.XXXXXX";
    const int log = mkstemp(logPath);
    if (log < 0) throw std::runtime_error("no log file for " + argv[0]);
    unlink(logPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Measure m;
    const double start = WallSeconds();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        close(log);
        throw std::runtime_error("cannot start " + argv[0]);
    }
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed: " + m.output);
    return m;
}

// Runs a tool to the end and gives its output; throws when it cannot start or fails, with its output.
inline std::string RunOrThrow(const std::vector<std::string>& argv) { return RunPeer(argv).output; }

// Reads a file once so that neither side of a comparison pays for bringing it into the page cache.
inline void WarmFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path);
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

// Sets the counters of one comparison: units per second of each side, CPU seconds of each, and the ratios.
inline void Report(benchmark::State& state, const Measure& ours, const Measure& peer, double units,
                   const std::string& unit, const std::string& peerName = "peer") {
    state.counters["fetcher_" + unit] = units / ours.wall;
    state.counters[peerName + "_" + unit] = units / peer.wall;
    state.counters["throughput_ratio"] = peer.wall / ours.wall;  // above 1: ours is faster
    state.counters["fetcher_cpu_s"] = ours.cpu;
    state.counters[peerName + "_cpu_s"] = peer.cpu;
    state.counters["cpu_ratio"] = ours.cpu / peer.cpu;  // below 1: ours uses less CPU
}

// The machine's load averages over 1, 5 and 15 minutes, as the kernel gives them: a ratio measured while
// other work runs is read with them.
inline std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs of ours and the peer's, interleaved, that a ratio is judged over: the machine is shared, so one
// run says little.
constexpr int kInterleavedRuns = 5;

// One ratio over interleaved runs: printed as min, median and max beside the goal it is judged by, and
// set as counters.
struct Ratio {
    std::string name;
    std::string goal;  // e.g. "<= 1.2"
    std::vector<double> values;

    void Add(double value) { values.push_back(value); }
    double Min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double Max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double Median() const {
        if (values.empty()) return 0;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    void Publish(benchmark::State& state, const std::string& label = "") const {
        std::printf("%s%s%s: min %.3f  median %.3f  max %.3f over %zu runs  (goal: median %s; load %s)\n",
                    label.c_str(), label.empty() ? "" : " ", name.c_str(), Min(), Median(), Max(),
                    values.size(), goal.c_str(), Load().c_str());
        std::fflush(stdout);
        state.counters[name + "_min"] = Min();
        state.counters[name + "_median"] = Median();
        state.counters[name + "_max"] = Max();
    }
};

// One run of a comparison: ours and the peer's one after the other, the first taking turns with run (ours
// first when it is even), so that neither side always runs on what the other left; answers {ours, peer's}.
template <typename Ours, typename Peer>
std::pair<Measure, Measure> InTurn(int run, Ours&& ours, Peer&& peer) {
    std::pair<Measure, Measure> out;
    if (run % 2 == 0) {
        out.first = ours();
        out.second = peer();
    } else {
        out.second = peer();
        out.first = ours();
    }
    return out;
}

// Our side and the peer's run one after the other, kInterleavedRuns times, the first of each pair taking
// turns (ours first in the even runs, the peer's in the odd); printed and set as counters: the throughput
// ratio (the peer's time over ours: above 1, ours is faster), the CPU ratio (ours over the peer's: below 1,
// ours uses less) and each side's mean rate of units per second.
template <typename Ours, typename Peer>
void Interleaved(benchmark::State& state, Ours&& ours, Peer&& peer, double units, const std::string& unit,
                 const std::string& peerName, const std::string& throughputGoal = ">= 1.0",
                 const std::string& cpuGoal = "<= 1.0") {
    Ratio throughput{"throughput_ratio", throughputGoal + " (" + peerName + "'s time / ours)", {}};
    Ratio cpu{"cpu_ratio", cpuGoal + " (ours / " + peerName + ")", {}};
    double ourRate = 0, peerRate = 0;
    for (int run = 0; run < kInterleavedRuns; ++run) {
        const auto [a, b] = InTurn(run, ours, peer);
        throughput.Add(b.wall / a.wall);
        cpu.Add(a.cpu / b.cpu);
        ourRate += units / a.wall / kInterleavedRuns;
        peerRate += units / b.wall / kInterleavedRuns;
    }
    throughput.Publish(state);
    cpu.Publish(state);
    state.counters["ours_" + unit] = ourRate;
    state.counters[peerName + "_" + unit] = peerRate;
}

// The main of a benchmark that starts peers: a benchmark that throws is reported and ends the run with
// status 1 after cleanup has run, so that the peers it started (nginx) are stopped on every way out.
inline int RunBenchmarks(int argc, char** argv, const std::function<void()>& cleanup = {}) {
    int status = 0;
    try {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    if (cleanup) cleanup();
    return status;
}

}  // namespace benchmeasure
