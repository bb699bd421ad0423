// The vtl base library's small file interface: POSIX-style calls over UTF-8 paths that report failures as
// -1 (or null) with errno, and retry a failed call after a short sleep (once for most operations, up to 200
// times for a rename) so that a file briefly held by another process does not fail an update.
// All functions are stateless and may be called from any thread.
// Linux has no not-content-indexed flag to set on what they create, and no read-only attribute that stops a
// delete, so neither is touched.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/confined_folder.h"

namespace vtl {

// Longest path, NUL included; a longer path fails with ENAMETOOLONG before reaching the system.
inline constexpr size_t kMaxPath = 4096;

// Drive kinds of vtl_get_drive_type.
enum DriveType : int {
    DRIVE_TYPE_UNKNOWN = 1,    // undetermined, or no such folder
    DRIVE_TYPE_NETWORK = 2,    // a network file system
    DRIVE_TYPE_FIXED = 3,      // a local disk
    DRIVE_TYPE_REMOVABLE = 4,  // removable or optical media
    DRIVE_TYPE_RAM = 5,        // memory-backed
};

// Replaces the file at path with text (created with mode 0644 less the umask), never through a symbolic
// link: statistics files are named by the environment. False on any failure.
bool WriteStatisticsFile(const char* path, const std::string& text);

// Puts a new file of size bytes at path: whatever is there (a file, or a link, never what it points to) is
// removed first and the file is made with O_CREAT | O_EXCL | O_NOFOLLOW, mode 0644. False on any failure.
bool WriteNewFile(const char* path, const void* data, uint64_t size);

// Mode of a file the file functions create: never writable by group or others, whatever the umask.
//   0666 => 0644    0777 => 0755    0600 => 0600
inline constexpr mode_t CreatedFileMode(mode_t requested) { return requested & 0755; }
// Mode of a folder the file functions create, whatever the umask.
inline constexpr mode_t kCreatedFolderMode = 0755;

// Folders held by their descriptor, beneath which the file functions below resolve every path under them
// (platform/confined_folder.h): no link inside is followed, on the way or at the end. A link reads as a
// file of its own (vtl_stat and vtl_readdir report the link, vtl_open and vtl_opendir refuse it with ELOOP,
// vtl_rename and vtl_unlink act on the link itself); a rename of the folder itself or onto it fails with
// EXDEV; the folder's own path names the held folder, whatever its name names now.
using platform::ConfinedFolder;
using platform::MadeFolders;
// Opens relative beneath a folder descriptor, no link followed and nothing outside reached.
using platform::OpenBeneath;

namespace detail {
// The system calls behind the file functions; tests replace entries to play a busy or failing file system
// and restore them afterwards (not while other threads use the functions).
struct FileSystemCalls {
    int (*rename)(const char*, const char*);
    int (*open)(const char*, int, mode_t);
    int (*mkdir)(const char*, mode_t);
    int (*rmdir)(const char*);
    int (*unlink)(const char*);
    int (*access)(const char*, int);
    int (*stat)(const char*, struct stat*);
    DIR* (*opendir)(const char*);
    // Sleeps the calling thread for 1..10 ms before a retry.
    void (*sleepMs)(uint64_t delayMs);
};
FileSystemCalls& Calls();
const FileSystemCalls& SystemCalls();

// Sleeps delayMs milliseconds, 1..10, through Calls().sleepMs.
void RetrySleep(uint64_t delayMs);
}  // namespace detail

}  // namespace vtl

// One entry of a listing, valid until the next call on its handle.
struct vtl_dirent {
    uint16_t d_reclen;  // always 260
    uint8_t d_type;     // DT_DIR (4) for a folder (also through a link, except in a confined folder),
                        // DT_REG (8) for anything else
    char d_name[256];   // NUL-terminated
};

// A listing, owned by the caller from vtl_opendir to vtl_closedir.
struct vtl_DIR;

// Replaces an existing destination. ENOENT, ENOMEM, EXDEV, ELOOP and ENAMETOOLONG fail at once; access-denied
// kinds of failure (EACCES, EPERM, EBUSY, ETXTBSY, EEXIST, EISDIR, ENOTEMPTY) are retried every 10 ms up to
// 200 times and then give EPERM; any other failure is retried the same way and then logged and gives EIO.
int vtl_rename(const char* from, const char* to);
// Moves from to to only where to names nothing, not even a link (EEXIST otherwise), in one try: 0, or -1
// with errno. Only for paths in a confined folder (ENOSYS elsewhere); EINVAL where the file system cannot.
// It spares a caller that would otherwise look whether to exists before a vtl_rename.
int vtl_rename_new(const char* from, const char* to);
// The same within the folder open as descriptor folder (from vtl_open, so reached without a link): from and to
// are names in it, never paths (EINVAL for an empty name, ".", ".." or one with '/'), so nothing is resolved
// on the way. For many renames in one folder, which would otherwise open it for each.
int vtl_rename_new_within(int folder, const char* from, const char* to);
// Exchanges the two names in one step, each resolved as for vtl_rename (beneath its confined folder), in one
// try: 0, or -1 with errno (EINVAL or ENOSYS where the file system cannot exchange names).
int vtl_exchange(const char* a, const char* b);
// Null or empty path: EINVAL. A failed open is tried once more after 1 ms.
vtl_DIR* vtl_opendir(const char* path);
// "." and ".." are returned like other entries. At the end: null with errno as it was, and null again on
// later calls; a failure: null with EBADF (also for a null handle).
vtl_dirent* vtl_readdir(vtl_DIR* dir);
// Null handle: EINVAL; a failed close: EBADF.
int vtl_closedir(vtl_DIR* dir);
// Retried once after 1 ms unless ENOENT, ENOTDIR or ENOTEMPTY.
int vtl_rmdir(const char* path);
// Mode kCreatedFolderMode whatever the umask; retried once after 1 ms unless ENOENT, ENOTDIR or EEXIST.
int vtl_mkdir(const char* path);
// oflag and pmode as for open(2), except that a file it creates gets CreatedFileMode(pmode) whatever the
// umask (an existing file keeps its mode), and that a FIFO or a device never blocks it: what is not a
// regular file is refused at once with ENXIO (a folder with EISDIR, unless O_DIRECTORY asks for one).
// Retried once after 10 ms unless ENOENT, ENOTDIR, EEXIST, ELOOP (a link where a confined path allows
// none), ENXIO or EISDIR.
int vtl_open(const char* path, int oflag, int pmode);
// write(2), unchanged.
int vtl_write(int fd, const void* buffer, unsigned count);
// 64-bit sizes and times; retried once after 1 ms unless ENOENT or ENOTDIR.
int vtl_stat(const char* path, struct stat* record);
// Retried once after 10 ms unless ENOENT or ENOTDIR.
int vtl_unlink(const char* path);
// access(2) modes (0 exists, 2 write, 4 read); retried once after 1 ms unless ENOENT or ENOTDIR.
int vtl_access(const char* path, int mode);
// The kind of file system holding the folder that contains path (a DriveType): the last path component
// is cut off, so the path itself need not exist. Relative paths are taken from the working folder.
int vtl_get_drive_type(const char* path);
// Starts writing what was written to the file open as fd out to its disk, without waiting for it: a flush
// later has that much less to wait for. 0, or -1 with errno.
int vtl_start_write_back(int fd);
