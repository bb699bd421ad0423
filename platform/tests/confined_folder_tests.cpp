#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/confined_folder.h"
#include "testkit/testkit.h"

namespace {

using platform::ConfinedFolder;
using platform::MadeFolders;

// An access list as the kernel keeps it: version 2, then {tag, permissions, id} entries.
std::string AccessList(const std::vector<std::array<uint32_t, 3>>& entries) {
    std::string bytes = testkit::Le32(2);
    for (const auto& [tag, permissions, id] : entries) {
        bytes += static_cast<char>(tag & 0xff);
        bytes += static_cast<char>(tag >> 8);
        bytes += static_cast<char>(permissions & 0xff);
        bytes += static_cast<char>(permissions >> 8);
        bytes += testkit::Le32(id);
    }
    return bytes;
}

// user::rwx, user:<user>:<permissions>, group::r-x, mask::<mask>, other::r-x.
std::string AccessListWithUser(uint32_t user, uint32_t permissions, uint32_t mask) {
    constexpr uint32_t kNone = 0xffffffff;
    return AccessList({{0x01, 7, kNone},
                       {0x02, permissions, user},
                       {0x04, 5, kNone},
                       {0x10, mask, kNone},
                       {0x20, 5, kNone}});
}

// Running as root, a folder above the confined one that another user can write is refused, unless it is
// sticky and root's; the folder itself may be anybody's. A user or group its access list names counts as
// one who can write it. The refusal names the folder and the reason. A user who is not root is not refused.
TEST(ConfinedFolder, AsRootAFolderAboveThatAnotherUserCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
    testkit::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::string accessList;  // set after the mode, which it changes
        const char* refusal;     // "" when not refused
    } cases[] = {
        {"root-0755", 0755, 0, 0, "", ""},
        {"root-sticky-1777", 01777, 0, 0, "", ""},
        {"root-group-0775", 0775, 0, 0, "", ""},
        {"root-0777", 0777, 0, 0, "", "is writable by every user"},
        {"other-group-0775", 0775, 0, testkit::kNobody, "", "is writable by gid 65534"},
        {"other-user-0755", 0755, testkit::kNobody, 0, "", "is writable by uid 65534"},
        {"other-sticky-1777", 01777, testkit::kNobody, 0, "", "is writable by uid 65534"},
        {"root-acl-user", 0755, 0, 0, AccessListWithUser(testkit::kNobody, 7, 7), "is writable by uid 65534"},
        {"root-acl-group", 0755, 0, 0,
         AccessList({{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x08, 7, 100}, {0x10, 7, ~0u}, {0x20, 5, ~0u}}),
         "is writable by gid 100"},
        {"root-acl-reading-user", 0755, 0, 0, AccessListWithUser(testkit::kNobody, 5, 7), ""},
        {"root-acl-root-only", 0755, 0, 0, AccessListWithUser(0, 7, 7), ""},
        {"root-acl-sticky", 01755, 0, 0, AccessListWithUser(testkit::kNobody, 7, 7), ""},
    };
    for (const auto& c : cases) {
        const std::string above = dir / c.name;
        const bool refused = *c.refusal != '\0';
        ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((above + "/install").c_str(), 0755), 0);
        ASSERT_EQ(::chown((above + "/install").c_str(), testkit::kNobody, testkit::kNobody), 0);
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        if (!c.accessList.empty()) {
            ASSERT_EQ(::setxattr(above.c_str(), "system.posix_acl_access", c.accessList.data(),
                                 c.accessList.size(), 0),
                      0)
                << c.name << ": the file system keeps no access lists: " << std::strerror(errno);
        }
        ConfinedFolder folder(above + "/install");
        EXPECT_EQ(folder.IsHeld(), !refused) << c.name;
        EXPECT_EQ(folder.Error(), refused ? EPERM : 0) << c.name;
        EXPECT_EQ(folder.Refusal(), refused ? above + " " + c.refusal : "") << c.name;
        errno = 0;
        std::string why;
        const platform::UniqueFd once(platform::OpenFolder(above + "/install/", O_PATH, &why));
        EXPECT_EQ(once.Valid(), !refused) << c.name;
        if (refused) {
            EXPECT_EQ(errno, EPERM) << c.name;
            EXPECT_EQ(why, above + " " + c.refusal) << c.name;
        }
    }
    // The named user may indeed make files there, which the mode alone does not show.
    EXPECT_EQ(testkit::RunAsNobody(
                  [&] { return ::mkdir((dir / "root-acl-user/planted").c_str(), 0755) == 0 ? 0 : 1; }),
              0);
    // The same folder as a user: its own business.
    EXPECT_EQ(
        testkit::RunAsNobody([&] { return ConfinedFolder(dir / "root-0777/install").IsHeld() ? 0 : 1; }), 0);
}

bool SameFolder(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A relative path is opened from the working folder's descriptor: ".", "./" and "x/.." are the working
// folder itself. As root the folders above the working folder are held to the rule as the folders on the
// way are, and so is every folder between a held folder and one confined beneath it.
TEST(ConfinedFolder, RelativePathsAndTheFoldersAboveThem) {
    testkit::TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/x").c_str(), 0755), 0);
    const testkit::ScopedWorkingFolder in(work);
    const struct {
        const char* path;
        std::string folder;
    } cases[] = {{".", work}, {"./", work}, {"x/..", work}, {"x/../.", work}, {"x", work + "/x"}};
    for (const auto& c : cases) {
        const platform::UniqueFd fd(platform::OpenFolder(c.path, O_PATH));
        ASSERT_TRUE(fd) << c.path << ": " << std::strerror(errno);
        EXPECT_TRUE(SameFolder(fd.Get(), c.folder)) << c.path;
    }
    if (::geteuid() != 0) return;

    const struct {
        const char* name;
        std::string open;  // made 0777 for the case
        const char* path;
        std::string refusal;
    } refused[] = {
        {"a folder above the working folder", dir.Path(), ".", dir.Path() + " is writable by every user"},
        {"a folder above, a path below", dir.Path(), "x", dir.Path() + " is writable by every user"},
        {"the working folder itself", work, ".", ""},
        {"the working folder, a path below", work, "x", work + " is writable by every user"},
    };
    for (const auto& c : refused) {
        ASSERT_EQ(::chmod(c.open.c_str(), 0777), 0);
        std::string why;
        errno = 0;
        const platform::UniqueFd fd(platform::OpenFolder(c.path, O_PATH, &why));
        EXPECT_EQ(fd.Valid(), c.refusal.empty()) << c.name;
        EXPECT_EQ(why, c.refusal) << c.name;
        if (!c.refusal.empty()) {
            EXPECT_EQ(errno, EPERM) << c.name;
        }
        ASSERT_EQ(::chmod(c.open.c_str(), 0755), 0);
    }

    ASSERT_EQ(::mkdir((work + "/x/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((work + "/x/open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((work + "/x/open/nested").c_str(), 0755), 0);
    const ConfinedFolder held(work + "/x");
    ASSERT_TRUE(held.IsHeld());
    const ConfinedFolder nested(work + "/x/open/nested");
    EXPECT_FALSE(nested.IsHeld());
    EXPECT_EQ(nested.Refusal(), work + "/x/open is writable by every user");
    const ConfinedFolder relative("x/open/nested");
    EXPECT_FALSE(relative.IsHeld());
    EXPECT_EQ(relative.Refusal(), work + "/x/open is writable by every user");
}

// The missing folders on the way are made, each 0755 whatever the umask, and only they are noted; a link
// on the way is refused and nothing is made behind it. The made folders go again only while they are empty
// and still the folders made.
TEST(ConfinedFolder, MakeMakesWhatIsMissingAndRemovesOnlyWhatItMadeAndIsEmpty) {
    testkit::TempDir dir, outside;
    testkit::ScopedUmask umask(077);
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
    {
        MadeFolders made;
        ConfinedFolder folder = ConfinedFolder::Make(dir / "a/b/c/d", &made);
        ASSERT_TRUE(folder.IsHeld()) << folder.Error();
        for (const char* name : {"a/b", "a/b/c", "a/b/c/d"})
            EXPECT_EQ(testkit::ModeOf(dir / name), 0755) << name;
        EXPECT_EQ(testkit::ModeOf(dir / "a"), 0700);
        testkit::WriteFile(dir / "a/b/c/d/kept", "x");
        made.RemoveEmpty();
        EXPECT_EQ(testkit::ReadFile(dir / "a/b/c/d/kept"), "x");
        EXPECT_TRUE(made.Empty());
    }
    {
        MadeFolders made;
        ConfinedFolder folder = ConfinedFolder::Make(dir / "a/e/f", &made);
        ASSERT_TRUE(folder.IsHeld());
        // e is replaced by another (empty) folder, which is not the one made and stays; f is still in the
        // folder it was made in and goes.
        ASSERT_EQ(::rename((dir / "a/e").c_str(), (dir / "a/old-e").c_str()), 0);
        ASSERT_EQ(::mkdir((dir / "a/e").c_str(), 0755), 0);
        made.RemoveEmpty();
        EXPECT_EQ(testkit::ModeOf(dir / "a/e"), 0700) << "the folder in its place, made by the test";
        EXPECT_EQ(testkit::ModeOf(dir / "a/old-e"), 0755);
        EXPECT_EQ(testkit::ModeOf(dir / "a/old-e/f"), -1);
        MadeFolders again;
        ConfinedFolder g = ConfinedFolder::Make(dir / "a/g/h", &again);
        ASSERT_TRUE(g.IsHeld());
        again.RemoveEmpty();
        EXPECT_EQ(testkit::ModeOf(dir / "a/g"), -1);
    }
    ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "a/link").c_str()), 0);
    MadeFolders made;
    ConfinedFolder folder = ConfinedFolder::Make(dir / "a/link/x/y", &made);
    EXPECT_FALSE(folder.IsHeld());
    EXPECT_EQ(folder.Error(), ELOOP);
    EXPECT_TRUE(made.Empty());
    EXPECT_EQ(testkit::ModeOf(outside / "x"), -1);
}

// A folder's lock is held by one description at a time, also within one process and one held folder, and
// goes with a process that is killed; a missing folder and a file are not held, so not locked.
TEST(ConfinedFolder, LockIsExclusiveAndGoesWithItsProcess) {
    testkit::TempDir dir;
    const std::string folder = dir / "install";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int held = ConfinedFolder(folder).Lock();
        const char answer = held >= 0 ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, '1');
    ConfinedFolder confined(folder);
    EXPECT_EQ(confined.Lock(), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const platform::UniqueFd mine(confined.Lock());
    ASSERT_TRUE(mine);
    ConfinedFolder shared(folder);
    EXPECT_EQ(shared.Descriptor(), confined.Descriptor()) << "one folder, one held descriptor";
    EXPECT_EQ(shared.Lock(), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    ConfinedFolder missing(dir / "missing");
    EXPECT_FALSE(missing.IsHeld());
    EXPECT_EQ(missing.Error(), ENOENT);
    EXPECT_EQ(missing.Lock(), -1);
    testkit::WriteFile(dir / "file", "x");
    ConfinedFolder file(dir / "file");
    EXPECT_EQ(file.Error(), ENOTDIR);
}

// Beneath a held folder the status of a link is the link's and a link on the way is refused, wherever the
// folder has moved; the held folder's file system flushes, and a folder not held has none.
TEST(ConfinedFolder, StatNoFollowAndFlushGoBeneathTheHeldFolder) {
    testkit::TempDir dir;
    const std::string folder = dir / "held", moved = dir / "moved";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    testkit::WriteFile(folder + "/file", "x");
    ASSERT_EQ(::symlink("/", (folder + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(".", (folder + "/way").c_str()), 0);
    const ConfinedFolder held(folder);
    ASSERT_TRUE(held.IsHeld());
    ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
    const struct {
        const char* name;
        int error;  // 0: found
        mode_t kind;
    } cases[] = {{"file", 0, S_IFREG}, {"link", 0, S_IFLNK}, {"way/file", ELOOP, 0}, {"missing", ENOENT, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat record {};
        errno = 0;
        const int result = platform::StatNoFollow((folder + "/" + c.name).c_str(), &record);
        EXPECT_EQ(result, c.error == 0 ? 0 : -1);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        } else {
            EXPECT_EQ(record.st_mode & S_IFMT, c.kind);
        }
    }
    EXPECT_EQ(platform::FlushFileSystem(held), 0);
    errno = 0;
    EXPECT_EQ(platform::FlushFileSystem(ConfinedFolder()), -1);
    EXPECT_EQ(errno, EBADF);
}

// A link at the name is never opened, whatever the flags ask, O_PATH included.
TEST(ConfinedFolder, OpenInFolderOpensNoLink) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "file", "x");
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    const platform::UniqueFd folder(::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const int flags : {O_RDONLY, O_PATH, O_WRONLY | O_CREAT}) {
        errno = 0;
        EXPECT_EQ(platform::OpenInFolder(folder.Get(), "link", flags, 0644), -1) << flags;
        EXPECT_EQ(errno, ELOOP) << flags;
        const platform::UniqueFd file(platform::OpenInFolder(folder.Get(), "file", flags, 0644));
        EXPECT_TRUE(file) << flags;
    }
}

}  // namespace

namespace {

// A FIFO, a device and a terminal at a file's name are refused at once by each open of the file layers,
// beneath a held folder and outside one, and the terminal never becomes the controlling terminal of a
// process that has none (the terminal's own name, outside every held folder, as well).
TEST(FileLayerOpen, WhatIsNoRegularFileIsRefusedAndNoTerminalIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes are root's to make";
    testkit::TempDir dir;
    const testkit::SpecialFiles special(dir.Path());
    ASSERT_TRUE(special.Made());
    const testkit::FifoWatchdog watchdog(dir / "fifo", std::chrono::seconds(1));
    const platform::UniqueFd folder(::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const struct {
        const char* name;
        std::function<int(const std::string& name, int flags)> open;
    } openers[] = {
        {"OpenFile", [&](const std::string& name,
                         int flags) { return platform::OpenFile((dir / name).c_str(), flags, 0644); }},
        {"OpenInFolder",
         [&](const std::string& name, int flags) {
             return platform::OpenInFolder(folder.Get(), name.c_str(), flags, 0644);
         }},
        {"OpenBeneath",
         [&](const std::string& name, int flags) {
             return platform::OpenBeneath(folder.Get(), name.c_str(), flags, 0644);
         }},
    };
    for (const bool confine : {false, true}) {
        const ConfinedFolder confined(confine ? dir.Path() : "");
        for (const auto& opener : openers) {
            for (const std::string& name : testkit::SpecialFiles::Names()) {
                for (const int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT}) {
                    const testkit::SessionOpen opened =
                        testkit::OpenInNewSession([&] { return opener.open(name, flags); });
                    EXPECT_EQ(opened.error, ENXIO)
                        << opener.name << " " << name << " " << flags << " " << confine;
                    EXPECT_FALSE(opened.tookTerminal) << opener.name << " " << name << " " << confine;
                }
            }
        }
    }
    const testkit::SessionOpen opened = testkit::OpenInNewSession(
        [&] { return platform::OpenFile(special.TerminalPath().c_str(), O_RDWR, 0); });
    EXPECT_EQ(opened.error, ENXIO);
    EXPECT_FALSE(opened.tookTerminal);
}

}  // namespace
