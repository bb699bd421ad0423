// The encoding table over fuzzed bytes. When the header describes a layout inside the input, the page
// hashes of both indexes are recomputed first, so that the page parsers are reached, not only the hash check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cavo/contract.h"
#include "cavo/encodingtable.h"
#include "cavo/memorybufferhandler.h"
#include "vtl/md5.h"

static uint64_t BE(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Rewrites the MD5 of every page into its index record where the layout fits.
static void FixHashes(uint8_t* t, size_t size) {
    if (size < 22) return;
    const uint64_t cKey = t[3], eKey = t[4], cPage = BE(t + 5, 2) * 1024, ePage = BE(t + 7, 2) * 1024;
    const uint64_t cCount = BE(t + 9, 4), eCount = BE(t + 13, 4), eSpec = BE(t + 18, 4);
    const uint64_t cIndex = 22 + eSpec, cPages = cIndex + cCount * (cKey + 16);
    const uint64_t eIndex = cPages + cCount * cPage, ePages = eIndex + eCount * (eKey + 16);
    if (cCount > 4096 || eCount > 4096 || ePages + eCount * ePage > size) return;
    for (uint64_t i = 0; i < cCount; ++i)
        vtl::MD5::Compute(t + cIndex + i * (cKey + 16) + cKey, t + cPages + i * cPage, cPage);
    for (uint64_t i = 0; i < eCount; ++i)
        vtl::MD5::Compute(t + eIndex + i * (eKey + 16) + eKey, t + ePages + i * ePage, ePage);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    auto* copy = static_cast<uint8_t*>(std::malloc(size + 1));
    std::memcpy(copy, data, size);
    // Every other input keeps its hashes, so that the damaged-page path is fuzzed too.
    if (size > 0 && (data[size - 1] & 1)) FixHashes(copy, size);
    auto* handler = new cavo::MemoryBufferHandler(copy, size);
    handler->AddRef();
    const uint8_t tableKey[16] = {1, 2, 3};
    cavo::EncodingTable* table = nullptr;
    if (cavo::EncodingTable::Create(&table, handler, cavo::Key(tableKey, 16), cavo::Key(tableKey + 1, 9)) ==
        cavo::E_SUCCESS) {
        // Keys taken from the input, at the index records and at fixed places.
        const uint32_t cKeySize = size > 3 ? data[3] : 0, eKeySize = size > 4 ? data[4] : 0;
        // Many at once first: each answer must be what the single lookups give afterwards.
        std::vector<cavo::EncodingTable::EncodedOf> many;
        for (size_t at = 22; at + 1 + 23 <= size && at < 22 + 64 * 97; at += 97) {
            many.emplace_back();
            many.back().cKey = cavo::Key(data + at, (at & 1) != 0 ? 16 : cKeySize % 24);
        }
        table->GetEncodedOfMany(many.data(), many.size());
        for (const cavo::EncodingTable::EncodedOf& lookup : many) {
            cavo::Key eKey;
            uint32_t count = 0;
            cavo::ResultCode code = table->GetEKeys(lookup.cKey, nullptr, &eKey, 1, &count);
            if (code == cavo::E_SUCCESS && count == 0) code = cavo::E_NOT_FOUND;
            uint64_t encodedSize = 0;
            if (code == cavo::E_SUCCESS) code = table->GetEncodedSize(eKey, &encodedSize);
            if (code != lookup.code || !(eKey == lookup.eKey) || encodedSize != lookup.encodedSize) {
                std::fprintf(stderr, "many-key lookup answered apart from the single one\n");
                std::abort();
            }
        }
        // The keys read up to 23 bytes from at + 1.
        for (size_t at = 22; at + 1 + 23 <= size && at < 22 + 64 * 97; at += 97) {
            cavo::Key eKeys[4];
            uint32_t count = 0;
            uint64_t contentSize = 0;
            table->GetEKeys(cavo::Key(data + at, cKeySize % 24), &contentSize, eKeys, 4, &count);
            char text[64];
            uint32_t length = 0;
            uint64_t encodedSize = 0;
            table->GetESpec(cavo::Key(data + at, eKeySize % 24), text, sizeof text, &length, &encodedSize);
            table->GetEncodedSize(cavo::Key(data + at + 1, eKeySize % 24), &encodedSize);
        }
        delete table;
    }
    handler->Release();
    return 0;
}
