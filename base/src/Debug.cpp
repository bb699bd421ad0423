// The crash reporter: installation, the handler table, the crash handler and the report.
#include "base/Debug.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/LogSink.h"
#include "base/Process.h"
#include "base/String.h"
#include "base/Using.h"
#include "platform/codesign.h"
#include "platform/crash.h"
#include "platform/minidump.h"

namespace Quillmar::Debug {

namespace {

using ULL = unsigned long long;

constexpr int kMaxHandlers = 15;
constexpr uint32_t kFatalException = 0x13370001;
constexpr size_t kSectionSize = 64 * 1024;
constexpr int kMaxArguments = 256;
constexpr int kMaxAttachments = 64;

struct HandlerEntry {
    ReportFunc m_report;
    ReportFunc m_filter;
};

HandlerEntry s_handlers[kMaxHandlers];
std::atomic<int> s_handlerCount{0};

CrashReportConfig s_config;
bool s_installed = false;

// Prepared at install time: the folders that hold the report folders to try, each held by its descriptor.
// The report folders themselves are made only by a crash.
struct ReportFolder {
    int m_parent = -1;                 // the folder that holds it
    char m_name[File::kMaxPath] = {};  // empty: the parent itself
    char m_path[File::kMaxPath] = {};
};
ReportFolder s_reportFolders[3];  // the configured one, "Errors" beside the program, the program's folder
// Chosen at the crash.
int s_reportDirectory = -1;
char s_reportDirectoryPath[File::kMaxPath];
char s_folderRefusals[2 * File::kMaxPath + 256];  // why a report folder was not taken
// The checked copy of the error reporter, or why there is none to start.
int s_reporter = -1;
char s_reporterRefusal[File::kMaxPath + 96];

// The report, owned by the thread that took s_contextOwner.
std::atomic<bool> s_contextOwner{false};
std::atomic<bool> s_reporting{false};
ReportContext s_context;
ReportText s_text;
ThreadSnapshot s_snapshot;
char s_summary[120];
char s_detail[256];
char s_reportPath[File::kMaxPath];
char s_reportName[128];
char s_dumpPath[File::kMaxPath];  // the attachment list's last entry once the dump is written
char s_dumpText[128];             // taken from the first dump and kept for later ones
std::atomic<bool> s_dumpTextTaken{false};
std::atomic<int> s_dumpBusy{0};
StackRecord s_records[kMaxThreadRecords];
char s_assertion[kSectionSize];
char s_hashBlock[kSectionSize];
char s_modules[kSectionSize];
char s_line[2048];
char* s_argv[kMaxArguments + 1];

// The log files and whatever else goes to the reporter after the report, in a fixed array that a crash
// reads without the lock: an entry is whole before the count takes it in, and entries are never moved or
// freed, so a crash during the exit still hands them on.
std::mutex s_attachmentLock;
char s_attachments[kMaxAttachments][File::kMaxPath];
std::atomic<int> s_attachmentCount{0};

struct Named {
    uint32_t code;
    const char* name;
};
const Named kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// A bounded text under construction.
struct Text {
    char* m_data;
    size_t m_size;
    size_t m_used = 0;
    Text(char* data, size_t size) : m_data(data), m_size(size) { data[0] = 0; }
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_used + 1 >= m_size) return;
        va_list args;
        va_start(args, format);
        const int n = String::VPrintf(m_data + m_used, m_size - m_used, format, args);
        va_end(args);
        if (n > 0) m_used += static_cast<size_t>(n);
        if (m_used >= m_size) m_used = m_size - 1;
    }
};

void OutputDebugLine(const char* text) {
    platform::crash::WriteError(text);
    platform::crash::WriteError("\n");
}

// The critical text with every lone "\n" written as "\r\n".
void WriteCriticalText(int fd, const char* text) {
    platform::crash::WriteAll(fd, "\r\n", 2);
    size_t start = 0;
    size_t i = 0;
    for (; text[i]; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            platform::crash::WriteAll(fd, text + start, i - start);
            platform::crash::WriteAll(fd, "\r\n", 2);
            start = i + 1;
        }
    }
    platform::crash::WriteAll(fd, text + start, i - start);
    if (i == 0 || text[i - 1] != '\n') platform::crash::WriteAll(fd, "\r\n", 2);
}

void WriteFrames(ILogWriter* out, const StackRecord& record) {
    for (uint32_t i = 0; i < record.m_frameCount; ++i) {
        static FrameSymbol symbol;
        LookupFrameSymbol(record.m_frames[i], &symbol);
        if (symbol.m_function[0])
            FormatSymbolFrame(s_line, sizeof s_line, symbol);
        else
            FormatPlainFrame(s_line, sizeof s_line, symbol);
        out->Write("%s", s_line);
    }
}

void WriteSummaryBlock(ILogWriter* out, ReportContext* context) {
    WriteSection(out, "Inspector.Summary", context->m_text->m_message);
    StackRecord& crashing = s_records[0];
    CaptureStack(&crashing, kMaxStackFrames, context->m_thread);
    Text assertion(s_assertion, sizeof s_assertion);
    Text hashBlock(s_hashBlock, sizeof s_hashBlock);
    hashBlock.Format("%s", "DBG-OPTIONS<FunctionsOnly>\r\n");
    for (uint32_t i = 0; i < crashing.m_frameCount; ++i) {
        static FrameSymbol symbol;
        LookupFrameSymbol(crashing.m_frames[i], &symbol);
        if (symbol.m_function[0])
            FormatSymbolFrame(s_line, sizeof s_line, symbol);
        else
            FormatPlainFrame(s_line, sizeof s_line, symbol);
        assertion.Format("%s\r\n", s_line);
        FormatPlainFrame(s_line, sizeof s_line, symbol);
        hashBlock.Format("%s\r\n", s_line);
    }
    hashBlock.Format("%s", "DBG-OPTIONS<>\r\n");
    WriteSection(out, "Inspector.Assertion", s_assertion);
    WriteSection(out, "Inspector.HashBlock", s_hashBlock);

    const uint32_t count = CaptureAllThreads(s_records, kMaxThreadRecords);
    out->Write("%s", "");
    out->Write("Showing %d threads...", static_cast<int>(count));
    out->Write("%s", "======================");
    out->Write("%s", "");
    for (uint32_t i = 0; i < count; ++i) {
        if (context->m_thread && s_records[i].m_threadId == context->m_thread->m_threadId)
            CaptureStack(&s_records[i], kMaxStackFrames, context->m_thread);
        out->Write("%s", "");
        out->Write("Thread %d/%d - Thread Id: %d", static_cast<int>(i + 1), static_cast<int>(count),
                   static_cast<int>(s_records[i].m_threadId));
        out->Write("%s", "======================");
        out->Write("%s", "");
        WriteFrames(out, s_records[i]);
    }
    out->Write("%s", "");
}

bool AppendModuleLine(const ModuleRecord& module, void* context) {
    Text* text = static_cast<Text*>(context);
    FormatModuleLine(s_line, sizeof s_line, module);
    text->Format("%s\r\n", s_line);
    return true;
}

bool AlwaysReport(ReportContext*) { return true; }

bool WriteTextReport(ReportContext* context) {
    ReportText* text = context->m_text;
    BeginSymbolUse();
    String::Printf(s_reportPath, sizeof s_reportPath, "%s/%s %s.%s", text->m_reportDirectory,
                   text->m_timeStamp, "Crash", "txt");
    String::Printf(s_reportName, sizeof s_reportName, "%s %s.%s", text->m_timeStamp, "Crash", "txt");
    // Without a report folder there is no report: the working folder is no place for one.
    const int fd =
        s_reportDirectory < 0 ? -1 : platform::crash::CreateFileIn(s_reportDirectory, s_reportName, true);
    if (fd < 0) {
        s_reportPath[0] = 0;
        EndSymbolUse();
        return false;
    }
    InspectorReport report(fd);
    char header[192];
    String::Printf(header, sizeof header, "%s: %s (build %d)", s_config.m_application, s_config.m_version,
                   s_config.m_buildNumber);
    HeaderInfo info{text->m_programPath, {}, platform::crash::UserName(), platform::crash::ComputerName()};
    GetLocalTime(&info.m_localTime);
    WriteHeaderBlock(&report, header, info);
    WriteCriticalText(fd, text->m_criticalText);
    if (s_reporterRefusal[0]) report.Write("%s", s_reporterRefusal);
    WriteSection(&report, "Application", s_config.m_applicationKey);
    report.Write("%s", "");
    WriteSection(&report, "Inspector.SessionId", s_config.m_sessionId);
    char number[16];
    String::Printf(number, sizeof number, "%d", s_config.m_projectId);
    WriteSection(&report, "Inspector.ProjectId", number);
    WriteSection(&report, "Inspector.BuildNumber", s_config.m_buildText);
    WriteSection(&report, "Inspector.Module", s_config.m_module);
    WriteSection(&report, "Inspector.Platform", s_config.m_platform);
    WriteSection(&report, "Inspector.Priority", s_config.m_priority);
    WriteSummaryBlock(&report, context);
    Text modules(s_modules, sizeof s_modules);
    EnumerateModules(AppendModuleLine, &modules);
    WriteSection(&report, "Inspector.DebugModules", s_modules);
    report.Write("%s", "");
    WriteReportBody(&report, BODY_REGISTERS | BODY_CODE_BYTES | BODY_STACK_BYTES, context->m_thread);
    platform::crash::CloseFile(fd);
    EndSymbolUse();
    return true;
}

// A line that ends the text report, and goes to standard error as well.
void AppendReportLine(const char* line) {
    OutputDebugLine(line);
    if (!s_reportPath[0]) return;
    const int fd = platform::crash::AppendToFile(s_reportDirectory, s_reportName);
    if (fd < 0) return;
    InspectorReport(fd).Write("%s", line);
    platform::crash::CloseFile(fd);
}

// The threads the dump lacks, named at the end of the text report and on standard error.
void NoteLackingThreads(const char* name, const platform::crash::MinidumpResult& result) {
    Text line(s_line, sizeof s_line);
    line.Format("Minidump \"%s\" lacks %d of the process's threads:", name, result.m_lackingCount);
    const int listed = result.m_lackingCount < platform::crash::kMaxLackingListed
                           ? result.m_lackingCount
                           : platform::crash::kMaxLackingListed;
    for (int i = 0; i < listed; ++i) line.Format(" %u", result.m_lacking[i]);
    if (listed < result.m_lackingCount) line.Format(" and %d more", result.m_lackingCount - listed);
    line.Format(" (they could not be stopped: error %d)", result.m_lackingError);
    AppendReportLine(s_line);
}

bool WriteMinidumpEntry(ReportContext* context) {
    if (!context->m_thread || !context->m_thread->m_exceptionPointers) return false;
    if (!s_dumpTextTaken.exchange(true))
        String::Printf(s_dumpText, sizeof s_dumpText, "%s: %s (build %d)", s_config.m_application,
                       s_config.m_version, s_config.m_buildNumber);
    char name[128];
    String::Printf(name, sizeof name, "%s %s.%s", context->m_text->m_timeStamp, "Crash", "dmp");
    BeginSymbolUse();
    int idle = 0;
    bool written = false;
    if (IsSymbolEngineLoaded() && s_dumpBusy.compare_exchange_strong(idle, 1)) {
        platform::crash::MinidumpResult result;
        written =
            platform::crash::WriteMinidump(s_reportDirectory, name, context->m_thread->m_exceptionPointers,
                                           s_dumpText, std::strlen(s_dumpText) + 1, &result);
        if (written)
            String::Printf(s_dumpPath, sizeof s_dumpPath, "%s/%s", context->m_text->m_reportDirectory, name);
        if (written && result.m_lackingCount) NoteLackingThreads(name, result);
        s_dumpBusy.store(0);
    }
    EndSymbolUse();
    return written;
}

bool LaunchReporter(ReportContext*) {
    if (!s_reportPath[0] || s_reporter < 0) return false;
    int n = 0;
    s_argv[n++] = s_config.m_reporterPath;
    s_argv[n++] = s_reportPath;
    static char attachment[] = "-attachment";
    static char autoSubmit[] = "-auto";
    // Read without the lock: the crashing thread may hold it.
    const int attachments = s_attachmentCount.load();
    if (attachments > 0 || s_dumpPath[0]) {
        s_argv[n++] = attachment;
        for (int i = 0; i < attachments && n < kMaxArguments - 2; ++i) s_argv[n++] = s_attachments[i];
        if (s_dumpPath[0]) s_argv[n++] = s_dumpPath;
    }
    if (s_config.m_autoSubmit) s_argv[n++] = autoSubmit;
    s_argv[n] = nullptr;
    return platform::crash::SpawnSealed(s_reporter, s_argv) > 0;
}

// Checks the configured reporter and keeps its checked copy, which is what a crash starts; a reporter
// that is not there, is not a plain file or fails the signature check is never started, and the report
// says why.
void PrepareReporter() {
    platform::crash::CloseFile(s_reporter);
    s_reporter = -1;
    s_reporterRefusal[0] = 0;
    const char* path = s_config.m_reporterPath;
    if (!path[0]) return;
    const int file = platform::crash::OpenRegularFile(path);
    const char* why = nullptr;
    char status[64];
    if (file < 0) {
        why = errno == ENOENT   ? "it is missing"
              : errno == ELOOP  ? "it is a link"
              : errno == EINVAL ? "it is not a regular file"
                                : "it cannot be opened";
    } else {
        platform::CodeSignaturePolicy policy;
        Process::GetCodeSignaturePolicy(&policy.trustAnchors, &policy.publisher);
        int sealed = -1;
        const platform::CodeSignatureCheck check = platform::VerifySealedCopyOf(file, path, policy, &sealed);
        platform::crash::CloseFile(file);
        if (check.status == platform::CODE_SIGNATURE_OK) {
            s_reporter = sealed;
            return;
        }
        String::Printf(status, sizeof status, "its code signature check failed (status %d)", check.status);
        why = status;
    }
    String::Printf(s_reporterRefusal, sizeof s_reporterRefusal, "The error reporter %s is not started: %s.",
                   path, why);
}

// The folders that will hold the report folders to try, each opened as a confined folder is opened
// (no link on the way): the configured folder's parent, and the program's folder for "Errors" and for
// itself. Nothing is made here: the report folder is made by the crash that needs it.
void PrepareReportFolders() {
    for (ReportFolder& folder : s_reportFolders) {
        // The program's folder serves two entries: closed once.
        if (&folder != &s_reportFolders[2]) platform::crash::CloseFile(folder.m_parent);
        folder = ReportFolder();
    }
    if (s_config.m_reportDirectory[0]) {
        ReportFolder& configured = s_reportFolders[0];
        char full[File::kMaxPath];
        char parent[File::kMaxPath];
        String::Copy(full, s_config.m_reportDirectory, sizeof full);
        String::RemoveTrailingSeparator(full);
        String::Copy(configured.m_name, String::FindFileName(full), sizeof configured.m_name);
        String::SplitPath(full, parent, sizeof parent, nullptr, 0);
        if (configured.m_name[0])
            configured.m_parent = platform::crash::OpenDirectory(parent[0] ? parent : ".");
        String::Copy(configured.m_path, full, sizeof configured.m_path);
    }
    char program[File::kMaxPath];
    String::Copy(program, s_config.m_programDirectory, sizeof program);
    String::RemoveTrailingSeparator(program);
    if (!program[0]) String::Copy(program, ".", sizeof program);
    ReportFolder& errors = s_reportFolders[1];
    errors.m_parent = platform::crash::OpenDirectory(program);
    String::Copy(errors.m_name, "Errors", sizeof errors.m_name);
    String::JoinPath(errors.m_path, sizeof errors.m_path, program, "Errors");
    ReportFolder& beside = s_reportFolders[2];
    beside.m_parent = errors.m_parent;
    String::Copy(beside.m_path, program, sizeof beside.m_path);
}

// The report folder, at the crash: the configured one, else "Errors" beside the program, else the
// program's folder, the first that can be made and is trusted as a trusted folder is (its user's or
// root's, writable by no one else). Why the others were not taken is kept for the standard-error line.
void ChooseReportFolder(ReportText* text) {
    s_folderRefusals[0] = 0;
    Text refusals(s_folderRefusals, sizeof s_folderRefusals);
    s_reportDirectory = -1;
    s_reportDirectoryPath[0] = 0;
    for (const ReportFolder& folder : s_reportFolders) {
        if (folder.m_parent < 0) continue;
        int distrust = platform::crash::FOLDER_TRUSTED;
        uint32_t owner = 0;
        const int fd = platform::crash::OpenTrustedFolder(
            folder.m_parent, folder.m_name[0] ? folder.m_name : nullptr, &distrust, &owner);
        if (fd >= 0) {
            s_reportDirectory = fd;
            String::Copy(s_reportDirectoryPath, folder.m_path, sizeof s_reportDirectoryPath);
            break;
        }
        // A name that is not a folder of its own is passed over, as a folder that cannot be made is.
        if (distrust == platform::crash::FOLDER_TRUSTED) continue;
        refusals.Format("%s%s is not used: ", refusals.m_used ? "; " : "", folder.m_path);
        if (distrust == platform::crash::FOLDER_OTHER_OWNER)
            refusals.Format("it belongs to user %u", owner);
        else
            refusals.Format("%s", "another user can write to it");
    }
    String::Copy(text->m_reportDirectory, s_reportDirectoryPath, sizeof text->m_reportDirectory);
}

// The one line that tells where the report went, or why there is none.
// Written piece by piece: the paths and the refusals together can be longer than any line buffer.
void TellWhereTheReportWent() {
    platform::crash::WriteError("Crash report: ");
    platform::crash::WriteError(s_reportPath[0] ? s_reportPath : "none written");
    if (s_dumpPath[0]) {
        platform::crash::WriteError(", minidump: ");
        platform::crash::WriteError(s_dumpPath);
    }
    if (s_folderRefusals[0]) {
        platform::crash::WriteError(" (");
        platform::crash::WriteError(s_folderRefusals);
        platform::crash::WriteError(")");
    }
    platform::crash::WriteError("\n");
}

void FillProgramTexts(ReportText* text) {
    String::Copy(text->m_programPath, platform::crash::ProgramPath(), sizeof text->m_programPath);
    String::Copy(text->m_programDirectory, s_config.m_programDirectory, sizeof text->m_programDirectory);
    const char* name = String::FindFileName(text->m_programPath);
    String::Copy(text->m_programName, name, sizeof text->m_programName);
    if (char* dot = std::strrchr(text->m_programName, '.')) *dot = 0;
}

void RunReport(ReportContext* context) {
    ReportText* text = context->m_text;
    FillProgramTexts(text);
    Time::CalendarTime local;
    GetLocalTime(&local);
    String::Printf(text->m_timeStamp, sizeof text->m_timeStamp, "%04d-%02d-%02d %02d.%02d.%02d", local.year,
                   local.month, local.day, local.hour, local.minute, local.second);
    ChooseReportFolder(text);
    String::Printf(text->m_title, sizeof text->m_title, "ERROR #%u (0x%08x) %s", context->m_code & 0xffff,
                   context->m_code, "Fatal Exception");
    String::Printf(text->m_message, sizeof text->m_message, "%s : error %u: %s", context->m_summary,
                   context->m_code & 0xffff, text->m_title);
    OutputDebugLine(text->m_message);
    Text critical(text->m_criticalText, sizeof text->m_criticalText);
    critical.Format("This application has encountered a critical error:\n\n%s\n", text->m_title);
    critical.Format("Program:\t%s\n", text->m_programPath);
    critical.Format("Exception:\t%s\n", context->m_summary);
    critical.Format("\n%s\n\n", context->m_detail ? context->m_detail : "");
    critical.Format("Crashed Thread:\t0x%08x\n", context->m_thread ? context->m_thread->m_threadId : 0u);
    const int count = s_handlerCount.load() < kMaxHandlers ? s_handlerCount.load() : kMaxHandlers;
    for (int i = 0; i < count; ++i) {
        if (s_handlers[i].m_filter && !s_handlers[i].m_filter(context)) continue;
        if (s_handlers[i].m_report) s_handlers[i].m_report(context);
    }
    TellWhereTheReportWent();
}

void OnCrash(platform::crash::CrashEvent* event) {
    // The first crash owns the report's buffers; a crash of another thread meanwhile is parked.
    bool expected = false;
    if (!s_contextOwner.compare_exchange_strong(expected, true)) return;
    const char* name = ExceptionName(event->m_code);
    String::Printf(s_summary, sizeof s_summary, "0x%x (%s) at %04X:%016llX", event->m_code, name,
                   static_cast<unsigned>(event->m_codeSegment), static_cast<ULL>(event->m_address));
    s_detail[0] = 0;
    if (event->m_code == platform::crash::CODE_ACCESS_VIOLATION && event->m_parameterCount == 2) {
        const char* how = event->m_access == platform::crash::ACCESS_READ      ? "read"
                          : event->m_access == platform::crash::ACCESS_EXECUTE ? "executed"
                                                                               : "written";
        String::Printf(
            s_detail, sizeof s_detail,
            "The instruction at \"0x%016llX\" referenced memory at \"0x%016llX\".\nThe memory could "
            "not be %s.",
            static_cast<ULL>(event->m_address), static_cast<ULL>(event->m_accessAddress), how);
    } else if (event->m_sent && event->m_fromOtherProcess) {
        String::Printf(s_detail, sizeof s_detail, "Signal %d was sent by process %u (user %u).",
                       event->m_signal, event->m_senderPid, event->m_senderUid);
    }
    std::memset(&s_text, 0, sizeof s_text);
    s_context.m_code = kFatalException;
    s_context.m_exitCode = 1;
    s_context.m_text = &s_text;
    SnapshotFromEvent(&s_snapshot, event);
    s_context.m_summary = s_summary;
    s_context.m_detail = s_detail;
    s_context.m_thread = &s_snapshot;
    expected = false;
    if (s_reporting.compare_exchange_strong(expected, true)) {
        RunReport(&s_context);
        platform::crash::ExitNow(static_cast<int>(s_context.m_exitCode));
    }
    s_contextOwner.store(false);
}

// The report itself crashed: leave what was being reported in the current directory.
void OnNestedCrash(const platform::crash::CrashEvent*) {
    const int fd = platform::crash::CreateFileIn(-1, "exception-failed.txt", false);
    if (fd < 0) return;
    InspectorReport out(fd);
    out.WriteText("Exception handler died\r\n", 24);
    out.WriteText("Original exception:\r\n", 21);
    out.WriteText(s_summary, std::strlen(s_summary));
    out.WriteText("\r\n", 2);
    out.WriteText(s_detail, std::strlen(s_detail));
    platform::crash::CloseFile(fd);
}

void Shutdown() { UnloadSymbolEngine(); }

// Static start-up: the module's global use.
const Using::ModuleUse s_module("Quillmar::Debug", Shutdown);
const bool s_registered = [] {
    Using::AddDependency("Quillmar::Debug", "Quillmar::Memory");
    return true;
}();

}  // namespace

bool RegisterHandler(ReportFunc report, ReportFunc filter) {
    const int count = s_handlerCount.fetch_add(1) + 1;
    if (count > kMaxHandlers) {
        s_handlerCount.fetch_sub(1);
        return false;
    }
    s_handlers[count - 1] = {report, filter};
    return true;
}

void FindReporter(char* out, const char* const* names, uint32_t count, const char* directory) {
    out[0] = 0;
    char path[File::kMaxPath];
    for (uint32_t i = 0; i < count; ++i) {
        String::JoinPath(path, sizeof path, directory, names[i]);
        if (File::GetFileType(path) != File::FILE_TYPE_NONE) {
            String::Copy(out, path, File::kMaxPath);
            return;
        }
    }
}

void InitReportConfig(CrashReportConfig* config, int32_t productNumber, int32_t buildNumber) {
    std::memset(config, 0, sizeof *config);
    String::Copy(config->m_application, "Bootstrapper", sizeof config->m_application);
    config->m_productNumber = productNumber;
    config->m_buildNumber = buildNumber;
    char directory[File::kMaxPath];
    String::SplitPath(platform::crash::ProgramPath(), directory, sizeof directory, nullptr, 0);
    String::AddTrailingSeparator(directory, sizeof directory, '/');
    String::Copy(config->m_programDirectory, directory, sizeof config->m_programDirectory);
    static const char* const kDefaultReporters[] = {"QelError.exe", "QelErrord.exe"};
    FindReporter(config->m_reporterPath, kDefaultReporters, 2, config->m_programDirectory);
}

void InstallCrashHandler(const CrashReportConfig* config) {
    s_config = *config;
    PrepareReportFolders();
    // The clocks and the engine are set up now, not first inside the handler.
    Time::Now();
    LoadSymbolEngine();
    PrepareReporter();
    if (s_installed) return;
    s_installed = true;
    platform::crash::PrepareMinidump();
    RegisterHandler(WriteTextReport, AlwaysReport);
    RegisterHandler(WriteMinidumpEntry, AlwaysReport);
    RegisterHandler(LaunchReporter, AlwaysReport);
    platform::crash::InstallCrashSignals(OnCrash, OnNestedCrash);
}

bool IsCrashHandlerInstalled() { return s_installed; }

void SetReporterPath(const char* path) {
    String::Copy(s_config.m_reporterPath, path, sizeof s_config.m_reporterPath);
    PrepareReporter();
}

void OutputText(const char* text) {
    if (!text) return;
    // These lines carry archive paths and names from outside: escaped as a log line is, so that none can
    // forge a line or hide what follows; the text's own line end stays.
    std::string_view view(text);
    const bool lineEnd = !view.empty() && view.back() == '\n';
    if (lineEnd) view.remove_suffix(1);
    std::string line;
    vorn::log::AppendEscaped(line, view);
    if (lineEnd) line.push_back('\n');
    platform::crash::WriteError(line.c_str());
}

bool AddAttachment(const std::string& path) {
    std::lock_guard<std::mutex> lock(s_attachmentLock);
    const int count = s_attachmentCount.load();
    if (count >= kMaxAttachments || path.size() >= File::kMaxPath) return false;
    String::Copy(s_attachments[count], path.c_str(), File::kMaxPath);
    s_attachmentCount.store(count + 1);
    return true;
}

std::vector<std::string> GetAttachments() {
    std::lock_guard<std::mutex> lock(s_attachmentLock);
    std::vector<std::string> list(s_attachments, s_attachments + s_attachmentCount.load());
    if (s_dumpPath[0]) list.push_back(s_dumpPath);
    return list;
}

const char* ExceptionName(uint32_t code) {
    for (const Named& entry : kExceptionNames) {
        if (entry.code == code) return entry.name;
    }
    return "unknown exception";
}

const char* LastReportPath() { return s_reportPath; }

}  // namespace Quillmar::Debug
