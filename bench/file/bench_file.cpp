// The file API's positioned 4 KiB transfers beside raw pread/pwrite on a page-cached file, and its
// copy beside the system's cp on the same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/File.h"

// POSIX leaves this declaration to the program. posix_spawnp is handed it, so cp runs with the
// benchmark's own environment.
extern char** environ;

namespace {

namespace File = Quillmar::File;

constexpr size_t kBlock = 4096;
// Gives 64 MiB / 4 KiB = 16384 blocks for NextOffset to walk. This size and kCopySize must stay
// whole multiples of FillFile's 1 MiB chunk.
constexpr size_t kCachedSize = 64 << 20;
constexpr size_t kCopySize = size_t{1} << 30;

// mkdtemp writes the final name over the X's in place, which is why the pattern is a mutable
// string and can be returned as the folder's path.
std::string MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_file.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// The folder is made on the first call and its name kept for the life of the process, so the files
// built in it and main's final removal agree on one path.
const std::string& Folder() {
    static const std::string folder = MakeFolder();
    return folder;
}

// Writes whole 1 MiB chunks until size is reached, so a size between multiples would be rounded up
// and never match the check on the first line. Real data is written instead of leaving a hole, so
// the blocks exist before anything is timed.
void FillFile(const std::string& path, size_t size) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (size_t done = 0; done < size; done += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), file);
    std::fclose(file);
}

// Filled once, on first use. The benchmarks call this before their timing loop, so the fill costs
// them no measured time, and it leaves the file's pages recently written.
const std::string& CachedFile() {
    static const std::string path = [] {
        std::string p = Folder() + "/cached";
        FillFile(p, kCachedSize);
        return p;
    }();
    return path;
}

// Offsets that walk the file in a fixed, cache-friendly but not sequential order.
size_t NextOffset(size_t i) { return (i * 7919 % (kCachedSize / kBlock)) * kBlock; }

// Batches of raw and API transfers alternate under the same conditions; the counters give the mean
// cost of each and the API's overhead per call. Each batch works on blocks of its own and the order
// flips, so neither finds the other's data hot.
template <typename Raw, typename Api>
void RunBesideRaw(benchmark::State& state, Raw raw, Api api) {
    // Timing 64 transfers at once spreads the cost of reading the clock. One iteration takes 128
    // steps of the walk, 64 for each side. As 7919 is odd, the walk meets each of the 16384 blocks
    // once before repeating, which takes 128 iterations.
    constexpr size_t kBatch = 64;
    std::vector<char> buffer(kBlock, 'w');
    auto batch = [&](auto transfer, size_t first) {
        for (size_t n = 0; n < kBatch; ++n)
            benchmark::DoNotOptimize(transfer(buffer.data(), NextOffset(first + n)));
    };
    double rawNs = 0;
    double apiNs = 0;
    size_t i = 0;
    auto now = [] { return std::chrono::steady_clock::now(); };
    for (auto _ : state) {
        // i grows by 128 per iteration, so i / 128 is the iteration's number: raw goes first in
        // iterations 0, 2, 4 and the API in 1, 3, 5. The sums below must follow the same flag, or
        // times would be credited to the wrong side.
        bool rawFirst = (i / (2 * kBatch)) % 2 == 0;
        auto start = now();
        rawFirst ? batch(raw, i) : batch(api, i);
        auto middle = now();
        rawFirst ? batch(api, i + kBatch) : batch(raw, i + kBatch);
        auto end = now();
        i += 2 * kBatch;
        double first = std::chrono::duration<double, std::nano>(middle - start).count();
        double second = std::chrono::duration<double, std::nano>(end - middle).count();
        rawNs += rawFirst ? first : second;
        apiNs += rawFirst ? second : first;
    }
    // Each iteration makes kBatch transfers per side, not 2 * kBatch, so this is the divisor for
    // either sum. With 1000 iterations it is 64000.
    double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["raw_ns"] = rawNs / calls;
    state.counters["api_ns"] = apiNs / calls;
    state.counters["overhead_ns"] = (apiNs - rawNs) / calls;
}

// Flags common to both transfer benchmarks, each of which adds its own read or write mode. The
// file is also held open through a raw descriptor at the same time.
constexpr uint32_t kShared =
    File::OPEN_MODE_SHARE_READ | File::OPEN_MODE_SHARE_WRITE | File::OPEN_MODE_EXISTING;

// Both handles are opened before the loop and closed after it, so only the transfers are timed.
// Each lambda takes an explicit offset, so no file position is shared between calls.
void BM_ReadAtBesidePread(benchmark::State& state) {
    int fd = open(CachedFile().c_str(), O_RDONLY);
    File::StreamRecord* file = nullptr;
    File::Open(CachedFile().c_str(), File::OPEN_MODE_READ | kShared, 0, &file);
    RunBesideRaw(
        state,
        [fd](char* buffer, size_t offset) { return pread(fd, buffer, kBlock, static_cast<off_t>(offset)); },
        [file](char* buffer, size_t offset) { return File::ReadAt(file, buffer, offset, kBlock); });
    File::Close(file);
    close(fd);
}

// Overwrites blocks in place: the highest offset is 16383 * 4096, so a write ends at 64 MiB at the
// latest and the file keeps its size for the other benchmark.
void BM_WriteAtBesidePwrite(benchmark::State& state) {
    int fd = open(CachedFile().c_str(), O_WRONLY);
    File::StreamRecord* file = nullptr;
    File::Open(CachedFile().c_str(), File::OPEN_MODE_WRITE | kShared, 0, &file);
    RunBesideRaw(
        state,
        [fd](char* buffer, size_t offset) { return pwrite(fd, buffer, kBlock, static_cast<off_t>(offset)); },
        [file](char* buffer, size_t offset) { return File::WriteAt(file, buffer, offset, kBlock); });
    File::Close(file);
    close(fd);
}

// Kept apart from CachedFile so that the 1 GiB is written only when the copy benchmark really
// runs.
const std::string& CopySource() {
    static const std::string path = [] {
        std::string p = Folder() + "/copy-source";
        FillFile(p, kCopySize);
        return p;
    }();
    return path;
}

// Waiting for the child makes the caller's clock cover the whole process, start-up included.
// status starts at -1, so a failed spawn returns false just as a nonzero exit does.
bool CopyWithCp(const std::string& source, const std::string& target) {
    std::vector<char*> argv{const_cast<char*>("cp"), const_cast<char*>(source.c_str()),
                            const_cast<char*>(target.c_str()), nullptr};
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    return status == 0;
}

// The request holds bare pointers into source and target, so both strings must outlive the
// Dispatch call.
bool CopyWithApi(const std::string& source, const std::string& target) {
    File::Request copy;
    copy.m_op = File::OP_COPY;
    copy.m_path = source.c_str();
    copy.m_destination = target.c_str();
    copy.m_overwrite = true;
    File::LayerRef stack;
    File::GetCurrentStack(&stack);
    return File::Dispatch(stack, &copy);
}

// The system's cp and the file API copy the same 1 GiB file in turns, the order flipping each time,
// so that background write-back weighs on both alike.
void BM_CopyBesideCp(benchmark::State& state) {
    const std::string& source = CopySource();
    std::string target = Folder() + "/copy-target";
    double cpMs = 0;
    double apiMs = 0;
    bool cpFirst = true;
    auto timed = [&](bool (*copy)(const std::string&, const std::string&)) {
        // Removed before the clock starts, so each copy creates a new file and deleting the
        // previous 1 GiB is not counted.
        std::filesystem::remove(target);
        auto start = std::chrono::steady_clock::now();
        if (!copy(source, target)) state.SkipWithError("a copy failed");
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        if (cpFirst) {
            cpMs += timed(&CopyWithCp);
            apiMs += timed(&CopyWithApi);
        } else {
            apiMs += timed(&CopyWithApi);
            cpMs += timed(&CopyWithCp);
        }
        cpFirst = !cpFirst;
    }
    std::filesystem::remove(target);
    double runs = static_cast<double>(state.iterations());
    state.counters["cp_ms"] = cpMs / runs;
    state.counters["api_ms"] = apiMs / runs;
    // A ratio of the summed times: 2200 ms for the API against 2000 ms for cp gives 1.1, and below
    // 1 the API is faster.
    state.counters["api_over_cp"] = apiMs / cpMs;
}

BENCHMARK(BM_ReadAtBesidePread);
BENCHMARK(BM_WriteAtBesidePwrite);
// An even count lets each side go first equally often, three times out of six.
BENCHMARK(BM_CopyBesideCp)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the last benchmark, when their handles are closed. If no benchmark needed the
    // folder, this call creates it and removes it at once.
    std::filesystem::remove_all(Folder());
    return 0;
}
