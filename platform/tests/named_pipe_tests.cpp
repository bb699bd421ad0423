/*
 * Turns pipe names into socket paths inside one folder per user and checks which names are
 * refused, then checks that this folder is made with mode 0700 and refused once others can enter
 * it. The folder depends on XDG_RUNTIME_DIR and TMPDIR, so the second test changes both and puts
 * them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/named_pipe.h"
#include "testkit/testkit.h"

namespace {

TEST(PipeNames, MapIntoTheRuntimeFolder) {
    std::string path;
    ASSERT_TRUE(platform::PipeSocketPath("\\\\.\\pipe\\Agent_1120", &path));
    EXPECT_EQ(path, platform::PipeFolder() + "/Agent_1120");
    for (const char* bad : {"", "\\\\.\\pipe\\", "..", "a/b", "\\\\.\\pipe\\.."}) {
        EXPECT_FALSE(platform::PipeSocketPath(bad, &path)) << bad;
    }
    // A local socket address on Linux has room for 108 bytes of path, so 200 characters cannot fit
    // in whatever folder is used.
    EXPECT_FALSE(platform::PipeSocketPath(std::string(200, 'a'), &path));
}

TEST(PipeFolder, IsPrivateToItsUser) {
    testkit::TempDir dir;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    const char* oldTemporary = std::getenv("TMPDIR");
    std::string savedTemporary = oldTemporary ? oldTemporary : "";
    // With the runtime folder unset, the name comes from TMPDIR and the effective user id.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir.Path().c_str(), 1);
    EXPECT_EQ(platform::PipeFolder(), dir / ("quillmar-" + std::to_string(geteuid())));
    ASSERT_EQ(platform::PreparePipeFolder(), 0);
    struct stat st;
    ASSERT_EQ(stat(platform::PipeFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder that others may enter is not used.
    chmod(platform::PipeFolder().c_str(), 0755);
    EXPECT_EQ(platform::PreparePipeFolder(), EPERM);
    unsetenv("TMPDIR");
    if (oldTemporary) setenv("TMPDIR", savedTemporary.c_str(), 1);
    if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
