// The reader of the kernel's memory map text that the crash reporter walks: whatever the text, each
// mapping read comes from the text the call moved past, with an end above its start and a path inside
// that text, the cursor only moves forward, and nothing is read beyond the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process_maps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read past the end is seen.
    std::vector<char> text(data, data + size);
    const char* const begin = text.data();
    const char* const end = begin + size;
    const char* cursor = begin;
    platform::crash::maps::Mapping mapping;
    for (const char* before = cursor; platform::crash::maps::NextMapping(&cursor, end, &mapping);
         before = cursor) {
        if (cursor <= before || cursor > end) std::abort();
        if (mapping.end <= mapping.start) std::abort();
        const char* path = mapping.path;
        if (path < before || path + mapping.pathLength > cursor) std::abort();
        if (mapping.pathLength && std::memchr(path, '\n', mapping.pathLength)) std::abort();
    }
    if (cursor != end) std::abort();
    return 0;
}
