#include "vtl/md5.h"

#include <cstring>

namespace vtl {

namespace {

inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline uint32_t LoadLE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

#define VTL_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define VTL_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define VTL_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VTL_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define VTL_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);             \
    a = Rotl(a, s) + (b)

}  // namespace

void MD5::Init() {
    m_bits = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
}

void MD5::Transform(const uint8_t* block, size_t blocks) {
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (; blocks > 0; --blocks, block += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        VTL_MD5_STEP(VTL_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        VTL_MD5_STEP(VTL_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        VTL_MD5_STEP(VTL_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        VTL_MD5_STEP(VTL_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        VTL_MD5_STEP(VTL_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        VTL_MD5_STEP(VTL_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        VTL_MD5_STEP(VTL_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        VTL_MD5_STEP(VTL_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        VTL_MD5_STEP(VTL_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        VTL_MD5_STEP(VTL_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        VTL_MD5_STEP(VTL_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        VTL_MD5_STEP(VTL_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        VTL_MD5_STEP(VTL_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        VTL_MD5_STEP(VTL_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        VTL_MD5_STEP(VTL_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        VTL_MD5_STEP(VTL_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        VTL_MD5_STEP(VTL_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        VTL_MD5_STEP(VTL_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        VTL_MD5_STEP(VTL_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        VTL_MD5_STEP(VTL_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        VTL_MD5_STEP(VTL_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        VTL_MD5_STEP(VTL_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        VTL_MD5_STEP(VTL_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        VTL_MD5_STEP(VTL_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        VTL_MD5_STEP(VTL_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        VTL_MD5_STEP(VTL_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        VTL_MD5_STEP(VTL_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        VTL_MD5_STEP(VTL_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        VTL_MD5_STEP(VTL_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        VTL_MD5_STEP(VTL_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        VTL_MD5_STEP(VTL_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        VTL_MD5_STEP(VTL_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        VTL_MD5_STEP(VTL_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        VTL_MD5_STEP(VTL_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        VTL_MD5_STEP(VTL_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        VTL_MD5_STEP(VTL_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        VTL_MD5_STEP(VTL_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        VTL_MD5_STEP(VTL_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        VTL_MD5_STEP(VTL_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        VTL_MD5_STEP(VTL_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        VTL_MD5_STEP(VTL_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        VTL_MD5_STEP(VTL_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        VTL_MD5_STEP(VTL_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        VTL_MD5_STEP(VTL_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        VTL_MD5_STEP(VTL_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        VTL_MD5_STEP(VTL_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        VTL_MD5_STEP(VTL_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        VTL_MD5_STEP(VTL_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        VTL_MD5_STEP(VTL_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        VTL_MD5_STEP(VTL_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        VTL_MD5_STEP(VTL_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        VTL_MD5_STEP(VTL_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        VTL_MD5_STEP(VTL_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        VTL_MD5_STEP(VTL_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        VTL_MD5_STEP(VTL_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        VTL_MD5_STEP(VTL_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        VTL_MD5_STEP(VTL_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        VTL_MD5_STEP(VTL_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        VTL_MD5_STEP(VTL_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        VTL_MD5_STEP(VTL_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        VTL_MD5_STEP(VTL_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        VTL_MD5_STEP(VTL_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        VTL_MD5_STEP(VTL_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        VTL_MD5_STEP(VTL_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    m_state[0] = a;
    m_state[1] = b;
    m_state[2] = c;
    m_state[3] = d;
}

void MD5::Update(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t used = static_cast<size_t>((m_bits >> 3) & 63);
    m_bits += static_cast<uint64_t>(length) << 3;
    if (used != 0) {
        size_t take = 64 - used;
        if (length < take) {
            std::memcpy(m_block + used, p, length);
            return;
        }
        std::memcpy(m_block + used, p, take);
        Transform(m_block, 1);
        p += take;
        length -= take;
    }
    // Whole blocks straight from the caller's data.
    if (length >= 64) {
        Transform(p, length / 64);
        p += length & ~static_cast<size_t>(63);
        length &= 63;
    }
    if (length != 0) std::memcpy(m_block, p, length);
}

void MD5::Final(uint8_t digest[kDigestSize]) {
    uint8_t lengthBytes[8];
    const uint64_t bits = m_bits;
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    static const uint8_t kPadding[64] = {0x80};
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i) StoreLE(digest + 4 * i, m_state[i]);
}

void MD5::Compute(uint8_t digest[kDigestSize], const void* data, size_t length) {
    MD5 md5;
    md5.Update(data, length);
    md5.Final(digest);
}

void MD5::ComputeString(uint8_t digest[kDigestSize], const char* text) {
    Compute(digest, text, std::strlen(text));
}

}  // namespace vtl
