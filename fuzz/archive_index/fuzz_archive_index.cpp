// An archive index opened from fuzzed bytes under the key those bytes hash to, then looked up. When the
// footer's layout fits the input, the checksum and the hashes are recomputed first so that the lookups
// reach the blocks; the group merge runs over two such indexes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cavo/contract.h"
#include "cavo/staticarchiveindex.h"
#include "cavo/staticarchiveindexgroup.h"
#include "vtl/md5.h"

// Bit 0 of the first input byte decides whether FixHashes repairs the private copy before anything
// reads it. KeyOf then hashes the tail of whatever bytes result, so it has to run after the repair
// or the key would not match. The index opened under that key answers a series of lookups, and a
// twin opened from a second copy joins it in a group creation.
static void FixHashes(uint8_t* d, size_t size) {
    if (size < 36) return;
    uint8_t* footer = d + size - 20;
    cavo::StaticArchiveIndexFooter f;
    f.blockSizeKb = footer[3];
    f.offsetBytes = footer[4];
    f.sizeBytes = footer[5];
    f.keySize = footer[6];
    // Modulo 17 keeps the hash size within 0 to 16, the length of an MD5 digest; a byte of 40
    // becomes 6. The result goes back into the footer so both agree.
    f.hashSize = footer[7] % 17;
    footer[7] = static_cast<uint8_t>(f.hashSize);
    f.elementCount = footer[8] | footer[9] << 8 | footer[10] << 16 | uint32_t(footer[11]) << 24;
    // Only an exact size match guarantees that the blocks and the table behind them lie inside the
    // buffer.
    if (f.Derive() && f.FileSize() == size) {
        uint8_t* toc = d + f.DataSize();
        // Block hashes are stored inside the table, so they must be written before the table
        // itself is hashed.
        for (uint32_t b = 0; b < f.blockCount; ++b)
            cavo::TruncatedDigest(toc + uint64_t{f.blockCount} * f.keySize + uint64_t{b} * f.hashSize,
                                  f.hashSize, d + uint64_t{b} * f.blockBytes, f.blockBytes);
        cavo::TruncatedDigest(toc + f.TocSize(), f.hashSize, toc, f.TocSize());
    }
    // Comes last, since the hash size byte above may have changed the footer.
    cavo::FooterChecksum(footer + 12, footer);
}

static cavo::Key KeyOf(const uint8_t* d, size_t size) {
    uint8_t digest[16];
    // This is byte 7 of the 20-byte footer, the hash size: size - 20 + 7. With a value of 8, the
    // last 28 bytes are hashed; a tail longer than the input is cut to all of it.
    const size_t hash = size >= 20 ? d[size - 13] : 0;
    const size_t tail = hash + 20 <= size ? hash + 20 : size;
    vtl::MD5::Compute(digest, d + size - tail, tail);
    return cavo::Key(digest, 16);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size + 1]);
    std::memcpy(bytes.get(), data, size);
    if (size > 0 && (data[0] & 1)) FixHashes(bytes.get(), size);
    const cavo::Key key = KeyOf(bytes.get(), size);
    // Copied now because the open below takes the first buffer away.
    std::unique_ptr<uint8_t[]> second(new uint8_t[size + 1]);
    std::memcpy(second.get(), bytes.get(), size);

    cavo::StaticArchiveIndex sources[2];
    if (sources[0].OpenFromMemory(std::move(bytes), size, key) != cavo::E_SUCCESS) return 0;
    for (size_t at = 0; at < size && at < 64 * 61; at += 61) {
        // Key lengths run from 9 to 23; a byte of 20 gives 9 + 5 = 14.
        const size_t keySize = 9 + data[at] % 15;
        if (at + keySize > size) break;
        cavo::Span span;
        cavo::Key stored;
        sources[0].Find(&span, cavo::Key(data + at, keySize), &stored);
    }
    sources[1].OpenFromMemory(std::move(second), size, key);
    const cavo::Key keys[2] = {key, key};
    cavo::StaticArchiveIndexGroup* group = nullptr;
    if (cavo::StaticArchiveIndexGroup::Create(&group, cavo::Key(), keys, 2, sources) == cavo::E_SUCCESS)
        group->Release();
    return 0;
}
