/*
 * Checks which process and user stand behind a socket: who holds a loopback listener, who serves
 * the far end of a TCP or local connection, and which file a process runs. Helper processes
 * written in Python listen, accept, fork and change user in different ways, and the lookups are
 * compared with what the helpers really did. One table of cases drives both the TCP and the local
 * socket test. The process folder and the simulated interruptions are settings of the whole test
 * program, so they are reset before the next case starts its helpers. Cases that need a second
 * user run only as root.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"
#include "testkit/testkit.h"

namespace {

TEST(SocketOwnerTest, TheListenerBelongsToItsProcessOnly) {
    // The port is only picked here; the Python process binds it, which takes a moment, so the test
    // waits for the port before asking who holds it.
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
    // The listener exists, but in another process, so the port alone must not be enough for a
    // match.
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(port, self));
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(testkit::FreePort(), peer.Pid()));
    // A process id of -1 and a port of 0 are answered with false like any other miss.
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(port, -1));
    EXPECT_FALSE(platform::LoopbackListenerHeldBy(0, peer.Pid()));

    EXPECT_TRUE(platform::ProcessRunsFile(self, platform::OwnExecutablePath()));
    // The peer runs the Python interpreter, not the test program.
    EXPECT_FALSE(platform::ProcessRunsFile(peer.Pid(), platform::OwnExecutablePath()));
    EXPECT_FALSE(platform::ProcessRunsFile(self, dir / "missing"));
    EXPECT_FALSE(platform::ProcessRunsFile(0, platform::OwnExecutablePath()));
}

// A listener on a port (or, with a path, a local socket) whose connections are taken as mode says:
// "queue" leaves them waiting, "child" has a child accept them, "late" a child 100 ms late, "other" a
// child of uid 65534 100 ms late, and "shared" accepts them itself, then starts a child of uid 65534
// that keeps the accepted socket. Every connection is taken so (the probe of WaitForPort too), and one
// line per connection taken goes to the file "accepted" (not for "other"). A child ends with the listener.
testkit::Process Listener(const testkit::TempDir& dir, uint16_t port, const char* mode,
                          const std::vector<std::string>& prefix = {}, const std::string& path = "") {
    // Accepted sockets go into "kept" because Python closes a socket once nothing refers to it. A
    // child polls its parent id, which changes when the parent dies, and that is how it ends with
    // the listener; the accept timeout of 0.1 s keeps this poll going. drop() gives up the groups
    // before the user id, since a process that is no longer root may not change its groups. In
    // "shared" the line is written 0.2 s after the fork, which gives the child time to change its
    // user first.
    static const char kScript[] =
        "import os,socket,sys,time\n"
        "mode,marker,path,port,parent=sys.argv[1],sys.argv[2],sys.argv[3],int(sys.argv[4]),os.getpid()\n"
        "if path:\n    s=socket.socket(socket.AF_UNIX)\n    s.bind(path)\n"
        "else:\n    s=socket.socket()\n    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "    s.bind(('127.0.0.1',port))\n"
        "s.listen(4)\n"
        "def drop():\n    os.setgroups([])\n    os.setgid(65534)\n    os.setuid(65534)\n"
        "def stay(parent):\n    while os.getppid()==parent:\n        time.sleep(0.1)\n    sys.exit(0)\n"
        "def taken():\n    open(marker,'a').write('accepted\\n')\n"
        "kept=[]\n"
        "if mode in ('child','late','other') and os.fork()==0:\n"
        "    if mode=='other': drop()\n"
        "    s.settimeout(0.1)\n"
        "    while os.getppid()==parent:\n"
        "        if mode!='child': time.sleep(0.1)\n"
        "        try: kept.append(s.accept()[0])\n"
        "        except socket.timeout: continue\n"
        "        if mode!='other': taken()\n"
        "    sys.exit(0)\n"
        "while mode=='shared':\n    kept.append(s.accept()[0])\n"
        "    if os.fork()==0:\n        drop()\n        stay(parent)\n"
        "    time.sleep(0.2)\n    taken()\n"
        "time.sleep(60)\n";
    std::vector<std::string> argv = prefix;
    // The prefix goes in front so that a tool such as setpriv can start the interpreter as another
    // user; it replaces itself with the interpreter, so the process id stays that of the listener.
    // The script reads mode, marker file, path and port from its arguments in this order, and a
    // non-empty path makes it ignore the port.
    argv.insert(argv.end(),
                {testkit::Python(), "-c", kScript, mode, dir / "accepted", path, std::to_string(port)});
    return testkit::Process(argv, dir / std::string(mode));
}

void WaitForFile(const std::string& path) {
    // At most 1000 rounds of 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

// Until the listener's file "accepted" counts count connections.
void WaitForAccepted(const testkit::TempDir& dir, size_t count) {
    // One line is written per connection, so the number of line feeds is the number of
    // connections. The file does not exist before the first one, which counts as zero.
    const std::string path = dir / "accepted";
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text = std::filesystem::exists(path) ? testkit::ReadFile(path) : "";
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the listener took " << text;
}

// A client connected to port; its own port once it is connected.
uint16_t Client(const testkit::TempDir& dir, uint16_t port, std::unique_ptr<testkit::Process>* client) {
    // The helper connects, writes its own port to a file and then sleeps, so the connection stays
    // open for as long as the caller keeps the process object.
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
        // The file exists from the moment it is opened and is empty until the port is written, so
        // an empty text means "not yet" and must not reach stoi.
        if (!text.empty()) return static_cast<uint16_t>(std::stoi(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << testkit::ReadFile(out);
    return 0;
}

// How the listener takes the connection, and what its other end counts as: checked against the
// listener's process, and before any server is known (pid 0).
struct PeerCase {
    // Serves both as the helper's mode and as the name of its output file.
    const char* mode;
    platform::PeerState state;
    // Without a server process to compare with, the answer rests on the user who holds the
    // accepted end. In this table it comes out the same as with the process known.
    platform::PeerState pidless;
    bool needsRoot;  // a child of another user
    // How long the check may wait for the connection to be accepted. In "queue" nobody accepts, so
    // a short limit keeps the test quick; the other rows get far more than the 100 or 200 ms their
    // helpers delay.
    uint32_t waitMs;
};
const PeerCase kPeerCases[] = {
    // not accepted: whoever shares the listener may still take it, so it is nobody's yet
    {"queue", platform::PEER_NOT_ACCEPTED, platform::PEER_NOT_ACCEPTED, false, 300},
    // a child of the same user serves for its parent
    {"child", platform::PEER_SERVED, platform::PEER_SERVED, false, 2000},
    // accepted after a while: the check waits for it
    {"late", platform::PEER_SERVED, platform::PEER_SERVED, false, 2000},
    // accepted, late, by a child of another user
    {"other", platform::PEER_REFUSED, platform::PEER_REFUSED, true, 2000},
    // accepted by the server, but a process of another user holds it too
    {"shared", platform::PEER_REFUSED, platform::PEER_REFUSED, true, 2000},
};

// Lookups read a process table without net/tcp while it lives.
class ProcessFoldersOnly {
public:
    // The folder member is built before this body runs and destroyed after the destructor's body,
    // so the lookups do not point at a folder that is gone.
    ProcessFoldersOnly() { platform::SetProcRootForTesting(m_folders.Path()); }
    ~ProcessFoldersOnly() { platform::SetProcRootForTesting(""); }

private:
    testkit::ProcessFoldersOnly m_folders;
};

TEST(SocketOwnerTest, TheOtherEndOfALoopbackConnection) {
    const int32_t self = static_cast<int32_t>(platform::OwnProcessId());
    // A start value unlike the expected one shows that the lookup really filled it in.
    uint32_t uid = 12345;
    ASSERT_TRUE(platform::GetProcessRealUid(self, &uid));
    EXPECT_EQ(uid, platform::OwnRealUid());
    EXPECT_FALSE(platform::GetProcessRealUid(-1, &uid));

    const uint32_t own = platform::OwnRealUid();
    // Where /proc has no socket tables, the kernel's socket diagnostics tell the same, also when a signal
    // interrupts the asking.
    for (bool tablesInProc : {true, false}) {
        for (const PeerCase& c : kPeerCases) {
            // Only root can start a child that changes to another user.
            if (c.needsRoot && own != 0) continue;
            testkit::TempDir dir;
            const uint16_t port = testkit::FreePort();
            testkit::Process listener = Listener(dir, port, c.mode);
            // The probe that waits for the port is a connection too, and the listener takes it
            // like the client's.
            ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(dir / c.mode);
            std::unique_ptr<testkit::Process> client;
            const uint16_t local = Client(dir, port, &client);
            // The check must not run before the second holder exists: until the fork is done and
            // the child has changed its user, only the server holds the accepted socket, and that
            // would look properly served.
            if (std::strcmp(c.mode, "shared") == 0) WaitForAccepted(dir, 2);  // the probe's and the client's
            // Made only after the helpers run and the client is connected, and declared after
            // them, so the normal process folder is back before they are stopped.
            std::unique_ptr<ProcessFoldersOnly> folders;
            if (!tablesInProc) {
                folders = std::make_unique<ProcessFoldersOnly>();
                platform::InterruptSocketLookupsForTesting(3);
            }
            const std::string what = std::string(c.mode) + (tablesInProc ? "" : ", no tables in /proc");
            // The first port is the client's own and the second the listener's, as seen from the
            // side that connected.
            EXPECT_EQ(platform::CheckLoopbackPeer(local, port, listener.Pid(), own, c.waitMs), c.state)
                << what;
            EXPECT_EQ(platform::CheckLoopbackPeer(local, port, 0, own, c.waitMs), c.pidless) << what;
            // Holding the listener is a separate question from serving a connection, so this is
            // true even in the rows whose connection is refused or still waiting.
            EXPECT_EQ(platform::LoopbackListenerHeldBy(port, listener.Pid()), true) << what;
            platform::InterruptSocketLookupsForTesting(0);
            // The checks below change one input of a call that was answered with PEER_SERVED. For
            // a row already refused they would prove nothing.
            if (c.state != platform::PEER_SERVED) continue;
            // The connection is served, but not by the test program.
            EXPECT_NE(platform::CheckLoopbackPeer(local, port, self, own, 0), platform::PEER_SERVED) << what;
            // The right process with the wrong user must not pass either.
            EXPECT_NE(platform::CheckLoopbackPeer(local, port, listener.Pid(), own + 1, 0),
                      platform::PEER_SERVED)
                << what;
            // With the ports swapped the question is about the client's end, which the listener
            // does not hold.
            EXPECT_NE(platform::CheckLoopbackPeer(port, local, listener.Pid(), own, 0), platform::PEER_SERVED)
                << what;
            EXPECT_NE(platform::CheckLoopbackPeer(local, testkit::FreePort(), listener.Pid(), own, 0),
                      platform::PEER_SERVED)
                << what;
        }
    }
}

// The same for a local stream socket (a named pipe): its credentials are the listener's, so only the
// accepted end tells who serves it; a signal interrupting the kernel's answer changes nothing.
TEST(SocketOwnerTest, TheOtherEndOfALocalConnection) {
    const uint32_t own = platform::OwnRealUid();
    for (int interruptions : {0, 3}) {
        for (const PeerCase& c : kPeerCases) {
            if (c.needsRoot && own != 0) continue;
            testkit::TempDir dir;
            std::filesystem::permissions(dir.Path(), std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
            const std::string path = dir / "pipe";
            // The port is not used when a path is given.
            testkit::Process listener = Listener(dir, 0, c.mode, {}, path);
            WaitForFile(path);
            platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            int connected = -1;
            // The socket file appears at bind, before the helper calls listen, and a connect in
            // between is refused. Up to 500 tries 10 ms apart bridge that gap.
            for (int i = 0; i < 500 && connected != 0; ++i) {
                connected = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
                if (connected != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(connected, 0) << c.mode << ": " << std::strerror(errno);
            // One connection here, not two: waiting for the file does not connect, so the test's
            // own connection is the first.
            if (std::strcmp(c.mode, "shared") == 0) WaitForAccepted(dir, 1);
            platform::InterruptSocketLookupsForTesting(interruptions);
            // The client's end is identified by the descriptor, as a local stream connection has
            // no pair of ports to look up.
            EXPECT_EQ(platform::CheckLocalPeer(fd.Get(), listener.Pid(), own, c.waitMs), c.state)
                << c.mode << ", " << interruptions << " interruptions";
            platform::InterruptSocketLookupsForTesting(0);
            if (c.state == platform::PEER_SERVED) {
                EXPECT_NE(platform::CheckLocalPeer(fd.Get(), static_cast<int32_t>(platform::OwnProcessId()),
                                                   own, 0),
                          platform::PEER_SERVED)
                    << c.mode;
                EXPECT_NE(platform::CheckLocalPeer(fd.Get(), listener.Pid(), own + 1, 0),
                          platform::PEER_SERVED)
                    << c.mode;
            }
        }
    }
    // A descriptor that is not open cannot have a peer that serves it, so the answer is a refusal.
    EXPECT_EQ(platform::CheckLocalPeer(-1, 1, own, 0), platform::PEER_REFUSED);
}

TEST(SocketOwnerTest, AListenerOfAnotherUserIsThatUsers) {
    if (platform::OwnRealUid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    testkit::TempDir dir;
    // The helper runs as uid 65534 from its start and has to create the file "accepted" in this
    // folder, which root owns.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
    const uint16_t port = testkit::FreePort();
    testkit::Process listener =
        Listener(dir, port, "child", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(dir / "child");
    uint32_t uid = 0;
    // Confirms that setpriv took effect; otherwise the refusals below would come from a wrong
    // setup.
    ASSERT_TRUE(platform::GetProcessRealUid(listener.Pid(), &uid));
    EXPECT_EQ(uid, 65534u);
    std::unique_ptr<testkit::Process> client;
    const uint16_t local = Client(dir, port, &client);
    // Process and connection are right and only the expected user differs. The next call names uid
    // 65534 for the same connection and is served.
    EXPECT_EQ(platform::CheckLoopbackPeer(local, port, listener.Pid(), platform::OwnRealUid(), 2000),
              platform::PEER_REFUSED);
    EXPECT_EQ(platform::CheckLoopbackPeer(local, port, listener.Pid(), 65534, 2000), platform::PEER_SERVED);
    // The user is checked even when no server process is known.
    EXPECT_EQ(platform::CheckLoopbackPeer(local, port, 0, platform::OwnRealUid(), 2000),
              platform::PEER_REFUSED);
}

// A server that is not dumpable (as a program may make itself) has descriptors its own user may not
// read: the kernel's socket table says whose its sockets are, so it is still known as their server.
TEST(SocketOwnerTest, ANonDumpableServerIsKnownByItsSocketsOwner) {
    if (platform::OwnRealUid() != 0)
        GTEST_SKIP() << "needs root to run the server and the check as another user";
    testkit::TempDir dir;
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
    const uint16_t port = testkit::FreePort();
    testkit::Process server(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testkit::Python(), "-c",
         "import ctypes,socket,time\n"
         "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"  // PR_SET_DUMPABLE off
         "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind(('127.0.0.1'," +
             std::to_string(port) +
             "))\ns.listen(4)\nkept=[]\n"
             "while True:\n    kept.append(s.accept()[0])\n"},
        dir / "out");
    ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(dir / "out");
    const int pid = server.Pid();
    // The callback reports the first step that failed through its number, 2 to 5, and 0 when the
    // server was recognised.
    const int status = testkit::RunAsNobody([pid, port] {
        // The test means something only while the server's descriptors cannot be listed. If the
        // folder opens, the ordinary lookup would do and the result would say nothing about the
        // socket table.
        if (opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()) != nullptr)
            return 2;  // readable after all
        platform::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // getsockname overwrites the server's address with the client's own, so the port read from
        // it next is the local one.
        if (connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(client.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return 3;
        const uint16_t local = ntohs(address.sin_port);
        if (!platform::LoopbackListenerHeldBy(port, pid)) return 4;
        if (platform::CheckLoopbackPeer(local, port, pid, platform::OwnRealUid(), 2000) !=
            platform::PEER_SERVED)
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Feeds lines in the format of the kernel's tables straight to the parsers, so the refusals can be
// tested without real sockets or processes.
TEST(SocketOwnerTest, KernelTablesAreParsedStrictly) {
    // Ports and states are hexadecimal: 0460 is 4*256 + 6*16 = 1120, C350 is 50000 and 0A is 10, a
    // listening socket. The second row has a 32-digit address, as in the IPv6 table. The refused
    // rows are the header line, a port of five digits, a digit G, an address of seven digits, a
    // negative uid, a line without an inode, a slot that is not a number, and an empty text.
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
        // Stops the test on a wrong verdict, because the fields below have no meaning after a
        // failed parse.
        ASSERT_EQ(platform::ParseTcpTableRow(c.text, std::strlen(c.text), &row), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(row.localPort, c.localPort);
        EXPECT_EQ(row.remotePort, c.remotePort);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.uid, c.uid);
        EXPECT_EQ(row.inode, c.inode);
    }

    // A Uid line holds four numbers: real, effective, saved and file system user. The first row
    // gives 1000 and 0, so mixing up the first two would show. A line with only two numbers is
    // refused, and so is 99999999999, which does not fit into 32 bits.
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

    // The program name in parentheses may itself contain blanks and parentheses, so the fields
    // must be counted from the last closing one. In "123 (a) b) S) R 9 1 1" the name is "a) b) S",
    // the state R and the parent 9. A name that is not closed, a missing parent and a negative
    // parent are refused.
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
    // Both rows hold the same bytes, so the seals alone decide the result.
    const struct {
        bool sealed;
        bool runsSleep;
    } cases[] = {{true, true}, {false, false}};
    const std::string bytes = testkit::ReadFile(sleep);
    for (const auto& c : cases) {
        // Without MFD_ALLOW_SEALING a memory file refuses new seals, and the sealed row could not
        // be set up.
        const int copy = memfd_create("sleep", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(copy, 0);
        ASSERT_EQ(write(copy, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (c.sealed) {
            // Together the three seals freeze content and length. Without one of them the bytes
            // could still be overwritten, extended or cut after they were compared.
            ASSERT_EQ(fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
        }
        platform::SpawnRequest request;
        request.path = sleep;
        request.arguments = {"30"};
        // The program runs from this descriptor, while the path still names the file it was copied
        // from.
        request.executableFd = copy;
        platform::ProcessId pid = -1;
        ASSERT_EQ(platform::Spawn(request, &pid), 0);
        // The running process keeps the memory file alive, so the test's own descriptor is no
        // longer needed for the comparison.
        close(copy);
        platform::Child child(pid);
        EXPECT_EQ(platform::ProcessRunsFile(pid, sleep), c.runsSleep) << c.sealed;
        // Seals are not enough on their own: the copy holds the bytes of sleep and must not pass
        // for another program.
        EXPECT_FALSE(platform::ProcessRunsFile(pid, "/bin/true"));
        // The program would sleep for 30 seconds; killing it and waiting for it ends it now and
        // leaves no zombie behind.
        kill(pid, SIGKILL);
        int code = 0;
        child.Wait(5000, &code);
    }
}

}  // namespace
