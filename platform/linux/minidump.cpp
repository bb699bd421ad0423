/*
 * Writes a minidump of its own process after a crash, using memory set aside beforehand.
 * PrepareMinidump must have succeeded before WriteMinidump can do anything. WriteMinidump creates
 * the file and clones a helper process that shares this address space, since a thread may not
 * trace others of its own process. The helper waits for a byte on a pipe; then Gather stops the
 * other threads and collects registers and address ranges, WriteDump writes the streams with the
 * header last, and the threads are let go. All of this works on the single block at s_reserved, so
 * only one dump can be in progress at a time.
 */
#include "platform/minidump.h"

#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "platform/crash.h"
#include "process_maps.h"
#include "raw_syscall.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the dump is written as the machine lays it out");

namespace platform::crash {

namespace {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
// The dump holds, beside the stacks, memory that the stacks' words point to.
constexpr uint64_t kWithIndirectlyReferencedMemory = 0x40;

enum : uint32_t {
    STREAM_THREAD_LIST = 3,
    STREAM_MODULE_LIST = 4,
    STREAM_MEMORY_LIST = 5,
    STREAM_EXCEPTION = 6,
    STREAM_SYSTEM_INFO = 7,
    STREAM_REPORT_TEXT = 0x1000,
    STREAM_LINUX_PROC_STATUS = 0x47670004,
    STREAM_LINUX_MAPS = 0x47670009,
};
// The size of WriteDump's directory array and of the space kept for it behind the header.
// WriteDump fills eight entries without checking the bound, so a stream added there needs this
// raised too.
constexpr int kStreamCount = 8;

constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint16_t kArchitectureUnknown = 0xffff;
constexpr uint32_t kCodeViewElf = 0x4270454c;  // the build-id record of ELF files

constexpr uint64_t kStackBytes = 64 * 1024;
// The AMD64 System V convention lets a leaf function use 128 bytes below the stack pointer without
// moving it, so live data may lie there.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kAroundRegister = 0x40;  // on either side of a register's value
constexpr uint64_t kAroundPointer = 0x80;   // on either side of a pointer found on a stack
constexpr int kPointersPerThread = 128;     // the first found above the stack pointer
// Enough for 64 threads that each use up their 128 pointers; threads looked at after that add
// none.
constexpr int kMaxPointers = 8192;          // in the whole dump
// How far below its stack a stack pointer may lie that has run over the stack's end: the system's guard
// gap below a growing stack, and a large frame beside it.
constexpr uint64_t kMaxBelowStack = (1 << 20) + kStackBytes;
constexpr size_t kMapsSize = 1 << 20;
constexpr size_t kStatusSize = 16 * 1024;
constexpr int kMaxMappings = 16384;
constexpr int kMaxModules = 1024;
constexpr int kRegistersPerThread = 17;
// Room for the worst case: each thread adds at most one range for each of its 17 registers and one
// for its stack, and all threads together at most kMaxPointers more. A new source of ranges has to
// be counted here, because AddRange drops what does not fit.
constexpr int kMaxRanges = kMaxDumpThreads * (kRegistersPerThread + 1) + kMaxPointers;
constexpr size_t kMaxStringUnits = 4096;
constexpr size_t kHelperStackSize = 256 * 1024;
constexpr size_t kPage = 4096;
constexpr int kStopWaitMs = 1000;  // for the stop of all threads together

#pragma pack(push, 4)
struct Location {
    uint32_t size;
    uint32_t rva;
};
struct MemoryDescriptor {
    uint64_t start;
    Location memory;
};
struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t directoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};
struct Directory {
    uint32_t type;
    Location location;
};
struct SystemInfo {
    uint16_t architecture;
    uint16_t level;
    uint16_t revision;
    uint8_t processors;
    uint8_t productType;
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved;
    uint32_t vendor[3];
    uint32_t version;
    uint32_t features;
    uint32_t amdFeatures;
};
struct ThreadEntry {
    uint32_t id;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};
struct ModuleEntry {
    uint64_t base;
    uint32_t size;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint32_t nameRva;
    uint32_t version[13];
    Location codeView;
    Location misc;
    uint64_t reserved0;
    uint64_t reserved1;
};
struct ExceptionEntry {
    uint32_t threadId;
    uint32_t alignment;
    uint32_t code;
    uint32_t flags;
    uint64_t record;
    uint64_t address;
    uint32_t parameterCount;
    uint32_t unused;
    uint64_t information[15];
    Location context;
};
#pragma pack(pop)
// The sizes hold only under the 4-byte packing above. In ModuleEntry, reserved0 comes at offset
// 92, which natural alignment would move to 96, and a reader would then lose its place from the
// first module on.
static_assert(sizeof(Header) == 32 && sizeof(Directory) == 12 && sizeof(SystemInfo) == 56);
static_assert(sizeof(ThreadEntry) == 48 && sizeof(ModuleEntry) == 108 && sizeof(ExceptionEntry) == 168);

// The AMD64 register context.
struct Context {
    uint64_t home[6];
    uint32_t flags;
    uint32_t mxcsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t debug[6];
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t floatSave[512];  // the FXSAVE layout, as the kernel keeps it
    uint8_t vector[416];
    uint64_t vectorControl, debugControl, lastBranchTo, lastBranchFrom, lastExceptionTo, lastExceptionFrom;
};
// This structure lies outside the packed region because its fields already fall on their natural
// boundaries: 0x78 bytes come before rax, and 17 eight-byte registers take it to 0x100, where the
// floating-point area begins.
static_assert(sizeof(Context) == 0x4d0 && offsetof(Context, rax) == 0x78 &&
              offsetof(Context, floatSave) == 0x100);
constexpr uint32_t kContextAmd64 = 0x100000;
constexpr uint32_t kContextAll = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;  // control, integer, segments, float

struct ThreadRecord {
    uint32_t id;
    // True from a successful seize until the thread is detached or found to have ended. The
    // crashing thread's record keeps it false, since that thread is never traced.
    bool attached;
    bool stopped;
    // Meaningful only while stopped is true; LetGo reads from it which signal, if any, the thread
    // is still owed.
    int stopStatus;
    Context context;
    // Both ends are 0 when no stack was found, which makes the range empty for AddPointedMemory
    // and StackLocation alike.
    uint64_t stackStart;
    uint64_t stackEnd;
    Location contextLocation;
};

struct Range {
    uint64_t start;
    uint64_t end;
    // The file offset of the range's bytes. It stays 0 until WriteDump has merged the ranges and
    // writes each one.
    uint32_t rva;
};

// What the crashing thread hands the helper, and the helper's answer.
struct Job {
    int pid;
    uint32_t crashingThread;
    const CrashEvent* event;
    int fd;
    const char* userText;
    size_t userTextSize;
    // Holds the helper back until the crashing thread has named it as a permitted tracer. Both
    // ends are -1 when the pipe could not be made.
    int goPipe[2];
    // False when the crashing thread writes the dump itself. Gather then seizes nobody and lists
    // every other thread as lacking, with cloneError as the reason.
    bool stopThreads;
    int cloneError;
    MinidumpResult* result;
};

// Everything the dump needs, reserved at set-up.
struct Reserved {
    // The memory map's text alone is four times the helper's whole stack, so these buffers cannot
    // be locals. The text is used three times: for the mappings, for the modules and as a stream
    // of its own.
    char maps[kMapsSize];
    size_t mapsSize;
    char status[kStatusSize];
    size_t statusSize;
    maps::Mapping mappings[kMaxMappings];
    int mappingCount;
    ThreadRecord threads[kMaxDumpThreads];
    int threadCount;
    uint32_t tasks[kMaxDumpThreads * 2];
    Range ranges[kMaxRanges];
    int rangeCount;
    maps::Module modules[kMaxModules];
    ModuleEntry moduleEntries[kMaxModules];
    int moduleCount;
    // Shared by every PutString call: a string has to be written out before the next one is
    // converted.
    uint16_t units[kMaxStringUnits + 1];
    uint64_t words[kPage / 8];
    int pointerCount;
    Job job;
};

// Null until PrepareMinidump has succeeded; WriteMinidump takes that as the sign that the helper's
// stack exists too.
Reserved* s_reserved = nullptr;
uint8_t* s_helperStackTop = nullptr;
SystemInfo s_systemInfo;
char s_kernelText[512];

// Every system call here carries its error in its result: the helper shares the crashing thread's errno.
long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return RawSyscall(number, a, b, c, d, e);
}

// ms must stay below 1000, because the whole time goes into the nanosecond field, which the kernel
// refuses from 1000000000 up.
void SleepMs(long ms) {
    struct timespec t = {0, ms * 1000000L};
    Sys(SYS_nanosleep, reinterpret_cast<long>(&t), 0);
}

// Reads the monotonic clock, so setting the system time neither shortens nor stretches a deadline.
int64_t NowMs() {
    struct timespec now = {};
    Sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- the file -------------------------------------------------------------------------------------

struct Writer {
    int fd;
    uint64_t offset = 0;
    bool failed = false;

    // Goes on after short writes and interrupted calls until everything is out. A result of 0
    // counts as failure, since retrying it could loop for ever. Once failed is set, later writes
    // do nothing, so callers need not check each step and WriteDump looks at the flag once at the
    // end.
    void Raw(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0 && !failed) {
            const long n = Sys(SYS_write, fd, reinterpret_cast<long>(p), static_cast<long>(size));
            if (n == -EINTR) continue;
            if (n <= 0) {
                failed = true;
                return;
            }
            p += n;
            size -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
    }
    void Zeros(size_t size) {
        static const char kZeros[kPage] = {};
        while (size > 0 && !failed) {
            const size_t n = size < sizeof kZeros ? size : sizeof kZeros;
            Raw(kZeros, n);
            size -= n;
        }
    }
    // Pads to the next multiple of 8: at offset 13 it writes 3 zeros. The outer remainder turns
    // the 8 that an aligned offset would give into 0.
    void Align() { Zeros(static_cast<size_t>((8 - offset % 8) % 8)); }
    // The location is taken after the padding and before the data, so that it points at the first
    // byte of the data.
    Location Put(const void* data, size_t size) {
        Align();
        const Location at = {static_cast<uint32_t>(size), static_cast<uint32_t>(offset)};
        Raw(data, size);
        return at;
    }
    // Memory of this address space, straight from where it lies; what cannot be read is written as zeros,
    // so that the file's layout holds.
    void Memory(uint64_t address, uint64_t size) {
        while (size > 0 && !failed) {
            // Each write ends at a page boundary, so an unreadable page costs only its own bytes.
            // For address 0x1ff0 and size 0x20 there are two writes of 0x10, and the second can
            // fail while the first is kept.
            const uint64_t toPage = kPage - address % kPage;
            const uint64_t chunk = size < toPage ? size : toPage;
            long n;
            do {
                // The kernel reads the memory on the helper's behalf: an address that cannot be
                // read gives -EFAULT here, where copying it in this code would raise a signal. A
                // short write just moves address on, and the next round tries the rest.
                n = Sys(SYS_write, fd, static_cast<long>(address), static_cast<long>(chunk));
            } while (n == -EINTR);
            const uint64_t done = n > 0 ? static_cast<uint64_t>(n) : 0;
            offset += done;
            if (done < chunk && n <= 0) {
                if (n != -EFAULT) {
                    failed = true;
                    return;
                }
                Zeros(static_cast<size_t>(chunk));
                address += chunk;
                size -= chunk;
                continue;
            }
            address += done;
            size -= done;
        }
    }
    // Describes everything written from start up to now, for lists that are put together from
    // several Raw calls.
    Location Since(uint64_t start) const {
        return {static_cast<uint32_t>(offset - start), static_cast<uint32_t>(start)};
    }
};

// A MINIDUMP_STRING: its byte length, the UTF-16 text and a NUL unit. Invalid UTF-8 becomes U+FFFD.
uint32_t PutString(Writer* w, const char* text, size_t length) {
    uint16_t* units = s_reserved->units;
    size_t n = 0;
    // Keeps room for a surrogate pair and the NUL unit, whatever the next character is; longer
    // text is cut here.
    for (size_t i = 0; i < length && n + 2 < kMaxStringUnits;) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0xfffd;
        size_t used = 1;
        // The length that the lead byte announces: 0xe2 shifted right by 4 is 14, so three bytes.
        // Stray continuation bytes and bytes from 0xf8 up give 0 and end as a single U+FFFD.
        const size_t need = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (need == 1) {
            cp = c;
        } else if (need && i + need <= length) {
            // The mask keeps the lead byte's payload bits. For e2 82 ac, 0x7f >> 3 leaves 2, then
            // come 0x82 and 0x20ac, the euro sign.
            uint32_t value = c & (0x7f >> need);
            bool ok = true;
            for (size_t k = 1; k < need && ok; ++k) {
                const uint8_t next = static_cast<uint8_t>(text[i + k]);
                ok = (next & 0xc0) == 0x80;
                value = value << 6 | (next & 0x3f);
            }
            // The smallest value that needs each length, which rejects overlong forms. c0 af would
            // decode to 0x2f, below 0x80, so it is refused; only one byte is consumed, and af then
            // becomes a second U+FFFD.
            static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && value >= kLeast[need] && value <= 0x10ffff && (value < 0xd800 || value > 0xdfff)) {
                cp = value;
                used = need;
            }
        }
        // Characters above U+FFFF take two units. U+1F600 leaves 0xf600 after the subtraction,
        // which gives 0xd83d and 0xde00.
        if (cp >= 0x10000) {
            units[n++] = static_cast<uint16_t>(0xd800 + ((cp - 0x10000) >> 10));
            units[n++] = static_cast<uint16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            units[n++] = static_cast<uint16_t>(cp);
        }
        i += used;
    }
    units[n] = 0;
    // The stored length leaves out the NUL unit, though the NUL is written: two letters store 4
    // and write 6 bytes of text.
    const uint32_t bytes = static_cast<uint32_t>(n * 2);
    w->Align();
    const uint32_t rva = static_cast<uint32_t>(w->offset);
    w->Raw(&bytes, sizeof bytes);
    w->Raw(units, n * 2 + 2);
    return rva;
}

// ---- what the helper gathers ----------------------------------------------------------------------

// The mappings come in the memory map's order, ascending and disjoint: a binary search finds the one
// that holds address (every stack word of every thread is looked up).
const maps::Mapping* MappingAt(uint64_t address) {
    const Reserved& r = *s_reserved;
    int low = 0;
    int high = r.mappingCount;  // the first mapping that starts above address lies in [low, high]
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (r.mappings[middle].start <= address)
            low = middle + 1;
        else
            high = middle;
    }
    // The candidate is the last mapping that starts at or below address, and its end still has to
    // be checked. With mappings 0x1000-0x2000 and 0x3000-0x4000, address 0x2800 picks the first
    // and is rejected as lying in the gap.
    if (low == 0) return nullptr;
    const maps::Mapping& m = r.mappings[low - 1];
    return address < m.end ? &m : nullptr;
}

// Drops empty ranges, such as the one a missing stack would give. Overlaps and duplicates are
// welcome, as MergeRanges joins them later.
void AddRange(uint64_t start, uint64_t end) {
    Reserved& r = *s_reserved;
    if (end > start && r.rangeCount < kMaxRanges) r.ranges[r.rangeCount++] = {start, end, 0};
}

// The memory around value, when it points into readable memory.
void AddAround(uint64_t value) {
    const maps::Mapping* m = MappingAt(value);
    if (!m || !m->readable) return;
    // Clipped to the mapping, comparing distances so that nothing wraps below zero. For 0x7010 in
    // a mapping 0x7000-0x8000, the start is 0x7000 and the end 0x7050.
    const uint64_t start = value - m->start > kAroundRegister ? value - kAroundRegister : m->start;
    const uint64_t end = m->end - value > kAroundRegister ? value + kAroundRegister : m->end;
    AddRange(start, end);
}

// The nearest stack above address: readable and writable memory of no file (a thread's stack, the
// process's [stack], an alternate signal stack), not far above.
const maps::Mapping* StackAbove(uint64_t address) {
    const Reserved& r = *s_reserved;
    for (int i = 0; i < r.mappingCount; ++i) {
        const maps::Mapping& m = r.mappings[i];
        if (m.start <= address) continue;
        // Mappings ascend, so once one starts too far above, all later ones do too. Nearer ones
        // that are no stack, such as an inaccessible guard, are passed over.
        if (m.start - address > kMaxBelowStack) return nullptr;
        const bool ofNoFile = m.pathLength == 0 || m.path[0] == '[';
        if (m.readable && m.writable && ofNoFile) return &m;
    }
    return nullptr;
}

// The stack bytes from just below the stack pointer. A stack that overflowed has its pointer in the
// guard below it: then the lowest bytes of the stack above, where the deepest frames lie.
void FindStack(ThreadRecord* t) {
    t->stackStart = t->stackEnd = 0;
    const uint64_t sp = t->context.rsp;
    const maps::Mapping* m = MappingAt(sp);
    if (m && m->readable) {
        // Starts 128 bytes below the stack pointer but never below the mapping. With sp at 0x51080
        // in a mapping from 0x50000, the range starts at 0x51000 and ends at 0x61000, or sooner if
        // the mapping does.
        t->stackStart = sp - m->start > kRedZone ? sp - kRedZone : m->start;
    } else {
        m = StackAbove(sp);
        if (!m) return;
        t->stackStart = m->start;
    }
    t->stackEnd = m->end - t->stackStart > kStackBytes ? t->stackStart + kStackBytes : m->end;
    AddRange(t->stackStart, t->stackEnd);
}

// The memory around what the words of a thread's stack point to in memory of the process's data (not
// code, not the stack itself), a bounded number of them, nearest the stack pointer first.
void AddPointedMemory(const ThreadRecord& t) {
    Reserved& r = *s_reserved;
    int found = 0;
    // Goes through the stack in page-sized steps counted from stackStart, which need not lie on a
    // page boundary. A step that cannot be read is skipped and the search goes on behind it.
    for (uint64_t at = t.stackStart; at < t.stackEnd && found < kPointersPerThread; at += kPage) {
        const uint64_t size = t.stackEnd - at < kPage ? t.stackEnd - at : kPage;
        if (!ReadMemory(at, r.words, size)) continue;
        for (uint64_t i = 0; i < size / 8 && found < kPointersPerThread; ++i) {
            const uint64_t value = r.words[i];
            // Pointers into the saved part of the stack need no range of their own, since
            // FindStack has already added those bytes. Skipped before the count, they use up none
            // of the thread's share.
            if (value >= t.stackStart && value < t.stackEnd) continue;
            const maps::Mapping* m = MappingAt(value);
            if (!m || !m->readable || !m->writable || m->executable) continue;
            // The limit for the whole dump counts pointers, not distinct places: the same value
            // found twice counts twice, and the merge later leaves one copy.
            if (r.pointerCount >= kMaxPointers) return;
            ++r.pointerCount;
            ++found;
            const uint64_t start = value - m->start > kAroundPointer ? value - kAroundPointer : m->start;
            const uint64_t end = m->end - value > kAroundPointer ? value + kAroundPointer : m->end;
            AddRange(start, end);
        }
    }
}

// Registers that hold plain numbers or null mostly fall in no mapping and add nothing. The
// instruction pointer is among the values, so the code around each thread's position gets into the
// dump as well.
void AddRegisterMemory(const Context& c) {
    const uint64_t values[kRegistersPerThread] = {c.rax, c.rbx, c.rcx, c.rdx, c.rsi, c.rdi,
                                                  c.rbp, c.rsp, c.r8,  c.r9,  c.r10, c.r11,
                                                  c.r12, c.r13, c.r14, c.r15, c.rip};
    for (uint64_t value : values) AddAround(value);
}

// The crashing thread is running the handler, so its present registers are of no use; those of the
// moment of the signal are in the context that the kernel saved. On other processors than x86-64
// the context stays all zeros, flags included.
void ContextFromSignal(const CrashEvent* event, Context* c) {
    std::memset(c, 0, sizeof *c);
#if defined(__x86_64__)
    const ucontext_t* uc = static_cast<const ucontext_t*>(event->m_context);
    const greg_t* g = uc->uc_mcontext.gregs;
    c->flags = kContextAll;
    c->rax = static_cast<uint64_t>(g[REG_RAX]);
    c->rbx = static_cast<uint64_t>(g[REG_RBX]);
    c->rcx = static_cast<uint64_t>(g[REG_RCX]);
    c->rdx = static_cast<uint64_t>(g[REG_RDX]);
    c->rsi = static_cast<uint64_t>(g[REG_RSI]);
    c->rdi = static_cast<uint64_t>(g[REG_RDI]);
    c->rbp = static_cast<uint64_t>(g[REG_RBP]);
    c->rsp = static_cast<uint64_t>(g[REG_RSP]);
    c->r8 = static_cast<uint64_t>(g[REG_R8]);
    c->r9 = static_cast<uint64_t>(g[REG_R9]);
    c->r10 = static_cast<uint64_t>(g[REG_R10]);
    c->r11 = static_cast<uint64_t>(g[REG_R11]);
    c->r12 = static_cast<uint64_t>(g[REG_R12]);
    c->r13 = static_cast<uint64_t>(g[REG_R13]);
    c->r14 = static_cast<uint64_t>(g[REG_R14]);
    c->r15 = static_cast<uint64_t>(g[REG_R15]);
    c->rip = static_cast<uint64_t>(g[REG_RIP]);
    c->eflags = static_cast<uint32_t>(g[REG_EFL]);
    // The kernel packs these selectors into one word, 16 bits each, with cs lowest, then gs, then
    // fs. ds, es and ss stay zero in this context, unlike in the one from ContextFromTrace.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    c->cs = static_cast<uint16_t>(segments);
    c->gs = static_cast<uint16_t>(segments >> 16);
    c->fs = static_cast<uint16_t>(segments >> 32);
    // The pointer can be null when no floating-point state was saved; the area then keeps the
    // zeros from the memset.
    if (uc->uc_mcontext.fpregs) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof c->floatSave);
        std::memcpy(c->floatSave, uc->uc_mcontext.fpregs, sizeof c->floatSave);
        c->mxcsr = uc->uc_mcontext.fpregs->mxcsr;
    }
#else
    (void)event;
#endif
}

#if defined(__x86_64__)
void ContextFromTrace(const user_regs_struct& g, const user_fpregs_struct& fp, Context* c) {
    std::memset(c, 0, sizeof *c);
    c->flags = kContextAll;
    c->rax = g.rax;
    c->rbx = g.rbx;
    c->rcx = g.rcx;
    c->rdx = g.rdx;
    c->rsi = g.rsi;
    c->rdi = g.rdi;
    c->rbp = g.rbp;
    c->rsp = g.rsp;
    c->r8 = g.r8;
    c->r9 = g.r9;
    c->r10 = g.r10;
    c->r11 = g.r11;
    c->r12 = g.r12;
    c->r13 = g.r13;
    c->r14 = g.r14;
    c->r15 = g.r15;
    c->rip = g.rip;
    c->eflags = static_cast<uint32_t>(g.eflags);
    c->cs = static_cast<uint16_t>(g.cs);
    c->ds = static_cast<uint16_t>(g.ds);
    c->es = static_cast<uint16_t>(g.es);
    c->fs = static_cast<uint16_t>(g.fs);
    c->gs = static_cast<uint16_t>(g.gs);
    c->ss = static_cast<uint16_t>(g.ss);
    static_assert(sizeof fp == sizeof c->floatSave);
    std::memcpy(c->floatSave, &fp, sizeof c->floatSave);
    c->mxcsr = fp.mxcsr;
}
#endif

// Counts every thread left out, even when the list is full, so m_lackingCount may exceed the
// number of ids listed. Of the errors, the first one is kept.
void Lacks(uint32_t id, int error) {
    MinidumpResult* result = s_reserved->job.result;
    if (result->m_lackingCount < kMaxLackingListed) result->m_lacking[result->m_lackingCount] = id;
    ++result->m_lackingCount;
    if (!result->m_lackingError) result->m_lackingError = error;
}

// Asks the thread to stop; false when it cannot be traced (noted as lacking unless it is gone).
bool SeizeThread(uint32_t id, ThreadRecord* t) {
    t->id = id;
    t->attached = false;
    t->stopped = false;
    // Seizing does not stop the thread by itself, unlike PTRACE_ATTACH, which sends a SIGSTOP; the
    // stop comes from the interrupt below and is collected in WaitForStops.
    const long seized = Sys(SYS_ptrace, PTRACE_SEIZE, id, 0, 0);
    if (seized != 0) {
        if (seized != -ESRCH) Lacks(id, static_cast<int>(-seized));
        return false;
    }
    t->attached = true;
    Sys(SYS_ptrace, PTRACE_INTERRUPT, id, 0, 0);
    return true;
}

// Waits for the seized threads (from index first on) to stop, all of them within one time limit: a
// stopped one gets its stop status, one that ended or cannot be waited for is no longer attached.
void WaitForStops(int first) {
    Reserved& r = *s_reserved;
    const int64_t deadline = NowMs() + kStopWaitMs;
    for (;;) {
        int waiting = 0;
        for (int i = first; i < r.threadCount; ++i) {
            ThreadRecord& t = r.threads[i];
            if (!t.attached || t.stopped) continue;
            int status = 0;
            // WNOHANG gives 0 for a thread that has not stopped yet, so one slow thread does not
            // keep the others from being collected. __WALL is needed because threads are clone
            // children that do not report by SIGCHLD, which a plain wait passes over.
            const long got = Sys(SYS_wait4, t.id, reinterpret_cast<long>(&status), __WALL | WNOHANG, 0);
            if (got == static_cast<long>(t.id)) {
                if (WIFSTOPPED(status)) {
                    t.stopped = true;
                    t.stopStatus = status;
                } else {
                    t.attached = false;  // it ended meanwhile
                }
            } else if (got < 0 && got != -EINTR) {
                t.attached = false;
            } else {
                ++waiting;
            }
        }
        // The threads are polled about once a millisecond. When the time is up, those still
        // running keep attached without stopped, by which Gather tells a timeout from a thread
        // that has ended.
        if (waiting == 0 || NowMs() >= deadline) return;
        SleepMs(1);
    }
}

// The registers of a stopped thread; false, noted as lacking, when they cannot be read.
bool ReadRegisters(ThreadRecord* t) {
#if defined(__x86_64__)
    user_regs_struct regs;
    user_fpregs_struct fp;
    // The call that reads the floating-point registers goes unchecked: if it fails these zeros
    // stand, and the thread stays in the dump with its general registers.
    std::memset(&fp, 0, sizeof fp);
    const long got = Sys(SYS_ptrace, PTRACE_GETREGS, t->id, 0, reinterpret_cast<long>(&regs));
    if (got != 0) {
        Lacks(t->id, static_cast<int>(-got));
        return false;
    }
    Sys(SYS_ptrace, PTRACE_GETFPREGS, t->id, 0, reinterpret_cast<long>(&fp));
    ContextFromTrace(regs, fp, &t->context);
#else
    std::memset(&t->context, 0, sizeof t->context);
#endif
    return true;
}

// Does nothing for a thread that is not attached, such as the crashing one or one let go before,
// so LetThreadsGo can run over all records.
void LetGo(ThreadRecord* t) {
    if (!t->attached) return;
    // A signal that arrived meanwhile is handed back; the stop that was asked for is not.
    const int status = t->stopped ? t->stopStatus : 0;
    // A requested stop carries an event number above bit 15 and resumes the thread with signal 0.
    // A stop on the way to delivering signal 10 has status 0x0a7f, with nothing above bit 15, so
    // 10 is passed on; without that the process would lose the signal.
    const long signal =
        WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != SIGSTOP ? WSTOPSIG(status) : 0;
    Sys(SYS_ptrace, PTRACE_DETACH, t->id, 0, signal);
    t->attached = false;
}

void LetThreadsGo() {
    Reserved& r = *s_reserved;
    for (int i = 0; i < r.threadCount; ++i) LetGo(&r.threads[i]);
}

void Gather(Job* job) {
    Reserved& r = *s_reserved;
    char path[64];
    maps::ProcPath(path, job->pid, "maps");
    r.mapsSize = maps::ReadFileInto(path, r.maps, sizeof r.maps);
    maps::ProcPath(path, job->pid, "status");
    r.statusSize = maps::ReadFileInto(path, r.status, sizeof r.status);
    r.mappingCount = 0;
    const char* cursor = r.maps;
    while (r.mappingCount < kMaxMappings &&
           maps::NextMapping(&cursor, r.maps + r.mapsSize, &r.mappings[r.mappingCount]))
        ++r.mappingCount;

    r.threadCount = 0;
    r.rangeCount = 0;
    r.pointerCount = 0;
    // The crashing thread takes index 0 and keeps it: WriteDump reads the exception's context from
    // there, and both the waiting and the sorting out below start at 1.
    ThreadRecord& crashing = r.threads[r.threadCount++];
    crashing.id = job->crashingThread;
    crashing.attached = false;
    crashing.stopped = false;
    ContextFromSignal(job->event, &crashing.context);

    // Every thread is asked to stop first and then waited for: a thread that does not stop costs the
    // time limit once, not once for each.
    const int count = maps::ListTasks(job->pid, r.tasks, kMaxDumpThreads * 2);
    for (int i = 0; i < count; ++i) {
        const uint32_t id = r.tasks[i];
        if (id == job->crashingThread) continue;
        if (!job->stopThreads) {
            Lacks(id, job->cloneError);
            continue;
        }
        if (r.threadCount >= kMaxDumpThreads) {
            Lacks(id, E2BIG);
            continue;
        }
        // The slot is used up only when the seize succeeds; otherwise the next thread overwrites
        // it.
        if (SeizeThread(id, &r.threads[r.threadCount])) ++r.threadCount;
    }
    WaitForStops(1);
    // Closes the gaps in the array: if thread 1 of 0, 1 and 2 is dropped, thread 2 moves to slot 1
    // and the count becomes 2. A thread that ended while being waited for is dropped without being
    // listed as lacking.
    int kept = 1;
    for (int i = 1; i < r.threadCount; ++i) {
        ThreadRecord& t = r.threads[i];
        if (t.attached && !t.stopped) Lacks(t.id, ETIMEDOUT);
        if (!t.stopped || !ReadRegisters(&t)) {
            // Seized but not stopped, or its registers unread: let go now and left out.
            LetGo(&t);
            continue;
        }
        r.threads[kept++] = t;
    }
    r.threadCount = kept;
    for (int i = 0; i < r.threadCount; ++i) {
        FindStack(&r.threads[i]);
        AddRegisterMemory(r.threads[i].context);
    }
    for (int i = 0; i < r.threadCount; ++i) AddPointedMemory(r.threads[i]);
}

// Sorts the ranges by their start and joins those that overlap: both are readable, so the whole is.
void MergeRanges() {
    Reserved& r = *s_reserved;
    Range* a = r.ranges;
    const int n = r.rangeCount;
    // Heap sort with the largest start on top. It works inside the array and without recursion, so
    // it needs no memory beyond what is reserved, and its time stays bounded even when thousands
    // of ranges come in bad order.
    auto sift = [a](int root, int size) {
        for (;;) {
            int child = 2 * root + 1;
            if (child >= size) return;
            if (child + 1 < size && a[child + 1].start > a[child].start) ++child;
            if (a[root].start >= a[child].start) return;
            const Range t = a[root];
            a[root] = a[child];
            a[child] = t;
            root = child;
        }
    };
    for (int i = n / 2 - 1; i >= 0; --i) sift(i, n);
    for (int end = n - 1; end > 0; --end) {
        const Range t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift(0, end);
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        // Only real overlaps are joined: 100-200 and 150-250 become 100-250, while 100-200 and
        // 200-300 stay two ranges. The end moves only upwards, since a range may lie wholly inside
        // the one before.
        if (kept > 0 && a[i].start < a[kept - 1].end) {
            if (a[i].end > a[kept - 1].end) a[kept - 1].end = a[i].end;
        } else {
            a[kept++] = a[i];
        }
    }
    r.rangeCount = kept;
}

// After merging, a stack may be just a part of a larger range. A stack 0x1800-0x2800 in a range
// that starts at 0x1000 and was written at offset 500 has its bytes at 500 + 0x800 = 2548. A
// thread without a stack gets size 0.
Location StackLocation(uint64_t start, uint64_t end) {
    const Reserved& r = *s_reserved;
    for (int i = 0; i < r.rangeCount; ++i) {
        if (start >= r.ranges[i].start && end <= r.ranges[i].end)
            return {static_cast<uint32_t>(end - start),
                    static_cast<uint32_t>(r.ranges[i].rva + (start - r.ranges[i].start))};
    }
    return {0, 0};
}

// Copies the module into the reserved array, because WriteDump writes names and build ids in a
// later pass. Modules beyond kMaxModules are left out.
bool CollectModule(const maps::Module& module, void*) {
    Reserved& r = *s_reserved;
    if (r.moduleCount >= kMaxModules) return false;
    r.modules[r.moduleCount++] = module;
    return true;
}

void WriteDump(Job* job) {
    Reserved& r = *s_reserved;
    const CrashEvent* event = job->event;
    Writer w{job->fd};
    Directory directory[kStreamCount];
    int streams = 0;
    // Holds the place of the header and directory, 32 + 8 * 12 = 128 bytes, until the streams'
    // offsets are known.
    w.Zeros(sizeof(Header) + sizeof directory);

    SystemInfo system = s_systemInfo;
    // Anything that refers to other data by offset is written after that data: the text before the
    // system record here, and contexts and memory before the thread list below.
    system.csdVersionRva = PutString(&w, s_kernelText, std::strlen(s_kernelText));
    directory[streams++] = {STREAM_SYSTEM_INFO, w.Put(&system, sizeof system)};

    for (int i = 0; i < r.threadCount; ++i)
        r.threads[i].contextLocation = w.Put(&r.threads[i].context, sizeof r.threads[i].context);

    MergeRanges();
    for (int i = 0; i < r.rangeCount; ++i) {
        w.Align();
        r.ranges[i].rva = static_cast<uint32_t>(w.offset);
        w.Memory(r.ranges[i].start, r.ranges[i].end - r.ranges[i].start);
    }

    w.Align();
    uint64_t start = w.offset;
    const uint32_t threadCount = static_cast<uint32_t>(r.threadCount);
    // Count and entries go out through Raw, not Put, because readers expect the first entry right
    // behind the 4-byte count and Put could slip padding in between.
    w.Raw(&threadCount, sizeof threadCount);
    for (int i = 0; i < r.threadCount; ++i) {
        const ThreadRecord& t = r.threads[i];
        ThreadEntry entry = {};
        entry.id = t.id;
        entry.stack.start = t.stackStart;
        entry.stack.memory = StackLocation(t.stackStart, t.stackEnd);
        entry.context = t.contextLocation;
        w.Raw(&entry, sizeof entry);
    }
    directory[streams++] = {STREAM_THREAD_LIST, w.Since(start)};

    w.Align();
    start = w.offset;
    const uint32_t rangeCount = static_cast<uint32_t>(r.rangeCount);
    w.Raw(&rangeCount, sizeof rangeCount);
    for (int i = 0; i < r.rangeCount; ++i) {
        const MemoryDescriptor d = {
            r.ranges[i].start, {static_cast<uint32_t>(r.ranges[i].end - r.ranges[i].start), r.ranges[i].rva}};
        w.Raw(&d, sizeof d);
    }
    directory[streams++] = {STREAM_MEMORY_LIST, w.Since(start)};

    r.moduleCount = 0;
    maps::ForEachModule(r.maps, r.mapsSize, ReadMemory, CollectModule, nullptr);
    // Names and build-id records are written while the entries are still being filled in, so the
    // entries are collected here and written in one piece afterwards.
    ModuleEntry* entries = r.moduleEntries;
    for (int i = 0; i < r.moduleCount; ++i) {
        const maps::Module& m = r.modules[i];
        ModuleEntry& entry = entries[i];
        std::memset(&entry, 0, sizeof entry);
        entry.base = m.base;
        entry.size = static_cast<uint32_t>(m.size);
        entry.nameRva = PutString(&w, m.path, m.pathLength);
        // The record is the 4-byte signature followed by the id, so a 20-byte id gives 24 bytes. A
        // module without one keeps an empty location.
        if (m.buildIdSize) {
            w.Align();
            const uint64_t at = w.offset;
            w.Raw(&kCodeViewElf, sizeof kCodeViewElf);
            w.Raw(m.buildId, m.buildIdSize);
            entry.codeView = w.Since(at);
        }
    }
    w.Align();
    start = w.offset;
    const uint32_t moduleCount = static_cast<uint32_t>(r.moduleCount);
    w.Raw(&moduleCount, sizeof moduleCount);
    w.Raw(entries, sizeof(ModuleEntry) * static_cast<size_t>(r.moduleCount));
    directory[streams++] = {STREAM_MODULE_LIST, w.Since(start)};

    ExceptionEntry exception = {};
    exception.threadId = job->crashingThread;
    exception.code = static_cast<uint32_t>(event->m_signal);
    exception.flags = static_cast<uint32_t>(event->m_signalCode);
    // Where the fault was for the signals that have one; where the thread stood for the others.
    const bool faults = event->m_signal == SIGSEGV || event->m_signal == SIGBUS ||
                        event->m_signal == SIGILL || event->m_signal == SIGFPE || event->m_signal == SIGTRAP;
    exception.address = faults ? event->m_accessAddress : event->m_address;
    exception.context = r.threads[0].contextLocation;
    directory[streams++] = {STREAM_EXCEPTION, w.Put(&exception, sizeof exception)};

    directory[streams++] = {STREAM_REPORT_TEXT, w.Put(job->userText, job->userTextSize)};
    directory[streams++] = {STREAM_LINUX_MAPS, w.Put(r.maps, r.mapsSize)};
    directory[streams++] = {STREAM_LINUX_PROC_STATUS, w.Put(r.status, r.statusSize)};

    struct timespec now = {};
    Sys(SYS_clock_gettime, CLOCK_REALTIME, reinterpret_cast<long>(&now));
    const Header header = {kSignature,
                           kVersion,
                           static_cast<uint32_t>(streams),
                           sizeof(Header),
                           0,
                           static_cast<uint32_t>(now.tv_sec),
                           kWithIndirectlyReferencedMemory};
    // Back to the start to fill in the space reserved there. The writer's offset is not turned
    // back with it, so from here on only Raw may be used: Align and Put would work from the wrong
    // position.
    if (Sys(SYS_lseek, job->fd, 0, SEEK_SET) != 0) w.failed = true;
    w.Raw(&header, sizeof header);
    w.Raw(directory, sizeof(Directory) * static_cast<size_t>(streams));
    job->result->m_threads = r.threadCount;
    job->result->m_written = !w.failed;
}

// The threads stay stopped until the dump is written, because WriteDump reads stacks and data
// straight from live memory. Let go earlier, they could change or unmap what their saved registers
// refer to.
void RunHelper(Job* job) {
    Gather(job);
    WriteDump(job);
    LetThreadsGo();
}

int HelperMain(void* argument) {
    Job* job = static_cast<Job*>(argument);
    // A fault here ends the helper, not a second report: the handlers were copied from the process.
    struct KernelAction {
        void* handler;
        unsigned long flags;
        void* restorer;
        uint64_t mask;
    } fallback = {};
    // A zeroed action means the default handling. The helper was cloned without sharing the
    // handler table, so the process keeps its own handlers. The raw call takes the kernel's
    // structure, with an 8-byte mask, not the C library's sigaction.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP})
        Sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&fallback), 0, sizeof(uint64_t));
    char go = 0;
    while (Sys(SYS_read, job->goPipe[0], reinterpret_cast<long>(&go), 1) == -EINTR) {
    }
    RunHelper(job);
    return 0;
}

// Runs at set-up, so that nothing of this has to be asked while the process is crashing.
void ReadSystemDescription() {
    std::memset(&s_systemInfo, 0, sizeof s_systemInfo);
    s_systemInfo.platformId = kPlatformLinux;
    s_systemInfo.architecture = kArchitectureUnknown;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    s_systemInfo.processors = static_cast<uint8_t>(processors > 255 ? 255 : processors > 0 ? processors : 1);
#if defined(__x86_64__)
    s_systemInfo.architecture = kArchitectureAmd64;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // The order ebx, edx, ecx is the one in which the processor's twelve-letter vendor name
        // reads correctly.
        s_systemInfo.vendor[0] = ebx;
        s_systemInfo.vendor[1] = edx;
        s_systemInfo.vendor[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        s_systemInfo.version = eax;
        s_systemInfo.features = edx;
        // Puts the extended family and model fields together with the base ones. For eax
        // 0x000906ea the family is 6, the model 0xe + (9 << 4) = 0x9e and the stepping 0xa, which
        // gives level 6 and revision 0x9e0a.
        unsigned family = (eax >> 8) & 0xf;
        unsigned model = (eax >> 4) & 0xf;
        if (family == 0xf) family += (eax >> 20) & 0xff;
        if (family >= 6) model += ((eax >> 16) & 0xf) << 4;
        s_systemInfo.level = static_cast<uint16_t>(family);
        s_systemInfo.revision = static_cast<uint16_t>(model << 8 | (eax & 0xf));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) s_systemInfo.amdFeatures = edx;
#endif
    struct utsname name;
    if (uname(&name) != 0) return;
    const char* release = name.release;
    uint32_t numbers[3] = {0, 0, 0};
    // Takes up to three numbers and ends at the first part that does not begin with a digit:
    // "5.15.0-91-generic" gives 5, 15 and 0, and "6.1-rc2" gives 6, 1 and 0.
    for (int i = 0; i < 3 && *release >= '0' && *release <= '9'; ++i) {
        while (*release >= '0' && *release <= '9')
            numbers[i] = numbers[i] * 10 + static_cast<uint32_t>(*release++ - '0');
        if (*release == '.') ++release;
    }
    s_systemInfo.major = numbers[0];
    s_systemInfo.minor = numbers[1];
    s_systemInfo.build = numbers[2];
    size_t at = 0;
    const char* const parts[] = {name.sysname, " ", name.release, " ", name.version, " ", name.machine};
    for (const char* part : parts) {
        for (const char* p = part; *p && at + 1 < sizeof s_kernelText; ++p) s_kernelText[at++] = *p;
    }
    s_kernelText[at] = 0;
}

}  // namespace

// Calling it again after success changes nothing. After a failure nothing stays mapped, so it may
// be tried anew.
bool PrepareMinidump() {
    if (s_reserved) return true;
    ReadSystemDescription();
    void* reserved =
        mmap(nullptr, sizeof(Reserved), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return false;
    // The helper's stack, with a guard page below it.
    void* stack =
        mmap(nullptr, kHelperStackSize + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        munmap(reserved, sizeof(Reserved));
        return false;
    }
    mprotect(stack, kPage, PROT_NONE);
    // clone takes the high end of the stack, since stacks grow downwards on the usual processors;
    // the guard page is at the low end.
    s_helperStackTop = static_cast<uint8_t*>(stack) + kHelperStackSize + kPage;
    // Set last, so that a non-null s_reserved means both mappings are in place.
    s_reserved = static_cast<Reserved*>(reserved);
    return true;
}

// Returns true only when a complete dump stands under name in directory. The calling thread waits
// for the helper, so event, userText and result have to stay valid only until the return.
bool WriteMinidump(int directory, const char* name, const CrashEvent* event, const char* userText,
                   size_t userTextSize, MinidumpResult* result) {
    *result = MinidumpResult();
    if (!s_reserved || !event || !event->m_context) return false;
    // O_EXCL makes an existing file of that name a failure instead of overwriting it, and so the
    // removal at the end can only hit a file created here.
    const int fd = static_cast<int>(Sys(SYS_openat, directory, reinterpret_cast<long>(name),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) return false;
    Job& job = s_reserved->job;
    job.pid = static_cast<int>(Sys(SYS_getpid));
    job.crashingThread = event->m_threadId;
    job.event = event;
    job.fd = fd;
    job.userText = userText;
    job.userTextSize = userTextSize;
    job.result = result;
    job.stopThreads = true;
    job.cloneError = 0;
    const long piped = Sys(SYS_pipe2, reinterpret_cast<long>(job.goPipe), O_CLOEXEC);
    if (piped != 0) job.goPipe[0] = job.goPipe[1] = -1;
    long helper = -1;
    // CLONE_VM lets the helper read all memory and write into result directly. Without
    // CLONE_THREAD it is a process of its own, which ptrace requires, and CLONE_UNTRACED keeps a
    // tracer of this process from being forced onto it.
    if (piped == 0) helper = clone(HelperMain, s_helperStackTop, CLONE_VM | CLONE_UNTRACED | SIGCHLD, &job);
    if (helper > 0) {
        // Where the system lets only named processes trace this one, the helper is named.
        Sys(SYS_prctl, PR_SET_PTRACER, helper);
        // Sent only after the prctl call, as the helper's first seize could otherwise be refused.
        const char go = 1;
        Sys(SYS_write, job.goPipe[1], reinterpret_cast<long>(&go), 1);
        int status = 0;
        while (Sys(SYS_wait4, helper, reinterpret_cast<long>(&status), __WALL, 0) == -EINTR) {
        }
        Sys(SYS_prctl, PR_SET_PTRACER, 0);
        // A helper that a signal ended may have stopped anywhere, so whatever it had set in the
        // result does not count.
        if (!WIFEXITED(status)) result->m_written = false;
    } else {
        // No helper (the pipe's error is in its result, clone's in this thread's own errno): this thread
        // writes what it can without stopping the others.
        job.stopThreads = false;
        job.cloneError = piped != 0 ? static_cast<int>(-piped) : errno ? errno : EAGAIN;
        RunHelper(&job);
    }
    for (int end : job.goPipe) {
        if (end >= 0) Sys(SYS_close, end);
    }
    Sys(SYS_close, fd);
    // A dump cut short is no dump: its header may still be zeros.
    if (!result->m_written) Sys(SYS_unlinkat, directory, reinterpret_cast<long>(name), 0);
    return result->m_written;
}

}  // namespace platform::crash
