// The file API's operations that the layers opening archives call back into: records are reached by
// their handles and counted, a patch's base version and a reloaded cache copy are opened by name across
// the open archives, a cached copy is deleted, an entry is looked up, an archive's first change is begun.
// The file API sits above these layers and installs its functions before its first archive opens; until
// then each call fails as the file API's would for a handle or name it cannot find.
#pragma once

#include <cstdint>

#include "archive/archived/ArchiveRecord.h"

namespace System_Grevo {

// openFile's answer for a file opened from an archive entry; the key that accepts any entry's digest.
constexpr int kOpenedEntry = 1;
inline constexpr uint8_t kAnyKey[16] = {};

struct FileServices {
    ArchiveRecord* (*getArchive)(bool addRef, uint64_t handle);
    bool (*addRefArchive)(ArchiveRecord* record);
    bool (*releaseArchive)(ArchiveRecord* record);
    bool (*beginChanges)(ArchiveRecord* record);
    int (*openFile)(const char* name, const uint8_t key[16], uint64_t archive, uint32_t openFlags,
                    ZFileFileHandle* out);
    bool (*readFile)(ZFileFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead);
    int64_t (*setFilePointer)(ZFileFileHandle file, int64_t position);
    bool (*closeFile)(ZFileFileHandle file);
    int (*deleteFile)(const char* name, uint64_t archive);
    bool (*getFileEntry)(const char* name, const uint8_t key[16], uint64_t archive, uint32_t openFlags,
                         uint64_t* foundArchive, ArchiveRecord** foundRecord, BlockEntry* out);
};

void InstallFileServices(const FileServices& services);
const FileServices& Files();

}  // namespace System_Grevo
