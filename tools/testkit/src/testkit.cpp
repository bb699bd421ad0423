/*
 * Gives tests the means to run programs, hold temporary state and build binary input. Run starts a
 * command and waits for its combined output, while Process keeps a program in the background:
 * Running, Stop and Kill each reap it at most once and then set m_pid to -1, so a number the
 * kernel has reused is not signalled. The scoped types change something process-wide or on disk
 * and undo it in their destructors, so overlapping ones must end in reverse order. Changes that
 * cannot be undone, such as dropping root or installing a system call filter, go through
 * RunInChild and die with the forked child.
 */
#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit {

const char* Python() { return VORN_PYTHON_PATH; }

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the path may be stored only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(m_path, ec);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file. Reading runs to end of file without asking for the size first, which also suits /proc
// files that report size 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

uint16_t FreePort() {
    // A port closed at once goes back to the kernel, which may hand it to another test process or to an
    // outgoing connection before our peer has bound it; that peer then fails and the test talks to a
    // stranger. The socket stays bound, never listening, until the process ends: the kernel gives the port
    // to nobody else, while a peer binding it with SO_REUSEADDR is let in.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    // Linux lets a second socket bind the same port only if both set SO_REUSEADDR and neither is
    // listening, so this side has to set it too.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero here, which asks the kernel to pick a free port; getsockname then
    // writes the chosen one into a.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    return ntohs(a.sin_port);
}

// Polls until something listens on the loopback port. The socket FreePort leaves bound does not
// listen, so it is not mistaken for the server. The server sees each successful probe as a
// connection closed at once, and a zero timeout returns false without trying.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// The pointers refer to the caller's strings, so argv must outlive the result and stay unchanged.
// The closing null is the end mark that exec expects.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

// argv needs at least the program name, which is looked up in PATH. Standard output and error
// share one pipe, so their text arrives interleaved in a single string. A program killed by a
// signal gives status -1.
CommandResult Run(const std::vector<std::string>& argv) {
    CommandResult result;
    int fds[2];
    // Both ends are close-on-exec; the copies dup2 makes as 1 and 2 are not, so the program holds
    // the pipe only through its standard streams.
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto args = Argv(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go before reading starts, or read would never report end of
    // file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.output = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
        return result;
    }
    // The pipe is drained before waitpid, because a program with more output than the pipe holds
    // would block and never exit. End of file comes when the last holder of the write end closes
    // it, so a background process left by the command prolongs this loop.
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// fork without glibc's bookkeeping, which a child of a threaded process must not rely on; extra flags
// (CLONE_NEWPID, CLONE_NEWNS) as clone takes them. Only async-signal-safe calls follow in the child.
pid_t RawFork(unsigned long flags) {
    // A null stack lets the child go on with a copy of the parent's, as after fork. SIGCHLD in the
    // low byte is the signal sent at its end, which plain waitpid relies on.
    return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

void IgnoreSignal(int) {}

// One list serves three loops in RunNamespaceInit: blocking, installing the handler and restoring
// the default in the program. A signal added here is covered in all of them.
constexpr int kPassedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The first process of a fresh PID and mount namespace: its own /proc, then argv started as its child with
// the log as standard output and error. It passes the signals of kPassedSignals to every process of the
// namespace, reaps whatever ends there and ends when nothing is left, with the program's status.
[[noreturn]] void RunNamespaceInit(char* const* argv, const char* log) {
    // The signals are waited for, never run: blocked, with a handler so that the namespace's first process
    // is sent them at all.
    sigset_t waited, saved;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    for (int sig : kPassedSignals) sigaddset(&waited, sig);
    sigprocmask(SIG_BLOCK, &waited, &saved);
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    for (int sig : kPassedSignals) sigaction(sig, &action, nullptr);
    // Mounts are first made private all the way down, otherwise the new /proc could propagate back
    // to the machine's own mount tree. Exit status 126 means this setup failed, 127 that the
    // program could not be started.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(126);
    const pid_t program = RawFork(0);
    if (program < 0) _exit(126);
    if (program == 0) {
        // Defaults come back before the mask is lifted, so a signal that arrived since the fork
        // ends the child instead of being swallowed by the empty handler. The mask survives exec,
        // so without the restore the program would start with SIGTERM blocked.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        for (int sig : kPassedSignals) sigaction(sig, &fallback, nullptr);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        // Only descriptors above 2 are closed: if a standard stream was closed on entry, open may
        // have returned 0, 1 or 2 itself.
        if (in > 2) close(in);
        if (out > 2) close(out);
        execvp(argv[0], argv);
        _exit(127);
    }
    int result = 127;
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&waited, &info);
        if (sig < 0) continue;
        if (sig != SIGCHLD) {
            kill(-1, sig);  // every process of the namespace but this one
            continue;
        }
        // Several children ending close together can raise a single SIGCHLD, so everything that
        // has ended is reaped before waiting again.
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(-1, &status, WNOHANG);
            // Only the program's status is kept; orphans adopted by this process are reaped and
            // forgotten. A program killed by SIGKILL gives 128 + 9 = 137.
            if (ended == program) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (ended > 0) continue;
            // ECHILD means no child is left. If the program exits 0 but leaves a daemon behind,
            // waitpid returns 0 here, the outer loop waits on, and the exit with 0 follows once
            // the daemon ends.
            if (ended < 0 && errno == ECHILD) _exit(result);
            break;
        }
    }
}

}  // namespace

// A private process namespace needs root; otherwise the program is spawned directly. The two ways
// report failure differently: a program that cannot be executed makes the direct way throw, while
// in a namespace the constructor succeeds and exit status 127 shows it later.
Process::Process(const std::vector<std::string>& argv, const std::string& logPath, Pids pids) {
    if (pids == Pids::OWN && geteuid() == 0) {
        // The argument array and log path are built before the clone, since the child should not
        // allocate memory.
        auto args = Argv(argv);
        const std::string log = logPath.empty() ? "/dev/null" : logPath;
        const pid_t pid = RawFork(CLONE_NEWPID | CLONE_NEWNS);
        if (pid == 0) RunNamespaceInit(args.data(), log.c_str());
        if (pid > 0) {
            // This is the namespace's first process as seen from outside, not the program, which
            // is its child.
            m_pid = pid;
            return;
        }
        // Where no namespace can be made, the program shares the machine's processes.
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const char* log = logPath.empty() ? "/dev/null" : logPath.c_str();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error duplicates standard output, so both append to the log through one open file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    auto args = Argv(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + strerror(rc));
    m_pid = pid;
}

Process::~Process() { Stop(); }

// Each call saves the value it replaces, and a null value removes the variable. The old text is
// copied before setenv, which may invalidate the pointer from getenv.
void ScopedEnv::Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // Going backwards matters when a name was set twice: with A=1, then Set to 2 and to 3, the
    // saved values are 1 and 2, and undoing 2 first leaves A=1.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

// umask returns the former mask as it sets the new one. The mask belongs to the whole process, so
// other threads are affected as well.
ScopedUmask::ScopedUmask(unsigned mask) : m_saved(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(m_saved)); }

struct FifoWatchdog::State {
    std::atomic<bool> done{false};
    std::thread thread;
};

// Frees whoever is stuck opening the FIFO once delay has passed, so that a test fails instead of
// hanging. The thread copies path and delay but borrows State, which stays valid because the
// destructor joins before m_state is released.
FifoWatchdog::FifoWatchdog(const std::string& path, std::chrono::milliseconds delay)
    : m_state(std::make_unique<State>()) {
    m_state->thread = std::thread([path, delay, state = m_state.get()] {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!state->done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The opening is repeated until the destructor runs, since someone may begin to wait only
        // after an earlier round.
        while (!state->done) {
            // Read and write at once: whoever waits there, a reader or a writer, has its other end.
            const int end = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (end >= 0) ::close(end);
        }
    });
}

FifoWatchdog::~FifoWatchdog() {
    m_state->done = true;
    m_state->thread.join();
}

struct LinkSwapper::State {
    std::atomic<bool> done{false};
    std::thread thread;
};

// Keeps exchanging the entry at path with a symbolic link to target, each state lasting about
// hold, to exercise code that checks a path and then uses it. For a short moment around each
// exchange the path does not exist.
LinkSwapper::LinkSwapper(const std::string& path, const std::string& target, std::chrono::microseconds hold)
    : m_state(std::make_unique<State>()) {
    m_state->thread = std::thread([path, target, hold, state = m_state.get()] {
        const std::string aside = path + ".real";
        // done is read only at the top of a round, after the original was renamed back, so
        // stopping does not leave the link in place by design of the loop.
        while (!state->done) {
            if (::rename(path.c_str(), aside.c_str()) != 0) break;
            if (::symlink(target.c_str(), path.c_str()) == 0) {
                std::this_thread::sleep_for(hold);
                ::unlink(path.c_str());
            }
            ::rename(aside.c_str(), path.c_str());
            std::this_thread::sleep_for(hold);
        }
    });
}

LinkSwapper::~LinkSwapper() {
    m_state->done = true;
    m_state->thread.join();
}

ScopedTmpfs::ScopedTmpfs(const std::string& path, const std::string& options) : m_path(path) {
    ::mkdir(path.c_str(), 0755);
    // A failed mount is only remembered, so that the destructor does not unmount something this
    // object did not mount.
    m_mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
}

// The old folder is held as a descriptor rather than a path, so the way back works even if it was
// renamed meanwhile. O_PATH needs no read permission on it.
ScopedWorkingFolder::ScopedWorkingFolder(const std::string& path)
    : m_saved(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (::chdir(path.c_str()) != 0) {
        if (m_saved >= 0) ::close(m_saved);  // no destructor runs for a constructor that throws
        throw std::runtime_error("cannot enter " + path);
    }
}

ScopedWorkingFolder::~ScopedWorkingFolder() {
    if (m_saved >= 0) {
        // A destructor cannot report the failure, and later code would use relative paths in the
        // wrong folder, so the process ends.
        if (::fchdir(m_saved) != 0) std::abort();
        ::close(m_saved);
    }
}

namespace {

// Runs body in a forked child after prepare (which answers false when the child cannot be made ready: 125),
// and answers the child's exit status, or -1 when it was killed.
int RunInChild(const std::function<bool()>& prepare, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise be written twice. Only the low 8 bits of body's answer reach the
        // parent.
        if (!prepare()) ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunAsNobody(const std::function<int()>& body) {
    return RunInChild(
        [] {
            const gid_t group = kNobody;
            // The order is fixed: groups and group go first, because after setuid the process no
            // longer has the right to change them. Without root the first step fails and the
            // caller gets 125.
            return ::setgroups(1, &group) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
        },
        body);
}

// Installs a filter that makes one system call fail with error, for every value of its second
// argument if secondArgument is negative, else only for that value. It cannot be removed again and
// is inherited by children.
bool RefuseSystemCall(long number, int error, long secondArgument) {
    const bool any = secondArgument < 0;
    // Jump offsets count the instructions to skip. In the short program a different number skips
    // 1, the refusal, and lands on the allow; in the long one it skips 3: the argument load, its
    // comparison and the refusal. Adding an instruction means adjusting these offsets.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0,
                 static_cast<uint8_t>(any ? 1 : 3)),
    };
    if (!any) {
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(secondArgument), 0, 1));
    }
    filter.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without privileges the kernel accepts a filter only after no_new_privs is set, so this call
    // must come first.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

int RunWithSystemCallRefused(long number, int error, const std::function<int()>& body) {
    return RunInChild([&] { return RefuseSystemCall(number, error); }, body);
}

// A new session starts without a controlling terminal, so if /dev/tty opens after open has run,
// that call acquired one. Error and finding travel together in the exit status: EACCES (13) with a
// terminal taken gives 0x8d, split below into 13 and true.
SessionOpen OpenInNewSession(const std::function<int()>& open) {
    const int status = RunInChild([] { return ::setsid() >= 0; },
                                  [&] {
                                      const int fd = open();
                                      // errno is saved before the next open can overwrite it.
                                      const int error = fd < 0 ? errno : 0;
                                      const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
                                      return (error & 0x7f) | (terminal >= 0 ? 0x80 : 0);
                                  });
    SessionOpen result;
    if (status < 0 || status == 125) return result;
    result.error = status & 0x7f;
    result.tookTerminal = (status & 0x80) != 0;
    return result;
}

SpecialFiles::SpecialFiles(const std::string& folder) {
    m_controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = m_controller >= 0 && ::grantpt(m_controller) == 0 && ::unlockpt(m_controller) == 0
                           ? ::ptsname(m_controller)
                           : nullptr;
    struct stat terminal, null;
    if (name == nullptr || ::stat(name, &terminal) != 0 || ::stat("/dev/null", &null) != 0) return;
    m_terminalPath = name;
    // A terminal opens only as the node of its own file system: that node is bound to the name.
    m_terminalName = folder + "/terminal";
    // The mount comes last in the chain, so m_made is true only when there is something to
    // unmount. The regular file made before it serves as the mount point.
    m_made = ::mkfifo((folder + "/fifo").c_str(), 0644) == 0 &&
             ::mknod((folder + "/device").c_str(), S_IFCHR | 0666, null.st_rdev) == 0 &&
             ::mknod(m_terminalName.c_str(), S_IFREG | 0600, 0) == 0 &&
             ::mount(name, m_terminalName.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

SpecialFiles::~SpecialFiles() {
    if (m_made) ::umount2(m_terminalName.c_str(), MNT_DETACH);
    if (m_controller >= 0) ::close(m_controller);
}

const std::vector<std::string>& SpecialFiles::Names() {
    static const std::vector<std::string> names = {"fifo", "device", "terminal"};
    return names;
}

// Builds a path of exactly length bytes from components of at most 200. With a 5-byte root and
// length 300, one folder of 200 brings it to 206, and the last slash and 93 fill bytes complete
// it. The folders are not created here.
std::string DeepPath(const std::string& root, size_t length, char fill) {
    if (length < root.size() + 2) throw std::invalid_argument("DeepPath: no room below " + root);
    std::string path = root;
    // Each folder leaves room for a last one of at least one byte.
    while (length - path.size() > 201) {
        path += '/';
        path.append(std::min<size_t>(200, length - path.size() - 2), 'd');
    }
    path += '/';
    path.append(length - path.size(), fill);
    return path;
}

ProcessFoldersOnly::ProcessFoldersOnly() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            std::filesystem::create_directory_symlink(entry.path(), *this / name);
    }
}

// lstat reports on a symbolic link itself, not its target. The mask keeps the permission bits with
// setuid, setgid and sticky; -1 means the path could not be examined.
int ModeOf(const std::string& path) {
    struct stat record;
    if (::lstat(path.c_str(), &record) != 0) return -1;
    return static_cast<int>(record.st_mode & 07777);
}

// Asking also reaps: the call that finds the program ended stores its status and clears m_pid.
// Death by a signal is stored as -1, except in an own namespace, whose first process turns it into
// 128 plus the signal.
bool Process::Running() {
    if (m_pid <= 0) return false;
    int status;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

void Process::Stop() {
    if (m_pid <= 0) return;
    // In an own namespace the first process passes this on to all the others. The program gets 100
    // rounds of 20 ms, about 2 seconds, to end.
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killing the first process of a namespace makes the kernel kill the rest of it, so nothing
    // started inside survives.
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

CommandResult SignTool(const std::vector<std::string>& args) {
    std::vector<std::string> command{Python(), std::string(VORN_TESTKIT_SOURCE_DIR) + "/tools/sign/sign.py"};
    command.insert(command.end(), args.begin(), args.end());
    return Run(command);
}

CodeSigningKeys::CodeSigningKeys() {
    const std::string dir = Path();
    std::filesystem::create_directory(dir + "/rogue");
    // The order matters: each folder gets its ca step before the cert steps that name it. The last
    // two repeat the first publisher's arguments under a separate ca, giving a signer alike in
    // name only.
    const std::vector<std::vector<std::string>> steps = {
        {"ca", dir},
        {"cert", dir, "publisher", "--org", "Quillmar"},
        {"cert", dir, "noorg"},
        {"cert", dir, "other", "--org", "Somebody Else"},
        {"cert", dir, "mail", "--org", "Quillmar", "--usage", "emailProtection"},
        {"ca", dir + "/rogue"},
        {"cert", dir + "/rogue", "publisher", "--org", "Quillmar"},
    };
    for (const std::vector<std::string>& step : steps) {
        CommandResult run = SignTool(step);
        if (run.status != 0) throw std::runtime_error("signing tool failed: " + run.output);
    }
}

// signer is a path below the key folder without its extension, so "rogue/publisher" selects the
// pair in the subfolder. Extra options go before the input and output, which close the command
// line.
CommandResult CodeSigningKeys::Sign(const std::string& signer, const std::string& input,
                                    const std::string& output, const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"sign", "--key", Path() + "/" + signer + ".key", "--cert",
                                  Path() + "/" + signer + ".pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    args.push_back(output);
    return SignTool(args);
}

// Returns the signal that ended the process, normally 9, or -1 if it had already exited by itself
// or been reaped.
int Process::Kill() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGKILL);
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, 0);
    m_pid = -1;
    return done > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

bool StopPid(int pid) {
    // Zero and negative numbers are refused because kill would take them as process groups or as
    // every process.
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
    // Our child is reaped by whoever launched it; another process is gone once kill stops finding it.
    for (int i = 0; i < 250; ++i) {
        if (kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // About 3 seconds after SIGTERM, SIGKILL is sent once; the remaining 99 rounds allow about
        // 2 more seconds for the process to vanish.
        if (i == 150) kill(pid, SIGKILL);
    }
    return kill(pid, 0) != 0;
}

std::vector<int> PidsRunning(const std::string& path) {
    std::vector<int> pids;
    std::error_code ignored;
    // Processes may end during the scan, so errors from reading the links are ignored; such an
    // entry gets an empty exe and does not match a real path.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ignored).string();
        // A program run from an in-memory file has a link such as "/memfd:name (deleted)", which
        // says nothing of its path, so the first NUL-terminated argument is compared instead.
        if (exe.rfind("/memfd:", 0) == 0) {
            const std::string args = ReadFile((entry.path() / "cmdline").string());
            exe = args.substr(0, args.find('\0'));
        }
        if (exe == path) pids.push_back(std::stoi(name));
    }
    return pids;
}

std::map<std::string, std::string> ParseKeyValueLines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first equals sign separates: "a=b=c" maps a to "b=c". Lines without one are
        // dropped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
std::string Le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

std::string SpacedHex(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned, since a negative char shifted right would index before the
    // table.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string TableEntry(uint32_t length, uint16_t type, const std::string& data) {
    // The explicit size 2 is needed because the literal begins with a zero byte, which would
    // otherwise end it. length is written as given, not derived from data: 12, type 2 and 4 data
    // bytes give 0C 00 00 00 00 02 02 00 and the data.
    return Le32(length) + std::string("\x00\x02", 2) + static_cast<char>(type & 0xFF) +
           static_cast<char>(type >> 8) + data;
}

// A final NUL ends the last item and adds no empty one, so "a\0b\0" gives a and b, as does the
// same text without it. Two NULs in a row do give an empty item.
std::vector<std::string> SplitNulTerminated(const std::string& data) {
    std::vector<std::string> out;
    for (size_t start = 0; start < data.size();) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        out.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return out;
}

}  // namespace testkit
