#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

bool CheckFileAccess(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return faccessat(AT_FDCWD, path.c_str(), AccessModeNeeded(st.st_mode),
                     AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

int GrantOwnerAccess(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode | OwnerBitsNeeded(st.st_mode);
    if (wanted == mode) return 0;
    // Without following a link, should the entry have been swapped for one since the lstat.
    if (fchmodat(AT_FDCWD, path.c_str(), wanted, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == EOPNOTSUPP ? ELOOP : errno;
    }
    return 0;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
