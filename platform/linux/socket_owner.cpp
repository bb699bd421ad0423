#include "platform/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "file_io.h"
#include "unique_fd.h"

namespace platform {

namespace {

constexpr int kTcpListen = 0x0A;

// The inode of the listening socket for the port in one /proc/net table, preferring the loopback
// address over the wildcard; 0 when there is none.
unsigned long FindListener(const char* table, const char* loopback, const char* any, uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    unsigned long wildcard = 0;
    while (std::getline(in, line)) {
        char local[64] = {};
        unsigned localPort = 0;
        int state = 0;
        unsigned long inode = 0;
        // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(),
                        " %*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", local,
                        &localPort, &state, &inode) != 4)
            continue;
        if (state != kTcpListen || localPort != port || inode == 0) continue;
        if (strcasecmp(local, loopback) == 0) return inode;
        if (strcasecmp(local, any) == 0) wildcard = inode;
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

bool LoopbackListenerHeldBy(uint16_t port, int32_t pid) {
    if (pid <= 0 || port == 0) return false;
    unsigned long inode = FindListener("/proc/net/tcp", "0100007F", "00000000", port);
    if (inode == 0)
        inode = FindListener("/proc/net/tcp6", "0000000000000000FFFF00000100007F",
                             "00000000000000000000000000000000", port);
    return inode != 0 && HoldsSocket(pid, inode);
}

bool ProcessRunsFile(int32_t pid, const std::string& path) {
    if (pid <= 0) return false;
    struct stat running, file;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (stat(exe.c_str(), &running) != 0 || stat(path.c_str(), &file) != 0) return false;
    if (running.st_dev == file.st_dev && running.st_ino == file.st_ino) return true;
    return S_ISREG(file.st_mode) && SealedCopyOf(exe, path, file);
}

}  // namespace platform
