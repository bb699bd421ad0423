// The CDN configuration: the archives, archive groups and file indexes that hold one build's data.
#pragma once

#include <cstdint>
#include <vector>

#include "cavo/key.h"

namespace cavo {

struct CdnConfig {
    Key key;  // the configuration's own key; set by the caller before Parse
    std::vector<Key> archives;
    std::vector<uint64_t> archiveIndexSizes;  // empty when the configuration gives none
    uint32_t numArchives = 0;
    std::vector<Key> patchArchives;
    std::vector<uint64_t> patchArchiveIndexSizes;
    uint32_t numPatchArchives = 0;
    Key archiveGroup;
    Key patchArchiveGroup;
    uint64_t archiveGroupIndexSize = 0;
    uint64_t patchArchiveGroupIndexSize = 0;
    Key fileIndex;
    uint64_t fileIndexSize = 0;
    Key patchFileIndex;
    uint64_t patchFileIndexSize = 0;

    // False after one logged error; fields set before it keep their new values.
    bool Parse(const char* text, uint32_t length);
    // Replaces the (patch) archive keys, and their index sizes when sizes is not null; count 0 clears both.
    void SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch);
};

}  // namespace cavo
