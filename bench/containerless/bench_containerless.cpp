// A fresh install of a published build (thousands of files, 'Z' and '4' frames) from nginx on loopback,
// beside its two stages measured alone in the same runs: curl fetching the same archives and loose objects
// to disk (download alone), and a C++ floor decoding and verifying them with system zlib, liblz4 and
// OpenSSL's MD5 and writing the files on as many threads as the install keeps files in flight (decode
// alone). An install that overlaps its stages takes about as long as the slower of the two. Two build sizes
// show whether the update's own peak memory grows with the build. A build of 100,000 small files is set
// beside curl fetching the same bytes as one file, which shows what each file costs.
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "cavo/containerlessupdate.h"
#include "cavo/installationinfo.h"
#include "decode_floor.h"
#include "measure.h"
#include "testkit/testkit.h"

namespace {

using benchmeasure::Measure;

const std::string kSource = VORN_SOURCE_PATH;
constexpr uint64_t kFileSize = 256 * 1024;
constexpr uint64_t kSmallFiles = 100000;

std::string Must(const std::vector<std::string>& argv) {
    const testkit::CommandResult result = testkit::Run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.output);
    return result.output;
}

// Half random bytes, half words: each file compresses to about two thirds. Also writes all of them as one
// file, all.bin, in folder's parent.
void WriteFiles(const std::string& folder, uint64_t total, uint64_t fileSize) {
    mkdir(folder.c_str(), 0755);
    std::mt19937_64 rng(7);
    std::string data(fileSize, '\0');
    std::ofstream all(folder.substr(0, folder.rfind('/')) + "/all.bin", std::ios::binary);
    for (uint64_t i = 0; i * fileSize < total; ++i) {
        for (size_t at = 0; at < data.size(); at += 8) {
            const uint64_t r = rng();
            for (size_t k = 0; k < 8; ++k)
                data[at + k] = (at / 4096) % 2 ? static_cast<char>(r >> (8 * k)) : "abcdefgh"[(r >> k) & 7];
        }
        const std::string dir = folder + "/d" + std::to_string(i / 100);
        mkdir(dir.c_str(), 0755);
        testkit::WriteFile(dir + "/f" + std::to_string(i) + ".bin", data);
        all.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

cavo::Key KeyFromHex(const std::string& hex) {
    cavo::Key key;
    key.FromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    return key;
}

// A figure of this process's memory from /proc/self/status: "VmHWM" the high-water mark of its resident
// memory since the last reset, "VmRSS" what is resident now.
uint64_t StatusKib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Served {
    testkit::TempDir dir;
    uint16_t port = testkit::FreePort();
    std::map<std::string, std::string> keys;
    Served(uint64_t total, uint64_t fileSize) {
        WriteFiles(dir / "files", total, fileSize);
        keys = testkit::ParseKeyValueLines(
            Must({VORN_PYTHON_PATH, kSource + "/tools/cdn/publish_build.py", "--files", dir / "files",
                  "--out", dir / "root", "--name", "bench", "--frames", "Z,4", "--loose-every", "10"}));
        std::filesystem::rename(dir / "all.bin", dir / "root/all.bin");
        Must({"sh", kSource + "/tools/cdn/serve.sh", "start", dir / "state", dir / "root",
              std::to_string(port)});
    }
    ~Served() { testkit::Run({"sh", kSource + "/tools/cdn/serve.sh", "stop", dir / "state"}); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// The install; peakKib receives the update's own peak memory: the process's high-water mark during the run
// less what it held when the run started.
Measure InstallWithUpdate(const Served& served, const std::string& folder, uint64_t* peakKib) {
    cavo::InstallationInfo info;
    cavo::InstallInfoEntry entry;
    entry.branch = "main";
    entry.active = true;
    entry.buildKey = KeyFromHex(served.keys.at("build_config"));
    entry.cdnKey = KeyFromHex(served.keys.at("cdn_config"));
    entry.cdnPath = served.keys.at("cdn_path");
    entry.cdnServers = {served.Url()};
    entry.tags = served.keys.at("tags");
    info.AddOrReplaceEntry(entry);
    cavo::ContainerLessUpdateParams params;
    params.sourcePath = folder;
    params.installPath = folder;
    params.installationInfo = &info;
    bool succeeded = false;
    // What the benchmark freed before (earlier runs, the other stages) goes back to the system, so that the
    // peak is what the process holds live plus the update's own.
    malloc_trim(0);
    ResetPeakRss();
    const uint64_t before = StatusKib("VmRSS");
    const Measure m = benchmeasure::MeasureSelf([&] {
        std::unique_ptr<cavo::IContainerLessClientUpdate> update(
            cavo::CreateContainerLessClientUpdate(params));
        if (!update) throw std::runtime_error("no update");
        update->Start();
        // Polled finely: the poll's own delay is not the install's.
        while (update->IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const uint64_t peak = StatusKib("VmHWM");
    *peakKib = peak > before ? peak - before : 0;
    if (!succeeded) throw std::runtime_error("the install failed");
    return m;
}

// curl fetches every archive and loose object of the build into folder.
Measure FetchWithCurl(const Served& served, const std::string& folder) {
    const std::string script =
        "import json,sys\n"
        "r=json.load(open(sys.argv[1]))\n"
        "names={e.get('archive',e['ekey']) for e in r['entries'].values()}\n"
        "for n in sorted(names):\n"
        "  print('url = \"%s%s/data/%s/%s/%s\"' % (sys.argv[2], r['cdn_path'], n[0:2], n[2:4], n))\n"
        "  print('output = \"%s/%s\"' % (sys.argv[3], n))\n";
    const std::string record = served.dir / "root/builds/bench/build.json";
    testkit::WriteFile(served.dir / "curl.cfg",
                       Must({VORN_PYTHON_PATH, "-c", script, record, served.Url(), folder}));
    return benchmeasure::RunPeer({"curl", "-s", "-S", "-f", "-K", served.dir / "curl.cfg"});
}

// curl fetches the build's files as one file of the same bytes.
Measure FetchOneFileWithCurl(const Served& served, const std::string& folder) {
    return benchmeasure::RunPeer(
        {"curl", "-s", "-S", "-f", "-o", folder + "/all.bin", served.Url() + "all.bin"});
}

// The threads the install decodes on: as many as it keeps files in flight.
unsigned InstallThreads() { return cavo::ContainerLessUpdateParams{}.filesInFlight; }

// The floor's list of the build's files, from the publisher's record, as a file: read for each decode, so
// that it does not sit in memory beside the update.
std::string FloorList(const Served& served) {
    const std::string script =
        "import json,sys\n"
        "r=json.load(open(sys.argv[1]))\n"
        "for name,e in sorted(r['entries'].items()):\n"
        "  print(e.get('archive',e['ekey']), e.get('offset',0), e['esize'], e['ckey'], name)\n";
    const std::string list = served.dir / "floor.txt";
    testkit::WriteFile(list,
                       Must({VORN_PYTHON_PATH, "-c", script, served.dir / "root/builds/bench/build.json"}));
    return list;
}

void BM_FreshInstall(benchmark::State& state) {
    const uint64_t total = uint64_t(state.range(0)) << 20;
    Served served(total, kFileSize);
    const std::string floorList = FloorList(served);
    const unsigned threads = InstallThreads();
    const std::string label = std::to_string(state.range(0)) + " MiB";
    for (auto _ : state) {
        benchmeasure::Ratio download{"download_ratio", "(install / curl to disk)", {}};
        benchmeasure::Ratio decodeRatio{
            "decode_ratio", "(install / decode floor on the install's threads)", {}};
        benchmeasure::Ratio wall{"wall_ratio", "<= 1.10 (install / slower of the two)", {}};
        benchmeasure::Ratio cpu{"cpu_ratio", "<= 1.2 (install / download + decode)", {}};
        double peakMiB = 0, installS = 0, curlS = 0, decodeS = 0;
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            testkit::TempDir target, fetched, decoded;
            uint64_t peakKib = 0;
            const Measure ours = InstallWithUpdate(served, target.Path(), &peakKib);
            const Measure curl = FetchWithCurl(served, fetched.Path());
            const std::vector<benchfloor::FloorEntry> floor = benchfloor::ReadFloorList(floorList);
            const Measure decode = benchmeasure::MeasureSelf(
                [&] { benchfloor::DecodeAll(floor, fetched.Path(), decoded.Path(), threads); });
            download.Add(ours.wall / curl.wall);
            decodeRatio.Add(ours.wall / decode.wall);
            wall.Add(ours.wall / std::max(curl.wall, decode.wall));
            cpu.Add(ours.cpu / (curl.cpu + decode.cpu));
            peakMiB = std::max(peakMiB, double(peakKib) / 1024);
            installS += ours.wall / benchmeasure::kInterleavedRuns;
            curlS += curl.wall / benchmeasure::kInterleavedRuns;
            decodeS += decode.wall / benchmeasure::kInterleavedRuns;
        }
        download.Publish(state, label);
        decodeRatio.Publish(state, label);
        wall.Publish(state, label);
        cpu.Publish(state, label);
        std::printf(
            "%s: install %.2f s, download alone %.2f s, decode alone %.2f s on %u threads (means); "
            "the update's own peak %.1f MiB\n",
            label.c_str(), installS, curlS, decodeS, threads, peakMiB);
        state.counters["install_s"] = installS;
        state.counters["curl_s"] = curlS;
        state.counters["decode_s"] = decodeS;
        state.counters["update_peak_MiB"] = peakMiB;  // goal: flat in the build size
    }
}
BENCHMARK(BM_FreshInstall)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 100,000 files of 256 MiB in all, against curl fetching the same bytes as one file.
void BM_ManySmallFiles(benchmark::State& state) {
    const uint64_t total = 256 << 20;
    Served served(total, (total + kSmallFiles - 1) / kSmallFiles);
    const std::string label = std::to_string(kSmallFiles) + " files";
    for (auto _ : state) {
        benchmeasure::Ratio wall{"one_file_ratio", "<= 4 (install / curl's one-file fetch)", {}};
        double perFileUs = 0, peakMiB = 0;
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            testkit::TempDir target, fetched;
            uint64_t peakKib = 0;
            const Measure ours = InstallWithUpdate(served, target.Path(), &peakKib);
            const Measure curl = FetchOneFileWithCurl(served, fetched.Path());
            wall.Add(ours.wall / curl.wall);
            perFileUs += ours.wall * 1e6 / kSmallFiles / benchmeasure::kInterleavedRuns;
            peakMiB = std::max(peakMiB, double(peakKib) / 1024);
        }
        wall.Publish(state, label);
        std::printf(
            "%s: %.1f us of the install's wall time per file (goal <= 40, mean); the update's own peak "
            "%.1f MiB\n",
            label.c_str(), perFileUs, peakMiB);
        state.counters["per_file_us"] = perFileUs;
        state.counters["update_peak_MiB"] = peakMiB;
    }
}
BENCHMARK(BM_ManySmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchmeasure::RunBenchmarks(argc, argv); }
