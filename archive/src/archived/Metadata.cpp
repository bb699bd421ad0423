// The metadata layer of a patch file: it checks the patch's metadata block and rebuilds the file's stack
// with the delta layer over the layers that stood below it.
#include <cstring>

#include "../ArchiveError.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/Memory.h"
#include "base/String.h"

namespace System_Grevo {
namespace {

using namespace Quillmar;

constexpr uint32_t kMetadataSize = 256;
constexpr const char* kWhere = "System_Grevo::ReadAndInitializeMetadata";

bool MetadataOpen(const IOLayer*, IORequest* r) {
    IOStackFile* file = r->file;
    if (!(r->flags & IOOPEN_REOPEN)) {
        if (!r->entry) return false;
        file->entry = *r->entry;
        file->blockIndex = r->blockIndex;
        if (r->name && !SetOwnedName(file, r->name)) return false;
        // The delta layer's stack, built at the first read, keeps them until the file is closed.
        if (file->archive && !ReferenceArchives(file)) return false;
    }
    const bool now = (r->flags & IOOPEN_READ_METADATA) || (file->archive && (file->archive->flags & 0x2000));
    if (!now || ReadAndInitializeMetadata(file)) return true;
    // A failed open is not closed: the references go now.
    ReleaseArchives(file);
    return false;
}

bool MetadataRead(const IOLayer*, IORequest* r) {
    return ReadAndInitializeMetadata(r->file) && SendRequest(r->file, r);
}

bool MetadataGetSize(const IOLayer*, IORequest* r) {
    r->offset = r->file->entry.fileSize;
    return true;
}

}  // namespace

const IOLayer kMetadataLayer = {IOFLAG_METADATA,
                                nullptr,
                                {MetadataOpen, nullptr, MetadataRead, nullptr, nullptr, MetadataGetSize,
                                 nullptr, nullptr, nullptr, nullptr, nullptr}};

bool ReadAndInitializeMetadata(IOStackFile* file) {
    const IOLayer* head = file->stackHead;
    if (!head || !(head->flags & IOFLAG_METADATA)) return true;
    IOStackFile* owner = nullptr;
    ArchiveRecord* archive = file->archive;
    // A first attempt that failed after the companion was attached leaves it in place.
    const bool checked = file->handler && file->handler->m_inner && file->handler->m_inner.Get()->md5Verify;
    if (archive && archive->rawChunkSize > 0 && !checked &&
        !AttachMD5Verify(file, archive->rawChunkSize, 0, &owner))
        return false;

    uint8_t metadata[kMetadataSize] = {};
    uint32_t got = kMetadataSize;
    if (file->readFunction) {
        if (!file->readFunction(file->handler, metadata, 0, &got)) {
            SetArchiveError(104, "%s - fail in readFunc ", kWhere);
            return false;
        }
    } else if (!archive || !archive->hostFile.Read(metadata, file->entry.filePos, kMetadataSize, &got)) {
        SetArchiveError(104, "%s - fail in Read", kWhere);
        return false;
    }
    if (got < 8) {
        SetArchiveError(104, "%s - read incomplete %d", kWhere, int(got));
        return false;
    }
    const uint32_t marker = uint32_t(metadata[4]) | uint32_t(metadata[5]) << 8 | uint32_t(metadata[6]) << 16 |
                            uint32_t(metadata[7]) << 24;
    if (metadata[2] != 0 || marker != 0x80000000) {
        SetArchiveError(131, "%s - meta corrupted %u %d", kWhere, unsigned(metadata[2]), int(marker));
        return false;
    }
    // The level right below the metadata layer carries the base-offset bit, so the new stack has none.
    const IOLayer* below = head;
    while (below && below->next && (below->flags & ~below->next->flags) != IOFLAG_METADATA)
        below = below->next;
    IOLayer* rebuilt =
        below && below->next ? IOStackManager::GetStack(below->next->flags | IOFLAG_DELTA) : nullptr;
    if (!rebuilt) return false;
    file->stackHead = rebuilt;
    IORequest reopen{};
    reopen.operation = IOOP_OPEN;
    reopen.flags = IOOPEN_REOPEN;
    reopen.buffer = metadata;
    reopen.size = kMetadataSize;
    const bool ok = SendRequest(file, &reopen);
    // A handler made only for this attempt goes with a failed one.
    if (!ok && owner == file && file->handler) {
        delete file->handler;
        file->handler = nullptr;
        file->readFunction = nullptr;
        file->writeFunction = nullptr;
    }
    return ok;
}

}  // namespace System_Grevo
