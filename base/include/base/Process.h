// The base library's process services: the program's own path, arguments and host, the running
// processes by name, launching a program (as it is, elevated, or as the desktop user when elevated)
// with an optional monitor thread, and the code-signature check that precedes launching our programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Thread.h"

namespace platform {
class Elevator;
}

namespace Quillmar::Process {

// The longest argument a caller should count on carrying whole (a path option refuses a longer value).
constexpr size_t kMaxArgumentBytes = 1023;

// m_argv points into m_storage, which holds the NUL-terminated UTF-8 arguments one after the other.
struct ArgumentList {
    std::vector<char*> m_argv;
    std::vector<char> m_storage;
};

enum LaunchError : int32_t {
    PATH_DOES_NOT_EXIST = 1,
    BAD_ARGUMENT = 2,
    FAILED = 3,
    LAUNCH_ERROR_UNELEVATED_SETUP = 4,  // the desktop user to run as could not be looked up
    LAUNCH_ERROR_DECLINED = 5,          // the elevation was declined or is not available
    LAUNCH_ERROR_TIMEOUT = 6,           // the monitor's time-out expired first
    LAUNCH_ERROR_DETACHED = 7,          // the monitor stopped because the result was detached
};

enum Elevation : int32_t { ELEVATION_AS_IS = 0, ELEVATION_UNELEVATED = 1, ELEVATION_ELEVATED = 2 };

class ExecutableFile;

struct LaunchOptions {
    // One argument each, passed as it stands (a line feed inside stays part of its argument).
    std::vector<std::string> m_arguments;
    const char* m_workingDirectory = nullptr;  // null: inherited
    int32_t m_elevation = ELEVATION_AS_IS;
    bool m_waitForExit = false;         // Launch returns once the monitoring has ended
    bool m_hidden = false;              // no windows here: kept for callers
    uint32_t m_timeout = 0;             // nanoseconds of Quillmar::Time::Now; 0: none
    void (*m_onExit)(void*) = nullptr;  // called on the monitor thread once the program has ended
    void* m_onExitArg = nullptr;
    uint32_t m_flags = 0;
    // When set, this checked copy runs instead of whatever path names by then (see VerifyCodeSignature).
    const ExecutableFile* m_executable = nullptr;
};

enum LaunchState : int32_t { LAUNCH_STATE_ENDED = 0, LAUNCH_STATE_RUNNING = 1, LAUNCH_STATE_STARTING = 2 };

// The caller sets m_monitor before Launch. While a monitor thread runs it writes m_state, m_error and
// m_exitCode; the caller reads them after m_state changed or after the monitor ended.
struct LaunchResult {
    LaunchResult() = default;
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;
    // Detaches the monitor and waits for it (about 100 milliseconds at most).
    ~LaunchResult();

    std::atomic<int32_t> m_state{-1};
    std::atomic<int32_t> m_error{-1};
    uint32_t m_pid = static_cast<uint32_t>(-1);
    std::atomic<int32_t> m_exitCode{-1};
    uint32_t m_osError = 0;  // errno of a failed start
    bool m_monitor = false;
    std::atomic<bool> m_detach{false};
    Thread::ThreadRecord* m_monitorThread = nullptr;
};

enum SignatureStatus : int32_t {
    SIGNATURE_OK = 0,
    SIGNATURE_MISSING = 1,
    SIGNATURE_MALFORMED = 2,
    SIGNATURE_UNTRUSTED = 3,
    SIGNATURE_CHECK_FAILED = 4,
    SIGNATURE_NO_ORGANIZATION = 5,
    SIGNATURE_OTHER_ORGANIZATION = 6,
};

struct SignatureCheckResult {
    int32_t m_status = SIGNATURE_CHECK_FAILED;
    int32_t m_osError1 = 0;  // the crypto library's error code of a failed check
    int32_t m_osError2 = 0;  // errno of a failed check
    std::string m_failedFile;  // the file a failed check could not read: the program or the trust anchors
};

// The checked bytes of a program, a sealed copy held from its check to its launch: what runs is what was
// checked, whatever happens to the file meanwhile.
class ExecutableFile {
public:
    ExecutableFile() = default;
    ~ExecutableFile();
    ExecutableFile(const ExecutableFile&) = delete;
    ExecutableFile& operator=(const ExecutableFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

bool GetExecutablePath(char* out, int outSize);
// The folder of the executable with its trailing separator.
bool GetExecutableDirectory(char* out, int outSize);
// out holds 256 bytes; "<unknown>" when the name cannot be had.
char* GetComputerName(char* out);

// Appends the process's own arguments (argv[0] first), each whole: a cut would change a value (a path
// would name another folder), so over-long ones are left to the option checks to refuse; the list
// stays as it was when they cannot be read.
void GetArguments(ArgumentList& list);

// True when a running process's executable has the file name of exePath ('/' or '\\' separated),
// compared without regard to case.
bool IsRunning(const char* exePath);
// A running process found by name: its id and its executable's path (empty when it cannot be read).
struct ProcessInfo {
    uint32_t m_pid;
    std::string m_path;
};
// Adds to *count (not reset) one for each other running process of the calling process's user (the
// same real user id) whose executable is exeName, compared without regard to case, and appends it to
// *found when that is given; false when exeName is null or no process can be listed. Another user's
// program of the same name is not counted: it cannot stand in this user's way.
bool CountOthersByName(const char* exeName, int* count, std::vector<ProcessInfo>* found = nullptr);

// The machine's shared application-data folder ($XDG_DATA_HOME, else $HOME/.local/share, or the test
// override); false when outSize is below File::kMaxPath or the folder is unknown.
bool GetCommonAppDataPath(char* out, int outSize);
// Empty restores the default.
void SetCommonAppDataPathForTesting(const char* path);

// The arguments as one command-line text, for logs: each argument split at runs of line feeds into
// words joined by single blanks; a word with a tab, blank or double quote is quoted, a quote inside
// escaped and a backslash copied with the character after it.
//   {"--a\n--b", "C:\\x y"}  =>  --a --b "C:\\x y"
void QuoteArguments(const std::vector<std::string>& arguments, std::string& out);

// Starts the program at path (made absolute first); result may be null. Failures only set the result
// and give false; nothing is logged.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);

// Checks the signature table of the file against the trust anchors and the expected publisher, on a sealed
// copy of the file read once. With opened, the copy of a file whose status is SIGNATURE_OK stays there for
// Launch's m_executable (the program then runs with path as argv[0]).
SignatureCheckResult VerifyCodeSignature(const char* path, ExecutableFile* opened = nullptr);

// The trust anchors (a PEM file or a folder of hashed certificates) and the organisation the signer
// certificate must name; the build settings give the defaults.
void SetCodeSignaturePolicy(const std::string& trustAnchors, const std::string& publisher);
void GetCodeSignaturePolicy(std::string* trustAnchors, std::string* publisher);

// Who the desktop user is for an unelevated launch from an elevated process: -1 (the default) takes
// the user who elevated this process from the environment; when nobody did (root started it itself),
// the program runs as the caller is.
void SetDesktopUser(int64_t uid);
// Replaces the administrator test (null restores it) and the elevator (null restores pkexec).
void SetAdministratorTestForTesting(bool (*test)());
// True when the elevator can ask for administrator rights at all (pkexec is there).
bool IsElevationAvailable();
void SetElevatorForTesting(platform::Elevator* elevator);

}  // namespace Quillmar::Process

// Administrator means the effective user is root.
bool IsRunningAsAdmin();
