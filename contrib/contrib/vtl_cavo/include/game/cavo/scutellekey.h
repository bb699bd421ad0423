// The Scutelle key, read from a small key file, and the coder that runs downloaded content through the
// Salsa20 keystream it keys. Both are plain values; Apply only reads the coder, so any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cavo/key.h"

namespace cavo {

class ScutelleKey {
public:
    static constexpr size_t MAX_SIZE = 32;

    ScutelleKey() = default;
    ScutelleKey(const uint8_t* bytes, size_t size);
    ~ScutelleKey();
    ScutelleKey(const ScutelleKey& other);
    ScutelleKey& operator=(const ScutelleKey& other);

    static bool IsValidSize(size_t size) { return size == 0 || size == 16 || size == 32; }

    // Reads folder/name.sk (key, then the first 4 bytes of the key's MD5). An empty name gives the empty key.
    // A name holding '/', '\\' or ".." is refused. On failure the key is left unchanged.
    ResultCode Load(const std::string& name, const std::string& folder);

    const uint8_t* Data() const { return m_data; }
    uint32_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }

private:
    uint8_t m_data[MAX_SIZE] = {};
    uint32_t m_size = 0;
};

class ScutelleCoder {
public:
    explicit ScutelleCoder(const ScutelleKey& key);
    // The owner's release: every byte of the coder is overwritten with zeros.
    ~ScutelleCoder();
    ScutelleCoder(const ScutelleCoder&) = delete;
    ScutelleCoder& operator=(const ScutelleCoder&) = delete;

    // XORs the keystream for stream offsets [offset, offset + size) into data; enciphering and deciphering
    // are one operation. The nonce is the last 8 bytes of fileKey (at least 8 bytes long).
    void Apply(uint8_t* data, const Key& fileKey, uint64_t offset, size_t size) const;

private:
    ScutelleKey m_userKey;
};

}  // namespace cavo
