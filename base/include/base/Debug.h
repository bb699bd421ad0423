// The crash reporter: a fatal signal of any thread becomes a text report in the "Errors" folder beside the
// program, then a launch of the external error reporter with the report and the log files, then the end
// of the process. Also the text layout of the report's sections, thread snapshots and stack capture.
//
// Once a signal arrives nothing here allocates: the configuration, the report's text block, the thread
// records, the report folder's descriptor and the reporter's argument vector are static and prepared by
// InstallCrashHandler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/File.h"
#include "base/Time.h"

namespace platform::crash {
struct CrashEvent;
}

namespace Quillmar::Debug {

struct CrashReportConfig {
    char m_reporterPath[File::kMaxPath];      // empty: no launch
    char m_programDirectory[File::kMaxPath];  // with a trailing separator
    char m_reportDirectory[File::kMaxPath];   // empty: "Errors" in the program's directory
    char m_application[64];
    char m_version[64];
    int32_t m_productNumber;
    int32_t m_buildNumber;
    int32_t m_projectId;
    char m_buildText[64];
    char m_priority[16];
    char m_platform[32];
    char m_module[32];
    char m_applicationKey[32];
    char m_sessionId[32];
    char m_reserved[32];
    bool m_autoSubmit;  // adds "-auto" to the reporter's arguments
};

struct ReportText {
    char m_message[128];
    char m_title[128];
    char m_criticalText[2048];
    char m_programPath[File::kMaxPath];
    char m_programDirectory[File::kMaxPath];  // with a trailing separator
    char m_programName[64];                   // file name without extension
    char m_timeStamp[64];
    char m_reportDirectory[File::kMaxPath];
};

constexpr int kMaxRegisters = 128;
constexpr int kMaxStackFrames = 50;
constexpr int kMaxThreadRecords = 100;

enum : uint8_t {
    REGISTER_PRESENT = 0x01,
    REGISTER_8 = 0x08,
    REGISTER_16 = 0x10,
    REGISTER_32 = 0x20,
    REGISTER_64 = 0x40
};

struct RegisterEntry {
    uint8_t m_flags;
    char m_name[7];
    uint64_t m_value;
};

// The registers of one thread.
struct ThreadSnapshot {
    uint64_t m_esp;
    uint64_t m_ebp;
    uint64_t m_eip;
    uint32_t m_count;
    RegisterEntry m_registers[kMaxRegisters];
    uint32_t m_threadId;
    const platform::crash::CrashEvent* m_exceptionPointers;  // the crashing thread only
};

struct StackFrame {
    uint64_t m_address;
    uint64_t m_framePointer;
    uint64_t m_stackPointer;
    bool m_hasParams;
    uint64_t m_params[4];
    bool m_exact;  // the instruction itself rather than a return address
};

struct StackRecord {
    uint32_t m_threadId;
    uint64_t m_stackTop;
    uint64_t m_stackBottom;
    uint32_t m_frameCount;
    StackFrame m_frames[kMaxStackFrames];
};

struct ReportContext {
    const char* m_summary;
    uint32_t m_code;      // 0x13370001, fatal exception
    uint32_t m_exitCode;  // 1
    const char* m_detail;
    const ThreadSnapshot* m_thread;
    ReportText* m_text;
};

using ReportFunc = bool (*)(ReportContext* context);

// Adds {report, filter} to the handler table (15 entries); false, and nothing added, when it is full.
bool RegisterHandler(ReportFunc report, ReportFunc filter);

// Zeroes config, names the application "Bootstrapper", stores the numbers, the program's directory and the
// first default reporter found there.
void InitReportConfig(CrashReportConfig* config, int32_t productNumber, int32_t buildNumber);
// out (kMaxPath) = the first directory + name that exists, or empty.
void FindReporter(char* out, const char* const* names, uint32_t count, const char* directory);
// Copies config into the process-wide configuration and installs the handlers (on the first call; later
// calls only take the new configuration).
void InstallCrashHandler(const CrashReportConfig* config);
bool IsCrashHandlerInstalled();
// Replaces the installed configuration's reporter path.
void SetReporterPath(const char* path);
// Text to standard error, escaped as vorn::log::AppendEscaped does, but for a final line end; nothing
// for null.
void OutputText(const char* text);

// The files handed to the reporter after the report, in the order added (the log files): at most 64,
// each shorter than kMaxPath; false, and nothing added, for one more.
bool AddAttachment(const std::string& path);
std::vector<std::string> GetAttachments();

// The exception's name in reports, at most 39 characters.
const char* ExceptionName(uint32_t code);

// Symbol engine and stack capture.
bool LoadSymbolEngine();
void UnloadSymbolEngine();
bool IsSymbolEngineLoaded();
void BeginSymbolUse();
void EndSymbolUse();
// Records where the system's and the library's thread start-up code calls a thread's routine, so that
// walks end at the thread's own entry function.
void RecordThreadStartAddresses();
bool IsThreadStartAddress(uint64_t address);
void SnapshotFromEvent(ThreadSnapshot* out, const platform::crash::CrashEvent* event);
// With a snapshot of a crash: its stack from the faulting instruction; without: the caller's stack, the
// caller first. Returns the number of frames stored.
uint32_t CaptureStack(StackRecord* record, uint32_t maxFrames, const ThreadSnapshot* snapshot);
// The calling thread first, then every other thread that answers; returns the records filled.
uint32_t CaptureAllThreads(StackRecord* records, uint32_t maxRecords);

// One frame's symbols: every text may be empty, every number 0.
struct FrameSymbol {
    uint64_t m_address;
    bool m_hasParams;
    uint64_t m_params[4];
    char m_module[256];  // file name without directories
    char m_function[1024];
    uint64_t m_displacement;
    char m_sourceFile[256];
    uint32_t m_line;
};
void LookupFrameSymbol(const StackFrame& frame, FrameSymbol* out);

// The report's sections. One Write is one line ended by "\r\n".
class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void Write(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // Text as it stands, in one piece.
    virtual void WriteText(const char* text, size_t size) = 0;
};

// Writes into an open file descriptor.
class InspectorReport : public ILogWriter {
public:
    explicit InspectorReport(int fd) : m_fd(fd) {}
    void Write(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void WriteText(const char* text, size_t size) override;

private:
    int m_fd;
};

// "<key:>\r\n" value "\r\n<:key>\r\n\r\n".
void WriteSection(ILogWriter* out, const char* key, const char* value);
// 78 (long) or 40 characters of c.
void WriteSeparator(ILogWriter* out, char c, bool isLong);
// An empty line, a short '-' separator, "    title", a short '-' separator, an empty line.
void WriteHeading(ILogWriter* out, const char* title);

struct HeaderInfo {
    const char* m_programPath;
    Time::CalendarTime m_localTime;
    const char* m_userName;      // empty or null: "<unknown>"
    const char* m_computerName;  // empty or null: "<unknown>"
};
// "Time:     Aug 31, 2018  2:05:09.123 PM": the local time on a 12-hour clock.
void FormatClockLine(char* out, size_t outSize, const Time::CalendarTime& local);
void WriteHeaderBlock(ILogWriter* out, const char* headerText, const HeaderInfo& info);
// The local time now, from the offset noted at install time.
void GetLocalTime(Time::CalendarTime* out);

// "      EAX = 0000002a": the name right-aligned in 9 characters and the value in its width.
void FormatRegisterCell(char* out, size_t outSize, const RegisterEntry& entry);
// The "x86 Registers" heading and four cells a line.
void WriteRegisters(ILogWriter* out, const ThreadSnapshot& snapshot);
// (size + 15) / 16 lines of address, bytes and characters; ends at the first line that cannot be read.
void WriteHexDump(ILogWriter* out, uint64_t address, uint32_t size);

enum : uint32_t {
    BODY_REGISTERS = 0x010000,
    BODY_SYMBOL_TRACE = 0x020000,
    BODY_PARAMS = 0x040000,  // the symbol-engine trace's frames with their stack words
    BODY_FRAME_TRACE = 0x080000,
    BODY_CODE_BYTES = 0x100000,
    BODY_STACK_BYTES = 0x200000,
    BODY_MODULES = 0x400000,
    BODY_LOOKUP_ERRORS = 0x80000000,  // the symbol-engine trace names each lookup that failed
};
// The report body of the flags, in this order: registers, the frame-pointer trace, the trace through the
// symbol engine, the loaded modules, the code and stack bytes. 0 or bit 0 select all of them; without a
// snapshot there are no registers or code bytes, and the traces and the stack bytes start at the caller.
void WriteReportBody(ILogWriter* out, uint32_t flags, const ThreadSnapshot* snapshot);

struct ModuleRecord {
    uint64_t m_base;
    uint64_t m_size;
    char m_name[256];
    char m_pdbName[256];
    uint32_t m_pdbSignature;
    uint8_t m_pdbGuid[16];
    uint8_t m_buildId[64];  // the ELF build-id, written in place of the GUID when present
    uint32_t m_buildIdSize;
    uint32_t m_pdbAge;
    uint32_t m_timeDateStamp;
    uint32_t m_buildStamp;
};
// "DBG-MODULE<base size \"name\" \"pdb\" signature {guid or build-id} age stamp>".
void FormatModuleLine(char* out, size_t outSize, const ModuleRecord& module);
// Calls visit for every loaded module until it answers false.
void EnumerateModules(bool (*visit)(const ModuleRecord& module, void* context), void* context);

// "DBG-ADDR<address>(\"module\")".
void FormatPlainFrame(char* out, size_t outSize, const FrameSymbol& symbol);
// Address, module, padding to 21, function+displacement, parameters, (file,line); the plain form when
// no function is known.
void FormatSymbolFrame(char* out, size_t outSize, const FrameSymbol& symbol);

// What the report of the crash just written was named; empty before.
const char* LastReportPath();

}  // namespace Quillmar::Debug
