#include "platform/confined_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/folder_owner.h"

namespace platform {

namespace detail {

struct HeldFolder {
    std::string text;     // lexical form
    UniqueFd fd;          // set once, under g_lock; -1 until the folder is opened
    int error = 0;        // of the last failed opening; under g_lock
    std::string refusal;  // why the last opening was refused, if it was; under g_lock
    int owners = 0;       // ConfinedFolder objects sharing it; under g_lock
};

namespace {

int SystemOpenat2Call(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

Openat2Call g_openat2 = &SystemOpenat2Call;

}  // namespace

Openat2Call& Openat2() { return g_openat2; }
Openat2Call SystemOpenat2() { return &SystemOpenat2Call; }

int FchmodHeld(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return -1;
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return ::chmod(name, mode);
}

int MakeModeExact(int fd, mode_t mode, struct stat* record) {
    struct stat own;
    struct stat* const status = record != nullptr ? record : &own;
    if (::fstat(fd, status) != 0) return -1;
    if ((status->st_mode & 07777) == mode) return 0;
    if (FchmodHeld(fd, mode) != 0) return -1;
    status->st_mode = (status->st_mode & ~mode_t{07777}) | mode;
    return 0;
}

int SetCreatedMode(int fd, bool created, mode_t mode) {
    if (fd < 0 || !created) return fd;
    UniqueFd held(fd);
    if (MakeModeExact(fd, mode) != 0) {
        const int error = errno;
        held.Close();
        errno = error;
        return -1;
    }
    return held.Release();
}

int FinishNonBlockingOpen(int fd, int flags, bool devices) {
    if (fd < 0) return fd;
    UniqueFd held(fd);
    struct stat record;
    int error = ::fstat(fd, &record) == 0 ? 0 : errno;
    if (error == 0 && !S_ISREG(record.st_mode)) {
        const bool folderAsked = (flags & (O_DIRECTORY | O_PATH)) != 0;
        const bool device = S_ISCHR(record.st_mode) || S_ISBLK(record.st_mode);
        if (S_ISDIR(record.st_mode)) {
            if (!folderAsked) error = EISDIR;
        } else if (!(flags & O_PATH) && !(device && devices)) {
            error = ENXIO;
        }
    }
    // The status flags are those the file was opened with: the caller's, but for O_NONBLOCK.
    if (error == 0 && !(flags & (O_NONBLOCK | O_PATH)) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        held.Close();
        errno = error;
        return -1;
    }
    return held.Release();
}

}  // namespace detail

using detail::HeldFolder;

namespace {

std::mutex g_lock;
std::vector<std::shared_ptr<HeldFolder>> g_folders;  // guarded by g_lock; one entry per text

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
        if (length == 0 || (length == 1 && p[0] == '.')) {
            errno = EINVAL;
            return false;
        }
        if (length == 2 && p[0] == '.' && p[1] == '.') {
            errno = EXDEV;
            return false;
        }
        out->emplace_back(p, length);
        if (!end) return true;
        p = end + 1;
    }
}

// A link met by O_NOFOLLOW (with O_DIRECTORY: ENOTDIR) is reported as the link it is.
int LinkAsLoop(int at, const char* name) {
    const int error = errno;
    struct stat record;
    if ((error == ENOTDIR || error == ELOOP) && ::fstatat(at, name, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(record.st_mode)) {
        errno = ELOOP;
    } else {
        errno = error;
    }
    return -1;
}

bool IsLink(int fd) {
    struct stat record;
    return ::fstat(fd, &record) == 0 && S_ISLNK(record.st_mode);
}

// Opens name in at without following a link at it (ELOOP): O_PATH with O_NOFOLLOW opens a link itself
// rather than failing, so such a descriptor is refused as well.
int OpenNoLink(int at, const char* name, int flags, mode_t mode) {
    UniqueFd opened(::openat(at, name, flags | O_NOFOLLOW, mode));
    if (!opened) return LinkAsLoop(at, name);
    if ((flags & O_PATH) && IsLink(opened.Get())) {
        opened.Close();
        errno = ELOOP;
        return -1;
    }
    return opened.Release();
}

// OpenBeneath where openat2 is missing: each folder on the way opened on its own with O_NOFOLLOW.
int WalkBeneath(int folder, const std::vector<std::string>& parts, int flags, mode_t mode) {
    UniqueFd held;
    int at = folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return LinkAsLoop(at, parts[i].c_str());
        held.Reset(next);
        at = next;
    }
    return OpenNoLink(at, parts.back().c_str(), flags, mode);
}

constexpr uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The openat2 call last asked whether it serves here, and its answer.
std::atomic<detail::Openat2Call> g_probedOpenat2{nullptr};
std::atomic<bool> g_openat2Serves{false};

// Whether openat2 serves here, asked once with an open of folder itself, which it answers wherever it
// serves. A kernel without it (ENOSYS), one that knows a smaller open_how (E2BIG) or other resolve flags
// (EINVAL), and a sandbox that refuses it (EPERM, the default answer of many seccomp profiles) leave the
// step-by-step walk for good; any other failure decides nothing yet.
bool Openat2Serves(int folder) {
    const detail::Openat2Call call = detail::Openat2();
    if (g_probedOpenat2.load(std::memory_order_acquire) == call)
        return g_openat2Serves.load(std::memory_order_relaxed);
    const UniqueFd probe(call(folder, ".", O_PATH | O_CLOEXEC, 0, kResolveBeneath));
    const bool serves = probe.Valid();
    if (!serves && errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return false;
    g_openat2Serves.store(serves, std::memory_order_relaxed);
    g_probedOpenat2.store(call, std::memory_order_release);
    return serves;
}

int OpenBeneathOnce(int folder, const std::vector<std::string>& parts, const char* relative, int flags,
                    mode_t mode) {
    if (Openat2Serves(folder))
        return detail::Openat2()(folder, relative, flags | O_CLOEXEC, mode, kResolveBeneath);
    return WalkBeneath(folder, parts, flags | O_CLOEXEC, mode);
}

bool Contains(const std::string& folder, const std::string& text) {
    if (folder == "/") return text.size() > 1 && text[0] == '/';
    return text.size() > folder.size() + 1 && text.compare(0, folder.size(), folder) == 0 &&
           text[folder.size()] == '/';
}

// The deepest held folder strictly holding text; null when none. g_lock held.
std::shared_ptr<HeldFolder> HeldAncestorLocked(const std::string& text) {
    std::shared_ptr<HeldFolder> best;
    for (const auto& folder : g_folders) {
        if (folder->fd && Contains(folder->text, text) && (!best || folder->text.size() > best->text.size()))
            best = folder;
    }
    return best;
}

// Running as root, a folder on the way that another user could change (rename what is in it, or swap it)
// is refused, unless it is sticky and root's, where others may not move what root put there: why it is,
// after the folder's name, or "".
std::string AnotherUserCanChange(int fd) { return WhoElseCanChange(fd, 0, true); }

// The name the folder held by fd has now, for a message; otherwise where it has none.
std::string NameOf(int fd, const char* otherwise) {
    char link[40], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 && static_cast<size_t>(length) < sizeof target
               ? std::string(target, static_cast<size_t>(length))
               : std::string(otherwise);
}

std::string JoinName(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Fails with EPERM, why (when given) telling it.
int Refuse(std::string* why, std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    errno = EPERM;
    return -1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Running as root, the folders above the working folder (held by cwd) are held to the rule as those of a
// walk from the root are: each reached by ".." from the one below it, so that they are the very chain the
// working folder hangs in, up to the root. False with errno (EPERM, why telling it, for a refused one).
bool AboveWorkingFolderTrusted(int cwd, std::string* why) {
    // Deeper than a path of the longest length can go: a loop, not a chain of folders.
    constexpr int kDeepest = PATH_MAX / 2;
    const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat top;
    if (!root || ::fstat(root.Get(), &top) != 0) return false;
    UniqueFd current(::fcntl(cwd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; current; ++depth) {
        struct stat here, above;
        if (::fstat(current.Get(), &here) != 0) return false;
        if (SameFile(here, top)) return true;
        if (depth == kDeepest) {
            errno = ELOOP;
            return false;
        }
        UniqueFd parent(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent || ::fstat(parent.Get(), &above) != 0) return false;
        // The top of the file system this process sees (its root lies elsewhere).
        if (SameFile(above, here)) return true;
        const std::string who = AnotherUserCanChange(parent.Get());
        if (!who.empty()) {
            Refuse(why, NameOf(parent.Get(), "a folder above the working folder") + " " + who);
            return false;
        }
        current = std::move(parent);
    }
    return false;
}

// Where the opening of text starts: a held folder above it, or the root (or the working folder).
struct Start {
    std::shared_ptr<HeldFolder> ancestor;
    std::vector<std::string> parts;
    bool fromRoot = false;
    int error = 0;  // of a text that cannot be opened at all
};

Start StartOfLocked(const std::string& text) {
    Start start;
    start.ancestor = HeldAncestorLocked(text);
    std::string below = text;
    if (start.ancestor) {
        below = text.substr(start.ancestor->text == "/" ? 1 : start.ancestor->text.size() + 1);
    } else if (!text.empty() && text[0] == '/') {
        start.fromRoot = true;
        below = text.substr(1);
    }
    if (!below.empty() && !SplitComponents(below.c_str(), &start.parts)) start.error = errno;
    return start;
}

// Opens the folder that start leads to, one O_NOFOLLOW | O_DIRECTORY component at a time (intermediate ones
// as O_PATH), making the missing ones when made is given; flags for the last one: O_RDONLY (O_PATH where
// that is denied) or O_PATH. Running as root, every folder it passes through is held to the rule, from the
// root or from the held folder it starts at; a walk from the working folder holds the folders above that to
// it too. why, when given, receives the reason of a refusal (EPERM), of a link (ELOOP) or a file (ENOTDIR)
// on the way, naming the folder concerned.
int OpenFrom(const Start& start, int flags, MadeFolders* made, std::string* why) {
    if (start.error != 0) {
        errno = start.error;
        return -1;
    }
    const bool asRoot = ::geteuid() == 0;
    UniqueFd current(start.ancestor   ? ::fcntl(start.ancestor->fd.Get(), F_DUPFD_CLOEXEC, 0)
                     : start.fromRoot ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                      : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return -1;
    const bool fromWorkingFolder = !start.ancestor && !start.fromRoot;
    if (asRoot && fromWorkingFolder && !AboveWorkingFolderTrusted(current.Get(), why)) return -1;
    // The name of the folder current holds after the first count components, for a message only.
    const auto currentName = [&](size_t count) {
        std::string name = start.ancestor ? start.ancestor->text : start.fromRoot ? "/" : ".";
        for (size_t i = 0; i < count; ++i) name = JoinName(name == "." ? "" : name, start.parts[i]);
        return fromWorkingFolder ? NameOf(current.Get(), name.c_str()) : name;
    };
    if (start.parts.empty()) {
        if (flags == O_PATH) return current.Release();
        return ::openat(current.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    for (size_t i = 0; i < start.parts.size(); ++i) {
        const bool last = i + 1 == start.parts.size();
        if (asRoot) {
            const std::string who = AnotherUserCanChange(current.Get());
            if (!who.empty()) return Refuse(why, currentName(i) + " " + who);
        }
        const char* name = start.parts[i].c_str();
        const int kind = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const auto openNext = [&] {
            int fd = ::openat(current.Get(), name, (last ? flags : O_PATH) | kind);
            if (fd < 0 && errno == EACCES && last && flags != O_PATH)
                fd = ::openat(current.Get(), name, O_PATH | kind);
            return fd;
        };
        int next = openNext();
        bool madeHere = false;
        if (next < 0 && errno == ENOENT && made != nullptr) {
            madeHere = ::mkdirat(current.Get(), name, 0755) == 0;
            if (!madeHere && errno != EEXIST) return -1;
            next = openNext();
        }
        if (next < 0) {
            LinkAsLoop(current.Get(), name);
            const int error = errno;
            if (why != nullptr && (error == ELOOP || error == ENOTDIR))
                *why = JoinName(currentName(i), name) + (error == ELOOP ? " is a link" : " is not a folder");
            errno = error;
            return -1;
        }
        UniqueFd opened(next);
        if (madeHere) {
            // The umask may have narrowed it; what was made here is 0755 exactly.
            struct stat record;
            if (detail::MakeModeExact(opened.Get(), 0755, &record) != 0) return -1;
            UniqueFd parent(::fcntl(current.Get(), F_DUPFD_CLOEXEC, 0));
            if (parent) made->Record(std::move(parent), name, record);
        }
        current = std::move(opened);
    }
    return current.Release();
}

// Opens folder's entry unless it is held already (by another thread meanwhile, too).
void OpenHeld(const std::shared_ptr<HeldFolder>& folder, MadeFolders* made) {
    Start start;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (folder->fd) return;
        start = StartOfLocked(folder->text);
    }
    std::string why;
    UniqueFd fd(OpenFrom(start, O_RDONLY, made, &why));
    const int error = fd ? 0 : errno;
    std::lock_guard<std::mutex> lock(g_lock);
    if (folder->fd) return;
    folder->fd = std::move(fd);
    folder->error = error;
    folder->refusal = error != 0 ? std::move(why) : std::string();
}

std::shared_ptr<HeldFolder> FindOrAddLocked(const std::string& text) {
    for (const auto& folder : g_folders) {
        if (folder->text == text) {
            ++folder->owners;
            return folder;
        }
    }
    auto folder = std::make_shared<HeldFolder>();
    folder->text = text;
    folder->owners = 1;
    g_folders.push_back(folder);
    return folder;
}

std::shared_ptr<HeldFolder> Register(const std::string& folder) {
    if (folder.empty()) return nullptr;
    const std::string text = confined::Lexical(folder.c_str());
    if (text.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(g_lock);
    return FindOrAddLocked(text);
}

}  // namespace

int OpenBeneath(int folder, const char* relative, int flags, mode_t mode) {
    if (relative == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts;
    if (!SplitComponents(relative, &parts)) return -1;
    return GuardedOpen([&](int f, mode_t m) { return OpenBeneathOnce(folder, parts, relative, f, m); }, flags,
                       mode & 0755);
}

int OpenFolder(const std::string& path, int flags, std::string* why) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // "." and what comes to it ("./", "x/..") is the working folder: no text, no components.
    const std::string text = confined::Lexical(path.c_str());
    Start start;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (const auto& folder : g_folders) {
            if (folder->text == text && folder->fd)
                return ::openat(folder->fd.Get(), ".",
                                (flags == O_PATH ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC);
        }
        start = StartOfLocked(text);
    }
    return OpenFrom(start, flags == O_PATH ? O_PATH : O_RDONLY, nullptr, why);
}

int OpenInFolder(int folder, const char* name, int flags, mode_t mode) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return GuardedOpen([&](int f, mode_t m) { return OpenNoLink(folder, name, f, m); }, flags, mode & 0755);
}

int RemoveNonFolder(int folder, const char* name, bool* link) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat record;
    if (::fstatat(folder, name, &record, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISDIR(record.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (::unlinkat(folder, name, 0) != 0) return -1;
    *link = S_ISLNK(record.st_mode);
    return 0;
}

int OpenFile(const char* path, int flags, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        errno = path == nullptr ? EINVAL : ENOENT;
        return -1;
    }
    confined::Resolved where;
    if (!confined::Resolve(path, &where, nullptr, false)) return -1;
    return GuardedOpen(
        [&](int f, mode_t m) { return where.confined ? where.OpenOnce(f, m) : ::open(path, f, m); }, flags,
        mode & 0755);
}

bool ListFolder(int folder, std::vector<std::string>* names) {
    UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    DIR* dir = ::fdopendir(fd.Get());
    if (dir == nullptr) {
        const int error = errno;
        fd.Close();
        errno = error;
        return false;
    }
    fd.Release();  // the folder stream owns it now
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}

void MadeFolders::Record(UniqueFd parent, const std::string& name, const struct stat& made) {
    Made entry;
    entry.parent = std::move(parent);
    entry.name = name;
    entry.device = made.st_dev;
    entry.inode = made.st_ino;
    m_made.push_back(std::move(entry));
}

void MadeFolders::RemoveEmpty() {
    for (auto made = m_made.rbegin(); made != m_made.rend(); ++made) {
        struct stat record;
        if (::fstatat(made->parent.Get(), made->name.c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(record.st_mode) || record.st_dev != made->device || record.st_ino != made->inode)
            continue;
        ::unlinkat(made->parent.Get(), made->name.c_str(), AT_REMOVEDIR);
    }
    m_made.clear();
}

ConfinedFolder::ConfinedFolder(const std::string& folder) : m_held(Register(folder)) {
    if (m_held) OpenHeld(m_held, nullptr);
}

ConfinedFolder ConfinedFolder::Make(const std::string& folder, MadeFolders* made) {
    ConfinedFolder confined;
    confined.m_held = Register(folder);
    if (confined.m_held) OpenHeld(confined.m_held, made);
    return confined;
}

ConfinedFolder::~ConfinedFolder() {
    if (!m_held) return;
    std::lock_guard<std::mutex> lock(g_lock);
    if (--m_held->owners == 0) g_folders.erase(std::find(g_folders.begin(), g_folders.end(), m_held));
}

ConfinedFolder::ConfinedFolder(ConfinedFolder&& other) noexcept : m_held(std::move(other.m_held)) {}

ConfinedFolder& ConfinedFolder::operator=(ConfinedFolder&& other) noexcept {
    if (this != &other) {
        ConfinedFolder released(std::move(*this));
        m_held = std::move(other.m_held);
    }
    return *this;
}

bool ConfinedFolder::IsHeld() const {
    if (!m_held) return false;
    std::lock_guard<std::mutex> lock(g_lock);
    return m_held->fd.Valid();
}

int ConfinedFolder::Error() const {
    if (!m_held) return EINVAL;
    std::lock_guard<std::mutex> lock(g_lock);
    return m_held->fd ? 0 : m_held->error;
}

std::string ConfinedFolder::Refusal() const {
    if (!m_held) return std::string();
    std::lock_guard<std::mutex> lock(g_lock);
    return m_held->fd ? std::string() : m_held->refusal;
}

int ConfinedFolder::Descriptor() const {
    if (!m_held) return -1;
    std::lock_guard<std::mutex> lock(g_lock);
    return m_held->fd.Get();
}

const std::string& ConfinedFolder::Text() const {
    static const std::string kNone;
    return m_held ? m_held->text : kNone;
}

bool ConfinedFolder::IsAtItsPath() const {
    const int held = Descriptor();
    if (held < 0) return false;
    Start start;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        start = StartOfLocked(m_held->text);
    }
    const UniqueFd named(OpenFrom(start, O_PATH, nullptr, nullptr));
    struct stat a, b;
    return named && ::fstat(named.Get(), &a) == 0 && ::fstat(held, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int ConfinedFolder::Lock() const {
    const int held = Descriptor();
    if (held < 0) {
        errno = EBADF;
        return -1;
    }
    UniqueFd lock(::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock) return -1;
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) return -1;
    return lock.Release();
}

namespace confined {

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

int Resolved::BaseFd() const { return base ? base->fd.Get() : -1; }

int Resolved::Dir() const {
    if (!confined) return AT_FDCWD;
    if (borrowed >= 0) return borrowed;
    return parent ? parent.Get() : BaseFd();
}

const char* Resolved::Name() const { return confined ? name.c_str() : path; }

int Resolved::OpenOnce(int flags, mode_t mode) const {
    if (atRoot) return ::openat(BaseFd(), ".", flags | O_CLOEXEC, mode);
    return OpenBeneathOnce(BaseFd(), parts, relative.c_str(), flags, mode);
}

bool Resolve(const char* path, Resolved* out, const Resolved* near, bool withParent) {
    out->path = path;
    if (path[0] == '\0') return true;
    const std::string text = Lexical(path);
    std::shared_ptr<HeldFolder> same, inside;
    bool sameHeld = false, insideHeld = false;
    const auto look = [&] {
        std::lock_guard<std::mutex> lock(g_lock);
        for (const auto& folder : g_folders) {
            if (folder->text == text) {
                same = folder;
            } else if (Contains(folder->text, text) &&
                       (!inside || folder->text.size() > inside->text.size())) {
                inside = folder;
            }
        }
        sameHeld = same && same->fd;
        insideHeld = inside && inside->fd;
    };
    look();
    // A folder not held yet is opened at its first use.
    if ((same && !sameHeld) || (inside && !insideHeld)) {
        if (same && !sameHeld) OpenHeld(same, nullptr);
        if (inside && !insideHeld) OpenHeld(inside, nullptr);
        look();
    }
    if (sameHeld) {
        out->confined = out->atRoot = true;
        out->base = same;
        out->name.assign(1, '.');
        return true;
    }
    if (!inside) return true;
    if (!insideHeld) {
        std::lock_guard<std::mutex> lock(g_lock);
        errno = inside->error != 0 ? inside->error : ENOENT;
        return false;
    }
    out->confined = true;
    out->base = inside;
    out->relative = text.substr(inside->text == "/" ? 1 : inside->text.size() + 1);
    if (!SplitComponents(out->relative.c_str(), &out->parts)) return false;
    out->name = out->parts.back();
    if (out->parts.size() > 1)
        out->parentText = out->relative.substr(0, out->relative.size() - out->name.size() - 1);
    if (near != nullptr && near->confined && !near->atRoot && near->base == out->base &&
        near->parentText == out->parentText) {
        out->borrowed = near->Dir();
        return true;
    }
    if (out->parts.size() > 1 && withParent) {
        std::vector<std::string> folders(out->parts.begin(), out->parts.end() - 1);
        out->parent.Reset(
            OpenBeneathOnce(inside->fd.Get(), folders, out->parentText.c_str(), O_PATH | O_DIRECTORY, 0));
        if (!out->parent) return false;
    }
    return true;
}

}  // namespace confined

int StatNoFollow(const char* path, struct stat* record) {
    if (path == nullptr || *path == '\0') {
        errno = path == nullptr ? EINVAL : ENOENT;
        return -1;
    }
    confined::Resolved where;
    if (!confined::Resolve(path, &where)) return -1;
    if (!where.confined) return ::lstat(path, record);
    return ::fstatat(where.Dir(), where.Name(), record, AT_SYMLINK_NOFOLLOW);
}

namespace detail {
namespace {
int SystemSyncfsCall(int fd) { return ::syncfs(fd); }
SyncfsCall g_syncfs = &SystemSyncfsCall;
}  // namespace
SyncfsCall& Syncfs() { return g_syncfs; }
SyncfsCall SystemSyncfs() { return &SystemSyncfsCall; }
}  // namespace detail

int FlushFileSystem(const ConfinedFolder& folder) {
    const int held = folder.Descriptor();
    if (held < 0) {
        errno = EBADF;
        return -1;
    }
    if (detail::Syncfs()(held) == 0) return 0;
    if (errno != EBADF) return -1;
    // Held as O_PATH (a folder that may not be read), which syncfs refuses: through a readable description
    // where there is one, else every file system.
    const UniqueFd readable(::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable) return detail::Syncfs()(readable.Get());
    ::sync();
    return 0;
}

int FlushFileSystem(int fd) { return detail::Syncfs()(fd); }

}  // namespace platform
