// Agent.exe, the stand-in Agent as the client launches it: this program with the stand-in's python
// source appended (before the signature table, so the signature covers both). It opens the Agent's
// HTTP socket and pipes itself, so that they belong to the process the client checked and launched,
// then runs the source under python3 with them and lives as long as it does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/AgentServer.h"
#include "platform/codesign.h"
#include "platform/named_pipe.h"
#include "platform/process.h"

namespace {

constexpr char kPayloadMagic[8] = {'Q', 'M', 'R', 'A', 'G', 'P', 'Y', '1'};
constexpr size_t kPayloadTrailer = 16;  // magic, then the source's length as 8 little-endian bytes

volatile sig_atomic_t g_child = -1;

void Forward(int signal) {
    if (g_child > 0) kill(g_child, signal);
}

int Fail(const char* what) {
    std::fprintf(stderr, "Agent: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
    char* out = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t got = pread(fd, out, size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// The python source carried by the file this process runs. Opened through /proc/self/exe, which is
// that very file (or its sealed copy) even when its path names another one by now.
bool ReadPayload(std::string& source) {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    uint64_t end = ok ? static_cast<uint64_t>(st.st_size) : 0;
    platform::SignatureTableLocation table;
    if (ok && platform::LocateSignatureTable(fd, end, &table) == 1) end = table.tableOffset;
    unsigned char trailer[kPayloadTrailer];
    ok = ok && end >= kPayloadTrailer &&
         ReadAt(fd, trailer, sizeof trailer, static_cast<off_t>(end - kPayloadTrailer)) &&
         std::memcmp(trailer, kPayloadMagic, sizeof kPayloadMagic) == 0;
    uint64_t length = 0;
    for (int i = 7; ok && i >= 0; --i) length = length << 8 | trailer[8 + i];
    ok = ok && length <= end - kPayloadTrailer;
    if (ok) {
        source.resize(length);
        ok = ReadAt(fd, source.data(), length, static_cast<off_t>(end - kPayloadTrailer - length));
    }
    close(fd);
    return ok;
}

// The port of the previous run, from Agent.dat beside us; 0 (any) when there is none.
uint16_t PreviousPort(const std::string& folder) {
    std::ifstream in(folder + "/Agent.dat");
    long port = 0;
    if (!(in >> port) || port <= 0 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

int ListenTcp(uint16_t wanted, uint16_t* port) {
    for (uint16_t attempt : {wanted, uint16_t(0)}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(attempt);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 64) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            *port = ntohs(address.sin_port);
            return fd;
        }
        close(fd);
        if (attempt == 0) break;
    }
    return -1;
}

// Replaces folder/Agent.dat with the port: a new temporary of its own (made exclusively, 0644 whatever
// the umask, so nothing planted there is written through), then a rename.
bool WritePortFile(const std::string& folder, uint16_t port) {
    std::string temporary = folder + "/Agent.dat.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(port) + "\n";
    bool ok =
        fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), (folder + "/Agent.dat").c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// A pipe of ours; a name another live server holds is left to it (-1).
int ListenPipe(const std::string& name, std::string* socketPath) {
    if (!platform::PipeSocketPath(name, socketPath)) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath->c_str());
    int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        close(probe);
        return -1;
    }
    if (probe >= 0) close(probe);
    unlink(socketPath->c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // Its file, also when it runs from the sealed copy its launcher checked (argv[0] names the file).
    const std::string exe = platform::OwnExecutablePath();
    if (exe.empty()) return Fail("cannot find itself");
    const std::string folder = exe.substr(0, exe.rfind('/'));

    std::string source;
    if (!ReadPayload(source)) {
        std::fprintf(stderr, "Agent: no program source inside %s\n", exe.c_str());
        return 1;
    }
    uint16_t port = 0;
    int http = ListenTcp(PreviousPort(folder), &port);
    if (http < 0) return Fail("cannot listen on 127.0.0.1");

    // The port file now, so that a client finds the port while python is still starting: its
    // connections wait in the socket's queue.
    if (!WritePortFile(folder, port)) return Fail("cannot write Agent.dat");
    if (platform::PreparePipeFolder() != 0) std::fprintf(stderr, "Agent: no pipe folder, pipes are off\n");
    std::vector<int> pipes;
    std::vector<std::string> pipePaths;
    for (bool withPort : {true, false}) {
        std::string name, path;
        Agent::AgentServer::BuildPipeName(name, exe.c_str(), port, withPort);
        int fd = ListenPipe(name, &path);
        if (fd >= 0) {
            pipes.push_back(fd);
            pipePaths.push_back(path);
        }
    }

    int code = memfd_create("agent.py", 0);
    if (code < 0) return Fail("memfd_create");
    for (size_t done = 0; done < source.size();) {
        ssize_t put = write(code, source.data() + done, source.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return Fail("write");
        done += static_cast<size_t>(put);
    }

    std::vector<std::string> args = {VORN_PYTHON, "/proc/self/fd/" + std::to_string(code),
                                     "--exe",     exe,
                                     "--pid",     std::to_string(getpid()),
                                     "--port",    std::to_string(port),
                                     "--http-fd", std::to_string(http)};
    for (int fd : pipes) {
        args.push_back("--pipe-fd");
        args.push_back(std::to_string(fd));
    }
    args.push_back("--");
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> childArgv;
    for (std::string& arg : args) childArgv.push_back(arg.data());
    childArgv.push_back(nullptr);

    struct sigaction forward {};
    forward.sa_handler = Forward;
    sigemptyset(&forward.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &forward, nullptr);

    pid_t child = fork();
    if (child < 0) return Fail("fork");
    if (child == 0) {
        execv(childArgv[0], childArgv.data());
        _exit(127);
    }
    g_child = child;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (const std::string& path : pipePaths) unlink(path.c_str());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
