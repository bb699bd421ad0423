// The ciphers of enciphered frames, keyed per frame: Salsa20 ('S'), which starts at any offset, and ARC4
// ('A', its key the MD5 of block index, IV and key, the first 768 keystream bytes dropped), which only runs
// forward. Key material is wiped when the coder goes away.
#pragma once

#include <cstddef>
#include <cstdint>

#include "salsa20.h"

namespace cavo {

// The ARC4 keystream generator.
class Arc4 {
public:
    Arc4() = default;
    ~Arc4();
    void SetKey(const uint8_t* key, size_t keySize);
    void Skip(uint64_t count);
    void Apply(uint8_t* data, size_t size);

private:
    uint8_t m_s[256] = {};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

class CoderCrypt {
public:
    enum Algorithm : uint32_t { ALGORITHM_SALSA20 = 0, ALGORITHM_ARC4 = 1 };
    static constexpr uint32_t NO_BLOCK_INDEX = ~uint32_t{0};
    static constexpr uint64_t ARC4_DROP = 768;

    CoderCrypt() = default;
    ~CoderCrypt();
    CoderCrypt(const CoderCrypt&) = delete;
    CoderCrypt& operator=(const CoderCrypt&) = delete;

    // The key and IV of up to 16 bytes each (keyLength 0: no key); the cipher is prepared by PrepareCipher.
    void SetParameters(Algorithm algorithm, const uint8_t* iv, uint32_t ivLength, const uint8_t* key,
                       uint32_t keyLength);
    void PrepareCipher(uint32_t blockIndex);

    void ApplySalsa20(uint8_t* data, uint64_t offset, size_t size);
    void ApplyArc4(uint8_t* data, uint64_t offset, size_t size);

protected:
    uint8_t m_iv[16] = {};
    uint32_t m_ivLength = 0;
    uint8_t m_key[16] = {};
    uint32_t m_keyLength = 0;
    uint32_t m_blockIndex = NO_BLOCK_INDEX;
    uint32_t m_algorithm = ALGORITHM_SALSA20;
    Arc4 m_arc4;
    uint64_t m_arc4Offset = 0;
    Salsa20 m_salsa;
};

}  // namespace cavo
