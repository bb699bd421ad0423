/*
 * Checks the two sources of a version number: the names of folders next to an executable, and the
 * version note inside an executable. For the first, VersionFolder lays out a temporary folder, a
 * search is created with a channel mask, and FindVersionedExecutable leaves its result in the
 * search's best entry. ParseVersionSuffix, which reads one folder name, is also tested alone. The
 * last test reads built programs and then files without a note, to fix what happens to the
 * caller's numbers on failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileVersion.h"
#include "ProductConfig.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// A folder with Agent.exe and the given version folders, each holding Agent.exe unless its name ends
// in "!" (then it is empty) or "~" (then it is a file, not a folder).
class VersionFolder {
public:
    explicit VersionFolder(const std::vector<std::string>& entries) {
        testkit::WriteFile(m_dir / "Agent.exe", "exe");
        // Taken by value because the marker is cut off below, before the name becomes a path. An
        // entry must not be empty, since back() needs a character.
        for (std::string name : entries) {
            const char last = name.back();
            if (last == '!' || last == '~') name.pop_back();
            if (last == '~') {
                testkit::WriteFile(m_dir / name, "file");
                continue;
            }
            fs::create_directory(m_dir / name);
            if (last != '!') testkit::WriteFile(m_dir / name + "/Agent.exe", "exe");
        }
    }
    // The path handed to the search. Its folder is the one searched, and its file name without
    // .exe is the start that folder names must have.
    std::string Exe() const { return m_dir / "Agent.exe"; }
    std::string Found(const std::string& folder) const { return m_dir / folder + "/Agent.exe"; }

private:
    testkit::TempDir m_dir;
};

// The highest number among the accepted channels wins: retail and beta together compare 1200 with
// 1300 and give 1300. A mask of 0 gives the same result as retail.
TEST(VersionedExecutable, PicksTheNewestFolderOfTheAcceptedChannels) {
    const VersionFolder all({"Agent.1200", "Agent.beta.1300", "Agent.ptr.1400"});
    const VersionFolder noRetail({"Agent.beta.1300", "Agent.ptr.1400"});
    const struct {
        // A reference, so the folders declared above must live as long as the cases.
        const VersionFolder& folder;
        int32_t mask;
        int32_t version;
        const char* path;
    } cases[] = {
        {all, 0, 1200, "Agent.1200"},
        {all, Bootstrapper::VERSION_CHANNEL_RETAIL, 1200, "Agent.1200"},
        {all, Bootstrapper::VERSION_CHANNEL_BETA, 1300, "Agent.beta.1300"},
        {all, Bootstrapper::VERSION_CHANNEL_PTR, 1400, "Agent.ptr.1400"},
        {all, Bootstrapper::VERSION_CHANNEL_RETAIL | Bootstrapper::VERSION_CHANNEL_BETA, 1300,
         "Agent.beta.1300"},
        {all, Bootstrapper::VERSION_CHANNEL_ALL, 1400, "Agent.ptr.1400"},
        // Nothing retail: the second pass takes every channel.
        {noRetail, Bootstrapper::VERSION_CHANNEL_RETAIL, 1400, "Agent.ptr.1400"},
    };
    for (const auto& c : cases) {
        // Created anew for each case, since the search object holds the best result found so far.
        auto search = Bootstrapper::CreateVersionSearch(c.mask);
        Bootstrapper::FindVersionedExecutable(*search, c.folder.Exe().c_str());
        EXPECT_STREQ(search->baseName, "Agent");
        EXPECT_EQ(search->best->version, c.version) << c.mask;
        EXPECT_EQ(search->best->path, c.folder.Found(c.path)) << c.mask;
    }
}

// The letter case of a folder name does not matter, but the resulting path keeps the folder's own
// spelling, as with agent.1600.
TEST(VersionedExecutable, SkipsFoldersThatDoNotQualify) {
    const struct {
        std::vector<std::string> entries;
        // A search without a result leaves -1 and an empty path. 0 is a real find: "Agent." has no
        // digits after the dot and counts as version 0.
        int32_t version;
        const char* path;
    } cases[] = {
        {{"Agent.1200", "Agent.1500!"}, 1200, "Agent.1200"},  // no Agent.exe inside
        {{"Agent.1200", "Agent.1600~"}, 1200, "Agent.1200"},  // a file, not a folder
        {{"Agent."}, 0, "Agent."},
        {{"Agent.x.y.12", "Agent.7"}, 7, "Agent.7"},
        {{"agent.1600", "Agent.1200"}, 1600, "agent.1600"},
        {{"Agent.1234567890", "Agent.5"}, 5, "Agent.5"},  // too many digits for the number
        {{"Other.1200", "Agentx.1300", "Agent.beta.x"}, -1, ""},
        {{}, -1, ""},
    };
    for (const auto& c : cases) {
        const VersionFolder folder(c.entries);
        auto search = Bootstrapper::CreateVersionSearch(Bootstrapper::VERSION_CHANNEL_RETAIL);
        Bootstrapper::FindVersionedExecutable(*search, folder.Exe().c_str());
        EXPECT_EQ(search->best->version, c.version) << c.path;
        EXPECT_EQ(search->best->path, std::string(c.path).empty() ? "" : folder.Found(c.path));
    }
}

// A name is the base, a dot, at most one channel part and the digits, and must match to its end;
// otherwise the result is -1. Nine digits are the limit. Ten are refused even if the value would
// fit an int32_t, as 1234567890 does in the test above.
TEST(VersionedExecutable, ParsesTheBuildNumberOfAFolderName) {
    const struct {
        const char* base;
        const char* name;
        // Cuts the name before it is read: 8 characters of "Agent.1200" leave "Agent.12", so 12. A
        // length past the end, such as 99, reads just the name.
        int length;
        int number;
    } cases[] = {
        {"Agent", "Agent.1200", 10, 1200},
        {"Agent", "AGENT.BETA.1300", 15, 1300},
        {"Agent", "Agent.", 6, 0},
        {"Agent", "Agent.ptr.", 10, 0},
        {"Agent", "Agent.1200", 8, 12},  // only the first length characters
        {"Agent", "Agent.1200", 99, 1200},
        {"Agent", "Agent.x.y.12", 12, -1},
        {"Agent", "Agent.12a", 9, -1},
        {"Agent", "XAgent.12", 9, -1},
        {"Agent", "Agent.999999999", 15, 999999999},
        {"Agent", "Agent.9999999999", 16, -1},
        {"A+b", "AAb.12", 6, -1},  // the base name is matched as it stands
        {"A+b", "A+b.12", 6, 12},
        {"a.b", "axb.12", 6, -1},
        {"(x", "(x.3", 4, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bootstrapper::ParseVersionSuffix(c.base, c.name, c.length), c.number)
            << c.base << " " << c.name;
}

TEST(FileVersion, ReadsTheVersionNoteOfAnExecutable) {
    Bootstrapper::FileVersion version;
    ASSERT_TRUE(Bootstrapper::GetFileVersion(VORN_ARGV_CHILD, &version));
    EXPECT_EQ(Bootstrapper::FormatFileVersion(version.parts), "1.16.1.2943");
    EXPECT_EQ(version.text, nullptr);

    // The program's file version carries the build number it compares its self-update with.
    ASSERT_TRUE(Bootstrapper::GetFileVersion(VORN_BOOTSTRAPPER, &version));
    // The last part must equal kBootstrapperBuild, so the constant and the program's version note
    // have to change together.
    EXPECT_EQ(Bootstrapper::FormatFileVersion(version.parts),
              "1.16.1." + std::to_string(Bootstrapper::kBootstrapperBuild));

    testkit::TempDir dir;
    // Starts like an ELF file, but only zeros follow. The literal is split because E is a hex
    // digit and would otherwise join the \x7f escape; the length 4 covers both pieces.
    testkit::WriteFile(dir / "plain", std::string("\x7f"
                                                  "ELF",
                                                  4) +
                                          std::string(200, '\0'));
    for (const std::string& path : {dir / "plain", dir / "missing", dir.Path(), std::string("/bin/sh")}) {
        // Filled with 9 to show that a failed ReadFileVersionInfo clears all four parts.
        // GetFileVersion does the opposite and leaves the caller's version as it was, here the 5.
        int32_t parts[4] = {9, 9, 9, 9};
        EXPECT_FALSE(Bootstrapper::ReadFileVersionInfo(path.c_str(), parts)) << path;
        for (int32_t part : parts) EXPECT_EQ(part, 0) << path;
        Bootstrapper::FileVersion unchanged;
        unchanged.parts[0] = 5;
        EXPECT_FALSE(Bootstrapper::GetFileVersion(path, &unchanged));
        EXPECT_EQ(unchanged.parts[0], 5);
    }
    EXPECT_FALSE(Bootstrapper::GetFileVersion("", &version));
    // Parts print as plain signed decimals, with no padding and no limit at 65535.
    const int32_t parts[4] = {-1, 0, 65535, 2147483647};
    EXPECT_EQ(Bootstrapper::FormatFileVersion(parts), "-1.0.65535.2147483647");
}

}  // namespace
