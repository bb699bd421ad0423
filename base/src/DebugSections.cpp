// The text layout of the crash report's sections. Everything formats into fixed buffers: these run inside
// the crash handler.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/Debug.h"
#include "base/String.h"
#include "platform/crash.h"

namespace Quillmar::Debug {

namespace {

// A bounded text under construction; always terminated, silently cut when full.
struct Text {
    // The caller's buffer, never owned or freed here, so it must outlive the Text.
    char* m_data;
    size_t m_size;
    // Characters written so far without the terminator. With a nonzero size it stays at most
    // m_size - 1, which leaves a place for the final zero.
    size_t m_used = 0;

    // Terminating at once makes an untouched Text a valid empty string. A size of zero leaves the
    // buffer alone.
    Text(char* data, size_t size) : m_data(data), m_size(size) {
        if (size) data[0] = 0;
    }
    // A null text adds nothing. The loop stops one character short of the size, so the terminator
    // below it still fits.
    void Append(const char* text) {
        for (; text && *text && m_used + 1 < m_size; ++text) m_data[m_used++] = *text;
        if (m_size) m_data[m_used] = 0;
    }
    // Continues at m_used, so successive calls build up one line. With only the terminator's place
    // left, or a size of zero, it returns before formatting.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_used + 1 >= m_size) return;
        va_list args;
        va_start(args, format);
        int n = String::VPrintf(m_data + m_used, m_size - m_used, format, args);
        va_end(args);
        if (n > 0) m_used += static_cast<size_t>(n);
        // The returned count may be the length wanted rather than the length stored. With a
        // 128-byte buffer, 100 used and a count of 40, m_used would reach 140; it is pulled back
        // to 127 so later appends stay inside the buffer.
        if (m_used >= m_size) m_used = m_size - 1;
    }
    // The width counts from the start of the text, not from the last append. Text already that
    // long gets no blanks.
    void PadTo(size_t width) {
        while (m_used < width && m_used + 1 < m_size) m_data[m_used++] = ' ';
        // The padding overwrote the old terminator, so a new one is set.
        if (m_size) m_data[m_used] = 0;
    }
};

using ULL = unsigned long long;

// Indexed by month minus one.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The header and the body have separate flags, so holding one doesn't stop the other from being
// written.
std::atomic<bool> s_headerBusy{false};
std::atomic<bool> s_bodyBusy{false};

constexpr int kMaxListedThreads = 1024;
constexpr int kMaxTracedThreads = 128;
constexpr int kMaxChainFrames = 100;
constexpr int kMaxListedModules = 256;

// The report body's buffers, its own while s_bodyBusy is held.
uint32_t s_threadIds[kMaxListedThreads];
// Shared by the frame-pointer walk and the thread captures, hence the larger of the two limits.
// Each use overwrites the frames of the one before.
platform::crash::Frame s_frames[kMaxChainFrames > platform::crash::kMaxCapturedFrames
                                    ? kMaxChainFrames
                                    : platform::crash::kMaxCapturedFrames];
// Overwritten by each lookup, so a result must be printed before the next frame is looked up.
platform::crash::SymbolInfo s_symbol;
FrameSymbol s_frameSymbol;
StackRecord s_record;
char s_moduleLine[1024];
// Modules printed in the current listing. WriteLoadedModules resets it and WriteModuleLine counts
// it up.
int s_listedModules = 0;

const char* OrUnknown(const char* text) { return text && *text ? text : "<unknown>"; }

// Adds only the four parameter words, and nothing when the symbol has none; FormatSymbolFrame
// appends the source file and line itself.
void AppendParamsAndSource(Text* line, const FrameSymbol& symbol) {
    if (symbol.m_hasParams) {
        line->Format(" (%016llX,%016llX,%016llX,%016llX)", static_cast<ULL>(symbol.m_params[0]),
                     static_cast<ULL>(symbol.m_params[1]), static_cast<ULL>(symbol.m_params[2]),
                     static_cast<ULL>(symbol.m_params[3]));
    }
}

}  // namespace

void InspectorReport::Write(const char* format, ...) {
    // Starts out empty so that a null format still gives a bare line ending.
    char line[512];
    line[0] = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        // The limit is two below the buffer size, which keeps room for the carriage return and
        // line feed.
        String::VPrintf(line, 510, format, args);
        va_end(args);
    }
    size_t n = std::strlen(line);
    // This overwrites the terminator. From here on the buffer is no longer a string, and the count
    // n alone says where it ends.
    line[n++] = '\r';
    line[n++] = '\n';
    platform::crash::WriteAll(m_fd, line, n);
}

// Sends the bytes as they are, with no line ending and no length limit, unlike Write.
void InspectorReport::WriteText(const char* text, size_t size) {
    platform::crash::WriteAll(m_fd, text, size);
}

// Key "A" with value "x" gives "<A:>", "x" and "<:A>" on lines of their own, then a blank line. A
// null value still writes both marks. The value bypasses the line formatting, so a long one isn't
// cut to a line buffer.
void WriteSection(ILogWriter* out, const char* key, const char* value) {
    char open[128];
    char close[128];
    String::Printf(open, sizeof open, "<%s:>\r\n", key);
    String::Printf(close, sizeof close, "\r\n<:%s>\r\n\r\n", key);
    out->WriteText(open, std::strlen(open));
    if (value) out->WriteText(value, std::strlen(value));
    out->WriteText(close, std::strlen(close));
}

void WriteSeparator(ILogWriter* out, char c, bool isLong) {
    char line[79];
    const size_t n = isLong ? 78 : 40;
    // The array holds the longer rule of 78 characters plus the terminator, which memset doesn't
    // add.
    std::memset(line, c, n);
    line[n] = 0;
    // Passed as an argument and not as the format, so a '%' rule character would print as itself.
    out->Write("%s", line);
}

void WriteHeading(ILogWriter* out, const char* title) {
    out->Write("%s", "");
    WriteSeparator(out, '-', false);
    out->Write("    %s", title);
    WriteSeparator(out, '-', false);
    out->Write("%s", "");
}

void FormatClockLine(char* out, size_t outSize, const Time::CalendarTime& local) {
    // A month outside 1 to 12 falls back to the first name instead of indexing past the table.
    const int month = local.month >= 1 && local.month <= 12 ? local.month - 1 : 0;
    // Twelve-hour clock: hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM. The remainder
    // alone would show 0 at midnight and noon.
    int hour = local.hour % 12;
    if (hour == 0) hour = 12;
    // The nanoseconds are cut down to whole milliseconds, so 123456789 prints as 123.
    String::Printf(out, outSize, "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", kMonths[month],
                   local.day, local.year, hour, local.minute, local.second, local.nanosecond / 1000000,
                   local.hour < 12 ? 'A' : 'P');
}

void GetLocalTime(Time::CalendarTime* out) {
    // The offset is in seconds and is scaled to nanoseconds before it is added: 3600 becomes
    // 3600000000000. Shifting the instant first makes the calendar fields come out in local time.
    const int64_t offset = platform::crash::LocalTimeOffsetSeconds();
    Time::ToCalendar(out, Time::Now() + offset * 1000000000LL);
}

void WriteHeaderBlock(ILogWriter* out, const char* headerText, const HeaderInfo& info) {
    bool expected = false;
    // A caller that finds the flag taken writes nothing and doesn't wait. Waiting would hang if
    // the same thread came back in here after crashing halfway through the header.
    if (!s_headerBusy.compare_exchange_strong(expected, true)) return;
    WriteSeparator(out, '=', true);
    if (headerText) {
        // The caller's text goes through "%s", so percent signs in it aren't read as conversions.
        out->Write("%s", headerText);
        out->Write("%s", "");
    }
    out->Write("%-10s%s", "Exe:", info.m_programPath ? info.m_programPath : "");
    char clock[128];
    FormatClockLine(clock, sizeof clock, info.m_localTime);
    out->Write("%s", clock);
    out->Write("%-10s%s", "User:", OrUnknown(info.m_userName));
    // Sixteen bytes hold at most 15 characters of the name; a longer one is shortened.
    char computer[16];
    String::Copy(computer, OrUnknown(info.m_computerName), sizeof computer);
    out->Write("%-10s%s", "Computer:", computer);
    WriteSeparator(out, '-', true);
    // Nothing between taking the flag and this line may return early, or every later header would
    // be dropped.
    s_headerBusy.store(false);
}

void FormatRegisterCell(char* out, size_t outSize, const RegisterEntry& entry) {
    char name[8];
    std::memcpy(name, entry.m_name, sizeof entry.m_name);
    // Forces an end on the name even if the record fills its field without a terminator, so at
    // most seven characters print.
    name[7] = 0;
    // The widest flag wins when several are set, and an entry with none of them prints as a byte.
    // Narrow values are masked to their width: 0x12345 as a 16-bit register prints 2345.
    if (entry.m_flags & REGISTER_64)
        String::Printf(out, outSize, "%9s = %16.16llx", name, static_cast<ULL>(entry.m_value));
    else if (entry.m_flags & REGISTER_32)
        String::Printf(out, outSize, "%9s = %8.8x", name, static_cast<unsigned>(entry.m_value));
    else if (entry.m_flags & REGISTER_16)
        String::Printf(out, outSize, "%9s = %4.4x", name, static_cast<unsigned>(entry.m_value & 0xffff));
    else
        String::Printf(out, outSize, "%9s = %2.2x", name, static_cast<unsigned>(entry.m_value & 0xff));
}

// Prints four cells to a line, so ten registers give lines of four, four and two.
void WriteRegisters(ILogWriter* out, const ThreadSnapshot& snapshot) {
    WriteHeading(out, "x86 Registers");
    char line[256];
    Text text(line, sizeof line);
    int cells = 0;
    // The second bound keeps a snapshot with too large a count from reading past its register
    // array.
    for (uint32_t i = 0; i < snapshot.m_count && i < kMaxRegisters; ++i) {
        char cell[64];
        FormatRegisterCell(cell, sizeof cell, snapshot.m_registers[i]);
        text.Append(cell);
        if (++cells == 4) {
            out->Write("%s", line);
            // Rebuilding the Text empties the line and sets the position back to zero; otherwise
            // the next cells would follow the ones already written.
            text = Text(line, sizeof line);
            cells = 0;
        }
    }
    if (cells) out->Write("%s", line);
    out->Write("%s", "");
}

void WriteHexDump(ILogWriter* out, uint64_t address, uint32_t size) {
    // Rounds up to whole lines: 20 bytes give two lines, 1024 give 64 and zero gives none. Each
    // line reads a full 16 bytes, so the last may show bytes beyond the requested size.
    const uint32_t lines = (size + 15) / 16;
    for (uint32_t i = 0; i < lines; ++i) {
        const uint64_t at = address + 16ull * i;
        uint8_t bytes[16];
        // The address comes from registers and may point nowhere, so it is read through the
        // platform call and not dereferenced. The first unreadable line ends the dump.
        if (!platform::crash::ReadMemory(at, bytes, sizeof bytes)) {
            out->Write("%016llX: <can't read from this address>", static_cast<ULL>(at));
            return;
        }
        // A full line takes 86 characters: 18 for the address, 52 for the four groups and 16 for
        // the text column.
        char line[128];
        Text text(line, sizeof line);
        text.Format("%016llX: ", static_cast<ULL>(at));
        for (int group = 0; group < 4; ++group) {
            const uint8_t* b = bytes + group * 4;
            text.Format("%02X %02X %02X %02X  ", b[0], b[1], b[2], b[3]);
        }
        char chars[17];
        // Printable as the C locale has it, without asking the locale (this runs in the crash handler).
        for (int k = 0; k < 16; ++k)
            chars[k] = bytes[k] >= 0x20 && bytes[k] < 0x7f ? static_cast<char>(bytes[k]) : '.';
        // Append reads up to a zero, so the text column needs its own terminator.
        chars[16] = 0;
        text.Append(chars);
        out->Write("%s", line);
    }
}

namespace {

// Where the calling thread's walks start: the register record's registers, else the calling code's.
struct StartRegisters {
    uint64_t m_ip;
    uint64_t m_bp;
    uint64_t m_sp;
};

// The saved frame-pointer chain from ip and bp: each frame pointer points at its caller's, with the
// return address above it. Ends where a frame pointer cannot be read or does not lead up the stack.
int WalkFramePointers(uint64_t ip, uint64_t bp, platform::crash::Frame* frames, int maxFrames) {
    // The first frame is stored without a check, so maxFrames must be at least 1.
    int count = 0;
    frames[count++] = {ip, bp, 0, true};
    while (count < maxFrames && bp && bp % 8 == 0) {
        uint64_t saved[2];  // the caller's frame pointer, the return address
        if (!platform::crash::ReadMemory(bp, saved, sizeof saved) || saved[1] == 0) break;
        // The caller's stack pointer is just above the two words read. With bp at 0x1000, the
        // words fill 0x1000 to 0x100F and the caller's stack pointer is 0x1010.
        frames[count++] = {saved[1], saved[0], bp + sizeof saved, false};
        // Requiring each frame pointer to be higher than the last rules out endless loops in a
        // damaged chain. The check comes after the store, so the return address just read is still
        // kept.
        if (saved[0] <= bp) break;
        bp = saved[0];
    }
    return count;
}

// The threads the traces show, and the line that counts them.
int ListTracedThreads(ILogWriter* out) {
    const int listed = platform::crash::ListThreads(s_threadIds, kMaxListedThreads);
    // With 200 threads the line reads 128/200. The ids stay in s_threadIds, where the caller reads
    // the first ones up to the returned count.
    const int shown = listed < kMaxTracedThreads ? listed : kMaxTracedThreads;
    out->Write("Showing %d/%d threads...", shown, listed);
    return shown;
}

void WriteThreadLine(ILogWriter* out, uint32_t id, bool current) {
    if (current)
        out->Write("--- Thread ID: %d [Current Thread] ---", static_cast<int>(id));
    else
        out->Write("--- Thread ID: %d ---", static_cast<int>(id));
}

// "address frame section:offset module" of one frame of the chain.
void WriteChainFrame(ILogWriter* out, const platform::crash::Frame& frame) {
    // A return address may lie past its call's function: the call is what is looked up.
    const uint64_t back = frame.m_exact || frame.m_address == 0 ? 0 : 1;
    const bool found = platform::crash::LookupSymbol(frame.m_address - back, &s_symbol);
    const unsigned section = found ? s_symbol.m_section : 0;
    // The lookup address was moved back by one for a return address, so the same one is added here
    // and the offset matches the printed address. Without a section the offset stays zero.
    const uint64_t offset = section ? s_symbol.m_sectionOffset + back : 0;
    out->Write("%016llX %016llX %04X:%08llX %s", static_cast<ULL>(frame.m_address),
               static_cast<ULL>(frame.m_framePointer), section, static_cast<ULL>(offset),
               found && s_symbol.m_modulePath[0] ? s_symbol.m_modulePath : "<unknown>");
}

void WriteFramePointerTrace(ILogWriter* out, const StartRegisters& start) {
    WriteHeading(out, "Stack Trace (Manual)");
    out->Write("%s", "Address  Frame    Logical addr  Module");
    const uint32_t self = platform::crash::CurrentThreadId();
    const int shown = ListTracedThreads(out);
    for (int i = 0; i < shown; ++i) {
        const uint32_t id = s_threadIds[i];
        WriteThreadLine(out, id, id == self);
        StartRegisters from = start;
        if (id != self) {
            // The thread's registers: the first frame of its capture.
            int count = 0;
            int error = 0;
            // One frame is enough, as only its registers are needed. A failed capture skips this
            // thread and the rest are still traced.
            if (!platform::crash::CaptureThreadStack(id, s_frames, 1, &count, nullptr, &error) || count < 1) {
                out->Write("**** Unable to retrieve thread context, error: %d", error);
                continue;
            }
            // The registers must be copied out now, because WalkFramePointers below writes its
            // chain into the same s_frames array.
            from = {s_frames[0].m_address, s_frames[0].m_framePointer, s_frames[0].m_stackPointer};
        }
        const int count = WalkFramePointers(from.m_ip, from.m_bp, s_frames, kMaxChainFrames);
        for (int k = 0; k < count; ++k) WriteChainFrame(out, s_frames[k]);
    }
}

// "address module function+displacement" of one frame the unwinder found. With BODY_PARAMS, the four
// stack words above the frame's return address; with BODY_LOOKUP_ERRORS, a line for each lookup that found
// nothing (the engine reads no line tables, so the line lookup always does).
void WriteEngineFrame(ILogWriter* out, const StackFrame& frame, uint32_t flags) {
    // The result lives in the shared s_frameSymbol until the next frame's lookup, and an empty
    // string in it means that part wasn't found.
    LookupFrameSymbol(frame, &s_frameSymbol);
    if (flags & BODY_LOOKUP_ERRORS) {
        if (!s_frameSymbol.m_module[0]) out->Write("**** SymGetModuleInfo() failed, error: %d", ENOENT);
        if (!s_frameSymbol.m_sourceFile[0] && !s_frameSymbol.m_line)
            out->Write("**** SymGetLineFromAddr() failed, error: %d", ENODATA);
        if (!s_frameSymbol.m_function[0]) out->Write("**** SymGetSymFromAddr() failed, error: %d", ENOENT);
    }
    char line[1400];
    Text text(line, sizeof line);
    text.Format("%016llX %-12s %s+%llu", static_cast<ULL>(frame.m_address),
                s_frameSymbol.m_module[0] ? s_frameSymbol.m_module : "<unknown module>",
                s_frameSymbol.m_function[0] ? s_frameSymbol.m_function : "<unknown symbol>",
                static_cast<ULL>(s_frameSymbol.m_displacement));
    uint64_t words[4];
    // The saved frame pointer and the return address take the first 16 bytes, so a frame at 0x1000
    // has its words read from 0x1010 to 0x102F. A null frame pointer or unreadable stack just
    // leaves the group out.
    if ((flags & BODY_PARAMS) && frame.m_framePointer &&
        platform::crash::ReadMemory(frame.m_framePointer + 2 * sizeof(uint64_t), words, sizeof words)) {
        text.Format(" (0x%016llX,0x%016llX,0x%016llX,0x%016llX)", static_cast<ULL>(words[0]),
                    static_cast<ULL>(words[1]), static_cast<ULL>(words[2]), static_cast<ULL>(words[3]));
    }
    if (s_frameSymbol.m_sourceFile[0] || s_frameSymbol.m_line)
        text.Format(" (%s,%d)", s_frameSymbol.m_sourceFile, static_cast<int>(s_frameSymbol.m_line));
    out->Write("%s", line);
}

void WriteSymbolEngineTrace(ILogWriter* out, const ThreadSnapshot* snapshot, uint32_t flags) {
    WriteHeading(out, "Stack Trace (Using DBGHELP.DLL)");
    // Must be matched by EndSymbolUse on each way out, including the early return below.
    BeginSymbolUse();
    if (!IsSymbolEngineLoaded()) {
        out->Write("****  Couldn't load DBGHELP.DLL, error: %d", 0);
        EndSymbolUse();
        return;
    }
    const uint32_t self = platform::crash::CurrentThreadId();
    const int shown = ListTracedThreads(out);
    for (int i = 0; i < shown; ++i) {
        const uint32_t id = s_threadIds[i];
        WriteThreadLine(out, id, id == self);
        if (id == self) {
            // The crash's registers when there are any, else the calling code's.
            CaptureStack(&s_record, kMaxStackFrames, snapshot);
            for (uint32_t k = 0; k < s_record.m_frameCount; ++k)
                WriteEngineFrame(out, s_record.m_frames[k], flags);
            continue;
        }
        int count = 0;
        int error = 0;
        if (!platform::crash::CaptureThreadStack(id, s_frames, kMaxStackFrames, &count, IsThreadStartAddress,
                                                 &error)) {
            out->Write("**** Unable to gain access to the thread, error: %d", error);
            continue;
        }
        for (int k = 0; k < count; ++k) {
            const platform::crash::Frame& f = s_frames[k];
            // Captured frames are turned into the record type WriteEngineFrame takes. The exact
            // mark is carried over, since it tells an interrupted instruction from a return
            // address.
            WriteEngineFrame(out, {f.m_address, f.m_framePointer, f.m_stackPointer, false, {}, f.m_exact},
                             flags);
        }
    }
    EndSymbolUse();
}

bool WriteModuleLine(const ModuleRecord& module, void* context) {
    // Refuses further modules once 256 have been printed.
    if (s_listedModules >= kMaxListedModules) return false;
    ++s_listedModules;
    FormatModuleLine(s_moduleLine, sizeof s_moduleLine, module);
    // The context must have been passed as an ILogWriter pointer, as WriteLoadedModules does; the
    // cast from void checks nothing.
    static_cast<ILogWriter*>(context)->Write("%s", s_moduleLine);
    return true;
}

// The memory map lists the modules by address, so they come sorted by their base.
void WriteLoadedModules(ILogWriter* out) {
    WriteHeading(out, "Loaded Modules");
    // Without the reset, a second report would go on from the old count and could list no modules
    // at all.
    s_listedModules = 0;
    EnumerateModules(WriteModuleLine, out);
}

}  // namespace

void WriteReportBody(ILogWriter* out, uint32_t flags, const ThreadSnapshot* snapshot) {
    bool expected = false;
    // Holding this flag is what makes the static buffers above usable without a lock. A second or
    // nested caller leaves without writing anything.
    if (!s_bodyBusy.compare_exchange_strong(expected, true)) return;
    // No flags, or bit 0, adds the default set, and a snapshot adds two more bits. Flags of 0 with
    // a snapshot become 0x7B0000.
    if (flags == 0 || (flags & 1)) flags |= 0x6A0000 | (snapshot ? 0x110000 : 0);
    // Registers and code bytes come from the snapshot. Clearing their bits also avoids a Memory
    // Dump heading with nothing under it when only code bytes were asked for.
    if (!snapshot) flags &= ~static_cast<uint32_t>(BODY_REGISTERS | BODY_CODE_BYTES);
    StartRegisters start = {};
    if (snapshot) {
        start = {snapshot->m_eip, snapshot->m_ebp, snapshot->m_esp};
    } else {
        // This function's own frame first, then the calling code's.
        platform::crash::Frame own[2];
        const int count = platform::crash::WalkStack(nullptr, own, 2, nullptr);
        if (count > 0) {
            // Two frames give the caller; if the walk found only one, this function's own frame
            // has to do. With none, the start registers stay zero.
            const platform::crash::Frame& caller = own[count - 1];
            start = {caller.m_address, caller.m_framePointer, caller.m_stackPointer};
        }
    }
    WriteSeparator(out, '-', true);
    if ((flags & BODY_REGISTERS) && snapshot) WriteRegisters(out, *snapshot);
    if (flags & BODY_FRAME_TRACE) WriteFramePointerTrace(out, start);
    if (flags & BODY_SYMBOL_TRACE) WriteSymbolEngineTrace(out, snapshot, flags);
    if (flags & BODY_MODULES) WriteLoadedModules(out);
    if (flags & (BODY_CODE_BYTES | BODY_STACK_BYTES)) {
        WriteHeading(out, "Memory Dump");
        if ((flags & BODY_CODE_BYTES) && snapshot) {
            out->Write("Code: %d bytes starting at (EIP = %016llX)", 16, static_cast<ULL>(snapshot->m_eip));
            out->Write("%s", "");
            WriteHexDump(out, snapshot->m_eip, 16);
            out->Write("%s", "");
            out->Write("%s", "");
        }
        if (flags & BODY_STACK_BYTES) {
            out->Write("Stack: %d bytes starting at (ESP = %016llX)", 1024, static_cast<ULL>(start.m_sp));
            out->Write("%s", "");
            // Prints up to 64 lines, fewer if the dump runs into unreadable memory.
            WriteHexDump(out, start.m_sp, 1024);
            out->Write("%s", "");
            out->Write("%s", "");
        }
    }
    WriteSeparator(out, '-', true);
    // Released only after the last section, since each of them may still use the shared buffers.
    s_bodyBusy.store(false);
}

// Built through Text, so a record too long for the buffer is cut at the end and may lose its
// closing marks.
void FormatModuleLine(char* out, size_t outSize, const ModuleRecord& module) {
    Text text(out, outSize);
    text.Format("DBG-MODULE<%016llX %08llx \"%s\" \"%s\" %u ", static_cast<ULL>(module.m_base),
                static_cast<ULL>(module.m_size), module.m_name, module.m_pdbName, module.m_pdbSignature);
    text.Append("{");
    // A build id takes precedence, and the GUID is printed only when there is none. The loop is
    // also bounded by the array, in case the recorded size is larger.
    if (module.m_buildIdSize) {
        for (uint32_t i = 0; i < module.m_buildIdSize && i < sizeof module.m_buildId; ++i)
            text.Format("%02x", module.m_buildId[i]);
    } else {
        const uint8_t* g = module.m_pdbGuid;
        // The first three GUID fields are stored low byte first: bytes 78 56 34 12 print as
        // 12345678. The fourth byte is made unsigned before the shift because a value of 0x80 or
        // more would not fit a signed int.
        text.Format("%08x-%04x-%04x-",
                    static_cast<unsigned>(g[0] | g[1] << 8 | g[2] << 16 | unsigned(g[3]) << 24),
                    static_cast<unsigned>(g[4] | g[5] << 8), static_cast<unsigned>(g[6] | g[7] << 8));
        // The last eight bytes print in stored order, with no dash between them.
        for (int i = 8; i < 16; ++i) text.Format("%02x", g[i]);
    }
    text.Format("} %u %u", module.m_pdbAge, module.m_timeDateStamp);
    // The stamp is an optional last field, left out when zero.
    if (module.m_buildStamp) text.Format(" %8x", module.m_buildStamp);
    text.Append(">");
}

void FormatPlainFrame(char* out, size_t outSize, const FrameSymbol& symbol) {
    String::Printf(out, outSize, "DBG-ADDR<%016llX>(\"%s\")", static_cast<ULL>(symbol.m_address),
                   symbol.m_module);
}

void FormatSymbolFrame(char* out, size_t outSize, const FrameSymbol& symbol) {
    Text text(out, outSize);
    // Without a function name there is nothing to give a displacement from, so the line takes the
    // form of FormatPlainFrame plus any parameter words.
    if (!symbol.m_function[0]) {
        text.Format("DBG-ADDR<%016llX>(\"%s\")", static_cast<ULL>(symbol.m_address), symbol.m_module);
        AppendParamsAndSource(&text, symbol);
        return;
    }
    text.Format("%016llX %s", static_cast<ULL>(symbol.m_address), symbol.m_module);
    // The address and its blank take 17 columns, which leaves four for the module. "abc" gets one
    // blank of padding, while a longer name simply pushes the function to the right.
    text.PadTo(21);
    text.Format(" %s+%llu", symbol.m_function, static_cast<ULL>(symbol.m_displacement));
    AppendParamsAndSource(&text, symbol);
    if (symbol.m_sourceFile[0] || symbol.m_line > 0)
        text.Format(" (%s,%u)", symbol.m_sourceFile, symbol.m_line);
}

}  // namespace Quillmar::Debug
