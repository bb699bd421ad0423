// Lookup structures under load: a bsdiff patch of two 100 MiB files (VORN_BENCH_PATCH_MIB to change) applied
// by our streaming applier beside the peer's bspatch, each in a fresh process so that time and peak memory
// are its own; one million archive-index lookups beside a hash map that holds the whole index; a merge of 500
// archive indexes beside sorting all their entries.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cavo/bspatch.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/staticarchiveindex.h"
#include "cavo/staticarchiveindexgroup.h"

namespace {

// Set from argv[0] in main before any benchmark runs; ApplyPatch starts this same program again
// through it.
std::string g_self;

// A scratch folder for the run, removed at exit.
struct ScratchDir {
    ScratchDir() {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a literal.
        char templ[] = "/tmp/bench_patch.XXXXXX";
        m_path = mkdtemp(templ);
    }
    ~ScratchDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    std::string m_path;
};

// Created on first use. A process started with --apply never gets here, so it neither makes a
// folder nor removes one when it ends.
ScratchDir& Dir() {
    static ScratchDir dir;
    return dir;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Declared early because Run needs it; the definition follows the patch files.
double RunMeasured(const std::vector<std::string>& argv, long* peakKb);

// For commands whose time and memory do not matter. A failing command does not come back here: the
// Check inside RunMeasured ends the program, so the result is 0 whenever there is one.
int Run(const std::vector<std::string>& argv) {
    long peak = 0;
    RunMeasured(argv, &peak);
    return 0;
}

std::string Lookups() { return std::string(VORN_SOURCE_DIR) + "/tools/cdn/lookups.py"; }

// std::exit still runs the destructors of static objects, so the scratch folder is removed after a
// failure too.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_patch: %s failed\n", what);
        std::exit(1);
    }
}

// ---- patching

struct PatchFiles {
    // raw is what bsdiff wrote and bspatch reads; converted is the same patch after the zbsdiff
    // step of the script, which ApplyMain reads.
    std::string oldPath, newPath, raw, converted;
};

// Built once, by whichever patch benchmark runs first, so both sides work on the same pair of
// files and the preparation falls outside the measured times.
const PatchFiles& Files() {
    static const PatchFiles files = [] {
        const char* env = std::getenv("VORN_BENCH_PATCH_MIB");
        // The shift turns MiB into bytes: the default 100 becomes 104857600.
        const size_t size = (env != nullptr ? std::strtoull(env, nullptr, 10) : 100) << 20;
        PatchFiles f{Dir() / "old", Dir() / "new", Dir() / "patch.bsdiff", Dir() / "patch.z"};
        std::mt19937_64 rng(1);
        {
            // The enclosing block frees both file images before the external tools start.
            std::string old(size, '\0');
            for (size_t i = 0; i < size; i += 8) {
                // About one 8-byte word in four is random. The others repeat a byte that depends
                // on their 64-byte run: for i from 128 to 191, i / 64 is 2 and each byte is 0x02.
                const uint64_t v = (rng() % 4 == 0) ? rng() : (i / 64) * 0x0101010101010101ull;
                std::memcpy(&old[i], &v, std::min<size_t>(8, size - i));
            }
            WriteFile(f.oldPath, old);
            // The new file: the old one's blocks in another order, some bytes changed, some inserted.
            std::string updated;
            const size_t block = 1 << 20;
            // One entry per 1 MiB block, 100 by default. The shuffle makes the patch refer to old
            // data far from the current position.
            std::vector<size_t> order(size / block);
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            for (size_t b : order) {
                std::string piece = old.substr(b * block, block);
                for (int e = 0; e < 200; ++e) piece[rng() % piece.size()] = static_cast<char>(rng());
                updated += piece;
                // Inserts 0 to 4095 copies of one byte, so later blocks no longer start at
                // multiples of 1 MiB in the new file.
                updated += std::string(rng() % 4096, static_cast<char>(rng()));
            }
            WriteFile(f.newPath, updated);
        }
        std::fprintf(stderr, "bench_patch: bsdiff of %zu MiB...\n", size >> 20);
        Check(Run({"bsdiff", f.oldPath, f.newPath, f.raw}) == 0, "bsdiff");
        Check(Run({VORN_PYTHON, Lookups(), "zbsdiff", f.raw, f.converted}) == 0, "zbsdiff");
        return f;
    }();
    return files;
}

// Runs argv in a fresh process; the wall time in seconds and its peak resident size in KiB.
double RunMeasured(const std::vector<std::string>& argv, long* peakKb) {
    // The clock starts before fork and stops after the wait, so process creation and program start
    // are part of the result.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        // execvp takes pointers to non-const char; the strings in argv stay alive until the
        // process image is replaced.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips static destructors; a plain exit here would
        // let the child delete the scratch folder that the parent still uses.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child, so the peaks of earlier children do not mix in.
    wait4(pid, &status, 0, &usage);
    // WIFEXITED comes first because the exit status means something only if the child was not
    // killed by a signal.
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, argv[0].c_str());
    *peakKb = usage.ru_maxrss;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Shared body of both patch benchmarks. Each iteration applies the whole patch in a child process
// and reports the time RunMeasured took.
void ApplyPatch(benchmark::State& state, bool ours) {
    const PatchFiles& f = Files();
    const std::string out = Dir() / (ours ? "ours.out" : "peer.out");
    long peak = 0;
    for (auto _ : state) {
        // Removing the last output makes each iteration create its file anew, and keeps an old
        // result from passing the comparison below.
        std::remove(out.c_str());
        // The argument orders differ: ours takes old, patch, new, while bspatch takes old, new,
        // patch. peak is overwritten each time, so the counter shows the last iteration.
        const double seconds = ours ? RunMeasured({g_self, "--apply", f.oldPath, f.converted, out}, &peak)
                                    : RunMeasured({"bspatch", f.oldPath, out, f.raw}, &peak);
        // Goes with UseManualTime in the registration: this value is the reported time, and the
        // removal above is not counted.
        state.SetIterationTime(seconds);
    }
    // Compared after the loop, so reading two large files does not affect the times; it covers the
    // output of the last iteration.
    Check(ReadFile(out) == ReadFile(f.newPath), "comparing the new file");
    // From KiB to MiB: a peak of 20480 is shown as 20.
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["patch_MiB"] =
        static_cast<double>(ReadFile(ours ? f.converted : f.raw).size()) / 1048576.0;
}

void BM_PatchOurs(benchmark::State& state) { ApplyPatch(state, true); }
void BM_PatchPeerBspatch(benchmark::State& state) { ApplyPatch(state, false); }
BENCHMARK(BM_PatchOurs)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchPeerBspatch)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Runs in the child process that ApplyPatch starts. Its return value becomes the exit status,
// which RunMeasured requires to be 0.
int ApplyMain(const char* oldPath, const char* patchPath, const char* outPath) {
    auto* base = new cavo::FileBufferHandler(oldPath, true, false);
    auto* patch = new cavo::FileBufferHandler(patchPath, true, false);
    auto* out = new cavo::FileBufferHandler(outPath, false, false);
    // Takes one reference on each handler, given back by the three Release calls below.
    for (cavo::IQueryHandler* h :
         {static_cast<cavo::IQueryHandler*>(base), static_cast<cavo::IQueryHandler*>(patch),
          static_cast<cavo::IQueryHandler*>(out)})
        h->AddRef();
    cavo::QueryResult result;
    {
        // The inner block destroys the readers and the writer before the handlers they were built
        // on are released.
        cavo::BsPatchReader baseReader(base, cavo::Key(), 0);
        cavo::BsPatchReader patchReader(patch, cavo::Key(), 0);
        cavo::BsPatchWriter writer(out, cavo::Key());
        cavo::BsPatch(&result, baseReader, patchReader, writer, 16384, 16384);
    }
    out->Release();
    patch->Release();
    base->Release();
    return result.code == cavo::E_SUCCESS ? 0 : 1;
}

// ---- indexes

struct Published {
    // indexKeys and keys follow the line order of archives.txt; indexKeys[i] also names the index
    // file that Bytes reads.
    std::string dir;
    std::vector<cavo::Key> indexKeys;
    std::vector<cavo::Key> keys;
    cavo::Key groupKey;
};

// Writes the spec beside the output folder, has the script publish from it, then reads the keys
// back from the archives.txt it leaves there.
Published Publish(const std::string& name, const std::string& spec) {
    Published p{Dir() / name, {}, {}, {}};
    WriteFile(Dir() / (name + ".json"), spec);
    Check(Run({VORN_PYTHON, Lookups(), "--out", p.dir, "archives", "--spec", Dir() / (name + ".json")}) == 0,
          "publishing archives");
    std::ifstream in(p.dir + "/archives.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, a, b;
        words >> kind >> a >> b;
        // The key is the second word on a group line and the third on the other kinds. Lines of
        // unknown kind are parsed but not stored.
        const std::string& hex = kind == "group" ? a : b;
        cavo::Key key;
        key.FromHex(hex.c_str(), uint32_t(hex.size()));
        if (kind == "archive") p.indexKeys.push_back(key);
        if (kind == "entry") p.keys.push_back(key);
        if (kind == "group") p.groupKey = key;
    }
    return p;
}

const Published& LookupIndex() {
    static const Published p = Publish("lookup", R"({"count": 1, "seed": 3, "entries": [200000, 200000]})");
    return p;
}

// Index files are named after their key in hex; i must be below indexKeys.size().
std::string Bytes(const Published& p, uint32_t i) {
    char hex[40];
    return ReadFile(p.dir + "/" + p.indexKeys[i].ToHex(hex) + ".index");
}

void BM_IndexLookupsMillion(benchmark::State& state) {
    const Published& p = LookupIndex();
    const std::string bytes = Bytes(p, 0);
    cavo::StaticArchiveIndex index;
    // OpenFromMemory takes over a heap array, so the bytes are copied out of the string first. All
    // of this happens before the timed loop.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    Check(index.OpenFromMemory(std::move(copy), bytes.size(), p.indexKeys[0]) == cavo::E_SUCCESS,
          "opening the index");
    for (auto _ : state) {
        for (uint32_t i = 0; i < 1000000; ++i) {
            cavo::Span span;
            // The stride of 7919 makes successive lookups jump through the keys: with 200000 keys,
            // i = 30 gives 237570 and so position 37570. The product wraps at 32 bits from i =
            // 542363 on, which is defined for unsigned values, and the remainder stays in range.
            benchmark::DoNotOptimize(index.Find(&span, p.keys[(i * 7919u) % p.keys.size()], nullptr));
        }
    }
}

struct KeyHash {
    // The leading bytes of the key serve directly as the hash, 8 of them where size_t has 64 bits.
    // memcpy avoids any alignment demand on the key data.
    size_t operator()(const cavo::Key& k) const {
        size_t h;
        std::memcpy(&h, k.data, sizeof h);
        return h;
    }
};

void BM_IndexLookupsMillionPeerHashMap(benchmark::State& state) {
    const Published& p = LookupIndex();
    std::unordered_map<cavo::Key, uint64_t, KeyHash> all;
    // Building the map is not timed. The loop below visits the keys in the same order as
    // BM_IndexLookupsMillion, so the two times compare like with like.
    for (size_t i = 0; i < p.keys.size(); ++i) all.emplace(p.keys[i], i);
    for (auto _ : state) {
        for (uint32_t i = 0; i < 1000000; ++i)
            benchmark::DoNotOptimize(all.find(p.keys[(i * 7919u) % p.keys.size()]));
    }
}
BENCHMARK(BM_IndexLookupsMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLookupsMillionPeerHashMap)->Unit(benchmark::kMillisecond);

const Published& MergeSet() {
    static const Published p =
        Publish("merge", R"({"count": 500, "seed": 4, "entries": [100, 400], "shared": 200})");
    return p;
}

void BM_GroupMerge500(benchmark::State& state) {
    const Published& p = MergeSet();
    std::vector<std::string> bytes;
    // The files are read once; the iterations copy from these strings and never touch the disk for
    // them.
    for (uint32_t i = 0; i < p.indexKeys.size(); ++i) bytes.push_back(Bytes(p, i));
    for (auto _ : state) {
        // Opening a new set of sources for each iteration is kept off the clock. The merge, the
        // group's Release and the destruction of sources at the end of the body are on it.
        state.PauseTiming();
        std::vector<cavo::StaticArchiveIndex> sources(p.indexKeys.size());
        for (uint32_t i = 0; i < sources.size(); ++i) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes[i].size()]);
            std::memcpy(copy.get(), bytes[i].data(), bytes[i].size());
            sources[i].OpenFromMemory(std::move(copy), bytes[i].size(), p.indexKeys[i]);
        }
        state.ResumeTiming();
        cavo::StaticArchiveIndexGroup* group = nullptr;
        // The two arrays run in parallel: sources[i] was opened with indexKeys[i], and the count
        // covers both.
        Check(cavo::StaticArchiveIndexGroup::Create(&group, p.groupKey, p.indexKeys.data(),
                                                    uint32_t(p.indexKeys.size()),
                                                    sources.data()) == cavo::E_SUCCESS,
              "merging");
        group->Release();
    }
    state.counters["entries"] = double(p.keys.size());
}

void BM_GroupMerge500PeerSort(benchmark::State& state) {
    const Published& p = MergeSet();
    for (auto _ : state) {
        std::vector<std::pair<cavo::Key, uint32_t>> all;
        // Gathering the pairs is timed along with the sort; reserving avoids regrowth while they
        // are added.
        all.reserve(p.keys.size());
        for (uint32_t i = 0; i < p.keys.size(); ++i) all.emplace_back(p.keys[i], i);
        // Only the key is compared, so entries with equal keys keep their order in p.keys.
        std::stable_sort(all.begin(), all.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(all.data());
    }
}
BENCHMARK(BM_GroupMerge500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupMerge500PeerSort)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must come before benchmark::Initialize: a child started by ApplyPatch only applies the patch
    // and returns, without running any benchmark.
    if (argc == 5 && std::strcmp(argv[1], "--apply") == 0) return ApplyMain(argv[2], argv[3], argv[4]);
    g_self = argv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
