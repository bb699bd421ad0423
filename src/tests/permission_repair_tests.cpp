#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "PermissionRepair.h"
#include "base/Storage.h"
#include "basetest/LogCapture.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kTreeVariable = "QUILLMAR_REPAIR_TREE";

// The lines logged since the last call, as "<level letter> [<source>] <message>".
std::vector<std::string> TakeLines() { return basetest::LogCapture::Global().TakeFormattedLines(); }

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

void MakeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void MakeFile(const std::string& path, mode_t mode) {
    testkit::WriteFile(path, "data of " + path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string Repaired(const char* what, const std::string& path) {
    return std::string("I [Main] Successfully repaired the ") + what + " permissions of '" + path + "'";
}

// Folders made with owner bits only keep them so: the repair adds no group or world bit.
void ExpectOwnerBitsOnly(const std::string& root) {
    for (const auto& entry :
         fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (entry.is_symlink()) continue;
        EXPECT_EQ(ModeOf(entry.path()) & 077, 0u) << entry.path();
    }
}

// What needs a user whom permission bits bind; root's access test passes on everything.
void RunUnprivilegedScenarios(const std::string& d) {
    TakeLines();

    // A tree closed with chmod 000: depth 0, but the root needed repair, so the whole tree is walked.
    MakeFolder(d + "/A", 0700);
    MakeFolder(d + "/A/sub", 0700);
    MakeFile(d + "/A/sub/f.txt", 0);
    MakeFile(d + "/A/g.txt", 0);
    ASSERT_EQ(chmod((d + "/A/sub").c_str(), 0), 0);
    ASSERT_EQ(chmod((d + "/A").c_str(), 0), 0);
    EXPECT_TRUE(RepairPermissions(d + "/A", 0, false, {}));
    EXPECT_EQ(ModeOf(d + "/A"), 0700u);
    EXPECT_EQ(ModeOf(d + "/A/sub"), 0700u);
    EXPECT_EQ(ModeOf(d + "/A/sub/f.txt"), 0600u);
    EXPECT_EQ(testkit::ReadFile(d + "/A/g.txt"), "data of " + d + "/A/g.txt");
    std::vector<std::string> lines = TakeLines();
    for (const std::string& line : {Repaired("folder", d + "/A"), Repaired("folder", d + "/A/sub"),
                                    Repaired("file", d + "/A/sub/f.txt"), Repaired("file", d + "/A/g.txt")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_EQ(lines.size(), 4u);

    // Depth 0 on a sound folder looks at the folder alone.
    MakeFolder(d + "/B", 0700);
    MakeFile(d + "/B/x.txt", 0);
    EXPECT_TRUE(RepairPermissions(d + "/B/", 0, false, {}));
    EXPECT_EQ(ModeOf(d + "/B/x.txt"), 0u);
    EXPECT_TRUE(TakeLines().empty());

    // Depth 1: the direct entries, and all below a subfolder that needed repair.
    MakeFolder(d + "/C", 0700);
    MakeFile(d + "/C/f", 0);
    MakeFolder(d + "/C/sub1", 0700);
    MakeFile(d + "/C/sub1/g", 0);
    MakeFolder(d + "/C/sub2", 0700);
    MakeFolder(d + "/C/sub2/deep", 0700);
    MakeFile(d + "/C/sub2/deep/h", 0);
    ASSERT_EQ(chmod((d + "/C/sub2/deep").c_str(), 0), 0);
    ASSERT_EQ(chmod((d + "/C/sub2").c_str(), 0), 0);
    EXPECT_TRUE(RepairPermissions(d + "/C", 1, false, {}));
    EXPECT_EQ(ModeOf(d + "/C/f"), 0600u);
    EXPECT_EQ(ModeOf(d + "/C/sub1/g"), 0u);
    EXPECT_EQ(ModeOf(d + "/C/sub2/deep/h"), 0600u);
    EXPECT_EQ(TakeLines().size(), 4u);

    // Logs, Finder files and, while the streaming storage runs, lock files are left alone.
    MakeFolder(d + "/D", 0700);
    for (const char* name : {".DS_Store", "Setup.LOG", "data.lock", "keep.bin"})
        MakeFile(d + "/D/" + name, 0);
    EXPECT_TRUE(RepairPermissions(d + "/D", 1, false, {}));
    EXPECT_EQ(ModeOf(d + "/D/.DS_Store"), 0u);
    EXPECT_EQ(ModeOf(d + "/D/Setup.LOG"), 0u);
    EXPECT_EQ(ModeOf(d + "/D/data.lock"), 0600u);
    EXPECT_EQ(ModeOf(d + "/D/keep.bin"), 0600u);
    ASSERT_EQ(chmod((d + "/D/data.lock").c_str(), 0), 0);
    Quillmar::Storage::IsStreamingActive = true;
    EXPECT_TRUE(RepairPermissions(d + "/D", -1, false, {}));
    Quillmar::Storage::IsStreamingActive = false;
    EXPECT_EQ(ModeOf(d + "/D/data.lock"), 0u);
    ASSERT_EQ(chmod((d + "/D/keep.bin").c_str(), 0), 0);
    EXPECT_TRUE(RepairPermissions(d + "/D", -1, false, [](const char* name) { return name[0] == 'k'; }));
    EXPECT_EQ(ModeOf(d + "/D/keep.bin"), 0u);
    EXPECT_EQ(ModeOf(d + "/D/data.lock"), 0600u);
    TakeLines();

    // Links are never followed, not even with force.
    MakeFile(d + "/outside.txt", 0);
    MakeFolder(d + "/outside", 0700);
    MakeFile(d + "/outside/y", 0);
    MakeFolder(d + "/E", 0700);
    ASSERT_EQ(symlink((d + "/outside.txt").c_str(), (d + "/E/file-link").c_str()), 0);
    ASSERT_EQ(symlink((d + "/outside").c_str(), (d + "/E/folder-link").c_str()), 0);
    ASSERT_EQ(symlink((d + "/outside").c_str(), (d + "/E-link").c_str()), 0);
    EXPECT_TRUE(RepairPermissions(d + "/E", -1, true, {}));
    EXPECT_TRUE(RepairPermissions(d + "/E-link", -1, true, {}));
    EXPECT_EQ(ModeOf(d + "/outside.txt"), 0u);
    EXPECT_EQ(ModeOf(d + "/outside/y"), 0u);
    EXPECT_EQ(TakeLines(), std::vector<std::string>{Repaired("folder", d + "/E")});

    // Force re-grants and logs everything, and walks all below a repaired folder.
    MakeFolder(d + "/F", 0700);
    MakeFolder(d + "/F/sub", 0700);
    MakeFile(d + "/F/sub/a", 0600);
    EXPECT_TRUE(RepairPermissions(d + "/F", 0, true, {}));
    EXPECT_EQ(TakeLines(),
              (std::vector<std::string>{Repaired("folder", d + "/F"), Repaired("folder", d + "/F/sub"),
                                        Repaired("file", d + "/F/sub/a")}));

    // A file of another user cannot be repaired: logged, the result is false, the walk goes on.
    if (fs::exists(d + "/G")) {
        MakeFile(d + "/G/mine", 0);
        EXPECT_FALSE(RepairPermissions(d + "/G", 0, true, {}));
        EXPECT_EQ(ModeOf(d + "/G/mine"), 0600u);
        lines = TakeLines();
        std::string failed = "E [Main] Failed to fix the file permissions of '" + d + "/G/theirs'";
        EXPECT_NE(std::find(lines.begin(), lines.end(), failed), lines.end()) << failed;
    }
    ExpectOwnerBitsOnly(d);
}

TEST(PermissionRepair, RepairsTreesAsAnUnprivilegedUser) {
    testkit::TempDir dir;
    if (geteuid() != 0) {
        RunUnprivilegedScenarios(dir.Path());
        return;
    }
    // The scenarios run in a copy of this test program as "nobody", on a folder it owns, with one file
    // of root's that it cannot repair.
    ASSERT_EQ(chown(dir.Path().c_str(), kNobody, kNobody), 0);
    MakeFolder(dir / "G", 0700);
    ASSERT_EQ(chown((dir / "G").c_str(), kNobody, kNobody), 0);
    MakeFile(dir / "G/theirs", 0);
    std::string self = fs::read_symlink("/proc/self/exe");
    testkit::CommandResult result =
        testkit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                      std::string(kTreeVariable) + "=" + dir.Path(), self, "--gtest_also_run_disabled_tests",
                      "--gtest_filter=PermissionRepairUnprivileged.DISABLED_Scenarios"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    EXPECT_EQ(ModeOf(dir / "G/theirs"), 0u);
    ExpectOwnerBitsOnly(dir.Path());
}

// Run by the test above in a process of the unprivileged user.
TEST(PermissionRepairUnprivileged, DISABLED_Scenarios) {
    const char* tree = std::getenv(kTreeVariable);
    ASSERT_TRUE(tree) << kTreeVariable << " names the folder to work in";
    ASSERT_NE(geteuid(), 0u);
    RunUnprivilegedScenarios(tree);
}

TEST(PermissionRepair, ReadOnlyFileBecomesWritable) {
    testkit::TempDir dir;
    MakeFile(dir / "ro.txt", 0400);
    TakeLines();
    EXPECT_TRUE(RepairPermissions(dir / "ro.txt", 0, false, {}));
    EXPECT_EQ(ModeOf(dir / "ro.txt"), 0600u);
    // The access test passes for root, so only the attribute is changed; others lack write access.
    std::string expected = geteuid() == 0
                               ? "I [Main] Successfully set the file attributes of '" + (dir / "ro.txt") + "'"
                               : Repaired("file", dir / "ro.txt");
    EXPECT_EQ(TakeLines(), std::vector<std::string>{expected});
    EXPECT_TRUE(RepairPermissions(dir / "missing", -1, true, {}));
    EXPECT_TRUE(TakeLines().empty());
}

// A folder of the tree swapped for a link to another folder and back, again and again, while repairs with
// force run over the tree: the repair changes nothing behind the link, whatever the moment of the swap.
TEST(PermissionRepair, RaceAgainstALinkSwapChangesNothingOutside) {
    testkit::TempDir dir;
    MakeFolder(dir / "tree", 0700);
    MakeFolder(dir / "tree/d", 0700);
    MakeFolder(dir / "outside", 0700);
    for (int i = 0; i < 8; ++i) {
        MakeFile(dir / ("tree/d/f" + std::to_string(i)), 0);
        MakeFile(dir / ("outside/f" + std::to_string(i)), 0);
    }
    {
        // The tree's files are closed again through the folder's own descriptor, wherever its name is.
        const int d = open((dir / "tree/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(d, 0);
        const testkit::LinkSwapper swapper(dir / "tree/d", dir / "outside", std::chrono::microseconds(300));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            RepairPermissions(dir / "tree", -1, true, {});
            for (int i = 0; i < 8; ++i) fchmodat(d, ("f" + std::to_string(i)).c_str(), 0, 0);
        }
        close(d);
    }
    TakeLines();
    EXPECT_EQ(ModeOf(dir / "outside"), 0700u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ModeOf(dir / ("outside/f" + std::to_string(i))), 0u) << i;
}

// A relative path is taken from the working folder: "." and what comes to it, and a folder in it, are
// repaired with all below them.
TEST(PermissionRepair, RelativePathsRepairWhatTheyName) {
    testkit::TempDir dir;
    MakeFolder(dir / "sub", 0700);
    const testkit::ScopedWorkingFolder in(dir.Path());
    const struct {
        const char* path;
        const char* file;  // read-only before, writable after
    } cases[] = {{".", "ro.txt"},
                 {"./", "ro.txt"},
                 {"sub/..", "ro.txt"},
                 {"sub", "sub/ro.txt"},
                 {"./sub/", "sub/ro.txt"}};
    for (const auto& c : cases) {
        MakeFile(dir / c.file, 0400);
        EXPECT_TRUE(RepairPermissions(c.path, -1, false, {})) << c.path;
        EXPECT_EQ(ModeOf(dir / c.file), 0600u) << c.path;
    }
    TakeLines();
}

TEST(PermissionRepair, DefaultFilter) {
    struct Case {
        const char* name;
        bool streaming;
        bool skipped;
    } cases[] = {
        {".DS_Store", false, true}, {"x.ds_store", false, true}, {"Setup.LOG", false, true},
        {"a.b.log", false, true},   {"log", false, false},       {"data.lock", false, false},
        {"data.LOCK", true, true},  {"data.locks", true, false}, {"", false, false},
        {"logs.txt", false, false},
    };
    for (const Case& c : cases) {
        Quillmar::Storage::IsStreamingActive = c.streaming;
        EXPECT_EQ(DefaultRepairFilter(c.name), c.skipped) << c.name;
    }
    Quillmar::Storage::IsStreamingActive = false;
}

}  // namespace
