// MD5, lookup3 hashlittle2 and FNV-1a 64.
#include "base/Hash.h"

#include <cstring>

#include "platform/ascii.h"

namespace Quillmar::Hash {

namespace {

// k must stay between 1 and 31, as it does at each call here: with 0 the right shift would be by
// 32, which is undefined for a 32-bit value. Example: Rotl(0x80000001, 4) is 0x10 | 0x8 = 0x18.
inline uint32_t Rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Input pointers carry no promise of alignment, so the word is copied out instead of being read
// through a cast pointer. Four bytes must be readable at p.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian host (x86-64)
}

// One step of each round. Its result feeds the next step, so everything that does not wait for the
// previous step's result (b) is written apart from it, where the processor can compute it meanwhile: G's
// two halves share no bit, so their sum is their union.
#define MD5_F_STEP(a, b, c, d, k, t, s) \
    a = b + Rotl(a + (t) + Load32(p + 4 * (k)) + ((d) ^ ((b) & ((c) ^ (d)))), s)
// Selects bit by bit: where d has a 1 the bit comes from b, where it has a 0 from c. The step
// macros also use the caller's p, the start of the current block, and k counts 32-bit words, so k
// = 5 reads bytes 20 to 23.
#define MD5_G_STEP(a, b, c, d, k, t, s) \
    a = b + Rotl(a + (t) + Load32(p + 4 * (k)) + (~(d) & (c)) + ((d) & (b)), s)
// Parity of the three words. The inner parentheses keep c ^ d apart from b, which the previous
// step has only just produced.
#define MD5_H_STEP(a, b, c, d, k, t, s) a = b + Rotl(a + (t) + Load32(p + 4 * (k)) + ((b) ^ ((c) ^ (d))), s)
#define MD5_I_STEP(a, b, c, d, k, t, s) a = b + Rotl(a + (t) + Load32(p + 4 * (k)) + ((c) ^ ((b) | ~(d))), s)

}  // namespace

// Works on local copies and stores them back once at the end, so zero blocks leave abcd unchanged
// and p unread; md5_append relies on this when less than a block remains. The steps rotate the
// roles of a, b, c and d instead of moving values, and the roles are back in place after every
// four steps.
void md5_blocks(uint32_t abcd[4], const uint8_t* p, size_t blocks) {
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (; blocks != 0; --blocks, p += 64) {
        // Kept because a block's result is the step output plus the state it started from. Without
        // that addition the steps could simply be run backwards.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        MD5_F_STEP(a, b, c, d, 0, 0xd76aa478, 7);
        MD5_F_STEP(d, a, b, c, 1, 0xe8c7b756, 12);
        MD5_F_STEP(c, d, a, b, 2, 0x242070db, 17);
        MD5_F_STEP(b, c, d, a, 3, 0xc1bdceee, 22);
        MD5_F_STEP(a, b, c, d, 4, 0xf57c0faf, 7);
        MD5_F_STEP(d, a, b, c, 5, 0x4787c62a, 12);
        MD5_F_STEP(c, d, a, b, 6, 0xa8304613, 17);
        MD5_F_STEP(b, c, d, a, 7, 0xfd469501, 22);
        MD5_F_STEP(a, b, c, d, 8, 0x698098d8, 7);
        MD5_F_STEP(d, a, b, c, 9, 0x8b44f7af, 12);
        MD5_F_STEP(c, d, a, b, 10, 0xffff5bb1, 17);
        MD5_F_STEP(b, c, d, a, 11, 0x895cd7be, 22);
        MD5_F_STEP(a, b, c, d, 12, 0x6b901122, 7);
        MD5_F_STEP(d, a, b, c, 13, 0xfd987193, 12);
        MD5_F_STEP(c, d, a, b, 14, 0xa679438e, 17);
        MD5_F_STEP(b, c, d, a, 15, 0x49b40821, 22);
        // The second round starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on.
        MD5_G_STEP(a, b, c, d, 1, 0xf61e2562, 5);
        MD5_G_STEP(d, a, b, c, 6, 0xc040b340, 9);
        MD5_G_STEP(c, d, a, b, 11, 0x265e5a51, 14);
        MD5_G_STEP(b, c, d, a, 0, 0xe9b6c7aa, 20);
        MD5_G_STEP(a, b, c, d, 5, 0xd62f105d, 5);
        MD5_G_STEP(d, a, b, c, 10, 0x02441453, 9);
        MD5_G_STEP(c, d, a, b, 15, 0xd8a1e681, 14);
        MD5_G_STEP(b, c, d, a, 4, 0xe7d3fbc8, 20);
        MD5_G_STEP(a, b, c, d, 9, 0x21e1cde6, 5);
        MD5_G_STEP(d, a, b, c, 14, 0xc33707d6, 9);
        MD5_G_STEP(c, d, a, b, 3, 0xf4d50d87, 14);
        MD5_G_STEP(b, c, d, a, 8, 0x455a14ed, 20);
        MD5_G_STEP(a, b, c, d, 13, 0xa9e3e905, 5);
        MD5_G_STEP(d, a, b, c, 2, 0xfcefa3f8, 9);
        MD5_G_STEP(c, d, a, b, 7, 0x676f02d9, 14);
        MD5_G_STEP(b, c, d, a, 12, 0x8d2a4c8a, 20);
        // The third round starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_H_STEP(a, b, c, d, 5, 0xfffa3942, 4);
        MD5_H_STEP(d, a, b, c, 8, 0x8771f681, 11);
        MD5_H_STEP(c, d, a, b, 11, 0x6d9d6122, 16);
        MD5_H_STEP(b, c, d, a, 14, 0xfde5380c, 23);
        MD5_H_STEP(a, b, c, d, 1, 0xa4beea44, 4);
        MD5_H_STEP(d, a, b, c, 4, 0x4bdecfa9, 11);
        MD5_H_STEP(c, d, a, b, 7, 0xf6bb4b60, 16);
        MD5_H_STEP(b, c, d, a, 10, 0xbebfbc70, 23);
        MD5_H_STEP(a, b, c, d, 13, 0x289b7ec6, 4);
        MD5_H_STEP(d, a, b, c, 0, 0xeaa127fa, 11);
        MD5_H_STEP(c, d, a, b, 3, 0xd4ef3085, 16);
        MD5_H_STEP(b, c, d, a, 6, 0x04881d05, 23);
        MD5_H_STEP(a, b, c, d, 9, 0xd9d4d039, 4);
        MD5_H_STEP(d, a, b, c, 12, 0xe6db99e5, 11);
        MD5_H_STEP(c, d, a, b, 15, 0x1fa27cf8, 16);
        MD5_H_STEP(b, c, d, a, 2, 0xc4ac5665, 23);
        // The fourth round starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5.
        MD5_I_STEP(a, b, c, d, 0, 0xf4292244, 6);
        MD5_I_STEP(d, a, b, c, 7, 0x432aff97, 10);
        MD5_I_STEP(c, d, a, b, 14, 0xab9423a7, 15);
        MD5_I_STEP(b, c, d, a, 5, 0xfc93a039, 21);
        MD5_I_STEP(a, b, c, d, 12, 0x655b59c3, 6);
        MD5_I_STEP(d, a, b, c, 3, 0x8f0ccc92, 10);
        MD5_I_STEP(c, d, a, b, 10, 0xffeff47d, 15);
        MD5_I_STEP(b, c, d, a, 1, 0x85845dd1, 21);
        MD5_I_STEP(a, b, c, d, 8, 0x6fa87e4f, 6);
        MD5_I_STEP(d, a, b, c, 15, 0xfe2ce6e0, 10);
        MD5_I_STEP(c, d, a, b, 6, 0xa3014314, 15);
        MD5_I_STEP(b, c, d, a, 13, 0x4e0811a1, 21);
        MD5_I_STEP(a, b, c, d, 4, 0xf7537e82, 6);
        MD5_I_STEP(d, a, b, c, 11, 0xbd3af235, 10);
        MD5_I_STEP(c, d, a, b, 2, 0x2ad7d2bb, 15);
        MD5_I_STEP(b, c, d, a, 9, 0xeb86d391, 21);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

#undef MD5_F_STEP
#undef MD5_G_STEP
#undef MD5_H_STEP
#undef MD5_I_STEP

namespace {

// Each statement can be undone, so no state is lost from one 12-byte group to the next. The order
// matters, because each statement uses values the earlier ones have changed.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c, a ^= Rotl(c, 4), c += b;
    b -= a, b ^= Rotl(a, 6), a += c;
    c -= b, c ^= Rotl(b, 8), b += a;
    a -= c, a ^= Rotl(c, 16), c += b;
    b -= a, b ^= Rotl(a, 19), a += c;
    c -= b, c ^= Rotl(b, 4), b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b, c -= Rotl(b, 14);
    a ^= c, a -= Rotl(c, 11);
    b ^= a, b -= Rotl(a, 25);
    c ^= b, c -= Rotl(b, 16);
    a ^= c, a -= Rotl(c, 4);
    b ^= a, b -= Rotl(a, 14);
    c ^= b, c -= Rotl(b, 24);
}

// The product wraps modulo 2^64 by design. Empty input returns the starting value
// 0xcbf29ce484222325 without reading data.
template <bool kFold>
uint64_t Fnv1a64(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = p[i];
        // Folded before the byte enters the hash, so the result equals the plain hash of the
        // folded text.
        if (kFold) byte = static_cast<uint8_t>(platform::UpperAscii(static_cast<char>(byte)));
        h = (h ^ byte) * 0x100000001b3ull;
    }
    return h;
}

}  // namespace

// count is the message length in bits, low word first. buf needs no clearing, because the offset
// derived from count tells how many of its bytes are valid.
void md5_init(md5_state_t* state) {
    state->count[0] = state->count[1] = 0;
    state->abcd[0] = 0x67452301;
    state->abcd[1] = 0xefcdab89;
    state->abcd[2] = 0x98badcfe;
    state->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t* state, const void* data, size_t size) {
    if (size == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // count is in bits, so this is the byte length modulo 64: after 70 bytes count[0] is 560, 560
    // >> 3 is 70, and the offset is 6.
    size_t offset = (state->count[0] >> 3) & 63;
    // Added in 64 bits so that a carry out of the low word reaches count[1].
    uint64_t bits =
        (static_cast<uint64_t>(state->count[1]) << 32 | state->count[0]) + (static_cast<uint64_t>(size) << 3);
    state->count[0] = static_cast<uint32_t>(bits);
    state->count[1] = static_cast<uint32_t>(bits >> 32);

    // Tops up a partly filled block first. With offset 60 and size 10, 4 bytes complete the block,
    // it is hashed, and the last 6 go to the start of buf below.
    if (offset) {
        size_t take = size < 64 - offset ? size : 64 - offset;
        std::memcpy(state->buf + offset, p, take);
        if (offset + take < 64) return;
        p += take, size -= take;
        md5_blocks(state->abcd, state->buf, 1);
    }
    md5_blocks(state->abcd, p, size / 64);
    p += size & ~size_t{63};
    size &= 63;
    if (size) std::memcpy(state->buf, p, size);
}

// Pads with 0x80 and zeros to 8 bytes short of a block boundary, then adds the bit length, so the
// last append always ends on a full block. The state is used up afterwards; call md5_init before
// hashing another message with it.
void md5_finish(md5_state_t* state, uint8_t digest[16]) {
    static const uint8_t kPad[64] = {0x80};
    uint8_t length[8];
    // Taken before the padding, because md5_append would count the padding bytes too. Byte i comes
    // from word i / 4, lowest byte first.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(state->count[i >> 2] >> ((i & 3) << 3));
    // Pads by 1 to 64 bytes. A 3-byte message gets (52 & 63) + 1 = 53, reaching 56; a 56-byte one
    // gets (-1 & 63) + 1 = 64, reaching 120, as the length no longer fits in its first block.
    md5_append(state, kPad, ((55 - (state->count[0] >> 3)) & 63) + 1);
    md5_append(state, length, 8);
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state->abcd[i >> 2] >> ((i & 3) << 3));
}

void ComputeMD5(uint8_t digest[16], const void* data, size_t size) {
    md5_state_t state;
    md5_init(&state);
    md5_append(&state, data, size);
    md5_finish(&state, digest);
}

// Reads whole words with memcpy and the tail byte by byte: the same values as the published aligned,
// half-word and byte paths on a little-endian machine, and nothing past the end is read.
void hashlittle2(const void* data, size_t size, uint32_t* primary, uint32_t* secondary) {
    const uint8_t* k = static_cast<const uint8_t*>(data);
    uint32_t a, b, c;
    // The length is part of the seed, so inputs that differ only in trailing zero bytes start from
    // different states. Only its low 32 bits count. Both outputs also serve as seeds and must be
    // set on entry.
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(size) + *primary;
    c += *secondary;

    // Strictly greater, so that a final full group of 12 is left for the switch and goes through
    // Final instead of Mix: 24 bytes give one Mix and then case 12.
    while (size > 12) {
        a += Load32(k);
        b += Load32(k + 4);
        c += Load32(k + 8);
        Mix(a, b, c);
        size -= 12;
        k += 12;
    }
    // Enters at the number of bytes left and falls through to the first byte, so the missing bytes
    // of a short group count as zero.
    switch (size) {
        case 12:
            c += static_cast<uint32_t>(k[11]) << 24;
            [[fallthrough]];
        case 11:
            c += static_cast<uint32_t>(k[10]) << 16;
            [[fallthrough]];
        case 10:
            c += static_cast<uint32_t>(k[9]) << 8;
            [[fallthrough]];
        case 9:
            c += k[8];
            [[fallthrough]];
        case 8:
            b += static_cast<uint32_t>(k[7]) << 24;
            [[fallthrough]];
        case 7:
            b += static_cast<uint32_t>(k[6]) << 16;
            [[fallthrough]];
        case 6:
            b += static_cast<uint32_t>(k[5]) << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += static_cast<uint32_t>(k[3]) << 24;
            [[fallthrough]];
        case 3:
            a += static_cast<uint32_t>(k[2]) << 16;
            [[fallthrough]];
        case 2:
            a += static_cast<uint32_t>(k[1]) << 8;
            [[fallthrough]];
        case 1:
            a += k[0];
            break;
        // Reached only for empty input, since the loop leaves at least one byte of a longer one.
        // The seeded words are returned without Final.
        case 0:
            *primary = c;
            *secondary = b;
            return;
    }
    Final(a, b, c);
    *primary = c;
    *secondary = b;
}

// The seeds are fixed, and changing them or the order of the halves changes each result. Empty
// input gives c = 0xdeadbeef + 2 + 1 and b = 0xdeadbeef + 2, so 0xdeadbef1deadbef2.
uint64_t Jenkins64(const void* data, size_t size) {
    uint32_t primary = 2, secondary = 1;
    hashlittle2(data, size, &primary, &secondary);
    return static_cast<uint64_t>(secondary) << 32 | primary;
}

uint64_t FNV1a64(const void* data, size_t size) { return Fnv1a64<false>(data, size); }
uint64_t FNV1a64NoCase(const void* data, size_t size) { return Fnv1a64<true>(data, size); }

}  // namespace Quillmar::Hash
