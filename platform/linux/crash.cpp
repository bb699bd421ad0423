/*
 * Turns fatal signals into a filled CrashEvent for a registered handler, and gives that handler
 * the tools to report: stack walks, symbol lookup, memory reads, file output and process spawning.
 * InstallCrashSignals gathers the names and paths first and then installs the signal handlers, so
 * that OnCrashSignal finds them ready. Stacks of other threads come from a request left in
 * s_capture, answered by OnCaptureSignal on the target thread. LookupSymbol goes from an address
 * to a module in s_modules, then to that module's ELF file held in s_mapped. These tables, like
 * the memory pipe, are static and shared between calls, so a later lookup can overwrite what an
 * earlier one loaded.
 */
#include "platform/crash.h"

#include "platform/confined_folder.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "process_maps.h"
#include "raw_syscall.h"

#define UNW_LOCAL_ONLY
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <libunwind.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform::crash {

namespace {

// The handler and what it calls run on this stack, so large buffers such as s_mapsText are static
// instead of local.
constexpr size_t kAltStackSize = 512 * 1024;
constexpr size_t kThreadAltStackSize = 256 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

// Atomic because OnCrashSignal loads it in signal context, possibly while another thread is
// replacing it. With a null handler, a crashing thread just pauses.
std::atomic<CrashHandler> s_handler{nullptr};
std::atomic<NestedCrashHandler> s_nested{nullptr};
// The thread inside the crash handler; 0 when none.
std::atomic<uint32_t> s_owner{0};
// Set at the start of Prepare, so that later calls, including those from within a crash handler,
// return at once and do not repeat its lookups.
bool s_prepared = false;
// Read end first, write end second. Both stay -1 if the pipe could not be made, which is what
// PrepareMemoryPipe tests.
int s_memoryPipe[2] = {-1, -1};
char s_programPath[kMaxPathText];
char s_userName[260];
char s_computerName[260];
int64_t s_localOffset = 0;
// Where the program's own headers lie in memory: which mapped file is the program.
uint64_t s_programHeaders = 0;

// A function and not a constant, because SIGRTMIN is a run-time value in the C library.
int CaptureSignal() { return SIGRTMIN + 4; }

// The stack-capture request: one at a time, from the reporting thread to one other thread. Its state and
// its capture's generation share one word, so that a thread that takes a request late, once its capture
// was given up, can neither finish that capture nor touch the next one: it walks into frames of its own
// and copies them out only while its own capture still waits for them.
enum : uint64_t {
    CAPTURE_IDLE = 0,
    CAPTURE_PENDING = 1,
    CAPTURE_WORKING = 2,
    CAPTURE_COPYING = 3,
    CAPTURE_DONE = 4,
    CAPTURE_STATE_BITS = 3,
};
// Packs both numbers into one word, the state in the low three bits. Generation 1 runs through 9
// pending, 10 working, 11 copying and 12 done; generation 2 starts at 17, so a compare-exchange
// that expects 10 cannot match a later capture.
constexpr uint64_t CaptureState(uint64_t generation, uint64_t state) {
    return generation << CAPTURE_STATE_BITS | state;
}
struct CaptureRequest {
    std::atomic<uint64_t> m_state{CAPTURE_IDLE};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<uint32_t> m_target{0};
    // Written by the requester while no thread may take the request; the frames only by the thread that
    // moved its capture from working to copying.
    Frame* m_frames = nullptr;
    int m_maxFrames = 0;
    int m_count = 0;
    StopPredicate m_stop = nullptr;
};
CaptureRequest s_capture;

// Copies at most dstSize - 1 characters and ends the text: "abcdef" into 4 bytes gives "abc". A
// null source gives an empty text. dstSize must be at least 1, since the terminator is written in
// every case.
void CopyText(char* dst, size_t dstSize, const char* src) {
    size_t i = 0;
    if (src) {
        for (; src[i] && i + 1 < dstSize; ++i) dst[i] = src[i];
    }
    dst[i] = 0;
}

uint32_t Gettid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// ms must stay below 1000, because nanosleep refuses a nanosecond part of a full second or more. A
// signal may end the sleep early, which suits the polling loops that use it.
void SleepMilliseconds(long ms) {
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// Maps a signal and its si_code to the report's exception codes. It sets access to a read as a
// default; FillEvent refines that for access violations, where the processor's error code is at
// hand.
uint32_t CodeOf(int signal, const siginfo_t* info, uint64_t sp, uint32_t* access) {
    *access = ACCESS_READ;
    switch (signal) {
        // The window runs from 64 KiB below the stack pointer to 4 KiB above it. With sp at
        // 0x7ffc00020000, a fault at 0x7ffc0001fff8 counts as overflow and one at 0x7ffc00001000
        // as an access violation. The si_code test keeps out signals sent by a process, whose
        // address field means something else.
        case SIGSEGV: {
            const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
            // A fault just below the stack pointer is the stack running into its guard page.
            if (info->si_code > 0 && address + 65536 >= sp && address <= sp + 4096 && sp > 65536)
                return CODE_STACK_OVERFLOW;
            return CODE_ACCESS_VIOLATION;
        }
        // Whatever is not an alignment fault becomes an in-page error, such as touching a mapped
        // file past its end.
        case SIGBUS:
            return info->si_code == BUS_ADRALN ? CODE_DATATYPE_MISALIGNMENT : CODE_IN_PAGE_ERROR;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV:
                    return CODE_INT_DIVIDE_BY_ZERO;
                case FPE_INTOVF:
                    return CODE_INT_OVERFLOW;
                case FPE_FLTDIV:
                    return CODE_FLT_DIVIDE_BY_ZERO;
                case FPE_FLTOVF:
                    return CODE_FLT_OVERFLOW;
                case FPE_FLTUND:
                    return CODE_FLT_UNDERFLOW;
                case FPE_FLTRES:
                    return CODE_FLT_INEXACT_RESULT;
                case FPE_FLTSUB:
                    return 0xC000008C;  // ARRAY_BOUNDS_EXCEEDED
                default:
                    return CODE_FLT_INVALID_OPERATION;
            }
        case SIGILL:
            return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? CODE_PRIV_INSTRUCTION
                                                                              : CODE_ILLEGAL_INSTRUCTION;
        case SIGTRAP:
            return info->si_code == TRAP_TRACE ? CODE_SINGLE_STEP : CODE_BREAKPOINT;
        // Of the signals in kSignals, SIGABRT is the one that arrives here.
        default:
            return CODE_ABORT;
    }
}

void AddRegister(CrashEvent* event, const char* name, uint8_t bits, uint64_t value) {
    // Registers past the array's capacity are dropped without a sign. The x86-64 path adds 21 of
    // them: 18 general ones and three segment registers.
    if (event->m_registerCount >= kMaxRegisters) return;
    Register& r = event->m_registers[event->m_registerCount++];
    CopyText(r.m_name, sizeof r.m_name, name);
    r.m_bits = bits;
    r.m_value = value;
}

void FillEvent(CrashEvent* event, int signal, siginfo_t* info, void* context) {
    // AddRegister counts up from m_registerCount, so the event has to start at zero. Fields that a
    // processor's branch does not fill also stay 0; a zero stack pointer keeps CodeOf from
    // reporting a stack overflow.
    std::memset(event, 0, sizeof *event);
    event->m_signal = signal;
    event->m_signalCode = info->si_code;
    event->m_threadId = Gettid();
    event->m_context = context;
    event->m_accessAddress = reinterpret_cast<uint64_t>(info->si_addr);
#if defined(__x86_64__)
    const greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    event->m_address = static_cast<uint64_t>(g[REG_RIP]);
    event->m_stackPointer = static_cast<uint64_t>(g[REG_RSP]);
    event->m_framePointer = static_cast<uint64_t>(g[REG_RBP]);
    // One 64-bit slot packs the segment registers: CS in the low 16 bits, then GS, then FS. A
    // value of 0x002b000000000033 gives CS 0x33 with GS and FS 0.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    event->m_codeSegment = static_cast<uint16_t>(segments & 0xffff);
    static const struct {
        const char* name;
        int index;
    } kGeneral[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
                    {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"R8", REG_R8},   {"R9", REG_R9},
                    {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14},
                    {"R15", REG_R15}, {"RIP", REG_RIP}, {"FLG", REG_EFL}};
    for (const auto& r : kGeneral) AddRegister(event, r.name, 64, static_cast<uint64_t>(g[r.index]));
    AddRegister(event, "CS", 16, segments & 0xffff);
    AddRegister(event, "GS", 16, (segments >> 16) & 0xffff);
    AddRegister(event, "FS", 16, (segments >> 32) & 0xffff);
    const uint64_t error = static_cast<uint64_t>(g[REG_ERR]);
#else
    const uint64_t error = 0;
#endif
    // The kernel gives positive codes to real faults; codes of zero or less mean that a process
    // sent the signal.
    if (info->si_code <= 0) {
        // kill, tgkill, sigqueue: the address fields hold the sender instead.
        event->m_sent = true;
        event->m_senderPid = static_cast<uint32_t>(info->si_pid);
        event->m_senderUid = static_cast<uint32_t>(info->si_uid);
        // An abort sends the signal from within this process, so m_sent is true there while
        // m_fromOtherProcess stays false.
        event->m_fromOtherProcess = info->si_pid != static_cast<pid_t>(RawSyscall(SYS_getpid));
        event->m_accessAddress = 0;
    }
    // Needs the stack pointer filled in above, and has to run before the access kind is refined,
    // because it resets that to a read.
    event->m_code = CodeOf(signal, info, event->m_stackPointer, &event->m_access);
    // A user-mode error code of 0x14 has bit 4 set and gives execute, 0x6 has bit 1 set and gives
    // write, and 0x4 leaves the read from CodeOf. Sent signals are skipped, since no memory access
    // stands behind them.
    if (event->m_code == CODE_ACCESS_VIOLATION && !event->m_sent) {
        event->m_parameterCount = 2;
        // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
        if ((error & 0x10) || (info->si_code > 0 && event->m_accessAddress == event->m_address))
            event->m_access = ACCESS_EXECUTE;
        else if (error & 0x2)
            event->m_access = ACCESS_WRITE;
    }
}

// The first crashing thread claims s_owner and keeps it. If the same thread comes here again, its
// handler has crashed, and the nested handler gets a last chance before the process exits. A
// different thread that crashes meanwhile also calls the handler, which must therefore cope with
// being entered by several threads at once.
void OnCrashSignal(int signal, siginfo_t* info, void* context) {
    CrashEvent event;
    FillEvent(&event, signal, info, context);
    const uint32_t self = event.m_threadId;
    uint32_t expected = 0;
    if (!s_owner.compare_exchange_strong(expected, self) && expected == self) {
        // The handler itself failed.
        if (NestedCrashHandler nested = s_nested.load()) nested(&event);
        ExitNow(1);
    }
    // A handler that returns leaves its thread parked below: returning from the signal would run
    // the faulting instruction again.
    if (CrashHandler handler = s_handler.load()) handler(&event);
    // Another thread reports, and ends the process.
    for (;;) pause();
}

void OnCaptureSignal(int, siginfo_t*, void* context) {
    // The signal can land between a failing call and the interrupted code's look at errno, so the
    // value is put back before returning.
    const int savedErrno = errno;
    uint64_t state = s_capture.m_state.load();
    const uint64_t generation = state >> CAPTURE_STATE_BITS;
    // A signal that arrives after its request was withdrawn finds another state or another target
    // and does nothing. The exchange makes taking the request and withdrawing it exclude each
    // other: exactly one of the two sides moves it out of pending.
    if (state == CaptureState(generation, CAPTURE_PENDING) && s_capture.m_target.load() == Gettid() &&
        s_capture.m_state.compare_exchange_strong(state, CaptureState(generation, CAPTURE_WORKING))) {
        // Walked into local storage because the requester may give up during the walk and reuse
        // its own buffer.
        Frame frames[kMaxCapturedFrames];
        const int wanted = s_capture.m_maxFrames;
        const int count = WalkStack(
            context, frames, wanted < kMaxCapturedFrames ? wanted : kMaxCapturedFrames, s_capture.m_stop);
        uint64_t working = CaptureState(generation, CAPTURE_WORKING);
        // Fails if the requester has set the capture back to idle, and the frames are then
        // dropped. Once it succeeds, the requester waits for done, so its buffer stays valid
        // during the copy.
        if (s_capture.m_state.compare_exchange_strong(working, CaptureState(generation, CAPTURE_COPYING))) {
            for (int i = 0; i < count; ++i) s_capture.m_frames[i] = frames[i];
            s_capture.m_count = count;
            // Stored last: the requester reads the count and the frames as soon as it sees done.
            s_capture.m_state.store(CaptureState(generation, CAPTURE_DONE));
        }
    }
    errno = savedErrno;
}

// Signal-safe (sigaction is); once.
bool InstallCaptureHandler() {
    // Two threads may both get past this check; they then install the same action twice, which
    // changes nothing.
    static std::atomic<bool> installed{false};
    if (installed.load()) return true;
    struct sigaction capture = {};
    capture.sa_sigaction = OnCaptureSignal;
    // SA_RESTART lets restartable system calls of the interrupted thread carry on instead of
    // failing with EINTR. SA_ONSTACK uses the thread's alternate stack where it has one.
    capture.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&capture.sa_mask);
    if (sigaction(CaptureSignal(), &capture, nullptr) != 0) return false;
    installed.store(true);
    return true;
}

// Signal-safe: a pipe, made once.
bool PrepareMemoryPipe() {
    static std::atomic<int> state{0};  // 1 being made, 2 made
    int expected = 0;
    // The first caller makes the pipe; one that comes while it is being made gets false instead of
    // waiting, since it may be a signal handler that interrupted the maker. State 2 is reached on
    // failure too, so a failed attempt is not repeated.
    if (state.compare_exchange_strong(expected, 1)) {
        int fds[2];
        // Non-blocking, so a full or empty pipe makes the system call fail instead of hanging a
        // crash report.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            s_memoryPipe[0] = fds[0];
            s_memoryPipe[1] = fds[1];
        }
        state.store(2);
    }
    return state.load() == 2 && s_memoryPipe[1] >= 0;
}

// Runs ahead of the crash handlers because calls such as localtime_r are not signal-safe. A lookup
// that fails leaves its text empty or its offset 0.
void Prepare() {
    if (s_prepared) return;
    s_prepared = true;
    PrepareMemoryPipe();
    // The kernel's auxiliary vector gives the address of the program's headers; IsProgram looks
    // for the module that contains it.
    s_programHeaders = getauxval(AT_PHDR);
    CopyText(s_programPath, sizeof s_programPath, OwnExecutablePath().c_str());
    UserIdentity user;
    if (LookupUser(geteuid(), &user)) CopyText(s_userName, sizeof s_userName, user.name.c_str());
    CopyText(s_computerName, sizeof s_computerName, HostName().c_str());
    time_t now = time(nullptr);
    struct tm local;
    // Seconds east of UTC, so 7200 for a zone two hours ahead. The value is the one in force when
    // Prepare ran.
    if (localtime_r(&now, &local)) s_localOffset = local.tm_gmtoff;
}

}  // namespace

// May be called again to replace both callbacks; once an installation has succeeded, the alternate
// stack and the signal actions are left as they are.
bool InstallCrashSignals(CrashHandler handler, NestedCrashHandler nested) {
    Prepare();
    s_handler.store(handler);
    s_nested.store(nested);
    static bool installed = false;
    if (installed) return true;
    // An alternate stack belongs to the thread that registers it. This one serves the calling
    // thread, and other threads get theirs from PrepareThreadStack.
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return false;
    stack_t alt = {};
    alt.ss_sp = stack;
    alt.ss_size = kAltStackSize;
    if (sigaltstack(&alt, nullptr) != 0) return false;
    struct sigaction action = {};
    action.sa_sigaction = OnCrashSignal;
    // SA_ONSTACK gives the handler room when the normal stack is exhausted. SA_NODEFER keeps the
    // signal unblocked during its own handler, so that a second fault reaches OnCrashSignal and
    // its nested path; with the signal blocked, the kernel would kill the process at once.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) {
        if (sigaction(signal, &action, nullptr) != 0) return false;
    }
    if (!InstallCaptureHandler()) return false;
    installed = true;
    return true;
}

// To be called on the thread that will use the stack. Null means that nothing was set up, whether
// by failure or because nothing was needed, and ReleaseThreadStack accepts it.
void* PrepareThreadStack() {
    if (!s_handler.load()) return nullptr;
    // One the thread already has (a sanitizer's) stays, and stays its owner's to release.
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return nullptr;
    void* stack =
        mmap(nullptr, kThreadAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    stack_t alt = {};
    alt.ss_sp = stack;
    alt.ss_size = kThreadAltStackSize;
    if (sigaltstack(&alt, nullptr) != 0) {
        munmap(stack, kThreadAltStackSize);
        return nullptr;
    }
    return stack;
}

// Must run on the thread that called PrepareThreadStack. The stack is switched off before it is
// unmapped, as a signal in between would otherwise be delivered onto memory that is gone.
void ReleaseThreadStack(void* stack) {
    if (!stack) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(stack, kThreadAltStackSize);
}

// With a signal context the walk starts at the interrupted instruction; without one it starts at
// the caller of this function. It returns the number of frames written, and a walk that breaks off
// keeps the frames found so far.
int WalkStack(void* context, Frame* frames, int maxFrames, StopPredicate stop) {
    unw_cursor_t cursor;
    // Declared at function level because the cursor goes on reading registers from it during the
    // walk.
    unw_context_t own;
    if (context) {
        // The flag says that the first address is the interrupted instruction itself and not a
        // return address, which decides where the unwind information is looked up.
        if (unw_init_local2(&cursor, static_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) != 0)
            return 0;
    } else {
        if (unw_getcontext(&own) != 0 || unw_init_local(&cursor, &own) != 0) return 0;
        // Past this function's own frame.
        if (unw_step(&cursor) <= 0) return 0;
    }
    int count = 0;
    while (count < maxFrames) {
        // Zeroed so that a register that is not read shows as 0; a zero instruction address ends
        // the walk.
        unw_word_t ip = 0, sp = 0, bp = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        unw_get_reg(&cursor, UNW_REG_SP, &sp);
#if defined(__x86_64__)
        unw_get_reg(&cursor, UNW_X86_64_RBP, &bp);
#endif
        // The stop predicate is not asked about the first frame, so a non-empty walk reports at
        // least where the thread stood. The frame that it matches is left out.
        if (ip == 0 || (count > 0 && stop && stop(ip))) break;
        frames[count++] = {ip, bp, sp, context != nullptr && count == 0};
        if (unw_step(&cursor) <= 0) break;
    }
    return count;
}

int ListThreads(uint32_t* ids, int maxIds) {
    return maps::ListTasks(static_cast<int>(syscall(SYS_getpid)), ids, maxIds);
}

uint32_t CurrentThreadId() { return Gettid(); }

// Serves one requester at a time. frames must have room for maxFrames entries or
// kMaxCapturedFrames, whichever is less. On failure count is 0 and error, which may be null, gets
// an errno value.
bool CaptureThreadStack(uint32_t threadId, Frame* frames, int maxFrames, int* count, StopPredicate stop,
                        int* error) {
    *count = 0;
    int unused = 0;
    if (!error) error = &unused;
    *error = 0;
    if (!InstallCaptureHandler()) {
        *error = ENOSYS;
        return false;
    }
    // A new number for each capture makes the state words held by late threads of earlier captures
    // worthless.
    const uint64_t generation = s_capture.m_generation.fetch_add(1) + 1;
    s_capture.m_frames = frames;
    s_capture.m_maxFrames = maxFrames < kMaxCapturedFrames ? maxFrames : kMaxCapturedFrames;
    s_capture.m_stop = stop;
    s_capture.m_count = 0;
    s_capture.m_target.store(threadId);
    // Publishes the request, so the plain fields above must be filled first. The signal goes out
    // afterwards, or the thread could look before there is anything to take.
    s_capture.m_state.store(CaptureState(generation, CAPTURE_PENDING));
    const long sent = RawSyscall(SYS_tgkill, RawSyscall(SYS_getpid), threadId, CaptureSignal());
    bool done = false;
    // Polls about once a millisecond, for roughly two seconds at most. A thread that blocks the
    // signal leaves the request pending and is given up after about half a second; one that has
    // begun walking gets the rest of the time. If sending failed, the loop is skipped.
    for (int waited = 0; sent == 0 && waited < 2000; ++waited) {
        uint64_t state = s_capture.m_state.load();
        if (state == CaptureState(generation, CAPTURE_DONE)) {
            done = true;
            break;
        }
        // No answer for a while: withdraw the request unless the thread has just taken it.
        if (waited >= 500 && state == CaptureState(generation, CAPTURE_PENDING) &&
            s_capture.m_state.compare_exchange_strong(state, CaptureState(generation, CAPTURE_IDLE)))
            break;
        SleepMilliseconds(1);
    }
    // Given up: a thread still walking keeps its frames to itself; one copying them out is waited for.
    while (!done) {
        // Settles a race with the target. From pending, working or idle the exchange to idle ends
        // the wait; if the thread moves on to copying just before it, the exchange fails and the
        // next round waits for done.
        uint64_t state = s_capture.m_state.load();
        if (state == CaptureState(generation, CAPTURE_DONE)) {
            done = true;
        } else if (state == CaptureState(generation, CAPTURE_COPYING)) {
            SleepMilliseconds(1);
        } else if (s_capture.m_state.compare_exchange_strong(state, CaptureState(generation, CAPTURE_IDLE))) {
            break;
        }
    }
    // The count is taken before the state returns to idle, and only from a finished capture.
    if (done) *count = s_capture.m_count;
    s_capture.m_state.store(CaptureState(generation, CAPTURE_IDLE));
    s_capture.m_target.store(0);
    // The raw system call returns a negated errno, so -3 is reported as 3, ESRCH, for a thread
    // that has ended.
    if (!done) *error = sent != 0 ? static_cast<int>(-sent) : ETIMEDOUT;
    return done;
}

namespace {

// One module file mapped at a time, kept until another one is needed.
struct MappedFile {
    char m_path[kMaxPathText];
    uint64_t m_inode = 0;
    uint32_t m_device = 0;
    const void* m_data = nullptr;
    size_t m_size = 0;
};
MappedFile s_mapped;

// The module's file as the memory map names it, when what stands at that path is still that file: never
// waiting on a FIFO or a device put there, and not reading the file that replaced the library since, whose
// functions lie elsewhere.
bool MapModuleFile(const char* path, uint64_t inode, uint32_t device) {
    if (s_mapped.m_data && s_mapped.m_inode == inode && s_mapped.m_device == device &&
        std::strcmp(s_mapped.m_path, path) == 0)
        return true;
    // The old mapping goes before the new file is tried, so a failure below leaves nothing mapped
    // and the next call starts afresh.
    if (s_mapped.m_data) munmap(const_cast<void*>(s_mapped.m_data), s_mapped.m_size);
    s_mapped.m_data = nullptr;
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return false;
    struct stat st;
    // Checked on the open descriptor, so the answer concerns the very file that gets mapped. An
    // empty file is refused because mmap does not accept a length of zero.
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_ino != inode ||
        maps::DeviceNumberOf(st.st_dev) != device)
        return false;
    // The mapping outlives the descriptor, which closes when the function returns.
    void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (data == MAP_FAILED) return false;
    s_mapped.m_data = data;
    s_mapped.m_size = static_cast<size_t>(st.st_size);
    s_mapped.m_inode = inode;
    s_mapped.m_device = device;
    CopyText(s_mapped.m_path, sizeof s_mapped.m_path, path);
    return true;
}

// Compares by subtraction because offset + length can wrap. In an image of 100 bytes, offset 90
// with length 20 fails as 20 > 10, and an offset near the 64-bit limit fails the first test.
bool InImage(size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

}  // namespace

// address is the one used inside the file, the run-time address less the module's bias. Headers
// and symbols are copied out with memcpy because the offsets in the file need not be aligned. On
// false, name and displacement are untouched.
bool FindElfFunction(const void* image, size_t size, uint64_t address, char* name, size_t nameSize,
                     uint64_t* displacement) {
    const uint8_t* bytes = static_cast<const uint8_t*>(image);
    Elf64_Ehdr header;
    if (size < sizeof header || nameSize == 0) return false;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    // Covers the whole section header table, so the loops below can read headers by index without
    // further checks.
    if (!InImage(size, header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr))) return false;
    // The full symbol table comes first, as it also holds local functions; a stripped file may
    // have just the dynamic one.
    for (const uint32_t wanted : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (uint32_t i = 0; i < header.e_shnum; ++i) {
            Elf64_Shdr table;
            std::memcpy(&table, bytes + header.e_shoff + i * sizeof table, sizeof table);
            // sh_link is the index of the table's string section and is bounded before it is used
            // to find that header.
            if (table.sh_type != wanted || table.sh_entsize != sizeof(Elf64_Sym) ||
                table.sh_link >= header.e_shnum)
                continue;
            Elf64_Shdr strings;
            std::memcpy(&strings, bytes + header.e_shoff + table.sh_link * sizeof strings, sizeof strings);
            if (!InImage(size, table.sh_offset, table.sh_size) ||
                !InImage(size, strings.sh_offset, strings.sh_size))
                continue;
            const uint64_t count = table.sh_size / sizeof(Elf64_Sym);
            for (uint64_t k = 0; k < count; ++k) {
                Elf64_Sym symbol;
                std::memcpy(&symbol, bytes + table.sh_offset + k * sizeof symbol, sizeof symbol);
                if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
                // The end is exclusive: a function at 0x1000 of size 0x40 holds 0x1010, with
                // displacement 0x10, but not 0x1040. Symbols of size 0 match nothing.
                if (address < symbol.st_value || address - symbol.st_value >= symbol.st_size) continue;
                if (symbol.st_name >= strings.sh_size) continue;
                const char* text = reinterpret_cast<const char*>(bytes + strings.sh_offset + symbol.st_name);
                const uint64_t room = strings.sh_size - symbol.st_name;
                size_t n = 0;
                // Stops at the terminator, at the end of the string section or when name is full,
                // whichever comes first; a long name is cut.
                for (; n < room && text[n] && n + 1 < nameSize; ++n) name[n] = text[n];
                name[n] = 0;
                *displacement = address - symbol.st_value;
                return true;
            }
        }
    }
    return false;
}

bool FindElfSection(const void* image, size_t size, uint64_t address, uint32_t* index, uint64_t* offset) {
    const uint8_t* bytes = static_cast<const uint8_t*>(image);
    Elf64_Ehdr header;
    if (size < sizeof header) return false;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    if (!InImage(size, header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr))) return false;
    // Section 0 is the reserved null entry, so index 0 can stand for no section in LookupSymbol.
    for (uint32_t i = 1; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        std::memcpy(&section, bytes + header.e_shoff + i * sizeof section, sizeof section);
        // Sections that are not loaded, such as debug data, usually have address 0 and would
        // otherwise match small addresses.
        if (!(section.sh_flags & SHF_ALLOC) || address < section.sh_addr ||
            address - section.sh_addr >= section.sh_size)
            continue;
        *index = i;
        *offset = address - section.sh_addr;
        return true;
    }
    return false;
}

namespace {

// The mapped ELF files, read from the memory map when an address is looked up that none holds.
constexpr size_t kMapsTextSize = 1 << 20;
constexpr int kMaxModules = 1024;
// One MiB, twice the size of the main alternate stack, so it has to be static.
char s_mapsText[kMapsTextSize];
maps::Module s_modules[kMaxModules];
int s_moduleCount = 0;

bool AddModule(const maps::Module& module, void*) {
    if (s_moduleCount >= kMaxModules) return false;
    s_modules[s_moduleCount++] = module;
    return true;
}

// Refills s_modules from the start, which invalidates pointers that FindModule gave out earlier.
// ReadMemory is passed as the reader so that a module unmapped in the meantime gives a failed read
// and not a fault.
void LoadModules() {
    const size_t size = maps::ReadFileInto("/proc/self/maps", s_mapsText, sizeof s_mapsText);
    s_moduleCount = 0;
    maps::ForEachModule(s_mapsText, size, ReadMemory, AddModule, nullptr);
}

const maps::Module* FindModule(uint64_t address) {
    for (int i = 0; i < s_moduleCount; ++i) {
        if (address >= s_modules[i].base && address - s_modules[i].base < s_modules[i].size)
            return &s_modules[i];
    }
    return nullptr;
}

bool IsProgram(const maps::Module& module) {
    return s_programHeaders >= module.base && s_programHeaders - module.base < module.size;
}

// The module's path as the reports name it: the program by the path it was started from.
void ModulePath(const maps::Module& module, char* out, size_t outSize) {
    if (IsProgram(module)) {
        CopyText(out, outSize, s_programPath);
        return;
    }
    // The path comes with a length, so it is copied by that and terminated here, cut to fit if
    // needed. outSize must be at least 1.
    const size_t n = module.pathLength < outSize - 1 ? module.pathLength : outSize - 1;
    std::memcpy(out, module.path, n);
    out[n] = 0;
}

}  // namespace

// Returns true once the module is known, even if its file cannot be mapped or names no function;
// those fields then keep the empty values set here.
bool LookupSymbol(uint64_t address, SymbolInfo* out) {
    out->m_modulePath[0] = 0;
    out->m_function[0] = 0;
    out->m_moduleBase = 0;
    out->m_displacement = 0;
    out->m_section = 0;
    out->m_sectionOffset = 0;
    const maps::Module* module = FindModule(address);
    // The list is read again on a miss, which finds libraries loaded since the last reading.
    if (!module) {
        LoadModules();
        module = FindModule(address);
    }
    if (!module) return false;
    ModulePath(*module, out->m_modulePath, sizeof out->m_modulePath);
    out->m_moduleBase = module->base;
    // The program's own file is reached through the process even when its path no longer names it.
    if (MapModuleFile(IsProgram(*module) ? "/proc/self/exe" : out->m_modulePath, module->inode,
                      module->device)) {
        // Subtracting the bias turns the run-time address into the file's own: with bias
        // 0x7f0000000000, address 0x7f0000001234 is looked up as 0x1234.
        FindElfFunction(s_mapped.m_data, s_mapped.m_size, address - module->bias, out->m_function,
                        sizeof out->m_function, &out->m_displacement);
        FindElfSection(s_mapped.m_data, s_mapped.m_size, address - module->bias, &out->m_section,
                       &out->m_sectionOffset);
    }
    return true;
}

void EnumerateModules(bool (*visit)(const ModuleInfo& module, void* context), void* context) {
    LoadModules();
    // One static record is reused for each visit, so a visitor that keeps data must copy it.
    // Returning false from visit ends the enumeration.
    static ModuleInfo info;
    for (int i = 0; i < s_moduleCount; ++i) {
        const maps::Module& module = s_modules[i];
        info.m_base = module.base;
        info.m_size = module.size;
        ModulePath(module, info.m_path, sizeof info.m_path);
        std::memcpy(info.m_buildId, module.buildId, module.buildIdSize);
        info.m_buildIdSize = module.buildIdSize;
        if (!visit(info, context)) return;
    }
}

// Has the kernel copy the bytes through the pipe, so a bad address gives false. Calls must not
// overlap, since they share one pipe. On failure the start of out may already be written.
bool ReadMemory(uint64_t address, void* out, size_t size) {
    if (!PrepareMemoryPipe()) return false;
    uint8_t* dst = static_cast<uint8_t*>(out);
    for (size_t done = 0; done < size;) {
        // Small enough for an empty pipe to take whole before it is read back: 10000 bytes go as
        // 4096, 4096 and 1808.
        const size_t chunk = size - done < 4096 ? size - done : 4096;
        // Raw system calls: the kernel reports an unreadable source instead of faulting, no instrumented
        // wrapper looks at the bytes first, and errno stays untouched (the dump's helper reads memory too).
        const long written = RawSyscall(SYS_write, s_memoryPipe[1], static_cast<long>(address + done),
                                        static_cast<long>(chunk));
        // A write that reaches an unreadable page may be short. What did go in is still drained,
        // or the next call would read those leftover bytes as its own.
        if (written > 0) {
            long got = 0;
            while (got < written) {
                const long n = RawSyscall(SYS_read, s_memoryPipe[0], reinterpret_cast<long>(dst + done + got),
                                          written - got);
                if (n <= 0) break;
                got += n;
            }
        }
        if (written != static_cast<long>(chunk)) return false;
        done += chunk;
    }
    return true;
}

int OpenDirectory(const char* path) { return OpenFolder(path, O_RDONLY); }

// Returns a descriptor that the caller owns, or -1. With -1, distrust tells a failed system call,
// where it keeps FOLDER_TRUSTED, from a folder refused for its owner or its mode. A null name
// checks parent itself.
int OpenTrustedFolder(int parent, const char* name, int* distrust, uint32_t* owner) {
    *distrust = FOLDER_TRUSTED;
    *owner = 0;
    // An existing entry is fine here; the open below then requires it to be a directory and not a
    // symbolic link.
    if (name && mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
    UniqueFd folder(openat(parent, name ? name : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return -1;
    struct stat st;
    if (fstat(folder.Get(), &st) != 0) return -1;
    *owner = st.st_uid;
    // The owner must be the effective user or root, and this is tested before the mode. An own
    // folder of mode 0755 passes, while 0775 is refused for its group write bit.
    if (st.st_uid != geteuid() && st.st_uid != 0)
        *distrust = FOLDER_OTHER_OWNER;
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        *distrust = FOLDER_OTHERS_WRITE;
    return *distrust == FOLDER_TRUSTED ? folder.Release() : -1;
}

// A negative directory means the current one. With exclusive an existing file is an error,
// otherwise it is emptied; a symbolic link as the last part of the name is refused either way.
int CreateFileIn(int directory, const char* name, bool exclusive) {
    return openat(directory < 0 ? AT_FDCWD : directory, name,
                  O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Without O_CREAT the file must already exist.
int AppendToFile(int directory, const char* name) {
    return openat(directory, name, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
}

int OpenRegularFile(const char* path) {
    const int fd = GuardedOpen([&](int flags, mode_t mode) { return open(path, flags | O_NOFOLLOW, mode); },
                               O_RDONLY, 0);
    // Folders and files that cannot be opened this way, such as sockets, are reported under one
    // error, EINVAL.
    if (fd < 0 && (errno == ENXIO || errno == EISDIR)) errno = EINVAL;
    return fd;
}

// Continues after short writes and interruptions. A result of 0 counts as failure, as repeating it
// could loop forever.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void CloseFile(int fd) { UniqueFd owned(fd); }

void WriteError(const char* text) {
    if (text) WriteAll(2, text, std::strlen(text));
}

// Runs the program behind an open descriptor and returns the child's process id, which the caller
// can wait for, or -1 if no child was made.
int SpawnSealed(int executable, char* const* argv) {
    // The bare system call, not the C library's fork: no fork handlers run and no lock is taken.
    const long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        // A signal mask survives exec, so the child clears what it inherited, possibly from a
        // signal handler.
        uint64_t none = 0;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
        // The empty path together with AT_EMPTY_PATH makes the kernel run the descriptor itself,
        // with no path lookup.
        syscall(SYS_execveat, executable, "", argv, environ, AT_EMPTY_PATH);
        // Reached if the exec failed. The child must leave here, or it would go on as a second
        // copy of the parent; 127 is the shell's usual code for a command that could not be run.
        syscall(SYS_exit_group, 127);
    }
    return pid > 0 ? static_cast<int>(pid) : -1;
}

// Ends every thread at once, without atexit handlers or flushing of stdio buffers, so it can be
// called from a signal handler.
void ExitNow(int code) { syscall(SYS_exit_group, code); }

const char* ProgramPath() {
    Prepare();
    return s_programPath;
}
const char* UserName() {
    Prepare();
    return s_userName;
}
const char* ComputerName() {
    Prepare();
    return s_computerName;
}
int64_t LocalTimeOffsetSeconds() {
    Prepare();
    return s_localOffset;
}

namespace {
uint64_t s_probedStart = 0;
// Its return address lies in the C library code that calls thread routines. Inlining would lose
// that, hence the attribute.
__attribute__((noinline)) void* ProbeRoutine(void*) {
    s_probedStart = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    return nullptr;
}
}  // namespace

// Starts a short-lived thread to learn that address, and returns 0 if the thread cannot be
// created.
uint64_t ProbeSystemThreadStart() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, ProbeRoutine, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return 0;
    // The join also makes the probe's plain write to s_probedStart visible here.
    pthread_join(thread, nullptr);
    return s_probedStart;
}

}  // namespace platform::crash
