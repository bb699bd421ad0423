// What the content library's decoding fuzz targets share: the key ring their enciphered frames name, and
// the piece sizes drawn from a seed of the input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cavo/keyring.h"

namespace fuzz {

inline cavo::KeyRing& Ring() {
    static cavo::KeyRing* ring = [] {
        auto* made = new cavo::KeyRing;
        const char text[] = "key-0102030405060708 = 00112233445566778899aabbccddeeff\n";
        made->Parse(text, sizeof text - 1);
        return made;
    }();
    return *ring;
}

// Small deterministic sequence from the parameter bytes, for the piece sizes.
struct Splits {
    uint32_t state;
    size_t Next(size_t limit) {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 8) % limit;
    }
};

}  // namespace fuzz
