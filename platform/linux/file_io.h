// Small file reads that the Linux back ends share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::detail {

// Reads exactly size bytes at offset; false on an error or an early end of the file.
bool ReadFullyAt(int fd, void* buffer, size_t size, uint64_t offset);

inline uint32_t LoadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace platform::detail
