/*
 * Starts programs, waits for them and answers questions about processes and users, mostly from
 * /proc and the C library. Spawn picks one of two roads: fork and exec when another user or an
 * opened file is asked for, posix_spawn otherwise. The elevator goes through the same Spawn with
 * pkexec in front and returns once the prompt is settled. The process id that comes back is an
 * unreaped child, which a Child object or ReapInBackground then has to collect. A program run from
 * a memory file is traced to its file on disk through argv[0], so the launch and the lookups
 * depend on the same convention.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {

namespace {

// Appends to out without clearing it, and a failure midway leaves what was read so far. It reads
// until end of file because files in /proc do not state their real size.
bool ReadWholeFile(const char* path, std::string& out) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer, static_cast<size_t>(got));
    }
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadLink(const char* path, std::string& out) {
    char buffer[4096];
    ssize_t got = readlink(path, buffer, sizeof buffer);
    // readlink cuts a long target silently and adds no NUL. A completely filled buffer may
    // therefore be a cut path and counts as failure.
    if (got <= 0 || static_cast<size_t>(got) >= sizeof buffer) return false;
    out.assign(buffer, static_cast<size_t>(got));
    return true;
}

constexpr char kMemoryFilePrefix[] = "/memfd:";
constexpr char kDeleted[] = " (deleted)";

bool HasSuffix(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A program started from a sealed copy runs a memory file: its link reads "/memfd:NAME (deleted)".
bool IsMemoryFileLink(const std::string& link) {
    return link.compare(0, sizeof kMemoryFilePrefix - 1, kMemoryFilePrefix) == 0;
}

// The pointers borrow the strings inside request, so request must stay alive and unchanged while
// the array is in use. The path itself becomes argv[0].
std::vector<char*> MakeArgv(const SpawnRequest& request) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.path.c_str()));
    for (const std::string& arg : request.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Follows the shell's convention for signals: a child killed by signal 9 gives 128 + 9 = 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Dropping to another user and running an opened file need steps that posix_spawn has not, so this
// road forks. Between fork and exec the child makes only async-signal-safe calls; an error travels
// back through a pipe that the successful exec closes.
// The caller's environment, with the user's own HOME, USER and LOGNAME when the program runs as user.
std::vector<std::string> MakeEnvironment(const UserIdentity* user) {
    // The user's old entries are left out before the new ones are added, so no name appears twice.
    // An empty home or name adds nothing, and the caller's value is still gone.
    std::vector<std::string> out;
    for (char** p = environ; *p; ++p) {
        if (user && (std::strncmp(*p, "HOME=", 5) == 0 || std::strncmp(*p, "USER=", 5) == 0 ||
                     std::strncmp(*p, "LOGNAME=", 8) == 0))
            continue;
        out.push_back(*p);
    }
    if (user && !user->home.empty()) out.push_back("HOME=" + user->home);
    if (user && !user->name.empty()) {
        out.push_back("USER=" + user->name);
        out.push_back("LOGNAME=" + user->name);
    }
    return out;
}

int ForkAndExec(const SpawnRequest& request, ProcessId* pid) {
    std::vector<char*> argv = MakeArgv(request);
    // Everything that allocates is built before the fork, because another thread may hold the
    // allocator's lock at that moment and the child could then hang on it.
    std::vector<std::string> environment = MakeEnvironment(request.runAs);
    std::vector<char*> envp;
    // These pointers lead into environment, which must not change from here on.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* directory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
    const UserIdentity* user = request.runAs;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd reader(fds[0]), writer(fds[1]);
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        int error = 0;
        if (user) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups or its group id.
            if (setgroups(user->groups.size(), user->groups.data()) != 0 || setgid(user->gid) != 0 ||
                setuid(user->uid) != 0)
                error = errno;
            // A process that can regain root has not dropped it.
            else if (user->uid != 0 && setuid(0) == 0)
                error = EPERM;
        }
        if (!error && directory && chdir(directory) != 0) error = errno;
        if (!error) {
            // Even when the opened file is run, argv[0] remains the request's path.
            // OwnExecutablePath and ListProcesses read it there when the program is a memory file.
            if (request.executableFd >= 0)
                fexecve(request.executableFd, argv.data(), envp.data());
            else
                execve(argv[0], argv.data(), envp.data());
            // Reached only when exec failed, since a successful exec does not return.
            error = errno;
        }
        ssize_t ignored = write(writer.Get(), &error, sizeof error);
        (void)ignored;
        // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
        // from its parent.
        _exit(127);
    }
    // The parent must close its own write end first. Otherwise the read below would not see end of
    // file after a successful exec and would wait forever.
    writer.Reset();
    int error = 0;
    ssize_t got;
    do {
        got = read(reader.Get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // A full integer means the child failed before or at exec, so it is reaped here and its pid is
    // not handed out. End of file means that exec succeeded.
    if (got == static_cast<ssize_t>(sizeof error)) {
        waitpid(child, nullptr, 0);
        return error ? error : ECHILD;
    }
    *pid = child;
    return 0;
}

int PosixSpawn(const SpawnRequest& request, ProcessId* pid) {
    std::vector<char*> argv = MakeArgv(request);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
    pid_t child = -1;
    // posix_spawn returns the error number itself rather than setting errno. It does not search
    // PATH, so path must already lead to the file.
    int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) *pid = child;
    return error;
}

// The name pkexec runs under until it becomes the program.
bool StillNamed(ProcessId pid, const char* name) {
    std::string comm;
    // A process whose name can't be read counts as no longer having it, which ends the elevator's
    // wait.
    if (!ReadWholeFile(("/proc/" + std::to_string(pid) + "/comm").c_str(), comm)) return false;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm == name;
}

class PkexecElevator : public Elevator {
public:
    // Only looks for pkexec on the PATH. No prompt is shown, and a true answer does not mean that
    // the user will agree.
    bool CanAsk() const override { return !FindProgram("pkexec").empty(); }

    int Spawn(const SpawnRequest& request, ProcessId* pid) override {
        std::string pkexec = FindProgram("pkexec");
        if (pkexec.empty()) return EACCES;
        // pkexec opens the program by its path, so it gets the path, not an opened file.
        SpawnRequest elevated;
        elevated.path = pkexec;
        // The program becomes pkexec's first argument and its own arguments follow: /opt/tool with
        // -x runs as pkexec /opt/tool -x.
        elevated.arguments.push_back(request.path);
        elevated.arguments.insert(elevated.arguments.end(), request.arguments.begin(),
                                  request.arguments.end());
        elevated.workingDirectory = request.workingDirectory;
        ProcessId child = -1;
        // The qualified name is needed because the member function Spawn hides the free one inside
        // this class.
        int error = platform::Spawn(elevated, &child);
        if (error) return error;
        // pkexec becomes the program once the user has agreed. A prompt the user dismissed (126) or that
        // could not be asked or answered (127) ends pkexec instead: the elevation was declined.
        // The exit is only looked at (WNOWAIT), so that whoever watches the program can still wait for it.
        for (;;) {
            // Zeroed each round, because with WNOHANG a child that is still running leaves si_pid
            // at 0. The exit is checked before the name, since an ended but unreaped pkexec still
            // carries its name and would keep the loop going.
            siginfo_t info{};
            const int got = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
            if (got == 0 && info.si_pid == child) {
                if (info.si_code == CLD_EXITED && (info.si_status == 126 || info.si_status == 127)) {
                    // The caller gets no pid on this path, so the ended pkexec has to be reaped
                    // here.
                    waitpid(child, nullptr, 0);
                    return EACCES;
                }
                break;  // the program ran and has already ended
            }
            if (got < 0 && errno != EINTR) break;
            if (got == 0 && !StillNamed(child, "pkexec")) break;
            // Looks again every 20 ms. The loop has no time limit, so the caller is held for as
            // long as the prompt stays open.
            usleep(20000);
        }
        *pid = child;
        return 0;
    }
};

}  // namespace

std::string FindProgram(const std::string& name) {
    auto runnable = [](const std::string& path) {
        struct stat st;
        // Directories often pass the X_OK test too, so the regular file check keeps them out.
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) return "";
    // A name with a slash is taken as a path and does not go through PATH, as in a shell.
    if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    // For "/a::/b" the pieces are "/a", an empty one that is skipped, and "/b". After the last
    // piece start is one past the size, which ends the loop.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string candidate = list.substr(start, end - start) + "/" + name;
        if (end > start && runnable(candidate)) return candidate;
        start = end + 1;
    }
    return "";
}

bool ReadOwnArguments(std::vector<std::string>& out) {
    std::string all;
    if (!ReadWholeFile("/proc/self/cmdline", all)) return false;
    // Each argument ends in a NUL, so an empty argument is a lone NUL.
    size_t start = 0;
    // The bytes "ab", NUL, NUL, "c", NUL give three arguments: "ab", an empty one and "c". Text
    // without a closing NUL still counts as a last argument.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return true;
}

std::string OwnExecutablePath() {
    std::string path;
    if (!ReadLink("/proc/self/exe", path)) return std::string();
    if (!IsMemoryFileLink(path)) return path;
    // Started from a checked copy: the launch names the program's file in argv[0].
    std::vector<std::string> args;
    struct stat info;
    // argv[0] is whatever the launcher chose to pass, so it is used only when it is an absolute
    // path to an existing regular file. Otherwise the result is empty.
    if (ReadOwnArguments(args) && !args.empty() && !args[0].empty() && args[0][0] == '/' &&
        stat(args[0].c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return args[0];
    return std::string();
}

std::string HostName() {
    char buffer[256];
    if (gethostname(buffer, sizeof buffer) != 0) return "";
    // gethostname may leave out the NUL when the name had to be cut.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

uint32_t OwnProcessId() { return static_cast<uint32_t>(getpid()); }

// Counts the processors this thread may run on, which can be fewer than the machine has. The
// result is at least 1, even on failure, so it can size a pool or be a divisor.
uint32_t UsableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

bool IsEffectiveRoot() { return geteuid() == 0; }

// A user id without an account still succeeds: it gets a group id equal to the user id, that
// single group, and an empty name and home. False means that the lookup itself failed, not that
// the user is unknown.
bool LookupUser(UserId uid, UserIdentity* out) {
    out->uid = uid;
    out->gid = uid;
    out->groups.clear();
    out->name.clear();
    out->home.clear();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 when there is no fixed limit. The size is only a first guess, which the
    // loop below doubles for as long as the entry does not fit.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int error;
    while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0) return false;
    if (!found) {
        out->groups.push_back(out->gid);
        return true;
    }
    // The strings in entry point into buffer, so they are copied while it is still alive.
    out->gid = entry.pw_gid;
    out->name = entry.pw_name;
    out->home = entry.pw_dir;
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the room is too small, count comes back as the number needed: a user in 40 groups fails
    // with 32, then succeeds after the resize. On success it holds the number found, so only that
    // part is copied.
    while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
        groups.resize(static_cast<size_t>(count));
    out->groups.assign(groups.begin(), groups.begin() + count);
    return true;
}

bool InvokingUserFromEnvironment(UserId* uid) {
    // SUDO_UID is tried first. A missing, empty or malformed value falls through to PKEXEC_UID.
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long number = std::strtoul(value, &end, 10);
        // strtoul would accept a minus sign and wrap the number round. 0xFFFFFFFF is left out
        // because, as a user id, it is the -1 that system calls take to mean no user.
        if (errno == 0 && *end == '\0' && value[0] != '-' && number <= 0xFFFFFFFEul) {
            *uid = static_cast<UserId>(number);
            return true;
        }
    }
    return false;
}

int Spawn(const SpawnRequest& request, ProcessId* pid) {
    // The path is required even with an opened file, because it still serves as argv[0].
    if (request.path.empty()) return ENOENT;
    if (request.runAs || request.executableFd >= 0) return ForkAndExec(request, pid);
    return PosixSpawn(request, pid);
}

Child::Child(ProcessId pid) : m_pid(pid) {
    // A pidfd becomes readable when the process ends, which lets Wait sleep until then. If it
    // can't be opened, the value stays negative and Wait sleeps for the whole time instead.
    m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (m_pidfd >= 0) fcntl(m_pidfd, F_SETFD, FD_CLOEXEC);
}

Child::~Child() {
    // Takes over the descriptor so that it is closed when the destructor ends.
    UniqueFd pidfd(m_pidfd);
    // A child that is still running is not killed. It is only collected later, so that it does not
    // remain a zombie.
    if (!m_done) ReapInBackground(m_pid);
}

// Looks, sleeps at most once, then looks again. With 500 ms and a running child, the second look
// gives EXITED or RUNNING. The exit code is delivered once, and later calls return FAILED because
// the kernel may have given the pid to another process.
Child::State Child::Wait(int timeoutMs, int* exitCode) {
    if (m_done) return FAILED;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid) {
            m_done = true;
            *exitCode = ExitCodeOf(status);
            return EXITED;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The child can't be waited for, for example because it was already reaped elsewhere.
            // Marking it done keeps the destructor from waiting for it too.
            m_done = true;
            *exitCode = -1;
            return FAILED;
        }
        if (timeoutMs <= 0) return RUNNING;
        if (m_pidfd >= 0) {
            struct pollfd entry = {m_pidfd, POLLIN, 0};
            poll(&entry, 1, timeoutMs);
        } else {
            usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        }
        timeoutMs = 0;
    }
}

void ReapInBackground(ProcessId pid) {
    // The thread is detached and holds its own copy of the pid, so it depends on no object of the
    // caller.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Appends to out and returns true only if at least one entry was added. Processes may end during
// the walk, and one that can no longer be read is skipped.
bool ListProcesses(std::vector<ProcessEntry>& out) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    size_t before = out.size();
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // Keeps only names that are decimal numbers: "self" stops at its first letter and "42"
        // passes.
        if (*end != '\0' || entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + entry->d_name;
        std::string name, path;
        if (ReadLink((base + "/exe").c_str(), name)) {
            // The kernel adds the suffix once the file is gone. It is cut before the memory file
            // test, so "/memfd:tool (deleted)" ends up with the name "tool".
            if (name.size() > sizeof kDeleted - 1 && HasSuffix(name, kDeleted))
                name.resize(name.size() - (sizeof kDeleted - 1));
            path = name;
            // A checked copy carries its program's file name; the file it was made from is its argv[0].
            if (IsMemoryFileLink(name)) {
                std::string cmdline;
                path = ReadWholeFile((base + "/cmdline").c_str(), cmdline)
                           ? cmdline.substr(0, cmdline.find('\0'))
                           : std::string();
                name = name.substr(sizeof kMemoryFilePrefix - 1);
            } else {
                name = BaseName(name);
            }
        } else {
            // Another user's process, or a kernel thread (which has no arguments and is skipped).
            std::string cmdline;
            if (!ReadWholeFile((base + "/cmdline").c_str(), cmdline) || cmdline.empty()) continue;
            // Only the name is known on this road, taken from argv[0], and path stays empty.
            name = BaseName(cmdline.substr(0, cmdline.find('\0')));
        }
        uint32_t uid = kUnknownUser;
        // An owner that can't be read does not drop the process from the list.
        if (!GetProcessRealUid(static_cast<int32_t>(pid), &uid)) uid = kUnknownUser;
        out.push_back(ProcessEntry{static_cast<uint32_t>(pid), name, path, uid});
    }
    closedir(proc);
    return out.size() > before;
}

Elevator& DefaultElevator() {
    // Created on first use and shared by all callers until the program ends, so the reference
    // stays valid and must not be deleted.
    static PkexecElevator elevator;
    return elevator;
}

}  // namespace platform
