// The binary install manifest, then a query over what it loaded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cavo/contract.h"
#include "cavo/taggedmanifest.h"

// Parses the bytes as a manifest and stops if that fails; otherwise queries by the first tag's
// name and reads tag text for at most 64 entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cavo::InstallManifest manifest;
    if (manifest.Parse(data, size) == 0) return 0;
    // Room for one bit per entry, rounded up: 9 entries take 2 bytes.
    std::vector<uint8_t> result((manifest.m_tagSet.GetNumEntries() + 7) / 8);
    const char* query = manifest.m_tagSet.GetNumTags() != 0 ? manifest.m_tagSet.GetTag(0).GetName() : "";
    if (manifest.QueryEntries(result.data(), query)) {
        for (uint32_t i = 0; i < manifest.m_numEntries && i < 64; ++i) manifest.GetEntryTagsText(i);
    }
    return 0;
}
