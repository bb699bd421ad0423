// Bytes as the geo-IP service's response headers, handed over in pieces the first byte chooses: the
// region is always empty or 2 to 4 upper-case letters, and a block with a NUL aborts the transfer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "GeoIp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 32 + 1;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Bootstrapper::GeoIpInfo info;
    for (size_t at = 0; at < rest.size(); at += piece) {
        const size_t length = std::min(piece, rest.size() - at);
        const size_t taken = Bootstrapper::GeoIpHeaderCallback(rest.data() + at, 1, length, &info);
        const bool hasNul = std::memchr(rest.data() + at, '\0', length) != nullptr;
        if (taken != (hasNul ? 0 : length)) __builtin_trap();
        if (hasNul) break;
    }
    const std::string& region = info.region;
    if (!region.empty() && (region.size() < 2 || region.size() > 4)) __builtin_trap();
    for (char c : region)
        if (c < 'A' || c > 'Z') __builtin_trap();
    return 0;
}
