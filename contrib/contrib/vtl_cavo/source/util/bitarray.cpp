/*
 * Sets, reads, fills and searches bits packed into bytes, with index 0 at the high bit of byte 0.
 * Ranges are half open, and the range functions handle whole bytes at once and the ragged ends bit
 * by bit. The caller answers for the array being long enough.
 */
#include "cavo/bitarray.h"

#include <algorithm>
#include <cstring>

namespace cavo {

void BitArraySet(uint8_t* bits, uint32_t index, bool value) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (index % 8));
    if (value) {
        bits[index / 8] |= mask;
    } else {
        bits[index / 8] &= static_cast<uint8_t>(~mask);
    }
}

bool BitArrayGet(const uint8_t* bits, uint32_t index) {
    return (bits[index / 8] & (0x80u >> (index % 8))) != 0;
}

void BitArraySetRange(uint8_t* bits, uint32_t begin, uint32_t end, bool value) {
    if (begin >= end) return;
    // With 8 or more bits left, the alignment loop below takes at most 7 steps and cannot pass
    // end. For 3 to 20, bits 3-7 are set singly, byte 1 by memset, and bits 16-19 singly.
    if (end - begin < 8) {
        for (uint32_t i = begin; i < end; ++i) BitArraySet(bits, i, value);
        return;
    }
    while (begin % 8 != 0) BitArraySet(bits, begin++, value);
    const uint32_t wholeEnd = end / 8 * 8;
    if (wholeEnd > begin) std::memset(bits + begin / 8, value ? 0xFF : 0x00, (wholeEnd - begin) / 8);
    for (uint32_t i = std::max(begin, wholeEnd); i < end; ++i) BitArraySet(bits, i, value);
}

// Returns end when no bit in the range has the value, so end itself is not a hit.
uint32_t BitArrayFind(const uint8_t* bits, uint32_t begin, uint32_t end, bool value) {
    if (begin >= end) return end;
    if (end - begin < 8) {
        for (uint32_t i = begin; i < end; ++i) {
            if (BitArrayGet(bits, i) == value) return i;
        }
        return end;
    }
    for (; begin % 8 != 0; ++begin) {
        if (BitArrayGet(bits, begin) == value) return begin;
    }
    const uint32_t wholeEnd = end / 8 * 8;
    const uint8_t skip = value ? 0x00 : 0xFF;
    uint32_t i = begin;
    if (wholeEnd > begin) {
        const uint8_t* differing = ByteArrayFindNot(bits + begin / 8, skip, (wholeEnd - begin) / 8);
        // A byte that differs from skip holds a wanted bit; the loop below finds which one.
        i = differing != nullptr ? static_cast<uint32_t>(differing - bits) * 8 : wholeEnd;
    }
    for (; i < end; ++i) {
        if (BitArrayGet(bits, i) == value) return i;
    }
    return end;
}

const uint8_t* ByteArrayFindNot(const uint8_t* bytes, uint8_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != value) return bytes + i;
    }
    return nullptr;
}

uint8_t* ByteArrayAnd(uint8_t* destination, const uint8_t* a, const uint8_t* b, size_t count) {
    // Each byte depends on the same index only, so destination may be a or b.
    for (size_t i = 0; i < count; ++i) destination[i] = a[i] & b[i];
    return destination;
}

uint8_t* ByteArrayOr(uint8_t* destination, const uint8_t* a, const uint8_t* b, size_t count) {
    for (size_t i = 0; i < count; ++i) destination[i] = a[i] | b[i];
    return destination;
}

}  // namespace cavo
