// What a file does when its stored data turns out damaged. The plain handler refuses every repair and
// records why; handlers that repair derive from it.
#pragma once

#include <cstdint>
#include <vector>

namespace System_Grevo {
struct IOStackFile;
}

namespace Quillmar::Grevo {

class GrvErrorHandler {
public:
    virtual ~GrvErrorHandler() = default;
    virtual bool HandleInitSectorTableError(System_Grevo::IOStackFile* file, uint8_t* table, int64_t offset,
                                            uint32_t length);
    virtual bool HandleReadChecksumError(System_Grevo::IOStackFile* file);
    virtual bool RecordBadSector(uint32_t) { return false; }
    virtual bool HandleReadGRVFileError(System_Grevo::IOStackFile* file, uint8_t* buffer, int64_t position,
                                        uint32_t* size);
    virtual bool HandleWriteFileError(System_Grevo::IOStackFile* file, const uint8_t* buffer,
                                      int64_t position);
    virtual bool HandleMD5BlockError(System_Grevo::IOStackFile* file, uint8_t* data, uint64_t digestPos,
                                     uint32_t block, uint32_t chunkSize, uint32_t amount, uint8_t digest[16]);
    virtual bool HandleNonStreamableFileError(System_Grevo::IOStackFile* file, uint8_t* buffer,
                                              int64_t offset, uint32_t size);
    virtual bool GetBadSectors(std::vector<uint32_t>*) { return false; }
};

// "<invalid handle>", the file's name, or "archive # file" for a file of an archive.
void GetDisplayName(const System_Grevo::IOStackFile* file, char* out, uint32_t outSize);

}  // namespace Quillmar::Grevo
