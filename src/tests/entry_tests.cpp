#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bootstrap.h"
#include "ErrorCodes.h"
#include "InstallerCommandLine.h"
#include "StringTable.h"
#include "Win32App.h"
#include "base/Process.h"
#include "basetest/LogCapture.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "vtl/assertion.h"

namespace {

// The text of the program's log files under folder, "" while there is none.
std::string ProgramLogs(const std::string& folder) {
    std::string text;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->path().extension() == ".log") text += testkit::ReadFile(it->path().string());
    return text;
}

// A patch service on 127.0.0.1 with an Agent build for the program's update client; the program is told
// of it with "patchurl" and of its region with "region" (so it asks no geo-IP service), and asks no other
// host.
struct PatchService {
    PatchService() {
        cdn.Publish("agent", {{"Agent.exe", testkit::PatternBytes(4000)}}, {"--region", "us"});
        option = "--patchurl=" + cdn.Urls()[0] + "builds";
    }
    testkit::Cdn cdn;
    std::string option;
    std::string region = "--region=us";
};

// A patch service address where nothing answers: a run that asks it stays on this machine.
std::string ClosedPatchService() {
    return "--patchurl=http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/builds";
}

// The time of day, in seconds, of the last log line of text that holds what; -1 when none does.
double LoggedSecondOfDay(const std::string& text, const std::string& what) {
    const size_t found = text.rfind(what);
    if (found == std::string::npos) return -1;
    const size_t line = text.rfind('\n', found);
    int hour = 0, minute = 0;
    double second = 0;
    // "I 2026-12-28 09:19:38.939470 [Main] ..."
    if (std::sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%*c %*d-%*d-%*d %d:%d:%lf",
                    &hour, &minute, &second) != 3)
        return -1;
    return hour * 3600 + minute * 60 + second;
}

// The program's folders go to a folder of the test's own. Each run names a language: without one the
// program waits on its language screen. The Agent it downloads is not the maker's, so the run ends on
// the error screen, which waits for a user; the test stops the program there.
TEST(Entry, TheProgramParsesItsArgumentsAndRunsToTheAgent) {
    PatchService service;
    const std::string& patchUrl = service.option;
    const std::string& region = service.region;
    // One argument with spaces is read as a whole command line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{VORN_BOOTSTRAPPER, "--lang=enUS", region, patchUrl},
          {VORN_BOOTSTRAPPER, "--lang=deDE", "foo", region, patchUrl},
          {VORN_BOOTSTRAPPER, "--elevated --lang=deDE --game=x " + region + " " + patchUrl},
          {VORN_BOOTSTRAPPER, "--transport=x", "--lang=enUS", region, patchUrl}}) {
        testkit::TempDir data;
        std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + data.Path(),
                                         "XDG_CONFIG_HOME=" + data.Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::Process program(argv, data.Path() + "/output.txt", testkit::Pids::OWN);
        std::string logs;
        for (int i = 0; i < 1200; ++i) {
            logs = ProgramLogs(data.Path());
            if (logs.find("Bootstrapper thread completed") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(logs.find("Bootstrapper State: STATE_START_AGENT"), std::string::npos) << args.back();
        // BTS 17: the Agent's signature check failed.
        EXPECT_NE(logs.find("Posting exception to controller: BootstrapperException(code=QMRVRNBTS00000011"),
                  std::string::npos)
            << args.back() << ": " << logs;
        EXPECT_NE(logs.find("Bootstrapper thread completed"), std::string::npos) << args.back();
        program.Stop();
        const std::string output = testkit::ReadFile(data.Path() + "/output.txt");
        EXPECT_EQ(output.find("assertion failed"), std::string::npos) << args.back() << ": " << output;
        // The exit ends the downloads before their network: nothing is posted to a stopped dispatcher.
        logs = ProgramLogs(data.Path());
        EXPECT_NE(logs.find("Bootstrapper work completed. Shutting down."), std::string::npos) << args.back();
        EXPECT_EQ(logs.find("posted after shutdown"), std::string::npos) << args.back() << ": " << logs;
    }
}

// Setup mode needs root: run by a user who is not, on a system that has nothing to elevate with (no
// pkexec on its PATH), the run ends with the elevation code (35, "log in as an administrator"), not with
// a signature error. An option holding a carriage return and a terminal escape reaches the log escaped; a
// 2,000-byte install folder is refused, not cut.
TEST(Entry, SetupWithoutRootShowsTheElevationCodeAndOptionsAreCheckedAtTheBoundary) {
    if (!platform::IsEffectiveRoot()) GTEST_SKIP() << "needs root to run the program as another user";
    testkit::TempDir data;
    ASSERT_EQ(chown(data.Path().c_str(), 65534, 65534), 0);
    const std::string noTools = data / "bin";
    std::filesystem::create_directory(noTools);
    const std::string platformFolder = data / "platform\r\x1b[2JE forged";
    // A copy of its own name, so that another test's run is not "another instance" to it.
    const std::string copy = data / "unprivileged-setup";
    std::filesystem::copy_file(VORN_BOOTSTRAPPER, copy);
    testkit::Process program(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "PATH=" + noTools,
         "HOME=" + data.Path(), "XDG_DATA_HOME=" + data.Path(), "XDG_CONFIG_HOME=" + data.Path(), copy,
         "--lang=enUS", "--region=us", ClosedPatchService(), "--mode=setup", "--vorndir=" + platformFolder,
         "--installpath=/" + std::string(1999, 'i')},
        data / "output.txt", testkit::Pids::OWN);
    std::string logs;
    for (int i = 0; i < 1200; ++i) {
        logs = ProgramLogs(data.Path());
        if (logs.find("Bootstrapper thread completed") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    program.Stop();
    EXPECT_NE(logs.find("Bootstrapper State: STATE_TRIGGER_RESTART"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Posting exception to controller: BootstrapperException(code=QMRVRNBTS00000023"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("code signature check failed"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Command line argument \"installpath\" refused: 2000 bytes, longer than the path limit "
                        "of 1023"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("platform\\x0d\\x1b[2JE forged"), std::string::npos) << logs;
    EXPECT_EQ(logs.find_first_of("\r\x1b"), logs.find("\r\n")) << logs;  // only the lines' own ends
}

// Without a display and without a frames folder nobody sees the window: the error goes to standard error,
// and the error screen counts as closed once written, so the run ends by itself; an input screen that
// nobody can answer is said so with the option that answers it, and ends the run with code 2. Each run
// starts a copy of the program of its own, in a PID namespace of its own, ending within a second of its
// last screen: one from a program path of 300 bytes (which starts: the error option is what ends it); one
// with a read-only home, where neither the platform folder nor the log's can be made (15): the log goes to
// standard error, what started first, and both it and the code's details name the failing call's cause;
// one without a language, on the language screen (--help is no option of the program); one in setup mode
// beside a process of its name outside its run, which the single-instance check does not see. Run as root,
// an Agent folder below a folder that others may write is refused before the Agent is fetched: the log
// names that folder and why, and the screen shows the folder error (15) with the Agent folder.
TEST(Entry, AnUnseenRunWritesItsErrorToStandardErrorAndEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool longPath;
        bool readOnlyHome;
        bool copyOutside;
        int exitCode;
        std::vector<std::string> written;  // in this order; @ stands for the home folder, # for the program
        bool openAgentParent;              // run as root, with @/open made 0777
        std::vector<std::string> logged;   // in the log files, in this order
    };
    // The program's own build is current, so that the recovery's self-update finds nothing to do.
    PatchService service;
    service.cdn.Publish("bts", {{"Setup.exe", "current"}}, {"--region", "qel", "--build-id", "1"});
    const std::vector<Case> cases = {
        {"a 300-byte program path",
         {"--lang=enUS", "--mode=launcher", "--error=12"},
         true,
         false,
         false,
         0,
         {"Your hard drive is full!", "More help: QMRVRNBTS0000000C (http"},
         false,
         {}},
        {"a read-only home",
         {"--lang=enUS", "--mode=launcher"},
         false,
         true,
         false,
         0,
         {"Failed to create a log file in @/data/Lumenhall/Setup/qel_2/Logs: Read-only file system; the log "
          "goes to standard error",
          "Lumenhall Launcher 1.16.1.2943 started.", "Running from: #",
          "Posting exception to controller: BootstrapperException(code=QMRVRNBTS0000000F, "
          "details={directory=@/data/Lumenhall,error=Read-only file system}",
          "Something went wrong while trying to create a directory (\"@/data/Lumenhall\")",
          "More help: QMRVRNBTS0000000F (http"},
         false,
         {}},
        {"the language screen",
         {"--help"},
         false,
         false,
         false,
         2,
         {"Nobody can answer the language screen: no display opened and VORN_FRAMES_DIR is not set.",
          "It waits for the display language: give it with --locale=xxXX (one of deDE enGB enUS",
          "The program ends with exit code 2."},
         false,
         {}},
        {"a setup run beside another copy of its name",
         {"--lang=enUS", "--mode=setup"},
         false,
         false,
         true,
         0,
         {"We can't connect you to the Quillmar patch service.", "More help: QMRVRNBTS00000028 (http"},
         false,
         {}},
        {"an Agent folder below a folder others may write",
         {"--lang=enUS", "--mode=launcher", "--agentdir=@/open/Agent", service.option},
         false,
         false,
         false,
         0,
         {"Something went wrong while trying to create a directory (\"@/open/Agent\")",
          "More help: QMRVRNBTS0000000F (http"},
         true,
         {"The install folder @/open/Agent is refused: @/open is writable by every user",
          "Posting exception to controller: BootstrapperException(code=QMRVRNBTS0000000F, "
          "details={directory=@/open/Agent}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.readOnlyHome || c.copyOutside || c.openAgentParent) && !platform::IsEffectiveRoot()) {
            std::printf("skipped \"%s\": it needs root\n", c.name);
            continue;
        }
        testkit::TempDir data;
        const std::string home = data / "home";
        std::filesystem::create_directories(home + "/data");
        if (c.openAgentParent) {
            std::filesystem::create_directories(home + "/open");
            ASSERT_EQ(::chmod((home + "/open").c_str(), 0777), 0);
        }
        std::string folder = data / "bin";
        if (c.longPath) {
            const std::string tail = "/unseen";
            while (folder.size() + 50 + tail.size() < 300) folder += "/" + std::string(49, 'p');
            folder += "/" + std::string(300 - folder.size() - tail.size() - 1, 'q');
        }
        std::filesystem::create_directories(folder);
        const std::string program = folder + "/unseen";
        if (c.longPath) {
            ASSERT_EQ(program.size(), 300u);
        }
        std::filesystem::copy_file(VORN_BOOTSTRAPPER, program);
        // Another process of the program's name and user, outside the run's namespace.
        std::unique_ptr<testkit::Process> outside;
        if (c.copyOutside) {
            std::filesystem::create_directories(data / "elsewhere");
            std::filesystem::copy_file("/bin/sleep", data / "elsewhere/unseen");
            outside =
                std::make_unique<testkit::Process>(std::vector<std::string>{data / "elsewhere/unseen", "60"});
        }
        std::vector<std::string> argv;
        if (c.readOnlyHome)
            argv = {"unshare", "--mount", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                    home};
        // Every service the run may ask is on this machine: its region is given (no geo-IP service), its
        // patch service is a closed port unless the case gives its own.
        std::vector<std::string> run = {"env",
                                        "-u",
                                        "DISPLAY",
                                        "-u",
                                        "VORN_FRAMES_DIR",
                                        "HOME=" + home,
                                        "XDG_DATA_HOME=" + home + "/data",
                                        "XDG_CONFIG_HOME=" + home + "/config",
                                        program,
                                        "--region=us"};
        if (std::none_of(c.options.begin(), c.options.end(),
                         [](const std::string& option) { return option.starts_with("--patchurl="); }))
            run.push_back(ClosedPatchService());
        argv.insert(argv.end(), run.begin(), run.end());
        for (std::string option : c.options) {
            for (size_t mark; (mark = option.find('@')) != std::string::npos;) option.replace(mark, 1, home);
            argv.push_back(option);
        }
        testkit::Process process(argv, data / "output.txt", testkit::Pids::OWN);
        bool ended = false;
        for (int i = 0; i < 6000 && !ended; ++i) {
            ended = !process.Running();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << "the run waits for a close that cannot come";
        EXPECT_EQ(process.ExitStatus(), c.exitCode);
        const std::string output = testkit::ReadFile(data / "output.txt"), programLogs = ProgramLogs(home);
        for (const auto& [lines, in] : {std::pair{&c.written, &output}, std::pair{&c.logged, &programLogs}}) {
            size_t at = 0;
            for (std::string text : *lines) {
                for (size_t mark; (mark = text.find('@')) != std::string::npos;) text.replace(mark, 1, home);
                for (size_t mark; (mark = text.find('#')) != std::string::npos;) text.replace(mark, 1, program);
                const size_t found = in->find(text, at);
                EXPECT_NE(found, std::string::npos) << text << "\n--- in ---\n" << *in;
                if (found != std::string::npos) at = found + text.size();
            }
        }
        EXPECT_EQ(output.find("QMRVRNBTS0000005A"), std::string::npos) << output;  // the path is not too long
        EXPECT_EQ(output.find("QMRVRNBTS0000000B"), std::string::npos) << output;  // no other copy seen
        const std::string logs = output + programLogs;
        const double shown = LoggedSecondOfDay(logs, "Active screen changed: ");
        const double done = LoggedSecondOfDay(logs, "Bootstrapper work completed. Shutting down.");
        EXPECT_GE(shown, 0) << logs;
        EXPECT_GE(done, 0) << logs;
        // Seconds of the day: a run across midnight ends on the next day's clock.
        const double elapsed = done >= shown ? done - shown : done + 86400 - shown;
        EXPECT_LT(elapsed, 1.0) << logs;
    }
}

std::atomic<int> g_assertions{0};
void CountAssertion(const char*, const char*, int) { ++g_assertions; }

TEST(Entry, TheWindowObjectRunsTheStateMachineToItsEnd) {
    auto log = std::make_unique<basetest::LogCapture>();
    g_assertions = 0;
    const vtl::detail::AssertionHandler savedHandler = vtl::detail::SetAssertionHandler(&CountAssertion);
    testkit::TempDir data;
    Quillmar::Process::SetCommonAppDataPathForTesting(data.Path().c_str());
    platform::SetRegistryFolder(data.Path() + "/registry");
    Bootstrapper::InstallerCommandLine& commandLine = Bootstrapper::g_installerCommandLine;
    const std::string savedLang = commandLine.m_values.m_lang;
    PatchService service;
    std::vector<std::string> args;
    Bootstrapper::BuildArgv({"prog", "--lang=DEde", "foo", service.region, service.option}, args);
    commandLine.ParseCommandLine(args);
    int exitCode = -1;
    {
        Bootstrapper::Win32App app;
        // The display language of the option is current in the strings and in the error messages.
        EXPECT_EQ(Bootstrapper::GetStringTable().GetCurrentLocale(), "deDE");
        EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}).substr(0, 5), "Deine");
        // The Agent downloaded is not the maker's: the run ends on the error screen, which the user closes.
        std::atomic<bool> ran{false};
        std::thread user([&] {
            for (int i = 0; i < 1200 && !app.m_workDone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!ran) app.PostEvent([&app] { app.RequestQuit(); });
        });
        app.Run();
        ran = true;
        user.join();
        exitCode = app.m_exitCode;
        EXPECT_TRUE(app.m_workDone);
    }
    vtl::detail::SetAssertionHandler(savedHandler);
    // The downloads ran on the state machine's thread; the window thread's teardown must not drive them.
    EXPECT_EQ(g_assertions, 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}), "");  // the tables went with the state machine
    const std::vector<std::string> lines = log->Lines();
    log.reset();

    const std::vector<std::string> expected = {
        "Entering main loop.", "Bootstrapper State: STATE_START_AGENT", "Bootstrapper thread completed",
        "Bootstrapper is now ready to shutdown", "Bootstrapper work completed. Shutting down."};
    std::vector<std::string> seen;
    for (const std::string& line : lines)
        for (const std::string& e : expected)
            if (line == e && std::find(seen.begin(), seen.end(), line) == seen.end()) seen.push_back(line);
    EXPECT_EQ(seen, expected);

    commandLine.m_values.m_lang = savedLang;
    commandLine.m_values.m_patchurl.clear();
    commandLine.m_values.m_region.clear();
    Quillmar::Process::SetCommonAppDataPathForTesting("");
    platform::SetRegistryFolder("");
    Bootstrapper::SetStringTableLocale(Bootstrapper::GetStringTable().GetDefaultLocale().c_str());
}

TEST(StateName, NamesEveryStateAndUnknownValues) {
    struct Case {
        int32_t state;
        const char* name;
    } cases[] = {{-1, "STATE_INVALID_PROGRESS_STATE"},
                 {0, "STATE_CHECK_ENVIRONMENT"},
                 {9, "STATE_CHECK_UNREGISTERED_CLIENT"},
                 {13, "STATE_EXITING"},
                 {14, "Unknown"},
                 {-2, "Unknown"}};
    for (const Case& c : cases) {
        std::ostringstream out;
        Bootstrapper::StateName(out, c.state);
        EXPECT_EQ(out.str(), c.name);
    }
}

}  // namespace
