/*
 * Implements the keystream generator and the per-block cipher setup used on enciphered data.
 * SetParameters stores key and IV, PrepareCipher derives the state for one block index, and the
 * Apply calls then XOR the keystream into the data in place, so the same call enciphers and
 * deciphers. New parameters take effect only at the next PrepareCipher.
 */
#include "codercrypt.h"

#include <algorithm>
#include <cstring>

#include "cavo/contract.h"
#include "cavo/keyring.h"
#include "vtl/md5.h"

namespace cavo {

Arc4::~Arc4() { SecureWipe(m_s, sizeof m_s); }

// keySize must not be zero, since it is the divisor that repeats the key over the 256 steps.
void Arc4::SetKey(const uint8_t* key, size_t keySize) {
    for (int i = 0; i < 256; ++i) m_s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + m_s[i] + key[static_cast<size_t>(i) % keySize]);
        std::swap(m_s[i], m_s[j]);
    }
    m_i = 0;
    m_j = 0;
}

void Arc4::Skip(uint64_t count) {
    uint8_t scratch[256];
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
        // XOR over zeros leaves the bare keystream in scratch, which is why the buffer is wiped at
        // the end. A count of 768 takes three rounds of 256.
        std::memset(scratch, 0, n);
        Apply(scratch, n);
        count -= n;
    }
    SecureWipe(scratch, sizeof scratch);
}

void Arc4::Apply(uint8_t* data, size_t size) {
    uint8_t i = m_i, j = m_j;
    for (size_t n = 0; n < size; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + m_s[i]);
        std::swap(m_s[i], m_s[j]);
        data[n] ^= m_s[static_cast<uint8_t>(m_s[i] + m_s[j])];
    }
    // Saving both indices lets the next call continue the keystream, so splitting data across
    // calls does not change the result.
    m_i = i;
    m_j = j;
}

CoderCrypt::~CoderCrypt() {
    SecureWipe(m_key, sizeof m_key);
    SecureWipe(m_iv, sizeof m_iv);
}

void CoderCrypt::SetParameters(Algorithm algorithm, const uint8_t* iv, uint32_t ivLength, const uint8_t* key,
                               uint32_t keyLength) {
    m_algorithm = algorithm;
    // Longer input is cut to the field and shorter input is padded with zeros, so the fixed-size
    // reads in PrepareCipher stay within set bytes.
    m_ivLength = std::min<uint32_t>(ivLength, sizeof m_iv);
    std::memset(m_iv, 0, sizeof m_iv);
    if (m_ivLength != 0) std::memcpy(m_iv, iv, m_ivLength);
    m_keyLength = std::min<uint32_t>(keyLength, sizeof m_key);
    std::memset(m_key, 0, sizeof m_key);
    if (m_keyLength != 0) std::memcpy(m_key, key, m_keyLength);
}

void CoderCrypt::PrepareCipher(uint32_t blockIndex) {
    m_blockIndex = blockIndex;
    if (m_algorithm == ALGORITHM_SALSA20) {
        // A key of 16 bytes or less reads the whole zero-padded 16-byte field.
        uint8_t nonce[8];
        std::memcpy(nonce, m_iv, 8);
        // The index goes in with its low byte first: 0x01020304 changes nonce bytes 0 to 3 by 04,
        // 03, 02, 01. The stored IV stays untouched for the next block.
        for (int k = 0; k < 4; ++k) nonce[k] ^= static_cast<uint8_t>(blockIndex >> (8 * k));
        m_salsa.SetKey(m_key, 16, nonce);
        return;
    }
    uint8_t block[28] = {};
    // Here the index is written as eight bytes, high byte first: 0x0102 puts 01 in block[6] and 02
    // in block[7].
    for (int k = 0; k < 8; ++k) block[k] = static_cast<uint8_t>(uint64_t{blockIndex} >> (56 - 8 * k));
    std::memcpy(block + 8, m_iv, 4);
    std::memcpy(block + 12, m_key, 16);
    uint8_t derived[16];
    vtl::MD5::Compute(derived, block, sizeof block);
    m_arc4.SetKey(derived, sizeof derived);
    m_arc4.Skip(ARC4_DROP);
    // Offsets count from the first data byte, after the dropped part of the keystream.
    m_arc4Offset = 0;
    SecureWipe(block, sizeof block);
    SecureWipe(derived, sizeof derived);
}

void CoderCrypt::ApplySalsa20(uint8_t* data, uint64_t offset, size_t size) {
    if (!CAVO_CHECK(m_blockIndex != NO_BLOCK_INDEX)) return;
    m_salsa.Apply(data, offset, size);
}

void CoderCrypt::ApplyArc4(uint8_t* data, uint64_t offset, size_t size) {
    if (!CAVO_CHECK(m_blockIndex != NO_BLOCK_INDEX)) return;
    // The generator cannot step back or jump, so data must arrive without gaps; starting again at
    // 0 takes another PrepareCipher.
    if (!CAVO_CHECK(m_arc4Offset == offset)) return;
    m_arc4.Apply(data, size);
    m_arc4Offset += size;
}

}  // namespace cavo
