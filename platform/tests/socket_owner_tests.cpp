#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A listener on port that leaves connections queued ("queue") or has a child accept them ("child").
testkit::Process Listener(const testkit::TempDir& dir, uint16_t port, const char* mode,
                          const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(),
                {testkit::Python(), "-c",
                 "import os,socket,sys,time\ns=socket.socket()\n"
                 "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1'," +
                     std::to_string(port) +
                     "))\ns.listen(4)\n"
                     "if sys.argv[1]=='child' and os.fork()==0:\n"
                     "    c,_=s.accept()\n    open(sys.argv[2],'w').write('accepted')\n"
                     "time.sleep(60)\n",
                 mode, dir / "accepted"});
    return testkit::Process(argv, dir / std::string(mode));
}

// A client connected to port; its own port once it is connected.
uint16_t Client(const testkit::TempDir& dir, uint16_t port, std::unique_ptr<testkit::Process>* client) {
    const std::string out = dir / "client";
    *client = std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::Python(), "-c",
                                 "import socket,sys,time\nc=socket.create_connection(('127.0.0.1'," +
                                     std::to_string(port) +
                                     "))\nopen(sys.argv[1],'w').write(str(c.getsockname()[1]))\n"
                                     "time.sleep(60)\n",
                                 out + ".port"},
        out);
    for (int i = 0; i < 1000; ++i) {
        const std::string text = std::filesystem::exists(out + ".port") ? testkit::ReadFile(out + ".port") : "";
        if (!text.empty()) return static_cast<uint16_t>(std::stoi(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << testkit::ReadFile(out);
    return 0;
}

TEST(SocketOwnerTest, TheOtherEndOfALoopbackConnection) {
    const int32_t self = static_cast<int32_t>(platform::OwnProcessId());
    uint32_t uid = 12345;
    ASSERT_TRUE(platform::GetProcessRealUid(self, &uid));
    EXPECT_EQ(uid, platform::OwnRealUid());
    EXPECT_FALSE(platform::GetProcessRealUid(-1, &uid));

    for (const char* mode : {"queue", "child"}) {
        testkit::TempDir dir;
        const uint16_t port = testkit::FreePort();
        testkit::Process listener = Listener(dir, port, mode);
        ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(dir / mode);
        std::unique_ptr<testkit::Process> client;
        const uint16_t local = Client(dir, port, &client);
        if (std::strcmp(mode, "child") == 0) {
            for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "accepted"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(std::filesystem::exists(dir / "accepted"));
        }
        const uint32_t own = platform::OwnRealUid();
        EXPECT_TRUE(platform::LoopbackPeerHeldBy(local, port, listener.Pid(), own)) << mode;
        EXPECT_FALSE(platform::LoopbackPeerHeldBy(local, port, self, own)) << mode;
        EXPECT_FALSE(platform::LoopbackPeerHeldBy(local, port, listener.Pid(), own + 1)) << mode;
        EXPECT_FALSE(platform::LoopbackPeerHeldBy(port, local, listener.Pid(), own)) << mode;
        EXPECT_FALSE(platform::LoopbackPeerHeldBy(local, testkit::FreePort(), listener.Pid(), own)) << mode;
    }
}

TEST(SocketOwnerTest, AListenerOfAnotherUserIsThatUsers) {
    testkit::TempDir dir;
    const uint16_t port = testkit::FreePort();
    testkit::Process listener =
        Listener(dir, port, "queue", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(dir / "queue");
    uint32_t uid = 0;
    ASSERT_TRUE(platform::GetProcessRealUid(listener.Pid(), &uid));
    EXPECT_EQ(uid, 65534u);
    std::unique_ptr<testkit::Process> client;
    const uint16_t local = Client(dir, port, &client);
    EXPECT_FALSE(platform::LoopbackPeerHeldBy(local, port, listener.Pid(), platform::OwnRealUid()));
    EXPECT_TRUE(platform::LoopbackPeerHeldBy(local, port, listener.Pid(), 65534));
}

TEST(SocketOwnerTest, KernelTablesAreParsedStrictly) {
    const struct {
        const char* text;
        bool ok;
        uint16_t localPort, remotePort;
        int state;
        uint32_t uid;
        unsigned long inode;
    } rows[] = {
        {"   0: 0100007F:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1234 1 "
         "0000000000000000 100 0 0 10 0",
         true, 1120, 0, 0x0A, 0, 1234},
        {"  3: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:8F3A 01 "
         "00000000:00000000 00:00000000 00000000  1000        0 77 1",
         true, 50000, 36666, 1, 1000, 77},
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         false, 0, 0, 0, 0, 0},
        {"0: 0100007F:10000 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1", false, 0, 0, 0, 0, 0},
        {"0: 0100007G:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1", false, 0, 0, 0, 0, 0},
        {"0: 100007F:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1", false, 0, 0, 0, 0, 0},
        {"0: 0100007F:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1", false, 0, 0, 0, 0, 0},
        {"0: 0100007F:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0", false, 0, 0, 0, 0, 0},
        {"x: 0100007F:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1", false, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : rows) {
        platform::TcpTableRow row;
        ASSERT_EQ(platform::ParseTcpTableRow(c.text, std::strlen(c.text), &row), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(row.localPort, c.localPort);
        EXPECT_EQ(row.remotePort, c.remotePort);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.uid, c.uid);
        EXPECT_EQ(row.inode, c.inode);
    }

    const struct {
        const char* text;
        bool ok;
        uint32_t real, effective;
    } statuses[] = {
        {"Name:\tpython3\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true, 1000, 0},
        {"Uid:\t1000\t1000\n", false, 0, 0},
        {"Name:\tx\n", false, 0, 0},
        {"Uid:\t99999999999\t0\t0\t0\n", false, 0, 0},
    };
    for (const auto& c : statuses) {
        uint32_t real = 7, effective = 7;
        EXPECT_EQ(platform::ParseStatusUids(c.text, std::strlen(c.text), &real, &effective), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(real, c.real);
            EXPECT_EQ(effective, c.effective);
        }
    }

    const struct {
        const char* text;
        bool ok;
        int32_t parent;
    } stats[] = {
        {"123 (python3) S 45 123 123 0 -1", true, 45},
        {"123 (a) b) S) R 9 1 1", true, 9},
        {"123 (python3 S 45", false, 0},
        {"123 (x) S", false, 0},
        {"123 (x) S -4", false, 0},
    };
    for (const auto& c : stats) {
        int32_t parent = 0;
        EXPECT_EQ(platform::ParseStatParentPid(c.text, std::strlen(c.text), &parent), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parent, c.parent);
        }
    }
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
