/*
 * Checks the volume queries against the real file system under a temporary directory, skipping
 * where it has no uncached alignment to report.
 */
#include <gtest/gtest.h>

#include "platform/volume.h"
#include "testkit/testkit.h"

namespace {

TEST(Volume, DirectIoAlignmentOfAFile) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "x");
    uint32_t alignment = 0;
    if (platform::IsMemoryBacked(dir.Path().c_str())) {
        GTEST_SKIP() << dir.Path() << " is memory-backed: no uncached transfers to align";
    }
    if (!platform::GetDirectIoAlignment(path.c_str(), &alignment)) {
        GTEST_SKIP() << "the file system of " << dir.Path() << " names no uncached alignment";
    }
    EXPECT_GE(alignment, 1u);
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 & 767 is
    // 512.
    EXPECT_EQ(alignment & (alignment - 1), 0u) << alignment;
    EXPECT_FALSE(platform::GetDirectIoAlignment((dir / "missing").c_str(), &alignment));
    EXPECT_FALSE(platform::GetDirectIoAlignment("", &alignment));
}

TEST(Volume, MemoryBackedFolders) {
    EXPECT_FALSE(platform::IsMemoryBacked(nullptr));
    EXPECT_FALSE(platform::IsMemoryBacked("/no/such/folder"));
    // /dev/shm is tmpfs wherever it exists.
    if (testkit::Run({"test", "-d", "/dev/shm"}).status == 0) {
        EXPECT_TRUE(platform::IsMemoryBacked("/dev/shm"));
    }
}

}  // namespace
