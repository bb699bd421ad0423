#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "platform/socket_owner.h"
#include "testkit/testkit.h"

namespace {

TEST(SocketOwnerTest, TheListenerBelongsToItsProcessOnly) {
    const uint16_t port = testkit::FreePort();
    testkit::TempDir dir;
    testkit::Process peer({testkit::Python(), "-c",
                           "import socket,time\ns=socket.socket()\n"
                           "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1'," +
                               std::to_string(port) + "))\ns.listen(1)\ntime.sleep(60)\n"},
                          dir / "out");
    ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(dir / "out");
    const int32_t self = static_cast<int32_t>(platform::OwnProcessId());
    EXPECT_TRUE(platform::LoopbackListenerHeldBy(port, peer.Pid()));
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(port, self));
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(testkit::FreePort(), peer.Pid()));
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(port, -1));
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(0, peer.Pid()));

    EXPECT_TRUE(platform::ProcessRunsFile(self, platform::OwnExecutablePath()));
    EXPECT_FALSE(platform::ProcessRunsFile(peer.Pid(), platform::OwnExecutablePath()));
    EXPECT_FALSE(platform::ProcessRunsFile(self, dir / "missing"));
    EXPECT_FALSE(platform::ProcessRunsFile(0, platform::OwnExecutablePath()));
}

// A program started from a sealed copy runs a memory file: it runs the file when the copy can no longer
// change and holds the file's bytes; an unsealed copy, or a copy of other bytes, does not.
TEST(SocketOwnerTest, ASealedCopyOfTheFileRunsTheFile) {
    const std::string sleep = "/bin/sleep";
    const struct {
        bool sealed;
        bool runsSleep;
    } cases[] = {{true, true}, {false, false}};
    const std::string bytes = testkit::ReadFile(sleep);
    for (const auto& c : cases) {
        const int copy = memfd_create("sleep", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(copy, 0);
        ASSERT_EQ(write(copy, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (c.sealed) {
            ASSERT_EQ(fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
        }
        platform::SpawnRequest request;
        request.path = sleep;
        request.arguments = {"30"};
        request.executableFd = copy;
        platform::ProcessId pid = -1;
        ASSERT_EQ(platform::Spawn(request, &pid), 0);
        close(copy);
        platform::Child child(pid);
        EXPECT_EQ(platform::ProcessRunsFile(pid, sleep), c.runsSleep) << c.sealed;
        EXPECT_FALSE(platform::ProcessRunsFile(pid, "/bin/true"));
        kill(pid, SIGKILL);
        int code = 0;
        child.Wait(5000, &code);
    }
}

}  // namespace
