/*
 * Holds constants, key and nonce as a 16-word matrix and derives 64-byte keystream blocks from it
 * on demand. SetKey fills the matrix, Block mixes a copy of it with a block counter, and Apply
 * XORs the result into the data. Neither Block nor Apply changes the matrix, so ranges may be
 * processed in any order once a key is set, and applying the same range twice restores the data.
 */
#include "salsa20.h"

#include <cstring>

#include "cavo/keyring.h"

namespace cavo {

namespace {

uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// n must stay within 1 to 31, as a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    b ^= Rotl(a + d, 7);
    c ^= Rotl(b + a, 9);
    d ^= Rotl(c + b, 13);
    a ^= Rotl(d + c, 18);
}

}  // namespace

Salsa20::Salsa20(const uint8_t* key, size_t keySize, const uint8_t nonce[8]) { SetKey(key, keySize, nonce); }

Salsa20::~Salsa20() { SecureWipe(m_state, sizeof m_state); }

void Salsa20::SetKey(const uint8_t* key, size_t keySize, const uint8_t nonce[8]) {
    const char* constant = keySize == 32 ? "expand 32-byte k" : "expand 16-byte k";
    // A 16-byte key fills both key halves of the matrix.
    const uint8_t* second = keySize == 32 ? key + 16 : key;
    const auto* sigma = reinterpret_cast<const uint8_t*>(constant);
    m_state[0] = Load32(sigma);
    m_state[5] = Load32(sigma + 4);
    m_state[10] = Load32(sigma + 8);
    m_state[15] = Load32(sigma + 12);
    for (int i = 0; i < 4; ++i) {
        m_state[1 + i] = Load32(key + 4 * i);
        m_state[11 + i] = Load32(second + 4 * i);
    }
    m_state[6] = Load32(nonce);
    m_state[7] = Load32(nonce + 4);
    // The counter words stay zero here; Block sets them in its own copy.
    m_state[8] = 0;
    m_state[9] = 0;
}

void Salsa20::Block(uint64_t counter, uint8_t out[64]) const {
    uint32_t x[16];
    std::memcpy(x, m_state, sizeof x);
    x[8] = static_cast<uint32_t>(counter);
    x[9] = static_cast<uint32_t>(counter >> 32);
    uint32_t input[16];
    std::memcpy(input, x, sizeof input);
    for (int round = 0; round < 20; round += 2) {
        // Four columns, then four rows, each starting at its diagonal word: two rounds per pass.
        QuarterRound(x[0], x[4], x[8], x[12]);
        QuarterRound(x[5], x[9], x[13], x[1]);
        QuarterRound(x[10], x[14], x[2], x[6]);
        QuarterRound(x[15], x[3], x[7], x[11]);
        QuarterRound(x[0], x[1], x[2], x[3]);
        QuarterRound(x[5], x[6], x[7], x[4]);
        QuarterRound(x[10], x[11], x[8], x[9]);
        QuarterRound(x[15], x[12], x[13], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
        // Without adding the input back, the rounds could be run backwards to the key.
        const uint32_t v = x[i] + input[i];
        out[4 * i] = static_cast<uint8_t>(v);
        out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
    SecureWipe(x, sizeof x);
    SecureWipe(input, sizeof input);
}

void Salsa20::Apply(uint8_t* data, uint64_t offset, size_t size) const {
    uint8_t stream[64];
    size_t done = 0;
    while (done < size) {
        // Offset 70, size 100: 58 bytes from block 1 starting at byte 6, then 42 from block 2.
        const uint64_t position = offset + done;
        const size_t within = static_cast<size_t>(position % 64);
        const size_t n = size - done < 64 - within ? size - done : 64 - within;
        Block(position / 64, stream);
        for (size_t i = 0; i < n; ++i) data[done + i] ^= stream[within + i];
        done += n;
    }
    SecureWipe(stream, sizeof stream);
}

}  // namespace cavo
