// Big-endian fields of the content system's lookup formats, of any width up to eight bytes.
#pragma once

#include <cstdint>

namespace cavo {

inline uint64_t ReadBigEndian(const uint8_t* p, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
}

inline void StoreBigEndian(uint8_t* out, uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace cavo
