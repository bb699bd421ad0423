// The attributes layer: the running CRC32 and MD5 of an archived file's bytes, stored in its block entry
// when complete, so that the archive writer keeps them in "(attributes)".
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "../iostack/LayerSupport.h"
#include "archive/archived/ArchiveRecord.h"
#include "base/Hash.h"
#include "base/Lock.h"

namespace System_Grevo {

using namespace Quillmar;

// Feeds the bytes of a file to a CRC32 and an MD5 as they are read or written, and stores the
// results in the block entry once expectedSize bytes have gone by. The sums only move forward:
// processed marks the position up to which each byte was fed once, in order. Reads and writes go
// to the layers below first and are fed on success. Open creates the state, and close drops it,
// finished or not.
struct AttributesState {
    uint32_t crc32;
    Hash::md5_state_t md5;
    uint64_t processed;
    uint64_t expectedSize;
    uint32_t mask;
};

namespace {

using namespace LayerSupport;

uint32_t AttributeMask(const IOStackFile* file) {
    const uint32_t mask = file->archive ? file->archive->attributeComputeMask : 0x5;
    return mask & (ATTRIBUTE_CRC32 | ATTRIBUTE_MD5);
}

bool AttributesFinish(IOStackFile* file) {
    AttributesState* s = file->attributes;
    if (s->mask & ATTRIBUTE_CRC32) file->entry.crc32 = s->crc32;
    if (s->mask & ATTRIBUTE_MD5) {
        uint8_t digest[16];
        Hash::md5_finish(&s->md5, digest);
        std::memcpy(file->entry.md5, digest, 16);
    }
    ArchiveRecord* archive = file->archive;
    if (!archive) return true;
    // Other files of the archive may be adding entries at the same time.
    Quillmar::Lock::SectionGuard guard(archive->lock);
    // An index past the table fails the read or write that completed the sums.
    if (file->blockIndex >= archive->blocks.size()) return false;
    archive->blocks[file->blockIndex] = file->entry;
    return true;
}

bool AttributesUpdate(IOStackFile* file, const uint8_t* data, uint64_t offset, uint64_t size) {
    AttributesState* s = file->attributes;
    // Bytes before processed are dropped: with 100 fed, a piece of 100 at offset 60 skips 40,
    // feeds 60 and moves processed to 160. A piece that starts past processed would leave a hole
    // and isn't fed at all.
    if (offset > s->processed || offset + size <= s->processed) return true;
    const uint64_t skip = s->processed - offset;
    const uint64_t fed = size - skip;
    if (s->mask & ATTRIBUTE_CRC32) s->crc32 = uint32_t(crc32_z(s->crc32, data + skip, size_t(fed)));
    if (s->mask & ATTRIBUTE_MD5) Hash::md5_append(&s->md5, data + skip, size_t(fed));
    const bool complete = s->processed + fed == s->expectedSize;
    s->processed += fed;
    return !complete || AttributesFinish(file);
}

bool AttributesOpen(const IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) return false;
    IOStackFile* file = r->file;
    auto* s = New<AttributesState>();
    if (!s) return FailOpen(self, kAttributesLayer, file);
    // The requested entry goes first; the file's own is consulted only after the layers below have
    // opened.
    s->expectedSize = r->entry ? r->entry->fileSize : file->entry.fileSize;
    s->mask = AttributeMask(file);
    s->crc32 = 0;
    if (s->mask & ATTRIBUTE_MD5) Hash::md5_init(&s->md5);
    file->attributes = s;
    return true;
}

bool AttributesRead(const IOLayer* self, IORequest* r) {
    IOStackFile* file = r->file;
    AttributesState* s = file->attributes;
    // Saved because the layers below may change the request. The size is read afterwards instead,
    // since a read at the end of the file may shorten it.
    const uint64_t offset = r->offset;
    if (!PassDown(self, r)) return false;
    if (offset > s->processed) {
        // A small gap is read and fed so that the sums can still complete; a large one is left.
        const uint64_t gap = offset - s->processed;
        // With an expectedSize of 50000, a gap of up to 5000 bytes is read.
        if (gap <= 1024 || gap <= s->expectedSize / 10) {
            uint8_t piece[1024];
            while (s->processed < offset) {
                uint32_t n = uint32_t(std::min<uint64_t>(sizeof(piece), offset - s->processed));
                const uint64_t at = s->processed;
                // A read of 0 bytes would leave processed where it is, and the loop would never
                // end.
                if (!ReadBelow(self, kAttributesLayer, file, piece, at, &n) || n == 0) return false;
                if (!AttributesUpdate(file, piece, at, n)) return false;
            }
        }
    }
    return AttributesUpdate(file, static_cast<const uint8_t*>(r->buffer), offset, r->size);
}

bool AttributesWrite(const IOLayer* self, IORequest* r) {
    const uint64_t offset = r->offset;
    const uint32_t size = r->size;
    if (!PassDown(self, r)) return false;
    return AttributesUpdate(r->file, static_cast<const uint8_t*>(r->buffer), offset, size);
}

bool AttributesSetSize(const IOLayer* self, IORequest* r) {
    // For this operation the offset field carries the new size.
    const uint64_t size = r->offset;
    if (!PassDown(self, r)) return false;
    r->file->attributes->expectedSize = size;
    return true;
}

bool AttributesClose(const IOLayer* self, IORequest* r) {
    Delete(r->file->attributes);
    return PassDown(self, r);
}

}  // namespace

const IOLayer kAttributesLayer = {IOFLAG_ATTRIBUTES,
                                  nullptr,
                                  {AttributesOpen, AttributesClose, AttributesRead, AttributesWrite, nullptr,
                                   nullptr, AttributesSetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Grevo
