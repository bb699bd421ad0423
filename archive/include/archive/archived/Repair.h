// Repair on demand: damaged stored bytes of an archive whose host file is streamed are marked missing in
// the streaming storage, so that they are fetched again, and read again; every step goes to
// "Logs/repair-on-demand.log". Also the stand-alone handler that collects undecodable sectors, and the
// choice of a file's handler.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archived/ErrorHandler.h"
#include "archive/iostack/IOStack.h"

struct ZFileFileCell;

namespace Quillmar::Grevo {

class GrvStandaloneRepairErrorHandler : public GrvErrorHandler {
public:
    bool RecordBadSector(uint32_t sectorIndex) override;
    bool GetBadSectors(std::vector<uint32_t>* out) override;

    std::vector<uint32_t> m_badSectors;
};

class GrvRepairOnDemandErrorHandler : public GrvErrorHandler {
public:
    bool HandleInitSectorTableError(System_Grevo::IOStackFile* file, uint8_t* table, int64_t offset,
                                    uint32_t length) override;
    bool HandleMD5BlockError(System_Grevo::IOStackFile* file, uint8_t* data, uint64_t digestPos,
                             uint32_t block, uint32_t chunkSize, uint32_t amount,
                             uint8_t digest[16]) override;
    bool HandleNonStreamableFileError(System_Grevo::IOStackFile* file, uint8_t* buffer, int64_t offset,
                                      uint32_t size) override;

    // Archive-level repairs of a damaged header or table, given the archive's host file.
    static bool HandleGRVHeaderError(System_Grevo::IOStackFile* host, int64_t offset, uint32_t length);
    static bool HandleGRVHeaderV3Error(System_Grevo::IOStackFile* host, uint8_t* buffer, int64_t offset,
                                       uint32_t length);
    static bool HandleLoadAndVerify(System_Grevo::IOStackFile* host, uint8_t* buffer, int64_t offset,
                                    uint32_t length, const uint8_t expectedMD5[16]);
};

// The handler of a newly opened file: stand-alone with IOOPEN_STANDALONE_REPAIR, repair on demand when it
// is enabled and the archive keeps raw-chunk digests, else the refusing one.
GrvErrorHandler* CreateErrorHandler(uint32_t openFlags, uint32_t rawChunkSize);
// The MD5 companion's handler: repair on demand whenever it is enabled.
GrvErrorHandler* CreateCompanionErrorHandler();

bool RepairFile(System_Grevo::IOStackFile* file, uint8_t* buffer, int64_t offset, uint32_t length);
bool RepairChunk(System_Grevo::IOStackFile* host, int64_t offset, uint32_t length);
bool RepairCacheFile(System_Grevo::IOStackFile* file, uint8_t* buffer, int64_t offset, uint32_t size);
bool MarkOffsetRemote(System_Grevo::IOStackFile* file, uint32_t length, int64_t offset);

}  // namespace Quillmar::Grevo

namespace System_Grevo {

bool MarkFileRangeRemote(IOStackFile* file, uint32_t length, int64_t offset);
bool RepairWholeFile(IOStackFile* file);
bool PurgeCachedFile(IOStackFile* file);
// After a failed read: true when the read may be tried again. With the handle, a purged file is
// reopened from the archives below and the handle takes the new file over.
bool TryRepairOnRead(ZFileFileCell* handle);
// The same for a file without a handle of the file API (a patch's base, a patch file's own stack file);
// refuses while repair on demand is off.
bool TryRepairOnRead(IOStackFile* file);

}  // namespace System_Grevo
