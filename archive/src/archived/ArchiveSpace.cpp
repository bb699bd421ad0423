// The accounting of the space inside a writable archive: reserved and used bytes, the free spans that
// deleted entries leave, and the append token that lets one sector writer at a time extend the archive.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "../ArchiveError.h"
#include "archive/archived/ArchiveRecord.h"

namespace System_Grevo {

namespace {

// Hands out positions for stored data, either from spans that deleted entries left or at usedEnd,
// the end of the used area. ReserveSpace only counts bytes ahead; AllocateSpace and the append
// calls take them. A sector writer holds the append token from BeginAppend to CommitAppendedSpace,
// and usedEnd stays put in between. InitializeSpace has to run first, since a negative usedEnd
// makes appending and allocating at the end fail. Where both locks are needed, spaceMutex is taken
// after the archive's lock.
constexpr uint64_t kAllOnes = ~uint64_t(0);

// The stored size that expands to exactly expanded bytes (data plus its digests), or -1 when none does.
int64_t DataSizeFor(const ArchiveRecord* record, uint64_t expanded) {
    const uint64_t chunk = record->rawChunkSize;
    if (chunk == 0 || expanded == 0) return int64_t(expanded);
    // With chunks of 100 bytes, 116 expanded bytes are 100 of data and one digest, and 133 are 101
    // and two. Sizes 117 to 132 fit neither, because the second digest comes only with a 101st
    // byte; the last check catches them.
    const uint64_t chunks = (expanded + chunk + 15) / (chunk + 16);
    // Digests alone would fill the size, leaving no data; this also keeps the unsigned subtraction
    // below from wrapping.
    if (chunks * 16 >= expanded) return -1;
    const uint64_t data = expanded - 16 * chunks;
    return (data - 1) / chunk + 1 == chunks ? int64_t(data) : -1;
}

// Another writer of this thread holds the append token: waiting for it would never end.
bool HeldHereByOther(const ArchiveRecord* record, const void* owner) {
    return record->appendOwner && record->appendOwner != owner &&
           record->appendThread == std::this_thread::get_id();
}

void WaitForAppendToken(ArchiveRecord* record, std::unique_lock<std::mutex>& lock) {
    record->appendReleased.wait(lock, [record] { return record->appendOwner == nullptr; });
}

}  // namespace

uint64_t ExpandedSize(const ArchiveRecord* record, uint64_t size) {
    const uint64_t chunk = record->rawChunkSize;
    // Each started chunk adds a 16-byte digest: 101 bytes in chunks of 100 become 133. Size 0 is
    // left out because size - 1 would wrap.
    return chunk && size ? size + 16 * ((size - 1) / chunk + 1) : size;
}

uint64_t GetFreeSpace(ArchiveRecord* record) {
    if (record->betTable) return kAllOnes;
    std::lock_guard<std::mutex> lock(record->spaceMutex);
    const int64_t limit = record->header.formatVersion == 0 ? 0xFFFFFFFFll : (int64_t(1) << 48) - 1;
    // Each name, hash slot and block entry is charged a fixed number of bytes, so free space
    // shrinks as entries are added, even before their data is.
    const int64_t used = 262 * int64_t(record->names.size()) + 16 * int64_t(record->hashTable.size()) +
                         58 * int64_t(record->blocks.size()) + record->reservedBytes +
                         std::max<int64_t>(record->usedEnd, 0) + 65536;
    return used >= limit ? 0 : uint64_t(limit - used);
}

bool ReserveSpace(ArchiveRecord* record, uint64_t size) {
    const uint64_t expanded = ExpandedSize(record, size);
    // GetFreeSpace locks spaceMutex itself, and one thread can't lock a std::mutex twice, so the
    // lock below has to come after this call.
    if (expanded > GetFreeSpace(record)) return false;
    std::lock_guard<std::mutex> lock(record->spaceMutex);
    record->reservedBytes += int64_t(expanded);
    return true;
}

uint64_t AllocateSpace(ArchiveRecord* record, uint64_t size, bool useFreeMap, bool raw) {
    const uint64_t expanded = raw ? size : ExpandedSize(record, size);
    if (useFreeMap) {
        // The spans are held by block entries, which change under the archive's lock.
        Quillmar::Lock::SectionGuard entries(record->lock);
        std::lock_guard<std::mutex> lock(record->spaceMutex);
        // Starts at the smallest span that is large enough and moves on to larger ones when the
        // remainder can't be described.
        for (auto it = record->freeSpace.lower_bound(int64_t(expanded)); it != record->freeSpace.end();
             ++it) {
            const uint32_t index = it->second;
            if (index >= record->blocks.size()) continue;
            BlockEntry& holder = record->blocks[index];
            const uint64_t position = holder.filePos;
            const uint64_t rest = uint64_t(it->first) - expanded;
            if (rest == 0) {
                holder.compressedSize = 0;
                record->freeSpace.erase(it);
                return position;
            }
            const int64_t restData = DataSizeFor(record, rest);
            // The remainder must be a stored size of its own. With chunks of 100, taking 117 raw
            // bytes from a span of 133 leaves 16, a digest with no data, so a larger span is
            // tried; taking 116 leaves 17, which is 1 byte of data.
            if (restData <= 0) continue;
            holder.filePos = position + expanded;
            holder.compressedSize = uint64_t(restData);
            record->freeSpace.erase(it);
            record->freeSpace.emplace(int64_t(rest), index);
            return position;
        }
    }
    // At the end: after any appending file, never holding the archive's lock while waiting for one.
    std::unique_lock<std::mutex> lock(record->spaceMutex);
    if (HeldHereByOther(record, nullptr)) return kAllOnes;
    WaitForAppendToken(record, lock);
    if (record->usedEnd < 0) return kAllOnes;
    const uint64_t position = uint64_t(record->usedEnd);
    record->usedEnd += int64_t(expanded);
    record->reservedBytes = std::max<int64_t>(0, record->reservedBytes - int64_t(expanded));
    return position;
}

void ReturnSpace(ArchiveRecord* record, uint64_t position, uint64_t oldSize, uint64_t newSize, bool raw) {
    std::lock_guard<std::mutex> lock(record->spaceMutex);
    // While a file is being appended the end is its start: moving it back would put the two over each
    // other. The span then stays used; callers hold the archive's lock, so this never waits.
    if (record->appendOwner) return;
    const uint64_t oldEnd = position + (raw ? oldSize : ExpandedSize(record, oldSize));
    // Only the last span can move the end: without digests and with usedEnd at 1300, a file at
    // 1000 that goes from 300 to 200 bytes moves it to 1200.
    if (record->usedEnd >= 0 && oldEnd == uint64_t(record->usedEnd))
        record->usedEnd = int64_t(position + (raw ? newSize : ExpandedSize(record, newSize)));
}

bool BeginAppend(ArchiveRecord* record, const void* owner, uint64_t* position) {
    std::unique_lock<std::mutex> lock(record->spaceMutex);
    // The holder may ask again and gets the same start. A null owner is excluded because it would
    // match a free token.
    if (record->appendOwner == owner && owner) {
        *position = uint64_t(record->usedEnd);
        return true;
    }
    if (HeldHereByOther(record, owner)) {
        SetArchiveError(1006, "%s - another file of this thread is being appended",
                        "System_Grevo::BeginAppend");
        return false;
    }
    WaitForAppendToken(record, lock);
    if (record->usedEnd < 0) return false;
    record->appendOwner = owner;
    record->appendThread = std::this_thread::get_id();
    *position = uint64_t(record->usedEnd);
    return true;
}

void CommitAppendedSpace(ArchiveRecord* record, const void* owner, uint64_t written, uint64_t reserved) {
    {
        std::lock_guard<std::mutex> lock(record->spaceMutex);
        if (record->appendOwner != owner) return;
        // A commit with 0 written bytes leaves the end in place but still lets go of the token.
        record->usedEnd += int64_t(ExpandedSize(record, written));
        record->reservedBytes =
            std::max<int64_t>(0, record->reservedBytes - int64_t(ExpandedSize(record, reserved)));
        record->appendOwner = nullptr;
        record->appendThread = std::thread::id();
    }
    record->appendReleased.notify_all();
}

uint64_t EndOfStoredFiles(const ArchiveRecord* record, uint64_t extra) {
    uint64_t end = extra;
    for (const BlockEntry& e : record->blocks) {
        if (!(e.flags & BLOCK_EXISTS)) continue;
        const uint64_t fileEnd = e.filePos + ExpandedSize(record, e.compressedSize);
        if (fileEnd >= end) end = fileEnd;
    }
    return end;
}

void InitializeSpace(ArchiveRecord* record, uint64_t extra) {
    {
        std::lock_guard<std::mutex> lock(record->spaceMutex);
        if (record->usedEnd >= 0) return;
        record->usedEnd = int64_t(EndOfStoredFiles(record, extra));
        record->reservedBytes = 0;
    }
    // This locks spaceMutex itself, so the block above has to end first.
    RebuildFreeSpaceMap(record);
}

void RebuildFreeSpaceMap(ArchiveRecord* record) {
    std::lock_guard<std::mutex> lock(record->spaceMutex);
    record->freeSpace.clear();
    std::vector<uint32_t> order(record->blocks.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Only the index list is sorted; the blocks keep their places because the map and open files
    // refer to them by index.
    std::stable_sort(order.begin(), order.end(), [record](uint32_t a, uint32_t b) {
        return record->blocks[a].filePos < record->blocks[b].filePos;
    });
    for (size_t i = 0; i < order.size();) {
        BlockEntry& first = record->blocks[order[i]];
        if ((first.flags & BLOCK_EXISTS) || first.compressedSize == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        uint64_t total = 0;
        uint64_t runEnd = first.filePos;
        for (; j < order.size(); ++j) {
            const BlockEntry& e = record->blocks[order[j]];
            if ((e.flags & BLOCK_EXISTS) || (j > i && e.filePos != runEnd)) break;
            total += ExpandedSize(record, e.compressedSize);
            runEnd = e.filePos + ExpandedSize(record, e.compressedSize);
        }
        for (size_t k = i + 1; k < j; ++k) {
            record->blocks[order[k]].compressedSize = 0;
            record->blocks[order[k]].filePos = runEnd;
        }
        int64_t data = DataSizeFor(record, total);
        // Merged spans may add up to a size no single entry can express: with chunks of 100,
        // pieces of 40 and 45 data bytes make 56 + 61 = 117. Cutting off 32 leaves 85, which is 69
        // data bytes and a digest. The run needs a second entry to hold the piece.
        if (data < 0 && j - i >= 2 && total > 32) {
            // A 32-byte piece (16 data bytes and their digest) of its own makes the rest representable.
            BlockEntry& second = record->blocks[order[i + 1]];
            second.filePos = runEnd - 32;
            second.compressedSize = 16;
            record->freeSpace.emplace(32, order[i + 1]);
            total -= 32;
            data = DataSizeFor(record, total);
        }
        if (data > 0) {
            first.compressedSize = uint64_t(data);
            record->freeSpace.emplace(int64_t(total), order[i]);
        }
        i = j;
    }
}

}  // namespace System_Grevo
