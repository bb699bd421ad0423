// The UTF-8 and UTF-16 steps that the converters and the formatting engine share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quillmar::String::detail {

constexpr uint32_t kReplacement = 0xFFFD;

// Bytes the shortest UTF-8 form of cp takes (surrogates and values up to U+10FFFF).
inline int Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes the shortest UTF-8 form of cp; returns its length.
inline int EncodeUtf8(uint32_t cp, char* out) {
    int n = Utf8Length(cp);
    if (n == 1) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | cp);
    return n;
}

// One code point from a UTF-16 text; remaining < 0 means NUL-terminated. *used receives the units
// taken: 0 when a high surrogate is the last unit of a counted text (the caller stops there).
inline uint32_t DecodeUtf16(const uint16_t* s, ptrdiff_t remaining, int* used) {
    uint32_t u = s[0];
    *used = 1;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (remaining >= 0 && remaining < 2) {
            *used = 0;
            return u;
        }
        uint32_t next = s[1];
        if (next >= 0xDC00 && next <= 0xDFFF) {
            *used = 2;
            return 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
        }
    }
    return u;
}

// One code point from a NUL-terminated UTF-8 text; *used receives the bytes taken (at least 1, never
// past the NUL). Truncated, overlong and out-of-range sequences give U+FFFD.
inline uint32_t DecodeUtf8(const unsigned char* s, int* used) {
    unsigned char b0 = s[0];
    *used = 1;
    if (b0 < 0x80) return b0;
    int need;
    uint32_t cp, min;
    if (b0 < 0xC2) return kReplacement;  // a stray continuation byte or an overlong two-byte lead
    if (b0 < 0xE0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 < 0xF0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 < 0xF5) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    for (int k = 1; k <= need; ++k) {
        // A NUL is no continuation byte, so the scan stops before it.
        if ((s[k] & 0xC0) != 0x80) {
            *used = k;
            return kReplacement;
        }
        cp = cp << 6 | (s[k] & 0x3F);
    }
    *used = need + 1;
    if (cp < min || cp > 0x10FFFF) return kReplacement;
    return cp;
}

}  // namespace Quillmar::String::detail
