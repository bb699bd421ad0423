// The entries of an appended signature table, as the code-signature check splits them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/codesign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string table(reinterpret_cast<const char*>(data), size);
    std::vector<platform::SignatureEntry> entries;
    platform::ParseSignatureEntries(table, entries);
    size_t total = 0;
    for (const platform::SignatureEntry& entry : entries) total += entry.data.size() + 8;
    if (total > size) __builtin_trap();
    return 0;
}
