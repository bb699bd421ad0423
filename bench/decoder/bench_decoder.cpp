// The block-frame decoder over a publisher-made file of 'Z' frames and one of '4' frames (256 MiB decoded;
// VORN_BENCH_DECODER_MB changes it), fed as the install's data sink feeds it, beside its floor in the same
// runs: the same two stages done by the libraries alone on one thread (zlib's inflate, or liblz4's
// LZ4_decompress_safe told each block's length found beforehand, of the same frames; then OpenSSL's MD5 of
// the same bytes), in interleaved runs whose order takes turns. Goal: at least 0.97 x the floor's speed for
// both. The LZ4 block decoder alone beside LZ4_decompress_safe over the same blocks (goal: at least 0.9 x its
// speed). Also shown, each rate of the same two stages as the decoder's (it checks the MD5 of all it is fed):
// zlib's inflate, liblz4 and python3's zlib.decompress, each with the MD5 of the same bytes; and the MD5 of
// ours beside OpenSSL's.
#include <benchmark/benchmark.h>
// The blocks carry no lengths: liblz4's unchecked decoder, untimed, tells each one's.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cavo/decoder.h"
#include "lz4decode.h"
#include "measure.h"
#include "vtl/md5.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& data) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

// Runs a command line of our own paths and answers its standard output, or nothing when it fails.
bool RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
    return pclose(pipe) == 0;
}

// One LZ4 block of a '4' frame: its bytes, what it decodes to, and whether it opens its frame (no
// dictionary).
struct Lz4Block {
    const uint8_t* src;
    size_t size;
    size_t decoded;
    bool first;
};

struct Published {
    std::string encoded;
    uint8_t eKey[16];
    uint64_t decodedSize = 0;
    uint32_t headerSize = 0;
    struct Frame {
        uint64_t inputBase, outputBase, encodedSize, decodedSize;
    };
    std::vector<Frame> frames;
    std::vector<Lz4Block> blocks;  // of the '4' frames
};

struct Fixture {
    Published z, lz4;
    double pythonZlibRate = 0;  // decoded bytes per second
};

size_t DecodedSize() {
    const char* mb = std::getenv("VORN_BENCH_DECODER_MB");
    return size_t(mb != nullptr ? std::atoi(mb) : 256) << 20;
}

// Text-like bytes: words from a small vocabulary, now and then a run of noise.
std::string Generate(size_t size) {
    std::vector<std::string> words;
    uint64_t x = 88172645463325252ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 500; ++i) {
        std::string w;
        for (uint64_t n = 2 + next() % 8; n > 0; --n) w += static_cast<char>('a' + next() % 26);
        words.push_back(w + ' ');
    }
    std::string out;
    out.reserve(size + 64);
    while (out.size() < size) {
        const uint64_t r = next();
        if (r % 20 == 0) {
            for (uint64_t n = r % 48; n > 0; --n) out += static_cast<char>(next());
        } else {
            out += words[r % words.size()];
        }
    }
    out.resize(size);
    return out;
}

Published Read(const std::string& base) {
    Published p;
    p.encoded = ReadFile(base);
    const std::string text = ReadFile(base + ".txt");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("ekey=", 0) == 0) {
            for (int i = 0; i < 16; ++i)
                p.eKey[i] = static_cast<uint8_t>(std::stoi(line.substr(5 + 2 * i, 2), nullptr, 16));
        } else if (line.rfind("dsize=", 0) == 0) {
            p.decodedSize = std::stoull(line.substr(6));
        } else if (line.rfind("header=", 0) == 0) {
            p.headerSize = static_cast<uint32_t>(std::stoul(line.substr(7)));
        } else if (line.rfind("frame=", 0) == 0) {
            unsigned long long i, a, b, c, d;
            std::sscanf(line.c_str() + 6, "%llu,%llu,%llu,%llu,%llu", &i, &a, &b, &c, &d);
            p.frames.push_back({a, b, c, d});
        }
    }
    return p;
}

std::vector<Lz4Block> Lz4Blocks(const Published& p);

const Fixture& Data() {
    static const Fixture fixture = [] {
        Fixture f;
        char pattern[] = "/tmp/bench_decoder.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::exit(1);
        const std::string dir = made;
        const size_t size = DecodedSize();
        WriteFile(dir + "/data", Generate(size));
        const size_t frameSize = size_t{1} << 20;
        std::string zFrames, lzFrames;
        for (size_t at = 0; at < size; at += frameSize) {
            const std::string sep = at == 0 ? "" : ",";
            const std::string n = std::to_string(std::min(frameSize, size - at));
            zFrames += sep + "{\"type\":\"Z\",\"size\":" + n + "}";
            lzFrames += sep + "{\"type\":\"4\",\"block_shift\":16,\"size\":" + n + "}";
        }
        const std::string data = "\"data\":{\"file\":\"" + dir + "/data\"}";
        WriteFile(dir + "/spec.json", "{\"containers\":[{\"name\":\"z\"," + data + ",\"frames\":[" + zFrames +
                                          "]},{\"name\":\"l\"," + data + ",\"frames\":[" + lzFrames + "]}]}");
        std::string ignored;
        if (!RunCommand(std::string(VORN_PYTHON) + " " + VORN_SOURCE_DIR + "/tools/cdn/frames.py --out " +
                            dir + "/out --spec " + dir + "/spec.json",
                        &ignored)) {
            std::fprintf(stderr, "frame writer failed\n");
            std::exit(1);
        }
        f.z = Read(dir + "/out/z");
        f.lz4 = Read(dir + "/out/l");
        f.lz4.blocks = Lz4Blocks(f.lz4);
        // python3's zlib.decompress over the same frame bodies and hashlib's MD5 of the whole file, timed
        // inside python.
        const std::string script =
            "import hashlib,sys,time,zlib\n"
            "d=open(sys.argv[1],'rb').read();h=int(sys.argv[2]);fr=[tuple(map(int,l[6:].split(',')))"
            " for l in open(sys.argv[1]+'.txt') if l.startswith('frame=')]\n"
            "b=[d[h+f[1]+1:h+f[1]+f[3]] for f in fr];best=1e9\n"
            "for _ in range(3):\n t=time.perf_counter()\n for x in b: zlib.decompress(x)\n"
            " hashlib.md5(d).digest()\n"
            " best=min(best,time.perf_counter()-t)\n"
            "print(sum(f[4] for f in fr)/best)\n";
        WriteFile(dir + "/peer.py", script);
        std::string rate;
        if (RunCommand(std::string(VORN_PYTHON) + " " + dir + "/peer.py " + dir + "/out/z " +
                           std::to_string(f.z.headerSize),
                       &rate))
            f.pythonZlibRate = std::atof(rate.c_str());
        RunCommand("rm -rf " + dir, &ignored);
        return f;
    }();
    return fixture;
}

// The most the install's data sink hands a decoder at once.
constexpr size_t kPiece = 256 * 1024;

// One pass of our decoder over p, fed kPiece bytes at a time; false when it fails or falls short.
bool DecodeOnce(const Published& p, std::vector<uint8_t>& out) {
    cavo::Decoder decoder(nullptr, nullptr);
    decoder.SetEKey(cavo::Key(p.eKey, 16), p.encoded.size(), p.decodedSize);
    size_t pos = 0;
    uint64_t produced = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(p.encoded.data());
    for (int idle = 0; idle < 2;) {
        size_t n = std::min<size_t>(kPiece, p.encoded.size() - pos);
        size_t o = out.size();
        if (decoder.Decode(in + pos, &n, out.data(), &o,
                           pos + n == p.encoded.size() ? uint32_t{cavo::DECODE_FINAL} : 0u) !=
            cavo::E_SUCCESS)
            return false;
        pos += n;
        produced += o;
        idle = n == 0 && o == 0 ? idle + 1 : 0;
    }
    return produced == p.decodedSize;
}

// zlib's inflate of every 'Z' frame of p.
bool InflateFrames(const Published& p, std::vector<uint8_t>& out) {
    for (const auto& f : p.frames) {
        z_stream s{};
        inflateInit(&s);
        s.next_in =
            reinterpret_cast<Bytef*>(const_cast<char*>(p.encoded.data())) + p.headerSize + f.inputBase + 1;
        s.avail_in = static_cast<uInt>(f.encodedSize - 1);
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&s, Z_FINISH);
        inflateEnd(&s);
        if (rc != Z_STREAM_END) return false;
    }
    return true;
}

// The blocks of every '4' frame of p, each block's length found by liblz4 decoding it once.
std::vector<Lz4Block> Lz4Blocks(const Published& p) {
    std::vector<Lz4Block> blocks;
    std::vector<uint8_t> out(2 * 65536);
    const auto* base = reinterpret_cast<const uint8_t*>(p.encoded.data()) + p.headerSize;
    for (const auto& f : p.frames) {
        const uint8_t* src = base + f.inputBase + 11;
        const uint8_t* end = base + f.inputBase + f.encodedSize;
        const size_t blockSize = size_t{1} << base[f.inputBase + 10];
        for (size_t done = 0, i = 0; done < f.decodedSize; ++i) {
            const size_t n = std::min<size_t>(blockSize, f.decodedSize - done);
            uint8_t* dst = out.data() + (i % 2) * 65536;
            const uint8_t* dict = out.data() + ((i + 1) % 2) * 65536;
            const int used = LZ4_decompress_fast_usingDict(
                reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), static_cast<int>(n),
                reinterpret_cast<const char*>(dict), i == 0 ? 0 : static_cast<int>(blockSize));
            if (used <= 0 || used > end - src) return {};
            blocks.push_back({src, static_cast<size_t>(used), n, i == 0});
            src += used;
            done += n;
        }
    }
    return blocks;
}

// Decodes every block into two alternating buffers, each block's dictionary the one before it, as a frame
// does; decode(block, dst, dict, dictSize) answers the decoded count.
template <typename Decode>
bool DecodeBlocks(const std::vector<Lz4Block>& blocks, std::vector<uint8_t>& out, Decode decode) {
    size_t i = 0;
    for (const Lz4Block& block : blocks) {
        i = block.first ? 0 : i + 1;
        uint8_t* dst = out.data() + (i % 2) * 65536;
        const uint8_t* dict = out.data() + ((i + 1) % 2) * 65536;
        if (decode(block, dst, dict, block.first ? 0 : 65536) != static_cast<int>(block.decoded))
            return false;
    }
    return true;
}

int OurLz4Block(const Lz4Block& block, uint8_t* dst, const uint8_t* dict, size_t dictSize) {
    size_t used = 0;
    return cavo::Lz4DecodeBlock(block.src, block.size, dst, block.decoded, dict, dictSize, &used);
}

int LiblzSafeBlock(const Lz4Block& block, uint8_t* dst, const uint8_t* dict, size_t dictSize) {
    return LZ4_decompress_safe_usingDict(
        reinterpret_cast<const char*>(block.src), reinterpret_cast<char*>(dst), static_cast<int>(block.size),
        static_cast<int>(block.decoded), reinterpret_cast<const char*>(dict), static_cast<int>(dictSize));
}

// liblz4's LZ4_decompress_safe over every block of p's '4' frames, each block's length found beforehand
// (blocks carry none), into two alternating buffers as a frame decodes.
bool Lz4Frames(const Published& p, std::vector<uint8_t>& buffer) {
    return !p.blocks.empty() && DecodeBlocks(p.blocks, buffer, LiblzSafeBlock);
}

constexpr int kBlockPasses = 4;

// The block decoder beside LZ4_decompress_safe (with the block before as dictionary) on the same blocks,
// in rounds whose order rotates; the speed ratio is liblz4's time over ours.
void BM_Lz4BlocksAgainstLiblz4(benchmark::State& state) {
    const std::vector<Lz4Block>& blocks = Data().lz4.blocks;
    if (blocks.empty()) {
        state.SkipWithError("the blocks do not decode");
        return;
    }
    std::vector<uint8_t> out(2 * 65536);
    for (auto _ : state) {
        benchmeasure::Ratio speed{"lz4_block_speed_ratio", ">= 0.9 (LZ4_decompress_safe's time / ours)", {}};
        for (int run = 0; run < 2 * benchmeasure::kInterleavedRuns; ++run) {
            bool ok = true;
            // Each side decodes the blocks a few times, so that a round lasts long enough to time.
            const auto ours = [&] {
                return benchmeasure::MeasureSelf([&] {
                    for (int pass = 0; pass < kBlockPasses; ++pass)
                        ok &= DecodeBlocks(blocks, out, OurLz4Block);
                });
            };
            const auto peer = [&] {
                return benchmeasure::MeasureSelf([&] {
                    for (int pass = 0; pass < kBlockPasses; ++pass)
                        ok &= DecodeBlocks(blocks, out, LiblzSafeBlock);
                });
            };
            const auto [a, b] = benchmeasure::InTurn(run, ours, peer);
            if (!ok) {
                state.SkipWithError("a block does not decode");
                return;
            }
            speed.Add(b.wall / a.wall);
        }
        speed.Publish(state);
    }
}

void OpenSslMd5(const std::string& data, uint8_t digest[16]) {
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
}

void Decode(benchmark::State& state, const Published& p) {
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        if (!DecodeOnce(p, out)) {
            state.SkipWithError("decode failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.decodedSize));
}

void BM_DecodeZ(benchmark::State& state) { Decode(state, Data().z); }
void BM_Decode4(benchmark::State& state) { Decode(state, Data().lz4); }

// The floor's two stages on p, as the decoder does both: stage's decode, then OpenSSL's MD5 of every byte;
// false when the library does not decode the frames.
bool FloorStages(const Published& p, bool (*stage)(const Published&, std::vector<uint8_t>&),
                 std::vector<uint8_t>& out) {
    const bool decoded = stage(p, out);
    uint8_t digest[16];
    OpenSslMd5(p.encoded, digest);
    benchmark::DoNotOptimize(digest);
    return decoded;
}

void StagesWithMd5(benchmark::State& state, const Published& p,
                   bool (*stage)(const Published&, std::vector<uint8_t>&)) {
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        if (!FloorStages(p, stage, out)) {
            state.SkipWithError("the library does not decode the frames");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.decodedSize));
}

void BM_InflateZWithMd5(benchmark::State& state) { StagesWithMd5(state, Data().z, InflateFrames); }
void BM_Lz4WithMd5(benchmark::State& state) { StagesWithMd5(state, Data().lz4, Lz4Frames); }

void BM_Md5(benchmark::State& state) {
    const std::string& data = Data().z.encoded;
    uint8_t digest[16];
    for (auto _ : state) {
        vtl::MD5::Compute(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Md5OpenSSL(benchmark::State& state) {
    const std::string& data = Data().z.encoded;
    uint8_t digest[16];
    for (auto _ : state) {
        OpenSslMd5(data, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Our decoder and its two-stage floor in interleaved passes, the first of each pair taking turns: the speed
// ratio is the floor's time over ours.
void AgainstFloor(benchmark::State& state, const Published& p, const char* name,
                  bool (*stage)(const Published&, std::vector<uint8_t>&)) {
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        benchmeasure::Ratio speed{std::string(name) + "_speed_ratio",
                                  ">= 0.97 (floor's time / decoder's: decode + OpenSSL MD5, one thread)",
                                  {}};
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            bool decoded = false;
            const auto decoder = [&] {
                return benchmeasure::MeasureSelf([&] { decoded = DecodeOnce(p, out); });
            };
            bool staged = false;
            const auto stages = [&] {
                return benchmeasure::MeasureSelf([&] { staged = FloorStages(p, stage, out); });
            };
            const auto [ours, floor] = benchmeasure::InTurn(run, decoder, stages);
            if (!decoded || !staged) {
                state.SkipWithError("decode failed");
                return;
            }
            speed.Add(floor.wall / ours.wall);
        }
        speed.Publish(state);
    }
}

void BM_DecodeZAgainstFloor(benchmark::State& state) { AgainstFloor(state, Data().z, "Z", InflateFrames); }
void BM_Decode4AgainstFloor(benchmark::State& state) { AgainstFloor(state, Data().lz4, "4", Lz4Frames); }

BENCHMARK(BM_DecodeZ)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateZWithMd5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decode4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lz4WithMd5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Md5OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeZAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Decode4AgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lz4BlocksAgainstLiblz4)->Unit(benchmark::kMillisecond)->Iterations(1);

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) m_rates[run.benchmark_name()] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Rate(const std::string& prefix) const {
        for (const auto& [name, rate] : m_rates)
            if (name.rfind(prefix, 0) == 0) return rate;
        return 0;
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Data();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each line sets rates of the same work side by side: a decode and the MD5 of what it was fed.
    const double z = reporter.Rate("BM_DecodeZ/"), inflate = reporter.Rate("BM_InflateZWithMd5");
    const double lz = reporter.Rate("BM_Decode4/"), lzPeer = reporter.Rate("BM_Lz4WithMd5");
    const double md5 = reporter.Rate("BM_Md5/"), md5Peer = reporter.Rate("BM_Md5OpenSSL");
    const double python = Data().pythonZlibRate / 1e6;
    std::printf(
        "'Z' decode with its MD5 %.1f MB/s; zlib inflate + OpenSSL MD5 %.1f MB/s (ratio %.2f); python3 "
        "zlib.decompress + hashlib MD5 %.1f MB/s\n",
        z, inflate, inflate > 0 ? z / inflate : 0, python);
    std::printf("'4' decode with its MD5 %.1f MB/s; liblz4 + OpenSSL MD5 %.1f MB/s (ratio %.2f)\n", lz,
                lzPeer, lzPeer > 0 ? lz / lzPeer : 0);
    std::printf("MD5 %.1f MB/s; OpenSSL MD5 %.1f MB/s (ratio %.2f)\n", md5, md5Peer,
                md5Peer > 0 ? md5 / md5Peer : 0);
    benchmark::Shutdown();
    return 0;
}
