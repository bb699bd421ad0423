// The block-frame decoder over a publisher-made file of 'Z' frames and one of '4' frames (256 MiB decoded;
// VORN_BENCH_DECODER_MB changes it), beside zlib's inflate, python3's zlib.decompress and liblz4 over the
// same frames, and the MD5 that the decoder runs beside OpenSSL's. Goal for 'Z': at least
// 0.7 x min(inflate, MD5).
#include <benchmark/benchmark.h>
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

struct Published {
    std::string encoded;
    uint8_t eKey[16];
    uint64_t decodedSize = 0;
    uint32_t headerSize = 0;
    struct Frame {
        uint64_t inputBase, outputBase, encodedSize, decodedSize;
    };
    std::vector<Frame> frames;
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
        // python3's zlib.decompress over the same frame bodies, timed inside python.
        const std::string script =
            "import sys,time,zlib\n"
            "d=open(sys.argv[1],'rb').read();h=int(sys.argv[2]);fr=[tuple(map(int,l[6:].split(',')))"
            " for l in open(sys.argv[1]+'.txt') if l.startswith('frame=')]\n"
            "b=[d[h+f[1]+1:h+f[1]+f[3]] for f in fr];best=1e9\n"
            "for _ in range(3):\n t=time.perf_counter()\n for x in b: zlib.decompress(x)\n"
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

void Decode(benchmark::State& state, const Published& p) {
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        cavo::Decoder decoder(nullptr, nullptr);
        decoder.SetEKey(cavo::Key(p.eKey, 16), p.encoded.size(), p.decodedSize);
        size_t pos = 0;
        uint64_t produced = 0;
        const auto* in = reinterpret_cast<const uint8_t*>(p.encoded.data());
        for (int idle = 0; idle < 2;) {
            // The fetch steps feed 4096 bytes at a time.
            size_t n = std::min<size_t>(4096, p.encoded.size() - pos);
            size_t o = out.size();
            if (decoder.Decode(in + pos, &n, out.data(), &o,
                               pos + n == p.encoded.size() ? uint32_t{cavo::DECODE_FINAL} : 0u) !=
                cavo::E_SUCCESS) {
                state.SkipWithError("decode failed");
                return;
            }
            pos += n;
            produced += o;
            idle = n == 0 && o == 0 ? idle + 1 : 0;
        }
        if (produced != p.decodedSize) state.SkipWithError("short output");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.decodedSize));
}

void BM_DecodeZ(benchmark::State& state) { Decode(state, Data().z); }
void BM_Decode4(benchmark::State& state) { Decode(state, Data().lz4); }

void BM_InflateZ(benchmark::State& state) {
    const Published& p = Data().z;
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        for (const auto& f : p.frames) {
            z_stream s{};
            inflateInit(&s);
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.encoded.data())) + p.headerSize +
                        f.inputBase + 1;
            s.avail_in = static_cast<uInt>(f.encodedSize - 1);
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            inflate(&s, Z_FINISH);
            inflateEnd(&s);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.decodedSize));
}

void BM_Lz4Peer(benchmark::State& state) {
    const Published& p = Data().lz4;
    std::vector<char> out(1 << 20);
    for (auto _ : state) {
        for (const auto& f : p.frames) {
            // The '4' body: version, size, shift, then blocks without lengths: decode each and step by what
            // a partial decode of the same bytes reports.
            const char* src = p.encoded.data() + p.headerSize + f.inputBase + 11;
            const char* end = p.encoded.data() + p.headerSize + f.inputBase + f.encodedSize;
            size_t done = 0;
            while (done < f.decodedSize) {
                const int n = static_cast<int>(std::min<uint64_t>(65536, f.decodedSize - done));
                const int used = LZ4_decompress_fast_usingDict(
                    src, out.data() + done, n, done == 0 ? nullptr : out.data() + done - 65536,
                    done == 0 ? 0 : 65536);
                if (used <= 0 || src + used > end) {
                    state.SkipWithError("lz4 failed");
                    return;
                }
                src += used;
                done += static_cast<size_t>(n);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.decodedSize));
}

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
    unsigned length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_DecodeZ)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateZ)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decode4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lz4Peer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Md5OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    const double z = reporter.Rate("BM_DecodeZ"), inflate = reporter.Rate("BM_InflateZ");
    const double lz = reporter.Rate("BM_Decode4"), lzPeer = reporter.Rate("BM_Lz4Peer");
    const double md5 = reporter.Rate("BM_Md5/"), md5Peer = reporter.Rate("BM_Md5OpenSSL");
    const double python = Data().pythonZlibRate / 1e6;
    const double floor = std::min(inflate, md5);
    std::printf("'Z' decode %.1f MB/s; zlib inflate %.1f MB/s; python3 zlib.decompress %.1f MB/s\n", z,
                inflate, python);
    std::printf("'4' decode %.1f MB/s; liblz4 %.1f MB/s (ratio %.2f)\n", lz, lzPeer,
                lzPeer > 0 ? lz / lzPeer : 0);
    std::printf("MD5 %.1f MB/s; OpenSSL MD5 %.1f MB/s (ratio %.2f)\n", md5, md5Peer,
                md5Peer > 0 ? md5 / md5Peer : 0);
    std::printf("'Z' decode / min(inflate, MD5) = %.2f (goal 0.70)\n", floor > 0 ? z / floor : 0);
    benchmark::Shutdown();
    return 0;
}
