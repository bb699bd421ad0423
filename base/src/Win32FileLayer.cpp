// FileStack_Win32: the layer that does the real work on the local file system. It keeps the
// operation set, error codes and texts of the file API and answers them with POSIX calls; it never
// forwards a request.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "FileInternal.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/FilePreallocate.h"
#include "base/Path.h"
#include "base/Thread.h"
#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace Quillmar::File {
namespace {

using detail::Fail;

using namespace Quillmar::Error;  // the file category's codes

constexpr uint32_t kCopyChunk = 10485760;
constexpr uint32_t kCopySourceMode = OPEN_MODE_READ | OPEN_MODE_SHARE_READ | OPEN_MODE_EXISTING;
constexpr uint32_t kCopyTargetMode = OPEN_MODE_WRITE | OPEN_MODE_TRUNCATE;

using Path::IsSeparator;

// The path as the system call takes it: '\\' made '/'. False for a null or over-long path.
bool NativePath(const char* path, std::string* out) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    size_t length = std::strlen(path);
    if (length >= static_cast<size_t>(kMaxPath)) {
        errno = ENAMETOOLONG;
        return false;
    }
    out->assign(path, length);
    for (char& c : *out) {
        if (c == '\\') c = '/';
    }
    return true;
}

bool IsDirectoryMode(uint32_t mode) { return S_ISDIR(mode); }

// Read-only is the absence of every write permission bit, so that it round-trips through SetFileInfo.
uint32_t AttributesFromMode(uint32_t mode) {
    uint32_t attributes = 0;
    if ((mode & 0222) == 0) attributes |= ATTRIBUTE_READONLY;
    if (IsDirectoryMode(mode)) {
        attributes |= ATTRIBUTE_DIRECTORY;
    } else {
        attributes |= ATTRIBUTE_NORMAL;
    }
    return attributes;
}

int64_t TimeOf(const struct statx_timestamp& t) { return FromUnixTime(t.tv_sec, t.tv_nsec); }

using platform::confined::Resolved;

// Where path lies: beneath the confined folder holding it (no link followed there), or as it stands.
// False with errno when it lies in one and cannot be reached there. out keeps path's pointer: the text must
// outlive it.
bool Locate(const char* path, Resolved* out, const Resolved* near = nullptr, bool withParent = true) {
    return platform::confined::Resolve(path, out, near, withParent);
}

// The *at flag that stats a confined path's link as itself, as no link in a confined folder is followed.
int StatFlags(const Resolved& where) { return where.confined ? AT_SYMLINK_NOFOLLOW : 0; }

// stat(2) of path, or of the link itself in a confined folder.
int StatPath(const std::string& path, struct stat* st, bool link = false) {
    Resolved where;
    if (!Locate(path.c_str(), &where)) return -1;
    return fstatat(where.Dir(), where.Name(), st, link ? AT_SYMLINK_NOFOLLOW : StatFlags(where));
}

// Fills info from statx of path (fd when path is null); keeps m_path.
bool QueryInfo(int fd, const char* path, FileInfo* info) {
    struct statx st;
    Resolved where;
    if (path && !Locate(path, &where)) return false;
    int rc = path ? statx(where.Dir(), where.Name(), StatFlags(where), STATX_BASIC_STATS | STATX_BTIME, &st)
                  : statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st);
    if (rc != 0) return false;
    info->m_size = st.stx_size;
    info->m_sizeOnDisk = st.stx_blocks * 512;
    info->m_attributes = AttributesFromMode(st.stx_mode);
    info->m_isNormal = (info->m_attributes & ATTRIBUTE_NORMAL) != 0;
    info->m_type = IsDirectoryMode(st.stx_mode) ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
    info->m_lastWriteTime = TimeOf(st.stx_mtime);
    info->m_lastAccessTime = TimeOf(st.stx_atime);
    info->m_creationTime = (st.stx_mask & STATX_BTIME) ? TimeOf(st.stx_btime) : info->m_lastWriteTime;
    return true;
}

void RefreshInfo(StreamRecord* file) {
    if (file->m_infoValid && !(file->m_mode & OPEN_MODE_SHARE_WRITE)) return;
    file->m_infoValid = false;
    FileInfo fresh = file->m_info;
    if (!QueryInfo(file->m_handle, nullptr, &fresh)) return;
    // A layer above that keeps its own data in the record owns the size it reports.
    if (file->m_layerData) fresh.m_size = file->m_info.m_size;
    fresh.m_path = file->m_path;
    file->m_info = fresh;
    file->m_infoValid = true;
}

int OpenFlags(uint32_t mode) {
    int flags = O_CLOEXEC;
    bool read = mode & OPEN_MODE_READ;
    bool write = mode & OPEN_MODE_WRITE;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    bool truncate = mode & (OPEN_MODE_CREATE | OPEN_MODE_TRUNCATE);
    if (mode & OPEN_MODE_CREATE_NEW) {
        flags |= O_CREAT | O_EXCL;
    } else if (truncate) {
        flags |= O_CREAT | O_TRUNC;
    } else if (!(mode & OPEN_MODE_EXISTING)) {
        flags |= O_CREAT;
    }
    if (mode & OPEN_MODE_WRITE_THROUGH) flags |= O_DSYNC | O_DIRECT;
    return flags;
}

// Files and folders made here are never writable by group or others, whatever the umask.
constexpr mode_t kCreatedFileMode = 0644;
constexpr mode_t kCreatedFolderMode = 0755;

// open(2) of path (beneath its confined folder, when it lies in one) as the file layers open a file: a
// file made here is kCreatedFileMode exactly, an existing one keeps its own; a FIFO, a socket or a terminal
// never blocks it nor becomes the controlling terminal. Beneath a held folder, where every name is another's
// to choose, only a regular file opens; a device opens only where the caller named it outside every held
// folder (the full or the zero device the layer's callers test with).
int OpenAtPath(const std::string& path, int flags) {
    Resolved where;
    if (!Locate(path.c_str(), &where, nullptr, false)) return -1;
    return platform::GuardedOpen(
        [&](int f, mode_t m) { return where.confined ? where.OpenOnce(f, m) : ::open(path.c_str(), f, m); },
        flags, kCreatedFileMode, !where.confined);
}

}  // namespace

FILE* OpenStream(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | (update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC | O_NOFOLLOW;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND | O_NOFOLLOW;
    int fd;
    do {
        fd = OpenAtPath(path, flags);
    } while (fd < 0 && errno == EINTR);
    platform::UniqueFd held(fd);
    if (!held) return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (!stream) {
        const int error = errno;
        held.Close();
        errno = error;
        return nullptr;
    }
    held.Release();  // the stream owns it now
    return stream;
}

namespace {

// Opens a regular file (never a directory). Sets errno on failure.
int OpenNative(const std::string& path, uint32_t mode) {
    int flags = OpenFlags(mode);
    // Truncation waits until the sharing check has passed, so a refused open changes nothing.
    bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    int fd;
    do {
        fd = OpenAtPath(path, flags);
        // Some file systems (tmpfs) refuse uncached access; write-through alone still holds there.
        if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
            flags &= ~O_DIRECT;
            fd = OpenAtPath(path, flags);
        }
    } while (fd < 0 && errno == EINTR);
    platform::UniqueFd held(fd);
    if (!held) return -1;
    int error = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) error = errno;
    // Sharing: an open that shares nothing holds the file alone; any other open shares it with its
    // kind. Held until the descriptor closes, across processes as well as inside this one.
    int lock = (mode & (OPEN_MODE_SHARE_READ | OPEN_MODE_SHARE_WRITE)) ? LOCK_SH : LOCK_EX;
    if (!error && flock(fd, lock | LOCK_NB) != 0) error = errno;
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    // An empty file is left alone: truncating it anyway makes some file systems flush it on close.
    if (!error && truncate && writable && st.st_size > 0 && ftruncate(fd, 0) != 0) error = errno;
    if (error) {
        held.Close();
        errno = error;
        return -1;
    }
    return held.Release();
}

// The transfer functions behind ReadAt/WriteAt (position set) and Read/Write (position null).
bool PosixRead(StreamRecord* file, void* buffer, const int64_t* position, uint32_t* inOutSize) {
    if (file->m_handle == kInvalidHandle) {
        Fail(CODE_OTHER, "Win32 Execute - %s", file->m_path);
        return false;
    }
    uint32_t wanted = *inOutSize;
    if (wanted == 0) return true;
    uint32_t done = 0;
    int error = 0;
    while (done < wanted) {
        char* at = static_cast<char*>(buffer) + done;
        ssize_t n = position ? pread(file->m_handle, at, wanted - done, *position + done)
                             : ::read(file->m_handle, at, wanted - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    *inOutSize = done;
    if (error == 0) {
        if (done > 0 || !position) return true;
        // Nothing at the position: the end of the file when it lies exactly there, a failure beyond it.
        struct stat st;
        if (fstat(file->m_handle, &st) == 0 && *position <= st.st_size) {
            Fail(CODE_END_OF_FILE, "Win32 Read - End of File - %s", file->m_path);
            return true;
        }
    }
    StoreOsError(static_cast<uint32_t>(error));
    Fail(CODE_READ, "Win32 Read (%d) - %s %u %u", error, file->m_path, wanted, done);
    return false;
}

bool PosixWrite(StreamRecord* file, void* data, const int64_t* position, uint32_t* inOutSize) {
    if (file->m_handle == kInvalidHandle) {
        StoreCode(CODE_OTHER);
        return false;
    }
    uint32_t wanted = *inOutSize;
    if (wanted == 0) return true;
    file->m_infoValid = false;
    uint32_t done = 0;
    while (done < wanted) {
        const char* at = static_cast<const char*>(data) + done;
        ssize_t n = position ? pwrite(file->m_handle, at, wanted - done, *position + done)
                             : ::write(file->m_handle, at, wanted - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            *inOutSize = done;
            Fail(IsDiskFull(error) ? CODE_DISK_FULL : CODE_WRITE, "Win32 Write (%d) - %s", error,
                 file->m_path);
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    *inOutSize = done;
    return true;
}

using TransferFunction = bool (*)(StreamRecord*, void*, const int64_t*, uint32_t*);
// Set once at compile time; nothing changes them.
constinit TransferFunction s_readFunction = &PosixRead;
constinit TransferFunction s_writeFunction = &PosixWrite;

bool FailOther(int error) {
    StoreOsError(static_cast<uint32_t>(error));
    StoreCode(CODE_OTHER);
    return false;
}

// The open file of a request, or null (code 8 stored) when there is no usable handle.
StreamRecord* UsableFile(Request* request) {
    StreamRecord* file = request->m_file;
    if (file && file->m_handle != kInvalidHandle) return file;
    StoreCode(CODE_OTHER);
    return nullptr;
}

// Volumes whose file system cannot hold sparse files.
bool SupportsSparse(const struct statfs& fs) {
    constexpr long kExFatMagic = 0x2011BAB0;
    return fs.f_type != MSDOS_SUPER_MAGIC && fs.f_type != kExFatMagic;
}

bool SlotGetVolumeCapabilities(LayerRef*, Request* request) {
    std::string path;
    struct statfs fs;
    if (!NativePath(request->m_path, &path) || statfs(path.c_str(), &fs) != 0) return false;
    request->m_sparseSupported = SupportsSparse(fs);
    return true;
}

bool SlotSetWorkingDirectory(LayerRef*, Request* request) {
    std::string path;
    if (!NativePath(request->m_path, &path)) {
        StoreCode(CODE_OTHER);
        return false;
    }
    if (chdir(path.c_str()) != 0) {
        StoreOsError(static_cast<uint32_t>(errno));
        return false;
    }
    return true;
}

// The record owns its descriptor (the OS layer's records hold nothing else): it is closed here only.
void CloseDescriptor(StreamRecord* file) {
    platform::UniqueFd(file->m_handle).Close();
    file->m_handle = kInvalidHandle;
}

bool SlotClose(LayerRef*, Request* request) {
    StreamRecord* file = request->m_file;
    if (!file) return true;
    UnregisterOpenFile(file);
    CloseDescriptor(file);
    file->~StreamRecord();
    detail::FreeBlock(file);
    return true;
}

bool SlotNone(LayerRef*, Request*) {
    StoreCode(CODE_PREALLOCATE);
    return false;
}

bool SlotGetWorkingDirectory(LayerRef*, Request* request) {
    if (!request->m_outBuffer || request->m_outSize <= 0) {
        StoreCode(CODE_OTHER);
        return false;
    }
    char buffer[kMaxPath];
    if (!getcwd(buffer, sizeof buffer)) return FailOther(errno);
    size_t length = std::strlen(buffer);
    if (length >= static_cast<size_t>(request->m_outSize)) return FailOther(ERANGE);
    std::memcpy(request->m_outBuffer, buffer, length + 1);
    return true;
}

bool SlotEnumerateDirectory(LayerRef*, Request* request) {
    std::string path;
    if (!NativePath(request->m_path, &path)) return FailOther(errno);
    if (path.empty()) path.assign(1, '.');
    Resolved where;
    if (!Locate(path.c_str(), &where)) return FailOther(errno);
    DIR* dir = nullptr;
    if (where.confined) {
        platform::UniqueFd fd(where.OpenOnce(O_RDONLY | O_DIRECTORY, 0));
        dir = fd ? fdopendir(fd.Get()) : nullptr;
        if (dir) fd.Release();  // the folder stream owns it now
    } else {
        dir = opendir(path.c_str());
    }
    if (!dir) return FailOther(errno);
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDirectory = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!request->m_visitor(DirEntry{request->m_path, name, request->m_user, isDirectory})) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

bool SlotGetAttributes(LayerRef*, Request* request) {
    std::string path;
    struct stat st;
    int32_t type = FILE_TYPE_NONE;
    if (NativePath(request->m_path, &path) && StatPath(path, &st) == 0) {
        type = S_ISDIR(st.st_mode) ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
    }
    if (request->m_info) request->m_info->m_type = type;
    return true;
}

bool SlotFlush(LayerRef*, Request* request) {
    StreamRecord* file = UsableFile(request);
    if (!file) return false;
    if (fsync(file->m_handle) != 0) return FailOther(errno);
    return true;
}

bool SlotGetFileInfo(LayerRef*, Request* request) {
    if (request->m_path) {
        std::string path;
        FileInfo* info = request->m_info ? request->m_info : &request->m_infoStorage;
        request->m_info = info;
        if (!NativePath(request->m_path, &path) || !QueryInfo(-1, path.c_str(), info))
            return FailOther(errno);
        info->m_path = nullptr;
        return true;
    }
    if (StreamRecord* file = request->m_file) {
        RefreshInfo(file);
        if (!file->m_info.m_path) file->m_info.m_path = file->m_path;
        if (request->m_info) {
            *request->m_info = file->m_info;
        } else {
            request->m_info = &file->m_info;
        }
        return file->m_infoValid;
    }
    StoreCode(CODE_OTHER);
    return false;
}

bool FreeSpaceOf(const std::string& dir, int64_t* out) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0) return false;
    *out = static_cast<int64_t>(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
    return true;
}

bool SlotGetFreeSpace(LayerRef*, Request* request) {
    std::string path;
    if (!request->m_path || !*request->m_path || !NativePath(request->m_path, &path)) {
        StoreCode(CODE_OTHER);
        return false;
    }
    size_t last = path.rfind('/');
    std::string dir = last == std::string::npos ? "." : path.substr(0, last + 1);
    if (FreeSpaceOf(dir, &request->m_value)) return true;
    int error = errno;
    // A folder that does not exist yet: ask its volume's root.
    if (error == ENOENT && path[0] == '/' && FreeSpaceOf("/", &request->m_value)) return true;
    return FailOther(error);
}

bool SlotGetPosition(LayerRef*, Request* request) {
    StreamRecord* file = UsableFile(request);
    if (!file) return false;
    off_t position = lseek(file->m_handle, 0, SEEK_CUR);
    if (position < 0) return FailOther(errno);
    request->m_value = position;
    return true;
}

bool SlotGetRootLength(LayerRef*, Request* request) {
    request->m_value = request->m_path && IsSeparator(request->m_path[0]) ? 1 : 0;
    return true;
}

bool SlotIsAbsolutePath(LayerRef*, Request* request) {
    return request->m_path && IsSeparator(request->m_path[0]);
}

bool SlotIsReadOnly(LayerRef*, Request* request) {
    std::string path;
    struct stat st;
    if (!NativePath(request->m_path, &path) || StatPath(path, &st) != 0) return FailOther(errno);
    return (AttributesFromMode(st.st_mode) & ATTRIBUTE_READONLY) != 0;
}

// Lexical: "." and ".." are resolved in the text and links are not followed, so the path need not exist.
bool SlotGetFullPath(LayerRef*, Request* request) {
    std::string path;
    if (!NativePath(request->m_path, &path) || !request->m_outBuffer || request->m_outSize <= 0) {
        return FailOther(EINVAL);
    }
    if (path.empty() || path[0] != '/') {
        char cwd[kMaxPath];
        if (!getcwd(cwd, sizeof cwd)) return FailOther(errno);
        path = std::string(cwd) + "/" + path;
    }
    bool trailing = path.back() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string full;
    for (const std::string& part : parts) full += "/" + part;
    if (full.empty() || trailing) full += "/";
    if (full.size() >= static_cast<size_t>(request->m_outSize)) return FailOther(ENAMETOOLONG);
    std::memcpy(request->m_outBuffer, full.c_str(), full.size() + 1);
    return true;
}

bool SlotCreateDirectory(LayerRef*, Request* request) {
    std::string path;
    if (!NativePath(request->m_path, &path)) {
        StoreCode(CODE_OTHER);
        return false;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Every folder made here is kCreatedFolderMode exactly, shared or not, whatever the umask.
    auto makeOne = [](const std::string& dir) {
        Resolved where;
        if (!Locate(dir.c_str(), &where)) return false;
        if (mkdirat(where.Dir(), where.Name(), kCreatedFolderMode) != 0) return errno == EEXIST;
        const platform::UniqueFd made(
            openat(where.Dir(), where.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return made && fchmod(made.Get(), kCreatedFolderMode) == 0;
    };
    if (!request->m_recursive) return makeOne(path);

    // Walk up to the deepest folder that exists, then create the missing ones below it.
    size_t existing = path.size();
    for (;;) {
        size_t cut = path.rfind('/', existing - 1);
        while (cut != std::string::npos && cut > 0 && path[cut - 1] == '/') --cut;
        if (cut == std::string::npos) {
            existing = 0;
            break;
        }
        if (cut == 0) {
            existing = 1;
            break;
        }
        existing = cut;
        struct stat st;
        if (StatPath(path.substr(0, existing), &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            return FailOther(ENOTDIR);
        }
        if (errno != ENOENT) return FailOther(errno);
    }
    for (size_t i = existing + 1; i < path.size(); ++i) {
        if (path[i] == '/' && path[i - 1] != '/' && !makeOne(path.substr(0, i))) return FailOther(errno);
    }
    if (!makeOne(path)) return FailOther(errno);
    return true;
}

bool SlotMove(LayerRef*, Request* request) {
    std::string from;
    std::string to;
    if (!NativePath(request->m_path, &from) || !NativePath(request->m_destination, &to)) return false;
    Resolved source, target;
    if (!Locate(from.c_str(), &source) || !Locate(to.c_str(), &target, &source)) return false;
    // A confined folder stays where it is, and nothing moves onto it.
    if (source.atRoot || target.atRoot) return false;
    // A move never replaces: anything already at the target makes it fail, so a move cannot destroy a file
    // in passing.
    return renameat2(source.Dir(), source.Name(), target.Dir(), target.Name(), RENAME_NOREPLACE) == 0;
}

enum class KernelCopy { DONE, FAILED, UNSUPPORTED };

// Copies inside the kernel, without passing the bytes through this process.
KernelCopy CopyInKernel(StreamRecord* source, StreamRecord* target, uint64_t size) {
    loff_t in = 0;
    loff_t out = 0;
    target->m_infoValid = false;
    while (static_cast<uint64_t>(in) < size) {
        uint64_t left = size - static_cast<uint64_t>(in);
        ssize_t n = copy_file_range(source->m_handle, &in, target->m_handle, &out,
                                    left < (size_t{1} << 30) ? left : (size_t{1} << 30), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && in == 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            return KernelCopy::UNSUPPORTED;
        }
        if (n < 0) {
            int error = errno;
            Fail(IsDiskFull(error) ? CODE_DISK_FULL : CODE_WRITE, "Win32 Write (%d) - %s", error,
                 target->m_path);
            return KernelCopy::FAILED;
        }
        if (n == 0) return KernelCopy::FAILED;  // the source ended before its size
    }
    return KernelCopy::DONE;
}

// Copies through the file API, so that layers above this one see every read and write.
bool CopyThroughApi(StreamRecord* source, StreamRecord* target, uint64_t size) {
    uint64_t chunk = size < kCopyChunk ? size : kCopyChunk;
    void* buffer = chunk ? detail::AllocateZeroed(chunk) : nullptr;
    bool ok = chunk == 0 || buffer;
    uint64_t offset = 0;
    while (ok && offset < size) {
        uint32_t count = static_cast<uint32_t>(size - offset < chunk ? size - offset : chunk);
        // A source that yields nothing before its recorded size has shrunk: fail instead of spinning.
        ok = ReadAtEx(source, buffer, offset, &count) && count > 0 &&
             WriteAtEx(target, buffer, offset, &count);
        offset += count;
    }
    detail::FreeBlock(buffer);
    return ok;
}

bool SlotCopy(LayerRef* self, Request* request) {
    StreamRecord* source = nullptr;
    if (!Open(request->m_path, kCopySourceMode, 0, &source)) {
        StoreCode(CODE_COPY_SOURCE);
        return false;
    }
    StreamRecord* target = nullptr;
    uint32_t targetMode = request->m_overwrite ? kCopyTargetMode : kCopyTargetMode | OPEN_MODE_CREATE_NEW;
    if (!Open(request->m_destination, targetMode, 0, &target)) {
        Close(source);
        StoreCode(CODE_OPEN);
        return false;
    }
    uint64_t size = GetFileInfo(source)->m_size;
    LayerRef current;
    GetCurrentStack(&current);
    // With no layer above this one, the API's reads and writes would reach these very files.
    KernelCopy kernel = KernelCopy::UNSUPPORTED;
    if (current.Get() == self->Get() && !source->m_layerData && !target->m_layerData) {
        kernel = CopyInKernel(source, target, size);
    }
    bool ok =
        kernel == KernelCopy::UNSUPPORTED ? CopyThroughApi(source, target, size) : kernel == KernelCopy::DONE;
    Close(source);
    Close(target);
    if (!ok) Delete(request->m_destination);
    return ok;
}

bool SlotOpen(LayerRef*, Request* request) {
    uint32_t mode = request->m_flags;
    if ((mode & (OPEN_MODE_PREALLOCATE_FAST | OPEN_MODE_PREALLOCATE_SLOW)) && request->m_preallocate) {
        PreallocateAtOpen(request->m_path, mode, request->m_preallocate);
        int32_t result = request->m_preallocate->m_result;
        if (result == PREALLOCATE_RESULT_NONE || result == PREALLOCATE_RESULT_CANCELLED) return false;
    }
    std::string path;
    platform::UniqueFd fd(NativePath(request->m_path, &path) ? OpenNative(path, mode) : -1);
    if (!fd) {
        int error = errno;
        StoreOsError(static_cast<uint32_t>(error));
        Fail(CODE_OPEN, "Win32 Open (%d) - '%s'", error, request->m_path ? path.c_str() : "");
        return false;
    }
    StreamRecord* file = request->m_file;
    if (!file) {
        void* block = detail::AllocateZeroed(sizeof(StreamRecord) + path.size() + 1);
        if (!block) {
            StoreOsError(ENOMEM);
            Fail(CODE_OPEN, "Win32 Open (%d) - '%s'", ENOMEM, path.c_str());
            return false;
        }
        file = new (block) StreamRecord;
        std::memcpy(file->Name(), path.c_str(), path.size() + 1);
        file->m_path = file->Name();
    }
    file->m_handle = fd.Release();
    file->m_mode = mode;
    file->m_infoValid = false;
    file->m_info.m_path = file->m_path;
    RefreshInfo(file);
    if (mode & OPEN_MODE_APPEND) SetPosition(file, 0, static_cast<int64_t>(file->m_info.m_size));
    request->m_file = file;
    RegisterOpenFile(file);
    return true;
}

bool SlotRead(LayerRef*, Request* request) {
    return PosixRead(request->m_file, request->m_buffer, nullptr, &request->m_size);
}

bool SlotReadAt(LayerRef*, Request* request) {
    return s_readFunction(request->m_file, request->m_buffer, &request->m_value, &request->m_size);
}

bool SlotWrite(LayerRef*, Request* request) {
    return PosixWrite(request->m_file, request->m_buffer, nullptr, &request->m_size);
}

bool SlotWriteAt(LayerRef*, Request* request) {
    return s_writeFunction(request->m_file, request->m_buffer, &request->m_value, &request->m_size);
}

struct RemoveState {
    bool m_ok;
};

bool RemoveVisitor(const DirEntry& entry) {
    auto* state = static_cast<RemoveState*>(entry.m_user);
    std::string child = std::string(entry.m_directory) + entry.m_name;
    // Links (also to folders) are never descended: they come as files and only the link is deleted.
    if (entry.m_isDirectory) {
        child += "/";
        if (!EnumerateDirectory(child.c_str(), state, &RemoveVisitor, false)) state->m_ok = false;
        if (!RemoveDirectory(child.c_str())) state->m_ok = false;
    } else if (!Delete(child.c_str())) {
        state->m_ok = false;
    }
    return true;
}

bool SlotRemoveDirectory(LayerRef*, Request* request) {
    std::string path;
    if (!NativePath(request->m_path, &path)) {
        StoreCode(CODE_OTHER);
        return false;
    }
    if (!request->m_recursive) {
        Resolved where;
        return Locate(path.c_str(), &where) && unlinkat(where.Dir(), where.Name(), AT_REMOVEDIR) == 0;
    }
    struct stat st;
    if (StatPath(path, &st, true) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (path.back() != '/') path += "/";
    RemoveState state{true};
    bool enumerated = EnumerateDirectory(path.c_str(), &state, &RemoveVisitor, false);
    return enumerated && state.m_ok && RemoveDirectory(path.c_str());
}

bool SlotReopen(LayerRef*, Request* request) {
    StreamRecord* file = request->m_file;
    uint32_t mode = (file->m_mode & ~uint32_t{OPEN_MODE_WRITE_THROUGH}) | request->m_flags;
    CloseDescriptor(file);
    file->m_infoValid = false;
    int fd = OpenNative(file->m_info.m_path ? file->m_info.m_path : file->m_path, mode);
    if (fd < 0) {
        int error = errno;
        StoreOsError(static_cast<uint32_t>(error));
        Fail(CODE_OPEN, "Win32 Close (%d)", error);
        return false;
    }
    file->m_handle = fd;
    file->m_mode = mode;
    return true;
}

bool SlotSetEndOfFile(LayerRef*, Request* request) {
    StreamRecord* file = request->m_file;
    LayerRef stack;
    GetCurrentStack(&stack);
    Request position;
    position.m_op = OP_GET_POSITION;
    position.m_file = file;
    if (!Dispatch(stack, &position)) return FailOther(errno);
    if (!SetPosition(file, request->m_whence, request->m_value)) return FailOther(errno);
    int fd = file->m_handle;
    off_t size = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    int rc = size < 0 || fstat(fd, &st) != 0 ? -1 : 0;
    if (rc == 0) {
        // A plain file gets its new space reserved, so running out of disk shows here, not on a later
        // write; a sparse file only changes its size.
        if (!file->m_sparse && size > st.st_size) {
            rc = fallocate(fd, 0, st.st_size, size - st.st_size);
            if (rc != 0 && errno == EOPNOTSUPP) rc = ftruncate(fd, size);
        } else {
            rc = ftruncate(fd, size);
        }
    }
    int error = errno;
    lseek(fd, position.m_value, SEEK_SET);
    file->m_infoValid = false;
    if (rc != 0) {
        StoreOsError(static_cast<uint32_t>(error));
        StoreCode(IsDiskFull(error) ? CODE_DISK_FULL : CODE_OTHER);
        return false;
    }
    return true;
}

struct timespec ToTimespec(int64_t time) {
    constexpr int64_t kEpochOffset = 946684800;
    constexpr int64_t kBillion = 1000000000;
    int64_t seconds = time / kBillion;
    int64_t nanoseconds = time % kBillion;
    if (nanoseconds < 0) {
        nanoseconds += kBillion;
        --seconds;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds + kEpochOffset);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    return ts;
}

bool SlotSetFileInfo(LayerRef*, Request* request) {
    StreamRecord* file = request->m_file;
    const FileInfo* info = request->m_info ? request->m_info : &request->m_infoStorage;
    uint32_t mask = request->m_setMask;
    if (mask & kSetLastWriteTime) {
        if (!file || file->m_handle == kInvalidHandle) return FailOther(EBADF);
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = ToTimespec(info->m_lastWriteTime);
        if (futimens(file->m_handle, times) != 0) return FailOther(errno);
        file->m_info.m_lastWriteTime = info->m_lastWriteTime;
        mask &= ~kSetLastWriteTime;
    }
    if (mask & kSetAttributes) {
        // An open file is changed through its own descriptor; a path as the stat of it found it.
        const bool byHandle = !request->m_path && file && file->m_handle != kInvalidHandle;
        const char* target = request->m_path ? request->m_path : file ? file->m_path : nullptr;
        std::string path;
        Resolved where;
        struct stat st;
        if (byHandle) {
            if (fstat(file->m_handle, &st) != 0) return FailOther(errno);
        } else if (!NativePath(target, &path) || !Locate(path.c_str(), &where) ||
                   fstatat(where.Dir(), where.Name(), &st, StatFlags(where)) != 0) {
            return FailOther(errno);
        }
        mode_t mode = st.st_mode & 07777;
        if (info->m_attributes & ATTRIBUTE_READONLY) {
            mode &= ~mode_t{0222};
        } else if ((mode & 0222) == 0) {
            mode |= S_IWUSR;
        }
        const bool changed = mode != (st.st_mode & 07777);
        if (changed && (byHandle ? fchmod(file->m_handle, mode)
                                 : fchmodat(where.Dir(), where.Name(), mode, StatFlags(where))) != 0)
            return FailOther(errno);
        if (file) file->m_infoValid = false;
        mask &= ~kSetAttributes;
    }
    request->m_setMask = mask;
    return mask == 0;
}

bool SlotSetPosition(LayerRef*, Request* request) {
    StreamRecord* file = UsableFile(request);
    if (!file) return false;
    int whence = request->m_whence == 0 ? SEEK_SET : request->m_whence == 1 ? SEEK_CUR : SEEK_END;
    if (lseek(file->m_handle, request->m_value, whence) < 0) {
        int error = errno;
        StoreOsError(static_cast<uint32_t>(error));
        StoreCode(IsDiskFull(error) ? CODE_DISK_FULL : CODE_OTHER);
        return false;
    }
    return true;
}

bool PunchHole(int fd, int64_t offset, int64_t length) {
    if (length == 0) return true;
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0;
}

bool SlotSetSparse(LayerRef*, Request* request) {
    StreamRecord* file = request->m_file;
    struct stat st;
    struct statfs fs;
    if (!file || fstat(file->m_handle, &st) != 0 || fstatfs(file->m_handle, &fs) != 0) return false;
    if (!SupportsSparse(fs)) return false;
    file->m_sparse = true;
    if (!request->m_releaseAll) return true;
    file->m_infoValid = false;
    return PunchHole(file->m_handle, 0, st.st_size);
}

bool SlotZeroRange(LayerRef*, Request* request) {
    StreamRecord* file = request->m_file;
    if (!file || !file->m_sparse || request->m_value < 0 || request->m_length < 0) return false;
    file->m_infoValid = false;
    return PunchHole(file->m_handle, request->m_value, request->m_length);
}

bool SlotDelete(LayerRef*, Request* request) {
    std::string path;
    Resolved where;
    struct stat st;
    if (!NativePath(request->m_path, &path) || !Locate(path.c_str(), &where) ||
        fstatat(where.Dir(), where.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A read-only file is protected from deletion, as the attribute promises.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) return false;
    return unlinkat(where.Dir(), where.Name(), 0) == 0;
}

bool SlotShutdown(LayerRef*, Request*) {
    ReportLeakedFiles([](const StreamRecord* file) { return file->m_path ? file->m_path : ""; });
    return true;
}

constexpr LayerTable MakeTable() {
    LayerTable t{};
    t.m_slots[OP_GET_VOLUME_CAPABILITIES / 4] = &SlotGetVolumeCapabilities;
    t.m_slots[OP_SET_WORKING_DIRECTORY / 4] = &SlotSetWorkingDirectory;
    t.m_slots[OP_CLOSE / 4] = &SlotClose;
    t.m_slots[OP_NONE / 4] = &SlotNone;
    t.m_slots[OP_GET_WORKING_DIRECTORY / 4] = &SlotGetWorkingDirectory;
    t.m_slots[OP_ENUMERATE_DIRECTORY / 4] = &SlotEnumerateDirectory;
    t.m_slots[OP_GET_ATTRIBUTES / 4] = &SlotGetAttributes;
    t.m_slots[OP_FLUSH / 4] = &SlotFlush;
    t.m_slots[OP_GET_FILE_INFO / 4] = &SlotGetFileInfo;
    t.m_slots[OP_GET_FREE_SPACE / 4] = &SlotGetFreeSpace;
    t.m_slots[OP_GET_POSITION / 4] = &SlotGetPosition;
    t.m_slots[OP_GET_ROOT_LENGTH / 4] = &SlotGetRootLength;
    t.m_slots[OP_IS_ABSOLUTE_PATH / 4] = &SlotIsAbsolutePath;
    t.m_slots[OP_IS_READ_ONLY / 4] = &SlotIsReadOnly;
    t.m_slots[OP_GET_FULL_PATH / 4] = &SlotGetFullPath;
    t.m_slots[OP_CREATE_DIRECTORY / 4] = &SlotCreateDirectory;
    t.m_slots[OP_MOVE / 4] = &SlotMove;
    t.m_slots[OP_COPY / 4] = &SlotCopy;
    t.m_slots[OP_OPEN / 4] = &SlotOpen;
    t.m_slots[OP_READ / 4] = &SlotRead;
    t.m_slots[OP_READ_AT / 4] = &SlotReadAt;
    t.m_slots[OP_REMOVE_DIRECTORY / 4] = &SlotRemoveDirectory;
    t.m_slots[OP_REOPEN / 4] = &SlotReopen;
    t.m_slots[OP_SET_END_OF_FILE / 4] = &SlotSetEndOfFile;
    t.m_slots[OP_SET_FILE_INFO / 4] = &SlotSetFileInfo;
    t.m_slots[OP_SET_POSITION / 4] = &SlotSetPosition;
    t.m_slots[OP_SET_SPARSE / 4] = &SlotSetSparse;
    t.m_slots[OP_ZERO_RANGE / 4] = &SlotZeroRange;
    t.m_slots[OP_DELETE / 4] = &SlotDelete;
    t.m_slots[OP_WRITE / 4] = &SlotWrite;
    t.m_slots[OP_WRITE_AT / 4] = &SlotWriteAt;
    t.m_slots[OP_SHUTDOWN / 4] = &SlotShutdown;
    return t;
}

}  // namespace

const LayerTable FileStack_Win32 = MakeTable();

}  // namespace Quillmar::File
