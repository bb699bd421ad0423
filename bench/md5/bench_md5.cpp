// MD5 of the base library beside OpenSSL's EVP MD5 over the same buffers in the same run; prints the
// throughput ratio per buffer size, and the speed ratio over rotated rounds of 256 KiB pieces (goal: at
// least 1).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/Hash.h"
#include "md5_peer.h"

namespace {

// Filled once, on the first call, from a fixed seed, so both sides hash the same bytes. Its 4 MiB
// (1 << 22) equals the largest Arg registered below; a larger Arg would make Run read past the
// end.
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> b(1 << 22);
        std::mt19937 rng(5);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }();
    return buffer;
}

template <typename Digest>
void Run(benchmark::State& state, Digest digest) {
    const size_t size = static_cast<size_t>(state.range(0));
    // Fetched before the loop so that filling the buffer is never timed.
    const uint8_t* data = Buffer().data();
    uint8_t out[16];
    for (auto _ : state) {
        digest(data, size, out);
        // Together with ClobberMemory this makes the digest count as used, so the compiler cannot
        // drop the hashing.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    // This produces the bytes_per_second counter that RatioReporter looks up by name.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Md5Base(benchmark::State& state) {
    Run(state,
        [](const uint8_t* data, size_t size, uint8_t* out) { Quillmar::Hash::ComputeMD5(out, data, size); });
}

void BM_Md5OpenSSL(benchmark::State& state) {
    // One context serves the whole run, so its allocation stays out of the timing;
    // EVP_DigestInit_ex resets it for each digest.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_md5();
    Run(state, [ctx, md](const uint8_t* data, size_t size, uint8_t* out) {
        unsigned length = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data, size);
        EVP_DigestFinal_ex(ctx, out, &length);
    });
    EVP_MD_CTX_free(ctx);
}

BENCHMARK(BM_Md5Base)->Arg(64)->Arg(4096)->Arg(1 << 16)->Arg(256 << 10)->Arg(1 << 22);
BENCHMARK(BM_Md5OpenSSL)->Arg(64)->Arg(4096)->Arg(1 << 16)->Arg(256 << 10)->Arg(1 << 22);

void BM_Md5BaseAgainstOpenSSL(benchmark::State& state) {
    benchmeasure::Md5AgainstOpenSsl(state, "base_md5", [](const uint8_t* data, size_t size, uint8_t* out) {
        Quillmar::Hash::ComputeMD5(out, data, size);
    });
}
BENCHMARK(BM_Md5BaseAgainstOpenSSL)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps each run's bytes per second so that the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Keyed by full name, such as BM_Md5Base/4096; a later run with the same name replaces
            // the earlier rate.
            if (it != run.counters.end()) m_rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const auto& [name, rate] : m_rates) {
            // The slash in the prefix keeps BM_Md5BaseAgainstOpenSSL out.
            if (name.rfind("BM_Md5Base/", 0) != 0) continue;
            // sizeof counts the closing NUL, hence the minus one: 12 - 1 = 11 characters go, and
            // BM_Md5Base/4096 leaves 4096.
            std::string size = name.substr(sizeof("BM_Md5Base/") - 1);
            auto peer = m_rates.find("BM_Md5OpenSSL/" + size);
            // A benchmark filter may have left the peer out, and a zero rate cannot be a divisor.
            if (peer == m_rates.end() || peer->second <= 0) continue;
            std::printf("md5 %8s bytes: base %8.1f MB/s, OpenSSL %8.1f MB/s, ratio %.2f\n", size.c_str(),
                        rate / 1e6, peer->second / 1e6, rate / peer->second);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
