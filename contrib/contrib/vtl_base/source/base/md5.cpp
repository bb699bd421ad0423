/*
 * Computes MD5 digests over data fed in pieces. Init sets the start state, Update hands whole
 * 64-byte blocks to Transform and parks the remainder in m_block, and Final pads, appends the
 * length and writes the state out. The fill level of m_block is not stored but derived from
 * m_bits, so the two must change together.
 */
#include "vtl/md5.h"

#include <cstring>

#include "base/Hash.h"

namespace vtl {

namespace {

inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void MD5::Init() {
    m_bits = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
}

void MD5::Transform(const uint8_t* block, size_t blocks) {
    Quillmar::Hash::md5_blocks(m_state, block, blocks);
}

void MD5::Update(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Bytes waiting in m_block: after 70 bytes m_bits is 560, and 560 / 8 mod 64 gives 6.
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
    // Taken before the padding goes through Update, which adds it to m_bits.
    const uint64_t bits = m_bits;
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    static const uint8_t kPadding[64] = {0x80};
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    // Pads to 56 mod 64 so that the 8 length bytes complete a block: 3 waiting bytes take 53 more,
    // 60 take 60. The result runs from 1 to 64, the size of kPadding.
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
