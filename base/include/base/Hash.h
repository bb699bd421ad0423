// The published hashes with the interfaces and seeds that stored archives and exchanged identifiers
// depend on: MD5 (RFC 1321), lookup3's hashlittle2 with the 64-bit name hash built on it, and FNV-1a 64.
// All are allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quillmar::Hash {

// State of an incremental MD5 computation.
struct md5_state_t {
    uint32_t count[2];  // message bits so far, low word first
    uint32_t abcd[4];   // chaining words A, B, C, D
    uint8_t buf[64];    // partial input block
};

void md5_init(md5_state_t* state);
// The compression function over whole 64-byte blocks: the one MD5 core of the program, which the
// downloader libraries' MD5 context also runs on.
void md5_blocks(uint32_t abcd[4], const uint8_t* data, size_t blocks);
// Absorbs size bytes; whole blocks are transformed in place from data.
void md5_append(md5_state_t* state, const void* data, size_t size);
// Pads, appends the bit count and writes the digest (A, B, C, D little-endian).
void md5_finish(md5_state_t* state, uint8_t digest[16]);
void ComputeMD5(uint8_t digest[16], const void* data, size_t size);

// lookup3's hashlittle2: *primary and *secondary are seeds on entry; on return *primary holds c and
// *secondary holds b.
void hashlittle2(const void* data, size_t size, uint32_t* primary, uint32_t* secondary);

// hashlittle2 with seeds 2 and 1: b in the high 32 bits, c in the low 32 bits.
uint64_t Jenkins64(const void* data, size_t size);

uint64_t FNV1a64(const void* data, size_t size);
// FNV-1a 64 with ASCII letters upper-cased first, so texts differing only in their case hash alike.
uint64_t FNV1a64NoCase(const void* data, size_t size);

}  // namespace Quillmar::Hash
