/*
 * Answers questions about the running process and its peers, starts child processes with raised or
 * lowered rights, and checks code signatures. Launch turns its options into a spawn request, picks
 * one of three spawn routes by the rights wanted and the rights held, then hands the pid to
 * StartMonitoring. From there a monitor thread reports into the caller's LaunchResult, or the
 * background reaper takes the child. Overrides and the signature policy live in one Settings
 * object behind a mutex, so set them before the calls they should affect.
 */
#include "base/Process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/File.h"
#include "base/String.h"
#include "base/Time.h"
#include "platform/ascii.h"
#include "platform/codesign.h"
#include "platform/process.h"
#include "platform/socket_owner.h"

#ifndef VORN_CODESIGN_TRUST_ANCHORS
#define VORN_CODESIGN_TRUST_ANCHORS ""
#endif
#ifndef VORN_CODESIGN_PUBLISHER
// The build may define this itself. It is only the starting value, since SetCodeSignaturePolicy
// replaces it at run time.
#define VORN_CODESIGN_PUBLISHER "Quillmar"
#endif

namespace Quillmar::Process {

namespace {

// Also bounds how late a detach request or a timeout is noticed, because both are checked only
// between waits.
constexpr int kMonitorPollMs = 100;

// Every field is read and written under m_lock. The mutex is not recursive, so code holding it
// must not call a function here that takes it again.
struct Settings {
    std::mutex m_lock;
    std::string m_trustAnchors = VORN_CODESIGN_TRUST_ANCHORS;
    std::string m_publisher = VORN_CODESIGN_PUBLISHER;
    std::string m_commonAppData;  // test override
    // Any negative value means no user is configured; 0 is a real uid and counts as configured.
    int64_t m_desktopUser = -1;
    bool (*m_adminTest)() = nullptr;
    platform::Elevator* m_elevator = nullptr;
};

Settings& GetSettings() {
    static Settings* settings = new Settings;  // kept to the end: monitor threads may outlive main
    return *settings;
}

// The pointer is copied under the lock and called after its release, so a test function may itself
// use the setters below without deadlocking.
bool IsAdministrator() {
    bool (*test)() = nullptr;
    {
        std::lock_guard<std::mutex> hold(GetSettings().m_lock);
        test = GetSettings().m_adminTest;
    }
    return test ? test() : platform::IsEffectiveRoot();
}

platform::Elevator& CurrentElevator() {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    return GetSettings().m_elevator ? *GetSettings().m_elevator : platform::DefaultElevator();
}

// The monitor thread's start parameter: the child it owns and the caller's result it reports into.
struct Monitor {
    // Belongs to the monitor, so deleting the monitor also gives up the thread's hold on the
    // child.
    platform::Child m_child;
    // Borrowed from the caller. It stays valid while the thread runs because ~LaunchResult joins
    // the thread first.
    LaunchResult* m_result;
    LaunchOptions m_options;
    Monitor(platform::ProcessId pid, LaunchResult* result, const LaunchOptions& options)
        : m_child(pid), m_result(result), m_options(options) {}
};

// Runs until the child ends, the result is detached or the timeout passes, whichever is seen
// first. The child's end is tested before the other two, so a child that has already ended is
// reported as ended even if a detach is pending. Detach and timeout set only m_error; m_state is
// not moved to ENDED and the child is not stopped here.
uint32_t MonitorThread(void* param) {
    Monitor* monitor = static_cast<Monitor*>(param);
    LaunchResult* result = monitor->m_result;
    const int64_t start = Time::Now();
    // The first wait is zero, so a child that ended at once is reported without delay; later
    // rounds block for up to kMonitorPollMs.
    int wait = 0;
    for (;;) {
        int exitCode = -1;
        platform::Child::State state = monitor->m_child.Wait(wait, &exitCode);
        if (state != platform::Child::RUNNING) {
            // A child that ended in any way other than EXITED has no exit code, and -1 stands in
            // for it.
            result->m_exitCode = state == platform::Child::EXITED ? exitCode : -1;
            // The callback runs on this thread before m_state changes, so it has returned by the
            // time ENDED is set. A slow callback also delays ~LaunchResult, which waits for this
            // thread.
            if (monitor->m_options.m_onExit) monitor->m_options.m_onExit(monitor->m_options.m_onExitArg);
            result->m_state = LAUNCH_STATE_ENDED;
            break;
        }
        if (result->m_detach) {
            result->m_error = LAUNCH_ERROR_DETACHED;
            break;
        }
        // A timeout of 0 means no limit. The value is compared with a difference of Time::Now()
        // readings, so it must be in the same unit.
        if (monitor->m_options.m_timeout != 0 && Time::Now() - start >= monitor->m_options.m_timeout) {
            result->m_error = LAUNCH_ERROR_TIMEOUT;
            break;
        }
        wait = kMonitorPollMs;
    }
    delete monitor;  // a child still running is reaped once it ends
    return 0;
}

// Takes over a started child: watches it on a monitor thread or leaves it to the background reaper.
void StartMonitoring(platform::ProcessId pid, const LaunchOptions& options, LaunchResult* result) {
    // Without a result to report into, or without m_monitor set, no thread is made. m_waitForExit
    // and m_onExit then have no effect.
    if (!result || !result->m_monitor) {
        platform::ReapInBackground(pid);
        return;
    }
    Monitor* monitor = new Monitor(pid, result, options);
    char name[64];
    String::Printf(name, sizeof name, "Process Monitor Thread (PID: %d)", static_cast<int>(pid));
    // On success the thread owns the monitor and deletes it, so it must not be touched afterwards.
    // On failure it is still owned here. The launch itself counts as successful either way.
    if (!Thread::Create(MonitorThread, monitor, &result->m_monitorThread, name, 0)) {
        delete monitor;
        return;
    }
    // Returns when the monitor thread ends, which a timeout can bring about while the child is
    // still running.
    if (options.m_waitForExit) Thread::Wait(result->m_monitorThread);
}

// Returns false so that callers can write "return Fail(...)". An osError of 0 leaves m_osError as
// it was, and m_state is not changed.
bool Fail(LaunchResult* result, int32_t error, uint32_t osError = 0) {
    if (result) {
        result->m_error = error;
        if (osError) result->m_osError = osError;
    }
    return false;
}

}  // namespace

ExecutableFile::~ExecutableFile() { Reset(); }

// Takes ownership of fd and closes the descriptor held before. A negative fd leaves the object
// empty.
void ExecutableFile::Reset(int fd) {
    if (m_fd >= 0) platform::CloseFile(m_fd);
    m_fd = fd;
}

// Raises m_detach before joining, so a monitor of a long-running child stops after about one poll
// instead of waiting for the child. The join must come before the members go away, because the
// thread writes into this object.
LaunchResult::~LaunchResult() {
    m_detach = true;
    if (m_monitorThread) {
        Thread::Wait(m_monitorThread);
        Thread::Release(m_monitorThread);
        m_monitorThread = nullptr;
    }
}

bool GetExecutablePath(char* out, int outSize) {
    if (!out || outSize < 1) return false;
    std::string path = platform::OwnExecutablePath();
    // One byte is needed for the terminator: a 15-character path fits an outSize of 16, a
    // 16-character path fails and leaves an empty string.
    if (path.empty() || path.size() >= static_cast<size_t>(outSize)) {
        out[0] = '\0';
        return false;
    }
    String::Copy(out, path.c_str(), static_cast<size_t>(outSize));
    return true;
}

// The scratch buffer has the caller's size, so the full executable path must fit outSize, not just
// the directory. On failure out is left untouched.
bool GetExecutableDirectory(char* out, int outSize) {
    if (!out || outSize < 1) return false;
    std::string path(static_cast<size_t>(outSize), '\0');
    if (!GetExecutablePath(path.data(), outSize)) return false;
    String::SplitPath(path.c_str(), out, static_cast<size_t>(outSize), nullptr, 0);
    return true;
}

// The caller's buffer must hold at least 256 bytes, as no size is passed in.
char* GetComputerName(char* out) {
    std::string name = platform::HostName();
    String::Copy(out, name.empty() ? "<unknown>" : name.c_str(), 256);
    return out;
}

// Appends to whatever the list already holds, and leaves it unchanged if the arguments cannot be
// read. Starting from an empty list, "ab" and "c" give offsets 0 and 3 in a storage of 5 bytes.
void GetArguments(ArgumentList& list) {
    std::vector<std::string> args;
    if (!platform::ReadOwnArguments(args)) return;
    // Appending may move the storage: pointers are rebuilt from offsets once it is complete.
    std::vector<size_t> offsets;
    // Must run before the first insert, while the old pointers still match the storage they point
    // into.
    for (char* p : list.m_argv) offsets.push_back(static_cast<size_t>(p - list.m_storage.data()));
    for (const std::string& arg : args) {
        offsets.push_back(list.m_storage.size());
        list.m_storage.insert(list.m_storage.end(), arg.begin(), arg.end());
        list.m_storage.push_back('\0');
    }
    list.m_argv.clear();
    for (size_t offset : offsets) list.m_argv.push_back(list.m_storage.data() + offset);
}

// Compares file names only, ignoring directory and case, so the calling process can match too.
// False also covers a process list that could not be read.
bool IsRunning(const char* exePath) {
    if (!exePath) return false;
    const std::string name = String::FindFileName(exePath);
    std::vector<platform::ProcessEntry> processes;
    if (!platform::ListProcesses(processes)) return false;
    for (const platform::ProcessEntry& entry : processes)
        if (platform::EqualNoCase(entry.name, name)) return true;
    return false;
}

// Adds to *count and appends to found without clearing either, so the caller sets the starting
// values. False means bad arguments or an unreadable process list; finding nothing returns true.
bool CountOthersByName(const char* exeName, int* count, std::vector<ProcessInfo>* found) {
    if (!exeName || !count) return false;
    std::vector<platform::ProcessEntry> processes;
    if (!platform::ListProcesses(processes)) return false;
    const uint32_t self = platform::OwnProcessId();
    const uint32_t user = platform::OwnRealUid();
    for (const platform::ProcessEntry& entry : processes) {
        if (entry.pid == self || entry.uid != user || !platform::EqualNoCase(entry.name, exeName)) continue;
        ++*count;
        if (found) found->push_back(ProcessInfo{entry.pid, entry.path});
    }
    return true;
}

// The test override wins, then XDG_DATA_HOME, then HOME with "/.local/share" added. Environment
// values not starting with "/" are passed over. HOME=/srv/u gives /srv/u/.local/share. Buffers
// smaller than File::kMaxPath are refused even if the path would fit.
bool GetCommonAppDataPath(char* out, int outSize) {
    if (!out || outSize < File::kMaxPath) return false;
    std::string path;
    {
        std::lock_guard<std::mutex> hold(GetSettings().m_lock);
        path = GetSettings().m_commonAppData;
    }
    if (path.empty()) {
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (data && data[0] == '/')
            path = data;
        else if (home && home[0] == '/')
            path = std::string(home) + "/.local/share";
        else
            return false;
    }
    if (path.size() >= static_cast<size_t>(outSize)) return false;
    String::Copy(out, path.c_str(), static_cast<size_t>(outSize));
    return true;
}

// Null or an empty path removes the override.
void SetCommonAppDataPathForTesting(const char* path) {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    GetSettings().m_commonAppData = path ? path : "";
}

// Appends to out one command line in which a newline inside an argument separates words. The
// argument "-f", newline, "a b" becomes -f "a b". Empty stretches between newlines yield no word.
void QuoteArguments(const std::vector<std::string>& arguments, std::string& out) {
    for (const std::string& argument : arguments) {
        if (!out.empty()) out.push_back(' ');
        bool firstWord = true;
        for (size_t start = 0; start < argument.size();) {
            size_t end = argument.find('\n', start);
            if (end == std::string::npos) end = argument.size();
            if (end > start) {
                const std::string word = argument.substr(start, end - start);
                if (!firstWord) out.push_back(' ');
                firstWord = false;
                // Words without tab, space or quote go out unchanged, backslashes included.
                if (word.find_first_of("\t \"") == std::string::npos) {
                    out += word;
                } else {
                    out.push_back('"');
                    for (size_t i = 0; i < word.size(); ++i) {
                        if (word[i] == '"') {
                            out += "\\\"";
                        } else if (word[i] == '\\' && i + 1 < word.size()) {
                            // A backslash and the character after it are copied as a pair, so a
                            // quote that is already escaped does not gain a second backslash. The
                            // word a \"b keeps its \" as it is.
                            out.push_back('\\');
                            out.push_back(word[++i]);
                        } else if (word[i] == '\\') {
                            // A last backslash doubled, so that it does not escape the closing quote.
                            out += "\\\\";
                        } else {
                            out.push_back(word[i]);
                        }
                    }
                    out.push_back('"');
                }
            }
            // Steps over the newline. For the last word this becomes size + 1, which ends the
            // loop.
            start = end + 1;
        }
    }
}

// Returns true once the child is started; errors after that point reach the caller only through
// the result. With m_executable given, the path must still resolve but need not name an existing
// file.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result) {
    if (result) {
        result->m_state = LAUNCH_STATE_STARTING;
        result->m_error = 0;
    }
    char absolute[File::kMaxPath];
    if (!path || !File::MakeAbsolutePath(path, absolute, sizeof absolute) ||
        (!options.m_executable && File::GetFileType(absolute) != File::FILE_TYPE_FILE))
        return Fail(result, PATH_DOES_NOT_EXIST);
    if (options.m_executable && !options.m_executable->IsOpen()) return Fail(result, PATH_DOES_NOT_EXIST);

    platform::SpawnRequest request;
    request.path = absolute;
    request.arguments = options.m_arguments;
    if (options.m_workingDirectory) {
        char directory[File::kMaxPath];
        if (File::MakeAbsolutePath(options.m_workingDirectory, directory, sizeof directory))
            request.workingDirectory = directory;
    }
    if (options.m_executable) request.executableFd = options.m_executable->Descriptor();

    const bool admin = IsAdministrator();
    // Declared outside the branch because request.runAs points to it and Spawn reads it later.
    platform::UserIdentity user;
    platform::ProcessId pid = -1;
    int error;
    if (options.m_elevation == ELEVATION_UNELEVATED && admin) {
        int64_t configured;
        {
            std::lock_guard<std::mutex> hold(GetSettings().m_lock);
            configured = GetSettings().m_desktopUser;
        }
        platform::UserId uid = 0;
        // Nobody elevated this process (root started it itself): its own user is the desktop user.
        const bool invoked = configured >= 0 || platform::InvokingUserFromEnvironment(&uid);
        // A configured user takes precedence: with 1000 set, the test above short-circuits and the
        // environment is not consulted.
        if (configured >= 0) uid = static_cast<platform::UserId>(configured);
        if (invoked) {
            // A user that cannot be looked up aborts the launch; going on would start the child
            // with administrator rights.
            if (!platform::LookupUser(uid, &user)) return Fail(result, LAUNCH_ERROR_UNELEVATED_SETUP);
            request.runAs = &user;
        }
        error = platform::Spawn(request, &pid);
        // The desktop-user road records no OS error.
        if (error) return Fail(result, FAILED);
    } else if (options.m_elevation == ELEVATION_ELEVATED && !admin) {
        // Reached only when elevation is wanted and not yet held. An administrator asking for it
        // takes the plain spawn below.
        error = CurrentElevator().Spawn(request, &pid);
        if (error) {
            // EACCES is reported as a declined request, any other error as a plain failure; both
            // keep the OS error.
            return Fail(result, error == EACCES ? LAUNCH_ERROR_DECLINED : FAILED,
                        static_cast<uint32_t>(error));
        }
    } else {
        error = platform::Spawn(request, &pid);
        if (error) return Fail(result, FAILED, static_cast<uint32_t>(error));
    }
    if (result) {
        result->m_pid = static_cast<uint32_t>(pid);
        // Set before monitoring starts. Done afterwards, it could overwrite an ENDED already
        // written by the monitor thread.
        result->m_state = LAUNCH_STATE_RUNNING;
    }
    StartMonitoring(pid, options, result);
    return true;
}

// A null or empty path returns the default result without any check. The descriptor from the check
// goes to opened whatever the status is, so callers must look at m_status before using it. Without
// opened it is closed here.
SignatureCheckResult VerifyCodeSignature(const char* path, ExecutableFile* opened) {
    SignatureCheckResult result;
    if (!path || !*path) return result;
    platform::CodeSignaturePolicy policy;
    GetCodeSignaturePolicy(&policy.trustAnchors, &policy.publisher);
    int sealed = -1;
    platform::CodeSignatureCheck check = platform::VerifySealedCopy(path, policy, &sealed);
    result.m_status = check.status;
    result.m_osError1 = check.libraryError;
    result.m_osError2 = check.systemError;
    result.m_failedFile = check.failedFile;
    if (opened && sealed >= 0)
        opened->Reset(sealed);
    else if (sealed >= 0)
        platform::CloseFile(sealed);
    return result;
}

void SetCodeSignaturePolicy(const std::string& trustAnchors, const std::string& publisher) {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    GetSettings().m_trustAnchors = trustAnchors;
    GetSettings().m_publisher = publisher;
}

// Both pointers must be non-null. The two strings are copied under one lock, so they come from the
// same SetCodeSignaturePolicy call.
void GetCodeSignaturePolicy(std::string* trustAnchors, std::string* publisher) {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    *trustAnchors = GetSettings().m_trustAnchors;
    *publisher = GetSettings().m_publisher;
}

void SetDesktopUser(int64_t uid) {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    GetSettings().m_desktopUser = uid;
}

void SetAdministratorTestForTesting(bool (*test)()) {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    GetSettings().m_adminTest = test;
}

bool IsElevationAvailable() { return CurrentElevator().CanAsk(); }

// The elevator is borrowed, not owned, and must outlive its use by launches; null restores the
// default.
void SetElevatorForTesting(platform::Elevator* elevator) {
    std::lock_guard<std::mutex> hold(GetSettings().m_lock);
    GetSettings().m_elevator = elevator;
}

}  // namespace Quillmar::Process

bool IsRunningAsAdmin() { return Quillmar::Process::IsAdministrator(); }
