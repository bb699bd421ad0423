// The archive functions the locator uses, served over folders until the archive library opens archive
// files: a directory opens as a directory archive whose entries are the files and folders below it, and
// a regular file is refused. The names and results are those of the archive library, so the locator
// keeps its calls when the library takes over.
//
// Thread-safe: the handle tables are under one lock; an enumerator or a file handle belongs to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

// 0 is no archive.
typedef uint64_t ZFileArchiveHandle;
struct ZFileFileCell;
typedef ZFileFileCell* ZFileFileHandle;

// Opens the archive at name: *out is 0 first. Not found: error 2 "ZFileOpenArchive -
// ZFILE_ERROR_FILE_NOT_FOUND - <name>"; a file, which only the archive library reads: error 2012
// "ZFileOpenArchive - Open Failed - <name>". Errors go to the thread's error records (category 4).
bool ZFileOpenArchive(const char* name, uint32_t priority, uint32_t flags, ZFileArchiveHandle* out);
// Opens the archive held by an open file of another archive; it stays readable after that file and
// its archive are closed. Here the file must be a folder entry.
bool ZFileOpenArchiveFromFile(ZFileFileHandle file, const char* name, uint32_t priority, uint32_t flags,
                              ZFileArchiveHandle* out);
// A second close of a handle fails: error 6 "ZFileCloseArchive - Stale Archive Handle - ...".
bool ZFileCloseArchive(ZFileArchiveHandle handle);

// Opens name in archive (0: every open archive, highest priority first, the newest first among equals).
// 0 on failure ("ZFileOpenFileEx - <name>", error 104), 2 for a file or folder opened by name. Names
// with a ".." part or an absolute name never leave the archive's folder.
int ZFileOpenFileEx(const char* name, uint32_t openFlags, ZFileArchiveHandle archive, ZFileFileHandle* out);
// A null handle succeeds.
bool ZFileCloseFile(ZFileFileHandle file);

// Reads the file name of archive whole into a block of its size plus extraBytes zero bytes, allocated
// through the memory chain (the caller frees it with Quillmar::Memory::Free). False, with *buffer null
// and *size 0, when it is missing, unreadable or larger than 4 GiB less extraBytes.
bool ZFileLoadFile(const char* name, void** buffer, ZFileArchiveHandle archive, uint32_t* size,
                   uint32_t extraBytes);

namespace Quillmar::Grevo {

enum EnumeratorFlags : uint32_t {
    ENUM_RECURSIVE = 0x01,
    ENUM_FILES = 0x02,
    ENUM_DIRECTORIES = 0x04,
};

enum EnumeratorResult : int {
    ENUM_END = 0,
    ENUM_FILE = 2,
    ENUM_DIRECTORY = 3,
    ENUM_DELETED = 4,
    ENUM_NAME_TOO_LONG = 6,
};

// The names below a start path of an archive, relative to it with '\\' between their parts.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual bool Init() = 0;
    // Writes the next name into name (size bytes with the NUL) and says what it is (EnumeratorResult).
    virtual int Next(char* name, uint32_t size) = 0;
};

// The enumerator of a directory archive: files before folders, the folders in ascending order.
class OnDiskEnumerator : public Enumerator {
public:
    OnDiskEnumerator(const std::string& root, uint32_t flags);
    bool Init() override;
    int Next(char* name, uint32_t size) override;

private:
    bool Scan(const std::string& directory);
    bool Emit(const std::string& path, char* name, uint32_t size);

    std::string m_root;
    uint32_t m_flags;
    std::deque<std::string> m_files;
    std::deque<std::string> m_directories;
};

// Keeps repair on demand off for archives opened later; nothing turns it on again.
void DisableRepairOnDemand();
bool IsRepairOnDemandDisabled();

}  // namespace Quillmar::Grevo

// Flags must hold ENUM_FILES or ENUM_DIRECTORIES, else error 87 "ZFileOpenArchiveEnumerator-
// ZFILE_ERROR_INVALID_PARAMETER". *out is null on failure.
bool ZFileOpenArchiveEnumerator(const char* path, uint32_t flags, ZFileArchiveHandle archive,
                                Quillmar::Grevo::Enumerator** out);
// Deletes the enumerator; null is accepted. Always true.
bool ZFileCloseArchiveEnumerator(Quillmar::Grevo::Enumerator* enumerator);
