// A fresh install of a published build ('Z' and '4' frames) from nginx on loopback, in this process and as a
// whole process (tools/cdn_install), beside its two floors measured in the same rounds: the download floor,
// curl fetching the same archives and loose objects over as many connections as the install uses, to
// /dev/null; and the decode floor, the install's whole work (frame MD5, decode, content MD5, the file written
// under its final name) done by system zlib, liblz4 and OpenSSL on the install's threads. The install's
// bound is the slower of the two floors: an install that overlaps its stages takes about as long. A second
// figure sets the install beside curl fetching the same objects to disk over one connection. Builds: 256
// MiB, 1 GiB and 4 GiB of 256 KiB files; 1 GiB of 1,000 files from 4 KiB to 8 MiB, spread as a game's
// are; and 10,000 and 100,000 small files, set beside their own floor, the file floor (the same creates,
// writes and renames on as many threads), with curl fetching the same bytes as one file as a scale of what
// each file costs. A round runs every part once, in an order that rotates from round to round, each part
// after `sync`; each part's folder is removed after it.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cavo/containerlessupdate.h"
#include "cavo/inparallel.h"
#include "cavo/installationinfo.h"
#include "decode_floor.h"
#include "measure.h"
#include "platform/confined_folder.h"
#include "testkit/testkit.h"
#include "vtl/http_fetcher.h"

namespace {

using benchmeasure::Measure;

const std::string kSource = VORN_SOURCE_PATH;

// ---- Builds

// The sizes of a build's files, in the order they are written.
using FileSizes = std::vector<uint64_t>;

FileSizes UniformSizes(uint64_t total, uint64_t fileSize) {
    return FileSizes(static_cast<size_t>((total + fileSize - 1) / fileSize), fileSize);
}

// count files from smallest to largest bytes whose sizes are spread evenly on a logarithmic scale, as a
// game's are (many small files; most of the bytes in the largest few hundred), scaled to about total.
FileSizes MixedSizes(uint64_t total, size_t count, uint64_t smallest, uint64_t largest) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> exponent(std::log(double(smallest)), std::log(double(largest)));
    std::vector<double> drawn(count);
    double sum = 0;
    for (double& d : drawn) sum += d = std::exp(exponent(rng));
    FileSizes sizes;
    for (const double d : drawn)
        sizes.push_back(
            std::clamp<uint64_t>(static_cast<uint64_t>(d * double(total) / sum), smallest, largest));
    return sizes;
}

// Half random bytes, half words, in turns of 4 KiB (of half the file for one under 8 KiB, so that a small
// file is half random too): each file compresses to about two thirds. 100 files a folder. With oneFile, all
// of them also as one file, all.bin, in folder's parent.
void WriteFiles(const std::string& folder, const FileSizes& sizes, bool oneFile) {
    mkdir(folder.c_str(), 0755);
    std::mt19937_64 rng(7);
    std::ofstream all;
    if (oneFile) all.open(folder.substr(0, folder.rfind('/')) + "/all.bin", std::ios::binary);
    std::string data;
    for (size_t i = 0; i < sizes.size(); ++i) {
        data.resize(sizes[i]);
        const size_t turn = data.size() < 2 * 4096 ? std::max<size_t>(1, data.size() / 2) : 4096;
        for (size_t at = 0; at < data.size(); at += 8) {
            const uint64_t r = rng();
            for (size_t k = 0; k < 8 && at + k < data.size(); ++k)
                data[at + k] =
                    ((at + k) / turn) % 2 ? static_cast<char>(r >> (8 * k)) : "abcdefgh"[(r >> k) & 7];
        }
        const std::string dir = folder + "/d" + std::to_string(i / 100);
        mkdir(dir.c_str(), 0755);
        testkit::WriteFile(dir + "/f" + std::to_string(i) + ".bin", data);
        if (oneFile) all.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

cavo::Key KeyFromHex(const std::string& hex) {
    cavo::Key key;
    key.FromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    return key;
}

// A build published and served by nginx on loopback; the files it was made from are removed once published.
struct Served {
    testkit::TempDir dir;
    uint16_t port = testkit::FreePort();
    std::map<std::string, std::string> keys;
    uint64_t bytes = 0;
    size_t files = 0;
    Served(const FileSizes& sizes, bool oneFile) : files(sizes.size()) {
        for (const uint64_t size : sizes) bytes += size;
        WriteFiles(dir / "files", sizes, oneFile);
        keys = testkit::ParseKeyValueLines(benchmeasure::RunOrThrow(
            {VORN_PYTHON_PATH, kSource + "/tools/cdn/publish_build.py", "--files", dir / "files", "--out",
             dir / "root", "--name", "bench", "--frames", "Z,4", "--loose-every", "10"}));
        std::filesystem::remove_all(dir / "files");
        if (oneFile) std::filesystem::rename(dir / "all.bin", dir / "root/all.bin");
        benchmeasure::RunOrThrow({"sh", kSource + "/tools/cdn/serve.sh", "start", dir / "state", dir / "root",
                                  std::to_string(port)});
    }
    ~Served() { testkit::Run({"sh", kSource + "/tools/cdn/serve.sh", "stop", dir / "state"}); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string Record() const { return dir / "root/builds/bench/build.json"; }
};

// ---- The parts of a round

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

// The install in this process; peakKib receives the update's own peak memory: the process's high-water mark
// during the run less what it held when the run started.
Measure InstallInProcess(const Served& served, const std::string& folder, uint64_t* peakKib) {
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
    // What the benchmark freed before (earlier runs, the other parts) goes back to the system, so that the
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

// The install as the command line runs it: tools/cdn_install, a process of its own.
Measure InstallAsProcess(const Served& served, const std::string& folder) {
    return benchmeasure::RunPeer({VORN_CDN_INSTALL_PATH, "--build", served.dir / "root/builds/bench",
                                  "--install", folder, "--server", served.Url()});
}

// A curl configuration that fetches every archive and loose object of the build, each to output (with
// "/NAME" appended when output is a folder).
std::string CurlConfig(const Served& served, const std::string& output, bool folder) {
    const std::string script =
        "import json,sys\n"
        "r=json.load(open(sys.argv[1]))\n"
        "names={e.get('archive',e['ekey']) for e in r['entries'].values()}\n"
        "for n in sorted(names):\n"
        "  print('url = \"%s%s/data/%s/%s/%s\"' % (sys.argv[2], r['cdn_path'], n[0:2], n[2:4], n))\n"
        "  print('output = \"%s%s\"' % (sys.argv[3], '/' + n if sys.argv[4] == '1' else ''))\n";
    const std::string config = served.dir / (folder ? "curl_disk.cfg" : "curl_null.cfg");
    testkit::WriteFile(config, benchmeasure::RunOrThrow({VORN_PYTHON_PATH, "-c", script, served.Record(),
                                                         served.Url(), output, folder ? "1" : "0"}));
    return config;
}

// The connections the install keeps to one host.
unsigned InstallConnections() { return vtl::HTTPFetcher::Params{}.maxConnectionsPerHost; }

// The download floor: curl fetching every object over as many connections as the install uses, to
// /dev/null.
Measure CurlToNull(const Served& served) {
    return benchmeasure::RunPeer({"curl", "-s", "-S", "-f", "-Z", "--parallel-max",
                                  std::to_string(InstallConnections()), "-K",
                                  CurlConfig(served, "/dev/null", false)});
}

// curl fetching every object into folder over one connection: the second figure, and the decode floor's
// input.
Measure CurlToDisk(const Served& served, const std::string& folder) {
    return benchmeasure::RunPeer({"curl", "-s", "-S", "-f", "-K", CurlConfig(served, folder, true)});
}

// curl fetching the build's files as one file of the same bytes.
Measure CurlOneFile(const Served& served, const std::string& folder) {
    return benchmeasure::RunPeer(
        {"curl", "-s", "-S", "-f", "-o", folder + "/all.bin", served.Url() + "all.bin"});
}

// The threads the install decodes on: as many as it keeps files in flight.
unsigned InstallThreads() { return cavo::ContainerLessUpdateParams{}.filesInFlight; }

// The decode floor's input: the build's objects fetched once, and the list of its files (read for each
// decode, so that it does not sit in memory beside the update), each LZ4 block's length learnt.
struct FloorInput {
    testkit::TempDir fetched;
    std::string list;
    explicit FloorInput(const Served& served) : list(served.dir / "floor.txt") {
        CurlToDisk(served, fetched.Path());
        const std::string script =
            "import json,sys\n"
            "r=json.load(open(sys.argv[1]))\n"
            "for name,e in sorted(r['entries'].items()):\n"
            "  print(e.get('archive',e['ekey']), e.get('offset',0), e['esize'], e['ckey'], '-', name)\n";
        testkit::WriteFile(list, benchmeasure::RunOrThrow({VORN_PYTHON_PATH, "-c", script, served.Record()}));
        std::vector<benchfloor::FloorEntry> entries = benchfloor::ReadFloorList(list);
        benchfloor::LearnLz4Blocks(entries, fetched.Path());
        benchfloor::WriteFloorList(entries, list);
    }
};

// The file floor of a build of small files: the install's file work alone, the same creates, writes and
// renames on as many threads as it decodes on, each thread taking one folder of 100 at a time and naming
// files within it, so that no two threads queue on one folder. Its folders first; then every file written
// under a temporary name beside its target; then each renamed to its target by a rename that refuses to
// replace, as the install places and then commits them.
Measure FileFloor(const FileSizes& sizes, const std::string& folder) {
    const size_t folders = (sizes.size() + 99) / 100;
    const auto inFolders = [&](const std::function<bool(int dir, size_t file)>& each) {
        std::atomic<bool> failed{false};
        cavo::InParallel(folders, InstallThreads(), [&](size_t d) {
            const int dir =
                open((folder + "/d" + std::to_string(d)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (size_t i = d * 100; i < std::min(sizes.size(), d * 100 + 100); ++i)
                if (dir < 0 || !each(dir, i)) failed = true;
            if (dir >= 0) close(dir);
        });
        if (failed) throw std::runtime_error("the file floor could not write " + folder);
    };
    const auto name = [](size_t i) { return "f" + std::to_string(i) + ".bin"; };
    const auto temporary = [](size_t i) { return ".f" + std::to_string(i) + ".bin.new"; };
    return benchmeasure::MeasureSelf([&] {
        for (size_t d = 0; d < folders; ++d) mkdir((folder + "/d" + std::to_string(d)).c_str(), 0755);
        const std::string bytes(*std::max_element(sizes.begin(), sizes.end()), 'x');
        inFolders([&](int dir, size_t i) {
            const int fd = openat(dir, temporary(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool written =
                fd >= 0 && write(fd, bytes.data(), sizes[i]) == static_cast<ssize_t>(sizes[i]);
            if (fd >= 0) close(fd);
            return written;
        });
        inFolders([&](int dir, size_t i) {
            return renameat2(dir, temporary(i).c_str(), dir, name(i).c_str(), RENAME_NOREPLACE) == 0;
        });
    });
}

// The decode floor into folder, on the install's threads.
Measure DecodeFloor(const FloorInput& input, const std::string& folder) {
    const std::vector<benchfloor::FloorEntry> floor = benchfloor::ReadFloorList(input.list);
    return benchmeasure::MeasureSelf(
        [&] { benchfloor::DecodeAll(floor, input.fetched.Path(), folder, InstallThreads()); });
}

// ---- Rounds

// One part of a round: it runs into a fresh folder, removed after it.
struct Part {
    std::string name;
    std::function<Measure(const std::string& folder)> run;
};
using Round = std::map<std::string, Measure>;

// The install in this process; *peakMiB receives the highest of its runs' own peak memory.
Part InstallPart(const Served& served, double* peakMiB) {
    return {"install", [&served, peakMiB](const std::string& folder) {
                uint64_t peakKib = 0;
                const Measure m = InstallInProcess(served, folder, &peakKib);
                *peakMiB = std::max(*peakMiB, double(peakKib) / 1024);
                return m;
            }};
}

Part ProcessPart(const Served& served) {
    return {"process", [&served](const std::string& folder) { return InstallAsProcess(served, folder); }};
}

Part DecodeFloorPart(const FloorInput& input) {
    return {"decode floor", [&input](const std::string& folder) { return DecodeFloor(input, folder); }};
}

// Every part once per round, the first part of round r being part r (modulo their count), each after
// `sync` so that no part pays for the write-back of the one before.
std::vector<Round> RunRounds(const std::vector<Part>& parts, int rounds = benchmeasure::kInterleavedRuns) {
    std::vector<Round> out(static_cast<size_t>(rounds));
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < parts.size(); ++k) {
            const Part& part = parts[(static_cast<size_t>(r) + k) % parts.size()];
            sync();
            testkit::TempDir folder;
            out[static_cast<size_t>(r)][part.name] = part.run(folder.Path());
        }
    }
    return out;
}

double MedianWall(const std::vector<Round>& rounds, const std::string& part) {
    benchmeasure::Ratio walls{part, "", {}};
    for (const Round& round : rounds) walls.Add(round.at(part).wall);
    return walls.Median();
}

// One ratio over the rounds, value(round) in each.
void PublishRatio(benchmark::State& state, const std::string& label, const std::vector<Round>& rounds,
                  const std::string& name, const std::string& goal,
                  const std::function<double(const Round&)>& value) {
    benchmeasure::Ratio ratio{name, goal, {}};
    for (const Round& round : rounds) ratio.Add(value(round));
    ratio.Publish(state, label);
}

// The wall time of part ours over that of part peer.
std::function<double(const Round&)> WallOver(const std::string& ours, const std::string& peer) {
    return [ours, peer](const Round& round) { return round.at(ours).wall / round.at(peer).wall; };
}

// The wall time of part ours over the slower of the two floors.
std::function<double(const Round&)> OverBound(const std::string& ours) {
    return [ours](const Round& round) {
        return round.at(ours).wall / std::max(round.at("download floor").wall, round.at("decode floor").wall);
    };
}

// ---- Cases

// A build against its bound: the slower of the download and decode floors.
void AgainstTheFloors(benchmark::State& state, const std::string& label, const FileSizes& sizes) {
    Served served(sizes, false);
    const FloorInput floorInput(served);
    double peakMiB = 0;
    const std::vector<Part> parts = {
        InstallPart(served, &peakMiB),
        ProcessPart(served),
        {"download floor", [&](const std::string&) { return CurlToNull(served); }},
        DecodeFloorPart(floorInput),
        {"curl to disk", [&](const std::string& folder) { return CurlToDisk(served, folder); }},
    };
    for (auto _ : state) {
        const std::vector<Round> rounds = RunRounds(parts);
        PublishRatio(state, label, rounds, "bound_ratio", "<= 1.15 (install / slower of the two floors)",
                     OverBound("install"));
        PublishRatio(state, label, rounds, "process_bound_ratio",
                     "<= 1.15 (cdn_install as a process / slower of the two floors)", OverBound("process"));
        PublishRatio(state, label, rounds, "download_floor_ratio", "(install / curl to /dev/null)",
                     WallOver("install", "download floor"));
        PublishRatio(state, label, rounds, "decode_floor_ratio", "(install / decode floor)",
                     WallOver("install", "decode floor"));
        PublishRatio(state, label, rounds, "disk_ratio", "(install / curl to disk, one connection)",
                     WallOver("install", "curl to disk"));
        PublishRatio(state, label, rounds, "cpu_ratio", "<= 1.2 (install's CPU / the two floors')",
                     [](const Round& round) {
                         return round.at("install").cpu /
                                (round.at("download floor").cpu + round.at("decode floor").cpu);
                     });
        const double download = MedianWall(rounds, "download floor"),
                     decode = MedianWall(rounds, "decode floor");
        std::printf(
            "%s (%zu files): install %.2f s, as a process %.2f s; download floor %.2f s (curl, %u "
            "connections, "
            "to /dev/null), decode floor %.2f s on %u threads, curl to disk %.2f s (medians); the bound is "
            "the %s floor; the update's own peak %.1f MiB\n",
            label.c_str(), served.files, MedianWall(rounds, "install"), MedianWall(rounds, "process"),
            download, InstallConnections(), decode, InstallThreads(), MedianWall(rounds, "curl to disk"),
            download > decode ? "download" : "decode", peakMiB);
        std::fflush(stdout);
        state.counters["update_peak_MiB"] = peakMiB;  // goal: flat in the build size
    }
}

void BM_UniformBuild(benchmark::State& state) {
    constexpr uint64_t kFileSize = 256 * 1024;
    const uint64_t total = uint64_t(state.range(0)) << 20;
    AgainstTheFloors(state, std::to_string(state.range(0)) + " MiB of 256 KiB files",
                     UniformSizes(total, kFileSize));
}
BENCHMARK(BM_UniformBuild)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_MixedBuild(benchmark::State& state) {
    AgainstTheFloors(state, "1 GiB of 4 KiB to 8 MiB files",
                     MixedSizes(uint64_t{1} << 30, 1000, 4096, 8 << 20));
}
BENCHMARK(BM_MixedBuild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Many small files (256 MiB in all for 100,000) against their file floor (the same creates, writes and
// renames on as many threads), beside the decode floor writing them and curl fetching the same bytes as one
// file, a scale.
void BM_ManySmallFiles(benchmark::State& state) {
    const uint64_t files = static_cast<uint64_t>(state.range(0));
    const uint64_t fileSize = (uint64_t{256} << 20) / 100000;
    const FileSizes sizes = UniformSizes(files * fileSize, fileSize);
    Served served(sizes, true);
    const FloorInput floorInput(served);
    const std::string label = std::to_string(files) + " files";
    double peakMiB = 0;
    const std::vector<Part> parts = {
        InstallPart(served, &peakMiB),
        ProcessPart(served),
        {"one file", [&](const std::string& folder) { return CurlOneFile(served, folder); }},
        DecodeFloorPart(floorInput),
        {"file floor", [&](const std::string& folder) { return FileFloor(sizes, folder); }},
    };
    const std::string floorGoal = "(%s / the file floor: the same creates, writes and renames on " +
                                  std::to_string(InstallThreads()) +
                                  " threads, without the commit's flushes)";
    const auto goal = [&](const char* who) {
        std::string text = floorGoal;
        return text.replace(text.find("%s"), 2, who);
    };
    for (auto _ : state) {
        const std::vector<Round> rounds = RunRounds(parts);
        PublishRatio(state, label, rounds, "file_floor_ratio", goal("install"),
                     WallOver("install", "file floor"));
        PublishRatio(state, label, rounds, "process_file_floor_ratio", goal("cdn_install as a process"),
                     WallOver("process", "file floor"));
        // curl's fetch of the same bytes as one file is a scale, not a floor: it makes no file of its own.
        PublishRatio(state, label, rounds, "one_file_ratio", "(install / curl's one-file fetch: a scale)",
                     WallOver("install", "one file"));
        PublishRatio(state, label, rounds, "process_one_file_ratio",
                     "(cdn_install as a process / curl's one-file fetch: a scale)",
                     WallOver("process", "one file"));
        const auto perFile = [&](const std::string& part) {
            return MedianWall(rounds, part) * 1e6 / double(files);
        };
        std::printf(
            "%s: per file %.1f us in the install, %.1f us as a process, %.1f us in the file floor and %.1f "
            "us in "
            "the decode floor on %u threads, %.1f us of curl's one-file fetch (medians); the update's own "
            "peak "
            "%.1f MiB\n",
            label.c_str(), perFile("install"), perFile("process"), perFile("file floor"),
            perFile("decode floor"), InstallThreads(), perFile("one file"), peakMiB);
        std::fflush(stdout);
        state.counters["per_file_us"] = perFile("install");
        state.counters["update_peak_MiB"] = peakMiB;
    }
}
BENCHMARK(BM_ManySmallFiles)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The cost of the commit's flushes (the install folder's file system written to the disk before the renames
// and again before the first removal): the install in this process beside the same install with the flushes
// left out (each file's write-back is still started at its close); each after `sync`, so that each pays for
// the write-back of its own files only. Builds: 1 GiB of 256 KiB files (0), 1 GiB of 1,000 files from 4 KiB
// to 8 MiB (1), 100,000 small files (2).
void BM_CommitFlushCost(benchmark::State& state) {
    const int64_t which = state.range(0);
    const FileSizes sizes = which == 0   ? UniformSizes(uint64_t{1} << 30, 256 * 1024)
                            : which == 1 ? MixedSizes(uint64_t{1} << 30, 1000, 4096, 8 << 20)
                                         : UniformSizes(uint64_t{256} << 20, (uint64_t{256} << 20) / 100000);
    const std::string label = which == 0   ? "1 GiB of 256 KiB files"
                              : which == 1 ? "1 GiB of 4 KiB to 8 MiB files"
                                           : "100,000 small files";
    Served served(sizes, false);
    double peakMiB = 0;
    const std::vector<Part> parts = {
        InstallPart(served, &peakMiB),
        {"without flushes",
         [&served](const std::string& folder) {
             platform::detail::Syncfs() = [](int) { return 0; };
             struct Restore {
                 ~Restore() { platform::detail::Syncfs() = platform::detail::SystemSyncfs(); }
             } restore;
             uint64_t peakKib = 0;
             return InstallInProcess(served, folder, &peakKib);
         }},
    };
    for (auto _ : state) {
        const std::vector<Round> rounds = RunRounds(parts);
        PublishRatio(state, label, rounds, "flush_cost_ratio",
                     "(install / the same without the commit's flushes)",
                     WallOver("install", "without flushes"));
        std::printf("%s (%zu files): install %.2f s, without the flushes %.2f s (medians)\n", label.c_str(),
                    served.files, MedianWall(rounds, "install"), MedianWall(rounds, "without flushes"));
        std::fflush(stdout);
    }
}
BENCHMARK(BM_CommitFlushCost)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchmeasure::RunBenchmarks(argc, argv); }
