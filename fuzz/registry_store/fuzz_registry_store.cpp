// The registry store's file reader: any bytes are read or refused, and what is read writes back to a
// text that reads as the same keys.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::RegistryKeys keys;
    if (!platform::ParseRegistryStore(std::string_view(reinterpret_cast<const char*>(data), size), &keys))
        return 0;
    std::string text = platform::FormatRegistryStore(keys);
    platform::RegistryKeys again;
    if (!platform::ParseRegistryStore(text, &again) || platform::FormatRegistryStore(again) != text)
        std::abort();
    return 0;
}
