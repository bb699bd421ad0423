#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/confined_folder.h"
#include "testkit/testkit.h"

namespace {

using platform::ConfinedFolder;
using platform::MadeFolders;

// Running as root, a folder above the confined one that another user can write is refused, unless it is
// sticky and root's; the folder itself may be anybody's. A user who is not root is not refused.
TEST(ConfinedFolder, AsRootAFolderAboveThatAnotherUserCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
    testkit::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool refused;
    } cases[] = {
        {"root-0755", 0755, 0, 0, false},
        {"root-sticky-1777", 01777, 0, 0, false},
        {"root-group-0775", 0775, 0, 0, false},
        {"root-0777", 0777, 0, 0, true},
        {"other-group-0775", 0775, 0, testkit::kNobody, true},
        {"other-user-0755", 0755, testkit::kNobody, 0, true},
        {"other-sticky-1777", 01777, testkit::kNobody, 0, true},
    };
    for (const auto& c : cases) {
        const std::string above = dir / c.name;
        ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((above + "/install").c_str(), 0755), 0);
        ASSERT_EQ(::chown((above + "/install").c_str(), testkit::kNobody, testkit::kNobody), 0);
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        ConfinedFolder folder(above + "/install");
        EXPECT_EQ(folder.IsHeld(), !c.refused) << c.name;
        EXPECT_EQ(folder.Error(), c.refused ? EPERM : 0) << c.name;
        errno = 0;
        const platform::UniqueFd once(platform::OpenFolder(above + "/install/", O_PATH));
        EXPECT_EQ(once.Valid(), !c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(errno, EPERM) << c.name;
        }
    }
    // The same folder as a user: its own business.
    EXPECT_EQ(
        testkit::RunAsNobody([&] { return ConfinedFolder(dir / "root-0777/install").IsHeld() ? 0 : 1; }), 0);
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

}  // namespace
