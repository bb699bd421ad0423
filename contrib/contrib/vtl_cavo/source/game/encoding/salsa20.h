// Salsa20 with 20 rounds, keyed by 16 or 32 bytes and an 8-byte nonce; the keystream can start at any
// byte offset (the block counter is the offset / 64). Shared by the enciphered frames and the Scutelle coder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cavo {

class Salsa20 {
public:
    Salsa20() = default;
    // keySize 16 or 32.
    Salsa20(const uint8_t* key, size_t keySize, const uint8_t nonce[8]);
    ~Salsa20();
    Salsa20(const Salsa20&) = delete;
    Salsa20& operator=(const Salsa20&) = delete;

    void SetKey(const uint8_t* key, size_t keySize, const uint8_t nonce[8]);
    // XORs the keystream of stream offsets [offset, offset + size) into data.
    void Apply(uint8_t* data, uint64_t offset, size_t size) const;

private:
    void Block(uint64_t counter, uint8_t out[64]) const;

    uint32_t m_state[16] = {};
};

}  // namespace cavo
