/*
 * Crashes small child programs on purpose and checks what the crash leaves behind. RunCopy places
 * a child in a temporary app folder, runs it there and returns its exit status; the tests then
 * look in the Errors folder beside it, and Section picks single fields out of the report text. One
 * test expects a full report after two set-ups, the other expects no trace of one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// The child runs from a folder of its own, since the report goes beside the program; the sanitizers
// leave the fatal signals to the crash reporter.
testkit::CommandResult RunCopy(const char* child, const std::string& app,
                               const std::vector<std::string>& args) {
    fs::create_directories(app);
    const std::string copy = app + "/Bootstrapper";
    fs::copy_file(child, copy, fs::copy_options::overwrite_existing);
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited ? std::string(inherited) + ":" : "";
    // The sanitizer takes the last setting of a repeated option, so these go after the inherited
    // ones and win over them.
    options += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    std::vector<std::string> argv = {"env", "ASAN_OPTIONS=" + options, copy};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
}

// A field reads "<Application:>", line end, "Bootstrapper", line end, "<:Application>", and yields
// "Bootstrapper". An absent field yields "<missing>", so it cannot pass for one that is present
// but empty, as the session id is expected to be.
std::string Section(const std::string& report, const std::string& key) {
    const std::string open = "<" + key + ":>\r\n";
    const size_t start = report.find(open);
    if (start == std::string::npos) return "<missing>";
    return report.substr(start + open.size(), report.find("\r\n<:" + key + ">", start) - start - open.size());
}

TEST(CrashReporting, InstallsWithTheProgramsIdentityAndALaterReporterFolder) {
    testkit::TempDir dir;
    const std::string app = dir / "app";
    fs::create_directories(app + "/Agent");
    fs::create_directories(app + "/Agent.2943");
    // Found as "../QuillmarError.exe" from the second folder only.
    const std::string reporter = app + "/QuillmarError.exe";
    // The script writes its arguments to args.txt, so the absence of that file at the end shows
    // that the reporter never ran.
    testkit::WriteFile(reporter, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args.txt") + "'\n");
    fs::permissions(reporter, fs::perms::owner_all);
    fs::create_directories(dir / "elsewhere");

    testkit::CommandResult result =
        RunCopy(VORN_CRASH_SETUP_CHILD, app, {dir / "elsewhere", app + "/Agent.2943"});
    // The child's read of address 0 never returns a value, so this 1 comes from the crash
    // handling; the unversioned child below ends with -1 instead.
    EXPECT_EQ(result.status, 1) << result.output;
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(app + "/Errors")) {
        if (entry.path().extension() == ".txt") reports.push_back(entry.path());
    }
    // Two set-ups must still give one report for one crash. The checks below read reports[0], so
    // the test stops here without it.
    ASSERT_EQ(reports.size(), 1u);
    // replace_extension changes the path in place, hence the temporary copy: reports[0] must keep
    // its .txt name for the read that follows.
    EXPECT_TRUE(fs::is_regular_file(fs::path(reports[0]).replace_extension(".dmp")));
    const std::string report = testkit::ReadFile(reports[0].string());
    EXPECT_NE(report.find("\r\nBootstrapper:  (build 2943)\r\n"), std::string::npos);
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"Application", "Bootstrapper"},
        {"Inspector.ProjectId", "127"},
        {"Inspector.BuildNumber", "Bootstrapper 1.16.1.2943"},
        {"Inspector.Module", "Bootstrapper"},
        {"Inspector.Platform", "All PC"},
        {"Inspector.Priority", "None"},
        {"Inspector.SessionId", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Section(report, c.key), c.value) << c.key;
    // The later set-up's reporter is the one checked; this build trusts no signer, so it is not started.
    EXPECT_NE(report.find("\r\nThe error reporter " + app +
                          "/Agent.2943/../QuillmarError.exe is not started: its code signature check failed"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "args.txt"));
}

TEST(CrashReporting, WithoutAFileVersionNothingIsInstalled) {
    testkit::TempDir dir;
    const std::string app = dir / "app";
    testkit::CommandResult result = RunCopy(VORN_CRASH_SETUP_UNVERSIONED_CHILD, app, {dir.Path()});
    // The system's own end of a crash: no exit code, no report.
    EXPECT_EQ(result.status, -1) << result.output;
    EXPECT_FALSE(fs::exists(app + "/Errors"));
}

}  // namespace
