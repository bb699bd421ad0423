// MD5 as RFC 1321 defines it, for content keys and checksums of downloads: a context of its own over the
// base library's compression function. Never fails; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtl {

class MD5 {
public:
    static constexpr size_t kDigestSize = 16;

    MD5() { Init(); }
    void Init();
    void Update(const void* data, size_t length);
    // Pads, writes the digest (the four state words little-endian); Init before reusing the context.
    void Final(uint8_t digest[kDigestSize]);

    static void Compute(uint8_t digest[kDigestSize], const void* data, size_t length);
    static void ComputeString(uint8_t digest[kDigestSize], const char* text);

private:
    void Transform(const uint8_t* block, size_t blocks);

    uint64_t m_bits = 0;  // bits hashed so far, modulo 2^64
    uint32_t m_state[4];
    uint8_t m_block[64];
};

}  // namespace vtl
