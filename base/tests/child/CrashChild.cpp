// A program that installs the crash reporter and then crashes the way its first argument names; the
// crash reporter's tests run it and read what it left behind.
//
//   crash_child <mode> <folder> [--reporter=path] [--trust=CA] [--rewrite-reporter] [--auto] [--log]
//               [--fail-handler] [--no-ptrace] [--no-pipes] [--module=path] [--file-limit=bytes]
//
// The folder stands for the program's folder (the report goes to its "Errors"), and becomes the current
// directory. --trust names the code-signing CA that the reporter's check trusts; --rewrite-reporter
// rewrites the reporter file in place once the handler is installed; --no-ptrace forbids ptrace to the
// process as a container may; --no-pipes refuses every new pipe that closes on exec (ENFILE: as when the
// system's file table is full); --module names the library the covered-module modes load; --file-limit
// caps the size of every file written (a full disk). Exit code 77: the mode cannot run in this build or
// here.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Debug.h"
#include "base/LogSink.h"
#include "base/Process.h"
#include "base/Thread.h"
#include "testkit/testkit.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHILD_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CHILD_HAS_ASAN 1
#endif
#if defined(CHILD_HAS_ASAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {
volatile int g_zero = 0;
volatile bool g_deeper = true;
int* volatile g_null = nullptr;
std::atomic<int> g_ready{0};
std::atomic<bool> g_go{false};
std::atomic<int> g_secondThread{0};
}  // namespace

// Exported, so that the reporter's symbols (and the tests) see their names.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) int CrashByNullRead() { return *g_null + 1; }

extern "C" __attribute__((noinline, no_sanitize("undefined"))) int CrashByDivision() { return 7 / g_zero; }

extern "C" __attribute__((noinline)) void CrashByIllegalInstruction() { __builtin_trap(); }

extern "C" __attribute__((noinline)) int CrashByBusError(const char* folder) {
    std::string path = std::string(folder) + "/empty-mapping";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return 1;
    return *static_cast<volatile int*>(page);
}

// Not exported: its name comes from the program file's own symbol table.
static __attribute__((noinline, no_sanitize("undefined"))) int CrashInHiddenFunction() { return *g_null + 2; }

extern "C" __attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return g_deeper ? Recurse(depth + 1) + frame[0] : frame[0];
}

extern "C" __attribute__((noinline)) void WaitForever() {
    ++g_ready;
    for (;;) pause();
}

// Waits with every signal blocked, so that no signal reaches it.
void WaitDeafForever() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    WaitForever();
}

// Waits in vfork for a child that waits for its parent's end: a thread there cannot be stopped.
static std::atomic<int> g_inVfork{0};
static __attribute__((noinline)) void WaitInVfork() {
    if (vfork() == 0) {
        // Shares the parent's memory until it ends: system calls only.
        syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        g_inVfork.fetch_add(1);
        for (;;) syscall(SYS_pause);
    }
    WaitForever();
}

extern "C" __attribute__((noinline)) void CrashAfterOthers(int others) {
    while (g_ready.load() < others) std::this_thread::yield();
    CrashByNullRead();
}

namespace {

bool FailingHandler(Quillmar::Debug::ReportContext*) { return CrashByNullRead() != 0; }
bool Always(Quillmar::Debug::ReportContext*) { return true; }

// The state letter of /proc/self/task/ID/stat ('S' asleep), or 0.
char ThreadState(int id) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", id);
    char text[512] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char* end = n > 0 ? std::strrchr(text, ')') : nullptr;
    return end && end[1] == ' ' ? end[2] : 0;
}

// Lets the second thread crash while this report runs, waits until the handler has parked it (it spins
// until then), and then fails, so that exception-failed.txt shows whose crash the report holds.
bool CrashSecondThenFail(Quillmar::Debug::ReportContext*) {
    g_go = true;
    for (int waited = 0; waited < 5000; ++waited) {
        const int id = g_secondThread.load();
        if (id && ThreadState(id) == 'S') break;
        usleep(1000);
    }
    return CrashByNullRead() != 0;
}

// A copy of the library in folder/lib, loaded, and then hidden behind a tmpfs of this process's own mount
// namespace that holds, at the library's name, a FIFO ("fifo") or the library with its function renamed
// ("other"); then a crash inside the library. The memory map still names the copy that was loaded.
int CrashInCoveredModule(const std::string& folder, const std::string& module, const std::string& cover) {
    namespace fs = std::filesystem;
    const std::string lib = folder + "/lib";
    const std::string copy = lib + "/libcrash_module.so";
    std::error_code ec;
    fs::create_directory(lib, ec);
    if (module.empty() || !fs::copy_file(module, copy, ec)) return 2;
    void* handle = dlopen(copy.c_str(), RTLD_NOW);
    auto crash = handle ? reinterpret_cast<int (*)()>(dlsym(handle, "CrashInModule")) : nullptr;
    if (!crash) return 2;
    std::stringstream bytes;
    bytes << std::ifstream(copy, std::ios::binary).rdbuf();
    std::string other = bytes.str();
    for (size_t at = other.find("CrashInModule"); at != std::string::npos;
         at = other.find("CrashInModule", at))
        other.replace(at, 13, "RenamedModule");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", lib.c_str(), "tmpfs", 0, "size=16m") != 0)
        return 77;
    if (cover == "fifo") {
        if (mkfifo(copy.c_str(), 0600) != 0) return 2;
    } else {
        std::ofstream(copy, std::ios::binary) << other;
    }
    return crash();
}

// A process of its own sends this one SIGSEGV the way named, once this one has said who the sender is.
void CrashBySignalFromAnotherProcess(const std::string& how) {
    int go[2];
    if (pipe(go) != 0) return;
    const pid_t target = getpid();
    const pid_t sender = fork();
    if (sender == 0) {
        char c = 0;
        if (read(go[0], &c, 1) == 1) {
            if (how == "kill")
                kill(target, SIGSEGV);
            else if (how == "tgkill")
                syscall(SYS_tgkill, target, target, SIGSEGV);
            else
                sigqueue(target, SIGSEGV, sigval{});
        }
        _exit(0);
    }
    std::printf("sender %d\n", static_cast<int>(sender));
    std::fflush(stdout);
    if (write(go[1], "x", 1) != 1) return;
    for (;;) pause();
}

#if defined(CHILD_HAS_ASAN)
std::atomic<int> g_mallocState{0};  // 1 armed, 2 crashing
void OnMalloc(const volatile void*, size_t) {
    int armed = 1;
    if (g_mallocState.compare_exchange_strong(armed, 2)) {
        CrashByNullRead();
    } else if (g_mallocState.load() == 2) {
        static const char text[] = "allocation inside the crash handler\n";
        if (write(2, text, sizeof text - 1) < 0) {
        }
        syscall(SYS_exit_group, 3);
    }
}
void OnFree(const volatile void*) {}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const char* folder = argv[2];
    if (chdir(folder) != 0) return 2;

    Quillmar::Debug::CrashReportConfig config;
    Quillmar::Debug::InitReportConfig(&config, 19150001, 2943);
    std::snprintf(config.m_programDirectory, sizeof config.m_programDirectory, "%s/", folder);
    std::snprintf(config.m_buildText, sizeof config.m_buildText, "%s", "Bootstrapper 1.16.1.2943");
    std::snprintf(config.m_applicationKey, sizeof config.m_applicationKey, "%s", "Bootstrapper");
    config.m_projectId = 127;
    bool failHandler = false;
    bool log = false;
    bool rewriteReporter = false;
    bool noPtrace = false;
    bool noPipes = false;
    std::string module;
    long fileLimit = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--reporter=", 0) == 0)
            std::snprintf(config.m_reporterPath, sizeof config.m_reporterPath, "%s", arg.c_str() + 11);
        else if (arg == "--auto")
            config.m_autoSubmit = true;
        else if (arg == "--log")
            log = true;
        else if (arg == "--fail-handler")
            failHandler = true;
        else if (arg.rfind("--trust=", 0) == 0)
            Quillmar::Process::SetCodeSignaturePolicy(arg.substr(8), "Quillmar");
        else if (arg == "--rewrite-reporter")
            rewriteReporter = true;
        else if (arg == "--no-ptrace")
            noPtrace = true;
        else if (arg == "--no-pipes")
            noPipes = true;
        else if (arg.rfind("--module=", 0) == 0)
            module = arg.substr(9);
        else if (arg.rfind("--file-limit=", 0) == 0)
            fileLimit = std::stol(arg.substr(13));
    }
    // Memory only a stack word points to: the dump holds it as indirectly referenced memory.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 2;
    std::strcpy(static_cast<char*>(page) + 1024, "memory the stack points to");
    char* volatile pointedTo = static_cast<char*>(page) + 1024;
    if (log) {
        mkdir((std::string(folder) + "/Logs").c_str(), 0755);
        vorn::log::OpenLogFile(std::string(folder) + "/Logs", "child-one.log");
        vorn::log::OpenLogFile(std::string(folder) + "/Logs", "child-two.log");
    }
    Quillmar::Debug::RecordThreadStartAddresses();
    Quillmar::Debug::InstallCrashHandler(&config);
    if (failHandler) Quillmar::Debug::RegisterHandler(FailingHandler, Always);
    if (rewriteReporter) {
        // The same file with other bytes: what runs must still be what was checked.
        const std::string impostor = "#!/bin/sh\necho rewritten > \"$VORN_REPORTER_ARGS\"\n";
        FILE* out = std::fopen(config.m_reporterPath, "r+b");
        if (!out || std::fwrite(impostor.data(), 1, impostor.size(), out) != impostor.size() ||
            std::fclose(out) != 0)
            return 2;
    }
    if (noPtrace && !testkit::RefuseSystemCall(SYS_ptrace, EPERM)) return 77;
    if (noPipes && !testkit::RefuseSystemCall(SYS_pipe2, ENFILE, O_CLOEXEC)) return 77;
    if (fileLimit) {
        const struct rlimit limit = {static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    }

    if (mode == "null-read") return CrashByNullRead();
    if (mode == "hidden") return CrashInHiddenFunction();
    if (mode == "divide") return CrashByDivision();
    if (mode == "abort") abort();
    if (mode == "illegal") CrashByIllegalInstruction();
    if (mode == "bus") return CrashByBusError(folder);
    if (mode == "overflow") return Recurse(0);
    if (mode == "thread-overflow") {
        Quillmar::Thread::ThreadRecord* record = nullptr;
        if (!Quillmar::Thread::Create([](void*) { return static_cast<uint32_t>(Recurse(0)); }, nullptr,
                                      &record, "Overflow", 256 * 1024))
            return 2;
        Quillmar::Thread::Wait(record);
    }
    if (mode == "threads") {
        // Three threads are listed: this one and a waiting one stay, the third crashes once the others
        // wait. A fourth blocks every signal, so its stack cannot be taken, and is left out.
        std::thread(WaitForever).detach();
        std::thread(WaitDeafForever).detach();
        std::thread(CrashAfterOthers, 2).join();
    }
    if (mode == "dump-threads") {
        // Four threads beside the one that crashes, one of them deaf to every signal.
        std::thread(WaitForever).detach();
        std::thread(WaitForever).detach();
        std::thread(WaitDeafForever).detach();
        std::thread(CrashAfterOthers, 3).join();
    }
    if (mode == "unstoppable-threads") {
        // Ten threads beside the one that crashes, each waiting for its vfork child.
        for (int i = 0; i < 10; ++i) std::thread(WaitInVfork).detach();
        while (g_inVfork.load() < 10) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return CrashByNullRead();
    }
    if (mode == "two-crashes") {
        std::thread([] {
            ++g_ready;
            CrashAfterOthers(2);
        }).detach();
        ++g_ready;
        CrashAfterOthers(2);
    }
    if (mode == "crash-during-report") {
        std::thread([] {
            g_secondThread = static_cast<int>(syscall(SYS_gettid));
            while (!g_go.load()) {
            }
            CrashByDivision();
        }).detach();
        Quillmar::Debug::RegisterHandler(CrashSecondThenFail, Always);
        return CrashByNullRead();
    }
    if (mode == "covered-by-fifo" || mode == "covered-by-other")
        return CrashInCoveredModule(folder, module, mode.substr(11));
    if (mode.rfind("sent-by-", 0) == 0) CrashBySignalFromAnotherProcess(mode.substr(8));
    if (mode == "malloc") {
#if defined(CHILD_HAS_ASAN)
        __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
        g_mallocState.store(1);
        void* volatile p = std::malloc(32);
        std::free(p);
#else
        return 77;
#endif
    }
    munmap(pointedTo - 1024, 4096);
    return 1;
}
