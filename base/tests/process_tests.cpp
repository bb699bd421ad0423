/*
 * Exercises launching, monitoring, elevating and counting processes against real child programs. A
 * test fills a LaunchOptions, calls Launch and reads the outcome from a LaunchResult, which a
 * monitor thread may still be writing while the test polls m_state. VORN_ARGV_CHILD is the usual
 * child: it writes out its arguments, sleeps or counts processes, and its answers come back
 * through files in a temporary directory. Tests that replace the elevator, the administrator check
 * or the desktop user run on the LaunchTest fixture, which puts those back. Children started with
 * --sleep are left running by Launch, so the tests kill them by pid.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/File.h"
#include "base/Process.h"
#include "platform/process.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace qp = Quillmar::Process;
typedef std::vector<std::string> Args;

// Polls a condition that another thread or process makes true. It sleeps 10 ms up to 1000 times,
// so it gives up after roughly ten seconds instead of hanging the run.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, so a condition met during that sleep still counts.
    return done();
}

// Sends SIGKILL through the external kill command, so a bare pid is enough. The outcome is
// ignored: a process that has already gone does not fail the test.
void Kill(uint32_t pid) { testkit::Run({"kill", "-9", std::to_string(pid)}); }

// Restores the process-wide launch settings a test changed.
class LaunchTest : public ::testing::Test {
protected:
    // GoogleTest calls this even when an ASSERT ended the test early, so the next test never sees
    // a fake elevator that lived on the previous test's stack.
    void TearDown() override {
        qp::SetAdministratorTestForTesting(nullptr);
        qp::SetElevatorForTesting(nullptr);
        qp::SetDesktopUser(-1);
    }

    // Runs the program to its end on a monitor thread.
    static void RunToEnd(const std::string& path, const Args& args, qp::LaunchResult& result,
                         int32_t elevation = qp::ELEVATION_AS_IS) {
        qp::LaunchOptions options;
        options.m_arguments = args;
        options.m_elevation = elevation;
        // Launch returns only after the program has ended, which is why the state can be checked
        // below without polling.
        options.m_waitForExit = true;
        result.m_monitor = true;
        // A failed ASSERT leaves only this helper, not the calling test, so the caller's own
        // checks still run and report on an unfinished result.
        ASSERT_TRUE(qp::Launch(path.c_str(), options, &result)) << result.m_error << " " << result.m_osError;
        EXPECT_EQ(result.m_state, qp::LAUNCH_STATE_ENDED);
    }
};

// An argument longer than kMaxArgumentBytes arrives whole: a cut one would be another value.
TEST(ProcessArguments, ReadsOwnArgumentsWholeEvenLongOnes) {
    testkit::TempDir dir;
    const std::string out = dir / "argv";
    const std::string exact(qp::kMaxArgumentBytes, 'x');
    const std::string longer = std::string(2000, 'y');
    // The empty first argument shows that nothing is dropped or shifted, and the accented one that
    // UTF-8 bytes pass through unchanged.
    const Args args{"", "a b", "\xc3\xa9t\xc3\xa9", exact, longer};
    // The child takes its first argument as the output file and writes the rest there, so the
    // comparison is against args alone.
    Args command{VORN_ARGV_CHILD, out};
    command.insert(command.end(), args.begin(), args.end());
    testkit::CommandResult run = testkit::Run(command);
    ASSERT_EQ(run.status, 0) << run.output;
    // Each argument ends in a NUL in the file, which keeps empty ones and those with spaces apart.
    EXPECT_EQ(testkit::SplitNulTerminated(testkit::ReadFile(out)), args);
}

TEST(ProcessArguments, AppendsToAListAndKeepsItsPointersValid) {
    qp::ArgumentList list;
    qp::GetArguments(list);
    ASSERT_FALSE(list.m_argv.empty());
    const std::string first = list.m_argv[0];
    // The second call starts writing at this index. With three arguments the first set is 0 to 2
    // and the second begins at 3.
    const size_t count = list.m_argv.size();
    qp::GetArguments(list);
    ASSERT_EQ(list.m_argv.size(), 2 * count);
    // Read through the list again after it grew: entries from the first call must still point at
    // live text.
    EXPECT_EQ(std::string(list.m_argv[0]), first);
    EXPECT_EQ(std::string(list.m_argv[count]), first);
    EXPECT_NE(first.find("base_tests"), std::string::npos);
}

TEST(ProcessIdentity, ExecutablePathFolderAndHost) {
    char path[Quillmar::File::kMaxPath], folder[Quillmar::File::kMaxPath];
    ASSERT_TRUE(qp::GetExecutablePath(path, sizeof path));
    EXPECT_EQ(fs::path(path).filename(), "base_tests");
    ASSERT_TRUE(qp::GetExecutableDirectory(folder, sizeof folder));
    // The folder comes back with its trailing separator, so appending the bare name gives the full
    // path.
    EXPECT_EQ(std::string(folder) + "base_tests", path);
    EXPECT_FALSE(qp::GetExecutablePath(path, 0));
    EXPECT_FALSE(qp::GetExecutablePath(path, 4));  // too small: no cut path

    char host[256];
    EXPECT_EQ(qp::GetComputerName(host), host);
    EXPECT_GT(std::strlen(host), 0u);

    char data[Quillmar::File::kMaxPath];
    // One byte less than kMaxPath is refused, while the full size is accepted below.
    EXPECT_FALSE(qp::GetCommonAppDataPath(data, Quillmar::File::kMaxPath - 1));
    qp::SetCommonAppDataPathForTesting("/srv/shared");
    ASSERT_TRUE(qp::GetCommonAppDataPath(data, sizeof data));
    EXPECT_STREQ(data, "/srv/shared");
    qp::SetCommonAppDataPathForTesting("");
}

TEST(QuoteArguments, FormatsTheCommandLineForLogs) {
    // The line is for reading, not for parsing back. A newline inside an argument becomes one
    // space, however many stand in a row, and an empty argument leaves just two adjacent spaces.
    // Only text with a space or quote is wrapped in quotes. Backslashes are doubled before the
    // closing quote, so a final one cannot escape it, and a quote that already has a backslash
    // before it does not get a second.
    const struct {
        Args args;
        const char* line;
    } cases[] = {
        {{"--a=1\n--b=2"}, "--a=1 --b=2"},
        {{"--a\n\n\n--b"}, "--a --b"},
        {{"C:\\Program Files\\x"}, "\"C:\\Program Files\\x\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"a", "", "b"}, "a  b"},
        {{"dir with\\"}, "\"dir with\\\\\""},
        {{"a\\\"b c"}, "\"a\\\"b c\""},
        {{"plain\\path"}, "plain\\path"},
    };
    for (const auto& c : cases) {
        std::string line;
        qp::QuoteArguments(c.args, line);
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(LaunchTest, TheChildGetsEveryArgumentExactly) {
    testkit::TempDir dir;
    const std::string out = dir / "argv";
    // Each value holds something that a joined command line could split, fold or unescape. They
    // must arrive byte for byte, newlines included, unlike in the log line that QuoteArguments
    // builds.
    const Args args{"a b", "say \"hi\"",      "trailing\\", "two\\\\", "line one\nline two",
                    "",    "--dir=C:\\x y\\", "\t",         "'single'"};
    Args launched{out};
    launched.insert(launched.end(), args.begin(), args.end());
    qp::LaunchResult result;
    RunToEnd(VORN_ARGV_CHILD, launched, result);
    EXPECT_EQ(result.m_error, 0);
    EXPECT_EQ(result.m_exitCode, 0);
    EXPECT_EQ(testkit::SplitNulTerminated(testkit::ReadFile(out)), args);
}

TEST_F(LaunchTest, TheMonitorReportsTheExitCodeAndCallsBack) {
    // Static storage keeps the counter valid for the monitor thread however the test ends, and the
    // assignment below resets it when the test is repeated in one process.
    static std::atomic<int> called{0};
    called = 0;
    qp::LaunchOptions options;
    options.m_arguments = {"-c", "exit 7"};
    // The lambda captures nothing so that it can serve as a plain callback, and the counter
    // reaches it through m_onExitArg.
    options.m_onExit = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    options.m_onExitArg = &called;
    qp::LaunchResult result;
    result.m_monitor = true;
    ASSERT_TRUE(qp::Launch("/bin/sh", options, &result));
    EXPECT_GT(result.m_pid, 0u);
    // Without m_waitForExit, Launch returns while the shell may still run, so the test waits for
    // the monitor to report the end.
    ASSERT_TRUE(WaitUntil([&] { return result.m_state == qp::LAUNCH_STATE_ENDED; }));
    EXPECT_EQ(result.m_exitCode, 7);
    // Checked right after the state turned to ended, so the monitor has to store the exit code and
    // finish the callback before it publishes that state.
    EXPECT_EQ(called, 1);
    EXPECT_EQ(result.m_error, 0);
    // The thread's record stays reachable from the result after the program has ended.
    ASSERT_NE(result.m_monitorThread, nullptr);
    EXPECT_EQ(std::string(result.m_monitorThread->m_name),
              "Process Monitor Thread (PID: " + std::to_string(result.m_pid) + ")");
}

// Several callers launch at once while their monitors write the results they poll.
TEST(ProcessConcurrency, MonitorsReportToCallersThatPollTheirResults) {
    std::vector<std::thread> callers;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([i, &ended] {
            for (int round = 0; round < 3; ++round) {
                qp::LaunchOptions options;
                // Each caller uses its own exit code, 10 to 13, so a result delivered to the wrong
                // caller would not match.
                options.m_arguments = {"-c", "exit " + std::to_string(10 + i)};
                qp::LaunchResult result;
                result.m_monitor = true;
                // A failure just leaves the thread, and the missing rounds show up in the final
                // count.
                if (!qp::Launch("/bin/sh", options, &result)) return;
                if (!WaitUntil([&] { return result.m_state == qp::LAUNCH_STATE_ENDED; })) return;
                if (result.m_exitCode == 10 + i) ended.fetch_add(1);
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    // Four callers with three rounds each.
    EXPECT_EQ(ended, 12);
}

TEST_F(LaunchTest, DetachAndTimeOutStopTheMonitorWhileTheProgramRuns) {
    // Declared outside the block because the result that held it is destroyed there, while the
    // program lives on.
    uint32_t pid;
    {
        qp::LaunchOptions options;
        options.m_arguments = {"--sleep"};
        auto result = std::make_unique<qp::LaunchResult>();
        result->m_monitor = true;
        ASSERT_TRUE(qp::Launch(VORN_ARGV_CHILD, options, result.get()));
        pid = result->m_pid;
        result.reset();  // detaches and waits for the monitor
    }
    std::vector<platform::ProcessEntry> processes;
    ASSERT_TRUE(platform::ListProcesses(processes));
    bool running = false;
    // The pid still being listed shows that destroying the result did not take the program with
    // it.
    for (const auto& p : processes) running = running || p.pid == pid;
    EXPECT_TRUE(running);
    Kill(pid);

    qp::LaunchOptions options;
    options.m_arguments = {"--sleep"};
    // Expires long before the sleeping child would end, so the wait has to stop on the timeout.
    options.m_timeout = 1;  // nanoseconds
    options.m_waitForExit = true;
    qp::LaunchResult result;
    result.m_monitor = true;
    // A timeout still counts as a successful launch: Launch returns true, the error tells that the
    // wait was cut short, and the state stays at running.
    ASSERT_TRUE(qp::Launch(VORN_ARGV_CHILD, options, &result));
    EXPECT_EQ(result.m_error, qp::LAUNCH_ERROR_TIMEOUT);
    EXPECT_EQ(result.m_state, qp::LAUNCH_STATE_RUNNING);
    Kill(result.m_pid);
}

TEST_F(LaunchTest, PathsThatNameNoProgramFail) {
    testkit::TempDir dir;
    const std::string data = dir / "data.txt";
    testkit::WriteFile(data, "not a program");
    const struct {
        const char* path;  // null stays null
        int32_t error;
        // Paths turned away by the existence check leave this at zero. Only the text file gets as
        // far as the system, which answers EACCES.
        uint32_t osError;
    } cases[] = {
        {nullptr, qp::PATH_DOES_NOT_EXIST, 0},
        {"", qp::PATH_DOES_NOT_EXIST, 0},
        {"/no/such/program", qp::PATH_DOES_NOT_EXIST, 0},
        {dir.Path().c_str(), qp::PATH_DOES_NOT_EXIST, 0},  // a folder
        {data.c_str(), qp::FAILED, EACCES},                // exists but cannot run
    };
    for (const auto& c : cases) {
        const char* shown = c.path ? c.path : "(null)";
        qp::LaunchResult result;
        // A monitor is asked for, so the null thread checked below shows that none was started for
        // a failed launch.
        result.m_monitor = true;
        EXPECT_FALSE(qp::Launch(c.path, qp::LaunchOptions(), &result)) << shown;
        EXPECT_EQ(result.m_error, c.error) << shown;
        EXPECT_EQ(result.m_osError, c.osError) << shown;
        EXPECT_EQ(result.m_state, qp::LAUNCH_STATE_STARTING);
        EXPECT_EQ(result.m_monitorThread, nullptr);
    }
    // The result is optional, also on the failing path.
    EXPECT_FALSE(qp::Launch(nullptr, qp::LaunchOptions(), nullptr));
}

TEST_F(LaunchTest, ARelativePathAndWorkingFolderAreMadeAbsolute) {
    testkit::TempDir dir;
    fs::create_directory(dir / "work");
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    qp::LaunchOptions options;
    // The shell resolves this from its own working folder, so work/../out.txt lands directly in
    // the temporary directory.
    options.m_arguments = {"-c", "pwd > ../out.txt"};
    options.m_workingDirectory = "work";
    options.m_waitForExit = true;
    qp::LaunchResult result;
    result.m_monitor = true;
    // The copy lies beside the work folder, not inside it. The name "shell" therefore resolves
    // only against the caller's folder, before the child moves into its own.
    fs::copy_file("/bin/sh", "shell");
    fs::permissions("shell", fs::perms::owner_all);
    const bool launched = qp::Launch("shell", options, &result);
    // Goes back before the first ASSERT, since a failure there would leave the later tests running
    // in this directory.
    fs::current_path(before);
    ASSERT_TRUE(launched) << result.m_error;
    // The canonical form is compared because the temporary directory may be reached through a
    // symbolic link.
    EXPECT_EQ(testkit::ReadFile(dir / "out.txt"), fs::canonical(dir / "work").string() + "\n");
}

TEST(ProcessLookup, CountsOthersByNameAndNotItself) {
    testkit::TempDir dir;
    // A name nobody else on the machine runs.
    const std::string name = "qmr-counted-" + std::to_string(platform::OwnProcessId()) + ".exe";
    const std::string copy = dir / name;
    fs::copy_file(VORN_ARGV_CHILD, copy);
    std::vector<uint32_t> sleepers;
    for (int i = 0; i < 3; ++i) {
        qp::LaunchOptions options;
        options.m_arguments = {"--sleep"};
        // No monitor is requested and the result ends with each round, yet the sleeper runs on.
        // Only its pid is kept, for the kill at the end.
        qp::LaunchResult result;
        ASSERT_TRUE(qp::Launch(copy.c_str(), options, &result));
        sleepers.push_back(result.m_pid);
    }
    // Starts above zero to show that the function adds to the count instead of setting it: 10 and
    // three sleepers make 13.
    int count = 10;
    EXPECT_TRUE(qp::CountOthersByName(name.c_str(), &count));
    EXPECT_EQ(count, 13);  // added to what it was given
    count = 0;
    std::string upper = name;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(qp::CountOthersByName(upper.c_str(), &count));
    EXPECT_EQ(count, 3);
    // Only the file name takes part in the match: the Windows folder is dropped and letter case
    // does not matter.
    EXPECT_TRUE(qp::IsRunning(("C:\\Games\\" + upper).c_str()));
    EXPECT_FALSE(qp::IsRunning("/nowhere/qmr-not-running.exe"));
    EXPECT_FALSE(qp::CountOthersByName(nullptr, &count));

    // A fourth copy of the same name counts the three sleepers but not itself.
    const std::string out = dir / "count";
    testkit::CommandResult run = testkit::Run({copy, "--count", name, out});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(testkit::ReadFile(out), "3");

    // The ones found are named with their paths.
    std::vector<qp::ProcessInfo> found;
    count = 0;
    EXPECT_TRUE(qp::CountOthersByName(name.c_str(), &count, &found));
    ASSERT_EQ(found.size(), 3u);
    for (const qp::ProcessInfo& other : found) {
        // The order of the processes found is not fixed, so each pid is looked up among the
        // sleepers.
        EXPECT_NE(std::find(sleepers.begin(), sleepers.end(), other.m_pid), sleepers.end());
        EXPECT_EQ(other.m_path, copy);
    }
    for (uint32_t pid : sleepers) Kill(pid);
}

// Another user running a program of the same name does not count: only this user's copies stand in
// each other's way.
TEST(ProcessLookup, AnotherUsersProgramOfTheSameNameIsNotCounted) {
    if (!platform::IsEffectiveRoot()) GTEST_SKIP() << "needs root to run a program as another user";
    testkit::TempDir dir;
    // Mode 0755 lets the other user enter the directory, and the copy below needs the same to be
    // executed.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string name = "qmr-other-user-" + std::to_string(platform::OwnProcessId()) + ".exe";
    const std::string copy = dir / name;
    fs::copy_file(VORN_ARGV_CHILD, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Needs root, because setpriv drops to user and group 65534 and then becomes the copy under
    // the same pid.
    testkit::Process other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "--sleep"});
    int count = 0;
    std::vector<platform::ProcessEntry> processes;
    // Waits up to about five seconds. Without this the zero expected below would also hold if the
    // other program had not started yet.
    for (int i = 0; i < 500 && count == 0; ++i) {
        processes.clear();
        ASSERT_TRUE(platform::ListProcesses(processes));
        // The name is compared as well as the pid, since until setpriv has replaced itself the
        // same pid runs under another name.
        for (const platform::ProcessEntry& p : processes)
            if (p.pid == static_cast<uint32_t>(other.Pid()) && p.name == name) count = 1;
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(count, 1) << "the other user's copy did not start";
    count = 0;
    std::vector<qp::ProcessInfo> found;
    EXPECT_TRUE(qp::CountOthersByName(name.c_str(), &count, &found));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(qp::IsRunning(name.c_str()));  // it runs, as the Agent's lookup sees it
}

// An elevator that records what it was asked and runs it unelevated, or declines.
class FakeElevator : public platform::Elevator {
public:
    bool m_decline = false;
    int m_calls = 0;
    // Returns zero or an errno value, and the calls are counted whether or not the request is
    // declined.
    int Spawn(const platform::SpawnRequest& request, platform::ProcessId* pid) override {
        ++m_calls;
        if (m_decline) return EACCES;
        return platform::Spawn(request, pid);
    }
};

TEST_F(LaunchTest, ElevationGoesThroughTheElevatorOnlyWhenNotAdministrator) {
    FakeElevator elevator;
    qp::SetElevatorForTesting(&elevator);
    const struct {
        bool admin;
        int32_t elevation;
        bool decline;
        // The rows that expect no call also set decline, so an elevator asked by mistake would
        // make the launch fail too.
        int calls;
        int32_t error;
    } cases[] = {
        {false, qp::ELEVATION_ELEVATED, false, 1, 0},
        {false, qp::ELEVATION_ELEVATED, true, 1, qp::LAUNCH_ERROR_DECLINED},
        {true, qp::ELEVATION_ELEVATED, true, 0, 0},     // already administrator: opened as it is
        {false, qp::ELEVATION_UNELEVATED, true, 0, 0},  // not elevated: opened as it is
        {false, qp::ELEVATION_AS_IS, true, 0, 0},
    };
    for (const auto& c : cases) {
        // Static so that the lambda below can read it without a capture. It is initialized once,
        // which is why each round assigns it separately.
        static bool s_admin;
        s_admin = c.admin;
        qp::SetAdministratorTestForTesting([] { return s_admin; });
        EXPECT_EQ(IsRunningAsAdmin(), c.admin);
        elevator.m_decline = c.decline;
        elevator.m_calls = 0;
        qp::LaunchOptions options;
        options.m_arguments = {"-c", "exit 3"};
        options.m_elevation = c.elevation;
        options.m_waitForExit = true;
        qp::LaunchResult result;
        result.m_monitor = true;
        EXPECT_EQ(qp::Launch("/bin/sh", options, &result), c.error == 0);
        EXPECT_EQ(result.m_error, c.error);
        EXPECT_EQ(elevator.m_calls, c.calls);
        if (c.error == 0) {
            // Read only when a program ran; a declined launch has no exit code.
            EXPECT_EQ(result.m_exitCode, 3);
        }
        if (c.error == qp::LAUNCH_ERROR_DECLINED) {
            // The elevator's own error is passed on beside the general one.
            EXPECT_EQ(result.m_osError, uint32_t(EACCES));
        }
    }
}

TEST_F(LaunchTest, AnUnelevatedLaunchFromRootRunsAsTheDesktopUser) {
    if (!platform::IsEffectiveRoot()) GTEST_SKIP() << "needs root to change users";
    testkit::TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);  // the child's user writes its answer here
    // Sets the answer of the administrator check. The real change of user depends on the test
    // running as root, checked above.
    qp::SetAdministratorTestForTesting([] { return true; });
    qp::SetDesktopUser(65534);
    const std::string out = dir / "id";
    qp::LaunchResult result;
    // The file gets three lines: the user id, the home folder with the user name, and the group
    // ids.
    RunToEnd("/bin/sh", {"-c", "id -u > " + out + "; echo \"$HOME $USER\" >> " + out + "; id -G >> " + out},
             result, qp::ELEVATION_UNELEVATED);
    EXPECT_EQ(result.m_exitCode, 0);
    const std::string ids = testkit::ReadFile(out);
    const size_t line = ids.find('\n');
    EXPECT_EQ(ids.substr(0, line), "65534");
    // Cuts out the second line. After "65534" the first newline is at 5, so the text starts at 6
    // and runs to the next newline. The expected values are those of the nobody account on
    // Debian-like systems.
    EXPECT_EQ(ids.substr(line + 1, ids.find('\n', line + 1) - line - 1), "/nonexistent nobody") << ids;
    // Groups are printed with spaces between them, so a supplementary group 0 would appear as a
    // space and a zero.
    EXPECT_EQ(ids.find(" 0"), std::string::npos) << ids;  // no root group kept

    // The same launch as it is stays root.
    qp::LaunchResult asIs;
    RunToEnd("/bin/sh", {"-c", "id -u > " + out}, asIs, qp::ELEVATION_AS_IS);
    EXPECT_EQ(testkit::ReadFile(out), "0\n");
}

// Root that started the program itself (no sudo, no pkexec) is its own desktop user: the client starts
// as it is, instead of failing over to the Agent on every run.
TEST_F(LaunchTest, AnUnelevatedLaunchWithoutAnInvokingUserRunsAsTheCaller) {
    qp::SetAdministratorTestForTesting([] { return true; });
    testkit::ScopedEnv env;
    // sudo and pkexec leave the invoking user's id in these two variables, which would give the
    // launch another user to run as.
    env.Set("SUDO_UID", nullptr);
    env.Set("PKEXEC_UID", nullptr);
    testkit::TempDir dir;
    const std::string out = dir / "id";
    qp::LaunchResult result;
    RunToEnd("/bin/sh", {"-c", "id -u > " + out}, result, qp::ELEVATION_UNELEVATED);
    EXPECT_EQ(result.m_exitCode, 0);
    // Holds for root and for an ordinary user alike, so this test needs no skip.
    EXPECT_EQ(testkit::ReadFile(out), std::to_string(getuid()) + "\n");
}

}  // namespace
