// Processes as the operating system sees them: the calling process's own identity and arguments,
// starting programs from an argument vector (never through a shell), watching them end, the running
// processes by name, and elevation through one elevator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ProcessId = int32_t;
using UserId = uint32_t;
using GroupId = uint32_t;

// The calling process's arguments as the kernel holds them, argv[0] first; false (and out untouched)
// when they cannot be read.
bool ReadOwnArguments(std::vector<std::string>& out);

// The calling process's executable, resolved; empty when it cannot be read. A program started from a
// sealed copy (a memory file) is the file its argv[0] names, when that is an absolute path of a file.
std::string OwnExecutablePath();
// The host name; empty when the system call fails.
std::string HostName();
uint32_t OwnProcessId();
// The processors the calling process may run on (its affinity mask), at least 1.
uint32_t UsableProcessorCount();
// Administrator means effective uid 0.
bool IsEffectiveRoot();

// A user to run a program as, with the groups it gets.
struct UserIdentity {
    UserId uid = 0;
    GroupId gid = 0;
    std::vector<GroupId> groups;
    std::string name;  // empty for a uid the user database does not know
    std::string home;
};

// The primary group and supplementary groups of uid from the user database; an unknown uid gets its
// own number as group and no others. False only when the database lookup itself failed.
bool LookupUser(UserId uid, UserIdentity* out);

// The user who elevated this process: SUDO_UID, else PKEXEC_UID; false when neither holds a number.
bool InvokingUserFromEnvironment(UserId* uid);

struct SpawnRequest {
    std::string path;  // the program; argv[0]
    std::vector<std::string> arguments;
    std::string workingDirectory;  // empty: inherited
    // When not negative this opened file runs (path only names it in argv[0]): the sealed copy that
    // was checked runs even if path is replaced or rewritten meanwhile.
    int executableFd = -1;
    // Drop to this user before the program starts; HOME, USER and LOGNAME then name that user.
    const UserIdentity* runAs = nullptr;
};

// Starts the program with the caller's environment; 0 and *pid, or the errno that stopped it (a
// missing program or a refused exec is reported here, not by the child's exit status).
int Spawn(const SpawnRequest& request, ProcessId* pid);

// A started child until it has been waited for. Not copyable; one thread uses it at a time.
class Child {
public:
    explicit Child(ProcessId pid);
    ~Child();  // a child still running is reaped in the background once it ends
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    enum State { RUNNING, EXITED, FAILED };
    // Waits at most timeoutMs (0: just looks) for the child to end; EXITED with its exit status, or
    // 128 + the signal that ended it.
    State Wait(int timeoutMs, int* exitCode);

private:
    ProcessId m_pid;
    int m_pidfd = -1;
    bool m_done = false;
};

// The program's path: name itself when it holds a '/', else its first entry on PATH; empty when no
// executable file is found there.
std::string FindProgram(const std::string& name);

// A child nobody watches, waited for on a thread of its own so that it leaves no zombie.
void ReapInBackground(ProcessId pid);

struct ProcessEntry {
    uint32_t pid;
    // the executable's file name (from argv[0] when the link cannot be read; a sealed copy's own name)
    std::string name;
    // the executable's path as the kernel gives it (a sealed copy: the file its argv[0] names); empty
    // when it cannot be read
    std::string path;
    // the process's real user; kUnknownUser when it cannot be read
    UserId uid;
};
constexpr UserId kUnknownUser = 0xFFFFFFFFu;

// The running processes (from /proc); false when none can be listed.
bool ListProcesses(std::vector<ProcessEntry>& out);

// Starts programs with administrator rights ("runas").
class Elevator {
public:
    virtual ~Elevator() = default;
    // Like Spawn; EACCES means the elevation was declined or is not available.
    virtual int Spawn(const SpawnRequest& request, ProcessId* pid) = 0;
    // False when no request could be asked at all (nothing on this system elevates).
    virtual bool CanAsk() const { return true; }
};

// pkexec from PATH where it exists; without it every request is declined. Its Spawn returns once the
// user has answered the prompt: with the program started, or EACCES when pkexec gave up (126 or 127).
Elevator& DefaultElevator();

}  // namespace platform
