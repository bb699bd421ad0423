// Thread snapshots, stack capture and symbols for the crash reporter. Stack walks and symbols come from
// the platform layer; what is here is the bookkeeping, which allocates nothing.
#include <atomic>
#include <cstring>
#include <thread>

#include "base/Debug.h"
#include "base/String.h"
#include "base/Thread.h"
#include "platform/crash.h"

namespace Quillmar::Debug {

namespace {

// Slot 0 holds the system's thread start, slot 1 the code it calls for a std::thread, slot 2 the
// same for Thread::Create. The other slots stay zero, which IsThreadStartAddress refuses to match.
constexpr int kThreadStarts = 6;
uint64_t s_threadStarts[kThreadStarts] = {};
std::atomic<bool> s_startsRecorded{false};

std::atomic<bool> s_engineLoaded{false};
std::atomic<bool> s_engineTried{false};

std::atomic<bool> s_useSpin{false};
int s_useCount = 0;
bool s_useInitialised = false;

// Takes s_useSpin by busy waiting; the holder lets go by storing false. A failed exchange writes
// the value it saw into expected, so expected must go back to false each round: left at true, the
// next exchange would swap true for true and let a second thread in.
void Spin() {
    bool expected = false;
    while (!s_useSpin.compare_exchange_weak(expected, true)) expected = false;
}

void ConvertFrames(StackRecord* record, const platform::crash::Frame* frames, int count, uint32_t maxFrames) {
    uint32_t n = 0;
    for (int i = 0; i < count && n < maxFrames && n < kMaxStackFrames; ++i, ++n) {
        StackFrame& f = record->m_frames[n];
        f.m_address = frames[i].m_address;
        f.m_framePointer = frames[i].m_framePointer;
        f.m_stackPointer = frames[i].m_stackPointer;
        f.m_hasParams = false;
        std::memset(f.m_params, 0, sizeof f.m_params);
        f.m_exact = frames[i].m_exact;
    }
    record->m_frameCount = n;
}

// The return address in the start-up code that called the probe: the frame just below the system's
// thread start in the probe's own stack.
uint64_t CallerOfSystemStart() {
    platform::crash::Frame frames[64];
    const int count = platform::crash::WalkStack(nullptr, frames, 64, nullptr);
    // Frames run from the innermost outwards, so the entry before the match is the code that the
    // system start called. The loop begins at 1 because it reads frames[i - 1].
    for (int i = 1; i < count; ++i) {
        if (frames[i].m_address == s_threadStarts[0]) return frames[i - 1].m_address;
    }
    return 0;
}

uint64_t s_probe = 0;

__attribute__((noinline)) void StdThreadProbe() { s_probe = CallerOfSystemStart(); }

__attribute__((noinline)) uint32_t LibraryThreadProbe(void*) {
    s_probe = CallerOfSystemStart();
    return 0;
}

// Returns a pointer into path, not a copy: "/usr/lib/libm.so" gives "libm.so", and a path that
// ends in a separator gives an empty string.
const char* FileNameOf(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
    }
    return name;
}

struct ModuleVisit {
    bool (*visit)(const ModuleRecord&, void*);
    void* context;
    ModuleRecord record;
};

// Passes the visitor's answer back to the platform. The one record is reused for the next module,
// so a visitor must copy what it wants to keep. A build id longer than the field is cut.
bool VisitPlatformModule(const platform::crash::ModuleInfo& info, void* context) {
    ModuleVisit* visit = static_cast<ModuleVisit*>(context);
    ModuleRecord& record = visit->record;
    std::memset(&record, 0, sizeof record);
    record.m_base = info.m_base;
    record.m_size = info.m_size;
    String::Copy(record.m_name, FileNameOf(info.m_path), sizeof record.m_name);
    record.m_buildIdSize =
        info.m_buildIdSize < sizeof record.m_buildId ? info.m_buildIdSize : sizeof record.m_buildId;
    std::memcpy(record.m_buildId, info.m_buildId, record.m_buildIdSize);
    return visit->visit(record, visit->context);
}

}  // namespace

bool LoadSymbolEngine() {
    if (s_engineLoaded.load()) return true;
    // A load that failed is not tried again; this engine is linked in, so the first load succeeds.
    if (s_engineTried.exchange(true)) return false;
    s_engineLoaded.store(true);
    return true;
}

// Clearing s_engineTried is what lets a later LoadSymbolEngine succeed; otherwise one unload would
// keep the engine out for good.
void UnloadSymbolEngine() {
    if (!s_engineLoaded.exchange(false)) return;
    s_engineTried.store(false);
}

bool IsSymbolEngineLoaded() { return s_engineLoaded.load(); }

// Pairs with EndSymbolUse and may nest: two nested pairs load the engine at count 1 and unload it
// when the count falls from 2 over 1 to 0.
void BeginSymbolUse() {
    Spin();
    ++s_useCount;
    if (!s_useInitialised) s_useInitialised = LoadSymbolEngine();
    s_useSpin.store(false);
}

void EndSymbolUse() {
    Spin();
    if (s_useCount > 0 && --s_useCount == 0 && s_useInitialised) {
        UnloadSymbolEngine();
        s_useInitialised = false;
    }
    s_useSpin.store(false);
}

// Slot 0 has to be known first, because both probes search their own stack for it. The flag is set
// before the work, so an attempt that finds no system start is not repeated.
void RecordThreadStartAddresses() {
    if (s_startsRecorded.exchange(true)) return;
    s_threadStarts[0] = platform::crash::ProbeSystemThreadStart();
    if (!s_threadStarts[0]) return;
    std::thread(StdThreadProbe).join();
    s_threadStarts[1] = s_probe;
    s_probe = 0;
    Thread::ThreadRecord* record = nullptr;
    if (Thread::Create(LibraryThreadProbe, nullptr, &record, "Thread Start Probe", 256 * 1024)) {
        Thread::Wait(record);
        Thread::Release(record);
        s_threadStarts[2] = s_probe;
    }
}

// Also serves the platform's stack walks as their callback. Zero is refused up front because
// unfilled slots hold zero and would match it.
bool IsThreadStartAddress(uint64_t address) {
    if (!address) return false;
    for (uint64_t start : s_threadStarts) {
        if (start == address) return true;
    }
    return false;
}

// Keeps a pointer to the event, not a copy, so the event must outlive the snapshot: CaptureStack
// later starts its walk from the event's m_context.
void SnapshotFromEvent(ThreadSnapshot* out, const platform::crash::CrashEvent* event) {
    out->m_esp = event->m_stackPointer;
    out->m_ebp = event->m_framePointer;
    out->m_eip = event->m_address;
    out->m_count = 0;
    for (int i = 0; i < event->m_registerCount && i < kMaxRegisters; ++i) {
        const platform::crash::Register& r = event->m_registers[i];
        RegisterEntry& entry = out->m_registers[out->m_count++];
        const uint8_t width = r.m_bits == 64   ? REGISTER_64
                              : r.m_bits == 32 ? REGISTER_32
                              : r.m_bits == 16 ? REGISTER_16
                                               : REGISTER_8;
        entry.m_flags = REGISTER_PRESENT | width;
        std::memset(entry.m_name, 0, sizeof entry.m_name);
        // A name that fills the whole field has no terminating zero, so readers must bound it by
        // the field's size.
        std::memcpy(entry.m_name, r.m_name, std::min(sizeof entry.m_name, std::strlen(r.m_name)));
        entry.m_value = r.m_value;
    }
    out->m_threadId = event->m_threadId;
    out->m_exceptionPointers = event;
}

uint32_t CaptureStack(StackRecord* record, uint32_t maxFrames, const ThreadSnapshot* snapshot) {
    record->m_threadId = snapshot ? snapshot->m_threadId : platform::crash::CurrentThreadId();
    record->m_stackTop = 0;
    record->m_stackBottom = 0;
    record->m_frameCount = 0;
    if (!IsSymbolEngineLoaded()) return 0;
    // One spare entry, since a walk of the calling thread fetches limit + 1 frames and drops the
    // first: for 10 wanted frames it asks for 11.
    platform::crash::Frame frames[kMaxStackFrames + 1];
    const int limit = static_cast<int>(maxFrames < kMaxStackFrames ? maxFrames : kMaxStackFrames);
    if (snapshot && snapshot->m_exceptionPointers) {
        const int count = platform::crash::WalkStack(snapshot->m_exceptionPointers->m_context, frames, limit,
                                                     IsThreadStartAddress);
        ConvertFrames(record, frames, count, maxFrames);
    } else {
        // The first frame is this function's own.
        const int count = platform::crash::WalkStack(nullptr, frames, limit + 1, IsThreadStartAddress);
        if (count > 1) ConvertFrames(record, frames + 1, count - 1, maxFrames);
    }
    // The last frame is the outermost; its stack pointer becomes the top and that of frame 0 the
    // bottom. Without frames both stay zero.
    if (record->m_frameCount) record->m_stackTop = record->m_frames[record->m_frameCount - 1].m_stackPointer;
    if (record->m_frameCount) record->m_stackBottom = record->m_frames[0].m_stackPointer;
    return record->m_frameCount;
}

// The calling thread takes record 0, so it is passed over in the platform's list, of which at most
// 128 ids are read.
uint32_t CaptureAllThreads(StackRecord* records, uint32_t maxRecords) {
    if (maxRecords == 0) return 0;
    CaptureStack(&records[0], kMaxStackFrames, nullptr);
    uint32_t filled = 1;
    uint32_t ids[128];
    const int count = platform::crash::ListThreads(ids, 128);
    const uint32_t self = platform::crash::CurrentThreadId();
    for (int i = 0; i < count && filled < maxRecords; ++i) {
        if (ids[i] == self) continue;
        platform::crash::Frame frames[kMaxStackFrames];
        int frameCount = 0;
        if (!IsSymbolEngineLoaded()) {
            records[filled].m_threadId = ids[i];
            records[filled].m_frameCount = 0;
            ++filled;
            continue;
        }
        if (!platform::crash::CaptureThreadStack(ids[i], frames, kMaxStackFrames, &frameCount,
                                                 IsThreadStartAddress))
            continue;
        // The record is claimed only after the capture succeeded, so a thread that cannot be
        // captured leaves no gap.
        StackRecord& record = records[filled++];
        record.m_threadId = ids[i];
        record.m_stackTop = 0;
        record.m_stackBottom = 0;
        ConvertFrames(&record, frames, frameCount, kMaxStackFrames);
    }
    return filled;
}

void LookupFrameSymbol(const StackFrame& frame, FrameSymbol* out) {
    std::memset(out, 0, sizeof *out);
    out->m_address = frame.m_address;
    // A return address may lie past its call's function (a call that does not return); look up the call.
    const uint64_t at = frame.m_exact || frame.m_address == 0 ? frame.m_address : frame.m_address - 1;
    static platform::crash::SymbolInfo info;
    if (!platform::crash::LookupSymbol(at, &info)) return;
    String::Copy(out->m_module, FileNameOf(info.m_modulePath), sizeof out->m_module);
    if (info.m_function[0]) {
        String::Copy(out->m_function, info.m_function, sizeof out->m_function);
        // Counts from the function's start to the frame's own address, not to the one looked up.
        // With address 0x1005 the lookup uses 0x1004; a displacement of 4 puts the start at
        // 0x1000, and the result is 5.
        out->m_displacement = frame.m_address - (at - info.m_displacement);
    }
}

void EnumerateModules(bool (*visit)(const ModuleRecord& module, void* context), void* context) {
    // Static, so the record takes no stack space, but shared: two enumerations must not overlap or
    // nest.
    static ModuleVisit state;
    state.visit = visit;
    state.context = context;
    platform::crash::EnumerateModules(VisitPlatformModule, &state);
}

}  // namespace Quillmar::Debug
