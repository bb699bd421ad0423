#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/folder_owner.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// A folder counts as the user's only when no one else can change what its path names, at any level.
TEST(FolderOwner, EveryFolderOnThePathMustBeTheUsersOrRoots) {
    testkit::ScopedUmask umask(022);
    testkit::TempDir dir;
    const uint32_t me = static_cast<uint32_t>(geteuid());
    fs::create_directories(dir / "mine/Apps/Lumenhall");
    fs::create_directories(dir / "open/Apps");
    fs::create_directories(dir / "sticky/Apps");
    fs::create_directories(dir / "real/Apps/Lumenhall");
    fs::create_symlink(dir / "real/Apps", dir / "linked");
    chmod((dir / "open").c_str(), 0777);
    chmod((dir / "sticky").c_str(), 01777);
    const struct {
        std::string path;
        bool changeableOnlyByOwners;
    } cases[] = {
        {dir / "mine/Apps/Lumenhall", true},
        {dir / "mine/Apps/Lumenhall/", true},
        {dir / "open/Apps", false},          // anyone may rename it away and put another there
        {dir / "sticky/Apps", true},         // others may add names, not replace this one
        {dir / "linked/Lumenhall", false},   // a link on the way
        {dir / "mine/Apps/../Apps", false},  // a name that is no folder of its own
        {dir / "mine/missing", false},
        {"relative/Apps", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::OnlyOwnersCanChange(c.path, me), c.changeableOnlyByOwners) << c.path;

    if (me != 0) return;
    // Another user's folder on the path, even deep inside root's.
    ASSERT_EQ(chown((dir / "mine/Apps").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform::OnlyOwnersCanChange(dir / "mine/Apps/Lumenhall", 0));
    EXPECT_TRUE(platform::OnlyOwnersCanChange(dir / "mine/Apps/Lumenhall", 65534));
}

}  // namespace
