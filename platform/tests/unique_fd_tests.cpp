/*
 * Puts platform::UniqueFd through moves, an explicit close and a release, and asks the kernel each
 * time whether the raw descriptor is still open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/unique_fd.h"

namespace {

// fcntl sets EBADF for a number that isn't open, so a failure for another reason still counts as
// open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceWhateverPathOwnershipTakes) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        platform::UniqueFd first(raw);
        platform::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(second.Get(), raw);
        platform::UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    platform::UniqueFd held(raw);
    EXPECT_EQ(held.Close(), 0);
    EXPECT_FALSE(held.Valid());
    EXPECT_EQ(held.Close(), 0) << "a second close is a no-op";
    EXPECT_FALSE(IsOpen(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    platform::UniqueFd released(raw);
    EXPECT_EQ(released.Release(), raw);
    released.Reset();
    EXPECT_TRUE(IsOpen(raw)) << "a released descriptor stays open";
    // Gives the descriptor an owner again, whose destructor closes it at the end of the test.
    released.Reset(raw);
}

}  // namespace
