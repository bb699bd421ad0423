/*
 * Checks the repair of owner permissions on real files: a mode is set with chmod, RepairAccess
 * runs, and the mode is read back. The repair adds owner bits and leaves the others alone;
 * symbolic links and missing paths are refused, with the reason left in the OS error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/Error.h"
#include "base/FileAccess.h"
#include "testkit/testkit.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, not at its target. On failure the result is 07777, which
    // equals none of the modes expected here.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(FileAccess, GrantAddsOnlyTheOwnersBits) {
    testkit::TempDir dir;
    struct Case {
        const char* name;
        bool folder;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"dir", true, 0000, 0700},      {"dir_rx", true, 0055, 0755},  {"file", false, 0000, 0600},
        {"program", false, 0001, 0701}, {"shared", false, 0464, 0664}, {"fine", false, 0600, 0600},
    };
    // A file gets the owner's execute bit only if an execute bit is already there: 0001 becomes
    // 0701, but 0464 becomes 0664.
    for (const Case& c : cases) {
        std::string path = dir / c.name;
        if (c.folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            testkit::WriteFile(path, "x");
        }
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        EXPECT_TRUE(Quillmar::File::Win32::RepairAccess(path.c_str())) << c.name;
        EXPECT_EQ(ModeOf(path), c.after) << c.name;
        EXPECT_TRUE(Quillmar::File::Win32::CheckAccess(path.c_str())) << c.name;
    }
}

TEST(FileAccess, LinksAndMissingPathsAreNeverRepaired) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "target", "x");
    // The target lacks the owner's write bit, so a repair that followed the link would show as
    // 0600.
    ASSERT_EQ(chmod((dir / "target").c_str(), 0400), 0);
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(Quillmar::File::IsSymbolicLink((dir / "link").c_str()));
    EXPECT_FALSE(Quillmar::File::IsSymbolicLink((dir / "target").c_str()));
    EXPECT_FALSE(Quillmar::File::Win32::CheckAccess((dir / "link").c_str()));
    EXPECT_FALSE(Quillmar::File::Win32::RepairAccess((dir / "link").c_str()));
    EXPECT_EQ(Quillmar::Error::GetOsError(), uint32_t{ELOOP});
    EXPECT_EQ(ModeOf(dir / "target"), 0400u);

    EXPECT_FALSE(Quillmar::File::Win32::CheckAccess((dir / "missing").c_str()));
    EXPECT_FALSE(Quillmar::File::Win32::RepairAccess((dir / "missing").c_str()));
    EXPECT_EQ(Quillmar::Error::GetOsError(), uint32_t{ENOENT});
    EXPECT_FALSE(Quillmar::File::Win32::CheckAccess(nullptr));
}

}  // namespace
