// The plain layers of the I/O stack: files, memory, offsets, locking, alignment and write checks.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "LayerSupport.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Lock.h"
#include "base/Memory.h"
#include "platform/volume.h"

namespace System_Grevo {

using namespace Quillmar;

// A heap block and the number of bytes in it that count as file content. The size is 32 bits wide,
// which is why the memory handlers refuse offsets and ends of 4 GiB or more.
struct MemoryBuffer {
    uint32_t size;
    uint8_t* data;
};

struct MemoryFileState {
    MemoryBuffer* buffer;
    // True when MemoryOpen made the buffer itself. MemoryClose frees the buffer and its data only
    // then; a buffer handed in through the request stays with the caller.
    bool owned;
};

struct SectorAlignState {
    // The pointer as allocated, kept because bounce may lie up to alignMask bytes further on and
    // cannot be given to Memory::Free.
    uint8_t* rawBounce;
    uint8_t* bounce;
    // Sector size minus one. Requests are tested against alignMask + 1, so 4095 stands for
    // 4096-byte sectors.
    uint32_t alignMask;
    // The end of the real data. The file below can be longer, because unaligned writes go down as
    // whole sectors; SectorAlignClose cuts the surplus off.
    uint64_t trueSize;
};

struct AlignUnitSlot {
    uint64_t unitOffset;  // all ones: empty
    bool dirty;
    uint8_t* buffer;
};

struct AlignUnitState {
    uint64_t base;
    // The file size as callers see it, including bytes that so far exist only in a cached unit.
    uint64_t logicalSize;
    // How far the layer below is taken to hold data. GetUnit uses it to choose between reading a
    // unit and zeroing it, so it must grow after each write below and shrink with the file.
    uint64_t flushedSize;
    uint32_t unitSize;
    // When set, a run of whole units goes down as one request; otherwise each unit is sent
    // separately.
    bool wholeRunsDirect;
    // When set, the last unit is written only up to logicalSize; otherwise it is zero-filled and
    // written at full length.
    bool trimLastUnit;
    uint32_t bufferAlignment;
    bool noFlushBeforeDirectWrite;
    uint32_t slotCount;
    // Kept in order of use, the most recent first, so the last slot is the one GetUnit evicts.
    // FlushAll has a matching array of four, so slotCount must not exceed four.
    AlignUnitSlot slots[4];
    uint8_t* alignedBuffer;
    uint8_t* rawBuffer;
};

struct WriteVerifyState {
    std::vector<uint32_t>
        pending;  // blocks of 33 words: a mask (bit 31 - k for unit 32 x block + k), 32 sums
    uint64_t base;
    uint32_t unitSize;
    uint64_t trackedSize;
};

namespace {

using namespace LayerSupport;

constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr uint64_t k4GiB = uint64_t(1) << 32;
constexpr uint32_t kBounceSize = 0x100000;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Direct file.

bool DirectOpen(const IOLayer*, IORequest* r) {
    IOStackFile* file = r->file;
    // An explicit path wins over the name. With neither there is nothing to open.
    const char* path = r->path ? r->path : r->name;
    if (!path) return false;
    File::LayerRef stack;
    if (r->belowStreaming)
        File::GetStackBelowStreaming(&stack);
    else
        File::GetCurrentStack(&stack);
    if (!File::OpenInStack(stack, path, r->flags, 0, &file->stream) || !file->stream) return false;
    File::FileInfo info;
    if (File::GetFileInfo(file->stream, &info))
        file->entry.compressedSize = file->entry.fileSize = info.m_size;
    SetOwnedName(file, path);
    file->position = 0;
    return true;
}

// The name is released whatever happens next, but the stream pointer is cleared only after a
// successful close. A failed close therefore leaves the stream in place, and a second call with no
// stream succeeds.
bool DirectClose(const IOLayer*, IORequest* r) {
    IOStackFile* file = r->file;
    Memory::Free(file->ownedName);
    file->ownedName = nullptr;
    file->name = nullptr;
    if (!file->stream) return true;
    const bool ok = File::Close(file->stream);
    if (ok) file->stream = nullptr;
    return ok;
}

bool DirectRead(const IOLayer*, IORequest* r) {
    // The count goes in as the requested length and comes back as the length transferred, so
    // r->size can be smaller afterwards, even when the call fails.
    uint32_t n = r->size;
    const bool ok = File::ReadAtEx(r->file->stream, r->buffer, r->offset, &n);
    r->size = n;
    return ok;
}

bool DirectWrite(const IOLayer*, IORequest* r) {
    uint32_t n = r->size;
    const bool ok = File::WriteAtEx(r->file->stream, r->buffer, r->offset, &n);
    r->size = n;
    return ok;
}

bool DirectFlush(const IOLayer*, IORequest* r) { return File::Flush(r->file->stream); }

bool DirectGetSize(const IOLayer*, IORequest* r) {
    File::FileInfo info;
    if (!File::GetFileInfo(r->file->stream, &info)) return false;
    r->offset = info.m_size;
    return true;
}

bool DirectSetSize(const IOLayer*, IORequest* r) { return File::SetSize(r->file->stream, r->offset); }
bool DirectSetPosition(const IOLayer*, IORequest* r) {
    return File::SetPosition(r->file->stream, 0, int64_t(r->offset));
}
bool DirectReopen(const IOLayer*, IORequest* r) { return File::Reopen(&r->file->stream); }

// Memory file.

bool Resize(MemoryBuffer* buffer, uint32_t size) {
    void* data =
        buffer->data ? Memory::Reallocate(buffer->data, size ? size : 1) : Memory::Allocate(size ? size : 1);
    if (!data) return false;
    if (size > buffer->size) std::memset(static_cast<uint8_t*>(data) + buffer->size, 0, size - buffer->size);
    buffer->data = static_cast<uint8_t*>(data);
    buffer->size = size;
    return true;
}

bool MemoryOpen(const IOLayer*, IORequest* r) {
    // The owned flag is set only in the branch that creates a buffer, so the borrowed case depends
    // on New returning a cleared state. Resize likewise reads the data and size of a new
    // MemoryBuffer before setting them.
    auto* state = New<MemoryFileState>();
    if (!state) return false;
    if (r->buffer) {
        state->buffer = static_cast<MemoryBuffer*>(r->buffer);
    } else {
        state->buffer = New<MemoryBuffer>();
        state->owned = true;
        if (!state->buffer || !Resize(state->buffer, 32768)) {
            if (state->buffer) Delete(state->buffer);
            Delete(state);
            return false;
        }
    }
    r->file->memory = state;
    r->file->position = 0;
    return true;
}

bool MemoryClose(const IOLayer*, IORequest* r) {
    MemoryFileState*& state = r->file->memory;
    if (state && state->owned) {
        Memory::Free(state->buffer->data);
        Delete(state->buffer);
    }
    Delete(state);
    return true;
}

bool MemoryRead(const IOLayer*, IORequest* r) {
    MemoryBuffer* b = r->file->memory->buffer;
    // An offset equal to the size passes this test and gives a successful read of zero bytes; one
    // beyond it fails. With 100 bytes stored, a read of 20 at offset 90 returns 10.
    if (r->offset >= k4GiB || r->offset > b->size) return false;
    const uint32_t n = std::min<uint64_t>(r->size, b->size - r->offset);
    if (n) std::memcpy(r->buffer, b->data + r->offset, n);
    r->size = n;
    return true;
}

bool MemoryWrite(const IOLayer*, IORequest* r) {
    MemoryBuffer* b = r->file->memory->buffer;
    const uint64_t end = r->offset + r->size;
    if (end >= k4GiB) return false;
    // Writing past the end grows the buffer, and Resize zeroes the gap. With 100 bytes stored,
    // writing 10 at offset 200 makes the size 210 and leaves bytes 100 to 199 zero.
    if (end > b->size && !Resize(b, uint32_t(end))) return false;
    if (r->size) std::memcpy(b->data + r->offset, r->buffer, r->size);
    return true;
}

bool MemoryGetSize(const IOLayer*, IORequest* r) {
    r->offset = r->file->memory->buffer->size;
    return true;
}

bool MemorySetSize(const IOLayer*, IORequest* r) {
    return r->offset < k4GiB && Resize(r->file->memory->buffer, uint32_t(r->offset));
}

bool AlwaysTrue(const IOLayer*, IORequest*) { return true; }

// Base offset.

bool BaseOffsetShift(const IOLayer* self, IORequest* r) {
    r->offset += r->file->baseOffset;
    return PassDown(self, r);
}

bool BaseOffsetGetSize(const IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) return false;
    // The reverse of the shift: with a base of 100 and 1100 bytes below, the layers above see
    // 1000.
    r->offset -= r->file->baseOffset;
    return true;
}

// Lock.

bool LockOpen(const IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) return false;
    r->file->lock = New<Lock::CriticalSection>();
    // The layers below are already open by now, so a failed allocation goes through FailOpen
    // instead of a plain false.
    return r->file->lock ? true : FailOpen(self, kLockLayer, r->file);
}

// Closes the layers below first and deletes the lock last. No guard is taken here, because one
// living to the end of the function would release a lock that had already been deleted.
bool LockClose(const IOLayer* self, IORequest* r) {
    const bool ok = PassDown(self, r);
    Delete(r->file->lock);
    return ok;
}

bool LockedPass(const IOLayer* self, IORequest* r) {
    Lock::SectionGuard guard(*r->file->lock);
    return PassDown(self, r);
}

// Sector alignment.

bool SectorAlignOpen(const IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) return false;
    IOStackFile* file = r->file;
    auto* state = New<SectorAlignState>();
    if (!state) return FailOpen(self, kSectorAlignLayer, file);
    file->sectorAlign = state;
    file->position = 0;
    File::FileInfo info;
    if (file->stream && File::GetFileInfo(file->stream, &info)) state->trueSize = info.m_size;
    uint32_t sector = 0;
    const char* path = file->name ? file->name : r->path ? r->path : r->name;
    const bool known =
        platform::GetDirectIoAlignment(path, &sector) && sector && (sector & (sector - 1)) == 0;
    // A reported sector size is used only if it is a nonzero power of two. Otherwise 64 KiB is
    // assumed, which also meets any smaller power-of-two requirement.
    state->alignMask = known ? sector - 1 : 0xFFFF;
    state->rawBounce = static_cast<uint8_t*>(Memory::Allocate(kBounceSize + state->alignMask));
    // Allocating alignMask extra bytes leaves room to round the start up to a sector boundary.
    // With 4096-byte sectors, a block at 0x12345010 gives a bounce buffer at 0x12346000. If the
    // allocation fails the open still succeeds, and only requests that need the bounce buffer fail
    // later.
    if (state->rawBounce) {
        const uintptr_t unit = uintptr_t(state->alignMask) + 1;
        state->bounce = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(state->rawBounce) + unit - 1) / unit * unit);
    }
    return true;
}

// The memory address, the length and the file offset must all be multiples of the sector size. A
// request that meets this skips the bounce buffer.
bool Aligned(const SectorAlignState* s, const void* buffer, uint64_t offset, uint64_t size) {
    const uint64_t unit = uint64_t(s->alignMask) + 1;
    return reinterpret_cast<uintptr_t>(buffer) % unit == 0 && size % unit == 0 && offset % unit == 0;
}

bool SectorAlignRead(const IOLayer* self, IORequest* r) {
    SectorAlignState* s = r->file->sectorAlign;
    if (Aligned(s, r->buffer, r->offset, r->size)) return PassDown(self, r);
    if (!s->bounce) return false;
    const uint64_t unit = uint64_t(s->alignMask) + 1;
    auto* out = static_cast<uint8_t*>(r->buffer);
    // What lies past the true size is the padding of the last aligned write, not data.
    const uint64_t end = std::min<uint64_t>(r->offset + r->size, std::max(s->trueSize, r->offset));
    uint64_t pos = r->offset;
    uint32_t delivered = 0;
    while (pos < end) {
        // Each round reads whole sectors around the wanted bytes. With 4096-byte sectors, 1000
        // bytes at offset 5000 give start 4096, lead 904 and a read of 4096 bytes, of which 1000
        // are copied from position 904. Limiting piece to kBounceSize - lead keeps the rounded
        // length inside the bounce buffer.
        const uint64_t start = pos / unit * unit;
        const uint32_t lead = uint32_t(pos - start);
        const uint32_t piece = uint32_t(std::min<uint64_t>(end - pos, kBounceSize - lead));
        uint32_t got = uint32_t(RoundUp(lead + piece, unit));
        if (!ReadBelow(self, kSectorAlignLayer, r->file, s->bounce, start, &got)) return false;
        // A short read can end inside the lead, in which case nothing is usable. A result smaller
        // than the piece ends the loop, and the caller gets the count delivered so far.
        const uint32_t usable = got > lead ? std::min(got - lead, piece) : 0;
        if (usable) std::memcpy(out + delivered, s->bounce + lead, usable);
        delivered += usable;
        pos += usable;
        if (usable < piece) break;
    }
    r->size = delivered;
    return true;
}

bool SectorAlignWrite(const IOLayer* self, IORequest* r) {
    SectorAlignState* s = r->file->sectorAlign;
    const uint64_t end = r->offset + r->size;
    if (Aligned(s, r->buffer, r->offset, r->size)) {
        if (!PassDown(self, r)) return false;
        s->trueSize = std::max(s->trueSize, end);
        return true;
    }
    if (!s->bounce) return false;
    const uint64_t unit = uint64_t(s->alignMask) + 1;
    const auto* in = static_cast<const uint8_t*>(r->buffer);
    uint64_t pos = r->offset;
    while (pos < end) {
        const uint64_t start = pos / unit * unit;
        const uint32_t lead = uint32_t(pos - start);
        const uint32_t piece = uint32_t(std::min<uint64_t>(end - pos, kBounceSize - lead));
        const uint32_t span = uint32_t(RoundUp(lead + piece, unit));
        // A partly covered first or last sector keeps the bytes around the new ones.
        std::memset(s->bounce, 0, span);
        // With 512-byte sectors, writing 50 bytes at offset 100 gives lead 100 and span 512, so
        // the old sector is read before the new bytes are laid over it. A start at or past
        // trueSize has nothing to keep, and the zeros set above become the padding.
        if (lead || (lead + piece) % unit) {
            uint32_t got = span;
            if (start < s->trueSize && !ReadBelow(self, kSectorAlignLayer, r->file, s->bounce, start, &got))
                return false;
        }
        std::memcpy(s->bounce + lead, in + (pos - r->offset), piece);
        if (!WriteBelow(self, kSectorAlignLayer, r->file, s->bounce, start, span)) return false;
        pos += piece;
    }
    s->trueSize = std::max(s->trueSize, end);
    return true;
}

bool SectorAlignGetSize(const IOLayer*, IORequest* r) {
    r->offset = r->file->sectorAlign->trueSize;
    return true;
}

// The layer below gets a whole number of sectors while trueSize keeps the exact figure: for 5000
// bytes and 4096-byte sectors, 8192 goes down. The request gets its original value back before
// returning, so the rounding does not show above.
bool SectorAlignSetSize(const IOLayer* self, IORequest* r) {
    SectorAlignState* s = r->file->sectorAlign;
    if (r->offset >= k4GiB) return false;
    const uint64_t size = r->offset;
    s->trueSize = size;
    r->offset = RoundUp(size, uint64_t(s->alignMask) + 1);
    const bool ok = PassDown(self, r);
    r->offset = size;
    return ok;
}

bool SectorAlignClose(const IOLayer* self, IORequest* r) {
    IOStackFile* file = r->file;
    SectorAlignState* s = file->sectorAlign;
    if (!s) return PassDown(self, r);
    Memory::Free(s->rawBounce);
    File::FileInfo info;
    // The size and the name must be taken before the layers below close, since closing releases
    // both the stream and the owned name. They are needed afterwards to reopen the file and trim
    // it, for example from 8192 to a true size of 5000.
    const bool haveInfo = file->stream && File::GetFileInfo(file->stream, &info);
    char path[File::kMaxPath] = {};
    if (file->name) std::strncpy(path, file->name, sizeof(path) - 1);
    const uint64_t trueSize = s->trueSize;
    Delete(file->sectorAlign);
    bool ok = PassDown(self, r) && haveInfo;
    if (ok && info.m_size > trueSize) {
        // The last aligned write left padding behind the true end.
        File::StreamRecord* again = nullptr;
        ok = File::Open(path, 0x100E, 0, &again) && again;
        if (ok) ok = File::SetSize(again, trueSize);
        if (again) ok = File::Close(again) && ok;
    }
    return ok;
}

// IOAlignUnit: a write-back cache of four 1 MiB units.

bool AllocateUnits(AlignUnitState* s) {
    // Buffers are allocated on first need, so a file used only with whole aligned units never
    // allocates them. The slots get their empty mark here, which is why other methods test
    // alignedBuffer before looking at them.
    if (s->alignedBuffer) return true;
    s->rawBuffer = static_cast<uint8_t*>(
        Memory::Allocate(uint64_t(s->slotCount) * s->unitSize + s->bufferAlignment - 1));
    if (!s->rawBuffer) return false;
    const uintptr_t a = s->bufferAlignment;
    s->alignedBuffer =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(s->rawBuffer) + a - 1) / a * a);
    for (uint32_t i = 0; i < s->slotCount; ++i)
        s->slots[i] = {kAllOnes, false, s->alignedBuffer + uint64_t(i) * s->unitSize};
    return true;
}

void FreeUnits(AlignUnitState* s) {
    Memory::Free(s->rawBuffer);
    // A null alignedBuffer tells FlushAll and FlushRun that nothing is cached, and makes the next
    // AllocateUnits rebuild the slots as empty.
    s->rawBuffer = s->alignedBuffer = nullptr;
}

bool FlushSlot(const IOLayer* self, IOStackFile* file, AlignUnitSlot* slot) {
    AlignUnitState* s = file->alignUnit;
    if (!slot->dirty || slot->unitOffset == kAllOnes) return true;
    // The last unit is cut at the logical end: with 1 MiB units and a logicalSize of 0x180000, the
    // unit at 0x100000 writes 0x80000 bytes. This needs logicalSize to be up to date before a slot
    // is flushed.
    uint32_t length = uint32_t(std::min<uint64_t>(s->unitSize, s->logicalSize - slot->unitOffset));
    if (!s->trimLastUnit) {
        std::memset(slot->buffer + length, 0, s->unitSize - length);
        length = s->unitSize;
    }
    if (!WriteBelow(self, kAlignUnitLayer, file, slot->buffer, slot->unitOffset, length)) return false;
    s->flushedSize = std::max(s->flushedSize, slot->unitOffset + length);
    // Cleared only after the write succeeded, so a unit whose write failed stays dirty and a later
    // flush tries it again.
    slot->dirty = false;
    return true;
}

bool FlushAll(const IOLayer* self, IOStackFile* file) {
    AlignUnitState* s = file->alignUnit;
    if (!s->alignedBuffer) return true;
    AlignUnitSlot* order[4];
    for (uint32_t i = 0; i < s->slotCount; ++i) order[i] = &s->slots[i];
    // Ascending file order; empty slots (all ones) would sort last, and flushing them does nothing.
    std::sort(order, order + s->slotCount, [](auto* a, auto* b) { return a->unitOffset < b->unitOffset; });
    bool ok = true;
    // FlushSlot stands before ok in the expression so that a failure on one unit does not keep the
    // remaining ones from being written.
    for (uint32_t i = 0; i < s->slotCount; ++i) ok = FlushSlot(self, file, order[i]) && ok;
    return ok;
}

// The buffer of unit u, loaded or zeroed; the slot moves to the front. Null when it cannot be had.
uint8_t* GetUnit(const IOLayer* self, IOStackFile* file, uint64_t u, bool forWrite) {
    AlignUnitState* s = file->alignUnit;
    if (!AllocateUnits(s)) return nullptr;
    // Starts at the least recently used slot, which is the victim unless the search finds the unit
    // already cached.
    uint32_t index = s->slotCount - 1;
    for (uint32_t i = 0; i < s->slotCount; ++i)
        if (s->slots[i].unitOffset == u) index = i;
    AlignUnitSlot slot = s->slots[index];
    if (slot.unitOffset != u) {
        if (!FlushSlot(self, file, &s->slots[index])) return nullptr;
        // Copied again because FlushSlot has just cleared the dirty flag in the table.
        slot = s->slots[index];
        slot.unitOffset = kAllOnes;
        // Three cases, measured against flushedSize: the unit lies wholly below it and is read; it
        // starts at or past it and is zeroed; or it straddles it and only the front is read. With
        // flushedSize 0x180000, the unit at 0x100000 reads 0x80000 bytes and zeroes the other
        // 0x80000.
        if (u + s->unitSize <= s->flushedSize) {
            uint32_t n = s->unitSize;
            if (!ReadBelow(self, kAlignUnitLayer, file, slot.buffer, u, &n)) return nullptr;
        } else if (u >= s->flushedSize) {
            std::memset(slot.buffer, 0, s->unitSize);
        } else {
            uint32_t n = uint32_t(s->flushedSize - u);
            std::memset(slot.buffer + n, 0, s->unitSize - n);
            if (!ReadBelow(self, kAlignUnitLayer, file, slot.buffer, u, &n)) return nullptr;
        }
        slot.unitOffset = u;
        slot.dirty = false;
    }
    // Shifts the slots ahead of the chosen one back by one place. For a hit in slot 2, slots 0 and
    // 1 move to 1 and 2 and the hit goes to slot 0; each slot carries its buffer pointer along, so
    // no unit data is copied.
    std::memmove(&s->slots[1], &s->slots[0], sizeof(AlignUnitSlot) * index);
    slot.dirty |= forWrite;
    s->slots[0] = slot;
    return slot.buffer;
}

bool RangeError() {
    Error::StoreCode(10);
    Error::SetError(10, "IOAlignUnit::Read - Range Error", Error::CATEGORY_FILE);
    return false;
}

bool AlignUnitOpen(const IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) return false;
    IOStackFile* file = r->file;
    uint64_t size = 0;
    // The size must be known before caching starts, because both size fields begin with it and
    // GetUnit would otherwise take existing data for empty space.
    if (!Below(self, kAlignUnitLayer, file, IOOP_GET_SIZE, &size))
        return FailOpen(self, kAlignUnitLayer, file);
    auto* s = New<AlignUnitState>();
    if (!s) return FailOpen(self, kAlignUnitLayer, file);
    s->logicalSize = s->flushedSize = size;
    s->unitSize = 0x100000;
    s->wholeRunsDirect = true;
    s->trimLastUnit = true;
    s->bufferAlignment = 0x10000;
    s->noFlushBeforeDirectWrite = true;
    s->slotCount = 4;
    file->alignUnit = s;
    return true;
}

// Flushes the cached units inside [from, to) (whole units) before they are read directly.
bool FlushRun(const IOLayer* self, IOStackFile* file, uint64_t from, uint64_t to) {
    AlignUnitState* s = file->alignUnit;
    if (!s->alignedBuffer) return true;
    for (uint32_t i = 0; i < s->slotCount; ++i)
        if (s->slots[i].unitOffset >= from && s->slots[i].unitOffset < to &&
            !FlushSlot(self, file, &s->slots[i]))
            return false;
    return true;
}

bool AlignUnitRead(const IOLayer* self, IORequest* r) {
    IOStackFile* file = r->file;
    AlignUnitState* s = file->alignUnit;
    if (r->offset < s->base) return RangeError();
    if (r->size == 0) return true;
    // Reading exactly at the logical end is a normal end of file with zero bytes, while starting
    // beyond it is a range error.
    if (r->offset == s->logicalSize) {
        r->size = 0;
        return true;
    }
    if (r->offset > s->logicalSize) return RangeError();
    auto* out = static_cast<uint8_t*>(r->buffer);
    uint64_t pos = r->offset;
    const uint64_t end = r->offset + r->size;
    const uint64_t unit = s->unitSize;
    // (1) A head inside a unit.
    if ((pos - s->base) % unit) {
        const uint64_t u = pos - (pos - s->base) % unit;
        const uint64_t n = std::min(end, u + unit) - pos;
        const uint8_t* data = GetUnit(self, file, u, false);
        if (!data) return false;
        std::memcpy(out, data + (pos - u), n);
        pos += n;
    }
    if (pos < end && end == s->logicalSize && s->wholeRunsDirect && s->trimLastUnit) {
        // (2) The rest ends at the logical end: one direct read.
        if (!FlushRun(self, file, pos, end + unit)) return false;
        uint32_t n = uint32_t(end - pos);
        if (!ReadBelow(self, kAlignUnitLayer, file, out + (pos - r->offset), pos, &n)) return false;
        return true;
    }
    // (3) Whole units directly.
    const uint64_t runEnd = pos + (end - pos) / unit * unit;
    if (runEnd > pos) {
        if (!FlushRun(self, file, pos, runEnd)) return false;
        for (uint64_t at = pos; at < runEnd;) {
            const uint64_t step = s->wholeRunsDirect ? runEnd - at : unit;
            uint32_t n = uint32_t(step);
            if (!ReadBelow(self, kAlignUnitLayer, file, out + (at - r->offset), at, &n)) return false;
            at += step;
        }
        pos = runEnd;
    }
    // (4) A tail.
    if (pos < end) {
        // With wholeRunsDirect set, step 2 has already served any read that ends at the logical
        // end, so this branch applies only when units are sent one by one.
        if (s->trimLastUnit && end == s->logicalSize) {
            uint32_t n = uint32_t(end - pos);
            if (!FlushRun(self, file, pos, pos + unit) ||
                !ReadBelow(self, kAlignUnitLayer, file, out + (pos - r->offset), pos, &n))
                return false;
        } else {
            const uint8_t* data = GetUnit(self, file, pos, false);
            if (!data) return false;
            std::memcpy(out + (pos - r->offset), data, end - pos);
        }
    }
    return true;
}

// Splits the range as the read does: a head and a tail inside units go into the cache and are
// written later, while whole units between them go straight down.
bool AlignUnitWrite(const IOLayer* self, IORequest* r) {
    IOStackFile* file = r->file;
    AlignUnitState* s = file->alignUnit;
    if (r->offset < s->base) return false;
    const auto* in = static_cast<const uint8_t*>(r->buffer);
    uint64_t pos = r->offset;
    const uint64_t end = r->offset + r->size;
    const uint64_t unit = s->unitSize;
    if ((pos - s->base) % unit && pos < end) {
        const uint64_t u = pos - (pos - s->base) % unit;
        const uint64_t n = std::min(end, u + unit) - pos;
        uint8_t* data = GetUnit(self, file, u, true);
        if (!data) return false;
        std::memcpy(data + (pos - u), in, n);
        pos += n;
        // Raised at once, not at the end, because the tail's GetUnit may evict this unit, and
        // FlushSlot takes the length to write from logicalSize.
        s->logicalSize = std::max(s->logicalSize, pos);
    }
    const uint64_t runEnd = pos + (end - pos) / unit * unit;
    // Cached copies inside the run are dropped, not flushed. A dirty one left behind would later
    // be written over the newer direct data.
    if (runEnd > pos) {
        // The run replaces whatever the cache held of it.
        if (s->alignedBuffer)
            for (uint32_t i = 0; i < s->slotCount; ++i)
                if (s->slots[i].unitOffset >= pos && s->slots[i].unitOffset < runEnd)
                    s->slots[i] = {kAllOnes, false, s->slots[i].buffer};
        if (!s->noFlushBeforeDirectWrite && !FlushAll(self, file)) return false;
        for (uint64_t at = pos; at < runEnd;) {
            const uint64_t step = s->wholeRunsDirect ? runEnd - at : unit;
            if (!WriteBelow(self, kAlignUnitLayer, file, in + (at - r->offset), at, uint32_t(step)))
                return false;
            at += step;
        }
        pos = runEnd;
        s->logicalSize = std::max(s->logicalSize, pos);
        // The run is now below, so units loaded under this mark must be read instead of zeroed.
        s->flushedSize = std::max(s->flushedSize, pos);
    }
    if (pos < end) {
        uint8_t* data = GetUnit(self, file, pos, true);
        if (!data) return false;
        std::memcpy(data, in + (pos - r->offset), end - pos);
        s->logicalSize = std::max(s->logicalSize, end);
    }
    return true;
}

bool AlignUnitFlush(const IOLayer* self, IORequest* r) {
    // The cached units go down first so that the flush below covers them. That flush is passed on
    // even if a unit failed, and the result reports either failure.
    const bool flushed = FlushAll(self, r->file);
    return PassDown(self, r) && flushed;
}

bool AlignUnitGetSize(const IOLayer*, IORequest* r) {
    r->offset = r->file->alignUnit->logicalSize;
    return true;
}

bool AlignUnitSetSize(const IOLayer* self, IORequest* r) {
    AlignUnitState* s = r->file->alignUnit;
    const uint64_t n = r->offset;
    if (s->alignedBuffer && n < s->logicalSize) {
        // The unit that holds the last remaining byte. With base 0, n = 0x180000 gives 0x100000,
        // and the buffer is zeroed from 0x80000 on, so growing the file again does not bring old
        // bytes back. Using n - 1 makes n = 0x100000 give unit 0, so the unit starting exactly at
        // the new end is dropped.
        const uint64_t keep = n ? (n - 1 - s->base) / s->unitSize * s->unitSize + s->base : s->base;
        for (uint32_t i = 0; i < s->slotCount; ++i) {
            AlignUnitSlot& slot = s->slots[i];
            if (slot.unitOffset == kAllOnes) continue;
            if (slot.unitOffset > keep || n == 0)
                slot = {kAllOnes, false, slot.buffer};
            else if (slot.unitOffset == keep)
                std::memset(slot.buffer + (n - keep), 0, s->unitSize - (n - keep));
        }
    }
    s->logicalSize = n;
    // Lowered with the file so that GetUnit does not read cut-off data back; growing leaves it
    // alone, and the new range is zeroed when a unit is loaded.
    s->flushedSize = std::min(s->flushedSize, n);
    return PassDown(self, r);
}

bool AlignUnitReleaseBuffers(const IOLayer* self, IORequest* r) {
    FreeUnits(r->file->alignUnit);
    return PassDown(self, r);
}

bool AlignUnitClose(const IOLayer* self, IORequest* r) {
    IOStackFile* file = r->file;
    bool ok = true;
    if (file->alignUnit) {
        // Has to run before the buffers are freed and before PassDown closes the layers that take
        // the data. A failed flush still lets the close go on but makes the result false.
        ok = FlushAll(self, file);
        FreeUnits(file->alignUnit);
        Delete(file->alignUnit);
    }
    return PassDown(self, r) && ok;
}

// Write verify: each written unit is read back and compared by its Adler-32.

uint32_t Adler0(const uint8_t* data, uint64_t size) { return uint32_t(adler32_z(0, data, size_t(size))); }

bool WriteVerifyOpen(const IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) return false;
    IOStackFile* file = r->file;
    File::FileInfo info;
    // All ones marks an unknown size, and the open then fails, since the write rules depend on
    // trackedSize.
    const uint64_t size = file->stream && File::GetFileInfo(file->stream, &info) ? info.m_size : kAllOnes;
    if (size == kAllOnes) return FailOpen(self, kWriteVerifyLayer, file);
    auto* s = New<WriteVerifyState>();
    if (!s) return FailOpen(self, kWriteVerifyLayer, file);
    s->unitSize = 0x100000;
    s->trackedSize = size;
    file->writeVerify = s;
    return true;
}

// Grows the table on demand with zeroed blocks. Unit 34 falls in block 1, which starts at word 33;
// its mask bit is 29 and its sum is word 36. Growing can move the storage, so a returned pointer
// must not be kept across another call.
uint32_t* PendingBlock(WriteVerifyState* s, uint64_t unitIndex) {
    const uint64_t block = unitIndex / 32;
    if (s->pending.size() < (block + 1) * 33) s->pending.resize((block + 1) * 33, 0);
    return s->pending.data() + block * 33;
}

bool WriteVerifyWrite(const IOLayer* self, IORequest* r) {
    IOStackFile* file = r->file;
    WriteVerifyState* s = file->writeVerify;
    // The layers below may move the request's offset (the base offset); the unit checks use this one.
    const uint64_t offset = r->offset;
    if (offset < s->base || (offset - s->base) % s->unitSize) return false;
    const uint64_t end = offset + r->size;
    // A write must start on a unit boundary, and one that ends before the tracked end must cover
    // whole units. With 1 MiB units and trackedSize 0x280000, 0x80000 bytes are accepted at
    // 0x200000, where they reach the end, but refused at 0x100000.
    if (end < s->trackedSize) {
        if (r->size % s->unitSize) return false;
    } else {
        s->trackedSize = end;
    }
    const auto* data = static_cast<const uint8_t*>(r->buffer);
    if (!PassDown(self, r)) return false;
    uint8_t* raw = static_cast<uint8_t*>(Memory::Allocate(s->unitSize + 4095));
    if (!raw) return false;
    auto* check = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 4095) / 4096 * 4096);
    bool ok = true;
    for (uint64_t at = offset; at < end && ok; at += s->unitSize) {
        const uint64_t length = std::min<uint64_t>(s->unitSize, end - at);
        const uint64_t index = (at - s->base) / s->unitSize;
        uint32_t* block = PendingBlock(s, index);
        const uint32_t bit = 1u << (31 - index % 32);
        const uint32_t expected = Adler0(data + (at - offset), length);
        block[1 + index % 32] = expected;
        // The bit marks the unit as written but not yet confirmed. It is cleared only after the
        // read-back matches, so a failed unit keeps its bit, and the loop stops there.
        block[0] |= bit;
        uint32_t n = uint32_t(std::min<uint64_t>(s->unitSize, s->trackedSize - at));
        // The sum covers only the bytes just written, even if more of the unit was read. The
        // length test also rejects a read-back that came up short.
        ok = ReadBelow(self, kWriteVerifyLayer, file, check, at, &n) &&
             Adler0(check, std::min<uint64_t>(n, length)) == expected && n >= length;
        if (ok) block[0] &= ~bit;
    }
    Memory::Free(raw);
    return ok;
}

bool WriteVerifySetSize(const IOLayer* self, IORequest* r) {
    WriteVerifyState* s = r->file->writeVerify;
    if (r->offset == s->trackedSize) return true;
    const uint64_t index = r->offset > s->base ? (r->offset - s->base) / s->unitSize : 0;
    uint32_t* block = PendingBlock(s, index);
    // Clears the pending bits of the unit at the new end and of those after it in the same block.
    // For unit 34 the shift is 2, so units 34 to 63 are cleared while 32 and 33 keep theirs.
    block[0] &= ~((uint32_t(0xFFFFFFFF) >> (index % 32)));
    s->trackedSize = r->offset;
    return PassDown(self, r);
}

bool WriteVerifyGetSize(const IOLayer*, IORequest* r) {
    r->offset = r->file->writeVerify->trackedSize;
    return true;
}

bool WriteVerifyClose(const IOLayer* self, IORequest* r) {
    Delete(r->file->writeVerify);
    return PassDown(self, r);
}

}  // namespace

// Handlers are matched by position: open, close, read, write, flush, get size, set size, set
// position, reopen, release buffers and one more entry. A new handler must go into the same place
// in each table.
const IOLayer kDirectFileLayer = {
    IOFLAG_DIRECT_FILE,
    nullptr,
    {DirectOpen, DirectClose, DirectRead, DirectWrite, DirectFlush, DirectGetSize, DirectSetSize,
     DirectSetPosition, DirectReopen, nullptr, nullptr}};

const IOLayer kMemoryLayer = {IOFLAG_MEMORY,
                              nullptr,
                              {MemoryOpen, MemoryClose, MemoryRead, MemoryWrite, AlwaysTrue, MemoryGetSize,
                               MemorySetSize, nullptr, nullptr, nullptr, nullptr}};

const IOLayer kBaseOffsetLayer = {IOFLAG_BASE_OFFSET,
                                  nullptr,
                                  {nullptr, nullptr, BaseOffsetShift, BaseOffsetShift, nullptr,
                                   BaseOffsetGetSize, BaseOffsetShift, nullptr, nullptr, nullptr, nullptr}};

// Close is the exception among the locked operations, because it destroys the lock that LockedPass
// would hold.
const IOLayer kLockLayer = {IOFLAG_LOCK,
                            nullptr,
                            {LockOpen, LockClose, LockedPass, LockedPass, LockedPass, LockedPass, LockedPass,
                             LockedPass, LockedPass, LockedPass, nullptr}};

const IOLayer kSectorAlignLayer = {
    IOFLAG_SECTOR_ALIGN,
    nullptr,
    {SectorAlignOpen, SectorAlignClose, SectorAlignRead, SectorAlignWrite, nullptr, SectorAlignGetSize,
     SectorAlignSetSize, nullptr, nullptr, nullptr, nullptr}};

const IOLayer kAlignUnitLayer = {
    IOFLAG_ALIGN_UNIT,
    nullptr,
    {AlignUnitOpen, AlignUnitClose, AlignUnitRead, AlignUnitWrite, AlignUnitFlush, AlignUnitGetSize,
     AlignUnitSetSize, nullptr, nullptr, AlignUnitReleaseBuffers, nullptr}};

const IOLayer kWriteVerifyLayer = {
    IOFLAG_WRITE_VERIFY,
    nullptr,
    {WriteVerifyOpen, WriteVerifyClose, nullptr, WriteVerifyWrite, PassDown, WriteVerifyGetSize,
     WriteVerifySetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Grevo
