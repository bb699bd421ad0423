// The build configuration: which manifests and tables make up one build of a product. Plain record,
// filled once by Parse; the first of each pair is the content key or size, the second the encoded one.
#pragma once

#include <cstdint>

#include "cavo/key.h"

namespace cavo {

struct BuildConfig {
    Key key;  // the configuration's own key, given to Parse
    Key root;
    Key patchKeys[2];
    Key patchConfig;
    Key downloadKeys[2];
    Key partialPriority;
    Key installKeys[2];
    Key encodingKeys[2];
    Key vfsRootKeys[2];
    // Stored in 32 bits; a larger value in the text is refused, not cut.
    uint32_t encodingSizes[2] = {};
    uint32_t patchSizes[2] = {};
    uint32_t downloadSizes[2] = {};
    uint32_t installSizes[2] = {};
    uint32_t vfsRootSizes[2] = {};
    bool plainDataMode = false;  // the build has no encoding table

    // False after one logged error; the record then keeps what was read, with its own key still empty.
    bool Parse(const char* text, uint32_t length, const Key& configKey);
};

}  // namespace cavo
