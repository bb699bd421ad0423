// Bit arrays, most significant bit first: bit i is in byte i / 8 under 0x80 >> (i % 8); and the byte-wise
// operations over them. The caller sizes the arrays; nothing here checks an index against a length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cavo {

void BitArraySet(uint8_t* bits, uint32_t index, bool value);
bool BitArrayGet(const uint8_t* bits, uint32_t index);
void BitArraySetRange(uint8_t* bits, uint32_t begin, uint32_t end, bool value);
// The first index in [begin, end) whose bit equals value, or end.
uint32_t BitArrayFind(const uint8_t* bits, uint32_t begin, uint32_t end, bool value);
// The first of count bytes that is not value, or null.
const uint8_t* ByteArrayFindNot(const uint8_t* bytes, uint8_t value, size_t count);
uint8_t* ByteArrayAnd(uint8_t* destination, const uint8_t* a, const uint8_t* b, size_t count);
uint8_t* ByteArrayOr(uint8_t* destination, const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace cavo
