#include "vtl/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/unique_fd.h"

namespace vtl::detail {

namespace {

void SleepMs(uint64_t delayMs) {
    timespec delay{0, static_cast<long>(delayMs) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

int SystemOpen(const char* path, int oflag, mode_t mode) { return ::open(path, oflag, mode); }
int SystemStat(const char* path, struct stat* record) { return ::stat(path, record); }
int SystemOpenat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

const FileSystemCalls kSystemCalls = {
    &::rename, &SystemOpen, &::mkdir,   &::rmdir,       &::unlink,
    &::access, &SystemStat, &::opendir, &SystemOpenat2, &SleepMs,
};
FileSystemCalls g_calls = kSystemCalls;

}  // namespace

FileSystemCalls& Calls() { return g_calls; }
const FileSystemCalls& SystemCalls() { return kSystemCalls; }

void RetrySleep(uint64_t delayMs) {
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
    if (result >= 0) return result;
    for (int e : finalErrors) {
        if (errno == e) return result;
    }
    RetrySleep(sleepMs);
    return call();
}

// ---- creation modes

// Opens through open, telling whether this call made the file: an O_CREAT without O_EXCL is tried as a
// creation first and as an open of what exists second, so that only a file made here gets its mode set.
template <class Open>
int OpenNoting(Open open, int flags, mode_t mode, bool* created) {
    *created = false;
    if (!(flags & O_CREAT)) return open(flags, mode);
    if (flags & O_EXCL) {
        const int fd = open(flags, mode);
        *created = fd >= 0;
        return fd;
    }
    for (int attempt = 0;; ++attempt) {
        int fd = open(flags | O_EXCL, mode);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = open(flags & ~O_CREAT, mode);
        // Removed between the two calls: create it after all (a few times, then say so).
        if (fd >= 0 || errno != ENOENT || attempt == 3) return fd;
    }
}

// The umask may have narrowed what was asked; the mode of a file made here is exact.
int SetCreatedMode(int fd, bool created, mode_t mode) {
    if (fd < 0 || !created) return fd;
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// ---- confined folders

std::mutex g_confinedLock;
std::vector<std::string> g_confined;  // guarded by g_confinedLock; may hold a folder more than once

// path's text taken lexically: empty and "." components dropped, a ".." removed with the component before
// it (no link is looked at, so none can lead elsewhere); a leading '/' and leading ".." stay.
std::string Lexical(const char* path) {
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    const char* p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        const std::string part(p, static_cast<size_t>(end - p));
        p = end;
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        if (part == ".." && absolute) continue;  // "/.." is "/"
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (const std::string& part : parts) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return out;
}

// The components of relative: false with EINVAL for an empty or "." one, EXDEV for ".." or a root.
bool SplitComponents(const char* relative, std::vector<std::string>* out) {
    if (relative[0] == '/') {
        errno = EXDEV;
        return false;
    }
    const char* p = relative;
    for (;;) {
        const char* end = std::strchr(p, '/');
        const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const std::string part(p, length);
        if (part.empty() || part == ".") {
            errno = EINVAL;
            return false;
        }
        if (part == "..") {
            errno = EXDEV;
            return false;
        }
        out->push_back(part);
        if (!end) return true;
        p = end + 1;
    }
}

bool IsLink(int fd) {
    struct stat record;
    return ::fstat(fd, &record) == 0 && S_ISLNK(record.st_mode);
}

// A link met by O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR; it is reported as the link it is.
int LinkAsLoop(int at, const char* name) {
    struct stat record;
    if (errno == ENOTDIR && ::fstatat(at, name, &record, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(record.st_mode))
        errno = ELOOP;
    return -1;
}

// OpenBeneath where openat2 is missing: each folder on the way opened on its own with O_NOFOLLOW.
int WalkBeneath(int folder, const std::vector<std::string>& parts, int flags, mode_t mode) {
    vtl::UniqueFd held;
    int at = folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return LinkAsLoop(at, parts[i].c_str());
        held.Reset(next);
        at = next;
    }
    const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) return LinkAsLoop(at, parts.back().c_str());
    if ((flags & O_PATH) && IsLink(fd)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

int OpenBeneathOnce(int folder, const std::vector<std::string>& parts, const char* relative, int flags,
                    mode_t mode) {
    const int fd = Calls().openat2(folder, relative, flags | O_CLOEXEC, mode,
                                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return WalkBeneath(folder, parts, flags | O_CLOEXEC, mode);
}

// Where a path lies: under a confined folder, as the folder holding its last component (dir) and that
// component's name; elsewhere, as itself taken from the working folder.
struct Located {
    bool confined = false;
    bool atRoot = false;             // the path is a confined folder itself
    vtl::UniqueFd root;              // the confined folder
    vtl::UniqueFd parent;            // the folder holding name, when below the root
    std::string name;                // the last component, or the whole path when not confined
    std::string relative;            // below the root
    std::vector<std::string> parts;  // relative's components
    const char* path = nullptr;
    std::string folder;              // the confined folder's text
    std::string parentText;          // relative's folder part, empty at the root
    int borrowed = -1;               // the folder holding name, owned by another Located

    int Dir() const {
        return !confined ? AT_FDCWD : borrowed >= 0 ? borrowed : parent ? parent.Get() : root.Get();
    }
    const char* Name() const { return confined ? name.c_str() : path; }
};

// False with errno when a confined path cannot be resolved. A path in the same folder as near's (a rename
// within one folder) uses near's descriptor of it instead of opening the folder again. A caller that opens
// the path beneath the root itself (withParent false) gets no descriptor of the folder holding it.
bool Locate(const char* path, Located* out, const Located* near = nullptr, bool withParent = true) {
    out->path = path;
    if (path[0] == '\0') return true;
    std::string folder;
    const std::string text = Lexical(path);
    {
        std::lock_guard<std::mutex> lock(g_confinedLock);
        for (const std::string& candidate : g_confined) {
            if (text == candidate) out->atRoot = true;
            const bool inside = candidate == "/" ? text.size() > 1 && text[0] == '/'
                                                 : text.size() > candidate.size() + 1 &&
                                                       text.compare(0, candidate.size(), candidate) == 0 &&
                                                       text[candidate.size()] == '/';
            if (inside && candidate.size() > folder.size()) folder = candidate;
        }
    }
    if (folder.empty()) return true;
    out->confined = true;
    out->relative = text.substr(folder == "/" ? 1 : folder.size() + 1);
    if (!SplitComponents(out->relative.c_str(), &out->parts)) return false;
    out->folder = folder;
    std::vector<std::string> parts = out->parts;
    out->name = parts.back();
    if (parts.size() > 1)
        out->parentText = out->relative.substr(0, out->relative.size() - out->name.size() - 1);
    if (near != nullptr && near->confined && !near->atRoot && near->folder == out->folder &&
        near->parentText == out->parentText) {
        out->borrowed = near->Dir();
        return true;
    }
    out->root.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out->root) return false;
    if (parts.size() > 1 && withParent) {
        parts.pop_back();
        out->parent.Reset(
            OpenBeneathOnce(out->root.Get(), parts, out->parentText.c_str(), O_PATH | O_DIRECTORY, 0));
        if (!out->parent) return false;
    }
    return true;
}

}  // namespace

int vtl::OpenBeneath(int folder, const char* relative, int flags, mode_t mode) {
    if (!PathOk(relative)) return -1;
    std::vector<std::string> parts;
    if (!SplitComponents(relative, &parts)) return -1;
    bool created = false;
    const int fd = OpenNoting([&](int f, mode_t m) { return OpenBeneathOnce(folder, parts, relative, f, m); },
                              flags, CreatedFileMode(mode), &created);
    return SetCreatedMode(fd, created, CreatedFileMode(mode));
}

vtl::ConfinedFolder::ConfinedFolder(const std::string& folder) {
    if (folder.empty()) return;
    m_folder = Lexical(folder.c_str());
    if (m_folder.empty()) return;
    std::lock_guard<std::mutex> lock(g_confinedLock);
    g_confined.push_back(m_folder);
}

vtl::ConfinedFolder::~ConfinedFolder() {
    if (m_folder.empty()) return;
    std::lock_guard<std::mutex> lock(g_confinedLock);
    const auto it = std::find(g_confined.begin(), g_confined.end(), m_folder);
    if (it != g_confined.end()) g_confined.erase(it);
}

vtl::ConfinedFolder& vtl::ConfinedFolder::operator=(ConfinedFolder&& other) noexcept {
    if (this != &other) {
        ConfinedFolder released(std::move(*this));
        m_folder = std::move(other.m_folder);
        other.m_folder.clear();
    }
    return *this;
}

namespace {

// The two ends of a rename, or false with errno.
bool LocateRename(const char* from, const char* to, Located* source, Located* target) {
    if (!PathOk(from) || !PathOk(to)) return false;
    if (!Locate(from, source) || !Locate(to, target, source)) {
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
    Located source, target;
    if (!LocateRename(from, to, &source, &target)) return -1;
    const bool confined = source.confined || target.confined;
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
    Located source, target;
    if (!LocateRename(from, to, &source, &target)) return -1;
    // Elsewhere the rename goes through Calls(), which tests replace: the caller's vtl_rename does it.
    if (!source.confined && !target.confined) {
        errno = ENOSYS;
        return -1;
    }
    return ::renameat2(source.Dir(), source.Name(), target.Dir(), target.Name(), RENAME_NOREPLACE);
}

int vtl_rename_new_within(int folder, const char* from, const char* to) {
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
    vtl_dirent entry{};
    bool end = false;
    bool confined = false;  // entries are links of their own, never what they point to
};

namespace {

DIR* OpenConfinedDir(const Located& where) {
    vtl::UniqueFd fd(
        OpenBeneathOnce(where.root.Get(), where.parts, where.relative.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!fd) return nullptr;
    DIR* handle = ::fdopendir(fd.Get());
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
    Located where;
    if (!Locate(path, &where)) return nullptr;
    const auto open = [&] { return where.confined ? OpenConfinedDir(where) : Calls().opendir(path); };
    DIR* handle = open();
    if (!handle) {
        RetrySleep(1);
        handle = open();
        if (!handle) return nullptr;
    }
    auto* dir = new (std::nothrow) vtl_DIR;
    if (!dir) {
        closedir(handle);
        errno = ENOMEM;
        return nullptr;
    }
    dir->handle = handle;
    dir->confined = where.confined || where.atRoot;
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
    int result = dir->handle ? closedir(dir->handle) : -1;
    delete dir;
    if (result == -1) errno = EBADF;
    return result;
}

int vtl_rmdir(const char* path) {
    if (!PathOk(path)) return -1;
    Located where;
    if (!Locate(path, &where)) return -1;
    return WithOneRetry(
        [&] {
            return where.confined ? ::unlinkat(where.Dir(), where.Name(), AT_REMOVEDIR) : Calls().rmdir(path);
        },
        1, {ENOENT, ENOTDIR, ENOTEMPTY});
}

int vtl_mkdir(const char* path) {
    if (!PathOk(path)) return -1;
    Located where;
    if (!Locate(path, &where)) return -1;
    const int made = WithOneRetry(
        [&] {
            return where.confined ? ::mkdirat(where.Dir(), where.Name(), vtl::kCreatedFolderMode)
                                  : Calls().mkdir(path, vtl::kCreatedFolderMode);
        },
        1, {ENOENT, ENOTDIR, EEXIST});
    if (made != 0) return made;
    // The umask may have narrowed the folder; the one made here gets its mode exactly.
    const vtl::UniqueFd folder(
        ::openat(where.Dir(), where.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || ::fchmod(folder.Get(), vtl::kCreatedFolderMode) != 0) return -1;
    return 0;
}

int vtl_open(const char* path, int oflag, int pmode) {
    if (!PathOk(path)) return -1;
    Located where;
    if (!Locate(path, &where, nullptr, false)) return -1;
    const mode_t mode = vtl::CreatedFileMode(static_cast<mode_t>(pmode));
    bool created = false;
    const int fd = WithOneRetry(
        [&] {
            return OpenNoting(
                [&](int flags, mode_t m) {
                    return where.confined ? OpenBeneathOnce(where.root.Get(), where.parts,
                                                            where.relative.c_str(), flags, m)
                                          : Calls().open(path, flags, m);
                },
                oflag, mode, &created);
        },
        10, {ENOENT, ENOTDIR, EEXIST, ELOOP});
    return SetCreatedMode(fd, created, mode);
}

bool vtl::WriteStatisticsFile(const char* path, const std::string& text) {
    vtl::UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.Get(), text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return file.Close() == 0 && done == text.size();
}

bool vtl::WriteNewFile(const char* path, const void* data, uint64_t size) {
    if (vtl_unlink(path) != 0 && errno != ENOENT) return false;
    vtl::UniqueFd file(vtl_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        const uint64_t chunk = std::min<uint64_t>(size - done, 1u << 30);
        const ssize_t n = ::write(file.Get(), bytes + done, static_cast<size_t>(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return file.Close() == 0 && done == size;
}

int vtl_lock_folder(const char* path) {
    if (!PathOk(path)) return -1;
    // A holder that removes the folder it made lets go afterwards: the lock then taken is on a folder that
    // is gone, and the name is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        vtl::UniqueFd folder(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return -1;
        if (::flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            folder.Close();
            errno = error;
            return -1;
        }
        struct stat locked, named;
        if (::fstat(folder.Get(), &locked) == 0 && ::stat(path, &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return folder.Release();
    }
    errno = ENOENT;
    return -1;
}

int vtl_write(int fd, const void* buffer, unsigned count) {
    return static_cast<int>(::write(fd, buffer, count));
}

int vtl_stat(const char* path, struct stat* record) {
    if (!PathOk(path)) return -1;
    Located where;
    if (!Locate(path, &where)) return -1;
    return WithOneRetry(
        [&] {
            return where.confined ? ::fstatat(where.Dir(), where.Name(), record, AT_SYMLINK_NOFOLLOW)
                                  : Calls().stat(path, record);
        },
        1, {ENOENT, ENOTDIR});
}

int vtl_unlink(const char* path) {
    if (!PathOk(path)) return -1;
    Located where;
    if (!Locate(path, &where)) return -1;
    return WithOneRetry(
        [&] { return where.confined ? ::unlinkat(where.Dir(), where.Name(), 0) : Calls().unlink(path); }, 10,
        {ENOENT, ENOTDIR});
}

int vtl_access(const char* path, int mode) {
    if (!PathOk(path)) return -1;
    Located where;
    if (!Locate(path, &where)) return -1;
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
    full.resize(full.rfind('/') + 1);  // the containing folder

    struct statfs fs;
    struct stat st;
    if (statfs(full.c_str(), &fs) != 0 || stat(full.c_str(), &st) != 0) return vtl::DRIVE_TYPE_UNKNOWN;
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
