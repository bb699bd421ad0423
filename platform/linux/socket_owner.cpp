#include "platform/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_io.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr int kTcpListen = 0x0A;
constexpr int kTcpTimeWait = 0x06;
constexpr int kTcpClose = 0x07;

constexpr char kLoopback4[] = "0100007F";
constexpr char kAny4[] = "00000000";
constexpr char kLoopback6[] = "0000000000000000FFFF00000100007F";
constexpr char kAny6[] = "00000000000000000000000000000000";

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

// Every row of both TCP tables.
std::vector<TcpTableRow> TcpRows() {
    std::vector<TcpTableRow> rows;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            TcpTableRow row;
            if (ParseTcpTableRow(line.data(), line.size(), &row)) rows.push_back(row);
        }
    }
    return rows;
}

bool IsLoopback(const char* address) {
    return std::strcmp(address, kLoopback4) == 0 || std::strcmp(address, kLoopback6) == 0;
}

// The inode of the listening socket for the port, preferring one bound to the loopback address over
// one bound to every address; 0 when there is none.
unsigned long FindListener(const std::vector<TcpTableRow>& rows, uint16_t port) {
    unsigned long wildcard = 0;
    for (const TcpTableRow& row : rows) {
        if (row.state != kTcpListen || row.localPort != port || row.inode == 0) continue;
        if (IsLoopback(row.localAddress)) return row.inode;
        if (std::strcmp(row.localAddress, kAny4) == 0 || std::strcmp(row.localAddress, kAny6) == 0)
            wildcard = row.inode;
    }
    return wildcard;
}

bool HoldsSocket(int32_t pid, unsigned long inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (!fds) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (struct dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        if (wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// Both the real and the effective user of pid are uid.
bool RunsAsOnly(int32_t pid, uint32_t uid) {
    std::string status;
    uint32_t real = 0, effective = 0;
    return ReadWhole("/proc/" + std::to_string(pid) + "/status", &status) &&
           ParseStatusUids(status.data(), status.size(), &real, &effective) && real == uid &&
           effective == uid;
}

// The pids under /proc.
std::vector<int32_t> AllProcesses() {
    std::vector<int32_t> pids;
    DIR* proc = opendir("/proc");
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

// The inode of the socket at the other end of the local stream socket fd; 0 while that end is not
// accepted yet (it has no file), -1 when the kernel cannot be asked.
long PeerInode(int fd) {
    struct stat own;
    if (fstat(fd, &own) != 0) return -1;
    UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return -1;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = static_cast<uint32_t>(own.st_ino);
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.Get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return -1;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = recv(diag.Get(), answer, sizeof answer, 0);
    if (got < 0) return -1;
    unsigned int size = static_cast<unsigned int>(got);
    for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, size); m = NLMSG_NEXT(m, size)) {
        if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) return -1;
        auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(m));
        if (message->udiag_ino != own.st_ino) continue;
        int left = static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof *message));
        for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, left); a = RTA_NEXT(a, left))
            if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                return static_cast<long>(*static_cast<uint32_t*>(RTA_DATA(a)));
        return 0;
    }
    return -1;
}

std::vector<int32_t> ChildrenOf(int32_t pid) {
    std::vector<int32_t> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (struct dirent* entry = readdir(proc)) {
        unsigned long long child = 0;
        if (!ParseNumber(entry->d_name, 10, 0x7FFFFFFF, &child) || child == 0) continue;
        std::string stat;
        int32_t parent = 0;
        if (ReadWhole("/proc/" + std::string(entry->d_name) + "/stat", &stat) &&
            ParseStatParentPid(stat.data(), stat.size(), &parent) && parent == pid)
            children.push_back(static_cast<int32_t>(child));
    }
    closedir(proc);
    return children;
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
    const unsigned long inode = FindListener(TcpRows(), port);
    return inode != 0 && HoldsSocket(pid, inode);
}

bool SocketServedBy(unsigned long inode, int32_t pid, uint32_t uid) {
    if (pid <= 0 || inode == 0) return false;
    bool served = HoldsSocket(pid, inode);
    for (int32_t child : served ? std::vector<int32_t>() : ChildrenOf(pid))
        if (RunsAsOnly(child, uid) && HoldsSocket(child, inode)) {
            served = true;
            break;
        }
    if (!served) return false;
    // Held by the server, it may still be shared with a process of another user (one it started, which
    // kept the descriptor): that process would read what is said on it.
    for (int32_t other : AllProcesses())
        if (other != pid && !RunsAsOnly(other, uid) && HoldsSocket(other, inode)) return false;
    return true;
}

bool LoopbackPeerHeldBy(uint16_t localPort, uint16_t remotePort, int32_t pid, uint32_t uid, uint32_t waitMs) {
    if (pid <= 0 || localPort == 0 || remotePort == 0) return false;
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
                queued = true;  // no process holds it yet
                break;
            }
            return row.uid == uid && SocketServedBy(row.inode, pid, uid);
        }
        if (!queued || !PauseUntil(deadline, &round)) return false;
    }
}

bool LocalPeerHeldBy(int fd, int32_t pid, uint32_t uid, uint32_t waitMs) {
    if (pid <= 0 || fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int round = 0;;) {
        const long peer = PeerInode(fd);
        if (peer > 0) return SocketServedBy(static_cast<unsigned long>(peer), pid, uid);
        if (peer < 0 || !PauseUntil(deadline, &round)) return false;
    }
}

bool ProcessRunsFile(int32_t pid, const std::string& path) {
    if (pid <= 0) return false;
    struct stat running, file;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (stat(exe.c_str(), &running) != 0 || stat(path.c_str(), &file) != 0) return false;
    if (running.st_dev == file.st_dev && running.st_ino == file.st_ino) return true;
    return S_ISREG(file.st_mode) && SealedCopyOf(exe, path, file);
}

bool GetProcessRealUid(int32_t pid, uint32_t* uid) {
    std::string status;
    uint32_t effective = 0;
    return pid > 0 && ReadWhole("/proc/" + std::to_string(pid) + "/status", &status) &&
           ParseStatusUids(status.data(), status.size(), uid, &effective);
}

uint32_t OwnRealUid() { return static_cast<uint32_t>(getuid()); }

}  // namespace platform
