// The write side of the file-level API: creating, writing and deleting the files of a writable archive
// (or of a directory archive), the classic table changes that go with them, and the first change of an
// archive.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../ArchiveError.h"
#include "ApiInternal.h"
#include "archive/api/ZFile.h"
#include "base/Debug.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Path.h"
#include "base/String.h"
#include "platform/ascii.h"

using namespace System_Grevo;
namespace String = Quillmar::String;
namespace File = Quillmar::File;

namespace {

// Adds and removes archive files by keeping three structures in step: the hash table, whose slots
// hold block indexes, the block list they point into, and the list of names. Creation and deletion
// inside an archive first pass through BeginArchiveChanges, which does its preparation once and
// leaves WriteArchiveChanges in onLastRelease. Creation then reserves space, inserts the entries
// and opens a stream, which ZFileWriteFile fills from its current position onward. Files of a
// directory archive and loose files bypass the tables and are handled directly on disk.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr uint32_t kNamePoolBlock = 260000;
// Entry names, terminator included: the name hash reads no further, so a longer name could not be told
// from another that shares its start.
constexpr uint32_t kMaxName = kMaxHetName + 1;

// Compares without regard to ASCII case or slash direction, so "Data/A.txt" equals "data\a.TXT".
// The terminator takes part in the comparison, so a prefix does not match a longer name.
bool SameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const char x = *a == '/' ? '\\' : platform::LowerAscii(*a);
        const char y = *b == '/' ? '\\' : platform::LowerAscii(*b);
        if (x != y) return false;
        if (!x) return true;
    }
}

// Copies the name into a block owned by the record. Growing the vector moves only the owning
// pointers, so returned addresses stay valid. The name must fit in one block. In a fresh block
// "a.txt" takes 6 bytes at offset 0, and the next name starts at offset 6.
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

// Linear probing from the name's index hash. The mask works only for a power-of-two size: with 16
// slots, slot 15 wraps to 0. An empty or full table gives false.
bool PlaceHashEntry(std::vector<HashEntry>& table, const char* name, const HashEntry& entry) {
    const uint32_t mask = uint32_t(table.size()) - 1;
    uint32_t slot = HashString(name, HASH_TABLE_INDEX) & mask;
    for (size_t tries = 0; tries < table.size(); ++tries, slot = (slot + 1) & mask) {
        // Values below kHashSlotDeleted are live block indexes; deleted and empty slots can both
        // be taken.
        if (table[slot].blockIndex < kHashSlotDeleted) continue;
        table[slot] = entry;
        return true;
    }
    return false;
}

}  // namespace

namespace System_Grevo {

uint32_t InsertHashEntry(ArchiveRecord* record, const char* name, const BlockEntry& entry) {
    const uint32_t index = uint32_t(record->blocks.size());
    const HashEntry slot{HashString(name, HASH_NAME_A),
                         HashString(name, HASH_NAME_B),
                         record->locale,
                         record->platform,
                         0,
                         index};
    if (record->hashTable.empty() || !PlaceHashEntry(record->hashTable, name, slot)) {
        // An empty table starts at 65536 slots; a full one doubles, for example to 131072.
        // Placement is then repeated, because the starting slot depends on the table size.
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
    // Appended only once a slot holds the index, so a failed insertion leaves the block list
    // unchanged.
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
            // The last name fills the gap and i stays put, so the moved name is tested too. List
            // order is not kept.
            names[i] = names.back();
            names.pop_back();
        } else {
            ++i;
        }
    }
    BlockEntry& e = record->blocks[index];
    // The block stays in the list with its flag cleared, since removing it would shift the indexes
    // held by other hash slots.
    e.flags &= ~uint32_t(BLOCK_EXISTS);
    const uint32_t mask = uint32_t(record->hashTable.size()) - 1;
    // If the next slot is empty, no probe chain continues past this one, so it can become empty as
    // well. Otherwise it is marked deleted, so that entries placed further along can still be
    // reached.
    record->hashTable[slot].blockIndex =
        record->hashTable[(slot + 1) & mask].blockIndex == kHashSlotEmpty ? kHashSlotEmpty : kHashSlotDeleted;
    ReturnSpace(record, e.filePos, e.compressedSize, 0, false);
    {
        std::lock_guard<std::mutex> lock(record->spaceMutex);
        // Runs after ReturnSpace, which needs the compressed size. The sign test keeps a usedEnd
        // of -1 from matching a filePos of all ones, the value new entries start with.
        if (record->usedEnd >= 0 && uint64_t(record->usedEnd) == e.filePos) e.compressedSize = e.fileSize = 0;
    }
    return true;
}

bool BeginArchiveChanges(ArchiveRecord* record) {
    if (!(record->flags & ZFILE_ARCHIVE_WRITE)) return false;
    Quillmar::Lock::SectionGuard guard(record->lock);
    // A filled onLastRelease means the preparation is already done, so repeated calls succeed at
    // once. Without a host file there is nothing to prepare.
    if (record->onLastRelease || !record->hostFile) return true;
    InitializeTables(record);
    if (!CreateWriteCacheBackup(record)) return false;
    InitializeSpace(record, record->header.headerSize);
    AcquireNameList(record);
    for (const char* special : {"(attributes)", "(signature)", "(listfile)"})
        DeleteFileEntry(record, special);
    static const uint8_t kZero[4] = {};
    // Overwrites the first four bytes of the host file, so the backup has to exist before this
    // point.
    if (!record->hostFile.Write(kZero, 0, sizeof(kZero))) {
        ReleaseNameList(record);
        ReleaseWriteCacheBackup(record->hostPath.c_str(), record->writeCacheBackup, false);
        record->writeCacheBackup = nullptr;
        return false;
    }
    // Set last, so that a call that failed earlier is not taken for a completed one.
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
        std::string joined;
        if (!Api::DirectoryFilePath(record->directoryPath, name, &joined) ||
            !File::CreateParentDirectory(joined.c_str()) ||
            !CreateFile(joined.c_str(), IOOPEN_IN_PLACE, &file))
            return false;
        *out = new ZFileFileCell{file};
        return true;
    }
    if (!BeginArchiveChanges(record)) return false;
    char stored[kMaxName];
    if (std::strlen(name) >= sizeof(stored)) return false;
    String::CopyWithBackslashes(name, stored, sizeof(stored));
    // An existing name is refused, not replaced, and the lookup comes first so that a duplicate
    // reserves no space.
    if (FindHashEntry(record, stored, false) != kNone || !ReserveSpace(record, size)) return false;
    BlockEntry entry{};
    // All ones stands for a position not yet assigned.
    entry.filePos = kAllOnes;
    entry.fileSize = size;
    entry.flags = BLOCK_COMPRESSED | BLOCK_SECTOR_CHECKSUMS;
    const uint32_t index = InsertHashEntry(record, stored, entry);
    if (index == kNone) return false;
    if (!CreateArchivedFile(stored, record, &entry, index, 0, &file)) {
        Quillmar::Error::SetError(1006, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID", 4);
        return false;
    }
    // The list keeps a pointer, so it needs the pooled copy; the local buffer ends with this call.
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
    // The position advances only after a successful write, so a failed one leaves it where it was.
    f->position = position + size;
    return true;
}

// Returns 1 for an entry removed from an archive, 2 for a file deleted from disk, and 0 when
// nothing was deleted.
int ZFileDeleteFile(const char* name, ZFileArchiveHandle archive) {
    if (!archive || !name) return 0;
    ZFileArchiveHandle found = 0;
    ArchiveRecord* record = nullptr;
    uint32_t index = kNone;
    char path[File::kMaxPath];
    const int search = GetFileBlockEntry(name, nullptr, archive, 0, &found, &record, &index, path, -1);
    int result = 0;
    if (search == ZFILE_FOUND_ENTRY) {
        // Held across preparation and deletion. BeginArchiveChanges takes the same lock again, so
        // it has to be re-entrant.
        Quillmar::Lock::SectionGuard guard(record->lock);
        if ((BeginArchiveChanges(record) || (record->flags & 0x10000)) && DeleteFileEntry(record, name))
            result = 1;
    } else if (search == ZFILE_FOUND_DIRECTORY_FILE || search == ZFILE_FOUND_LOOSE) {
        if (File::Delete(path)) result = 2;
    }
    // Gives back the record obtained by the search, on failure too, and only after the guard above
    // has let go of its lock.
    if (record) ReleaseArchive(record);
    return result;
}
