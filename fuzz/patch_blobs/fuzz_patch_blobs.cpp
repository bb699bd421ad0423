// Bytes as the patch service's "blobs" text: a digest is found only as 32 hex digits that stand in the text
// as one field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CavoProduct.h"
#include "platform/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint8_t digest[16];
    if (!Bootstrapper::ParseBlobsDigest(text, digest)) return 0;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    if (platform::LowerAscii(text).find(hex) == std::string::npos) __builtin_trap();
    return 0;
}
