#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Bootstrap.h"
#include "ErrorCodes.h"
#include "InstallerCommandLine.h"
#include "LogCapture.h"
#include "StringTable.h"
#include "Win32App.h"
#include "base/Process.h"
#include "platform/registry.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace {

// A patch service on 127.0.0.1 with an Agent build for the program's update client; the program is told
// of it with "patchurl", so it asks no other host.
struct PatchService {
    PatchService() {
        cdn.Publish("agent", {{"Agent.exe", testkit::PatternBytes(4000)}}, {"--region", "us"});
        option = "--patchurl=" + cdn.Urls()[0] + "builds";
    }
    testkit::Cdn cdn;
    std::string option;
};

// The program's folders go to a folder of the test's own. Each run names a language: without one the
// program waits on its language screen.
TEST(Entry, TheProgramParsesItsArgumentsRunsAndExitsZero) {
    testkit::TempDir data;
    PatchService service;
    const std::string& patchUrl = service.option;
    // One argument with spaces is read as a whole command line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{VORN_BOOTSTRAPPER, "--lang=enUS", patchUrl},
          {VORN_BOOTSTRAPPER, "--lang=deDE", "foo", patchUrl},
          {VORN_BOOTSTRAPPER, "--elevated --lang=deDE --game=x " + patchUrl},
          {VORN_BOOTSTRAPPER, "--transport=x", "--lang=enUS", patchUrl}}) {
        std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + data.Path(),
                                         "XDG_CONFIG_HOME=" + data.Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::CommandResult run = testkit::Run(argv);
        EXPECT_EQ(run.status, 0) << args.back() << ": " << run.output;
    }
}

TEST(Entry, TheWindowObjectRunsTheStateMachineToItsEnd) {
    auto log = std::make_unique<LogCapture>();
    testkit::TempDir data;
    Quillmar::Process::SetCommonAppDataPathForTesting(data.Path().c_str());
    platform::SetRegistryFolder(data.Path() + "/registry");
    Bootstrapper::InstallerCommandLine& commandLine = Bootstrapper::g_installerCommandLine;
    const std::string savedLang = commandLine.m_values.m_lang;
    PatchService service;
    std::vector<std::string> args;
    Bootstrapper::BuildArgv({"prog", "--lang=DEde", "foo", service.option}, args);
    commandLine.ParseCommandLine(args);
    int exitCode = -1;
    {
        Bootstrapper::Win32App app;
        // The display language of the option is current in the strings and in the error messages.
        EXPECT_EQ(Bootstrapper::GetStringTable().GetCurrentLocale(), "deDE");
        EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}).substr(0, 5), "Deine");
        app.Run();
        exitCode = app.m_exitCode;
        EXPECT_TRUE(app.m_workDone);
    }
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}), "");  // the tables went with the state machine
    const std::vector<std::string> lines = log->Lines();
    log.reset();

    const std::vector<std::string> expected = {
        "Entering main loop.", "Bootstrapper State: STATE_EXITING", "Bootstrapper thread completed",
        "Bootstrapper is now ready to shutdown", "Bootstrapper work completed. Shutting down."};
    std::vector<std::string> seen;
    for (const std::string& line : lines)
        for (const std::string& e : expected)
            if (line == e) seen.push_back(line);
    EXPECT_EQ(seen, expected);

    commandLine.m_values.m_lang = savedLang;
    commandLine.m_values.m_patchurl.clear();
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
