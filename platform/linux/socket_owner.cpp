#include "platform/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_io.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr int kTcpEstablished = 0x01;
constexpr int kTcpSynRecv = 0x03;
constexpr int kTcpListen = 0x0A;
constexpr int kTcpTimeWait = 0x06;
constexpr int kTcpClose = 0x07;

constexpr char kLoopback4[] = "0100007F";
constexpr char kAny4[] = "00000000";
constexpr char kLoopback6[] = "0000000000000000FFFF00000100007F";
constexpr char kAny6[] = "00000000000000000000000000000000";

std::mutex g_procRootLock;
std::string g_procRoot = "/proc";  // under g_procRootLock
std::atomic<int> g_interruptions{0};

std::string Proc(const std::string& rest) {
    std::lock_guard<std::mutex> lock(g_procRootLock);
    return rest.empty() ? g_procRoot : g_procRoot + "/" + rest;
}

std::string ProcOf(int32_t pid, const char* what) { return Proc(std::to_string(pid) + "/" + what); }

// A call to the kernel made again while a signal interrupts it.
template <typename Call>
ssize_t Uninterrupted(Call call) {
    for (;;) {
        ssize_t result;
        int left = g_interruptions.load();
        if (left > 0 && g_interruptions.compare_exchange_strong(left, left - 1)) {
            result = -1;
            errno = EINTR;
        } else {
            result = call();
        }
        if (result >= 0 || errno != EINTR) return result;
    }
}

bool ParseNumber(std::string_view text, int base, unsigned long long max, unsigned long long* out) {
    if (text.empty() || text.size() > 20) return false;
    unsigned long long value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (value > (max - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    *out = value;
    return true;
}

// "0100007F:0460": the address's hex digits (8 or 32) and the port.
bool ParseEndpoint(std::string_view text, char (&address)[33], uint16_t* port) {
    const size_t colon = text.find(':');
    if (colon != 8 && colon != 32) return false;
    unsigned long long value = 0;
    for (size_t i = 0; i < colon; ++i)
        if (!ParseNumber(text.substr(i, 1), 16, 15, &value)) return false;
    if (!ParseNumber(text.substr(colon + 1), 16, 0xFFFF, &value)) return false;
    std::memcpy(address, text.data(), colon);
    address[colon] = '\0';
    *port = static_cast<uint16_t>(value);
    return true;
}

std::vector<std::string_view> Fields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        const size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
        if (at > start) fields.push_back(text.substr(start, at - start));
    }
    return fields;
}

bool ReadWhole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return !in.bad();
}

// "0100007F" or 32 digits: the address words as the kernel's TCP tables print them.
void FormatAddress(const uint32_t* words, int count, char (&out)[33]) {
    for (int i = 0; i < count; ++i) std::snprintf(out + 8 * i, 9, "%08X", words[i]);
}

// A socket-diagnostics request: the netlink header, then the family's request.
template <typename Request>
struct DiagAsk {
    nlmsghdr header;
    Request request;
};
template <typename Request>
DiagAsk<Request> NewDiagAsk(uint16_t flags) {
    DiagAsk<Request> ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | flags;
    return ask;
}

// Sends one socket-diagnostics request and hands every message of the answer to take, until the dump
// ends (dump) or after the first answer; false when the kernel cannot be asked or answers with an error.
template <typename Take>
bool AskSocketDiag(const void* request, size_t size, bool dump, Take take) {
    UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (Uninterrupted([&] {
            return sendto(diag.Get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        }) < 0)
        return false;
    alignas(nlmsghdr) char answer[32768];
    for (;;) {
        const ssize_t got = Uninterrupted([&] { return recv(diag.Get(), answer, sizeof answer, MSG_TRUNC); });
        if (got <= 0 || static_cast<size_t>(got) > sizeof answer) return false;
        unsigned int left = static_cast<unsigned int>(got);
        for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE) return true;
            if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
            take(*m);
        }
        if (!dump) return true;
    }
}

// Every TCP socket as the kernel's socket diagnostics list it, in the rows of its tables.
bool DiagTcpRows(std::vector<TcpTableRow>& rows) {
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        auto ask = NewDiagAsk<inet_diag_req_v2>(NLM_F_DUMP);
        ask.request.sdiag_family = family;
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = ~0u;
        const bool asked = AskSocketDiag(&ask, sizeof ask, true, [&](const nlmsghdr& m) {
            if (m.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(&m));
            const int words = message->idiag_family == AF_INET ? 1 : 4;
            TcpTableRow row;
            FormatAddress(message->id.idiag_src, words, row.localAddress);
            FormatAddress(message->id.idiag_dst, words, row.remoteAddress);
            row.localPort = ntohs(message->id.idiag_sport);
            row.remotePort = ntohs(message->id.idiag_dport);
            row.state = message->idiag_state;
            row.uid = message->idiag_uid;
            row.inode = message->idiag_inode;
            rows.push_back(row);
        });
        // A kernel without IPv6 has no second table.
        if (!asked && family == AF_INET) return false;
    }
    return true;
}

// Every row of both TCP tables; from the kernel's socket diagnostics where /proc has no tables (a /proc
// mounted with only its process folders).
std::vector<TcpTableRow> TcpRows() {
    std::vector<TcpTableRow> rows;
    bool read = false;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(Proc(table));
        if (!in) continue;
        read = true;
        std::string line;
        while (std::getline(in, line)) {
            TcpTableRow row;
            if (ParseTcpTableRow(line.data(), line.size(), &row)) rows.push_back(row);
        }
    }
    if (!read) DiagTcpRows(rows);
    return rows;
}

bool IsLoopback(const char* address) {
    return std::strcmp(address, kLoopback4) == 0 || std::strcmp(address, kLoopback6) == 0;
}

// The listening socket for the port, preferring one bound to the loopback address over one bound to
// every address; null when there is none.
const TcpTableRow* FindListener(const std::vector<TcpTableRow>& rows, uint16_t port) {
    const TcpTableRow* wildcard = nullptr;
    for (const TcpTableRow& row : rows) {
        if (row.state != kTcpListen || row.localPort != port || row.inode == 0) continue;
        if (IsLoopback(row.localAddress)) return &row;
        if (std::strcmp(row.localAddress, kAny4) == 0 || std::strcmp(row.localAddress, kAny6) == 0)
            wildcard = &row;
    }
    return wildcard;
}

enum Holding { HOLDS_NOT, HOLDS, HOLDS_UNKNOWN };

// Whether process pid holds the socket; unknown when its descriptors may not be read (a process that is
// not dumpable, or another user's).
Holding HoldsSocket(int32_t pid, unsigned long inode) {
    DIR* fds = opendir(ProcOf(pid, "fd").c_str());
    if (!fds) return errno == EACCES || errno == EPERM ? HOLDS_UNKNOWN : HOLDS_NOT;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    Holding found = HOLDS_NOT;
    while (struct dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        if (wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = HOLDS;
            break;
        }
    }
    closedir(fds);
    return found;
}

// The real and the effective user of pid.
bool ProcessUids(int32_t pid, uint32_t* real, uint32_t* effective) {
    std::string status;
    return ReadWhole(ProcOf(pid, "status"), &status) &&
           ParseStatusUids(status.data(), status.size(), real, effective);
}

// Both the real and the effective user of pid are uid.
bool RunsAsOnly(int32_t pid, uint32_t uid) {
    uint32_t real = 0, effective = 0;
    return ProcessUids(pid, &real, &effective) && real == uid && effective == uid;
}

// The pids in the process table.
std::vector<int32_t> AllProcesses() {
    std::vector<int32_t> pids;
    DIR* proc = opendir(Proc("").c_str());
    if (!proc) return pids;
    while (struct dirent* entry = readdir(proc)) {
        unsigned long long pid = 0;
        if (ParseNumber(entry->d_name, 10, 0x7FFFFFFF, &pid) && pid != 0)
            pids.push_back(static_cast<int32_t>(pid));
    }
    closedir(proc);
    return pids;
}

// Waits a little longer each time, up to the deadline; false once it has passed.
bool PauseUntil(std::chrono::steady_clock::time_point deadline, int* round) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto pause = std::chrono::milliseconds(std::min(1 << std::min(*round, 4), 10));
    ++*round;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    return true;
}

// The local socket with this inode, as the kernel's socket diagnostics describe it: the inode of its
// other end (0 while that end is not accepted yet: it has no file) and its owner. False when the kernel
// cannot be asked.
bool DescribeLocalSocket(unsigned long inode, long* peer, uint32_t* owner) {
    auto ask = NewDiagAsk<unix_diag_req>(0);
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = static_cast<uint32_t>(inode);
    ask.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_UID;
    ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;
    bool found = false;
    *peer = 0;
    const bool asked = AskSocketDiag(&ask, sizeof ask, false, [&](const nlmsghdr& m) {
        if (m.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return;
        const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(&m));
        if (message->udiag_ino != inode) return;
        found = true;
        int left = static_cast<int>(m.nlmsg_len - NLMSG_LENGTH(sizeof *message));
        for (auto* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                *peer = static_cast<long>(*static_cast<const uint32_t*>(RTA_DATA(a)));
            if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                *owner = *static_cast<const uint32_t*>(RTA_DATA(a));
        }
    });
    return asked && found;
}

std::vector<int32_t> ChildrenOf(int32_t pid) {
    std::vector<int32_t> children;
    for (int32_t child : AllProcesses()) {
        std::string stat;
        int32_t parent = 0;
        if (ReadWhole(ProcOf(child, "stat"), &stat) &&
            ParseStatParentPid(stat.data(), stat.size(), &parent) && parent == pid)
            children.push_back(child);
    }
    return children;
}

// No process but pid whose users are not all among allowed holds the socket (as far as this process may
// look: root sees every process, a user only its own).
bool NoOtherUserHolds(unsigned long inode, int32_t pid, std::initializer_list<uint32_t> allowed) {
    auto isAllowed = [&](uint32_t uid) {
        return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
    };
    for (int32_t other : AllProcesses()) {
        if (other == pid) continue;
        uint32_t real = 0, effective = 0;
        if (ProcessUids(other, &real, &effective) && isAllowed(real) && isAllowed(effective)) continue;
        if (HoldsSocket(other, inode) == HOLDS) return false;
    }
    return true;
}

// The socket with this inode, owned by owner as the kernel's tables say, is served by pid: held by pid,
// or by a child of pid whose real and effective user is uid, and by no process of another user (one pid
// started, which kept the descriptor, would read what is said on it). Where pid's descriptors cannot be
// read, the socket's owner stands for its holder.
bool SocketServedBy(unsigned long inode, uint32_t owner, int32_t pid, uint32_t uid) {
    if (pid <= 0 || inode == 0 || owner != uid) return false;
    const Holding held = HoldsSocket(pid, inode);
    bool served = held != HOLDS_NOT;
    for (int32_t child : served ? std::vector<int32_t>() : ChildrenOf(pid))
        if (RunsAsOnly(child, uid) && HoldsSocket(child, inode) == HOLDS) {
            served = true;
            break;
        }
    return served && NoOtherUserHolds(inode, pid, {uid});
}

// With no server known yet: a socket of root or uid that no process of another user holds.
bool SocketOfUsers(unsigned long inode, uint32_t owner, uint32_t uid) {
    return inode != 0 && (owner == 0 || owner == uid) && NoOtherUserHolds(inode, 0, {0, uid});
}

// The sealed copy a program was started from holds the same bytes as the file; a copy that could still be
// written proves nothing.
bool SealedCopyOf(const std::string& running, const std::string& path, const struct stat& file) {
    UniqueFd copy(open(running.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd original(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!copy || !original) return false;
    const int needed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
    const int seals = fcntl(copy.Get(), F_GET_SEALS);
    struct stat info;
    if (seals < 0 || (seals & needed) != needed || fstat(copy.Get(), &info) != 0 ||
        info.st_size != file.st_size)
        return false;
    char a[1 << 15], b[1 << 15];
    for (off_t at = 0; at < info.st_size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(info.st_size - at, sizeof a));
        if (!detail::ReadFullyAt(copy.Get(), a, want, static_cast<uint64_t>(at)) ||
            !detail::ReadFullyAt(original.Get(), b, want, static_cast<uint64_t>(at)) ||
            std::memcmp(a, b, want) != 0)
            return false;
        at += static_cast<off_t>(want);
    }
    return true;
}

}  // namespace

bool ParseTcpTableRow(const char* text, size_t size, TcpTableRow* row) {
    const std::vector<std::string_view> fields = Fields(std::string_view(text, size));
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10) return false;
    unsigned long long value = 0;
    const std::string_view slot = fields[0];
    if (slot.size() < 2 || slot.back() != ':' || !ParseNumber(slot.substr(0, slot.size() - 1), 10, ~0ULL, &value))
        return false;
    TcpTableRow parsed;
    if (!ParseEndpoint(fields[1], parsed.localAddress, &parsed.localPort) ||
        !ParseEndpoint(fields[2], parsed.remoteAddress, &parsed.remotePort))
        return false;
    if (std::strlen(parsed.localAddress) != std::strlen(parsed.remoteAddress)) return false;
    if (!ParseNumber(fields[3], 16, 0xFF, &value)) return false;
    parsed.state = static_cast<int>(value);
    if (!ParseNumber(fields[7], 10, 0xFFFFFFFFULL, &value)) return false;
    parsed.uid = static_cast<uint32_t>(value);
    if (!ParseNumber(fields[9], 10, ~0UL, &value)) return false;
    parsed.inode = static_cast<unsigned long>(value);
    *row = parsed;
    return true;
}

bool ParseStatusUids(const char* text, size_t size, uint32_t* real, uint32_t* effective) {
    const std::string_view status(text, size);
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, 4) != "Uid:") continue;
        // real, effective, saved and file-system uid
        const std::vector<std::string_view> fields = Fields(line.substr(4));
        unsigned long long first = 0, second = 0;
        if (fields.size() != 4 || !ParseNumber(fields[0], 10, 0xFFFFFFFFULL, &first) ||
            !ParseNumber(fields[1], 10, 0xFFFFFFFFULL, &second))
            return false;
        *real = static_cast<uint32_t>(first);
        *effective = static_cast<uint32_t>(second);
        return true;
    }
    return false;
}

bool ParseStatParentPid(const char* text, size_t size, int32_t* parent) {
    const std::string_view stat(text, size);
    // The name may hold blanks and parentheses of its own: it ends at the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    const std::vector<std::string_view> fields = Fields(stat.substr(close + 1));
    unsigned long long value = 0;
    if (fields.size() < 2 || fields[0].size() != 1 || !ParseNumber(fields[1], 10, 0x7FFFFFFF, &value))
        return false;
    *parent = static_cast<int32_t>(value);
    return true;
}

bool LoopbackListenerHeldBy(uint16_t port, int32_t pid) {
    if (pid <= 0 || port == 0) return false;
    const std::vector<TcpTableRow> rows = TcpRows();
    const TcpTableRow* listener = FindListener(rows, port);
    if (!listener) return false;
    switch (HoldsSocket(pid, listener->inode)) {
        case HOLDS:
            return true;
        case HOLDS_UNKNOWN: {
            uint32_t uid = 0;
            return GetProcessRealUid(pid, &uid) && listener->uid == uid;
        }
        default:
            return false;
    }
}

PeerState CheckLoopbackPeer(uint16_t localPort, uint16_t remotePort, int32_t pid, uint32_t uid,
                            uint32_t waitMs) {
    if (pid < 0 || localPort == 0 || remotePort == 0) return PEER_REFUSED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int round = 0;;) {
        bool queued = false;
        for (const TcpTableRow& row : TcpRows()) {
            // The far end of our connection: its local side is the port we reached, its remote side ours.
            if (row.localPort != remotePort || row.remotePort != localPort || row.state == kTcpListen ||
                row.state == kTcpTimeWait || row.state == kTcpClose || !IsLoopback(row.localAddress) ||
                !IsLoopback(row.remoteAddress))
                continue;
            if (row.inode == 0) {
                // No process holds it: waiting to be accepted, or accepted and closed already (whoever
                // took it is gone, nothing to wait for).
                if (row.state != kTcpEstablished && row.state != kTcpSynRecv) return PEER_NOT_ACCEPTED;
                queued = true;
                break;
            }
            const bool served = pid > 0 ? SocketServedBy(row.inode, row.uid, pid, uid)
                                        : SocketOfUsers(row.inode, row.uid, uid);
            return served ? PEER_SERVED : PEER_REFUSED;
        }
        if (!queued || !PauseUntil(deadline, &round)) return PEER_NOT_ACCEPTED;
    }
}

PeerState CheckLocalPeer(int fd, int32_t pid, uint32_t uid, uint32_t waitMs) {
    struct stat own;
    if (pid <= 0 || fd < 0 || fstat(fd, &own) != 0) return PEER_REFUSED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int round = 0;;) {
        long peer = 0;
        uint32_t unused = 0;
        if (!DescribeLocalSocket(own.st_ino, &peer, &unused)) return PEER_REFUSED;
        if (peer > 0) {
            uint32_t owner = 0;
            long itsPeer = 0;
            const bool known = DescribeLocalSocket(static_cast<unsigned long>(peer), &itsPeer, &owner);
            return known && SocketServedBy(static_cast<unsigned long>(peer), owner, pid, uid) ? PEER_SERVED
                                                                                              : PEER_REFUSED;
        }
        // Not accepted yet, unless the far end hung up already (accepted and closed).
        pollfd entry{fd, POLLRDHUP, 0};
        if (poll(&entry, 1, 0) > 0 || !PauseUntil(deadline, &round)) return PEER_NOT_ACCEPTED;
    }
}

bool ProcessRunsFile(int32_t pid, const std::string& path) {
    if (pid <= 0) return false;
    struct stat running, file;
    const std::string exe = ProcOf(pid, "exe");
    if (stat(exe.c_str(), &running) != 0 || stat(path.c_str(), &file) != 0) return false;
    if (running.st_dev == file.st_dev && running.st_ino == file.st_ino) return true;
    return S_ISREG(file.st_mode) && SealedCopyOf(exe, path, file);
}

bool GetProcessRealUid(int32_t pid, uint32_t* uid) {
    uint32_t effective = 0;
    return pid > 0 && ProcessUids(pid, uid, &effective);
}

uint32_t OwnRealUid() { return static_cast<uint32_t>(getuid()); }

void SetProcRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_procRootLock);
    g_procRoot = root.empty() ? "/proc" : root;
}

void InterruptSocketLookupsForTesting(int calls) { g_interruptions = calls; }

}  // namespace platform
