// Measuring helpers of the benchmarks that set our code beside a peer client in the same run: wall-clock
// and CPU seconds of this process and of a peer run to its end, and the counters that compare them.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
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

}  // namespace benchmeasure
