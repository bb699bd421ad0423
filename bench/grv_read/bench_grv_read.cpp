// Reading every file of a generated archive beside reading the same bytes as plain files (goal: within
// 1.2x), and reading zlib-sectored files beside python3's zlib inflating the same sectors (goal: within
// 1.1x). VORN_BENCH_GRV_MIB sets the stored archive's size (default 1024; the zlib one is a quarter).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "archive/api/ZFile.h"

namespace {

constexpr uint32_t kFileMiB = 4;

std::string TempDir() {
    std::string path = (std::filesystem::temp_directory_path() / "bench_grv.XXXXXX").string();
    if (!mkdtemp(path.data())) throw std::runtime_error("no temporary folder");
    return path;
}

struct Generated {
    std::string dir = TempDir();
    std::string archive;
    std::string dump;
    std::vector<std::string> names;
    uint64_t bytes = 0;

    Generated(const char* name, const char* form, uint32_t mib, bool withDump) {
        archive = dir + "/" + name;
        dump = archive + ".sectors";
        std::string description = std::string("{\"version\": 1, ") +
                                  (withDump ? "\"sectorDump\": \"" + dump + "\", " : "") + "\"files\": [";
        for (uint32_t i = 0; i < mib / kFileMiB; ++i) {
            names.push_back("Data\\file" + std::to_string(i) + ".bin");
            description += std::string(i ? "," : "") + "{\"name\": \"Data\\\\file" + std::to_string(i) +
                           ".bin\", \"form\": \"" + form + "\", \"size\": " + std::to_string(kFileMiB << 20) +
                           ", \"seed\": " + std::to_string(i + 1) + (withDump ? "" : ", \"random\": true") +
                           "}";
            bytes += uint64_t(kFileMiB) << 20;
        }
        description += "]}";
        std::ofstream(archive + ".json") << description;
        benchmeasure::RunPeer({VORN_PYTHON,
                               std::string(VORN_SOURCE_DIR) + "/archive/tests/api/grv_archive.py",
                               archive + ".json", archive});
    }
    ~Generated() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

uint32_t ArchiveMiB() {
    const char* text = std::getenv("VORN_BENCH_GRV_MIB");
    const int mib = text ? std::atoi(text) : 1024;
    return mib >= int(kFileMiB) ? uint32_t(mib) : 1024;
}

void ReadArchive(const Generated& g) {
    ZFileArchiveHandle archive = 0;
    if (!ZFileOpenArchive(g.archive.c_str(), 1, 0x800, &archive))
        throw std::runtime_error("archive did not open");
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (const std::string& name : g.names) {
        ZFileFileHandle file = nullptr;
        if (!ZFileOpenFileEx(name.c_str(), 0u, archive, &file)) throw std::runtime_error("no " + name);
        uint32_t got = 0;
        while (ZFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got) && got) total += got;
        ZFileCloseFile(file);
    }
    ZFileCloseArchive(archive);
    if (total != g.bytes) throw std::runtime_error("short read of the archive");
}

void ReadPlain(const Generated& g) {
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (size_t i = 0; i < g.names.size(); ++i) {
        std::FILE* f = std::fopen((g.archive + "." + std::to_string(i)).c_str(), "rb");
        if (!f) throw std::runtime_error("no plain file");
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) total += n;
        std::fclose(f);
    }
    if (total != g.bytes) throw std::runtime_error("short read of the plain files");
}

void BM_StoredArchiveBesidePlainFiles(benchmark::State& state) {
    Generated g("stored.grv", "stored", ArchiveMiB(), false);
    benchmeasure::WarmFile(g.archive);
    for (size_t i = 0; i < g.names.size(); ++i) benchmeasure::WarmFile(g.archive + "." + std::to_string(i));
    benchmeasure::Measure ours, plain;
    for (auto _ : state) {
        ours = benchmeasure::MeasureSelf([&] { ReadArchive(g); });
        plain = benchmeasure::MeasureSelf([&] { ReadPlain(g); });
    }
    benchmeasure::Report(state, ours, plain, double(g.bytes) / (1 << 20), "MiB_per_s", "plain");
}

void BM_ZlibSectorsBesidePythonZlib(benchmark::State& state) {
    Generated g("zlib.grv", "zlib", ArchiveMiB() / 4, true);
    benchmeasure::WarmFile(g.archive);
    benchmeasure::WarmFile(g.dump);
    benchmeasure::Measure ours, peer;
    for (auto _ : state) {
        ours = benchmeasure::MeasureSelf([&] { ReadArchive(g); });
        peer = benchmeasure::RunPeer(
            {VORN_PYTHON, std::string(VORN_SOURCE_DIR) + "/bench/grv_read/zlib_peer.py", g.dump});
    }
    benchmeasure::Report(state, ours, peer, double(g.bytes) / (1 << 20), "MiB_per_s", "python_zlib");
}

BENCHMARK(BM_StoredArchiveBesidePlainFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ZlibSectorsBesidePythonZlib)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
