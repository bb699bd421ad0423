// The fields of an open archive that its files' I/O stacks read: the host file, the chunk size of its
// MD5 digests, the attribute columns to compute and the block entries they are written back to.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/format/GrvFormat.h"
#include "archive/iostack/IOStack.h"

namespace System_Grevo {

struct ArchiveRecord {
    IOStackHandle hostFile;
    uint64_t handle = 0;  // the ZFileArchiveHandle of the record
    uint64_t archiveBase = 0;
    uint32_t flags = 0;
    uint32_t sectorSize = 0x4000;
    uint32_t rawChunkSize = 0;
    uint32_t attributeComputeMask = 0x5;  // 0x1 CRC32, 0x4 MD5
    std::vector<BlockEntry> blocks;
    const char* name = "";
};

// The library-wide switch that turns repair on demand off (on in this system, as the locator sets it).
bool IsRepairDisabled();
void SetRepairDisabled(bool disabled);

}  // namespace System_Grevo
