// Who serves a local port: the process holding the socket that accepts TCP connections to
// 127.0.0.1:port, the process at the other end of a loopback connection, whether a process runs a given
// program file, and which user a process really runs as. Lets a client make sure the peer that answers
// is the program it checked and launched, by what the kernel says rather than by what the peer says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// True when process pid holds the listening socket that takes connections to 127.0.0.1:port (one
// bound to 127.0.0.1, else one bound to every address). False when there is none, it is another
// process's, or the processes cannot be inspected. Of a process whose descriptors cannot be read (one
// that is not dumpable), the kernel's socket table says whose the socket is: it counts as held when it
// belongs to that process's user.
bool LoopbackListenerHeldBy(uint16_t port, int32_t pid);

// What the other end of a connection is once it was checked.
enum PeerState : int {
    PEER_SERVED = 0,        // held by the process expected (or, without one, by no other user's)
    PEER_NOT_ACCEPTED = 1,  // still waiting in the listener's queue when the wait ended: nobody's yet
    PEER_REFUSED = 2,       // accepted and held by someone else
};

// The other end of the TCP connection from 127.0.0.1:localPort to 127.0.0.1:remotePort. A connection
// still waiting in the listener's queue is nobody's yet: whoever holds the listener may take it, so the
// check waits up to waitMs for it to be accepted. Once accepted, with pid above 0 it must be a socket of
// user uid that process pid serves (held by pid, or by a child of pid whose real and effective user is
// uid, and by no process of another user); with pid 0 (the server is not known yet) a socket of root or
// of uid that no process of any other user holds.
PeerState CheckLoopbackPeer(uint16_t localPort, uint16_t remotePort, int32_t pid, uint32_t uid,
                            uint32_t waitMs);
// The same for the connected local stream socket fd (pid above 0).
PeerState CheckLocalPeer(int fd, int32_t pid, uint32_t uid, uint32_t waitMs);

// True when process pid runs the program file at path (the same file, not merely the same name), or a
// sealed copy of it (a memory file that can no longer change, holding the file's bytes).
bool ProcessRunsFile(int32_t pid, const std::string& path);

// The real user id of process pid; false when the process does not exist or cannot be asked.
bool GetProcessRealUid(int32_t pid, uint32_t* uid);
// The real user id of the calling process.
uint32_t OwnRealUid();

// One row of /proc/net/tcp or /proc/net/tcp6: addresses as the kernel's hex text (8 or 32 digits).
struct TcpTableRow {
    char localAddress[33] = {};
    uint16_t localPort = 0;
    char remoteAddress[33] = {};
    uint16_t remotePort = 0;
    int state = 0;
    uint32_t uid = 0;
    unsigned long inode = 0;
};
// Parses one row (not the title line); false for anything else.
//   "0: 0100007F:0460 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1234 1 ..."
//   => 127.0.0.1:1120 listening, uid 0, inode 1234
bool ParseTcpTableRow(const char* text, size_t size, TcpTableRow* row);
// The real and the effective uid, the first two fields of the "Uid:" line of a /proc/<pid>/status text.
bool ParseStatusUids(const char* text, size_t size, uint32_t* real, uint32_t* effective);
// The parent's pid from a /proc/<pid>/stat text: the fourth field, after the parenthesised name.
bool ParseStatParentPid(const char* text, size_t size, int32_t* parent);

// For tests: where the process tables are read ("/proc" by default; a folder without net/tcp makes the
// socket table come from the kernel's socket diagnostics), and how many of the lookups' next calls to
// the kernel fail with EINTR first, as a signal arriving then would make them.
void SetProcRootForTesting(const std::string& root);
void InterruptSocketLookupsForTesting(int calls);

}  // namespace platform
