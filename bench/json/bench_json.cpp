// Reading a 10 MiB JSON object: our reader's throughput and peak heap beside python3's json.loads on the
// same file, measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "json/reader.h"

namespace {

// Heap bytes in use and their peak, counted by the replaced operator new below.
std::atomic<size_t> g_inUse{0};
// Only ever raised by operator new; BM_ReadObject sets it back to the current use before each
// read.
std::atomic<size_t> g_peak{0};

// The fixed seed gives the same document on every run. Its text mixes ASCII with two- and
// three-byte characters written unescaped, and size counts characters, so the file has somewhat
// more bytes than the loop's limit.
const char kGenerator[] = R"(
import json, random, sys
rng = random.Random(7)
def text():
    return "".join(rng.choice("abcdefgh xyz\u00e9\u4e2d") for _ in range(rng.randint(1, 24)))
def record(i):
    return {"id": i, "name": text(), "price": rng.randint(0, 10**6) / 100, "tags": [text() for _ in range(3)],
            "active": rng.random() < 0.5, "parent": None, "dims": {"w": rng.random(), "h": rng.random()}}
items, size, i = [], 0, 0
while size < 10 * 1024 * 1024:
    items.append(record(i)); size += len(json.dumps(items[-1], ensure_ascii=False)) + 2; i += 1
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(json.dumps({"items": items, "count": i}, ensure_ascii=False))
)";

// Prints "<MB/s> <peak MiB>" for json.loads of the file.
const char kPeer[] = R"(
import json, sys, time, tracemalloc
data = open(sys.argv[1], encoding="utf-8").read()
best = None
for _ in range(5):
    t = time.perf_counter(); json.loads(data); t = time.perf_counter() - t
    best = t if best is None else min(best, t)
tracemalloc.start(); json.loads(data); peak = tracemalloc.get_traced_memory()[1]; tracemalloc.stop()
print(len(data.encode("utf-8")) / best / 1e6, peak / 2**20)
)";

// The script file is closed before the command starts and is overwritten by the next call, so
// calls must not overlap. Output is read to its end before pclose waits for the exit status; a
// nonzero status aborts.
std::string RunPython(const char* script, const std::string& argument) {
    std::string scriptPath = (std::filesystem::temp_directory_path() / "bench_json_script.py").string();
    std::ofstream(scriptPath) << script;
    std::string command = std::string(VORN_PYTHON) + " " + scriptPath + " " + argument;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) std::abort();
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (pclose(pipe) != 0) std::abort();
    return out;
}

// Generated once per process. The file is left in place because BM_ReadObject passes the same path
// to the Python peer, so the two paths must stay equal.
const std::string& Document() {
    static const std::string text = [] {
        std::string path = (std::filesystem::temp_directory_path() / "bench_json_10mib.json").string();
        RunPython(kGenerator, path);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        return data.str();
    }();
    return text;
}

void BM_ReadObject(benchmark::State& state) {
    // Must come before the peer runs, since this call writes the file that the peer opens.
    const std::string& text = Document();
    std::string path = (std::filesystem::temp_directory_path() / "bench_json_10mib.json").string();
    double peerRate = 0, peerPeak = 0;
    // The peer prints its best of five timed loads and then the peak of a separate traced load, so
    // tracing does not slow the timed ones.
    std::istringstream(RunPython(kPeer, path)) >> peerRate >> peerPeak;

    size_t peak = 0;
    for (auto _ : state) {
        // The document and other live blocks are in this baseline. If 12 MiB are in use and the
        // peak reaches 50, the read is charged 38. The object dies at the end of each pass, so the
        // next baseline does not include it.
        size_t before = g_inUse.load();
        g_peak = before;
        json::Object object;
        json::Reader::Read(object, text);
        benchmark::DoNotOptimize(object);
        peak = g_peak.load() - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["python_MB/s"] = peerRate;
    state.counters["python_peak_MiB"] = peerPeak;
}
BENCHMARK(BM_ReadObject)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Puts a header of sizeof(std::max_align_t) before each block to remember its size, and keeps
// malloc's alignment. With a 32-byte header, a request for 100 allocates 132 and returns the
// address 32 bytes in. Only the requested 100 are counted.
void* operator new(size_t size) {
    size_t* block = static_cast<size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block) throw std::bad_alloc();
    *block = size;
    size_t now = g_inUse.fetch_add(size) + size;
    size_t peak = g_peak.load();
    // A failed exchange loads the current peak into peak, so the loop ends once this value is
    // stored or another thread has recorded one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

// Steps back over the header to find the size and the address malloc gave. Null is let through
// first, as it has no header.
void operator delete(void* p) noexcept {
    if (!p) return;
    size_t* block = reinterpret_cast<size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    g_inUse.fetch_sub(*block);
    std::free(block);
}

// The passed size is ignored in favour of the stored one, so what is subtracted always equals what
// was added.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
