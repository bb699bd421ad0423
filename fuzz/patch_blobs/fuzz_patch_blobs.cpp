// Bytes as the patch service's "blobs" text: a digest found is one field of the text, after an "all" field
// and one more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CavoProduct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string digest;
    if (!Bootstrapper::FindBlobsDigest(text, &digest)) return 0;
    if (digest.find_first_of("\r\n|") != std::string::npos) __builtin_trap();
    const size_t at = text.find("all");
    if (at == std::string::npos || text.find(digest, at + 3) == std::string::npos) __builtin_trap();
    return 0;
}
