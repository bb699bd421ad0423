// The sector decoders over fuzzed sectors: the first two bytes pick the capacity, the rest is the sector
// as stored (type byte first). Each decoder must stay inside its capacity and its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/compression/ZComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const uint32_t capacity = uint32_t(data[0] | data[1] << 8) + 1;
    const uint8_t* sector = data + 2;
    const uint32_t sectorSize = uint32_t(size - 2);
    // Exactly sized buffers, so that ASan sees any write past the capacity.
    std::vector<uint8_t> out(capacity);
    uint32_t produced = capacity;
    const bool once = System_ZComp::Decompress(out.data(), &produced, sector, sectorSize);
    // The growing form of a single unit's reader gives the same bytes, or fails where it does.
    std::vector<uint8_t> grown;
    const bool growing = System_ZComp::DecompressGrowing(&grown, capacity, sector, sectorSize);
    if (once != growing ||
        (once && (grown.size() != produced || !std::equal(grown.begin(), grown.end(), out.begin()))))
        __builtin_trap();
    if (sectorSize > 0) {
        produced = capacity;
        System_ZComp::SparseDecompress(out.data(), &produced, sector + 1, sectorSize - 1);
    }
    // In place, as the sector reader does it when the sector fits its buffer.
    if (sectorSize <= capacity) {
        std::vector<uint8_t> inPlace(sector, sector + sectorSize);
        inPlace.resize(capacity);
        produced = capacity;
        System_ZComp::Decompress(inPlace.data(), &produced, inPlace.data(), sectorSize);
    }
    // And back: compressing the input with every list entry must round-trip.
    if (sectorSize > 0) {
        const uint16_t list[] = {System_ZComp::ListEntry(System_ZComp::COMPRESSION_ZLIB, 0),
                                 System_ZComp::ListEntry(System_ZComp::COMPRESSION_SPARSE_ZLIB, 0),
                                 System_ZComp::ListEntry(System_ZComp::COMPRESSION_SPARSE, 0)};
        std::vector<uint8_t> packed(sectorSize);
        uint32_t packedSize = 0;
        bool checksum = false;
        if (System_ZComp::Compress(packed.data(), &packedSize, &checksum, sector, sectorSize, 3, list)) {
            std::vector<uint8_t> back(sectorSize);
            uint32_t backSize = sectorSize;
            if (!System_ZComp::Decompress(back.data(), &backSize, packed.data(), packedSize) ||
                backSize != sectorSize || std::vector<uint8_t>(sector, sector + sectorSize) != back)
                __builtin_trap();
        }
    }
    return 0;
}
