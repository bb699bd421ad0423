// Folders held by their descriptor. A confined folder is opened once, component by component from '/'
// without following any link, and kept open while it is in use; the file layers (the vtl file functions and
// the base file API) then resolve every path below it beneath that descriptor, never by the folder's name
// again, and follow no link inside it. Swapping the folder, or a folder above it, for a link or another
// folder changes nothing for a run that holds it.
//
// The registry of confined folders is process-wide and locked inside; every function may be called from any
// thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// Opens relative beneath the folder descriptor folder without following any symbolic link, on the way or
// at the end, and without leaving the folder: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one
// O_NOFOLLOW step per component where that call does not serve (asked once: a kernel without it, or a
// sandbox that refuses it, walks for good). relative is '/'-separated; an empty or "." component is EINVAL,
// an absolute path or a ".." component EXDEV, a link ELOOP. Opened as GuardedOpen opens; a file it creates
// gets mode & 0755 exactly.
int OpenBeneath(int folder, const char* relative, int flags, mode_t mode);

// Opens the folder at path as a confined folder is opened, for one use: the held folder itself when path
// names one; else beneath the deepest confined folder holding it; else component by component from '/' (a
// relative path from the working folder's descriptor; ".", "./" and "x/.." are that folder itself), each
// with O_NOFOLLOW | O_DIRECTORY. Running as root, a folder above it that another user can change (see
// WhoElseCanChange: owned by another user, writable by others, by a group other than root's or by a user
// or group its access list names) is refused unless it is sticky and root's: every folder from the root,
// or from the held folder the walk starts at, to it; for a relative path the folders above the working
// folder too. flags: O_RDONLY or O_PATH; O_DIRECTORY and O_CLOEXEC are added. -1 with errno: ELOOP for a
// link on the way, ENOTDIR for a file, EPERM for a refused folder above it; why, when given, then tells
// which folder and why ("/srv/games is writable by uid 1000", "/srv/games/x is a link").
int OpenFolder(const std::string& path, int flags, std::string* why = nullptr);

// openat(2) of name (one component) in the folder held by folder, never a link (ELOOP); opened as
// GuardedOpen opens, a file it creates getting mode & 0755 exactly.
int OpenInFolder(int folder, const char* name, int flags, mode_t mode);

// Removes the entry name (one component) of the folder held by folder unless it is a folder: a file, a link
// (itself, never what it points to), anything else. 0 with *link telling whether it was a link, or -1 with
// errno (EISDIR for a folder).
int RemoveNonFolder(int folder, const char* name, bool* link);

// open(2) of path as the file layers open one: beneath the confined folder holding it, no link followed;
// opened as GuardedOpen opens, a file it creates getting mode & 0755 exactly.
int OpenFile(const char* path, int flags, mode_t mode);

// The names in the folder held by the descriptor folder ("." and ".." left out), read through a new
// description of it; false with errno.
bool ListFolder(int folder, std::vector<std::string>* names);

// The folders ConfinedFolder::Make had to make, each with the descriptor of the folder it was made in.
class MadeFolders {
public:
    bool Empty() const { return m_made.empty(); }
    // Removes them, innermost first, each only while its name still names the folder made here and it is
    // empty; what cannot be removed stays. Forgets them afterwards.
    void RemoveEmpty();
    void Clear() { m_made.clear(); }
    // Notes a folder made as name in parent (whose descriptor it keeps), as made describes it.
    void Record(UniqueFd parent, const std::string& name, const struct stat& made);

private:
    struct Made {
        UniqueFd parent;
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Made> m_made;  // outermost first
};

namespace detail {
struct HeldFolder;
}

// While it lives, its folder is confined: held by one descriptor (O_RDONLY | O_DIRECTORY, or O_PATH where
// the folder may not be read) and every path below it resolved beneath that descriptor. A path is taken by
// its text: empty and "." components dropped, ".." taking the component before it away, so "f/x/.." is f
// itself and "f/../g" lies outside f. The deepest confined folder holding a path is the one used; a
// confined folder inside another is opened beneath it. The folder's own path names the held folder (a
// stat, a listing or an open of it reach the held descriptor). Confining one folder several times shares
// one descriptor. A folder missing when it is confined is opened at its first use; until then nothing
// below it resolves (ENOENT) and its own path is taken as usual.
class ConfinedFolder {
public:
    ConfinedFolder() = default;
    // An empty folder confines nothing.
    explicit ConfinedFolder(const std::string& folder);
    // Confines folder after making it and the folders missing on its way, each with mkdirat from its held
    // parent (mode 0755 whatever the umask); made receives those made here. Check IsHeld (Error for why not).
    static ConfinedFolder Make(const std::string& folder, MadeFolders* made);
    ~ConfinedFolder();
    ConfinedFolder(ConfinedFolder&& other) noexcept;
    ConfinedFolder& operator=(ConfinedFolder&& other) noexcept;
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    // True while the folder is held (opened when confined, or at a later use).
    bool IsHeld() const;
    // The errno of the last failed attempt to open it (0 when held).
    int Error() const;
    // Why that attempt was refused, naming the folder concerned, where it was refused for a folder on the way
    // that another user can change (EPERM), a link (ELOOP) or a file (ENOTDIR); else empty.
    std::string Refusal() const;
    // The held descriptor, -1 when not held. Owned by the folder: never closed by the caller.
    int Descriptor() const;
    // The folder's text as matched (lexical form).
    const std::string& Text() const;
    // Whether the folder's path still names the held folder (the same device and inode), looked up again
    // as OpenFolder looks up a folder that is not held.
    bool IsAtItsPath() const;
    // A new open file description of the held folder, locked exclusively without waiting, for as long as
    // the returned descriptor stays open (also across processes; a process that ends lets go). -1 with
    // errno: EWOULDBLOCK while another description holds the lock, EBADF when the folder is not held.
    int Lock() const;

private:
    std::shared_ptr<detail::HeldFolder> m_held;
};

namespace confined {

// A path as the file layers resolve it: beneath a held confined folder (confined), or as it stands.
struct Resolved {
    bool confined = false;
    bool atRoot = false;  // the path names the held folder itself
    std::shared_ptr<detail::HeldFolder> base;
    UniqueFd parent;                 // the folder holding name, when below the held folder
    int borrowed = -1;               // the folder holding name, owned by another Resolved
    std::string name;                // the last component ("." at the root; unused when not confined)
    std::string relative;            // below the held folder
    std::vector<std::string> parts;  // relative's components
    std::string parentText;          // relative's folder part, empty directly in the held folder
    const char* path = nullptr;

    int BaseFd() const;
    // The folder holding the last component, and its name: for the *at calls. Unconfined: AT_FDCWD and path.
    int Dir() const;
    const char* Name() const;
    // One open of a confined path beneath the held folder, no link followed (the held folder itself at the
    // root); mode as given. Only for confined paths.
    int OpenOnce(int flags, mode_t mode) const;
};

// Resolves path; false with errno when it lies below a confined folder and cannot be reached there (ENOENT
// below a missing folder, ELOOP for a link on the way, ENOTDIR). A path in the same folder as near's uses
// near's descriptor of it. withParent false: no descriptor of the folder holding the path is opened (for a
// caller that only opens the path itself).
bool Resolve(const char* path, Resolved* out, const Resolved* near = nullptr, bool withParent = true);

// The text form the registry matches: empty and "." components dropped, ".." taking the one before away.
std::string Lexical(const char* path);

}  // namespace confined

namespace detail {
// Opens through open(flags, mode), telling whether this call made the file: an O_CREAT without O_EXCL is
// tried as a creation first and as an open of what exists second, so that only a file made here gets its
// mode set.
template <class OpenCall>
int OpenNoting(OpenCall open, int flags, mode_t mode, bool* created) {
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
// Gives the file fd holds (an O_PATH descriptor too) mode exactly. Most often the umask has left what was
// asked, and then the file's status is only read: a change of mode would write its inode out again. record,
// when given, receives the file's status with the mode it has now. 0, or -1 with errno.
int MakeModeExact(int fd, mode_t mode, struct stat* record = nullptr);
// The umask (or a folder's default ACL) may have narrowed what was asked: a file made here (created) gets
// mode exactly (MakeModeExact). fd, or -1 with errno (fd closed) when that fails.
int SetCreatedMode(int fd, bool created, mode_t mode);
// The second half of an open that added O_NONBLOCK to the caller's flags, so that a FIFO or a device never
// blocks it: anything but a regular file (or a folder, where flags ask for O_DIRECTORY or O_PATH; a device,
// where devices is set) is closed and refused with ENXIO (EISDIR for a folder); O_NONBLOCK is then cleared
// unless flags had it. fd, or -1.
int FinishNonBlockingOpen(int fd, int flags, bool devices);

// fchmod of a descriptor that may be an O_PATH one (which fchmod refuses), through its /proc name, which
// names the very file held. 0, or -1 with errno.
int FchmodHeld(int fd, mode_t mode);

using Openat2Call = int (*)(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve);
// openat2(2) with the given resolve flags; ENOSYS where the kernel lacks it. Whether it serves is asked
// once for each call set here. Tests replace it with a call that fails with ENOSYS to make the step-by-step
// walk do the work (not while other threads resolve).
Openat2Call& Openat2();
Openat2Call SystemOpenat2();
}  // namespace detail

// The status of path as the file layers resolve it, never of what a link at its end points to: beneath the
// confined folder holding it (no link followed on the way, ELOOP for one), else lstat(2) of the path as it
// stands. 0, or -1 with errno.
int StatNoFollow(const char* path, struct stat* record);

// Writes to its disk what the file system holding the held folder has in memory, file data and names
// alike (syncfs(2) of the held descriptor), and reports a write-back of it that failed since the folder was
// held. A folder held without read access (O_PATH, which syncfs refuses) is flushed through a readable
// description opened now, which reports only failures from then on, or where none can be opened by
// sync(2) of every file system, which reports none. 0, or -1 with errno (EBADF when the folder is not held).
int FlushFileSystem(const ConfinedFolder& folder);
// The same for the file system holding what fd has open (not an O_PATH descriptor), reporting a write-back
// that failed since fd was opened.
int FlushFileSystem(int fd);

namespace detail {
using SyncfsCall = int (*)(int fd);
// syncfs(2) behind FlushFileSystem; tests replace it to watch or fail the flushes (not while other threads
// flush).
SyncfsCall& Syncfs();
SyncfsCall SystemSyncfs();
}  // namespace detail

// The one open of a file for the file layers, through open(flags, mode) (the caller's open of its path:
// beneath a held folder, or as it stands). Always with O_NOCTTY | O_CLOEXEC, so that a terminal never
// becomes the process's controlling terminal. What exists is opened with O_NONBLOCK, so that a FIFO or a
// device never blocks the open, and anything but a regular file is refused with ENXIO (EISDIR for a folder;
// a folder opens where flags ask for O_DIRECTORY or O_PATH, a device where devices is set); O_NONBLOCK is
// then cleared unless flags had it. A file this call made gets mode exactly, whatever the umask. created,
// when given, tells whether it made the file. The descriptor, or -1 with errno.
template <class OpenCall>
int GuardedOpen(OpenCall open, int flags, mode_t mode, bool devices = false, bool* created = nullptr) {
    bool made = false;
    const int fd = detail::OpenNoting(
        [&](int f, mode_t m) {
            f |= O_NOCTTY | O_CLOEXEC;
            // Only a creation that fails where anything exists can meet nothing but a new regular file.
            if ((f & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) f |= O_NONBLOCK;
            return open(f, m);
        },
        flags, mode, &made);
    if (created != nullptr) *created = made;
    return made ? detail::SetCreatedMode(fd, true, mode) : detail::FinishNonBlockingOpen(fd, flags, devices);
}

}  // namespace platform
