// An MD5 of ours beside OpenSSL's over the same bytes in the same rounds, the order of the two rotated
// from round to round: 64 MiB hashed as 256 KiB pieces, each piece a digest of its own, as the install
// hashes its frames and decoded pieces. Prints min, median and max of the speed ratio (OpenSSL's time over
// ours) with the machine's load.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "measure.h"

namespace benchmeasure {

inline void OpenSslMd5(const uint8_t* data, size_t size, uint8_t digest[16]) {
    unsigned length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
}

// digest(data, size, out): the MD5 of ours.
template <typename Digest>
void Md5AgainstOpenSsl(benchmark::State& state, const char* name, Digest digest) {
    constexpr size_t kPiece = 256 * 1024;
    constexpr size_t kBytes = size_t{64} << 20;
    std::vector<uint8_t> data(kBytes);
    std::mt19937 rng(3);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    const auto hashAll = [&](auto&& fn) {
        return MeasureSelf([&] {
            uint8_t out[16];
            for (size_t at = 0; at < kBytes; at += kPiece) {
                fn(data.data() + at, kPiece, out);
                benchmark::DoNotOptimize(out);
            }
        });
    };
    for (auto _ : state) {
        Ratio speed{std::string(name) + "_speed_ratio", ">= 1.0 (OpenSSL's time / ours, 256 KiB pieces)", {}};
        for (int run = 0; run < kInterleavedRuns; ++run) {
            Measure ours, peer;
            if (run % 2 == 0) {
                ours = hashAll(digest);
                peer = hashAll(OpenSslMd5);
            } else {
                peer = hashAll(OpenSslMd5);
                ours = hashAll(digest);
            }
            speed.Add(peer.wall / ours.wall);
        }
        speed.Publish(state);
    }
}

}  // namespace benchmeasure
