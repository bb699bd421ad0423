// Sector and table compression: a buffer's first byte names the compression chain (zlib, the zero-run
// coder, or both); Compress tries a list of chains and keeps the smallest result, Decompress undoes one.
#pragma once

#include <cstdint>
#include <vector>

namespace System_ZComp {

// Compression types, the first byte of a compressed buffer.
enum : uint8_t {
    COMPRESSION_ZLIB = 0x02,
    COMPRESSION_IMPLODE = 0x08,
    COMPRESSION_UNSUPPORTED = 0x10,
    COMPRESSION_LZMA = 0x12,
    COMPRESSION_SPARSE = 0x20,
    COMPRESSION_SPARSE_ZLIB = 0x22,
    COMPRESSION_SPARSE_UNSUPPORTED = 0x30,
};

// A compression list entry: type in the low byte, level in the high byte.
constexpr uint16_t ListEntry(uint8_t type, uint8_t level) { return uint16_t(type | level << 8); }

// Compresses in into out (which may be in and holds at least inSize bytes). *outSize is 1 + the
// compressed bytes, or inSize with the input copied unchanged when nothing is smaller. *needsChecksum
// is set unless the result carries a check of its own (zlib). False with an error record for a type
// that cannot be compressed.
bool Compress(uint8_t* out, uint32_t* outSize, bool* needsChecksum, const uint8_t* in, uint32_t inSize,
              uint32_t listCount, const uint16_t* list);

// *outSize: the capacity on entry, the bytes produced on return. An input as long as the capacity is
// stored data and is copied. False with an error record for a size error or an unknown type; false for
// damaged data (out then partly written).
bool Decompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize);

// Decompress into *out, grown with the bytes produced rather than made at the capacity up front: for a
// unit whose expanded size comes from an entry that may be damaged. Same results and records as
// Decompress; *out then holds exactly the bytes produced.
bool DecompressGrowing(std::vector<uint8_t>* out, uint32_t capacity, const uint8_t* in, uint32_t inSize);

// The most bytes the compressed buffer in (type byte first) could expand to, from the compressors' ratio
// limits (zlib's 1032:1, the zero-run coder's 130 zeros a byte); 0 for a type it cannot decode.
uint64_t MaxDecompressedSize(const uint8_t* in, uint32_t inSize);

// The zero-run coder on its own. SparseCompress fails when the output would reach *outSize (the
// capacity); SparseDecompress fails on a stream that does not fill its declared size within the
// capacity or whose literals run past the input.
bool SparseCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool SparseDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize);

// zlib streams with the per-thread arena: level as in a list entry (1 best, 2 fastest, else default),
// the window sized to the input.
bool ZlibCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t level);
bool ZlibDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize);

// Files stored with the implode method (type 0x08 and BLOCK_IMPLODED): nothing in this system writes
// them and no decoder is built in, so such a sector is refused as damaged.
bool Explode(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize);

}  // namespace System_ZComp
