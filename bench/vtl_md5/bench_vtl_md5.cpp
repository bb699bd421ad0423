// MD5 throughput of vtl::MD5 beside OpenSSL's EVP MD5 over the same buffers, in MB/s (bytes_per_second),
// and the speed ratio over rotated rounds of 256 KiB pieces (goal: at least 1).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "md5_peer.h"
#include "vtl/md5.h"

namespace {

// Filled once from a fixed seed, so both sides hash the same bytes. Its 1 MiB (1 << 20) is also
// the largest Arg below; a bigger one would read past the end.
const std::vector<uint8_t>& Data() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(1 << 20);
        std::mt19937 random(1);
        for (auto& b : d) b = static_cast<uint8_t>(random());
        return d;
    }();
    return data;
}

void BM_VtlMD5(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // Obtained before the loop, which keeps the filling out of the timing.
    const auto& data = Data();
    uint8_t digest[16];
    for (auto _ : state) {
        vtl::MD5::Compute(digest, data.data(), size);
        benchmark::DoNotOptimize(digest);
    }
    // Total bytes over all iterations: 1000 iterations at 4096 make 4096000, from which the
    // library derives bytes_per_second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// Keep these sizes equal to those of BM_OpenSSLMD5, or the rows no longer pair up.
BENCHMARK(BM_VtlMD5)->Arg(64)->Arg(4096)->Arg(256 << 10)->Arg(1 << 20);

void BM_OpenSSLMD5(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const auto& data = Data();
    uint8_t digest[16];
    unsigned length = 0;
    // Allocated once per run, so the loop times hashing and not allocation.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md5 = EVP_md5();
    for (auto _ : state) {
        // Makes the context ready again after the previous EVP_DigestFinal_ex.
        EVP_DigestInit_ex(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, data.data(), size);
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OpenSSLMD5)->Arg(64)->Arg(4096)->Arg(256 << 10)->Arg(1 << 20);

void BM_VtlMD5AgainstOpenSSL(benchmark::State& state) {
    // The lambda only reorders arguments: the helper passes the digest buffer last, Compute wants
    // it first.
    benchmeasure::Md5AgainstOpenSsl(state, "vtl_md5", [](const uint8_t* data, size_t size, uint8_t* out) {
        vtl::MD5::Compute(out, data, size);
    });
}
BENCHMARK(BM_VtlMD5AgainstOpenSSL)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
