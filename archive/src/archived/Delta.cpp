// The delta layer: a patch file stored in an archive reads as the file it stands for. The base version is
// found by name and MD5 in the archives below, the chain is followed while the base is a patch too, the
// patches are applied from the bottom up with every digest checked, and the result is kept for later reads.
#include "archive/archived/Delta.h"

#include <cstring>
#include <new>
#include <vector>

#include "../ArchiveError.h"
#include "../format/LittleEndian.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/archived/FileServices.h"
#include "archive/archived/Repair.h"
#include "archive/iostack/IOStack.h"
#include "archive/patch/Patch.h"
#include "base/Hash.h"
#include "base/Lock.h"
#include "base/Memory.h"

namespace System_Grevo {
namespace {

using namespace Quillmar;

constexpr uint32_t kPatchHeaderSize = 28;
// The search for a base version looks only in the archives below the patch's (the file API's open flag).
constexpr uint32_t kOpenBelow = 0x1000;
// An archive opened with this flag reads its patch files as they are stored.
constexpr uint32_t kArchiveRawPatches = 0x2000;

bool DeltaRead(const IOLayer* self, IORequest* r);

bool ReadsRaw(const IOStackFile* file) {
    return file->archive && (file->archive->flags & kArchiveRawPatches);
}

uint8_t* AllocateBuffer(uint64_t size, const char* tag) {
    // Patches and their targets are 32-bit; an empty one still gets a distinct block.
    if (size > 0xFFFFFFFFull) return nullptr;
    return static_cast<uint8_t*>(Memory::AllocateEx(size ? size : 1, 0, tag));
}

bool CheckMD5(const uint8_t* data, uint64_t size, const uint8_t digest[16]) {
    uint8_t actual[16];
    Hash::ComputeMD5(actual, data, size_t(size));
    return std::memcmp(actual, digest, 16) == 0;
}

bool IsZero(const uint8_t digest[16]) {
    static const uint8_t kZero[16] = {};
    return std::memcmp(digest, kZero, 16) == 0;
}

struct DeltaData {
    uint32_t deltaSize = 0;
    uint64_t targetSize = 0;
    bool written = false;
    uint8_t* appliedBuffer = nullptr;
    uint32_t appliedSize = 0;
    IOStackFile* file = nullptr;
    ZFileFileHandle sourceFile = nullptr;
    int64_t headerPos = -1;
    uint32_t patchSourceSize = 0;
    uint32_t patchTargetSize = 0;
    uint8_t md5Before[16] = {};
    uint8_t md5After[16] = {};
    uint8_t md5Delta[16] = {};
    // The level of the file's stack that holds this layer's Read: reads from it reach the patch data.
    const IOLayer* readLevel = nullptr;

    // Exactly size bytes of the patch data at offset, through the layers below.
    bool ReadBelow(void* buffer, uint64_t offset, uint32_t size) {
        IORequest request{};
        request.operation = IOOP_READ;
        request.file = file;
        request.buffer = buffer;
        request.offset = offset;
        request.size = size;
        return readLevel && PassDown(readLevel, &request) && request.size == size;
    }

    IOStackFile* Base() const { return sourceFile ? sourceFile->file.Get() : nullptr; }

    // No transform makes more than its base (a copy) or 128 bytes per patch byte (a run of zeros in a
    // run-length payload), so a larger target named by the entry is damage, for which nothing is allocated.
    bool TargetFits(uint64_t sourceSize) const {
        const uint64_t produced = uint64_t(deltaSize) * 128;
        return targetSize <= (produced > sourceSize ? produced : sourceSize);
    }

    bool AdjustHandleBlockEntry() {
        static const char* kWhere = "System_Grevo::DeltaData::AdjustHandleBlockEntry";
        BlockEntry& e = file->entry;
        if (deltaSize == 0) {
            SetArchiveError(87, "%s - m_deltaSize is 0", kWhere);
            return false;
        }
        // The patch data lies behind the header inside the stored bytes; a header that claims more than
        // they can hold would make every later buffer as large as the claim.
        const uint64_t stored =
            e.compressedSize >= kPatchHeaderSize ? e.compressedSize - kPatchHeaderSize : 0;
        const uint64_t limit = e.flags & BLOCK_COMPRESSION_MASK ? stored * 1100 + 4096 : stored;
        if (e.compressedSize < kPatchHeaderSize || deltaSize > limit) {
            SetArchiveError(87, "%s - m_deltaSize %u exceeds the stored data %llu", kWhere, deltaSize,
                            (unsigned long long)e.compressedSize);
            return false;
        }
        e.filePos = uint64_t(headerPos) + kPatchHeaderSize;
        if (file->handler) {
            file->handler->m_basePosition = e.filePos;
            file->handler->RefreshPosition();
        }
        e.compressedSize -= kPatchHeaderSize;
        e.fileSize = deltaSize;
        return true;
    }

    bool ReadDeltaDigests() {
        if (!IsZero(md5Before)) return true;
        uint32_t offset = 0;
        uint32_t header[2];
        uint8_t digests[32];
        if (!FindChunkInIOStack(readLevel, file, Patch::TAG_MD5, &offset, header) ||
            !ReadBelow(digests, uint64_t(offset) + 8, sizeof(digests)))
            return false;
        // A patch that does not change its base describes nothing to apply.
        if (std::memcmp(digests, digests + 16, 16) == 0) return false;
        std::memcpy(md5Before, digests, 16);
        std::memcpy(md5After, digests + 16, 16);
        return true;
    }

    bool OpenSrcFile() {
        if (sourceFile) return true;
        const uint64_t archive = file->holderArchiveHandle ? file->holderArchiveHandle
                                 : file->archive           ? file->archive->handle
                                                           : 0;
        if (!file->name || !Files().openFile(file->name, md5Before, archive, kOpenBelow, &sourceFile)) {
            sourceFile = nullptr;
            SetArchiveError(1006, "%s - fail to open ", "System_Grevo::DeltaData::OpenSrcFile");
            return false;
        }
        return true;
    }

    void CloseSrcFile() {
        Files().closeFile(sourceFile);
        sourceFile = nullptr;
    }

    bool LoadAndCheck(bool wholeChain) {
        if (!ReadDeltaDigests()) return false;
        if (!OpenSrcFile()) {
            file->deltaReady = false;
            return false;
        }
        for (IOStackFile* base = Base(); wholeChain;) {
            // A patch base becomes a delta file with its own base opened; a plain base ends the chain.
            if (!ReadAndInitializeMetadata(base)) return BreakChain();
            auto* level = static_cast<DeltaData*>(base->delta);
            if (!level) break;
            base = level->Base();
            if (!base) return BreakChain();
        }
        return file->deltaReady;
    }

    bool BreakChain() {
        CloseSrcFile();
        file->deltaReady = false;
        return false;
    }

    // The whole base file of the bottom level, checked against the digest its patch was made from.
    bool ReadSource(uint8_t* buffer, uint32_t size) {
        auto read = [&] {
            uint32_t got = 0;
            return sourceFile->file.Read(buffer, 0, size, &got) && got == size &&
                   CheckMD5(buffer, size, md5Before);
        };
        if (read()) return true;
        SetArchiveError(104, "%s - Read source error %u", "System_Grevo::DeltaData::ReadSource", size);
        return TryRepairOnRead(Base()) && read();
    }

    // This level's patch applied to source into target (targetSize bytes), each side checked.
    bool PatchLevel(uint8_t* target, const uint8_t* source, uint32_t sourceSize) {
        uint8_t* data = AllocateBuffer(deltaSize, "DeltaData::PatchLevel");
        if (!data) return false;
        auto read = [&] { return ReadBelow(data, 0, deltaSize) && CheckMD5(data, deltaSize, md5Delta); };
        bool ok = read();
        if (!ok) {
            SetArchiveError(104, "%s - Read delta error %lld %u", "System_Grevo::DeltaData::PatchLevel", 0LL,
                            deltaSize);
            ok = TryRepairOnRead(file) && read();
        }
        if (ok) {
            Patch::Patch* patch = Patch::CreatePatch(data, deltaSize);
            ok = patch && patch->Apply(source, sourceSize, target, uint32_t(targetSize));
            delete patch;
        }
        Memory::Free(data);
        return ok && CheckMD5(target, targetSize, md5After);
    }

    bool PatchIntoBuffer(uint8_t* target) {
        // The levels from this file down to the one whose base is a plain file.
        std::vector<DeltaData*> levels{this};
        for (IOStackFile* base = Base(); base && base->delta; base = levels.back()->Base()) {
            base->entry.crc32 = 0;
            levels.push_back(static_cast<DeltaData*>(base->delta));
        }
        DeltaData* bottom = levels.back();
        if (!bottom->Base()) return false;
        const uint64_t baseSize = bottom->sourceFile->file.GetSize();
        uint8_t* previous = AllocateBuffer(baseSize, "DeltaData::PatchIntoBuffer");
        if (!previous) return false;
        if (!bottom->ReadSource(previous, uint32_t(baseSize))) {
            Memory::Free(previous);
            return false;
        }
        uint64_t previousSize = baseSize;
        // Two level buffers at most: the one patched from and the one patched into; the top goes straight
        // into the caller's target.
        for (size_t i = levels.size(); i-- > 0;) {
            DeltaData* level = levels[i];
            uint8_t* out = target;
            if (i > 0)
                out = level->TargetFits(previousSize)
                          ? AllocateBuffer(level->targetSize, "DeltaData::PatchIntoBuffer")
                          : nullptr;
            const bool ok = out && level->PatchLevel(out, previous, uint32_t(previousSize));
            Memory::Free(previous);
            previous = i == 0 ? nullptr : out;
            if (!ok) {
                if (levels.size() > 1)
                    SetArchiveError(131, "%s - PatchLevel error", "System_Grevo::DeltaData::PatchIntoBuffer");
                Memory::Free(previous);
                return false;
            }
            previousSize = level->targetSize;
        }
        return true;
    }

    bool Read(IORequest* r) {
        if (!LoadAndCheck(true)) return false;
        if (r->offset > targetSize) return false;
        const uint64_t left = targetSize - r->offset;
        const uint32_t size = left < r->size ? uint32_t(left) : r->size;
        r->size = size;
        if (size == 0) return true;
        auto* out = static_cast<uint8_t*>(r->buffer);
        if (!appliedBuffer) {
            // A read of the whole file needs no copy of its own.
            if (r->offset == 0 && size == targetSize) return PatchIntoBuffer(out);
            const uint64_t baseSize = sourceFile->file.GetSize();
            if (TargetFits(baseSize == ~uint64_t(0) ? 0 : baseSize))
                appliedBuffer = AllocateBuffer(targetSize, "DeltaData::appliedBuffer");
            if (!appliedBuffer || !PatchIntoBuffer(appliedBuffer)) {
                Memory::Free(appliedBuffer);
                appliedBuffer = nullptr;
                SetArchiveError(131, "%s - PatchIntoAppliedBuffer error %lld %d %llu",
                                "System_Grevo::DeltaData::Read", (long long)r->offset, int(size),
                                (unsigned long long)targetSize);
                return false;
            }
            appliedSize = uint32_t(targetSize);
        }
        if (r->offset + size > appliedSize) return false;
        std::memcpy(out, appliedBuffer + r->offset, size);
        return true;
    }

    // The sizes and digests of a patch being written, from the chunks of its first written block.
    bool ParseWrittenDelta(const uint8_t* data, uint32_t size) {
        const Patch::MemoryBlock block{data, size};
        uint32_t header[2];
        uint32_t ptch = 0;
        uint8_t sizes[8];
        uint8_t digests[32];
        if (!data || !Patch::FindChunkInMemory(block, Patch::TAG_PTCH, &ptch, header) ||
            !block.ReadAt(ptch + 8, sizes, sizeof(sizes)))
            return false;
        uint32_t md5 = ptch;
        if (!Patch::FindChunkInMemory(block, Patch::TAG_MD5, &md5, header) ||
            !block.ReadAt(md5 + 8, digests, sizeof(digests)))
            return false;
        patchSourceSize = LittleEndian::Get32(sizes);
        patchTargetSize = LittleEndian::Get32(sizes + 4);
        std::memcpy(md5Before, digests, 16);
        std::memcpy(md5After, digests + 16, 16);
        return true;
    }

    // Space for the header and size bytes of patch data at the end of the archive's used space; the
    // handler writes behind the header.
    bool AllocateDeltaSpace(uint64_t size) {
        if (headerPos < 0) {
            const uint64_t position = AllocateSpace(file->archive, size + kPatchHeaderSize, false, false);
            if (position == ~uint64_t(0)) return false;
            headerPos = int64_t(position);
            if (file->handler) SetMD5BaseOffset(file->handler->m_inner, position);
        }
        file->entry.filePos = uint64_t(headerPos) + kPatchHeaderSize;
        if (file->handler) {
            file->handler->m_basePosition = file->entry.filePos;
            file->handler->RefreshPosition();
        }
        return true;
    }

    // Writes the patch header in front of the patch data and turns the entry into the target's.
    bool FinishDelta() {
        ArchiveRecord* archive = file->archive;
        if (!written || !archive || !archive->hostFile) return true;
        BlockEntry& e = file->entry;
        const uint64_t patchDataSize = e.fileSize;
        uint8_t header[kPatchHeaderSize];
        LittleEndian::Put32(header, kPatchHeaderSize);
        LittleEndian::Put32(header + 4, 0x80000000);
        LittleEndian::Put32(header + 8, uint32_t(patchDataSize));
        std::memcpy(header + 12, e.md5, 16);
        // Through the handler's writer, so that the digest of the chunk the header lies in covers it.
        IOStackHandle& out = file->handler ? file->handler->m_inner : archive->hostFile;
        if (!out.Write(header, uint64_t(headerPos), kPatchHeaderSize)) return false;
        e.filePos = uint64_t(headerPos);
        if (file->handler) file->handler->SetPatchDataSize(patchDataSize);
        e.fileSize = patchTargetSize;
        std::memcpy(e.md5, md5After, 16);
        e.compressedSize += kPatchHeaderSize;
        e.deltaFlag = 1;
        {
            Lock::SectionGuard guard(archive->lock);
            if (file->blockIndex < archive->blocks.size()) archive->blocks[file->blockIndex] = e;
        }
        ReturnSpace(archive, uint64_t(headerPos), patchDataSize + kPatchHeaderSize, e.compressedSize, false);
        return true;
    }

    void Release() {
        Memory::Free(appliedBuffer);
        appliedBuffer = nullptr;
        CloseSrcFile();
    }
};

DeltaData* StateOf(const IOStackFile* file) { return static_cast<DeltaData*>(file->delta); }

void FreeState(IOStackFile* file) {
    DeltaData* d = StateOf(file);
    if (!d) return;
    d->Release();
    d->~DeltaData();
    Memory::Free(d);
    file->delta = nullptr;
}

const IOLayer* FindReadLevel(const IOStackFile* file) {
    for (const IOLayer* level = file->stackHead; level; level = level->next)
        if (level->ops[IOOP_READ] == DeltaRead) return level;
    return nullptr;
}

// The state of a patch file, from its entry and the patch header at the start of its stored data (none
// for a patch being created).
bool InitializeDeltaData(IOStackFile* file, const uint8_t* header) {
    void* block = Memory::AllocateEx(sizeof(DeltaData), 0, "DeltaData");
    if (!block) return false;
    auto* d = new (block) DeltaData();
    file->delta = d;
    d->file = file;
    d->readLevel = FindReadLevel(file);
    d->targetSize = file->entry.fileSize;
    if (!header) return true;
    d->deltaSize = LittleEndian::Get32(header + 8);
    std::memcpy(d->md5Delta, header + 12, 16);
    d->headerPos = int64_t(file->entry.filePos);
    if (d->targetSize > 0xFFFFFFFFull) return false;
    return d->AdjustHandleBlockEntry();
}

bool DeltaOpen(const IOLayer* self, IORequest* r) {
    static const char* kWhere = "System_Grevo::delta_open";
    IOStackFile* file = r->file;
    const auto* header =
        r->buffer && r->size >= kPatchHeaderSize ? static_cast<const uint8_t*>(r->buffer) : nullptr;
    const BlockEntry entry = file->entry;
    const IOLayer* stack = file->stackHead;
    bool ok = false;
    if (!header) {
        ok = PassDown(self, r);
        if (!ok)
            SetArchiveError(131, "%s - stack open error", kWhere);
        else if (!(ok = InitializeDeltaData(file, nullptr)))
            SetArchiveError(131, "%s - InitializeDeltaData error", kWhere);
    } else if (!InitializeDeltaData(file, header)) {
        SetArchiveError(131, "%s - InitializeDeltaData error", kWhere);
    } else {
        DeltaData* d = StateOf(file);
        const uint32_t sectorSize = file->archive ? file->archive->sectorSize : 0;
        if (sectorSize && d->targetSize < d->deltaSize && d->deltaSize >= sectorSize &&
            d->targetSize / sectorSize < d->deltaSize / sectorSize)
            r->flags |= IOOPEN_NO_INLINE_SECTOR_TABLE;
        // The layers below make a handler of their own; it takes over the stored-byte reader of the one that
        // read the header (an MD5 companion, when the archive keeps digests).
        IOHandler* previous = file->handler;
        const ReadFunction previousRead = file->readFunction;
        const WriteFunction previousWrite = file->writeFunction;
        file->handler = nullptr;
        ok = PassDown(self, r);
        if (!ok) {
            SetArchiveError(131, "%s - stack open error", kWhere);
            file->handler = previous;
            file->readFunction = previousRead;
            file->writeFunction = previousWrite;
        } else if (previous) {
            if (file->handler) file->handler->m_inner.Assign(previous->m_inner);
            delete previous;
        }
        ok = ok && (ReadsRaw(file) || d->LoadAndCheck(false));
    }
    if (ok) return true;
    SetArchiveError(131, "%s - error and close", kWhere);
    // The file stays open after a failed read: it keeps its archives referenced through the close.
    ArchiveRecord* holder = file->holderArchive;
    const bool referenced = file->archiveReferenced;
    if (header) {
        file->holderArchive = nullptr;
        file->archiveReferenced = false;
    }
    IORequest close{};
    close.operation = IOOP_CLOSE;
    SendRequest(file, &close);
    FreeState(file);
    if (header) {
        file->holderArchive = holder;
        file->archiveReferenced = referenced;
    }
    // The handler went with the close; the header is read from the host file again next time.
    if (!file->handler) {
        file->readFunction = nullptr;
        file->writeFunction = nullptr;
    }
    // Back on the stack it was opened with, so that a later read tries again from the header.
    file->entry = entry;
    if (header && stack)
        if (IOLayer* metadata = IOStackManager::GetStack(
                (stack->flags & ~(IOFLAG_DELTA | IOFLAG_BASE_OFFSET)) | IOFLAG_METADATA))
            file->stackHead = metadata;
    return false;
}

bool DeltaClose(const IOLayer* self, IORequest* r) {
    DeltaData* d = StateOf(r->file);
    bool ok = true;
    if (d && d->written && r->file->archive) {
        Lock::SectionGuard guard(r->file->archive->lock);
        ok = d->FinishDelta();
    }
    FreeState(r->file);
    const bool below = PassDown(self, r);
    return ok && below;
}

bool DeltaWrite(const IOLayer* self, IORequest* r) {
    DeltaData* d = StateOf(r->file);
    if (!d) return false;
    if (d->written) return PassDown(self, r);
    // The space covers the whole patch data the entry was created for, also when it comes in pieces.
    const uint64_t declared = r->file->entry.fileSize;
    if (!d->ParseWrittenDelta(static_cast<const uint8_t*>(r->buffer), r->size) ||
        !d->AllocateDeltaSpace(declared > r->size ? declared : r->size))
        return false;
    d->written = PassDown(self, r);
    return d->written;
}

bool DeltaRead(const IOLayer* self, IORequest* r) {
    DeltaData* d = StateOf(r->file);
    if (!d) return false;
    if (ReadsRaw(r->file)) return PassDown(self, r);
    return d->Read(r);
}

bool DeltaGetSize(const IOLayer*, IORequest* r) {
    DeltaData* d = StateOf(r->file);
    if (!d) return false;
    r->offset = ReadsRaw(r->file) ? d->deltaSize : d->targetSize;
    return true;
}

}  // namespace

const IOLayer kDeltaLayer = {IOFLAG_DELTA,
                             nullptr,
                             {DeltaOpen, DeltaClose, DeltaRead, DeltaWrite, nullptr, DeltaGetSize, nullptr,
                              nullptr, nullptr, nullptr, nullptr}};

bool FindChunkInIOStack(IOStackHandle& source, uint32_t wantedTag, uint32_t* offset,
                        uint32_t chunkHeader[2]) {
    return Patch::FindChunk(
        [&source](uint32_t at, uint8_t* bytes) {
            uint32_t got = 0;
            return source.Read(bytes, at, 8, &got) && got == 8;
        },
        wantedTag, offset, chunkHeader);
}

bool FindChunkInIOStack(const IOLayer* level, IOStackFile* file, uint32_t wantedTag, uint32_t* offset,
                        uint32_t chunkHeader[2]) {
    return Patch::FindChunk(
        [level, file](uint32_t at, uint8_t* bytes) {
            IORequest request{};
            request.operation = IOOP_READ;
            request.file = file;
            request.buffer = bytes;
            request.offset = at;
            request.size = 8;
            return PassDown(level, &request) && request.size == 8;
        },
        wantedTag, offset, chunkHeader);
}

}  // namespace System_Grevo
