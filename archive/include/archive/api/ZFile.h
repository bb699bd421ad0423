// The archive library's entry points: opening and closing archives by handle, finding, opening and
// reading their files, enumerating their names and loading a file whole. Failures answer false (or 0)
// with an error record of category 4 on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/archived/ArchiveRecord.h"

// Bits 0-7 the slot, 8-39 the serial, 40-47 0xFF while the serial's top bit is set, 48-63 the priority.
using ZFileArchiveHandle = uint64_t;

namespace System_ZFile {
constexpr uint32_t kSlotCount = 256;
constexpr int32_t kSlotDying = int32_t(0xDEAD8000);
constexpr uint32_t kMaxPriority = 0xFFFF;

bool s_OpenArchive(System_Grevo::ArchiveRecord* record, uint32_t flags, ZFileArchiveHandle* out);
}  // namespace System_ZFile

// Archive open flags.
enum : uint32_t {
    ZFILE_ARCHIVE_NO_SEARCH = 0x8,
    ZFILE_ARCHIVE_WRITE = 0x10,
    ZFILE_ARCHIVE_LAST = 0x20,
    ZFILE_ARCHIVE_EXTENDED = 0x400,
    ZFILE_ARCHIVE_LOAD_TABLES = 0x800,
    ZFILE_ARCHIVE_NO_SET_SIZE = 0x4000,
    ZFILE_ARCHIVE_SHARE_WRITE = 0x8000,
    ZFILE_ARCHIVE_REQUIRE_LOCAL = 0x20000,
};

bool ZFileOpenArchive(const char* name, uint32_t priority, uint32_t flags, ZFileArchiveHandle* out);
bool ZFileOpenArchiveFromFile(System_Grevo::IOStackHandle* file, const char* name, uint32_t priority,
                              uint32_t flags, ZFileArchiveHandle* out);
bool ZFileCloseArchive(ZFileArchiveHandle handle);
namespace System_Grevo {
// The record of a handle of the handle table, with a reference when addRef; null for a stale handle.
ArchiveRecord* GetArchivePtr(bool addRef, uint64_t handle);
// Reference counting of records in the handle table.
bool AddRefArchive(ArchiveRecord* record);
bool ReleaseArchive(ArchiveRecord* record);
// The first change of a writable archive: tables, backup, space, name list, special files dropped,
// magic cleared, and the writer installed for the last release. False when any of it fails.
bool BeginArchiveChanges(ArchiveRecord* record);
}  // namespace System_Grevo
using System_Grevo::GetArchivePtr;
bool GetArchiveName(char* out, uint32_t outSize, ZFileArchiveHandle handle);
bool GetArchiveDisplayName(char* out, uint32_t outSize, ZFileArchiveHandle handle);
// Handles of all occupied slots, highest priority first, then the most recently opened.
uint32_t GetOpenArchiveHandles(ZFileArchiveHandle out[System_ZFile::kSlotCount]);

// Table loading (once per archive; on failure the archive keeps empty tables).
bool InitializeTables(System_Grevo::ArchiveRecord* record);
void ResetTables(System_Grevo::ArchiveRecord* record);
bool LoadAttributes(System_Grevo::ArchiveRecord* record, bool requireLocal);

// File open flags that steer the search (the other bits are the I/O stack's open flags).
enum : uint32_t {
    ZFILE_OPEN_LOOSE_PATH = 0x1,
    ZFILE_OPEN_LOOSE_NAME = 0x2,
    ZFILE_OPEN_LOOSE_ONLY = 0x8,
    ZFILE_OPEN_CLOSED_ARCHIVES = 0x10,
    ZFILE_OPEN_BELOW = 0x1000,
};

// Search results.
enum : int {
    ZFILE_FOUND_NONE = 0,
    ZFILE_FOUND_ENTRY = 1,
    ZFILE_FOUND_DIRECTORY_FILE = 2,
    ZFILE_FOUND_LOOSE = 3,
    ZFILE_FOUND_DELETED = 4,
};

// loosePath (File::kMaxPath bytes, or null) receives the file's path for ZFILE_FOUND_DIRECTORY_FILE and
// ZFILE_FOUND_LOOSE.
int GetFileBlockEntry(const char* name, const uint8_t key[16], ZFileArchiveHandle archive, uint32_t openFlags,
                      ZFileArchiveHandle* foundArchive, System_Grevo::ArchiveRecord** foundRecord,
                      uint32_t* blockIndex, char* loosePath, int64_t storedSize);
int ZFileOpenFileEx(const char* name, uint32_t openFlags, ZFileArchiveHandle archive, ZFileFileHandle* out);
int ZFileOpenFileEx(const char* name, const uint8_t key[16], ZFileArchiveHandle archive, uint32_t openFlags,
                    ZFileFileHandle* out);
bool ZFileReadFile(ZFileFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead);
int64_t ZFileSetFilePointer(ZFileFileHandle file, int64_t position);
uint64_t ZFileGetFileSize(ZFileFileHandle file);
bool ZFileCloseFile(ZFileFileHandle file);
int ZFileExists(const char* name, ZFileArchiveHandle archive);
bool ZFileIsDeleted(const char* name, uint32_t openFlags, ZFileArchiveHandle archive);
bool ZFileGetFileEntry(const char* name, const uint8_t key[16], ZFileArchiveHandle archive,
                       uint32_t openFlags, ZFileArchiveHandle* foundArchive,
                       System_Grevo::ArchiveRecord** foundRecord, System_Grevo::BlockEntry* out);

// Writing (archives opened with ZFILE_ARCHIVE_WRITE, and directory archives). A created file takes
// exactly size bytes, written in order; the archive's tables are written when its last reference goes.
bool ZFileCreateFile(const char* name, uint32_t size, ZFileArchiveHandle archive, ZFileFileHandle* out);
bool ZFileWriteFile(ZFileFileHandle file, const void* data, uint32_t size);
// 0 failure, 1 archive entry deleted, 2 loose or directory file deleted.
int ZFileDeleteFile(const char* name, ZFileArchiveHandle archive);

// Whole-file loading: the buffer (size + extraBytes, the extra bytes zero) is freed with
// Quillmar::Memory::Free.
bool ZFileLoadFile(const char* name, void** buffer, ZFileArchiveHandle archive, uint32_t* size,
                   uint32_t extraBytes);

namespace System_Grevo {
// Classic lookup with the archive's locale and platform: the hash index, or all ones.
uint32_t FindHashEntry(const ArchiveRecord* record, const char* name, bool allowFallback);
// The name list: acquired while enumerators walk it; answers whether the listfile was complete.
bool AcquireNameList(ArchiveRecord* record);
void ReleaseNameList(ArchiveRecord* record);
bool LoadListfile(ArchiveRecord* record);
// The names of a listfile's lines, then the special names it did not name: "(listfile)", "(attributes)",
// "(signature)", in that order, each flagged special.
class ListfileNameIterator {
public:
    explicit ListfileNameIterator(const std::vector<const char*>& lines) : m_lines(lines) {}
    // False when it produced a name, true at the end.
    bool Next();
    const char* Name() const { return m_name; }
    bool IsSpecial() const { return m_special; }
    // The name is a line of the listfile, not one of the special names added after them.
    bool FromLines() const { return m_cursor <= m_lines.size() && m_tail == 0; }

private:
    const std::vector<const char*>& m_lines;
    size_t m_cursor = 0;
    const char* m_name = nullptr;
    bool m_special = false;
    bool m_met[3] = {};  // "(signature)", "(listfile)", "(attributes)" named by a line
    int m_tail = 0;
};
// Splits listfile text into NUL-terminated lines in place; a last line without a break is not taken.
std::vector<const char*> SplitListfileLines(char* text, size_t size);

// Classic table changes of a writable archive: the new entry's block index, or all ones.
uint32_t InsertHashEntry(ArchiveRecord* record, const char* name, const BlockEntry& entry);
bool DeleteFileEntry(ArchiveRecord* record, const char* name);

// The extended tables built from the classic ones: the BET from the block vector (freed when asked),
// the HET from the listfile's names (the archive's own "(listfile)" when listfileData is null).
bool BuildBetFromBlocks(ArchiveRecord* record, bool freeBlocks);
bool BuildHetFromListfile(ArchiveRecord* record, const void* listfileData, uint32_t size);
// The walk of BuildHetFromListfile over listfile lines: lookup gives a name's block index (all ones when
// absent, which fails the build unless the name is a special one the listfile did not name).
bool BuildHetFromNames(const std::vector<const char*>& lines,
                       const std::function<uint32_t(const char*)>& lookup, BetTable* bet, HetTable* het);

// The archive writer: the last release of a changed archive writes its listfile, attributes and
// tables and then its header. Before the first change the end of the host file and the header are saved
// beside it (path + ".writeCacheBackup"); an open finds a backup left by a write that never ended and
// puts those bytes back.
bool WriteArchiveChanges(ArchiveRecord* record);
bool CreateWriteCacheBackup(ArchiveRecord* record);
// Restores through a writable handle of its own; the backup is deleted once restored, or when it is not
// a valid backup. Left in place when the archive cannot be written now.
bool RestoreWriteCacheBackup(const char* hostPath);
void DeleteWriteCacheBackup(const char* hostPath);
// The end of a changed archive's backup once its host file is closed: deleted when the archive is
// whole, else put back first (and kept when that fails).
void ReleaseWriteCacheBackup(const char* hostPath, Quillmar::File::StreamRecord* backup, bool archiveWhole);
// The hash table at newCount slots (a power of two), every entry placed from its name: false, with the
// old table kept, when the name list lacks a stored entry's name.
bool ResizeHashTable(ArchiveRecord* record, uint32_t newCount);
// Hash-table size for a number of block entries.
uint32_t GetHashTableSizeForBlocks(uint32_t blockCount);
// Position of a named file's data, 0x7FFFFFFFFFFFFFFF when it is not in the archive.
uint64_t GetFilePosition(ArchiveRecord* record, const char* name);

}  // namespace System_Grevo

namespace Quillmar::Grevo {

// The library module's shutdown: the library counts as not initialised again.
void Shutdown();

// Enumerator flags and results.
enum : uint32_t {
    ENUM_RECURSIVE = 0x1,
    ENUM_FILES = 0x2,
    ENUM_DIRECTORIES = 0x4,
    ENUM_DELETED = 0x8,
    ENUM_BLOCK_ORDER = 0x10,
};
enum : int {
    ENUM_END = 0,
    ENUM_END_INCOMPLETE = 1,
    ENUM_FILE = 2,
    ENUM_DIRECTORY = 3,
    ENUM_DELETED_FILE = 4,
    ENUM_TOO_LONG = 6,
};

class Enumerator {
public:
    Enumerator(System_Grevo::ArchiveRecord* record, uint32_t flags, const char* path);
    virtual ~Enumerator();
    virtual bool Init() = 0;
    virtual int Next(char* name, uint32_t size) = 0;
    virtual bool Restart(const char* path) = 0;
    virtual void SetPath(const char* path);

protected:
    System_Grevo::ArchiveRecord* m_record;
    uint32_t m_flags;
    std::string m_path;  // '\\' separators, ending in '\\' unless empty
};

}  // namespace Quillmar::Grevo

bool ZFileOpenArchiveEnumerator(const char* path, uint32_t flags, ZFileArchiveHandle archive,
                                Quillmar::Grevo::Enumerator** out);
bool ZFileCloseArchiveEnumerator(Quillmar::Grevo::Enumerator* enumerator);
