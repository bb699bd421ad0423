/*
 * Checks and widens access rights on files and folders. The path functions first hold the entry
 * through a descriptor and then call their descriptor counterparts, so the check or change hits
 * that very entry even if its name is replaced meanwhile. Mode changes for single entries go
 * through AddModeBits, which adds bits and takes none away. A separate recursive walk gives ELF
 * files below a folder their execute bits.
 */
#include "platform/file_access.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// The owner bits that full use of an entry of this mode takes.
mode_t OwnerBitsNeeded(mode_t mode) {
    if (S_ISDIR(mode)) return S_IRWXU;
    // Execute is asked for where some class already has it: a 0644 file needs 0600, a 0755 file
    // 0700.
    return S_IRUSR | S_IWUSR | ((mode & 0111) ? S_IXUSR : 0);
}

// The same rule as OwnerBitsNeeded, expressed as flags for faccessat.
int AccessModeNeeded(mode_t mode) {
    if (S_ISDIR(mode)) return R_OK | W_OK | X_OK;
    return R_OK | W_OK | ((mode & 0111) ? X_OK : 0);
}

// The entry at path itself (a link not followed, beneath its confined folder when it lies in one).
UniqueFd HoldEntry(const std::string& path) {
    confined::Resolved where;
    if (path.empty() || !confined::Resolve(path.c_str(), &where)) return UniqueFd();
    // O_PATH needs no permission on the entry itself, so one with mode 0 can still be held and
    // repaired.
    return UniqueFd(::openat(where.Dir(), where.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Adds bits to the mode of the entry fd holds, when it is its owner's.
int AddModeBits(int fd, mode_t (*bits)(mode_t mode)) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    const mode_t mode = st.st_mode & 07777;
    // A file of mode 0444 with OwnerBitsNeeded gives 0444 | 0600 = 0644.
    const mode_t wanted = mode | bits(st.st_mode);
    // Comes before the owner test, so another user's entry that already has the bits counts as
    // success.
    if (wanted == mode) return 0;
    if (st.st_uid != ::geteuid()) return EPERM;
    // Plain fchmod refuses an O_PATH descriptor with EBADF, so the change goes through FchmodHeld.
    return detail::FchmodHeld(fd, wanted) == 0 ? 0 : errno;
}

// MarkProgramsExecutable below the folder held by folder, whose path is path.
void MarkProgramsIn(int folder, const std::string& path, std::vector<std::string>* failed) {
    std::vector<std::string> names;
    // A folder that cannot be listed is passed over and not added to failed, which names files
    // whose mode change was refused.
    if (!ListFolder(folder, &names)) return;
    for (const std::string& name : names) {
        const std::string entry = path + "/" + name;
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The folder is opened without following links, so a link put in its place after the
            // fstatat is not entered. One descriptor stays open per level of depth.
            if (sub) MarkProgramsIn(sub.Get(), entry, failed);
            continue;
        }
        // A link is not the build's program: what it points to is left alone.
        const UniqueFd file(OpenInFolder(folder, name.c_str(), O_RDONLY, 0));
        char magic[SELFMAG] = {};
        // A file shorter than the magic gives a short read and is skipped. fstat runs again on the
        // open file, so the mode below belongs to the file whose bytes were tested.
        if (!file || ::pread(file.Get(), magic, sizeof magic, 0) != sizeof magic ||
            std::memcmp(magic, ELFMAG, SELFMAG) != 0 || ::fstat(file.Get(), &st) != 0)
            continue;
        const mode_t read = st.st_mode & 0444;
        // Each read bit moves down two places to the same class's execute bit: 0644 becomes 0755
        // and 0640 becomes 0750.
        const mode_t mode = (st.st_mode & 07777) | (read >> 2);
        if (mode != (st.st_mode & 07777) && ::fchmod(file.Get(), mode) != 0) failed->push_back(entry);
    }
}

}  // namespace

bool GetEntryStatusAt(int fd, EntryStatus* status) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    status->folder = S_ISDIR(st.st_mode);
    status->ours = st.st_uid == ::geteuid();
    // Tells whether any class has a write bit, not whether this process may write.
    status->writable = (st.st_mode & 0222) != 0;
    return true;
}

// Returns a descriptor that the caller must close, or -1 with errno set. The name must be a single
// component, since a slash could lead out of the folder.
int HoldEntryIn(int folder, const char* name, EntryStatus* status) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd entry(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry || ::fstat(entry.Get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        // A link gives ELOOP; a FIFO, socket or device gives ENXIO.
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
        return -1;
    }
    if (!GetEntryStatusAt(entry.Get(), status)) return -1;
    return entry.Release();
}

bool CheckFileAccessAt(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    // The /proc name leads to the held entry itself and works for O_PATH descriptors. AT_EACCESS
    // tests the effective ids, which are the ones file operations use.
    return ::faccessat(AT_FDCWD, name, AccessModeNeeded(st.st_mode), AT_EACCESS) == 0;
}

int GrantOwnerAccessAt(int fd) { return AddModeBits(fd, &OwnerBitsNeeded); }

int MakeWritableAt(int fd) {
    // Adds owner write when no class may write: 0444 becomes 0644, while 0464 is left alone.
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

// Returns the files whose mode could not be changed. A folder that cannot be opened also gives an
// empty list.
std::vector<std::string> MarkProgramsExecutable(const std::string& folder) {
    std::vector<std::string> failed;
    const UniqueFd held(OpenFolder(folder, O_RDONLY));
    if (held) MarkProgramsIn(held.Get(), folder, &failed);
    return failed;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
