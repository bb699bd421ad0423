#include <gtest/gtest.h>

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

}  // namespace
