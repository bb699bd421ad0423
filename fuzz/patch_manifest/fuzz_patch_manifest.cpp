// The patch manifest over fuzzed bytes, loaded under the key of its head and walked from every block. When
// the head fits the input, the page hashes are recomputed first so that the record walk is reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cavo/clientpatchmanifest.h"
#include "cavo/contract.h"
#include "cavo/memorybufferhandler.h"
#include "vtl/md5.h"

// The head's size as the header and extended header give it, or 0.
static size_t HeadSize(const uint8_t* d, size_t size) {
    if (size < 10) return 0;
    const size_t c = d[3], o = d[4];
    size_t ext = 0;
    if (d[9] & 2) {
        if (size < 10 + c + o + 9) return 0;
        ext = c + o + 9 + d[10 + c + o + 8];
    }
    const size_t head = 10 + ext + size_t((d[7] << 8) | d[8]) * (c + 20);
    return head <= size && head <= 65536 ? head : 0;
}

static void FixPageHashes(uint8_t* d, size_t size, size_t head) {
    const size_t c = d[3], p = d[5], blocks = (d[7] << 8) | d[8];
    const size_t blockSize = size_t{1} << (d[6] < 12 ? 12 : d[6] > 24 ? 24 : d[6]);
    uint8_t* table = d + head - blocks * (c + 20);
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t* entry = table + b * (c + 20);
        const size_t offset =
            size_t(entry[c + 16]) << 24 | entry[c + 17] << 16 | entry[c + 18] << 8 | entry[c + 19];
        if (offset >= size) continue;
        const size_t valid = size - offset < blockSize ? size - offset : blockSize;
        // Walks the records as the loader does: each must fit inside the bytes present.
        size_t at = 0, hashed = 0;
        while (at < valid) {
            if (d[offset + at] == 0) {
                hashed = at + 1;
                break;
            }
            const size_t record = 1 + c + 5 + d[offset + at] * (c + p + 10);
            if (at + record > valid) break;
            at += record;
        }
        if (at == blockSize) hashed = blockSize;
        if (hashed != 0) vtl::MD5::Compute(entry + c, d + offset, hashed);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    auto* copy = static_cast<uint8_t*>(std::malloc(size + 1));
    std::memcpy(copy, data, size);
    const size_t head = HeadSize(copy, size);
    if (head != 0 && (data[size - 1] & 1)) FixPageHashes(copy, size, head);
    uint8_t digest[16];
    vtl::MD5::Compute(digest, copy, head != 0 ? head : size);
    auto* handler = new cavo::MemoryBufferHandler(copy, size);
    handler->AddRef();
    if (cavo::ClientPatchManifest* manifest =
            cavo::ClientPatchManifest::Load(handler, cavo::Key(digest, 16))) {
        manifest->AddRef();
        for (uint32_t first = 0; first < manifest->BlockCount() && first < 8; ++first) {
            uint32_t records = 0;
            for (auto r = cavo::ClientPatchManifest::RecordSet(manifest, first);
                 r != manifest->end() && records < 100000; r.Next(), ++records) {
                for (const uint8_t* e = r.PatchEntriesBegin(); e < r.PatchEntriesEnd();
                     e += manifest->PatchEntrySize()) {
                    cavo::PatchEntry entry;
                    manifest->ParsePatchEntry(e, &entry);
                }
            }
        }
        manifest->Release();
    }
    handler->Release();
    return 0;
}
