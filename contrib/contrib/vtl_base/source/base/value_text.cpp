/*
 * Writes durations and network addresses as text into buffers the caller owns, names request types
 * and compares addresses. FormatDuration picks its units by size, and FormatNetAddress goes by
 * family: IPv4 through a diag::Formatter, IPv6 through a local buffer that CopyCut then copies,
 * cut to the caller's size. The decimal writer in detail fills backwards from an end pointer,
 * unlike the one in vtl.
 */
#include <cstdio>
#include <cstring>

#include "vtl/diag.h"
#include "vtl/net_address_text.h"
#include "vtl/util.h"

namespace vtl {

// The largest nonzero unit picks the format and smaller units are dropped, not rounded: 1500000 ns
// gives "1.500ms", 90061 s gives "1d1h1m". buffer must hold 128 bytes.
void FormatDuration(const int64_t* duration, char* buffer) {
    const uint64_t n = static_cast<uint64_t>(*duration);
    const auto ns = static_cast<unsigned>(n % 1000);
    const auto us = static_cast<unsigned>(n / 1000 % 1000);
    const auto ms = static_cast<unsigned>(n / 1000000 % 1000);
    const auto s = static_cast<unsigned>(n / 1000000000 % 60);
    const uint64_t minutes = n / 60000000000ULL;
    const auto m = static_cast<unsigned>(minutes % 60);
    const uint64_t hours = minutes / 60;
    const auto h = static_cast<unsigned>(hours % 24);
    constexpr size_t kSize = 128;
    if (hours >= 24) {
        std::snprintf(buffer, kSize, "%ud%uh%um", static_cast<unsigned>(hours / 24), h, m);
    } else if (h != 0) {
        std::snprintf(buffer, kSize, "%uh%um%us", h, m, s);
    } else if (m != 0) {
        std::snprintf(buffer, kSize, "%um%u.%03us", m, s, ms);
    } else if (s != 0) {
        std::snprintf(buffer, kSize, "%u.%03us", s, ms);
    } else if (ms != 0) {
        std::snprintf(buffer, kSize, "%u.%03ums", ms, us);
    } else if (us != 0) {
        std::snprintf(buffer, kSize, "%u.%03uus", us, ns);
    } else if (ns != 0) {
        std::snprintf(buffer, kSize, "%uns", ns);
    } else {
        std::snprintf(buffer, kSize, "0");
    }
}

const char* FetchRequestTypeToString(uint32_t type) {
    switch (type) {
        case 0:
            return "FETCH_REQ_NONE";
        case 1:
            return "FETCH_REQ_GET";
        case 2:
            return "FETCH_REQ_SIZE";
        default:
            return nullptr;
    }
}

namespace detail {

char* UInt64ToDecimal(uint64_t value, char* end) {
    char* p = end;
    // Peels off nine digits at a time so the digit loop divides in 32 bits; leading zeros of a
    // group are kept: 5000000000 gives nine zeros, then rest is 5.
    while (value > UINT32_MAX) {
        auto group = static_cast<uint32_t>(value % 1000000000);
        value /= 1000000000;
        for (int i = 0; i < 9; ++i) {
            *--p = static_cast<char>('0' + group % 10);
            group /= 10;
        }
    }
    auto rest = static_cast<uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    return p;
}

namespace {

// size must be at least 1, or size - 1 wraps; FormatNetAddress returns early on 0.
void CopyCut(const char* text, char* buffer, size_t size) {
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

}  // namespace

char* FormatNetAddress(uint32_t family, const uint8_t* address, uint32_t port, uint32_t scope, char* buffer,
                       size_t size) {
    if (size == 0) return buffer;
    if (family == kNetAddrInet4) {
        diag::Formatter f(buffer, static_cast<uint32_t>(size < UINT32_MAX ? size : UINT32_MAX),
                          port != 0 ? "%d.%d.%d.%d:%d" : "%d.%d.%d.%d");
        f.PutInt(address[0]).PutInt(address[1]).PutInt(address[2]).PutInt(address[3]);
        if (port != 0) f.PutUInt32(port);
        f.Finish();
    } else if (family == kNetAddrInet6) {
        uint16_t groups[8];
        for (int i = 0; i < 8; ++i)
            groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
        int bestStart = -1, bestLength = 0;
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && groups[j] == 0) ++j;
            // Only a run of two or more zero groups is shortened, and of equally long runs the
            // first wins.
            if (j - i >= 2 && j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            i = j;
        }
        // Room for the longest text: 39 for eight groups and colons, 24 for brackets, scope and
        // port, and the terminator.
        char text[80];
        size_t n = 0;
        text[n++] = '[';
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                text[n++] = ':';
                // The run gives one colon here and the next group adds the other; a run that
                // reaches group 7 has no next group, so it writes both.
                i += bestLength - 1;
                if (i == 7) text[n++] = ':';
                continue;
            }
            if (i != 0) text[n++] = ':';
            n += UInt64ToHex(text + n, groups[i]);
        }
        if (scope != 0) {
            text[n++] = '@';
            // Qualified because detail::UInt64ToDecimal, which takes other arguments, would hide
            // it.
            n += vtl::UInt64ToDecimal(text + n, scope);
        }
        text[n++] = ']';
        if (port != 0) {
            text[n++] = ':';
            n += vtl::UInt64ToDecimal(text + n, port);
        }
        text[n] = '\0';
        CopyCut(text, buffer, size);
    } else if (family == kNetAddrNone) {
        CopyCut("NET_ADDR_NONE", buffer, size);
    } else {
        CopyCut("NET_ADDR_<unknown>", buffer, size);
    }
    buffer[size - 1] = '\0';
    return buffer;
}

bool NetAddressesEqual(uint32_t familyA, const uint8_t* addressA, uint32_t portA, uint32_t familyB,
                       const uint8_t* addressB, uint32_t portB) {
    if (familyA != familyB || portA != portB) return false;
    // Another family compares no bytes, so family and port alone decide.
    size_t length = familyA == kNetAddrInet4 ? 4 : familyA == kNetAddrInet6 ? 16 : 0;
    return std::memcmp(addressA, addressB, length) == 0;
}

}  // namespace detail
}  // namespace vtl
