// A non-owning view of key bytes, used by tables that keep their keys inside their own pages.
#pragma once

#include "cavo/key.h"

namespace cavo {

// Valid as long as the bytes it points to.
struct KeyRef {
    const uint8_t* data = nullptr;
    uint32_t size = 0;

    KeyRef() = default;
    KeyRef(const uint8_t* bytes, uint32_t n) : data(bytes), size(n) {}
    KeyRef(const Key& key);  // NOLINT: a key is usable wherever a view is

    bool operator<(const KeyRef& other) const {
        return CompareKeyBytes(data, size, other.data, other.size) < 0;
    }
};

bool operator==(const Key& key, const KeyRef& ref);
inline bool operator==(const KeyRef& ref, const Key& key) { return key == ref; }

}  // namespace cavo
