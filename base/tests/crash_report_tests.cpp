// The crash reporter end to end: a child program crashes and the test reads the report it left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/code_signing.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

const char* const kChild = VORN_CRASH_CHILD;
const char* const kReporter = VORN_REPORTER_CHILD;
const char* const kModule = VORN_CRASH_MODULE;

// The sanitizers keep their hands off the fatal signals, so that the reporter takes them.
std::string ChildAsanOptions() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited ? inherited : "";
    if (!options.empty()) options += ":";
    return options + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

// The reporter stand-in writes its arguments to args.txt in the folder. A child that hangs is killed
// after the time limit.
testkit::CommandResult RunChild(const std::string& mode, const std::string& folder,
                                const std::vector<std::string>& extra = {}, int limitSeconds = 120) {
    std::vector<std::string> argv = {"timeout",
                                     "-s",
                                     "KILL",
                                     std::to_string(limitSeconds),
                                     "env",
                                     "ASAN_OPTIONS=" + ChildAsanOptions(),
                                     "VORN_REPORTER_ARGS=" + folder + "/args.txt",
                                     kChild,
                                     mode,
                                     folder};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testkit::Run(argv);
}

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
}

// "YYYY-MM-DD hh.mm.ss Crash.txt"
bool IsReportName(const std::string& name) {
    const std::string shape = "dddd-dd-dd dd.dd.dd Crash.txt";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
            return false;
    }
    return true;
}

// The text after marker up to the first character that is not in chars; empty when marker is missing.
std::string After(const std::string& text, const std::string& marker,
                  const char* chars = "0123456789abcdef") {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return text.substr(start, text.find_first_not_of(chars, start) - start);
}

// The one report in folder; fails the test when there is not exactly one.
std::string OnlyReport(const std::string& folder, std::string* path = nullptr) {
    std::vector<std::string> reports;
    for (const std::string& name : Files(folder)) {
        if (name.size() > 10 && name.compare(name.size() - 10, 10, " Crash.txt") == 0)
            reports.push_back(name);
    }
    EXPECT_EQ(reports.size(), 1u) << folder;
    if (reports.size() != 1) return "";
    EXPECT_TRUE(IsReportName(reports[0])) << reports[0];
    if (path) *path = folder + "/" + reports[0];
    return testkit::ReadFile(folder + "/" + reports[0]);
}

std::string Section(const std::string& report, const std::string& key) {
    const std::string open = "<" + key + ":>\r\n";
    const size_t start = report.find(open);
    if (start == std::string::npos) return "<missing>";
    const size_t end = report.find("\r\n<:" + key + ">\r\n", start);
    if (end == std::string::npos) return "<unterminated>";
    return report.substr(start + open.size(), end - start - open.size());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A complete report ends with the body's closing separator.
bool IsComplete(const std::string& report) {
    const std::string end = std::string(78, '-') + "\r\n";
    return report.size() > end.size() && report.compare(report.size() - end.size(), end.size(), end) == 0;
}

// "YYYY-MM-DD hh.mm.ss Crash.dmp" beside the report.
std::string DumpBeside(const std::string& reportPath) {
    return reportPath.substr(0, reportPath.size() - 3) + "dmp";
}

// The words of a frame line: address, module, function+displacement.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(CrashReport, EachFatalSignalIsNamedInTheSummary) {
    struct Case {
        const char* mode;
        const char* summary;
        const char* function;  // first frame, or null
        const char* detail;    // after the "Exception:" line
    } cases[] = {
        {"null-read", "0xc0000005 (ACCESS_VIOLATION) at 0033:", "CrashByNullRead",
         "The memory could not be read.\r\n"},
        {"divide", "0xc0000094 (INT_DIVIDE_BY_ZERO) at 0033:", "CrashByDivision", nullptr},
        {"illegal", "0xc000001d (ILLEGAL_INSTRUCTION) at 0033:", "CrashByIllegalInstruction", nullptr},
        {"bus", "0xc0000006 (IN_PAGE_ERROR) at 0033:", "CrashByBusError", nullptr},
        {"abort", "0x40000015 (unknown exception) at 0033:", nullptr, nullptr},
        {"overflow", "0xc00000fd (STACK_OVERFLOW) at 0033:", "Recurse", nullptr},
        {"thread-overflow", "0xc00000fd (STACK_OVERFLOW) at 0033:", "Recurse", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testkit::TempDir dir;
        testkit::CommandResult result = RunChild(c.mode, dir.Path());
        EXPECT_EQ(result.status, 1) << result.output;
        std::string path;
        const std::string report = OnlyReport(dir / "Errors", &path);
        EXPECT_TRUE(IsComplete(report));
        // The report is its user's alone, and the handler says where it went.
        EXPECT_EQ(testkit::ModeOf(path), 0600);
        EXPECT_NE(result.output.find("\nCrash report: " + path + ", minidump: " + DumpBeside(path) + "\n"),
                  std::string::npos)
            << result.output;
        const std::string summary = Section(report, "Inspector.Summary");
        EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << summary;
        EXPECT_NE(summary.find(" : error 1: ERROR #1 (0x13370001) Fatal Exception"), std::string::npos);
        EXPECT_NE(result.output.find(summary), std::string::npos) << "the message goes to standard error";
        const size_t exception =
            report.find("Exception:\t" + summary.substr(0, summary.find(" : ")) + "\r\n");
        ASSERT_NE(exception, std::string::npos);
        const std::string after = report.substr(exception, report.find("Crashed Thread:") - exception);
        if (c.detail) {
            EXPECT_NE(after.find("\r\nThe instruction at \"0x"), std::string::npos) << after;
            EXPECT_NE(after.find(c.detail), std::string::npos) << after;
        } else {
            // An empty detail paragraph.
            EXPECT_EQ(Lines(after).size(), 4u) << after;
        }
        if (c.function) {
            const std::vector<std::string> frames = Lines(Section(report, "Inspector.Assertion"));
            ASSERT_FALSE(frames.empty());
            const std::vector<std::string> words = Words(frames[0]);
            ASSERT_GE(words.size(), 3u) << frames[0];
            EXPECT_EQ(words[1], "crash_child");
            EXPECT_EQ(words[2].substr(0, words[2].find('+')), c.function);
        }
        for (const char* key : {"Application", "Inspector.ProjectId", "Inspector.BuildNumber",
                                "Inspector.HashBlock", "Inspector.DebugModules"})
            EXPECT_NE(Section(report, key), "<missing>") << key;
        EXPECT_EQ(Section(report, "Inspector.ProjectId"), "127");
    }
}

class CrashReportFrames : public ::testing::TestWithParam<const char*> {};

// An exported function, and one that only the program file's symbol table names.
INSTANTIATE_TEST_SUITE_P(CrashReport, CrashReportFrames, ::testing::Values("null-read", "hidden"));

TEST_P(CrashReportFrames, FramesAndModulesAgreeWithTheBinutils) {
    testkit::TempDir dir;
    RunChild(GetParam(), dir.Path());
    const std::string report = OnlyReport(dir / "Errors");
    const std::vector<std::string> frame = Words(Lines(Section(report, "Inspector.Assertion")).at(0));
    ASSERT_GE(frame.size(), 3u);

    // The child's module line: its base and its build-id.
    std::string module;
    for (const std::string& line : Lines(Section(report, "Inspector.DebugModules"))) {
        if (line.find(" \"crash_child\" \"\" 0 {") != std::string::npos) module = line;
    }
    ASSERT_EQ(module.rfind("DBG-MODULE<", 0), 0u) << report;
    const std::string baseText = After(module, "DBG-MODULE<", "0123456789ABCDEF");
    ASSERT_EQ(baseText.size(), 16u);
    const uint64_t base = std::stoull(baseText, nullptr, 16);
    const std::string buildId = After(module, "{");
    EXPECT_EQ(module.substr(module.find('{') + buildId.size() + 1), "} 0 0>");
    const uint64_t address = std::stoull(frame[0], nullptr, 16);

    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(address - base));
    testkit::CommandResult lines = testkit::Run({"addr2line", "-f", "-e", kChild, offset});
    ASSERT_EQ(lines.status, 0) << lines.output;
    EXPECT_EQ(Lines(lines.output).at(0), frame[2].substr(0, frame[2].find('+')));

    testkit::CommandResult notes = testkit::Run({"readelf", "-n", kChild});
    ASSERT_EQ(notes.status, 0) << notes.output;
    const std::string id = After(notes.output, "Build ID: ");
    ASSERT_FALSE(id.empty()) << notes.output;
    EXPECT_EQ(buildId, id);

    // The hash block lists the same frames in the plain form.
    const std::vector<std::string> hash = Lines(Section(report, "Inspector.HashBlock"));
    ASSERT_GE(hash.size(), 3u);
    EXPECT_EQ(hash.front(), "DBG-OPTIONS<FunctionsOnly>");
    EXPECT_EQ(hash[1], "DBG-ADDR<" + frame[0] + ">(\"crash_child\")");
    EXPECT_EQ(hash.back(), "DBG-OPTIONS<>");
}

TEST(CrashReport, EveryThreadIsListedTheCrashingOneFirst) {
    testkit::TempDir dir;
    RunChild("threads", dir.Path());
    const std::string report = OnlyReport(dir / "Errors");
    const std::string crashed = After(report, "Crashed Thread:\t0x");
    ASSERT_EQ(crashed.size(), 8u);
    const unsigned long crashedId = std::stoul(crashed, nullptr, 16);

    EXPECT_NE(report.find("\r\nShowing 3 threads...\r\n======================\r\n"), std::string::npos);
    const std::string first = "Thread 1/3 - Thread Id: " + std::to_string(crashedId) + "\r\n";
    const size_t firstAt = report.find(first);
    ASSERT_NE(firstAt, std::string::npos) << report;
    const size_t secondAt = report.find("Thread 2/3 - Thread Id: ");
    ASSERT_NE(secondAt, std::string::npos);
    EXPECT_NE(report.substr(firstAt, secondAt - firstAt).find(" CrashByNullRead+"), std::string::npos);
    EXPECT_NE(report.find("Thread 3/3 - Thread Id: "), std::string::npos);

    // The waiting thread's walk ends at its own start, not in the system's thread start-up.
    const size_t waiting = report.find(" WaitForever+");
    ASSERT_NE(waiting, std::string::npos);
    const size_t end = report.find("\r\n\r\n", waiting);
    const std::vector<std::string> rest = Lines(report.substr(waiting, end - waiting));
    EXPECT_EQ(Words(rest.back()).at(1), "crash_child") << rest.back();
}

// The reporter stand-in signed by the test CA's publisher, in dir; the child trusts that CA.
std::string SignedReporter(const testkit::TempDir& dir) {
    const std::string path = dir / "QuillmarError.exe";
    testkit::CommandResult signing = testkit::SharedCodeSigningKeys().Sign("publisher", kReporter, path);
    EXPECT_EQ(signing.status, 0) << signing.output;
    return path;
}

std::vector<std::string> ReporterOptions(const std::string& reporter) {
    return {"--reporter=" + reporter, "--trust=" + testkit::SharedCodeSigningKeys().Path() + "/ca.pem"};
}

TEST(CrashReport, ReporterReceivesTheReportTheLogFilesAndTheDump) {
    struct Case {
        std::vector<std::string> options;
        bool logs;
        bool autoSubmit;
    } cases[] = {
        {{"--log", "--auto"}, true, true},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        std::vector<std::string> options = c.options;
        for (const std::string& option : ReporterOptions(SignedReporter(dir))) options.push_back(option);
        RunChild("null-read", dir.Path(), options);
        std::string reportPath;
        OnlyReport(dir / "Errors", &reportPath);
        std::vector<std::string> expected = {reportPath, "-attachment"};
        if (c.logs) {
            std::vector<std::string> logs = Files(dir / "Logs");
            std::sort(logs.begin(), logs.end());
            ASSERT_EQ(logs.size(), 2u);
            // In the order opened.
            expected.push_back(dir / "Logs/" + logs[0]);
            expected.push_back(dir / "Logs/" + logs[1]);
            EXPECT_EQ(logs[0].rfind("child-one-", 0), 0u);
        }
        // The dump comes last.
        expected.push_back(DumpBeside(reportPath));
        EXPECT_TRUE(fs::is_regular_file(expected.back()));
        if (c.autoSubmit) expected.push_back("-auto");
        // The test's Run waits for the reporter too: it holds the child's output.
        EXPECT_EQ(Lines(testkit::ReadFile(dir / "args.txt")), expected);
    }
}

// What is started is the file checked at set-up, or nothing: the report says why.
TEST(CrashReport, OnlyASignedRegularReporterIsStarted) {
    struct Case {
        const char* name;
        const char* why;  // null: started
    } cases[] = {
        {"unsigned", "its code signature check failed (status 1)"},
        {"link", "it is a link"},
        {"fifo", "it is not a regular file"},
        {"missing", "it is missing"},
        {"rewritten", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const std::string signedCopy = SignedReporter(dir);
        std::string reporter = dir / "reporter";
        std::vector<std::string> extra;
        const std::string name = c.name;
        if (name == "unsigned") {
            fs::copy_file(kReporter, reporter);
        } else if (name == "link") {
            fs::create_symlink(signedCopy, reporter);
        } else if (name == "fifo") {
            ASSERT_EQ(mkfifo(reporter.c_str(), 0700), 0);
        } else if (name == "rewritten") {
            reporter = signedCopy;
            extra.push_back("--rewrite-reporter");
        }
        std::vector<std::string> options = ReporterOptions(reporter);
        options.insert(options.end(), extra.begin(), extra.end());
        testkit::CommandResult result = RunChild("null-read", dir.Path(), options);
        EXPECT_EQ(result.status, 1) << result.output;
        std::string reportPath;
        const std::string report = OnlyReport(dir / "Errors", &reportPath);
        const std::string refusal = "The error reporter " + reporter + " is not started: ";
        if (c.why) {
            EXPECT_NE(report.find("\r\n" + refusal + c.why + ".\r\n"), std::string::npos)
                << report.substr(0, 1200);
            EXPECT_FALSE(fs::exists(dir / "args.txt"));
        } else {
            EXPECT_EQ(report.find(refusal), std::string::npos);
            const std::vector<std::string> expected = {reportPath, "-attachment", DumpBeside(reportPath)};
            EXPECT_EQ(Lines(testkit::ReadFile(dir / "args.txt")), expected);
        }
    }
}

TEST(CrashReport, FailureInsideTheReporterLeavesExceptionFailed) {
    testkit::TempDir dir;
    testkit::CommandResult result = RunChild("null-read", dir.Path(), {"--fail-handler"});
    EXPECT_EQ(result.status, 1) << result.output;
    const std::string failed = testkit::ReadFile(dir / "exception-failed.txt");
    EXPECT_EQ(
        failed.rfind(
            "Exception handler died\r\nOriginal exception:\r\n0xc0000005 (ACCESS_VIOLATION) at 0033:", 0),
        0u)
        << failed;
    EXPECT_NE(failed.find("\r\nThe instruction at \"0x"), std::string::npos);
    EXPECT_NE(failed.find("The memory could not be read."), std::string::npos);
    // The text report was written before the failing handler ran.
    EXPECT_TRUE(IsComplete(OnlyReport(dir / "Errors")));
}

// Two threads crashing at once give one whole report, the first crash's. In the second case the other
// thread crashes while the report runs, and then the report's own handler fails: what that failure leaves
// is the first crash's too.
TEST(CrashReport, TwoThreadsCrashingAtOnceGiveOneReport) {
    for (const char* mode : {"two-crashes", "crash-during-report"}) {
        SCOPED_TRACE(mode);
        testkit::TempDir dir;
        testkit::CommandResult result = RunChild(mode, dir.Path());
        EXPECT_EQ(result.status, 1) << result.output;
        const std::string report = OnlyReport(dir / "Errors");
        EXPECT_TRUE(IsComplete(report));
        EXPECT_EQ(Section(report, "Inspector.Summary").rfind("0xc0000005 (ACCESS_VIOLATION)", 0), 0u);
        if (std::string(mode) == "two-crashes") continue;
        const std::string failed = testkit::ReadFile(dir / "exception-failed.txt");
        EXPECT_NE(failed.find("Original exception:\r\n0xc0000005 (ACCESS_VIOLATION) at "), std::string::npos)
            << failed;
        EXPECT_NE(failed.find("The memory could not be read."), std::string::npos) << failed;
    }
}

// A signal another process sent is no fault: the report says who sent it and names no address.
TEST(CrashReport, ASignalFromAnotherProcessIsReportedAsSentBy) {
    for (const char* how : {"kill", "tgkill", "sigqueue"}) {
        SCOPED_TRACE(how);
        testkit::TempDir dir;
        testkit::CommandResult result = RunChild(std::string("sent-by-") + how, dir.Path());
        EXPECT_EQ(result.status, 1) << result.output;
        const std::string sender = After(result.output, "sender ", "0123456789");
        ASSERT_FALSE(sender.empty()) << result.output;
        const std::string report = OnlyReport(dir / "Errors");
        const std::string sent =
            "\r\nSignal 11 was sent by process " + sender + " (user " + std::to_string(getuid()) + ").\r\n";
        EXPECT_NE(report.find(sent), std::string::npos) << report.substr(0, 1500);
        EXPECT_EQ(report.find("referenced memory"), std::string::npos);
    }
}

// What stands at a loaded library's path now is not read for its names: a FIFO there does not hold up the
// report, and a file that replaced the library does not lend it its functions.
TEST(CrashReport, ALibraryPathNamingAnotherFileNowGivesNoNames) {
    for (const char* mode : {"covered-by-fifo", "covered-by-other"}) {
        SCOPED_TRACE(mode);
        testkit::TempDir dir;
        testkit::CommandResult result = RunChild(mode, dir.Path(), {std::string("--module=") + kModule}, 30);
        if (result.status == 77) GTEST_SKIP() << "needs a mount namespace of its own";
        EXPECT_EQ(result.status, 1) << result.output;
        const std::string report = OnlyReport(dir / "Errors");
        EXPECT_TRUE(IsComplete(report));
        const std::vector<std::string> frames = Lines(Section(report, "Inspector.Assertion"));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].rfind("DBG-ADDR<", 0), 0u) << frames[0];
        EXPECT_NE(frames[0].find("(\"libcrash_module.so\")"), std::string::npos) << frames[0];
    }
}

TEST(CrashReport, CrashInsideMallocStillReports) {
    testkit::TempDir dir;
    testkit::CommandResult result = RunChild("malloc", dir.Path(), ReporterOptions(SignedReporter(dir)));
    if (result.status == 77) GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
    // Exit code 3 would mean that the handler allocated: the report, the dump or the launch.
    EXPECT_EQ(result.status, 1) << result.output;
    std::string path;
    const std::string report = OnlyReport(dir / "Errors", &path);
    const std::vector<std::string> expected = {path, "-attachment", DumpBeside(path)};
    EXPECT_EQ(Lines(testkit::ReadFile(dir / "args.txt")), expected);
    EXPECT_TRUE(IsComplete(report));
    EXPECT_NE(Section(report, "Inspector.Assertion").find(" CrashByNullRead+"), std::string::npos);
}

// An "Errors" that is not a folder of its own, a file or a link to a folder elsewhere, is not entered: the
// reports go beside the program, and nothing lands where the link points.
TEST(CrashReport, WithoutAnErrorsFolderTheReportGoesBesideTheProgram) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        testkit::TempDir dir;
        testkit::TempDir elsewhere;
        if (link)
            fs::create_directory_symlink(elsewhere.Path(), dir / "Errors");
        else
            testkit::WriteFile(dir / "Errors", "a file in the way");
        RunChild("null-read", dir.Path());
        std::string reportPath;
        EXPECT_TRUE(IsComplete(OnlyReport(dir.Path(), &reportPath)));
        EXPECT_TRUE(fs::is_regular_file(DumpBeside(reportPath)));
        EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
    }
}

// The report folder is made by the crash that needs it: a run that does not crash leaves none.
TEST(CrashReport, ARunWithoutACrashMakesNoReportFolder) {
    testkit::TempDir dir;
    EXPECT_EQ(RunChild("no-crash", dir.Path()).status, 1);
    EXPECT_FALSE(fs::exists(dir / "Errors"));
}

// A report folder that another user could read, move or remove from is not used: the report goes beside
// the program, and the handler's line says why.
TEST(CrashReport, AReportFolderAnotherUserControlsGetsNoReport) {
    struct Case {
        bool nobodys;  // else everyone's to write to
        const char* why;
        size_t depth;  // of the program's folder; 0: a temporary folder's own
    } cases[] = {
        {true, "it belongs to user 65534", 0},
        {false, "another user can write to it", 0},
        // The paths together are longer than a line buffer: the line is whole.
        {true, "it belongs to user 65534", 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << ", folder depth " << c.depth);
        testkit::TempDir dir;
        const std::string program = c.depth ? testkit::DeepPath(dir.Path(), c.depth) : dir.Path();
        fs::create_directories(program);
        const std::string errors = program + "/Errors";
        fs::create_directory(errors);
        if (c.nobodys)
            ASSERT_EQ(chown(errors.c_str(), testkit::kNobody, testkit::kNobody), 0);
        else
            fs::permissions(errors, fs::perms::all);
        testkit::CommandResult result = RunChild("null-read", program);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_TRUE(fs::is_empty(errors));
        std::string path;
        EXPECT_TRUE(IsComplete(OnlyReport(program, &path)));
        const std::string line = "\nCrash report: " + path + ", minidump: " + DumpBeside(path) + " (" +
                                 errors + " is not used: " + c.why + ")\n";
        EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
    }
}

// A dump that could not be written whole is removed; the report goes on without it.
TEST(CrashReport, ADumpCutShortIsRemoved) {
    testkit::TempDir dir;
    testkit::CommandResult result = RunChild("null-read", dir.Path(), {"--file-limit=65536"});
    EXPECT_EQ(result.status, 1) << result.output;
    std::string path;
    EXPECT_TRUE(IsComplete(OnlyReport(dir / "Errors", &path)));
    EXPECT_FALSE(fs::exists(DumpBeside(path)));
    EXPECT_NE(result.output.find("\nCrash report: " + path + "\n"), std::string::npos) << result.output;
}

// The report folder is opened as a trusted folder is: a folder reached through a link is not entered, so
// nothing lands in the folder the link points at.
TEST(CrashReport, AFolderReachedThroughALinkGetsNoReport) {
    testkit::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "via");
    RunChild("null-read", dir / "via");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// ---- the minidump -------------------------------------------------------------------------------

// A minidump read the way its layout is published; every place it points at must lie inside the file.
class Dump {
public:
    explicit Dump(const std::string& path) : m_bytes(testkit::ReadFile(path)) {
        EXPECT_EQ(m_bytes.compare(0, 4, "MDMP"), 0);
        EXPECT_EQ(U32(4) & 0xffff, 0xa793u);
        const uint32_t count = U32(8);
        const uint32_t directory = U32(12);
        EXPECT_TRUE(Inside(directory, uint64_t(count) * 12));
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t entry = directory + uint64_t(i) * 12;
            const uint32_t type = U32(entry), size = U32(entry + 4), rva = U32(entry + 8);
            EXPECT_TRUE(Inside(rva, size)) << std::hex << type;
            EXPECT_EQ(m_streams.count(type), 0u) << std::hex << type;
            m_streams[type] = {rva, size};
        }
    }

    bool Inside(uint64_t offset, uint64_t size) const {
        return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
    }
    uint32_t U32(uint64_t at) const { return static_cast<uint32_t>(Get(at, 4)); }
    uint64_t U64(uint64_t at) const { return Get(at, 8); }
    uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(Get(at, 2)); }
    std::string Bytes(uint64_t at, uint64_t size) const {
        return Inside(at, size) ? m_bytes.substr(at, size) : std::string();
    }
    // {rva, size} of the stream, or {0, 0}.
    std::pair<uint32_t, uint32_t> Stream(uint32_t type) const {
        auto it = m_streams.find(type);
        return it == m_streams.end() ? std::pair<uint32_t, uint32_t>{0, 0} : it->second;
    }
    std::string StreamBytes(uint32_t type) const { return Bytes(Stream(type).first, Stream(type).second); }
    // A MINIDUMP_STRING, its UTF-16 taken as Latin-1.
    std::string String(uint32_t rva) const {
        const uint32_t size = U32(rva);
        if (!Inside(rva + 4, uint64_t(size) + 2)) {
            ADD_FAILURE() << "a string outside the dump at " << rva;
            return "";
        }
        std::string out;
        for (uint32_t i = 0; i < size / 2; ++i) out.push_back(static_cast<char>(U16(rva + 4 + 2 * i)));
        return out;
    }

private:
    uint64_t Get(uint64_t at, int size) const {
        if (!Inside(at, static_cast<uint64_t>(size))) {
            ADD_FAILURE() << "read outside the dump at " << at;
            return 0;
        }
        uint64_t value = 0;
        std::memcpy(&value, m_bytes.data() + at, static_cast<size_t>(size));
        return value;
    }
    std::string m_bytes;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_streams;
};

struct DumpThread {
    uint32_t id;
    uint64_t stackStart;
    uint32_t stackSize;
    uint64_t rsp;
    uint64_t rip;
};

std::vector<DumpThread> Threads(const Dump& dump) {
    std::vector<DumpThread> threads;
    const uint32_t list = dump.Stream(3).first;
    EXPECT_NE(list, 0u);
    const uint32_t count = dump.U32(list);
    EXPECT_EQ(dump.Stream(3).second, 4 + count * 48u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = list + 4 + uint64_t(i) * 48;
        DumpThread t{dump.U32(at), dump.U64(at + 24), dump.U32(at + 32), 0, 0};
        EXPECT_TRUE(dump.Inside(dump.U32(at + 36), t.stackSize));
        const uint32_t contextSize = dump.U32(at + 40), context = dump.U32(at + 44);
        EXPECT_EQ(contextSize, 0x4d0u);
        EXPECT_TRUE(dump.Inside(context, contextSize));
        EXPECT_EQ(dump.U32(context + 0x30) & 0x10000f,
                  0x10000fu);  // AMD64: control, integer, segments, float
        t.rsp = dump.U64(context + 0x98);
        t.rip = dump.U64(context + 0xf8);
        threads.push_back(t);
    }
    return threads;
}

// path -> build-id (hex) of every module.
std::map<std::string, std::string> Modules(const Dump& dump) {
    std::map<std::string, std::string> modules;
    const uint32_t list = dump.Stream(4).first;
    const uint32_t count = dump.U32(list);
    EXPECT_EQ(dump.Stream(4).second, 4 + count * 108u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = list + 4 + uint64_t(i) * 108;
        const std::string path = dump.String(dump.U32(at + 20));
        const uint32_t cvSize = dump.U32(at + 76), cv = dump.U32(at + 80);
        std::string id;
        if (cvSize > 4 && dump.Bytes(cv, 4) == "LEpB") {
            for (char c : dump.Bytes(cv + 4, cvSize - 4)) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
                id += hex;
            }
        }
        EXPECT_EQ(modules.count(path), 0u) << path << " twice";
        modules[path] = id;
    }
    return modules;
}

// The build-ids readelf finds in the files.
std::map<std::string, std::string> BuildIdsOf(const std::vector<std::string>& files) {
    std::vector<std::string> argv = {"readelf", "-n", "-W"};
    argv.insert(argv.end(), files.begin(), files.end());
    testkit::CommandResult notes = testkit::Run(argv);
    std::map<std::string, std::string> ids;
    std::string file = files.size() == 1 ? files[0] : "";
    for (const std::string& line : Lines(notes.output)) {
        if (line.rfind("File: ", 0) == 0) file = line.substr(6);
        const size_t at = line.find("Build ID: ");
        if (at != std::string::npos) ids[file] = line.substr(at + 10);
    }
    return ids;
}

// lldb as the system installed it: the system's python3 first on PATH, and lldb's own Python package
// (beside the lldb that runs, in its LLVM folder's lib/python3.X/dist-packages) first on PYTHONPATH, where
// the system's dist-packages may hold an "lldb" folder without it.
std::vector<std::string> Lldb() {
    const char* inherited = std::getenv("PATH");
    const std::string path = std::string("/usr/bin:/bin:") + (inherited ? inherited : "");
    std::string python;
    std::error_code ec;
    const fs::path lldb = fs::canonical("/usr/bin/lldb", ec);
    for (const auto& entry : fs::directory_iterator(lldb.parent_path().parent_path() / "lib", ec)) {
        const fs::path packages = entry.path() / "dist-packages";
        if (entry.path().filename().string().rfind("python3", 0) == 0 &&
            fs::exists(packages / "lldb" / "embedded_interpreter.py"))
            python = packages.string();
    }
    EXPECT_FALSE(python.empty()) << "no Python package beside " << lldb;
    return {"env", "PATH=" + path, "PYTHONPATH=" + python, "lldb"};
}

// The backtrace lldb gives the thread the dump says crashed: the lines from "* thread" to the next thread.
std::string CrashedThreadBacktrace(const std::string& dump, const std::string& binary) {
    std::vector<std::string> argv = Lldb();
    for (const std::string& arg :
         {std::string("--batch"), std::string("-o"), "target create --core '" + dump + "' '" + binary + "'",
          std::string("-o"), std::string("bt all")})
        argv.push_back(arg);
    testkit::CommandResult run = testkit::Run(argv);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
    const size_t start = run.output.find("\n* thread #");
    if (start == std::string::npos) return "no crashed thread in: " + run.output;
    const size_t end = run.output.find("\n  thread #", start + 1);
    return run.output.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST(CrashReport, TheMinidumpHoldsEveryThreadModuleAndTheExceptionAndLldbReadsIt) {
    struct Case {
        const char* mode;
        int signal;
        uint32_t threads;
        const char* function;  // in the crashed thread's backtrace
        const char* stopReason;
    } cases[] = {
        {"null-read", 11, 1, "crash_child`::CrashByNullRead()", "signal SIGSEGV"},
        {"abort", 6, 1, "crash_child`main", "signal SIGABRT"},
        {"dump-threads", 11, 5, "crash_child`::CrashByNullRead()", "signal SIGSEGV"},
    };
    struct utsname system;
    ASSERT_EQ(uname(&system), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testkit::TempDir dir;
        testkit::CommandResult result = RunChild(c.mode, dir.Path());
        EXPECT_EQ(result.status, 1) << result.output;
        std::string reportPath;
        const std::string report = OnlyReport(dir / "Errors", &reportPath);
        const std::string dumpPath = DumpBeside(reportPath);
        ASSERT_TRUE(fs::is_regular_file(dumpPath));
        EXPECT_EQ(testkit::ModeOf(dumpPath), 0600);
        const Dump dump(dumpPath);

        const uint32_t systemInfo = dump.Stream(7).first;
        ASSERT_NE(systemInfo, 0u);
        EXPECT_EQ(dump.U16(systemInfo), 9);              // AMD64
        EXPECT_GE(dump.Bytes(systemInfo + 6, 1)[0], 1);  // processors
        EXPECT_EQ(dump.U32(systemInfo + 20), 0x8201u);   // Linux
        EXPECT_NE(dump.String(dump.U32(systemInfo + 24)).find(system.release), std::string::npos);

        // Every thread, the crashing one first, each with its stack; the status the dump holds counts them.
        const std::vector<DumpThread> threads = Threads(dump);
        ASSERT_EQ(threads.size(), c.threads);
        EXPECT_NE(dump.StreamBytes(0x47670004).find("\nThreads:\t" + std::to_string(c.threads) + "\n"),
                  std::string::npos);
        std::set<uint32_t> ids;
        for (const DumpThread& t : threads) {
            ids.insert(t.id);
            EXPECT_GT(t.stackSize, 0u) << t.id;
            EXPECT_LE(t.stackStart, t.rsp) << t.id;
            EXPECT_GT(t.stackStart + t.stackSize, t.rsp) << t.id;
        }
        EXPECT_EQ(ids.size(), threads.size());
        EXPECT_EQ(threads[0].id, std::stoul(After(report, "Crashed Thread:\t0x"), nullptr, 16));

        // The memory list holds each stack, and memory that only a stack's word points to, as the header's
        // flags say.
        const uint32_t memory = dump.Stream(5).first;
        const uint32_t ranges = dump.U32(memory);
        for (const DumpThread& t : threads) {
            bool held = false;
            for (uint32_t i = 0; i < ranges; ++i) {
                const uint64_t start = dump.U64(memory + 4 + 16 * i);
                const uint32_t size = dump.U32(memory + 12 + 16 * i);
                EXPECT_TRUE(dump.Inside(dump.U32(memory + 16 + 16 * i), size));
                held |= start <= t.stackStart && t.stackStart + t.stackSize <= start + size;
            }
            EXPECT_TRUE(held) << t.id;
        }
        EXPECT_EQ(dump.U64(24), 0x40u);
        std::string held;
        for (uint32_t i = 0; i < ranges; ++i)
            held += dump.Bytes(dump.U32(memory + 16 + 16 * i), dump.U32(memory + 12 + 16 * i));
        EXPECT_NE(held.find("memory the stack points to"), std::string::npos);

        // The exception: the crashing thread, the signal, where it faulted, its context.
        const uint32_t exception = dump.Stream(6).first;
        ASSERT_NE(exception, 0u);
        EXPECT_EQ(dump.U32(exception), threads[0].id);
        EXPECT_EQ(dump.U32(exception + 8), static_cast<uint32_t>(c.signal));
        if (c.signal == 11) {
            EXPECT_EQ(dump.U64(exception + 24), 0u);  // address 0 was read
        }
        EXPECT_EQ(dump.U32(exception + 160), 0x4d0u);
        EXPECT_EQ(dump.U64(dump.U32(exception + 164) + 0xf8), threads[0].rip);

        // The header line of the text report, with its NUL.
        const std::vector<std::string> lines = Lines(report);
        ASSERT_GT(lines.size(), 2u);
        EXPECT_EQ(lines[1], "Bootstrapper:  (build 2943)");
        EXPECT_EQ(dump.StreamBytes(0x1000), lines[1] + '\0');

        EXPECT_NE(dump.StreamBytes(0x47670009).find(fs::canonical(kChild).string() + "\n"),
                  std::string::npos);

        // Every module is a file with the build-id readelf gives it.
        const std::map<std::string, std::string> modules = Modules(dump);
        std::vector<std::string> files;
        for (const auto& [path, id] : modules) files.push_back(path);
        const std::map<std::string, std::string> ids2 = BuildIdsOf(files);
        EXPECT_EQ(modules, ids2);
        EXPECT_EQ(modules.count(fs::canonical(kChild).string()), 1u);

        const std::string backtrace = CrashedThreadBacktrace(dumpPath, kChild);
        EXPECT_NE(backtrace.find("stop reason = " + std::string(c.stopReason)), std::string::npos)
            << backtrace;
        EXPECT_NE(backtrace.find(c.function), std::string::npos) << backtrace;
    }
}

// A stack that ran over its end is in the dump still, on the main thread and on another: lldb walks the
// recursion from it.
TEST(CrashReport, AnOverflowedStackIsInTheDump) {
    for (const char* mode : {"overflow", "thread-overflow"}) {
        SCOPED_TRACE(mode);
        testkit::TempDir dir;
        EXPECT_EQ(RunChild(mode, dir.Path()).status, 1);
        std::string path;
        OnlyReport(dir / "Errors", &path);
        const std::string backtrace = CrashedThreadBacktrace(DumpBeside(path), kChild);
        int frames = 0;
        for (size_t at = backtrace.find("crash_child`::Recurse("); at != std::string::npos;
             at = backtrace.find("crash_child`::Recurse(", at + 1))
            ++frames;
        EXPECT_GT(frames, 3) << backtrace;
    }
}

// Where the other threads cannot be stopped (ptrace refused, or no pipe for the dump's helper to start with)
// the dump holds the crashing thread, and the report names the others with the reason.
TEST(CrashReport, WhereThreadsCannotBeStoppedTheDumpHoldsTheCrashingThreadAndTheReportNamesTheRest) {
    const struct {
        const char* option;
        int error;
        const char* otherwise;  // why the case cannot run here
    } cases[] = {
        {"--no-ptrace", EPERM, "no seccomp filter here"},
        {"--no-pipes", ENFILE, "no seccomp filter here"},
    };
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        testkit::TempDir dir;
        testkit::CommandResult result = RunChild("dump-threads", dir.Path(), {c.option});
        if (result.status == 77) {
            skipped += std::string(c.option) + ": " + c.otherwise + "; ";
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.output;
        std::string reportPath;
        const std::string report = OnlyReport(dir / "Errors", &reportPath);
        const Dump dump(DumpBeside(reportPath));
        const std::vector<DumpThread> threads = Threads(dump);
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads[0].id, std::stoul(After(report, "Crashed Thread:\t0x"), nullptr, 16));
        const std::vector<std::string> lines = Lines(report);
        const std::string last = lines.back();
        const std::string start = "Minidump \"" + fs::path(DumpBeside(reportPath)).filename().string() +
                                  "\" lacks 4 of the process's threads: ";
        ASSERT_EQ(last.rfind(start, 0), 0u) << last;
        EXPECT_NE(last.find(" (they could not be stopped: error " + std::to_string(c.error) + ")"),
                  std::string::npos)
            << last;
        std::istringstream listed(last.substr(start.size()));
        std::set<uint32_t> lacking;
        for (uint32_t id; listed >> id;) lacking.insert(id);
        EXPECT_EQ(lacking.size(), 4u);
        EXPECT_EQ(lacking.count(threads[0].id), 0u);
        EXPECT_NE(result.output.find(last), std::string::npos) << "the line goes to standard error too";
        EXPECT_NE(CrashedThreadBacktrace(DumpBeside(reportPath), kChild).find("CrashByNullRead"),
                  std::string::npos);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Threads that cannot be stopped (each waits for its vfork child) cost the dump one wait in all, not one
// each: the report ends and names them.
TEST(CrashReport, ThreadsThatNeverStopCostTheDumpOneWait) {
    testkit::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const testkit::CommandResult result = RunChild("unstoppable-threads", dir.Path(), {}, 60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.status, 1) << result.output;
    std::string reportPath;
    const std::vector<std::string> lines = Lines(OnlyReport(dir / "Errors", &reportPath));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Minidump \"" + fs::path(DumpBeside(reportPath)).filename().string() +
                                     "\" lacks 10 of the process's threads: ",
                                 0),
              0u)
        << lines.back();
    EXPECT_NE(lines.back().find("(they could not be stopped: error " + std::to_string(ETIMEDOUT) + ")"),
              std::string::npos)
        << lines.back();
    // Half a second each for the report's unanswered stack requests, then one wait of a second for the
    // stops; a wait per thread would take ten more.
    EXPECT_LT(seconds, 12.0);
}

}  // namespace
