// Test helpers for what lies outside the process: temporary folders, loopback ports, peer programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// The python3 that has the Debian python3-* packages the tests use.
const char* Python();

// A fresh folder under the system's temporary folder, removed with its contents when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// A path of exactly length bytes below root: root, then folders of at most 200 bytes ('d's), the last one
// of fill; nothing is made. Throws std::invalid_argument when root leaves no room for a folder.
//   DeepPath("/t", 8, 'x') => "/t/xxxxx"
std::string DeepPath(const std::string& root, size_t length, char fill = 'd');

// A TCP port on 127.0.0.1 kept for this process until it ends: bound, not listening, so connecting to it
// is refused until a peer listens there. The peer must bind it with SO_REUSEADDR (nginx, openssl s_server,
// tinyproxy and python's http.server do).
uint16_t FreePort();

// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct CommandResult {
    int status = -1;     // exit status, or -1 when the command could not run or was killed
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up on PATH) with the arguments, no shell, and waits for it.
CommandResult Run(const std::vector<std::string>& argv);

// Runs the project's signing tool (tools/sign/sign.py) under Python() with the arguments.
CommandResult SignTool(const std::vector<std::string>& args);

// Code-signing keys made with the signing tool in a fresh folder: a CA (ca.pem) and the signers
// "publisher" (O=Quillmar), "noorg", "other" (O=Somebody Else) and "mail" (O=Quillmar, e-mail use only),
// and an untrusted CA rogue/ca.pem with its own "rogue/publisher" (O=Quillmar). A signer NAME has
// NAME.key and NAME.pem. Throws std::runtime_error when the tool fails.
class CodeSigningKeys : public TempDir {
public:
    CodeSigningKeys();
    // Signs input as output with the signer's key and certificate; extra goes before the file names.
    CommandResult Sign(const std::string& signer, const std::string& input, const std::string& output,
                       const std::vector<std::string>& extra = {}) const;
};

// The processes a started program sees. SHARED: the machine's. OWN: a PID namespace with a /proc of its own
// (root only; without root the program shares the machine's), for the program, whose single-instance check
// counts the processes of its name: it sees only its own run's, whatever else runs on the machine. There
// the process started is the namespace's first, which starts the program, passes it every terminate,
// interrupt and hang-up signal (and to whatever the program started in the namespace), and ends once the
// namespace has no other process left, with the program's exit status (128 + the signal when a signal
// ended it); when it is killed, so is everything in the namespace.
enum class Pids { SHARED, OWN };

// A peer program run for the life of the object; stopped with SIGTERM, then SIGKILL.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::string& logPath = "",
                     Pids pids = Pids::SHARED);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int Pid() const { return m_pid; }
    bool Running();
    void Stop();
    // Kills it with SIGKILL at once, as a crash would, and reaps it: the signal that ended it, or -1.
    int Kill();
    // Once Running has found it ended: its exit status; -1 while it runs or when a signal ended it.
    int ExitStatus() const { return m_exitStatus; }

private:
    int m_pid = -1;
    int m_exitStatus = -1;
};

// Sets environment variables for one test and restores them when destroyed; a null value unsets.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void Set(const char* name, const char* value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Sets the process's umask for the life of the object and restores the old one.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned m_saved;
};

// Makes path the process's working folder for the life of the object and restores the one before.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::string& path);
    ~ScopedWorkingFolder();
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    int m_saved;
};

// The user and group a test runs something as when it must not be root: nobody (65534).
inline constexpr unsigned kNobody = 65534;
// Runs body in a forked child that has given up root for kNobody (groups, group and user) and answers the
// child's exit status: body's result, 125 when the child could not give up root, -1 when it was killed.
// Only for a root test process; the child ends with _exit, running nothing of the parent's at exit.
int RunAsNobody(const std::function<int()>& body);
// From now on the system call number fails with error before it runs (a seccomp filter, as a sandbox sets
// one) in the calling thread and the threads and processes it starts: every call, or with secondArgument
// at or above 0 those whose second argument is that. False when the filter could not be set.
bool RefuseSystemCall(long number, int error, long secondArgument = -1);
// Runs body in a forked child in which RefuseSystemCall(number, error) holds: body's result, 125 when the
// filter could not be set, -1 when the child was killed. The child ends as RunAsNobody's does.
int RunWithSystemCallRefused(long number, int error, const std::function<int()>& body);

// What an open in a process without a controlling terminal did: its errno (0 when it opened), and whether
// the process had a controlling terminal after it.
struct SessionOpen {
    int error = -1;
    bool tookTerminal = false;
};
// Runs open (a call that opens something and answers the descriptor, or -1 with errno) in a forked child
// that leads a new session, so that a terminal opened without O_NOCTTY becomes its controlling terminal.
SessionOpen OpenInNewSession(const std::function<int()>& open);

// Files of kinds that a file open must never use as a file, made in folder by a root test: "fifo" (a FIFO),
// "device" (a node of the null device) and "terminal" (a pseudo-terminal, whose controller the object keeps
// open, bound to that name until the object goes). Made() tells whether they could be made; TerminalPath()
// is the terminal's own name.
class SpecialFiles {
public:
    explicit SpecialFiles(const std::string& folder);
    ~SpecialFiles();
    SpecialFiles(const SpecialFiles&) = delete;
    SpecialFiles& operator=(const SpecialFiles&) = delete;
    static const std::vector<std::string>& Names();
    bool Made() const { return m_made; }
    const std::string& TerminalPath() const { return m_terminalPath; }

private:
    int m_controller = -1;
    std::string m_terminalPath, m_terminalName;
    bool m_made = false;
};

// A tmpfs mounted at path (made when missing) with the mount options given ("size=4k"), for a test run as
// root; unmounted when it goes. Mounted() tells whether the mount worked.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& path, const std::string& options);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// For a test of code that must never wait on the FIFO at path: after the delay, and until the object goes,
// the FIFO's other end is opened again and again, so that a call that waits there ends and the test fails
// (on the time it took) instead of hanging.
class FifoWatchdog {
public:
    FifoWatchdog(const std::string& path, std::chrono::milliseconds delay);
    ~FifoWatchdog();
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Swaps path for a link to target and back, again and again, on a thread of its own until the object goes
// (which leaves path as it was): while the link stands, what was at path waits at path + ".real". Each
// state lasts about hold, long enough for a walk by path to run into either.
class LinkSwapper {
public:
    LinkSwapper(const std::string& path, const std::string& target, std::chrono::microseconds hold);
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A process table as /proc mounted with only its process folders shows it (no net/tcp, nothing but the
// process folders): a folder with a link to each process folder of /proc, for the processes running when
// it is made.
class ProcessFoldersOnly : public TempDir {
public:
    ProcessFoldersOnly();
};

// The permission bits (07777) of path itself, a link not followed; -1 when it is not there.
int ModeOf(const std::string& path);

// Stops a program the test started some other way (SIGTERM, then SIGKILL) and waits until it is gone;
// false when no such process was there.
bool StopPid(int pid);

// The processes that run the program file at path: by their executable, or, for one started from a
// checked, sealed copy (a memory file), by the file its argv[0] names.
std::vector<int> PidsRunning(const std::string& path);

// The "name=value" lines of a text (a peer program's output); lines without '=' are skipped.
std::map<std::string, std::string> ParseKeyValueLines(const std::string& text);

// v as four little-endian bytes.
std::string Le32(uint32_t v);
// The bytes as upper-case hex pairs with one blank between them: "\x0a\xff" => "0A FF".
std::string SpacedHex(const std::string& bytes);
// One entry of a certificate or signature table: length (as given, header included), revision 0x0200,
// type, then data, unpadded.
std::string TableEntry(uint32_t length, uint16_t type, const std::string& data);

// The NUL-terminated strings one after the other in data (a last one without its NUL counts too).
std::vector<std::string> SplitNulTerminated(const std::string& data);

}  // namespace testkit
