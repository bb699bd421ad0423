// The crash reporter end to end: a child program crashes and the test reads the report it left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

const char* const kChild = VORN_CRASH_CHILD;

// The sanitizers keep their hands off the fatal signals, so that the reporter takes them.
std::string ChildAsanOptions() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited ? inherited : "";
    if (!options.empty()) options += ":";
    return options + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

testkit::CommandResult RunChild(const std::string& mode, const std::string& folder,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"env", "ASAN_OPTIONS=" + ChildAsanOptions(), kChild, mode, folder};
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
        const std::string report = OnlyReport(dir / "Errors");
        EXPECT_TRUE(IsComplete(report));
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

// A reporter stand-in that writes its arguments, one a line.
std::string MakeReporter(const testkit::TempDir& dir) {
    const std::string script = dir / "QuillmarError.sh";
    testkit::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   (dir / "args.txt") + "'\n");
    chmod(script.c_str(), 0755);
    return script;
}

TEST(CrashReport, ReporterReceivesTheReportAndTheLogFiles) {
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
        options.push_back("--reporter=" + MakeReporter(dir));
        RunChild("null-read", dir.Path(), options);
        std::string reportPath;
        OnlyReport(dir / "Errors", &reportPath);
        std::vector<std::string> expected = {reportPath};
        if (c.logs) {
            std::vector<std::string> logs = Files(dir / "Logs");
            std::sort(logs.begin(), logs.end());
            ASSERT_EQ(logs.size(), 2u);
            expected.push_back("-attachment");
            // In the order opened.
            expected.push_back(dir / "Logs/" + logs[0]);
            expected.push_back(dir / "Logs/" + logs[1]);
            EXPECT_EQ(logs[0].rfind("child-one-", 0), 0u);
        }
        if (c.autoSubmit) expected.push_back("-auto");
        // The test's Run waits for the reporter too: it holds the child's output.
        EXPECT_EQ(Lines(testkit::ReadFile(dir / "args.txt")), expected);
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

TEST(CrashReport, TwoThreadsCrashingAtOnceGiveOneReport) {
    testkit::TempDir dir;
    testkit::CommandResult result = RunChild("two-crashes", dir.Path());
    EXPECT_EQ(result.status, 1) << result.output;
    const std::string report = OnlyReport(dir / "Errors");
    EXPECT_TRUE(IsComplete(report));
    EXPECT_EQ(Section(report, "Inspector.Summary").rfind("0xc0000005 (ACCESS_VIOLATION)", 0), 0u);
}

TEST(CrashReport, CrashInsideMallocStillReports) {
    testkit::TempDir dir;
    testkit::CommandResult result = RunChild("malloc", dir.Path(), {"--reporter=" + MakeReporter(dir)});
    if (result.status == 77) GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
    // Exit code 3 would mean that the handler allocated.
    EXPECT_EQ(result.status, 1) << result.output;
    std::string path;
    const std::string report = OnlyReport(dir / "Errors", &path);
    EXPECT_EQ(Lines(testkit::ReadFile(dir / "args.txt")), std::vector<std::string>{path});
    EXPECT_TRUE(IsComplete(report));
    EXPECT_NE(Section(report, "Inspector.Assertion").find(" CrashByNullRead+"), std::string::npos);
}

TEST(CrashReport, WithoutAnErrorsFolderTheReportGoesBesideTheProgram) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "Errors", "a file in the way");
    RunChild("null-read", dir.Path());
    EXPECT_TRUE(IsComplete(OnlyReport(dir.Path())));
}

}  // namespace
