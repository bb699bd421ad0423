// The file API's positioned 4 KiB transfers beside raw pread/pwrite on a page-cached file, and its
// copy beside the system's cp on the same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/File.h"

extern char** environ;

namespace {

namespace File = Quillmar::File;

constexpr size_t kBlock = 4096;
constexpr size_t kCachedSize = 64 << 20;
constexpr size_t kCopySize = size_t{1} << 30;

std::string MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_file.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

const std::string& Folder() {
    static const std::string folder = MakeFolder();
    return folder;
}

void FillFile(const std::string& path, size_t size) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (size_t done = 0; done < size; done += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), file);
    std::fclose(file);
}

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

// One 4 KiB transfer per iteration at walking offsets, through transfer(buffer, offset).
template <typename Transfer>
void RunTransfers(benchmark::State& state, Transfer transfer) {
    std::vector<char> buffer(kBlock, 'w');
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(transfer(buffer.data(), NextOffset(i++)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_RawPread(benchmark::State& state) {
    int fd = open(CachedFile().c_str(), O_RDONLY);
    RunTransfers(state, [fd](char* buffer, size_t offset) {
        return pread(fd, buffer, kBlock, static_cast<off_t>(offset));
    });
    close(fd);
}

void BM_ReadAt(benchmark::State& state) {
    File::StreamRecord* file = nullptr;
    File::Open(CachedFile().c_str(), File::OPEN_MODE_READ | File::OPEN_MODE_EXISTING, 0, &file);
    RunTransfers(state,
                 [file](char* buffer, size_t offset) { return File::ReadAt(file, buffer, offset, kBlock); });
    File::Close(file);
}

void BM_RawPwrite(benchmark::State& state) {
    int fd = open(CachedFile().c_str(), O_WRONLY);
    RunTransfers(state, [fd](char* buffer, size_t offset) {
        return pwrite(fd, buffer, kBlock, static_cast<off_t>(offset));
    });
    close(fd);
}

void BM_WriteAt(benchmark::State& state) {
    File::StreamRecord* file = nullptr;
    File::Open(CachedFile().c_str(), File::OPEN_MODE_WRITE | File::OPEN_MODE_EXISTING, 0, &file);
    RunTransfers(state,
                 [file](char* buffer, size_t offset) { return File::WriteAt(file, buffer, offset, kBlock); });
    File::Close(file);
}

const std::string& CopySource() {
    static const std::string path = [] {
        std::string p = Folder() + "/copy-source";
        FillFile(p, kCopySize);
        return p;
    }();
    return path;
}

void BM_CopySystemCp(benchmark::State& state) {
    std::string target = Folder() + "/copy-by-cp";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
        std::string source = CopySource();
        std::vector<char*> argv{const_cast<char*>("cp"), source.data(), target.data(), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
        if (status != 0) state.SkipWithError("cp failed");
    }
    std::filesystem::remove(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopySize));
}

void BM_CopyFileApi(benchmark::State& state) {
    std::string target = Folder() + "/copy-by-api";
    std::string source = CopySource();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
        File::Request copy;
        copy.m_op = File::OP_COPY;
        copy.m_path = source.c_str();
        copy.m_destination = target.c_str();
        copy.m_overwrite = true;
        File::LayerRef stack;
        File::GetCurrentStack(&stack);
        if (!File::Dispatch(stack, &copy)) state.SkipWithError("copy failed");
    }
    std::filesystem::remove(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopySize));
}

BENCHMARK(BM_RawPread);
BENCHMARK(BM_ReadAt);
BENCHMARK(BM_RawPwrite);
BENCHMARK(BM_WriteAt);
BENCHMARK(BM_CopySystemCp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CopyFileApi)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder());
    return 0;
}
