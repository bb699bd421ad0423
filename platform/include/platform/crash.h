// What the crash reporter needs of the operating system: fatal signals on an alternate stack, stack walks,
// symbols and the loaded modules, safe memory reads, files and a process launch that work inside a signal
// handler. Everything a handler may need is prepared by InstallCrashSignals; once a signal arrives the
// functions marked "signal-safe" allocate nothing and call only async-signal-safe system services.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash {

constexpr int kMaxRegisters = 24;
constexpr size_t kMaxPathText = 4096;

// Exception codes in the numbering of the reports.
enum : uint32_t {
    CODE_DATATYPE_MISALIGNMENT = 0x80000002,
    CODE_BREAKPOINT = 0x80000003,
    CODE_SINGLE_STEP = 0x80000004,
    CODE_ACCESS_VIOLATION = 0xC0000005,
    CODE_IN_PAGE_ERROR = 0xC0000006,
    CODE_ILLEGAL_INSTRUCTION = 0xC000001D,
    CODE_FLT_DENORMAL_OPERAND = 0xC000008D,
    CODE_FLT_DIVIDE_BY_ZERO = 0xC000008E,
    CODE_FLT_INEXACT_RESULT = 0xC000008F,
    CODE_FLT_INVALID_OPERATION = 0xC0000090,
    CODE_FLT_OVERFLOW = 0xC0000091,
    CODE_FLT_UNDERFLOW = 0xC0000093,
    CODE_INT_DIVIDE_BY_ZERO = 0xC0000094,
    CODE_INT_OVERFLOW = 0xC0000095,
    CODE_PRIV_INSTRUCTION = 0xC0000096,
    CODE_STACK_OVERFLOW = 0xC00000FD,
    // abort(): no code of the table has this meaning.
    CODE_ABORT = 0x40000015,
};

// What the access violation did: its first parameter.
enum : uint32_t { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_EXECUTE = 8 };

struct Register {
    char m_name[8];
    uint8_t m_bits;  // 8, 16, 32 or 64
    uint64_t m_value;
};

// One fatal signal as the report sees it.
struct CrashEvent {
    int m_signal;
    int m_signalCode;  // the signal's si_code
    // Sent with kill, tgkill or sigqueue (si_code <= 0) rather than raised by an instruction: no address
    // faulted. From another process when the sender is not this one.
    bool m_sent;
    bool m_fromOtherProcess;
    uint32_t m_senderPid;
    uint32_t m_senderUid;
    uint32_t m_code;            // exception code (above)
    uint64_t m_address;         // the instruction that faulted
    uint64_t m_accessAddress;   // the address it referenced (access violations)
    uint32_t m_access;          // ACCESS_*
    uint32_t m_parameterCount;  // 2 for access violations, else 0
    uint16_t m_codeSegment;
    uint64_t m_stackPointer;
    uint64_t m_framePointer;
    uint32_t m_threadId;
    int m_registerCount;
    Register m_registers[kMaxRegisters];
    void* m_context;  // the signal's machine context, for WalkStack
};

// Called on the crashing thread, on the alternate stack. When it returns the signal is taken as handled
// elsewhere: the thread waits for the process to end.
using CrashHandler = void (*)(CrashEvent* event);
// Called instead when a fatal signal arrives on the thread that is already inside the handler.
using NestedCrashHandler = void (*)(const CrashEvent* event);

// Installs the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP on an alternate stack of
// the calling thread, and prepares the buffers, the memory-read pipe and the stack-capture signal. A later
// call only replaces the handlers. False when the system refused.
bool InstallCrashSignals(CrashHandler handler, NestedCrashHandler nested);

// Gives the calling thread an alternate signal stack of its own once the handlers are installed, so that
// its stack overflowing is reported too; null when there is nothing to release. A thread releases its own
// before it ends.
void* PrepareThreadStack();
void ReleaseThreadStack(void* stack);

struct Frame {
    uint64_t m_address;
    uint64_t m_framePointer;
    uint64_t m_stackPointer;
    bool m_exact;  // the address is the instruction itself, not a return address
};

// True for a return address at which a walk ends (thread start-up code).
using StopPredicate = bool (*)(uint64_t address);

// Signal-safe. The frames from a CrashEvent's context (its own instruction first), or, for null, of
// the caller (the caller's own frame first). Returns the number stored.
int WalkStack(void* context, Frame* frames, int maxFrames, StopPredicate stop);

// Signal-safe. The kernel ids of the process's threads, at most maxIds of them; returns the count.
int ListThreads(uint32_t* ids, int maxIds);
uint32_t CurrentThreadId();
constexpr int kMaxCapturedFrames = 64;
// Signal-safe. Walks another thread's stack by signalling it (at most kMaxCapturedFrames frames); false,
// with *error ESRCH or ETIMEDOUT, when it cannot be signalled or does not answer within a short time (it
// blocks the signal or has ended). One capture at a time: a thread that answers late, after its capture
// was given up, writes nothing.
bool CaptureThreadStack(uint32_t threadId, Frame* frames, int maxFrames, int* count, StopPredicate stop,
                        int* error = nullptr);

struct SymbolInfo {
    char m_modulePath[kMaxPathText];
    uint64_t m_moduleBase;
    char m_function[1024];  // empty when unknown
    uint64_t m_displacement;
    uint32_t m_section;  // the index of the module file's section that holds the address, 0 when unknown
    uint64_t m_sectionOffset;
};
// Signal-safe. The module comes from the memory map, the function and the section from the module file
// (its own symbol table, .symtab, else .dynsym). The file is opened without blocking and read only when it
// is the very file mapped (the device and inode of the memory map): a FIFO or device at its path, or a
// file that replaced it, gives no function. False when no module holds the address.
bool LookupSymbol(uint64_t address, SymbolInfo* out);

// Signal-safe. The function of an ELF image's symbol table (.symtab, else .dynsym) that holds address, an
// address in the image's own numbering; false when none does or the image is malformed.
bool FindElfFunction(const void* image, size_t size, uint64_t address, char* name, size_t nameSize,
                     uint64_t* displacement);
// Signal-safe. The allocated section of an ELF image that holds address (the image's own numbering): its
// index in the section table and the offset in it; false when none does or the image is malformed.
bool FindElfSection(const void* image, size_t size, uint64_t address, uint32_t* index, uint64_t* offset);

struct ModuleInfo {
    uint64_t m_base;
    uint64_t m_size;
    char m_path[kMaxPathText];
    uint8_t m_buildId[64];
    uint32_t m_buildIdSize;
};
// Signal-safe. Calls visit for every ELF file of the memory map until it answers false.
void EnumerateModules(bool (*visit)(const ModuleInfo& module, void* context), void* context);

// Signal-safe. Copies size bytes at address; false, with nothing copied, when any of them cannot be read.
bool ReadMemory(uint64_t address, void* out, size_t size);

// Opens the report folder's parent at set-up (not signal-safe) as a confined folder is opened: no link on
// the way, and as root no folder above it that another user can write. A descriptor, or -1 with errno.
int OpenDirectory(const char* path);
// Signal-safe files: descriptors, or -1 with errno.
// The folder name inside parent, made first when missing (0755), or parent itself for a null name; taken
// only as a trusted folder is taken: a folder, not a link (ELOOP, ENOTDIR), owned by this process's user
// or by root and writable by no one else. A descriptor, or -1 with errno, or -1 with *distrust the reason
// it is not trusted (errno then means nothing) and *owner its owner.
enum : int { FOLDER_TRUSTED = 0, FOLDER_OTHER_OWNER = 1, FOLDER_OTHERS_WRITE = 2 };
int OpenTrustedFolder(int parent, const char* name, int* distrust, uint32_t* owner);
// Creates name inside the directory (-1: the current directory), never through a link, readable by its
// owner only: a new file when exclusive, else one created or truncated.
int CreateFileIn(int directory, const char* name, bool exclusive);
// Opens an existing name inside the directory to write at its end, never through a link.
int AppendToFile(int directory, const char* name);
bool WriteAll(int fd, const void* data, size_t size);
void CloseFile(int fd);
// An existing regular file, read-only and close-on-exec, without following a link or blocking on a FIFO:
// errno ELOOP for a link, EINVAL for anything but a regular file.
int OpenRegularFile(const char* path);
// Writes to standard error.
void WriteError(const char* text);

// Signal-safe. Runs the opened program file executable with argv (null-terminated, argv[0] included) and
// the process's environment, without waiting for it. Returns its process id or -1.
int SpawnSealed(int executable, char* const* argv);

// Signal-safe. Ends the process at once with the code, running nothing of the process's own. Not marked
// noreturn on purpose: the address sanitizer prepares every noreturn call in a way that allocates.
void ExitNow(int code);

// Prepared at install time, for the report's header.
const char* ProgramPath();
const char* UserName();      // empty when unknown
const char* ComputerName();  // empty when unknown
// Seconds to add to UTC for the local time, as it was at install time.
int64_t LocalTimeOffsetSeconds();

// Records the return address into the system's thread start-up code: the routine of a thread started
// with the system's thread call, on that thread.
uint64_t ProbeSystemThreadStart();

}  // namespace platform::crash
