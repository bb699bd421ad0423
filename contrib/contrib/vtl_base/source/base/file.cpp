/*
 * Wraps POSIX file calls so that they report through errno, ride out short-lived failures and
 * treat confined folders separately. The wrappers built on Resolve first check the path with
 * PathOk; a confined path is then handled relative to its resolved folder, while others mostly go
 * through the replaceable table behind Calls(). Several wrappers try once more after a short sleep
 * unless the error is final, and vtl_rename keeps trying for about two seconds.
 */
#include "vtl/file.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/unique_fd.h"

namespace vtl::detail {

namespace {

void SleepMs(uint64_t delayMs) {
    // The delay must stay below 1000 ms, since all of it goes into the nanosecond field;
    // RetrySleep passes 1 to 10. An interrupted sleep leaves the remaining time in delay and the
    // loop sleeps that too.
    timespec delay{0, static_cast<long>(delayMs) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

int SystemOpen(const char* path, int oflag, mode_t mode) { return ::open(path, oflag, mode); }
int SystemStat(const char* path, struct stat* record) { return ::stat(path, record); }

const FileSystemCalls kSystemCalls = {
    &::rename, &SystemOpen, &::mkdir, &::rmdir, &::unlink, &::access, &SystemStat, &::opendir, &SleepMs,
};
// Writable copy that Calls() hands out, so entries can be replaced while SystemCalls() still gives
// the real ones.
FileSystemCalls g_calls = kSystemCalls;

}  // namespace

FileSystemCalls& Calls() { return g_calls; }
const FileSystemCalls& SystemCalls() { return kSystemCalls; }

void RetrySleep(uint64_t delayMs) {
    // Delays out of range are clamped: 0 becomes 1 and 50 becomes 10.
    if (!VTL_CHECK(delayMs <= 10 && delayMs > 0)) {
        delayMs = delayMs == 0 ? 1 : 10;
    }
    g_calls.sleepMs(delayMs);
}

}  // namespace vtl::detail

using vtl::detail::Calls;
using vtl::detail::RetrySleep;

namespace {

// The path check that stands for the conversion of every path: null is EINVAL, too long ENAMETOOLONG.
bool PathOk(const char* path) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    // The bounded length reads at most kMaxPath bytes; the longest accepted path has kMaxPath - 1
    // characters.
    if (strnlen(path, vtl::kMaxPath) >= vtl::kMaxPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// One call, and one more after a sleep unless the first failed with a final error.
template <class Call>
int WithOneRetry(Call call, uint64_t sleepMs, std::initializer_list<int> finalErrors) {
    int result = call();
    // errno has to be tested before the sleep, which can change it. In vtl_stat, ENOENT returns at
    // once, whereas EACCES leads to a second call after 1 ms, whose result and errno stand.
    if (result >= 0) return result;
    for (int e : finalErrors) {
        if (errno == e) return result;
    }
    RetrySleep(sleepMs);
    return call();
}

using platform::confined::Resolve;
using platform::confined::Resolved;

// The two ends of a rename, or false with errno.
bool LocateRename(const char* from, const char* to, Resolved* source, Resolved* target) {
    if (!PathOk(from) || !PathOk(to)) return false;
    if (!Resolve(from, source) || !Resolve(to, target, source)) {
        if (errno == ENOTDIR) errno = ENOENT;
        return false;
    }
    // A confined folder never moves, nor is anything moved onto it: it is left as a whole, not inside.
    if (source->atRoot || target->atRoot) {
        errno = EXDEV;
        return false;
    }
    return true;
}

}  // namespace

int vtl_rename(const char* from, const char* to) {
    Resolved source, target;
    if (!LocateRename(from, to, &source, &target)) return -1;
    const bool confined = source.confined || target.confined;
    // The first attempt is followed by up to 200 more, each after 10 ms, so a lasting failure
    // blocks the caller for at least two seconds.
    constexpr int kMaxRetries = 200;
    for (int retries = 0;;) {
        const int renamed = confined ? ::renameat(source.Dir(), source.Name(), target.Dir(), target.Name())
                                     : Calls().rename(from, to);
        if (renamed == 0) return 0;
        const int error = errno;
        switch (error) {
            case ENOENT:
            case ENOTDIR:
                errno = ENOENT;
                return -1;
            case ENOMEM:
            case EXDEV:
            case ELOOP:
            case ENAMETOOLONG:
                errno = error;
                return -1;
            // These can clear up when another process lets go of the file, so they are retried; at
            // the limit they are reported as EPERM.
            case EACCES:
            case EPERM:
            case EBUSY:
            case ETXTBSY:
            case EEXIST:
            case EISDIR:
            case ENOTEMPTY:
                if (++retries > kMaxRetries) {
                    errno = EPERM;
                    return -1;
                }
                break;
            // An unforeseen error gets the same patience, but is logged and reported as EIO at the
            // end.
            default:
                if (++retries > kMaxRetries) {
                    VTL_LOG(vtl::diag::kError, "FileIO", "vtl_rename failed with unexpected error code : %d",
                            error);
                    errno = EIO;
                    return -1;
                }
                break;
        }
        RetrySleep(10);
    }
}

int vtl_rename_new(const char* from, const char* to) {
    Resolved source, target;
    if (!LocateRename(from, to, &source, &target)) return -1;
    // Elsewhere the rename goes through Calls(), which tests replace: the caller's vtl_rename does it.
    if (!source.confined && !target.confined) {
        errno = ENOSYS;
        return -1;
    }
    // The existence test and the rename are one step in the kernel: an existing target gives
    // EEXIST and stays untouched.
    return ::renameat2(source.Dir(), source.Name(), target.Dir(), target.Name(), RENAME_NOREPLACE);
}

int vtl_exchange(const char* a, const char* b) {
    Resolved first, second;
    if (!LocateRename(a, b, &first, &second)) return -1;
    // Both names must exist; they swap in one step, so neither is missing in between.
    return ::renameat2(first.Dir(), first.Name(), second.Dir(), second.Name(), RENAME_EXCHANGE);
}

int vtl_rename_new_within(int folder, const char* from, const char* to) {
    // Only a bare name keeps the rename directly inside folder: a '/' could lead elsewhere, and an
    // absolute path would make renameat2 ignore the descriptor. "a.tmp" passes; "x/a" and ".."
    // give EINVAL.
    const auto plainName = [](const char* name) {
        return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
               std::strcmp(name, "..") != 0;
    };
    if (!plainName(from) || !plainName(to)) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

struct vtl_DIR {
    DIR* handle = nullptr;
    // vtl_readdir returns a pointer to this one record, so a result lasts only until the next read
    // or the close.
    vtl_dirent entry{};
    bool end = false;
    bool confined = false;  // entries are links of their own, never what they point to
};

namespace {

DIR* OpenConfinedDir(const Resolved& where) {
    vtl::UniqueFd fd(where.OpenOnce(O_RDONLY | O_DIRECTORY, 0));
    if (!fd) return nullptr;
    DIR* handle = ::fdopendir(fd.Get());
    // fdopendir takes over the descriptor only on success; otherwise the UniqueFd still owns and
    // closes it.
    if (handle) fd.Release();
    return handle;
}

}  // namespace

vtl_DIR* vtl_opendir(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    if (!PathOk(path)) return nullptr;
    Resolved where;
    if (!Resolve(path, &where)) return nullptr;
    const auto open = [&] { return where.confined ? OpenConfinedDir(where) : Calls().opendir(path); };
    DIR* handle = open();
    // Unlike in WithOneRetry, no error is final here: even ENOENT gets the second try.
    if (!handle) {
        RetrySleep(1);
        handle = open();
        if (!handle) return nullptr;
    }
    auto* dir = new (std::nothrow) vtl_DIR;
    if (!dir) {
        closedir(handle);
        // Set after closedir, which may change errno.
        errno = ENOMEM;
        return nullptr;
    }
    dir->handle = handle;
    dir->confined = where.confined;
    return dir;
}

vtl_dirent* vtl_readdir(vtl_DIR* dir) {
    if (!dir || !dir->handle) {
        errno = EBADF;
        return nullptr;
    }
    if (dir->end) return nullptr;
    const int saved = errno;
    for (;;) {
        // readdir returns null both at the end and on error, and only an errno cleared beforehand
        // tells them apart. On success and at the end the caller's errno is put back.
        errno = 0;
        dirent* found = readdir(dir->handle);
        if (!found) {
            if (errno == 0) {
                dir->end = true;
                errno = saved;
            } else {
                errno = EBADF;
            }
            return nullptr;
        }
        std::memset(&dir->entry, 0, sizeof dir->entry);
        size_t length = strnlen(found->d_name, sizeof dir->entry.d_name);
        if (length >= sizeof dir->entry.d_name) continue;  // a name that does not fit is skipped
        std::memcpy(dir->entry.d_name, found->d_name, length + 1);
        bool isDir = found->d_type == DT_DIR;
        if (found->d_type == DT_UNKNOWN || (found->d_type == DT_LNK && !dir->confined)) {
            // A link to a folder lists as a folder, as the file system did not say; in a confined folder
            // a link is a file of its own.
            struct stat st;
            // If the lookup fails, as for a dangling link outside a confined folder, the entry
            // lists as a file.
            isDir = fstatat(dirfd(dir->handle), found->d_name, &st,
                            dir->confined ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
                    S_ISDIR(st.st_mode);
        }
        dir->entry.d_type = isDir ? DT_DIR : DT_REG;
        dir->entry.d_reclen = 260;
        errno = saved;
        return &dir->entry;
    }
}

int vtl_closedir(vtl_DIR* dir) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    // The vtl_DIR is freed whatever closedir returns, so the pointer is dead after this call.
    int result = dir->handle ? closedir(dir->handle) : -1;
    delete dir;
    if (result == -1) errno = EBADF;
    return result;
}

int vtl_rmdir(const char* path) {
    if (!PathOk(path)) return -1;
    Resolved where;
    if (!Resolve(path, &where)) return -1;
    return WithOneRetry(
        [&] {
            return where.confined ? ::unlinkat(where.Dir(), where.Name(), AT_REMOVEDIR) : Calls().rmdir(path);
        },
        1, {ENOENT, ENOTDIR, ENOTEMPTY});
}

int vtl_mkdir(const char* path) {
    if (!PathOk(path)) return -1;
    Resolved where;
    if (!Resolve(path, &where)) return -1;
    const int made = WithOneRetry(
        [&] {
            return where.confined ? ::mkdirat(where.Dir(), where.Name(), vtl::kCreatedFolderMode)
                                  : Calls().mkdir(path, vtl::kCreatedFolderMode);
        },
        1, {ENOENT, ENOTDIR, EEXIST});
    if (made != 0) return made;
    // The umask may have narrowed the folder; the one made here gets its mode exactly. It is opened for that
    // only when its mode is not that already.
    struct stat record;
    // 07777 strips the file type and keeps the permission, set-id and sticky bits. If 0755 were
    // asked and a umask of 027 left 0750, the comparison would fail and the folder would be opened
    // and corrected.
    if (::fstatat(where.Dir(), where.Name(), &record, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(record.st_mode) &&
        (record.st_mode & 07777) == vtl::kCreatedFolderMode)
        return 0;
    const vtl::UniqueFd folder(
        ::openat(where.Dir(), where.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A failure here leaves the new folder in place, so a repeated call reports EEXIST.
    if (!folder || platform::detail::MakeModeExact(folder.Get(), vtl::kCreatedFolderMode) != 0) return -1;
    return 0;
}

int vtl_open(const char* path, int oflag, int pmode) {
    if (!PathOk(path)) return -1;
    Resolved where;
    if (!Resolve(path, &where, nullptr, false)) return -1;
    const mode_t mode = vtl::CreatedFileMode(static_cast<mode_t>(pmode));
    // EEXIST, ELOOP, ENXIO and EISDIR describe what lies at the path, so waiting would not help;
    // others, such as EACCES, get a second try after 10 ms.
    return WithOneRetry(
        [&] {
            return platform::GuardedOpen(
                [&](int flags, mode_t m) {
                    return where.confined ? where.OpenOnce(flags, m) : Calls().open(path, flags, m);
                },
                oflag, mode);
        },
        10, {ENOENT, ENOTDIR, EEXIST, ELOOP, ENXIO, EISDIR});
}

bool vtl::WriteStatisticsFile(const char* path, const std::string& text) {
    // Opens the path directly, without PathOk, Resolve or a retry. An existing file is truncated,
    // but a link as the last component makes the open fail.
    vtl::UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.Get(), text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Close is part of the result because some file systems report a failed write only then. On
    // false a partial file may remain.
    return file.Close() == 0 && done == text.size();
}

bool vtl::WriteNewFile(const char* path, const void* data, uint64_t size) {
    // The old file is removed rather than overwritten, so its other hard links and open
    // descriptors keep the content. O_EXCL below then fails if the name has been taken again
    // meanwhile.
    if (vtl_unlink(path) != 0 && errno != ENOENT) return false;
    vtl::UniqueFd file(vtl_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        // Linux moves just under 2 GiB per write, so larger data goes in pieces: 2.5 GiB takes 1,
        // 1 and 0.5 GiB. Size 0 skips the loop and leaves an empty file.
        const uint64_t chunk = std::min<uint64_t>(size - done, 1u << 30);
        const ssize_t n = ::write(file.Get(), bytes + done, static_cast<size_t>(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return file.Close() == 0 && done == size;
}

int vtl_write(int fd, const void* buffer, unsigned count) {
    // One plain write: it may store fewer bytes than count, and the caller has to continue from
    // there.
    return static_cast<int>(::write(fd, buffer, count));
}

int vtl_stat(const char* path, struct stat* record) {
    if (!PathOk(path)) return -1;
    Resolved where;
    if (!Resolve(path, &where)) return -1;
    return WithOneRetry(
        [&] {
            // In a confined folder a link is described itself; elsewhere stat follows it.
            return where.confined ? ::fstatat(where.Dir(), where.Name(), record, AT_SYMLINK_NOFOLLOW)
                                  : Calls().stat(path, record);
        },
        1, {ENOENT, ENOTDIR});
}

int vtl_unlink(const char* path) {
    if (!PathOk(path)) return -1;
    Resolved where;
    if (!Resolve(path, &where)) return -1;
    return WithOneRetry(
        [&] { return where.confined ? ::unlinkat(where.Dir(), where.Name(), 0) : Calls().unlink(path); }, 10,
        {ENOENT, ENOTDIR});
}

int vtl_access(const char* path, int mode) {
    if (!PathOk(path)) return -1;
    Resolved where;
    if (!Resolve(path, &where)) return -1;
    return WithOneRetry(
        [&] {
            return where.confined ? ::faccessat(where.Dir(), where.Name(), mode, AT_SYMLINK_NOFOLLOW)
                                  : Calls().access(path, mode);
        },
        1, {ENOENT, ENOTDIR});
}

namespace {

// "removable" of the block device holding a file system, or of its disk for a partition.
bool IsRemovableDevice(dev_t device) {
    char path[96];
    // /sys/dev/block/8:1 is a link to the partition's folder inside that of its disk. A partition
    // has no removable file of its own, so the second suffix reads the disk's. The first file that
    // opens decides.
    for (const char* suffix : {"/removable", "/../removable"}) {
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u%s", major(device), minor(device), suffix);
        if (FILE* f = std::fopen(path, "r")) {
            int c = std::fgetc(f);
            std::fclose(f);
            return c == '1';
        }
    }
    return false;
}

}  // namespace

int vtl_get_drive_type(const char* path) {
    if (!path || strnlen(path, vtl::kMaxPath) >= vtl::kMaxPath) return vtl::DRIVE_TYPE_UNKNOWN;
    std::string full;
    if (path[0] != '/') {
        char cwd[vtl::kMaxPath];
        if (!getcwd(cwd, sizeof cwd)) return vtl::DRIVE_TYPE_UNKNOWN;
        full = cwd;
        full += '/';
    }
    full += path;
    if (full.size() >= vtl::kMaxPath) return vtl::DRIVE_TYPE_UNKNOWN;
    // Only the folder is queried, so the file itself need not exist: "a/b.txt" in /home/u becomes
    // /home/u/a/. full starts with '/' by now, so rfind finds one.
    full.resize(full.rfind('/') + 1);  // the containing folder

    struct statfs fs;
    struct stat st;
    if (statfs(full.c_str(), &fs) != 0 || stat(full.c_str(), &st) != 0) return vtl::DRIVE_TYPE_UNKNOWN;
    // f_type can be a signed type; where it has 32 bits, the cast lets values with the top bit set
    // match their labels.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x564CUL:      // NCP
        case 0x73757245UL:  // CODA
        case 0x5346414FUL:  // AFS
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // CEPH
            return vtl::DRIVE_TYPE_NETWORK;
        case 0x01021994UL:  // TMPFS
        case 0x858458F6UL:  // RAMFS
            return vtl::DRIVE_TYPE_RAM;
        case 0x9660UL:      // ISO 9660
        case 0x15013346UL:  // UDF
            return vtl::DRIVE_TYPE_REMOVABLE;
        default:
            return IsRemovableDevice(st.st_dev) ? vtl::DRIVE_TYPE_REMOVABLE : vtl::DRIVE_TYPE_FIXED;
    }
}

// Offset 0 with length 0 covers the whole file. The call starts writing dirty pages without
// waiting for them to finish and leaves metadata out, so it does not guarantee that data survives
// a crash.
int vtl_start_write_back(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
