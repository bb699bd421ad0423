// The crash reporter's function and section lookups in an ELF file's tables, over hostile section tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes choose the address; the rest is the image.
    uint64_t address = 0;
    if (size >= sizeof address) {
        std::memcpy(&address, data, sizeof address);
        data += sizeof address;
        size -= sizeof address;
    }
    std::vector<uint8_t> image(data, data + size);
    char name[64];
    uint64_t displacement = 0;
    platform::crash::FindElfFunction(image.data(), image.size(), address, name, sizeof name, &displacement);
    uint32_t section = 0;
    uint64_t offset = 0;
    platform::crash::FindElfSection(image.data(), image.size(), address, &section, &offset);
    return 0;
}
