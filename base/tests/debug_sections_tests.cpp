/*
 * Checks the text of a crash report piece by piece, then as a whole. The early tests hand fixed
 * records to the Debug formatters, which fill a caller's buffer, or to the section writers, which
 * print through a StringWriter whose collected text is compared exactly, line ends and padding
 * included. The report body tests pass section flags and an optional register snapshot and search
 * the result for headings and marks, with a second live thread where the traces must list one. The
 * rest cover exception names, the process-wide handler table, stack capture of running threads and
 * the search for the reporter program. Tests that start threads hold them on an atomic flag until
 * the capture is done.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Debug.h"
#include "base/String.h"
#include "platform/crash.h"
#include "testkit/testkit.h"

namespace {

namespace Debug = Quillmar::Debug;

// Collects what the report would write.
class StringWriter : public Debug::ILogWriter {
public:
    // Formats one line into a 512-byte buffer and ends it with CR LF, so a format string passed
    // here carries no line end of its own. An empty format therefore adds a blank line.
    void Write(const char* format, ...) override {
        char line[512];
        va_list args;
        va_start(args, format);
        Quillmar::String::VPrintf(line, sizeof line, format, args);
        va_end(args);
        m_text += line;
        m_text += "\r\n";
    }
    // Adds exactly size bytes and no line end, so text sent this way has to bring its own breaks.
    void WriteText(const char* text, size_t size) override { m_text.append(text, size); }

    std::string m_text;
};

// Builds a register record by hand. The presence bit and the width constant share m_flags, so they
// are joined with OR. Keep names shorter than m_name: strncpy adds no terminator to a name that
// fills the field.
Debug::RegisterEntry Reg(const char* name, uint8_t width, uint64_t value) {
    Debug::RegisterEntry entry{};
    entry.m_flags = Debug::REGISTER_PRESENT | width;
    std::strncpy(entry.m_name, name, sizeof entry.m_name);
    entry.m_value = value;
    return entry;
}

TEST(DebugSections, KeyValueSectionsAndSeparators) {
    StringWriter out;
    Debug::WriteSection(&out, "Inspector.ProjectId", "127");
    // An empty value still gets its own line between the opening and closing tags, so both
    // sections have the same number of lines.
    Debug::WriteSection(&out, "Inspector.SessionId", "");
    EXPECT_EQ(out.m_text,
              "<Inspector.ProjectId:>\r\n127\r\n<:Inspector.ProjectId>\r\n\r\n"
              "<Inspector.SessionId:>\r\n\r\n<:Inspector.SessionId>\r\n\r\n");

    StringWriter heading;
    Debug::WriteHeading(&heading, "Memory Dump");
    // A heading is a title indented by four spaces between two rows of 40 dashes. The report body
    // tests find and cut sections by this layout, so a change here has to be made there too.
    const std::string dashes(40, '-');
    EXPECT_EQ(heading.m_text, "\r\n" + dashes + "\r\n    Memory Dump\r\n" + dashes + "\r\n\r\n");

    StringWriter separator;
    Debug::WriteSeparator(&separator, '=', true);
    EXPECT_EQ(separator.m_text, std::string(78, '=') + "\r\n");
}

// Covers both ends of the 12-hour clock: hour 0 prints as 12 AM and hour 12 as 12 PM, while 13
// becomes 1 PM with a leading space to keep two columns. The 123456789 nanoseconds appear as .123.
TEST(DebugSections, ClockLineUsesTwelveHours) {
    struct Case {
        int hour, minute;
        const char* expected;
    } cases[] = {
        {0, 5, "Time:     Aug 31, 2018 12:05:09.123 AM"},
        {13, 0, "Time:     Aug 31, 2018  1:00:09.123 PM"},
        {12, 0, "Time:     Aug 31, 2018 12:00:09.123 PM"},
        {11, 59, "Time:     Aug 31, 2018 11:59:09.123 AM"},
    };
    for (const Case& c : cases) {
        Quillmar::Time::CalendarTime t{};
        t.year = 2018;
        t.month = 8;
        t.day = 31;
        t.hour = c.hour;
        t.minute = c.minute;
        t.second = 9;
        t.nanosecond = 123456789;
        char line[128];
        Debug::FormatClockLine(line, sizeof line, t);
        EXPECT_STREQ(line, c.expected) << c.hour << ":" << c.minute;
    }
}

TEST(DebugSections, HeaderBlockNamesUnknownUserAndCutsTheComputerName) {
    // The fields are set by position: program path, local time (left empty and filled next), user
    // and computer name. The empty user prints as <unknown>, and the computer name is cut to its
    // first 15 characters, "a-very-long-com".
    Debug::HeaderInfo info{"/opt/game/Bootstrapper", {}, "", "a-very-long-computer-name"};
    // Also by position: hour 14, minute 5, second 9 and nanosecond 0 give " 2:05:09.000 PM".
    info.m_localTime = {2018, 8, 31, 14, 5, 9, 0, 5, 242};
    StringWriter out;
    Debug::WriteHeaderBlock(&out, "Bootstrapper:  (build 2943)", info);
    EXPECT_EQ(out.m_text, std::string(78, '=') +
                              "\r\n"
                              "Bootstrapper:  (build 2943)\r\n"
                              "\r\n"
                              "Exe:      /opt/game/Bootstrapper\r\n"
                              "Time:     Aug 31, 2018  2:05:09.000 PM\r\n"
                              "User:     <unknown>\r\n"
                              "Computer: a-very-long-com\r\n" +
                              std::string(78, '-') + "\r\n");
}

// The width decides both the number of hex digits and how much of the value is kept: 0x10033 as a
// 16-bit register prints 0033, and 0x1ff as an 8-bit one prints ff. Names are right-aligned in
// nine columns, so cells of different name lengths line up.
TEST(DebugSections, RegisterCellsAndLines) {
    struct Case {
        Debug::RegisterEntry entry;
        const char* expected;
    } cases[] = {
        {Reg("EAX", Debug::REGISTER_32, 0x2a), "      EAX = 0000002a"},
        {Reg("RIP", Debug::REGISTER_64, 0x5575634ba0bcull), "      RIP = 00005575634ba0bc"},
        {Reg("CS", Debug::REGISTER_16, 0x10033), "       CS = 0033"},
        {Reg("AL", Debug::REGISTER_8, 0x1ff), "       AL = ff"},
    };
    for (const Case& c : cases) {
        char cell[64];
        Debug::FormatRegisterCell(cell, sizeof cell, c.entry);
        EXPECT_STREQ(cell, c.expected);
    }

    Debug::ThreadSnapshot snapshot{};
    // Five registers are one more than a row holds: four cells go on the first line and ESI starts
    // a second, which must still be ended although it is not full.
    const char* names[] = {"EAX", "EBX", "ECX", "EDX", "ESI"};
    for (const char* name : names)
        snapshot.m_registers[snapshot.m_count++] = Reg(name, Debug::REGISTER_32, 1);
    StringWriter out;
    Debug::WriteRegisters(&out, snapshot);
    const std::string dashes(40, '-');
    EXPECT_EQ(out.m_text,
              "\r\n" + dashes + "\r\n    x86 Registers\r\n" + dashes +
                  "\r\n\r\n"
                  "      EAX = 00000001      EBX = 00000001      ECX = 00000001      EDX = 00000001\r\n"
                  "      ESI = 00000001\r\n"
                  "\r\n");
}

// Gives an address in the form the memory dump uses, 16 upper-case hex digits with leading zeros,
// so that expected text can be built for addresses known only at run time.
std::string AddressText(const void* p) {
    char text[32];
    Quillmar::String::Printf(text, sizeof text, "%016llX",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

TEST(DebugSections, HexDumpShowsBytesAndStopsAtUnreadableMemory) {
    // Maps two pages and closes the second to all access, which puts unreadable memory at a known
    // address. The 16 test bytes fill the very end of the first page, so the dump's second row
    // starts exactly on the closed one.
    const long page = sysconf(_SC_PAGESIZE);
    char* pages = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    char* line = pages + page - 16;
    // Mixes printable characters with control bytes, 0x7F and bytes above it. In the text column
    // the space and ~ stand as they are, while 0, 1, 0x7F, 9, 10, 13, 0x80 and 0xFF each become a
    // dot.
    const char bytes[16] = {'A', 'B', 'C', 0,  1,          0x7f,       'z', ' ',
                            '~', 9,   10,  13, char(0x80), char(0xff), '0', '9'};
    std::memcpy(line, bytes, sizeof bytes);

    StringWriter out;
    // 40 bytes would make rows of 16, 16 and 8. The second row can't be read, so it is replaced by
    // the message and the dump stops there, without a row for the last 8 bytes.
    Debug::WriteHexDump(&out, reinterpret_cast<uintptr_t>(line), 40);
    EXPECT_EQ(out.m_text, AddressText(line) +
                              ": 41 42 43 00  01 7F 7A 20  7E 09 0A 0D  80 FF 30 39  ABC...z ~.....09\r\n" +
                              AddressText(line + 16) + ": <can't read from this address>\r\n");

    StringWriter none;
    // Address 0 is treated like other unreadable memory: one message line and no crash.
    Debug::WriteHexDump(&none, 0, 16);
    EXPECT_EQ(none.m_text, "0000000000000000: <can't read from this address>\r\n");
    munmap(pages, 2 * page);
}

TEST(DebugSections, ModuleLines) {
    Debug::ModuleRecord module{};
    module.m_base = 0x400000;
    module.m_size = 0x1234;
    std::strcpy(module.m_name, "Bootstrapper");
    char line[512];
    // Without identity: an empty program database name and the all-zero GUID.
    Debug::FormatModuleLine(line, sizeof line, module);
    EXPECT_STREQ(line,
                 "DBG-MODULE<0000000000400000 00001234 \"Bootstrapper\" \"\" 0 "
                 "{00000000-0000-0000-0000000000000000} 0 0>");

    // A build ID takes the place of the GUID between the braces, as plain hex without dashes and
    // only as long as m_buildIdSize says, here 7 bytes.
    const uint8_t id[] = {0x02, 0x8d, 0xfc, 0x7b, 0xff, 0x00, 0x10};
    std::memcpy(module.m_buildId, id, sizeof id);
    module.m_buildIdSize = sizeof id;
    // A non-zero build stamp adds a last column, padded on the left, in hex. The lines with a zero
    // stamp end right after the time stamp.
    module.m_buildStamp = 0xabc;
    module.m_timeDateStamp = 7;
    Debug::FormatModuleLine(line, sizeof line, module);
    EXPECT_STREQ(
        line, "DBG-MODULE<0000000000400000 00001234 \"Bootstrapper\" \"\" 0 {028dfc7bff0010} 0 7      abc>");

    Debug::ModuleRecord guid{};
    // With no build ID the GUID is printed. Its first three groups are read as little-endian
    // numbers, so bytes 1 2 3 4 give 04030201, 5 6 give 0605 and 7 8 give 0807. The last eight
    // bytes keep their order and have no dash among them.
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(guid.m_pdbGuid, bytes, sizeof bytes);
    guid.m_pdbAge = 3;
    Debug::FormatModuleLine(line, sizeof line, guid);
    EXPECT_STREQ(
        line, "DBG-MODULE<0000000000000000 00000000 \"\" \"\" 0 {04030201-0605-0807-090a0b0c0d0e0f10} 3 0>");
}

TEST(DebugSections, FrameLines) {
    Debug::FrameSymbol symbol{};
    symbol.m_address = 0x1234;
    std::strcpy(symbol.m_module, "m");
    char line[512];
    Debug::FormatPlainFrame(line, sizeof line, symbol);
    EXPECT_STREQ(line, "DBG-ADDR<0000000000001234>(\"m\")");
    // No function: the plain form.
    Debug::FormatSymbolFrame(line, sizeof line, symbol);
    EXPECT_STREQ(line, "DBG-ADDR<0000000000001234>(\"m\")");

    std::strcpy(symbol.m_function, "Run");
    symbol.m_displacement = 17;
    Debug::FormatSymbolFrame(line, sizeof line, symbol);
    // Padded to 21 characters before the function.
    EXPECT_STREQ(line, "0000000000001234 m    Run+17");

    // The address, a space and "libc.so.6" take 26 characters, past the padded width of 21, so a
    // single space is left before the function. A source file adds its name and line in brackets.
    std::strcpy(symbol.m_module, "libc.so.6");
    std::strcpy(symbol.m_sourceFile, "a.cpp");
    symbol.m_line = 9;
    Debug::FormatSymbolFrame(line, sizeof line, symbol);
    EXPECT_STREQ(line, "0000000000001234 libc.so.6 Run+17 (a.cpp,9)");
}

TEST(DebugSections, ReportBodyWritesRegistersCodeAndStack) {
    // The report reads 16 bytes at m_eip and 1024 at m_esp, so these arrays are exactly that
    // large: 128 words of 8 bytes make the 1024.
    static const unsigned char code[16] = {0x8b, 0x07, 0xc3};
    uint64_t stack[128] = {};
    Debug::ThreadSnapshot snapshot{};
    snapshot.m_eip = reinterpret_cast<uintptr_t>(code);
    snapshot.m_esp = reinterpret_cast<uintptr_t>(stack);
    snapshot.m_registers[snapshot.m_count++] = Reg("RIP", Debug::REGISTER_64, snapshot.m_eip);
    StringWriter out;
    Debug::WriteReportBody(&out, Debug::BODY_REGISTERS | Debug::BODY_CODE_BYTES | Debug::BODY_STACK_BYTES,
                           &snapshot);
    const std::string& text = out.m_text;
    // rfind with position 0 can match only at the very start, so this checks that the body opens
    // with the 78-dash separator.
    EXPECT_EQ(text.rfind(std::string(78, '-') + "\r\n", 0), 0u);
    EXPECT_NE(text.find("    x86 Registers\r\n"), std::string::npos);
    EXPECT_NE(text.find("Code: 16 bytes starting at (EIP = " + AddressText(code) + ")\r\n\r\n" +
                        AddressText(code) + ": 8B 07 C3 00  "),
              std::string::npos);
    EXPECT_NE(text.find("Stack: 1024 bytes starting at (ESP = " + AddressText(stack) + ")\r\n"),
              std::string::npos);
    size_t lines = 0;
    // Counts the dump rows of the zeroed stack. The pattern starts at the colon after the address,
    // so a row matches once, and the code row does not match because it begins with 8B. 1024 bytes
    // at 16 a row make 64.
    for (size_t at = text.find(": 00 00 00 00  00 00 00 00"); at != std::string::npos;
         at = text.find(": 00 00 00 00  00 00 00 00", at + 1))
        ++lines;
    EXPECT_EQ(lines, 64u);
    // The last 80 characters are 78 dashes and one CR LF, so nothing follows the closing
    // separator.
    EXPECT_EQ(text.substr(text.size() - 80), std::string(78, '-') + "\r\n");
}

}  // namespace

// Named in the traces of the report body it writes (a C name, as the module's symbol table holds it).
extern "C" __attribute__((noinline)) void WriteReportBodyHere(Debug::ILogWriter* out, uint32_t flags,
                                                              const Debug::ThreadSnapshot* snapshot) {
    Debug::WriteReportBody(out, flags, snapshot);
    asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
}

namespace {

// Each section is written when its flag selects it, and only then; 0 and bit 0 select all that the
// register record allows.
TEST(DebugSections, ReportBodyWritesEachSectionItsFlagsSelect) {
    static const unsigned char code[16] = {0x90};
    Debug::ThreadSnapshot snapshot{};
    snapshot.m_eip = reinterpret_cast<uintptr_t>(code);
    // Points the stack dump at a local of this test. The dump runs upwards from here through the
    // frames of the callers, which keeps its 1024 bytes in readable stack, as the last check in
    // the loop demands.
    snapshot.m_esp = reinterpret_cast<uintptr_t>(&snapshot);
    snapshot.m_registers[snapshot.m_count++] = Reg("RIP", Debug::REGISTER_64, snapshot.m_eip);

    // Another thread for the traces to list.
    std::atomic<bool> release{false};
    // Zero means the thread has not run yet. It stores its ID first and then waits, so once the
    // loop below sees a non-zero value the thread is alive and stays so until release is set.
    std::atomic<uint32_t> other{0};
    std::thread waiting([&] {
        other = platform::crash::CurrentThreadId();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!other.load()) std::this_thread::yield();
    const std::string self = std::to_string(platform::crash::CurrentThreadId());
    const std::string otherId = std::to_string(other.load());

    // Each section's heading and what its text holds.
    const std::string current = "--- Thread ID: " + self + " [Current Thread] ---\r\n";
    const std::string another = "--- Thread ID: " + otherId + " ---\r\n";
    // The code and stack dumps have the same heading and are told apart only by their marks. Both
    // are looked up under the first "Memory Dump" heading, so when both are selected they must
    // share it.
    const struct {
        uint32_t flag;
        const char* heading;
        std::vector<std::string> marks;
    } sections[] = {
        {Debug::BODY_REGISTERS, "x86 Registers", {"RIP = "}},
        {Debug::BODY_FRAME_TRACE,
         "Stack Trace (Manual)",
         {"\r\nAddress  Frame    Logical addr  Module\r\n", current, another}},
        {Debug::BODY_SYMBOL_TRACE,
         "Stack Trace (Using DBGHELP.DLL)",
         {current, another, " WriteReportBodyHere+"}},
        {Debug::BODY_MODULES, "Loaded Modules", {"\r\nDBG-MODULE<"}},
        {Debug::BODY_CODE_BYTES,
         "Memory Dump",
         {"Code: 16 bytes starting at (EIP = " + AddressText(code) + ")\r\n"}},
        {Debug::BODY_STACK_BYTES, "Memory Dump", {"Stack: 1024 bytes starting at (ESP = "}},
    };
    // The joined mask is 0x7B0000. The cases with flags 0 and 1 are expected to behave as if it
    // had been passed.
    constexpr uint32_t kAll = 0x6A0000 | 0x110000;
    // Registers and code bytes can come only from the record and drop out without one. Stack bytes
    // stay, since the caller's own stack is dumped instead.
    constexpr uint32_t kWithoutRecord = kAll & ~(Debug::BODY_REGISTERS | Debug::BODY_CODE_BYTES);
    // Gives the flags passed, whether a record goes with them, and the sections that must appear.
    // In the last case both requested sections need the missing record, so none is written.
    const struct {
        uint32_t flags;
        bool record;
        uint32_t written;
    } cases[] = {
        {Debug::BODY_REGISTERS, true, Debug::BODY_REGISTERS},
        {Debug::BODY_FRAME_TRACE, false, Debug::BODY_FRAME_TRACE},
        {Debug::BODY_SYMBOL_TRACE, false, Debug::BODY_SYMBOL_TRACE},
        {Debug::BODY_CODE_BYTES, true, Debug::BODY_CODE_BYTES},
        {Debug::BODY_STACK_BYTES, true, Debug::BODY_STACK_BYTES},
        // Without a register record: the caller's stack bytes.
        {Debug::BODY_STACK_BYTES, false, Debug::BODY_STACK_BYTES},
        {Debug::BODY_MODULES, false, Debug::BODY_MODULES},
        {0, true, kAll},
        {1, false, kWithoutRecord},
        {Debug::BODY_REGISTERS | Debug::BODY_CODE_BYTES, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.flags << (c.record ? " with" : " without") << " record");
        StringWriter out;
        WriteReportBodyHere(&out, c.flags, c.record ? &snapshot : nullptr);
        const std::string& text = out.m_text;
        for (const auto& section : sections) {
            const std::string heading = "\r\n    " + std::string(section.heading) + "\r\n";
            const size_t start = text.find(heading);
            // A section runs up to the next heading: a row of 40 dashes followed by a line
            // indented by four spaces. With no later heading, end is npos and substr takes the
            // rest of the text. If the heading itself is missing, end has no meaning, and body is
            // left empty instead.
            const size_t end = text.find("\r\n" + std::string(40, '-') + "\r\n    ", start + heading.size());
            const std::string body = start == std::string::npos ? "" : text.substr(start, end - start);
            for (const std::string& mark : section.marks) {
                // An unselected section must lack its marks even if its heading is there. With
                // code bytes alone, the stack entry still finds "Memory Dump" but must not find
                // its "Stack:" line.
                if (c.written & section.flag)
                    EXPECT_NE(body.find(mark), std::string::npos) << mark << "\n" << text;
                else
                    EXPECT_EQ(body.find(mark), std::string::npos) << mark;
            }
        }
        if (c.written & Debug::BODY_STACK_BYTES) {
            // Readable stack, the record's or the caller's.
            const size_t at = out.m_text.find("Stack: 1024 bytes starting at (ESP = ");
            EXPECT_EQ(out.m_text.find("<can't read from this address>", at), std::string::npos);
        }
    }
    // Must be reached in every run, because destroying a thread that was not joined ends the
    // process. That is why the checks above are EXPECT and not ASSERT, which would return early.
    release = true;
    waiting.join();
}

// The symbol-engine trace's two modifiers: the stack words of each frame, and a line for each lookup that
// found nothing (there are no line tables, so every frame has one; a named function has no symbol failure).
TEST(DebugSections, SymbolTraceModifiersAddWordsAndLookupFailures) {
    const struct {
        uint32_t flags;
        bool words;
        bool failures;
    } cases[] = {
        {Debug::BODY_SYMBOL_TRACE, false, false},
        {Debug::BODY_SYMBOL_TRACE | Debug::BODY_PARAMS, true, false},
        {Debug::BODY_SYMBOL_TRACE | Debug::BODY_LOOKUP_ERRORS, false, true},
        {Debug::BODY_PARAMS | Debug::BODY_LOOKUP_ERRORS, false, false},  // no trace to modify
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        StringWriter out;
        WriteReportBodyHere(&out, c.flags, nullptr);
        const std::string& text = out.m_text;
        const size_t at = text.find(" WriteReportBodyHere+");
        // The frame of WriteReportBodyHere must appear exactly when the symbol trace is selected.
        // The modifiers alone produce no trace, and the next check wants no failure lines either.
        ASSERT_EQ(at != std::string::npos, (c.flags & Debug::BODY_SYMBOL_TRACE) != 0) << text;
        if (at == std::string::npos) {
            EXPECT_EQ(text.find("****"), std::string::npos);
            continue;
        }
        // Cuts out the whole line that holds the frame: from just after the line break before the
        // match to the next break.
        const size_t begin = text.rfind("\r\n", at) + 2;
        const std::string line = text.substr(begin, text.find("\r\n", at) - begin);
        EXPECT_EQ(line.find(" (0x") != std::string::npos, c.words) << line;
        // Steps back one more line. begin - 2 is the CR that ends the previous line, so the search
        // starts one character earlier to find the break before it. In "\r\nAB\r\nCD" with begin
        // at 6, it starts at 3, finds the break at 0 and yields "AB".
        const size_t previous = text.rfind("\r\n", begin - 3) + 2;
        const std::string before = text.substr(previous, begin - 2 - previous);
        // The failure line comes directly before the line of the frame it belongs to, and rfind at
        // position 0 requires it to begin that line.
        EXPECT_EQ(before.rfind("**** SymGetLineFromAddr() failed, error: ", 0) == 0, c.failures) << before;
        if (!c.failures) {
            EXPECT_EQ(text.find("****"), std::string::npos);
        }
    }
}

// A code without a name of its own, here 0x40000015, gives a fixed text, so the result can be
// printed without a null check.
TEST(DebugSections, ExceptionNames) {
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0xC0000005, "ACCESS_VIOLATION"},    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
        {0xC000001D, "ILLEGAL_INSTRUCTION"}, {0x80000002, "DATATYPE_MISALIGNMENT"},
        {0xC00000FD, "STACK_OVERFLOW"},      {0x40000015, "unknown exception"},
    };
    for (const Case& c : cases) EXPECT_STREQ(Debug::ExceptionName(c.code), c.name);
}

Debug::ReportContext* g_seen = nullptr;
bool Note(Debug::ReportContext* context) {
    g_seen = context;
    return true;
}

// Counts how many pairs fit before registration is refused. The limit of 20 ends the loop even if
// it never is. The count is right only if nothing was registered earlier in the process, and the
// test leaves the table full, so a test that registers a handler can't run after it in the same
// process.
TEST(DebugHandlers, TableHoldsFifteenEntries) {
    int added = 0;
    while (added < 20 && Debug::RegisterHandler(Note, Note)) ++added;
    EXPECT_EQ(added, 15);
    EXPECT_FALSE(Debug::RegisterHandler(Note, Note));
}

TEST(DebugStack, CapturesEveryThreadCallerFirst) {
    Debug::RecordThreadStartAddresses();
    EXPECT_FALSE(Debug::IsThreadStartAddress(0));
    Debug::BeginSymbolUse();
    // Checked before the threads start, since a failed ASSERT returns at once and would leave them
    // unjoined.
    ASSERT_TRUE(Debug::IsSymbolEngineLoaded());

    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    uint32_t ids[2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // Takes i by value because the loop changes it while the thread runs. Each thread writes
        // its own slot of ids before it raises started, so the slots are complete once the count
        // reaches 2.
        threads.emplace_back([&, i] {
            ids[i] = platform::crash::CurrentThreadId();
            ++started;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (started.load() < 2) std::this_thread::yield();

    // Static, so that the full set of records does not take up space on the stack being captured.
    static Debug::StackRecord records[Debug::kMaxThreadRecords];
    const uint32_t count = Debug::CaptureAllThreads(records, Debug::kMaxThreadRecords);
    // The threads are released only after the capture, which has to find them running, and joined
    // before the first ASSERT below.
    release = true;
    for (std::thread& t : threads) t.join();
    Debug::EndSymbolUse();

    // The caller and the two workers make three. More are allowed, as the process may have other
    // threads.
    ASSERT_GE(count, 3u);
    EXPECT_EQ(records[0].m_threadId, platform::crash::CurrentThreadId());
    EXPECT_GT(records[0].m_frameCount, 2u);
    for (uint32_t id : ids) {
        bool found = false;
        // Starts at 1 because record 0 belongs to the calling thread, as checked above.
        for (uint32_t i = 1; i < count; ++i) {
            if (records[i].m_threadId != id) continue;
            found = true;
            EXPECT_GT(records[i].m_frameCount, 0u);
            // The walk ends at the thread's start-up code.
            Debug::FrameSymbol last;
            Debug::LookupFrameSymbol(records[i].m_frames[records[i].m_frameCount - 1], &last);
            EXPECT_STRNE(last.m_function, "clone3");
            EXPECT_STRNE(last.m_function, "start_thread");
        }
        EXPECT_TRUE(found) << id;
    }
    // A capture of one record holds the calling thread alone.
    EXPECT_EQ(Debug::CaptureAllThreads(records, 1), 1u);
}

}  // namespace

namespace {

TEST(DebugConfig, DefaultsAndReporterLookup) {
    Debug::CrashReportConfig config;
    // Fills the record with a non-zero pattern first, so the zero, false and empty values below
    // prove that InitReportConfig sets those fields and does not merely leave them alone.
    std::memset(&config, 0x55, sizeof config);
    Debug::InitReportConfig(&config, 19150001, 2943);
    EXPECT_STREQ(config.m_application, "Bootstrapper");
    EXPECT_EQ(config.m_productNumber, 19150001);
    EXPECT_EQ(config.m_buildNumber, 2943);
    EXPECT_EQ(config.m_projectId, 0);
    EXPECT_FALSE(config.m_autoSubmit);
    // The test program's folder, with its separator; no reporter lies there.
    const std::string directory = config.m_programDirectory;
    // Holds only if the folder ends with its separator and the test program is called base_tests,
    // so renaming the program breaks this check.
    EXPECT_EQ(directory + "base_tests", platform::crash::ProgramPath());
    EXPECT_STREQ(config.m_reporterPath, "");

    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "Agent");
    // An empty file is enough, as the lookup goes by whether the file exists. It lies in the
    // parent of Agent, so each starting folder reaches it by a different name.
    testkit::WriteFile(dir / "QuillmarError.exe", "");
    const char* const names[] = {"QuillmarError.exe", "../QuillmarError.exe"};
    char found[Quillmar::File::kMaxPath];
    // The names are tried in order. Agent holds no such file, so the second name matches, and the
    // result keeps the "../" as joined instead of a shortened path.
    Debug::FindReporter(found, names, 2, (dir / "Agent").c_str());
    EXPECT_STREQ(found, (dir / "Agent/../QuillmarError.exe").c_str());
    Debug::FindReporter(found, names, 2, dir.Path().c_str());
    EXPECT_STREQ(found, (dir / "QuillmarError.exe").c_str());
    // Offers only the second name, which leads out of the temporary folder to where no reporter is
    // expected. The buffer still holds the path found before, so this also shows that a failed
    // search clears it.
    Debug::FindReporter(found, names + 1, 1, dir.Path().c_str());
    EXPECT_STREQ(found, "");
}

}  // namespace
