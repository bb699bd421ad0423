#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// The owner bits that full use of an entry of this mode takes.
mode_t OwnerBitsNeeded(mode_t mode) {
    if (S_ISDIR(mode)) return S_IRWXU;
    return S_IRUSR | S_IWUSR | ((mode & 0111) ? S_IXUSR : 0);
}

int AccessModeNeeded(mode_t mode) {
    if (S_ISDIR(mode)) return R_OK | W_OK | X_OK;
    return R_OK | W_OK | ((mode & 0111) ? X_OK : 0);
}

// The entry at path itself (a link not followed, beneath its confined folder when it lies in one).
UniqueFd HoldEntry(const std::string& path) {
    confined::Resolved where;
    if (path.empty() || !confined::Resolve(path.c_str(), &where)) return UniqueFd();
    return UniqueFd(::openat(where.Dir(), where.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Adds bits to the mode of the entry fd holds, when it is its owner's.
int AddModeBits(int fd, mode_t (*bits)(mode_t mode)) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = mode | bits(st.st_mode);
    if (wanted == mode) return 0;
    if (st.st_uid != ::geteuid()) return EPERM;
    return detail::FchmodHeld(fd, wanted) == 0 ? 0 : errno;
}

}  // namespace

bool CheckFileAccessAt(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return ::faccessat(AT_FDCWD, name, AccessModeNeeded(st.st_mode), AT_EACCESS) == 0;
}

int GrantOwnerAccessAt(int fd) { return AddModeBits(fd, &OwnerBitsNeeded); }

int MakeWritableAt(int fd) {
    return AddModeBits(fd, [](mode_t mode) { return (mode & 0222) == 0 ? mode_t{S_IWUSR} : mode_t{0}; });
}

bool CheckFileAccess(const std::string& path) {
    const UniqueFd entry = HoldEntry(path);
    return entry && CheckFileAccessAt(entry.Get());
}

int GrantOwnerAccess(const std::string& path) {
    const UniqueFd entry = HoldEntry(path);
    return entry ? GrantOwnerAccessAt(entry.Get()) : errno;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
