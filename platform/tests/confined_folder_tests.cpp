#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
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
