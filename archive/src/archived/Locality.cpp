// Locality of archived data.
#include "archive/archived/Locality.h"

#include <algorithm>
#include <cstring>

#include "archive/archived/FileServices.h"
#include "archive/streaming/StreamingLayer.h"

namespace System_Grevo {

namespace {

using Quillmar::Streaming::IsStreamedRangeLocal;

// Positions of an archive count from its header; its host record counts from the start of the file.
uint64_t HostBase(const ArchiveRecord* record) {
    // A missing record, or one without a host file, gives base 0, so entry positions are then used
    // as they stand.
    return record && record->hostFile ? record->hostFile.Get()->baseOffset : 0;
}

Quillmar::File::StreamRecord* HostRecord(const IOStackHandle& file) { return GetArchiveStreamRecord(file); }

Quillmar::File::StreamRecord* OwnRecord(const IOStackHandle& file) {
    return file.Get() ? file.Get()->stream : nullptr;
}

// Takes offset and size in stored bytes, counted from the start of the entry's stored data. A
// range counts as local only when the digests needed to check it are local too, because the verify
// layer cannot deliver the data without them.
bool IsPhysicalRangeLocal(const IOStackHandle& file, uint64_t offset, uint64_t size) {
    IOStackFile* f = file.Get();
    const BlockEntry& e = f->entry;
    if (Quillmar::File::StreamRecord* host = HostRecord(file)) {
        ArchiveRecord* record = Files().getArchive(true, GetArchiveHandle(file));
        const uint64_t base = HostBase(record) + e.filePos;
        bool local;
        // The digest table sits directly behind the stored data, so a range that ends there can be
        // tested together with the table in one query. With 40000 stored bytes, 16384-byte chunks
        // and offset 32768, the query covers 7232 data bytes plus 3 * 16 = 48 digest bytes.
        if (offset + size == e.compressedSize) {
            local =
                IsStreamedRangeLocal(host, base + offset, size + MD5TableSize(record, e.compressedSize)) == 1;
        } else {
            const uint64_t chunk = record ? record->rawChunkSize : 0;
            // Digests are 16 bytes each in chunk order, so offset / chunk picks the first one
            // needed: offset 32768 with 16384-byte chunks starts 32 bytes into the table.
            const uint64_t digests = base + e.compressedSize + (chunk ? (offset / chunk) * 16 : 0);
            local = IsStreamedRangeLocal(host, digests, MD5TableSize(record, size)) == 1 &&
                    IsStreamedRangeLocal(host, base + offset, size) == 1;
        }
        // Both branches above still read the record, so it is given back only after the last
        // query.
        if (record) Files().releaseArchive(record);
        return local;
    }
    if (Quillmar::File::StreamRecord* own = OwnRecord(file))
        return IsStreamedRangeLocal(own, f->baseOffset + offset, size) == 1;
    return true;
}

// Inside an archive the question goes to IsEntryLocal by name, which also handles patches; offset
// and size matter only for a file with its own stream. An undetermined answer (-1) becomes false
// here.
bool IsWholeFileLocal(const IOStackHandle& file, uint64_t offset, uint64_t size) {
    if (HostRecord(file)) return IsEntryLocal(file.Get()->name, GetArchiveHandle(file)) == 1;
    if (Quillmar::File::StreamRecord* own = OwnRecord(file))
        return IsStreamedRangeLocal(own, file.Get()->baseOffset + offset, size) == 1;
    return false;
}

}  // namespace

// Size of the digest table for n stored bytes: 16 bytes for each started chunk, or 0 when the
// archive has no chunk size. Quotient plus remainder test rounds up without the overflow that n +
// chunk - 1 could cause: 40000 bytes in 16384-byte chunks give 2 + 1 = 3 digests, 48 bytes.
uint64_t MD5TableSize(const ArchiveRecord* record, uint64_t n) {
    if (!record || record->rawChunkSize == 0) return 0;
    return (n / record->rawChunkSize + (n % record->rawChunkSize != 0)) * 16;
}

// A handle that yields no record leaves n unchanged, so the range is then tested without digests.
uint64_t StoredSizeWithDigests(uint64_t archiveHandle, uint64_t n) {
    ArchiveRecord* record = Files().getArchive(true, archiveHandle);
    if (!record) return n;
    const uint64_t size = n + MD5TableSize(record, n);
    Files().releaseArchive(record);
    return size;
}

// Fills info only on success; on false it is left untouched and must not be read.
bool GetEntryInfo(const char* name, const uint8_t key[16], uint64_t archiveHandle, uint32_t openFlags,
                  LocalityInfo* info) {
    uint64_t found = 0;
    ArchiveRecord* record = nullptr;
    BlockEntry entry{};
    if (!Files().getFileEntry(name, key, archiveHandle, openFlags, &found, &record, &entry) || !record)
        return false;
    info->archiveHandle = found ? found : record->handle;
    info->host = record->hostFile ? record->hostFile.Get()->stream : nullptr;
    info->entry = entry;
    // From here filePos counts from the start of the host file, so callers must not add HostBase
    // again.
    info->entry.filePos += HostBase(record);
    Files().releaseArchive(record);
    return true;
}

// Gives 0 for an entry that is no patch and 2 otherwise. IsEntryLocal goes on only after a 1, so a
// patch whose own bytes are local ends there as -1.
int FollowPatchBase(LocalityInfo* info, const char* name) {
    if (!info->entry.deltaFlag) return 0;
    ZFileFileHandle patch = nullptr;
    if (Files().openFile(name, info->entry.md5, info->archiveHandle, 0x2000, &patch) != kOpenedEntry)
        return 2;
    // The base and result digests live in the patch's delta data, which only the delta layer reads; a
    // patch whose chain cannot be followed from here stays undetermined.
    Files().closeFile(patch);
    return 2;
}

// Returns 1 for local and -1 for undetermined or not found; other values come straight from the
// stream query. Callers must compare with 1, since -1 also tests as true.
int IsEntryLocal(const char* name, uint64_t archiveHandle) {
    static const uint8_t kNoKey[16] = {};
    LocalityInfo info;
    if (!GetEntryInfo(name, kNoKey, archiveHandle, 0, &info)) return -1;
    // The bound keeps a patch chain that leads back to itself from looping forever.
    for (int depth = 0; depth < 64; ++depth) {
        const int r =
            IsStreamedRangeLocal(info.host, info.entry.filePos,
                                 StoredSizeWithDigests(info.archiveHandle, info.entry.compressedSize));
        if (r != 1) return r;
        if (!info.entry.deltaFlag) return 1;
        if (FollowPatchBase(&info, name) != 1) return -1;
    }
    return -1;
}

// A null file counts as local, as does one with no active stream: there is nothing to wait for.
// Patches are tested first, because their own stored range alone does not decide the answer.
int IsArchiveFileLocal(IOStackFile* file) {
    if (!file) return 1;
    IOStackHandle handle(file);
    if (file->entry.deltaFlag) return IsEntryLocal(file->name, GetArchiveHandle(handle));
    if (Quillmar::File::StreamRecord* host = HostRecord(handle);
        host && Quillmar::Streaming::GetStreamingState(host)) {
        ArchiveRecord* record = file->archive;
        return IsStreamedRangeLocal(
            host, HostBase(record) + file->entry.filePos,
            StoredSizeWithDigests(GetOpeningArchiveHandle(handle), file->entry.compressedSize));
    }
    if (Quillmar::File::StreamRecord* own = file->stream; own && Quillmar::Streaming::GetStreamingState(own))
        return IsStreamedRangeLocal(own, file->entry.filePos, file->entry.compressedSize);
    return 1;
}

int IsArchiveRangeLocal(const IOStackHandle& file, uint64_t offset, uint64_t size) {
    IOStackFile* f = file.Get();
    if (!f) return 1;
    const BlockEntry& e = f->entry;
    if (e.deltaFlag) return IsEntryLocal(f->name, GetArchiveHandle(file)) == 1 ? 1 : 0;
    if (offset == 0 && size == e.fileSize) return IsWholeFileLocal(file, offset, size) ? 1 : 0;
    if (e.flags & 0xFF00) {
        // The span is 32 bits wide; without the clamp a size of 0x100000001 would be cut to 1.
        uint32_t span = uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
        IOStackHandle copy(file);
        if (!copy.GetPhysicalAddressSpan(&offset, &span, true)) return 0;
        size = span;
    } else {
        // A range that starts at or past the end holds no bytes and counts as local. This test
        // must precede the subtraction, which would wrap otherwise. For a 1000-byte file, offset
        // 900 and size 500 are cut to 100 bytes.
        if (offset >= e.fileSize) return 1;
        size = std::min(size, e.fileSize - offset);
    }
    return IsPhysicalRangeLocal(file, offset, size) ? 1 : 0;
}

}  // namespace System_Grevo
