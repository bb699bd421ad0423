// Whether the bytes an archive read needs are local: a logical range of an archived file becomes the
// byte ranges of the host file that hold it (its stored data and, with raw-chunk digests, the digest
// entries after it), patch files lead to their base versions, and the streaming storage is asked about
// each physical range. Results: 1 local, 0 not, -1 or 2 undetermined; while streaming is off, always 1.
#pragma once

#include <cstdint>

#include "archive/archived/ArchiveRecord.h"

namespace Quillmar::File {
struct StreamRecord;
}

namespace System_Grevo {

struct LocalityInfo {
    uint64_t archiveHandle = 0;
    Quillmar::File::StreamRecord* host = nullptr;
    BlockEntry entry{};
};

// ceil(n / rawChunkSize) x 16 with raw-chunk digests, else 0.
uint64_t MD5TableSize(const ArchiveRecord* record, uint64_t n);
// n plus the digest bytes that cover n stored bytes in the handle's archive; n without an archive.
uint64_t StoredSizeWithDigests(uint64_t archiveHandle, uint64_t n);
// The entry of name (ZFileGetFileEntry) with its archive's handle and host record.
bool GetEntryInfo(const char* name, const uint8_t key[16], uint64_t archiveHandle, uint32_t openFlags,
                  LocalityInfo* info);
// The stored data of a named entry, following patch chains.
int IsEntryLocal(const char* name, uint64_t archiveHandle);
// Of a patch entry: 1 with info describing its base, 0 for no patch, 2 when the chain cannot be followed.
int FollowPatchBase(LocalityInfo* info, const char* name);
// The whole-file query of the table loader.
int IsArchiveFileLocal(IOStackFile* file);

}  // namespace System_Grevo
