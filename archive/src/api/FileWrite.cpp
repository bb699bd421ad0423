// The write side of the file-level API: creating, writing and deleting the files of a writable archive
// (or of a directory archive), the classic table changes that go with them, the first change of an
// archive, and the accounting of the space inside it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../ArchiveError.h"
#include "ApiInternal.h"
#include "archive/api/ZFile.h"
#include "base/Debug.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Path.h"
#include "base/String.h"

using namespace System_Grevo;
namespace String = Quillmar::String;
namespace File = Quillmar::File;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr uint32_t kNamePoolBlock = 260000;
constexpr uint32_t kMaxName = 260;

bool SameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const char x = *a == '/' ? '\\' : Quillmar::Path::LowerAscii(*a);
        const char y = *b == '/' ? '\\' : Quillmar::Path::LowerAscii(*b);
        if (x != y) return false;
        if (!x) return true;
    }
}

// The stored size that expands to exactly expanded bytes (data plus its digests), or -1 when none does.
int64_t DataSizeFor(const ArchiveRecord* record, uint64_t expanded) {
    const uint64_t chunk = record->rawChunkSize;
    if (chunk == 0 || expanded == 0) return int64_t(expanded);
    const uint64_t chunks = (expanded + chunk + 15) / (chunk + 16);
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

const char* PoolName(ArchiveRecord* record, const char* name) {
    const size_t length = std::strlen(name) + 1;
    if (record->namePool.empty() || record->namePoolFree <= length) {
        record->namePool.push_back(std::make_unique<char[]>(kNamePoolBlock));
        std::memset(record->namePool.back().get(), 0, kNamePoolBlock);
        record->namePoolFree = kNamePoolBlock;
    }
    char* at = record->namePool.back().get() + (kNamePoolBlock - record->namePoolFree);
    std::memcpy(at, name, length);
    record->namePoolFree -= uint32_t(length);
    return at;
}

bool PlaceHashEntry(std::vector<HashEntry>& table, const char* name, const HashEntry& entry) {
    const uint32_t mask = uint32_t(table.size()) - 1;
    uint32_t slot = HashString(name, HASH_TABLE_INDEX) & mask;
    for (size_t tries = 0; tries < table.size(); ++tries, slot = (slot + 1) & mask) {
        if (table[slot].blockIndex < kHashSlotDeleted) continue;
        table[slot] = entry;
        return true;
    }
    return false;
}

}  // namespace

namespace System_Grevo {

uint64_t ExpandedSize(const ArchiveRecord* record, uint64_t size) {
    const uint64_t chunk = record->rawChunkSize;
    return chunk && size ? size + 16 * ((size - 1) / chunk + 1) : size;
}

uint64_t GetFreeSpace(ArchiveRecord* record) {
    if (record->betTable) return kAllOnes;
    std::lock_guard<std::mutex> lock(record->spaceMutex);
    const int64_t limit = record->header.formatVersion == 0 ? 0xFFFFFFFFll : (int64_t(1) << 48) - 1;
    const int64_t used = 262 * int64_t(record->names.size()) + 16 * int64_t(record->hashTable.size()) +
                         58 * int64_t(record->blocks.size()) + record->reservedBytes +
                         std::max<int64_t>(record->usedEnd, 0) + 65536;
    return used >= limit ? 0 : uint64_t(limit - used);
}

bool ReserveSpace(ArchiveRecord* record, uint64_t size) {
    const uint64_t expanded = ExpandedSize(record, size);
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
    if (record->usedEnd >= 0 && oldEnd == uint64_t(record->usedEnd))
        record->usedEnd = int64_t(position + (raw ? newSize : ExpandedSize(record, newSize)));
}

bool BeginAppend(ArchiveRecord* record, const void* owner, uint64_t* position) {
    std::unique_lock<std::mutex> lock(record->spaceMutex);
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
        record->usedEnd += int64_t(ExpandedSize(record, written));
        record->reservedBytes =
            std::max<int64_t>(0, record->reservedBytes - int64_t(ExpandedSize(record, reserved)));
        record->appendOwner = nullptr;
        record->appendThread = std::thread::id();
    }
    record->appendReleased.notify_all();
}

uint64_t Api::EndOfStoredFiles(const ArchiveRecord* record, uint64_t extra) {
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
        record->usedEnd = int64_t(Api::EndOfStoredFiles(record, extra));
        record->reservedBytes = 0;
    }
    RebuildFreeSpaceMap(record);
}

void RebuildFreeSpaceMap(ArchiveRecord* record) {
    std::lock_guard<std::mutex> lock(record->spaceMutex);
    record->freeSpace.clear();
    std::vector<uint32_t> order(record->blocks.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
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

uint32_t InsertHashEntry(ArchiveRecord* record, const char* name, const BlockEntry& entry) {
    const uint32_t index = uint32_t(record->blocks.size());
    const HashEntry slot{HashString(name, HASH_NAME_A),
                         HashString(name, HASH_NAME_B),
                         record->locale,
                         record->platform,
                         0,
                         index};
    if (record->hashTable.empty() || !PlaceHashEntry(record->hashTable, name, slot)) {
        const size_t grown = std::max<size_t>(65536, 2 * record->hashTable.size());
        if (grown >= 0x100000)
            Quillmar::Debug::OutputText(
                "ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (grown > 0x10000000 || !ResizeHashTable(record, uint32_t(grown)) ||
            !PlaceHashEntry(record->hashTable, name, slot)) {
            Quillmar::Debug::OutputText("ZFileCreateFile: unable to insert an entry into the hash table!\n");
            return kNone;
        }
    }
    record->blocks.push_back(entry);
    record->header.blockTableCount = uint32_t(record->blocks.size());
    return index;
}

bool DeleteFileEntry(ArchiveRecord* record, const char* name) {
    const uint32_t slot = FindHashEntry(record, name, true);
    if (slot == kNone) return false;
    const uint32_t index = record->hashTable[slot].blockIndex;
    if (index >= record->blocks.size()) return false;
    auto& names = record->names;
    for (size_t i = 0; i < names.size();) {
        if (names[i].name && SameName(names[i].name, name)) {
            names[i] = names.back();
            names.pop_back();
        } else {
            ++i;
        }
    }
    BlockEntry& e = record->blocks[index];
    e.flags &= ~uint32_t(BLOCK_EXISTS);
    const uint32_t mask = uint32_t(record->hashTable.size()) - 1;
    record->hashTable[slot].blockIndex =
        record->hashTable[(slot + 1) & mask].blockIndex == kHashSlotEmpty ? kHashSlotEmpty : kHashSlotDeleted;
    ReturnSpace(record, e.filePos, e.compressedSize, 0, false);
    {
        std::lock_guard<std::mutex> lock(record->spaceMutex);
        if (record->usedEnd >= 0 && uint64_t(record->usedEnd) == e.filePos) e.compressedSize = e.fileSize = 0;
    }
    return true;
}

bool BeginArchiveChanges(ArchiveRecord* record) {
    if (!(record->flags & ZFILE_ARCHIVE_WRITE)) return false;
    Quillmar::Lock::SectionGuard guard(record->lock);
    if (record->onLastRelease || !record->hostFile) return true;
    InitializeTables(record);
    if (!CreateWriteCacheBackup(record)) return false;
    InitializeSpace(record, record->header.headerSize);
    AcquireNameList(record);
    for (const char* special : {"(attributes)", "(signature)", "(listfile)"})
        DeleteFileEntry(record, special);
    static const uint8_t kZero[4] = {};
    if (!record->hostFile.Write(kZero, 0, sizeof(kZero))) {
        ReleaseNameList(record);
        ReleaseWriteCacheBackup(record->hostPath.c_str(), record->writeCacheBackup, false);
        record->writeCacheBackup = nullptr;
        return false;
    }
    record->onLastRelease = WriteArchiveChanges;
    return true;
}

}  // namespace System_Grevo

bool ZFileCreateFile(const char* name, uint32_t size, ZFileArchiveHandle archive, ZFileFileHandle* out) {
    if (out) *out = nullptr;
    if (!out || !name || !*name || std::strpbrk(name, "\r\n")) return false;
    System_ZFile::ArchiveLock hold(archive, true);
    ArchiveRecord* record = hold.Get();
    if (!record) return false;
    IOStackHandle file;
    if (!record->hostFile) {
        // A directory archive's file stays inside its folder.
        if (!Api::StaysInside(name)) return false;
        char joined[1024];
        String::JoinPath(joined, sizeof(joined), record->directoryPath.c_str(), name);
        for (char* c = joined; *c; ++c)
            if (*c == '\\') *c = '/';
        if (!File::CreateParentDirectory(joined) || !CreateFile(joined, IOOPEN_IN_PLACE, &file)) return false;
        *out = new ZFileFileCell{file};
        return true;
    }
    if (!BeginArchiveChanges(record)) return false;
    char stored[kMaxName];
    if (std::strlen(name) >= sizeof(stored)) return false;
    String::CopyWithBackslashes(name, stored, sizeof(stored));
    if (FindHashEntry(record, stored, false) != kNone || !ReserveSpace(record, size)) return false;
    BlockEntry entry{};
    entry.filePos = kAllOnes;
    entry.fileSize = size;
    entry.flags = BLOCK_COMPRESSED | BLOCK_SECTOR_CHECKSUMS;
    const uint32_t index = InsertHashEntry(record, stored, entry);
    if (index == kNone) return false;
    if (!CreateArchivedFile(stored, record, &entry, index, 0, &file)) {
        Quillmar::Error::SetError(1006, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID", 4);
        return false;
    }
    record->names.push_back({PoolName(record, stored), index});
    *out = new ZFileFileCell{file};
    return true;
}

bool ZFileWriteFile(ZFileFileHandle handle, const void* data, uint32_t size) {
    if (!handle || !handle->file) return false;
    IOStackFile* f = handle->file.Get();
    const uint64_t position = f->position;
    if (!handle->file.Write(data, position, size)) {
        SetArchiveError(0, "ZFileWriteFile - %s", f->name ? f->name : "");
        return false;
    }
    f->position = position + size;
    return true;
}

int ZFileDeleteFile(const char* name, ZFileArchiveHandle archive) {
    if (!archive || !name) return 0;
    ZFileArchiveHandle found = 0;
    ArchiveRecord* record = nullptr;
    uint32_t index = kNone;
    char path[kMaxName];
    const int search = GetFileBlockEntry(name, nullptr, archive, 0, &found, &record, &index, path, -1);
    int result = 0;
    if (search == ZFILE_FOUND_ENTRY) {
        Quillmar::Lock::SectionGuard guard(record->lock);
        if ((BeginArchiveChanges(record) || (record->flags & 0x10000)) && DeleteFileEntry(record, name))
            result = 1;
    } else if (search == ZFILE_FOUND_DIRECTORY_FILE || search == ZFILE_FOUND_LOOSE) {
        if (File::Delete(path)) result = 2;
    }
    if (record) ReleaseArchive(record);
    return result;
}
