/*
 * Drives the Bootstrap state machine with fakes for its controller, locator, products, analytics,
 * Agent states and system services. The fixture's Make parses a command line and hands the fakes
 * to a new object; a test then runs the main loop, the thread body or a single handler, and reads
 * the outcome from log lines, thrown codes and counters in the fakes. The fakes outlive the
 * objects made in a test, so values set or counted for one object are still there for the next
 * unless they are reset. Restart tests launch a signed helper that records its arguments, and the
 * concurrency tests start the real thread and steer it through m_nextState and the quit flag. An
 * old object has to be gone before its successor is built, because it may shut the log down.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bootstrap.h"
#include "CavoProduct.h"
#include "EmbeddedData.h"
#include "GuiController.h"
#include "InstallerCommandLine.h"
#include "basetest/LogCapture.h"
#include "RecordedArguments.h"
#include "Settings.h"
#include "base/File.h"
#include "base/Process.h"
#include "base/Thread.h"
#include "json/reader.h"
#include "platform/process.h"
#include "testkit/code_signing.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using Bootstrapper::Bootstrap;
using Bootstrapper::BootstrapperException;

// Keeps what the object reports to its window. The concurrency tests have the Bootstrapper thread
// write here while the test thread reads, so the flags polled across threads are atomic, and the
// zones and error fields are written under the mutex.
class FakeController : public Bootstrapper::BootstrapController {
public:
    bool IsQuitRequested() const override {
        // Counts how often the flag is read, which lets the idle test tell a sleeping loop from a
        // polling one. The counter is mutable because this method is const.
        ++quitChecks;
        return quit;
    }
    void SetProgress(int32_t zone, float) override {
        std::lock_guard<std::mutex> lock(mutex);
        zones.push_back(zone);
    }
    void PostUiState(int32_t state) override { uiState = state; }
    void SetRestartingElevated(bool restarting) override { restartingElevated = restarting; }
    void SetError(const std::string& code, const std::string& message, bool native) override {
        std::lock_guard<std::mutex> lock(mutex);
        errorCode = code;
        errorMessage = message;
        errorNative = native;
    }
    void SetStateMachineFinished() override { finished = true; }

    std::atomic<bool> quit{false}, finished{false}, restartingElevated{false};
    mutable std::atomic<int> quitChecks{0};
    std::atomic<int32_t> uiState{0};
    std::mutex mutex;
    std::vector<int32_t> zones;
    std::string errorCode, errorMessage;
    bool errorNative = false;
};

// Answers from plain fields that a test changes before the run. The defaults describe an
// installation with nothing to repair: the Agent version 1200 matches the build FakeSystem reports
// for agentdir/Agent.exe. The /nowhere paths do not exist, so a restart that tries to launch them
// fails; RestartTest puts a real program in their place.
class FakeLocator : public Bootstrapper::BootstrapLocator {
public:
    std::string ProgramPath() const override { return programPath; }
    std::string ProgramDirectory() const override { return programDirectory; }
    std::string ProgramFileName() const override { return "Lumenhall-Setup.exe"; }
    std::string ProcessPath() const override { return processPath; }
    std::string PlatformDirectory() const override { return platformDirectory; }
    std::string AgentDirectory() const override { return "agentdir"; }
    std::string AgentExecutable() const override { return "agentdir/Agent.exe"; }
    bool IsIgr() const override { return igr; }
    std::vector<PermissionCheckFolder> GetPermissionCheckFolders() override { return folders; }
    std::string GetSelfUpdateDirectory() override { return selfUpdateDirectory; }
    std::string GetSelfUpdateExecutable() override { return selfUpdateExecutable; }
    int32_t GetSelfUpdateBuild() override { return selfUpdateBuild; }
    int32_t GetInstalledAgentVersion(int32_t) override { return agentVersion; }
    std::string GetRegion() override { return region; }
    std::string InitialRegion() const override { return region; }
    std::string GetGameUid() override { return "lumenhall"; }
    std::string LauncherLocale() const override { return launcherLocale; }
    std::string SelectedLocale() const override { return selectedLocale; }
    void SetSelectedLocale(const std::string& locale) override { selectedLocale = locale; }
    void DetectInstallMedia() override {}
    int32_t InstallSource() const override { return 1; }
    std::string GetTomePath() override { return ""; }
    std::string MediaDirectory() const override { return ""; }
    void SetEmbeddedData(const std::string& text) override { embedded = text; }
    // The address is on the local machine, and the product name is appended exactly as it was
    // passed.
    std::string GetPatchUrl(const std::string& product) override { return "http://127.0.0.1:1/" + product; }

    std::string programPath = "/nowhere/Lumenhall-Setup.exe", programDirectory = "/nowhere", processPath;
    std::string platformDirectory = "/nowhere/platform", selfUpdateDirectory = "/nowhere/setup";
    std::string selfUpdateExecutable = "/nowhere/setup/Lumenhall-Setup.exe";
    std::string region = "eu", launcherLocale = "enUS", selectedLocale, embedded;
    std::vector<PermissionCheckFolder> folders;
    int32_t selfUpdateBuild = 0, agentVersion = 1200;
    bool igr = false;
};

// A product whose remote build and download outcome the test sets; an error code makes each call fail
// through the product's error callback.
class FakeProduct : public Bootstrapper::ProductDriver {
public:
    // Holds both the outcome a test asks for and the counters it reads back. It lives in the
    // fixture, not in the product, so the counts can still be read after the Bootstrap object and
    // its products are gone.
    struct Script {
        int32_t remoteBuild = 0;
        bool downloadResult = true;
        int32_t errorCode = 0;
        int syncs = 0, downloads = 0, cancels = 0, shutdowns = 0;
        std::thread::id shutdownThread;
    };
    FakeProduct(int32_t current, Bootstrapper::ProductErrorCallback onError, Script* script)
        : m_current(current), m_onError(std::move(onError)), m_script(script) {}
    bool SyncWithRemote(const ProgressCallback& progress) override {
        ++m_script->syncs;
        // The error reaches the caller through the callback, not through the return value. When
        // the callback throws, the progress call and the update of m_remote below are skipped;
        // were it to return, the sync would go on and report success.
        if (m_script->errorCode) m_onError(m_script->errorCode, "sync");
        progress(0.5f);
        // The remote build becomes known here and not before: until a sync has succeeded,
        // RemoteBuildId gives 0.
        m_remote = m_script->remoteBuild;
        return true;
    }
    bool Download(const ProgressCallback& progress) override {
        ++m_script->downloads;
        if (m_script->errorCode) m_onError(m_script->errorCode, "download");
        progress(1.0f);
        return m_script->downloadResult;
    }
    void CancelAll() override { ++m_script->cancels; }
    void Shutdown() override {
        ++m_script->shutdowns;
        // Keeps the calling thread's id, because a shutdown counts as correct only on the thread
        // that ran the product.
        m_script->shutdownThread = std::this_thread::get_id();
    }
    int32_t CurrentVersion() const override { return m_current; }
    int32_t RemoteBuildId() const override { return m_remote; }

private:
    int32_t m_current, m_remote = 0;
    Bootstrapper::ProductErrorCallback m_onError;
    Script* m_script;
};

class FakeAnalytics : public Bootstrapper::AnalyticsService {
public:
    void SetClientId(const std::string&) override {}
    void StartSession(bool, const std::string&, const std::string&, const std::string&, bool, bool,
                      const std::string&) override {}
    void ReportSelfPatch(int32_t build) override { selfPatches.push_back(build); }
    // Joins the three values with blanks into one comparable line. Kind 2 with the text "Exceeded
    // maximum exception count" and a code gives "2 Exceeded maximum exception count
    // QMRVRNBTS000003E8".
    void ReportError(int32_t kind, const std::string& error, const std::string& info) override {
        errors.push_back(std::to_string(kind) + " " + error + " " + info);
    }
    void SetBootstrapperState(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        state = name;
    }
    std::unique_ptr<Bootstrapper::TelemetryParser> CreateTelemetryParser(const std::string& fields) override;

    std::mutex mutex;
    std::string state;
    std::vector<std::string> errors, parsed;
    std::vector<int32_t> selfPatches;
};

// Stores each line behind the fields the parser was made with, so "product=bts:one" shows which of
// the two parsers received "one". Lines can arrive from several threads, hence the owner's mutex.
// The owner is a raw pointer and has to outlive the parser.
class RecordingParser : public Bootstrapper::TelemetryParser {
public:
    RecordingParser(FakeAnalytics* owner, std::string fields) : m_owner(owner), m_fields(std::move(fields)) {}
    void ParseLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> lock(m_owner->mutex);
        m_owner->parsed.push_back(m_fields + ":" + line);
    }

private:
    FakeAnalytics* m_owner;
    std::string m_fields;
};

// Defined down here because make_unique needs the complete RecordingParser, which in turn uses
// members of FakeAnalytics.
std::unique_ptr<Bootstrapper::TelemetryParser> FakeAnalytics::CreateTelemetryParser(
    const std::string& fields) {
    return std::make_unique<RecordingParser>(this, fields);
}

// The Agent and client states: each runs the test's handler, or ends the run.
class FakeAgentStates : public Bootstrapper::AgentStates {
public:
    // A handler has to set m_nextState itself or throw; nothing is added after it returns. Because
    // a state without a handler leads to STATE_EXITING, a run ends even when a test registers
    // none.
    void Run(Bootstrap& bootstrap, int32_t state) override {
        auto handler = handlers.find(state);
        if (handler == handlers.end())
            bootstrap.m_nextState = Bootstrap::STATE_EXITING;
        else
            handler->second(bootstrap);
    }
    void ResetAgentUpdateRequest() override { ++resets; }
    std::map<int32_t, std::function<void(Bootstrap&)>> handlers;
    int resets = 0;
};

// The defaults describe a machine on which nothing stands in the way: 2^40 bytes free, an
// administrator, no other instance, working repairs. A test turns off just the condition it is
// about.
class FakeSystem : public Bootstrapper::SystemServices {
public:
    // The figure is written even when freeSpaceKnown is false, so a caller that ignored the return
    // value would act on it.
    bool GetFreeSpace(const std::string&, uint64_t* bytes) override {
        *bytes = freeSpace;
        return freeSpaceKnown;
    }
    // Adds to the count instead of setting it, and lists as many processes with ids from 4000 up:
    // others = 1 gives the single entry 4000. Count and list are filled before countWorks is
    // returned, so a failed count still leaves numbers behind.
    bool CountOthersByName(const std::string&, int* count,
                           std::vector<Quillmar::Process::ProcessInfo>* found) override {
        *count += others;
        for (int i = 0; i < others; ++i) found->push_back({4000u + i, "/x/Thornvale-Setup.exe"});
        return countWorks;
    }
    bool IsRunningAsAdmin() override { return admin; }
    bool IsSecondaryLogonEnabled() override { return secondaryLogon; }
    bool IsUserAccountControlOn() override { return uac; }
    bool RepairPermissions(const std::string&, int32_t, bool) override { return repairWorks; }
    bool RemoveAgentDebuggerValue() override { return debuggerRemoved; }
    // A path without an entry fails and leaves the build untouched, as a file without version data
    // would. Just the Agent's executable is known at the start.
    bool GetFileBuild(const std::string& path, int32_t* build) override {
        auto found = builds.find(path);
        if (found == builds.end()) return false;
        *build = found->second;
        return true;
    }
    std::string GetExecutablePath() override { return executablePath; }
    std::string ReadEmbeddedText() override { return embeddedText; }
    std::string MakeSessionHash() override { return "12345"; }
    void InstallCrashContext(const std::string&, int32_t) override {}

    uint64_t freeSpace = 1ull << 40;
    bool freeSpaceKnown = true;
    int others = 0;
    bool countWorks = true, admin = true, secondaryLogon = true, uac = true, repairWorks = true;
    bool debuggerRemoved = true;
    std::map<std::string, int32_t> builds{{"agentdir/Agent.exe", 1200}};
    std::string executablePath = "/bin/bootstrapper", embeddedText;
};

class BootstrapTest : public ::testing::Test {
public:
    // Replaces the locator, analytics, Agent states and system with new ones at their defaults,
    // which is why the transitions test can call it again for each scenario. The controller, the
    // product scripts and the captured log are not reset here.
    void SetUp() override {
        m_locator = std::make_shared<FakeLocator>();
        m_analytics = std::make_shared<FakeAnalytics>();
        m_agentStates = std::make_shared<FakeAgentStates>();
        m_system = std::make_shared<FakeSystem>();
        m_locator->platformDirectory = m_dir / "platform";
        m_locator->selfUpdateDirectory = m_dir / "setup";
    }

    // Makes the object with these arguments (mode=setup unless given).
    Bootstrap& Make(std::vector<std::string> args = {}) {
        m_commandLine = std::make_unique<Bootstrapper::InstallerCommandLine>();
        m_commandLine->ParseCommandLine(args);
        Bootstrapper::BootstrapServices services;
        services.commandLine = m_commandLine.get();
        services.locator = m_locator;
        services.analytics = m_analytics;
        services.agentStates = m_agentStates;
        services.system = m_system;
        // Chooses the script by product code: "bts" gets m_bts and any other code m_agent. The
        // config parser is not needed by the fake and is dropped.
        services.productFactory = [this](const Bootstrapper::ProductInfo& info,
                                         std::unique_ptr<Bootstrapper::ProductConfigParser>,
                                         Bootstrapper::ProductErrorCallback onError) {
            return std::make_unique<FakeProduct>(info.currentVersion, std::move(onError),
                                                 info.productCode == "bts" ? &m_bts : &m_agent);
        };
        // The old object must go before the new one is built. Without this call the assignment
        // below would construct the new object first and destroy the old one afterwards, when its
        // log shutdown would hit the log its successor is already using.
        Destroy();
        m_bootstrap = std::make_unique<Bootstrap>(&m_controller, services);
        return *m_bootstrap;
    }

    // Runs the thread body of a new object on this thread.
    void RunThreadBody(std::vector<std::string> args) {
        Make(std::move(args)).ThreadMain();
        // Noted after the thread body has run, so that the next Destroy knows the capture has lost
        // its log and needs attaching again.
        m_logOpened = true;
    }

    // The object shuts the log down once its thread opened the log file; the capture then listens anew.
    void Destroy() {
        // The order matters: the capture can listen anew only after the object's destructor has
        // shut the log down.
        m_bootstrap.reset();
        if (m_logOpened) m_log.Attach();
        m_logOpened = false;
    }

    // The states the main loop entered, in order.
    std::vector<std::string> States() const {
        // Reads the whole capture, so the states of an earlier object in the same test come first
        // unless the log was cleared in between.
        std::vector<std::string> states;
        const std::string prefix = "Bootstrapper State: ";
        for (const std::string& line : m_log.Lines())
            if (line.rfind(prefix, 0) == 0) states.push_back(line.substr(prefix.size()));
        return states;
    }

    // Runs the main loop; the code of the exception that left it, 0 when none did.
    uint32_t Run() {
        // Code 1000 marks an Agent error, whose own number is in m_agentCode. It is moved up by
        // 100000 so the two kinds cannot be confused: Agent error 805 comes back as 100805, a
        // bootstrapper code 17 as 17. Exceptions of other types pass through to the test.
        try {
            m_bootstrap->RunMainLoop();
        } catch (const BootstrapperException& e) {
            return e.m_code == 1000 ? 100000 + e.m_agentCode : e.m_code;
        }
        return 0;
    }

    basetest::LogCapture m_log;
    testkit::TempDir m_dir;
    FakeController m_controller;
    std::shared_ptr<FakeLocator> m_locator;
    std::shared_ptr<FakeAnalytics> m_analytics;
    std::shared_ptr<FakeAgentStates> m_agentStates;
    std::shared_ptr<FakeSystem> m_system;
    FakeProduct::Script m_bts, m_agent;
    std::unique_ptr<Bootstrapper::InstallerCommandLine> m_commandLine;
    // Declared after the controller, the scripts and the command line, to which it or its products
    // hold plain pointers. Members are destroyed in reverse order, so the object goes while those
    // are still there.
    std::unique_ptr<Bootstrap> m_bootstrap;
    bool m_logOpened = false;
};

// The program's products are update-client drivers at the locator's patch service URL.
TEST_F(BootstrapTest, TheProgramsProductsAreUpdateClientDrivers) {
    Bootstrapper::BootstrapServices services;
    // The factory is left empty on purpose: CompleteServices has to supply the program's own one.
    services.locator = m_locator;
    Bootstrapper::CompleteServices(services);
    ASSERT_TRUE(services.productFactory);
    Bootstrapper::ProductInfo info;
    info.productCode = "Agent";
    info.currentVersion = 12;
    auto product = services.productFactory(info, std::make_unique<Bootstrapper::JsonProductConfigParser>(),
                                           [](int32_t, const std::string&) {});
    // The cast succeeds for the real driver class alone, so a fake or another driver would show up
    // as null.
    auto* driver = dynamic_cast<Bootstrapper::CavoProduct*>(product.get());
    ASSERT_NE(driver, nullptr);
    // The product code was "Agent" while the address ends in "agent". FakeLocator appends the name
    // unchanged, so the lower case comes from the code under test.
    EXPECT_EQ(driver->PatchUrl().ToString(), "http://127.0.0.1:1/agent");
    EXPECT_EQ(driver->CurrentVersion(), 12);
    EXPECT_EQ(driver->RemoteBuildId(), 0);
}

TEST_F(BootstrapTest, ModeSelfPatchAndFirstStateFromTheCommandLine) {
    // An unknown mode counts as setup, and case does not matter in "Launcher". Without a mode the
    // calling program's name decides: Game-Setup.exe means setup, Game.exe means launcher. A setup
    // caller that also sends --cmdver=2 switches self-patching off, whereas --forceupdate switches
    // it on even in launcher mode. An empty launcher locale or --selectlang starts on the language
    // screen, but --selectlang is passed over when --cmdver=2 comes with it.
    const struct {
        std::vector<std::string> args;
        std::string launcherLocale;
        bool setup, selfPatch;
        int32_t first;
    } cases[] = {
        {{"--mode=Launcher"}, "enUS", false, false, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {{"--mode=x"}, "enUS", true, true, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {{"--processpath=C:\\Games\\Game-Setup.exe"}, "enUS", true, true, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {{"--processpath=C:\\Games\\Game.exe"}, "enUS", false, false, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {{"--processpath=C:\\Games\\Game-Setup.exe", "--cmdver=2"},
         "enUS",
         true,
         false,
         Bootstrap::STATE_CHECK_ENVIRONMENT},
        {{"--mode=launcher", "--forceupdate"}, "enUS", false, true, Bootstrap::STATE_CHECK_ENVIRONMENT},
        {{"--mode=setup"}, "", true, true, Bootstrap::STATE_SELECT_LANGUAGE},
        {{"--mode=setup", "--selectlang"}, "enUS", true, true, Bootstrap::STATE_SELECT_LANGUAGE},
        {{"--mode=setup", "--selectlang", "--cmdver=2"},
         "enUS",
         true,
         true,
         Bootstrap::STATE_CHECK_ENVIRONMENT},
    };
    for (const auto& c : cases) {
        // Set before Make, because the checks below read the object straight after construction,
        // without running the loop.
        m_locator->launcherLocale = c.launcherLocale;
        Bootstrap& bootstrap = Make(c.args);
        const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(bootstrap.m_setupMode, c.setup) << name;
        EXPECT_EQ(bootstrap.m_selfPatchAllowed, c.selfPatch) << name;
        EXPECT_EQ(int32_t(bootstrap.m_nextState), c.first) << name;
        // There is no column for this flag: in these cases the Agent update is wanted exactly when
        // the object is in setup mode.
        EXPECT_EQ(bootstrap.m_agentUpdateWanted, c.setup) << name;
    }
    // The cmdver=0 in this line stands for a caller that gave no --cmdver at all.
    EXPECT_TRUE(
        m_log.Has("We were launched by cmdver=0 and we are cmdver=2, allowing self-patching to occur"));
}

TEST_F(BootstrapTest, SetupRunFromEnvironmentToTheAgentStates) {
    // A remote build of 2943 counts as up to date, while the 3000 used in the transitions test
    // makes the run fetch a newer setup. For the Agent, 1300 is above the installed 1200, so its
    // download is due.
    m_bts.remoteBuild = 2943;
    m_agent.remoteBuild = 1300;
    m_agentStates->handlers[Bootstrap::STATE_START_AGENT] = [](Bootstrap& b) {
        b.m_nextState = Bootstrap::STATE_EXITING;
    };
    Make({"--mode=setup"});
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(States(),
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                        "STATE_EXTRACT_AGENT", "STATE_START_AGENT", "STATE_EXITING"}));
    EXPECT_TRUE(m_log.Has("Elevation is unnecessary. The current user is an administrator."));
    EXPECT_TRUE(m_log.Has("We are currently up to date."));
    EXPECT_TRUE(
        m_log.Has("The installed agent is older than the one remotely available. Will download Agent."));
    EXPECT_EQ(m_agent.downloads, 1);
    EXPECT_TRUE(m_bootstrap->m_agentReady);
    EXPECT_EQ(m_analytics->state, "STATE_EXITING");
    // Looks for the zone anywhere in the reports; their order and number are left open.
    EXPECT_NE(
        std::find(m_controller.zones.begin(), m_controller.zones.end(), Bootstrapper::ZONE_INSTALLAGENT),
        m_controller.zones.end());
}

// Each scenario's states up to the restart, whose respawn of a missing program ends the run with 17.
TEST_F(BootstrapTest, TransitionsOfTheEnvironmentAndSelfUpdateStates) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::function<void(BootstrapTest&)> setUp;
        std::vector<std::string> states;
        uint32_t code;
        const char* logged = nullptr;  // a line the run logs ("level [source] message"), when not null
    } cases[] = {
        {"setup, not administrator",
         {"--mode=setup"},
         [](BootstrapTest& t) { t.m_system->admin = false; },
         {"STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART"},
         17},
        {"launcher, a folder needs elevation",
         {"--mode=launcher"},
         [](BootstrapTest& t) {
             // In launcher mode a missing administrator right does not force a restart by itself,
             // as the last scenario shows by getting past this state. Here it is the folder whose
             // repair fails that asks for elevation.
             t.m_system->admin = false;
             t.m_system->repairWorks = false;
             t.m_locator->folders = {{"/platform", -1}};
         },
         {"STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART"},
         17},
        {"another instance: the user learns which",
         {"--mode=setup"},
         [](BootstrapTest& t) { t.m_system->others = 1; },
         {"STATE_CHECK_ENVIRONMENT"},
         11,
         "I [Main] The other instance: pid=4000 path=/x/Thornvale-Setup.exe"},
        {"another instance, IGR",
         {"--mode=setup"},
         [](BootstrapTest& t) {
             // The same second instance that ends the previous scenario with code 11 ends this one
             // quietly: the state goes to STATE_EXITING and no exception leaves the loop.
             t.m_system->others = 1;
             t.m_locator->igr = true;
         },
         {"STATE_CHECK_ENVIRONMENT", "STATE_EXITING"},
         0},
        {"the count fails",
         {"--mode=setup"},
         [](BootstrapTest& t) { t.m_system->countWorks = false; },
         {"STATE_CHECK_ENVIRONMENT", "STATE_EXITING"},
         0},
        {"newer setup downloaded",
         {"--mode=setup"},
         [](BootstrapTest& t) { t.m_bts.remoteBuild = 3000; },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_TRIGGER_RESTART"},
         17},
        {"update needed, running from the update folder",
         {"--mode=setup"},
         [](BootstrapTest& t) {
             // Build 3000 would normally lead to a restart into the update folder. A program
             // already running from there goes on instead; otherwise a copy still older than the
             // remote build could restart itself endlessly.
             t.m_bts.remoteBuild = 3000;
             t.m_locator->programDirectory = t.m_locator->selfUpdateDirectory;
         },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
          "STATE_EXITING"},
         0},
        {"elevated: no instance test, a failed repair asks for nothing",
         {"--mode=setup", "--elevated"},
         [](BootstrapTest& t) {
             // Two obstacles at once, another instance and a folder that cannot be repaired, and
             // with --elevated neither stops the run. A failed repair must not ask for elevation a
             // second time.
             t.m_system->others = 1;
             t.m_system->repairWorks = false;
             t.m_locator->folders = {{"/platform", -1}};
         },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
          "STATE_EXITING"},
         0},
        {"started by another copy: no instance and no administrator test",
         {"--processpath=C:\\x\\Game-Setup.exe"},
         [](BootstrapTest& t) {
             // Each of these two settings stops a plain setup run in the scenarios above, with
             // code 11 and with a restart. The --processpath argument lifts both tests.
             t.m_system->others = 1;
             t.m_system->admin = false;
         },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
          "STATE_EXITING"},
         0},
        {"up to date, a newer setup already in the update folder",
         {"--mode=setup"},
         [](BootstrapTest& t) { t.m_locator->selfUpdateBuild = 2944; },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_TRIGGER_RESTART"},
         17},
        {"Agent missing (version 0) in launcher mode: downloaded",
         {"--mode=launcher"},
         [](BootstrapTest& t) { t.m_locator->agentVersion = 0; },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
          "STATE_EXITING"},
         0},
        {"debugger value stays, not administrator",
         {"--mode=launcher"},
         [](BootstrapTest& t) {
             // The restart is asked for in STATE_EXTRACT_AGENT, two states later than the folder
             // and administrator checks.
             t.m_system->admin = false;
             t.m_system->debuggerRemoved = false;
         },
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
          "STATE_TRIGGER_RESTART"},
         17},
    };
    for (const auto& c : cases) {
        // Order matters in this block. Fresh fakes and scripts come first, then the scenario's
        // changes to them, and Make last so that the constructor already sees those changes. The
        // log is cleared because States reads everything captured so far, including earlier
        // scenarios.
        SetUp();
        m_log.Clear();
        m_bts = m_agent = FakeProduct::Script();
        c.setUp(*this);
        Make(c.args);
        EXPECT_EQ(Run(), c.code) << c.name;
        EXPECT_EQ(States(), c.states) << c.name;
        if (c.logged) {
            // Compared as complete lines with level and source, so a match also fixes where the
            // message came from.
            const std::vector<std::string> lines = m_log.FormattedLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << c.name;
        }
    }
}

TEST_F(BootstrapTest, AnInvalidStateEndsTheLoopWithItsName) {
    Bootstrap& bootstrap = Make({"--mode=setup"});
    // 42 lies outside the named states, which is why the message ends in "Unknown". The loop is
    // called directly and not through Run, because the text is under test here and not a code.
    bootstrap.m_nextState = 42;
    try {
        bootstrap.RunMainLoop();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid transition to state: Unknown");
    }
}

TEST_F(BootstrapTest, TheTenthHandledExceptionEndsTheRunUnconverted) {
    Bootstrap& bootstrap = Make({"--mode=setup"});
    bootstrap.m_currentState = Bootstrap::STATE_UPDATE_CLIENT;
    // Starting at 8 makes the next call the ninth and the one after it the tenth, without raising
    // ten exceptions.
    bootstrap.m_exceptionCount = 8;
    const Bootstrapper::AgentException agent(1, {});
    bootstrap.HandleException(agent);  // the ninth is converted (92) and recovered
    EXPECT_EQ(int32_t(bootstrap.m_nextState), Bootstrap::STATE_EXTRACT_AGENT);
    try {
        // The limit is tested before any conversion: the same Agent error that was turned into 92
        // a moment ago now leaves with its original 1000 and Agent code 1.
        bootstrap.HandleException(agent);
        FAIL() << "the tenth was handled";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.m_code, 1000u);
        EXPECT_EQ(e.m_agentCode, 1u);
    }
    // One report in all: the ninth exception was recovered without telling analytics. The code
    // ends in 3E8, which is 1000 in hexadecimal.
    ASSERT_EQ(m_analytics->errors.size(), 1u);
    EXPECT_EQ(m_analytics->errors[0], "2 Exceeded maximum exception count QMRVRNBTS000003E8");
}

TEST_F(BootstrapTest, LittleFreeSpaceTurnsAnExceptionIntoCode12) {
    // 99999999 bytes are still too few and the 100000000 used below are enough, so these values
    // pin the limit from both sides.
    for (uint64_t space : {uint64_t(0), uint64_t(99999999)}) {
        m_system->freeSpace = space;
        Bootstrap& bootstrap = Make({"--mode=setup"});
        bootstrap.m_currentState = Bootstrap::STATE_UPDATE_CLIENT;
        try {
            bootstrap.HandleException(BootstrapperException(41, {}));
            FAIL() << space;
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.m_code, 12u) << space;
        }
    }
    // Enough space, or a volume that cannot be asked: the exception is handled as any other.
    for (bool known : {true, false}) {
        // For the unknown volume the figure is 0, which would mean code 12 if it were believed.
        // The failed query has to keep it from being used.
        m_system->freeSpace = known ? 100000000 : 0;
        m_system->freeSpaceKnown = known;
        Bootstrap& bootstrap = Make({"--mode=setup"});
        bootstrap.m_currentState = Bootstrap::STATE_UPDATE_CLIENT;
        bootstrap.HandleException(BootstrapperException(41, {}));
        EXPECT_EQ(int32_t(bootstrap.m_nextState), Bootstrap::STATE_LAUNCH_CLIENT) << known;
    }
}

TEST_F(BootstrapTest, ConvertExceptionTable) {
    // Agent errors 800, 805 and 810 are thrown as they are, and 2602 is thrown as code 13. Others
    // are replaced and returned: 2200 and 2299 become 74, 3 becomes 17, and 1 and 2 become 92. 811
    // is returned unchanged. Code 75 stays 75 in setup mode but turns into 77 in launcher mode,
    // and 41 is left alone.
    const struct {
        const char* mode;
        uint32_t code, agentCode;
        bool converted;
        uint32_t result;  // 100000 + agent code for an Agent error; thrown: the code thrown
        bool thrown;
    } cases[] = {
        {"--mode=setup", 1000, 805, false, 100805, true}, {"--mode=setup", 1000, 800, false, 100800, true},
        {"--mode=setup", 1000, 810, false, 100810, true}, {"--mode=setup", 1000, 2602, false, 13, true},
        {"--mode=setup", 1000, 2200, true, 74, false},    {"--mode=setup", 1000, 2299, true, 74, false},
        {"--mode=setup", 1000, 3, true, 17, false},       {"--mode=setup", 1000, 1, true, 92, false},
        {"--mode=setup", 1000, 2, true, 92, false},       {"--mode=setup", 1000, 811, false, 100811, false},
        {"--mode=setup", 75, 0, false, 75, false},        {"--mode=launcher", 75, 0, true, 77, false},
        {"--mode=launcher", 41, 0, false, 41, false},
    };
    for (const auto& c : cases) {
        Bootstrap& bootstrap = Make({c.mode});
        // Both branches end up as a BootstrapperException by value. An AgentException loses
        // nothing the test needs in this, since m_code, m_agentCode and the details are members of
        // the base.
        BootstrapperException e = c.code == 1000
                                      ? Bootstrapper::AgentException(c.agentCode, {{"filename", "x"}})
                                      : BootstrapperException(c.code, {{"filename", "x"}});
        auto code = [](const BootstrapperException& x) {
            return x.m_code == 1000 ? 100000 + x.m_agentCode : x.m_code;
        };
        // Starts as true so that the rows expecting false prove that ConvertException writes the
        // flag itself.
        bool converted = true;
        // A row passes through exactly one of the two branches, return or throw, and c.thrown is
        // checked in both, so a result of the right code that arrives the wrong way still fails.
        try {
            BootstrapperException x = bootstrap.ConvertException(e, converted);
            EXPECT_FALSE(c.thrown) << c.code << "/" << c.agentCode;
            EXPECT_EQ(code(x), c.result) << c.code << "/" << c.agentCode;
            EXPECT_EQ(converted, c.converted) << c.code << "/" << c.agentCode;
            // Replacing the code must not lose the details: the file name has to survive into 77
            // here and into the thrown 13 below.
            if (c.result == 77) {
                EXPECT_EQ(x.m_details.at("filename"), "x");
            }
        } catch (const BootstrapperException& x) {
            EXPECT_TRUE(c.thrown) << c.code << "/" << c.agentCode;
            EXPECT_EQ(code(x), c.result) << c.code << "/" << c.agentCode;
            if (c.result == 13) {
                EXPECT_EQ(x.m_details.at("filename"), "x");
            }
        }
    }
}

TEST_F(BootstrapTest, RecoveriesRunAtMostTheirNumberOfTimes) {
    // STATE_CHECK_UNREGISTERED_CLIENT goes back to STATE_CHECK_CLIENT four times, then gives up.
    int failures = 0;
    // Fails on each visit. The recovery returns to STATE_CHECK_CLIENT, whose handler leads
    // straight back here, so the two handlers form a loop that the recovery limit alone can end.
    m_agentStates->handlers[Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT] = [&](Bootstrap&) {
        ++failures;
        throw BootstrapperException(41, {});
    };
    m_agentStates->handlers[Bootstrap::STATE_CHECK_CLIENT] = [](Bootstrap& b) {
        b.m_nextState = Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT;
    };
    Bootstrap& bootstrap = Make({"--mode=setup"});
    // Overrides the first state chosen by the constructor, so the run begins right at the pair of
    // states under test.
    bootstrap.m_nextState = Bootstrap::STATE_CHECK_CLIENT;
    EXPECT_EQ(Run(), 41u);
    // Five failures are the first visit plus the four recoveries; the fifth exception finds no
    // recovery left and leaves the loop as 41.
    EXPECT_EQ(failures, 5);

    // A second client-update failure, the Agent update not wanted yet, leads to STATE_UPDATE_AGENT.
    Bootstrap& launcher = Make({"--mode=launcher"});
    // From here on no loop runs. The test sets the state that is supposed to have failed and calls
    // HandleException, so m_nextState shows the recovery's choice and nothing else. The counts of
    // used recoveries build up in the launcher object from call to call.
    launcher.m_currentState = Bootstrap::STATE_UPDATE_CLIENT;
    launcher.HandleException(BootstrapperException(41, {}));
    EXPECT_EQ(int32_t(launcher.m_nextState), Bootstrap::STATE_LAUNCH_CLIENT);
    launcher.HandleException(BootstrapperException(41, {}));
    EXPECT_EQ(int32_t(launcher.m_nextState), Bootstrap::STATE_UPDATE_AGENT);
    // Over both failures the Agent update request is reset once.
    EXPECT_EQ(m_agentStates->resets, 1);

    // A failed Agent update continues once, then retries the self-update once, then gives up.
    launcher.m_currentState = Bootstrap::STATE_UPDATE_AGENT;
    launcher.m_agentReady = true;
    launcher.HandleException(BootstrapperException(41, {}));
    EXPECT_EQ(int32_t(launcher.m_nextState), Bootstrap::STATE_CHECK_CLIENT);
    EXPECT_TRUE(m_log.Has("Failed to update agent. Continuing on."));
    launcher.HandleException(BootstrapperException(41, {}));
    EXPECT_EQ(int32_t(launcher.m_nextState), Bootstrap::STATE_UPDATE_BOOTSTRAPPER);
    // With the self-update marked as tried, the last way out is closed and the exception passes
    // through to the caller.
    launcher.m_selfUpdateTried = true;
    EXPECT_THROW(launcher.HandleException(BootstrapperException(41, {})), BootstrapperException);

    // Code 37 is never answered with a self-update; a launch failure without secondary logon is 37.
    Bootstrap& other = Make({"--mode=setup"});
    // A new object, so that none of the recoveries used up by the launcher object count against
    // it.
    other.m_currentState = Bootstrap::STATE_EXTRACT_AGENT;
    EXPECT_THROW(other.HandleException(BootstrapperException(37, {})), BootstrapperException);
    other.m_currentState = Bootstrap::STATE_LAUNCH_CLIENT;
    m_system->secondaryLogon = false;
    try {
        other.HandleException(BootstrapperException(41, {}));
        FAIL();
    } catch (const BootstrapperException& e) {
        // The exception went in as 41; the switched-off secondary logon turns it into 37.
        EXPECT_EQ(e.m_code, 37u);
    }
}

TEST_F(BootstrapTest, ProductErrorsBecomeCodes) {
    // The key says under which name the error's text is kept in the details, and null means that
    // there are no details. Error 7 thus gives code 52 with {file: "the text"}, while error 5
    // gives a bare 74. A number without a meaning of its own, such as 99, ends up as 2000 just
    // like error 1.
    const struct {
        int32_t error;
        uint32_t code;
        const char* key;
    } cases[] = {{2, 41, nullptr},  {3, 41, nullptr},      {4, 40, nullptr},     {5, 74, nullptr},
                 {6, 74, nullptr},  {7, 52, "file"},       {8, 50, "directory"}, {9, 15, "directory"},
                 {10, 12, nullptr}, {11, 11, "directory"}, {1, 2000, "message"}, {99, 2000, "message"}};
    for (const auto& c : cases) {
        try {
            Bootstrapper::ThrowProductError(c.error, "the text");
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.m_code, c.code) << c.error;
            if (c.key) {
                // Compares the entire map, so an additional detail would fail as well.
                EXPECT_EQ(e.m_details, (Bootstrapper::ErrorDetails{{c.key, "the text"}})) << c.error;
            } else {
                EXPECT_TRUE(e.m_details.empty()) << c.error;
            }
        }
    }
    // Through a product: the download's failure reaches the recovery as code 74.
    m_bts.remoteBuild = 3000;
    // FakeProduct passes this number to the callback from whichever of its calls comes first. By
    // the table above, 5 has to come out as 74.
    m_bts.errorCode = 5;
    Make({"--mode=launcher", "--forceupdate"});
    // Skips the environment checks and starts directly in the state that uses the product.
    m_bootstrap->m_nextState = Bootstrap::STATE_UPDATE_BOOTSTRAPPER;
    m_bootstrap->m_selfUpdateTried = false;
    EXPECT_EQ(Run(), 74u);
    // The code is logged in hexadecimal: 4A is 74. The details are empty because error 5 carries
    // none.
    EXPECT_TRUE(
        m_log.Has("Handling exception in state STATE_UPDATE_BOOTSTRAPPER: "
                  "BootstrapperException(code=QMRVRNBTS0000004A, details={}"));
}

TEST_F(BootstrapTest, DiagnosticLinesAndTelemetryParsers) {
    Bootstrap& bootstrap = Make({"--mode=setup"});
    // No telemetry parser exists yet, so this line goes nowhere; the comparison at the end of the
    // test would show it otherwise.
    bootstrap.OnDiagnosticMessage(2, "analytic", "dropped");
    // The time in brackets is cut off and the category is put in front, which leaves "global -
    // connect failed".
    bootstrap.OnDiagnosticMessage(3, "global", "[12:00:00.000] connect failed");
    EXPECT_TRUE(m_log.Has("global - connect failed"));
    bootstrap.CreateBootstrapperTelemetryParser();
    // The category is matched without regard to case, so "Analytic" reaches the parser too.
    bootstrap.OnDiagnosticMessage(2, "Analytic", "one");
    // The new parser takes over from the first one: "two" shows up once, under product=Agent, and
    // not under product=bts as well.
    bootstrap.CreateAgentTelemetryParser();
    bootstrap.OnDiagnosticMessage(2, "analytic", "two");
    EXPECT_EQ(m_analytics->parsed, (std::vector<std::string>{"product=bts:one", "product=Agent:two"}));
}

TEST_F(BootstrapTest, ThreadBodyPostsWhatEndsIt) {
    // Codes are posted in hexadecimal with a prefix for their kind: 12 becomes BTS...0C, and Agent
    // error 2602 becomes AGT...A2A. The Agent error keeps its own number here instead of turning
    // into 13 as in ConvertException.
    const struct {
        std::vector<std::string> args;
        std::string code;
    } cases[] = {
        {{"--mode=setup", "--error=12"}, "QMRVRNBTS0000000C"},
        {{"--mode=setup", "--agenterror=2602"}, "QMRVRNAGT00000A2A"},
    };
    for (const auto& c : cases) {
        // The controller is shared by all objects of the test, so the flag left by the previous
        // case has to be cleared for the check below to mean something.
        m_controller.finished = false;
        Bootstrap& bootstrap = Make(c.args);
        bootstrap.ThreadMain();
        // Does by hand what RunThreadBody does, which is not used here because the test needs the
        // object's reference for m_threadRunning.
        m_logOpened = true;
        EXPECT_TRUE(m_controller.finished);
        EXPECT_FALSE(bootstrap.m_threadRunning);
        EXPECT_EQ(m_controller.errorCode, c.code);
    }
    EXPECT_TRUE(m_log.Has("An error code is set via command line argument. Raising that error now"));
    EXPECT_TRUE(fs::is_directory(m_dir / "setup/Logs"));

    // A path of 300 bytes starts; one as long as the path limit is refused at once; "expires_at" that is
    // no number is code 2000.
    m_system->executablePath = "/" + std::string(299, 'x');
    RunThreadBody({"--mode=setup", "--error=5"});
    EXPECT_EQ(m_controller.errorCode, "QMRVRNBTS00000005");
    // The slash and kMaxPath - 1 letters make exactly kMaxPath bytes, the shortest length to be
    // refused. 5A is 90.
    m_system->executablePath = "/" + std::string(Quillmar::File::kMaxPath - 1, 'x');
    RunThreadBody({"--mode=setup"});
    EXPECT_EQ(m_controller.errorCode, "QMRVRNBTS0000005A");
    // The short path comes back first; otherwise the length test would end the run before the
    // embedded data is looked at. 7D0 is 2000.
    m_system->executablePath = "/bin/b";
    m_system->embeddedText = R"({"expires_at":"abc"})";
    RunThreadBody({"--mode=setup"});
    EXPECT_EQ(m_controller.errorCode, "QMRVRNBTS000007D0");

    // The logs folder is a file: it gives way to the folder, and the log says so.
    fs::remove_all(m_dir / "setup/Logs");
    testkit::WriteFile(m_dir / "setup/Logs", "x");
    RunThreadBody({"--mode=setup", "--error=5"});
    EXPECT_TRUE(fs::is_directory(m_dir / "setup/Logs"));
    EXPECT_TRUE(
        m_log.Has("A file stood where the log folder goes and was removed: " + (m_dir / "setup/Logs")))
        << m_log.Text();

    // The platform folder is a file: 14.
    fs::remove_all(m_dir / "platform");
    testkit::WriteFile(m_dir / "platform", "x");
    // The unreadable "expires_at" from above is still set and would end the run with 2000, so it
    // is cleared before code 14 (hexadecimal E) is expected.
    m_system->embeddedText.clear();
    RunThreadBody({"--mode=setup"});
    EXPECT_EQ(m_controller.errorCode, "QMRVRNBTS0000000E");

    // It cannot be made below that file, nor (run as root) below a folder that others may write: 15, whose
    // details carry the failing call's own words, or say which folder and why.
    fs::create_directories(m_dir / "open");
    // The mode is set explicitly because the process's umask would normally take the write
    // permission for others away from a newly made folder.
    ASSERT_EQ(chmod((m_dir / "open").c_str(), 0777), 0);
    const struct {
        std::string folder;
        std::string error;
        bool asRoot;
    } folders[] = {{m_dir / "platform/Lumenhall", "Not a directory", false},
                   {m_dir / "open/Lumenhall", (m_dir / "open") + " is writable by every user", true}};
    for (const auto& c : folders) {
        // The rule about folders that others may write applies to a run as root, so as any other
        // user this row has nothing to test.
        if (c.asRoot && geteuid() != 0) continue;
        m_locator->platformDirectory = c.folder;
        RunThreadBody({"--mode=setup"});
        EXPECT_EQ(m_controller.errorCode, "QMRVRNBTS0000000F") << c.folder;
        EXPECT_TRUE(
            m_log.Has("Posting exception to controller: BootstrapperException(code=QMRVRNBTS0000000F, "
                      "details={directory=" +
                      c.folder + ",error=" + c.error + "}"))
            << m_log.Text();
    }
}

TEST_F(BootstrapTest, CrashDelayIsAnnouncedAndArmed) {
    // A delay far beyond the test: only the announcement is seen here, the crash in the child's test.
    RunThreadBody({"--mode=setup", "--crashdelay=100000", "--error=5"});
    EXPECT_TRUE(m_log.Has("A crash delay ws set via command line argument."));
}

// A link planted where the log files' folder goes, to a folder only root writes that holds old setup logs:
// the run neither writes a log file there nor removes one; the link gives way to a folder of the run's own.
TEST_F(BootstrapTest, LinkAtTheLogsFolderIsNeverFollowed) {
    fs::create_directories(m_dir / "setup");
    fs::create_directories(m_dir / "outside");
    std::vector<std::string> kept;
    // Makes twenty distinct names: the date part repeats after ten, but the number after "T0"
    // differs for each file.
    for (int i = 0; i < 20; ++i) {
        const std::string name =
            "lumenhall-setup-2000010" + std::to_string(i % 10) + "T0" + std::to_string(i) + ".log";
        testkit::WriteFile(m_dir / ("outside/" + name), "old");
        // Sets the files back 40 days, so that a clean-up going by age or by number would find
        // plenty to remove if it followed the link.
        fs::last_write_time(m_dir / ("outside/" + name),
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
        kept.push_back(name);
    }
    // Both lists are sorted because a directory iterator promises no order.
    std::sort(kept.begin(), kept.end());
    fs::create_directory_symlink(m_dir / "outside", m_dir / "setup/Logs");
    RunThreadBody({"--mode=setup", "--error=5"});
    std::vector<std::string> outside;
    for (const auto& entry : fs::directory_iterator(m_dir / "outside"))
        outside.push_back(entry.path().filename());
    std::sort(outside.begin(), outside.end());
    // Equal lists of names rule out both a removed old log and a new one written through the link.
    EXPECT_EQ(outside, kept);
    EXPECT_FALSE(fs::is_symlink(m_dir / "setup/Logs"));
    ASSERT_TRUE(fs::is_directory(m_dir / "setup/Logs"));
    EXPECT_FALSE(fs::is_empty(m_dir / "setup/Logs")) << "the run's log file is in a folder of its own";
    EXPECT_TRUE(
        m_log.Has("A link stood where the log folder goes and was removed: " + (m_dir / "setup/Logs")))
        << m_log.Text();
}

TEST_F(BootstrapTest, EmbeddedDataAndSessionHash) {
    // The expiry time lies far in the future, so the session "777" is taken over in place of a
    // generated one.
    m_system->embeddedText = R"({"expires_at":"99999999999999","session":"777","client_id":"c"})";
    RunThreadBody({"--mode=setup", "--error=5"});
    EXPECT_EQ(m_bootstrap->m_sessionHash, "777");
    EXPECT_FALSE(m_bootstrap->m_embeddedData.empty());
    // The locator receives the same text that the object keeps.
    EXPECT_EQ(m_locator->embedded, m_bootstrap->m_embeddedData);

    // Launcher mode never takes the embedded session; expired data counts as absent.
    RunThreadBody({"--mode=launcher", "--error=5"});
    // "12345" is what FakeSystem's MakeSessionHash returns, so the hash was generated although the
    // embedded data was still valid.
    EXPECT_EQ(m_bootstrap->m_sessionHash, "12345");
    m_system->embeddedText = R"({"expires_at":"1000","session":"777"})";
    RunThreadBody({"--mode=setup", "--error=5"});
    EXPECT_EQ(m_bootstrap->m_sessionHash, "12345");
    EXPECT_TRUE(m_log.Has("Embedded data found in binary: "));
}

// --- Restart ------------------------------------------------------------------------------------------

// Signed copies of the recording helper under the test keys.
class RestartTest : public BootstrapTest {
protected:
    // The base class goes first because it creates the locator changed below. The signed copy
    // serves as both the running program and the self-update executable, so whichever of them a
    // restart picks, the helper is started and writes down its arguments.
    void SetUp() override {
        BootstrapTest::SetUp();
        m_signed = m_dir / "Lumenhall-Setup.exe";
        testkit::CommandResult sign =
            testkit::SharedCodeSigningKeys().Sign("publisher", VORN_RESTART_RECORDER_CHILD, m_signed);
        ASSERT_EQ(sign.status, 0) << sign.output;
        // The copy needs the execute permission, or the restart could not launch it.
        fs::permissions(m_signed, fs::perms::owner_all);
        m_record = m_dir / "record.txt";
        // The helper finds its output file through this variable, which the started process
        // inherits from the test.
        setenv("VORN_RESTART_RECORD", m_record.c_str(), 1);
        m_locator->programPath = m_signed;
        m_locator->selfUpdateExecutable = m_signed;
        // Makes the process count as not being an administrator even when the tests run as root,
        // so that elevation has to go through the elevator.
        Quillmar::Process::SetAdministratorTestForTesting([] { return false; });
    }
    void TearDown() override {
        unsetenv("VORN_RESTART_RECORD");
        // These hooks belong to the whole process, and the elevator is a local variable of a test
        // that has already returned. Left in place, it would be a dangling pointer for the next
        // test.
        Quillmar::Process::SetElevatorForTesting(nullptr);
        Quillmar::Process::SetAdministratorTestForTesting(nullptr);
    }
    // The arguments the helper recorded; waits for the child, which writes them whole.
    std::vector<std::string> Recorded() { return TakeRecordedArguments(m_record); }
    // Calls the restart step directly with the given reason. The result is the thrown code, or 0
    // on success, when this process must also be on its way to STATE_EXITING because the new one
    // takes over.
    uint32_t Restart(int32_t reason) {
        m_bootstrap->m_restartReason = reason;
        try {
            m_bootstrap->Restart();
        } catch (const BootstrapperException& e) {
            return e.m_code;
        }
        EXPECT_EQ(int32_t(m_bootstrap->m_nextState), Bootstrap::STATE_EXITING);
        return 0;
    }

    testkit::ScopedCodeSigningPolicy m_policy;
    std::string m_signed, m_record;
};

// Starts the program without any real elevation and counts the requests, so a test can tell which
// restarts asked for elevation.
class PassingElevator : public platform::Elevator {
public:
    int Spawn(const platform::SpawnRequest& request, platform::ProcessId* pid) override {
        ++calls;
        return platform::Spawn(request, pid);
    }
    int calls = 0;
};

TEST_F(RestartTest, CommandLineOfEachReason) {
    PassingElevator elevator;
    Quillmar::Process::SetElevatorForTesting(&elevator);
    m_system->admin = false;
    Make({"--mode=setup", "--gamepath=C:\\Game", "--session=99"});
    // Chosen after construction, the way a user picks a language while the program runs; the
    // restarted program has to receive it as --locale.
    m_locator->selectedLocale = "deDE";
    m_bootstrap->m_embeddedData = "eyJ9";

    ASSERT_EQ(Restart(Bootstrap::RESTART_ELEVATE), 0u);
    // Arguments come out in alphabetical order. --mode, --gamepath and --session are passed on
    // from the original command line, while --cmdver, --locale, --metadata and --region are added.
    // --elevated belongs to this reason alone, just as --processpath belongs to RESTART_RUN_SETUP
    // below.
    EXPECT_EQ(Recorded(),
              (std::vector<std::string>{"--cmdver=2", "--elevated", "--gamepath=C:\\Game", "--locale=deDE",
                                        "--metadata=eyJ9", "--mode=setup", "--region=eu", "--session=99"}));
    EXPECT_EQ(elevator.calls, 1);
    EXPECT_TRUE(m_controller.restartingElevated);

    ASSERT_EQ(Restart(Bootstrap::RESTART_RUN_SETUP), 0u);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{
                              "--cmdver=2", "--gamepath=C:\\Game", "--locale=deDE", "--metadata=eyJ9",
                              "--mode=setup", "--processpath=" + m_signed, "--region=eu", "--session=99"}));
    ASSERT_EQ(Restart(Bootstrap::RESTART_RUN_ORIGINAL), 0u);
    EXPECT_EQ(Recorded(),
              (std::vector<std::string>{"--cmdver=2", "--gamepath=C:\\Game", "--locale=deDE",
                                        "--metadata=eyJ9", "--mode=setup", "--region=eu", "--session=99"}));
    // Still 1 after three restarts: the other two reasons start the program without the elevator.
    EXPECT_EQ(elevator.calls, 1);
}

TEST_F(RestartTest, UnsignedProgramAndImpossibleElevation) {
    Make({"--mode=setup"});
    const std::string unsignedCopy = m_dir / "unsigned.exe";
    fs::copy_file(VORN_RESTART_RECORDER_CHILD, unsignedCopy);
    m_locator->selfUpdateExecutable = unsignedCopy;
    EXPECT_EQ(Restart(Bootstrap::RESTART_RUN_SETUP), 17u);
    EXPECT_TRUE(m_log.Has("Quillmar code signature check failed on '" + unsignedCopy +
                          "', not launching. Error=1 OS err details1=0 OS err details2=0"));
    // The helper writes this file when it runs, so its absence proves that the unsigned copy was
    // not started.
    EXPECT_FALSE(fs::exists(m_record));

    // 35 means that elevating cannot help, either because the process was already started with
    // --elevated and is still no administrator, or because account control is off. With the
    // secondary logon off the answer is 37, and that takes precedence: the third row has
    // --elevated as well and still gives 37.
    const struct {
        std::vector<std::string> args;
        bool uac, secondaryLogon;
        uint32_t code;
    } cases[] = {
        {{"--mode=setup", "--elevated"}, true, true, 35},
        {{"--mode=setup"}, false, true, 35},
        {{"--mode=setup", "--elevated"}, true, false, 37},
        {{"--mode=setup"}, true, false, 37},
    };
    for (const auto& c : cases) {
        m_system->admin = false;
        m_system->uac = c.uac;
        m_system->secondaryLogon = c.secondaryLogon;
        Make(c.args);
        EXPECT_EQ(Restart(Bootstrap::RESTART_ELEVATE), c.code) << c.args.size() << c.uac << c.secondaryLogon;
        // A build of the maker's tool says 36 where the others say 35.
        Bootstrapper::GetSettings().IsCindralTool = true;
        EXPECT_EQ(Restart(Bootstrap::RESTART_ELEVATE), c.code == 35 ? 36u : c.code);
        // The settings are shared by the whole process, so the flag is put back before the next
        // row and the next test.
        Bootstrapper::GetSettings().IsCindralTool = false;
    }
    // A declined elevation is 91.
    class Declining : public platform::Elevator {
        // The refusal is recognised by its error number: EACCES leads to 91, not to the 17 of a
        // program that cannot be launched.
        int Spawn(const platform::SpawnRequest&, platform::ProcessId*) override { return EACCES; }
    } declining;
    Quillmar::Process::SetElevatorForTesting(&declining);
    // The loop leaves secondaryLogon off after its last row, which would give 37 before the
    // elevator is asked.
    m_system->uac = m_system->secondaryLogon = true;
    Make({"--mode=setup"});
    EXPECT_EQ(Restart(Bootstrap::RESTART_ELEVATE), 91u);
}

TEST(BootstrapNames, StatesReasonsAndZones) {
    // -1 has a name of its own, 13 is still named and 14 is already unknown. The restart reasons
    // end in the same way, with 2 named and 3 not.
    EXPECT_EQ(Bootstrapper::StateName(-1), "STATE_INVALID_PROGRESS_STATE");
    EXPECT_EQ(Bootstrapper::StateName(13), "STATE_EXITING");
    EXPECT_EQ(Bootstrapper::StateName(14), "Unknown");
    EXPECT_STREQ(Bootstrapper::RestartReasonName(2), "RESTART_ELEVATE");
    EXPECT_STREQ(Bootstrapper::RestartReasonName(3), "Unknown");
    EXPECT_EQ(Bootstrapper::ToBackslashPath("C:/a/b"), "C:\\a\\b");
}

TEST(EmbeddedData, ExpiryAndEncoding) {
    const int64_t now = 20000000;  // 2000 milliseconds after 1970
    // The clock value counts steps of 100 nanoseconds, 10000 to a millisecond, while "expires_at"
    // counts milliseconds. 2001 is still ahead of 2000, and exactly 2000 has already expired. The
    // last value would overflow 64 bits if it were multiplied by 10000, and it must still count as
    // not expired.
    const struct {
        const char* expiresAt;
        bool expired;
    } cases[] = {
        {"2001", false}, {"2000", true}, {"+2001", false}, {"-1", true}, {"99999999999999999", false}};
    for (const auto& c : cases) {
        json::Object data;
        json::Reader::Read(data, std::string(R"({"expires_at":")") + c.expiresAt + "\"}");
        EXPECT_EQ(Bootstrapper::EmbeddedData::IsExpired(data, now), c.expired) << c.expiresAt;
    }
    // The whole text has to be a number: letters after it, a blank before it, a lone sign and an
    // empty text all throw instead of being read as 0 or 12.
    for (const char* bad : {"abc", "", "12a", " 12", "+"}) {
        json::Object data;
        json::Reader::Read(data, std::string(R"({"expires_at":")") + bad + "\"}");
        EXPECT_THROW(Bootstrapper::EmbeddedData::IsExpired(data, now), std::exception) << bad;
    }
    json::Object data;
    // A JSON number instead of a string is not taken as an expiry time: 5 lies long before now,
    // yet the data does not count as expired.
    json::Reader::Read(data, R"({"expires_at":5})");
    EXPECT_FALSE(Bootstrapper::EmbeddedData::IsExpired(data, now));

    const Bootstrapper::EmbeddedData good(R"({"session":"s"})");
    EXPECT_EQ(good.GetString("session"), "s");
    EXPECT_EQ(good.GetEncoded(), "eyJzZXNzaW9uIjoicyJ9");
    // Text cut short: members read before the fault stay readable, nothing is passed on.
    const Bootstrapper::EmbeddedData cut(R"({"session":"s","client_id":)");
    EXPECT_EQ(cut.GetString("session"), "s");
    EXPECT_EQ(cut.GetEncoded(), "");
}

TEST(BootstrapCrashDelay, AChildCrashesAboutASecondLater) {
    testkit::TempDir dir;
    const std::string app = dir / "app";
    // The program gets a folder to itself because the crash reports are expected in "Errors"
    // beside the executable.
    fs::create_directories(app);
    const std::string copy = app + "/Bootstrapper";
    fs::copy_file(VORN_CRASH_DELAY_CHILD, copy);
    // Under AddressSanitizer its own signal handlers would catch the crash first, so they are
    // switched off for the child. Options already set in the environment are kept and stand in
    // front.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited ? std::string(inherited) + ":" : "";
    options += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    const auto start = std::chrono::steady_clock::now();
    testkit::CommandResult result = testkit::Run(
        {"env", "ASAN_OPTIONS=" + options, "XDG_DATA_HOME=" + (dir / "data"),
         "XDG_CONFIG_HOME=" + (dir / "config"), copy, "--crashdelay=1", "--mode=launcher",
         "--vorndir=" + (dir / "platform"), "--setupdir=" + (dir / "setup"), "--lang=enUS",
         // The region given and the patch service a closed local port: the run asks no other host.
         "--region=us", "--patchurl=http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/builds"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(result.status, 0) << result.output;
    // Leaves 50 milliseconds of tolerance below the one-second delay. The upper limit is generous,
    // so that a slow machine passes while a child that never crashes in time does not.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::seconds(25));
    ASSERT_TRUE(fs::is_directory(app + "/Errors")) << result.output;
    EXPECT_FALSE(fs::is_empty(app + "/Errors"));
}

// --- Concurrency --------------------------------------------------------------------------------------

class BootstrapConcurrencyTest : public BootstrapTest {};

// The main loop sleeps on the language screen and wakes for the window thread's writes.
TEST_F(BootstrapConcurrencyTest, LanguageScreenAndShutdownWakeTheLoop) {
    // Without a launcher locale the first state is STATE_SELECT_LANGUAGE, where the loop waits for
    // the window.
    m_locator->launcherLocale.clear();
    // Sends the run back to the language screen after one round, so that the loop has to be woken
    // a second time.
    m_agentStates->handlers[Bootstrap::STATE_START_AGENT] = [](Bootstrap& b) {
        b.m_nextState = Bootstrap::STATE_SELECT_LANGUAGE;
    };
    Bootstrap& bootstrap = Make({"--mode=launcher"});
    Quillmar::Thread::ThreadRecord* thread = nullptr;
    ASSERT_TRUE(
        Quillmar::Thread::Create(&Bootstrapper::BootstrapThreadProc, &bootstrap, &thread, "Bootstrapper", 0));
    bootstrap.m_thread = thread;
    while (m_controller.uiState != 1) std::this_thread::yield();
    // Cleared before the confirmation is written. Done afterwards, it could wipe out the 1 that
    // the second visit to the screen posts, and the wait below would never end.
    m_controller.uiState = 0;
    bootstrap.SetLocale("frFR");
    bootstrap.m_nextState = Bootstrap::STATE_CHECK_ENVIRONMENT;  // the language confirmation
    while (m_controller.uiState != 1) std::this_thread::yield();
    // The shutdown step writes STATE_EXITING until the thread has ended.
    while (bootstrap.m_threadRunning || !m_controller.finished) {
        // Written again on each turn because a state that is just finishing may set its own
        // successor and overwrite a single write.
        bootstrap.m_nextState = Bootstrap::STATE_EXITING;
        std::this_thread::yield();
    }
    m_bootstrap.reset();
    EXPECT_EQ(States().back(), "STATE_EXITING");
}

TEST_F(BootstrapConcurrencyTest, QuitEndsTheWaitAndDiagnosticsArriveFromOtherThreads) {
    m_locator->launcherLocale.clear();
    Bootstrap& bootstrap = Make({"--mode=setup"});
    // Ends the writer thread, which sends lines without pause while the parsers are being
    // exchanged below. This puts the handover between OnDiagnosticMessage and the two Create calls
    // under load.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) bootstrap.OnDiagnosticMessage(2, "analytic", "line");
    });
    Quillmar::Thread::ThreadRecord* thread = nullptr;
    ASSERT_TRUE(
        Quillmar::Thread::Create(&Bootstrapper::BootstrapThreadProc, &bootstrap, &thread, "Bootstrapper", 0));
    bootstrap.m_thread = thread;
    for (int i = 0; i < 50; ++i) {
        bootstrap.CreateBootstrapperTelemetryParser();
        bootstrap.CreateAgentTelemetryParser();
    }
    while (m_controller.uiState != 1) std::this_thread::yield();
    // The writer may not have run since the parsers were made: let one of its lines through first.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
        // The lock is taken anew on each turn and released before yielding; the writer needs the
        // same mutex to add its line.
        std::lock_guard<std::mutex> lock(m_analytics->mutex);
        if (!m_analytics->parsed.empty()) break;
    }
    // The flag has to be set before the call that wakes the loop. The other way round, the loop
    // could wake, find no request to quit and go back to sleep.
    m_controller.quit = true;
    bootstrap.CancelUpdates();
    while (!m_controller.finished) std::this_thread::yield();
    stop = true;
    // The writer uses the object, so it has to be finished before the object is destroyed.
    writer.join();
    m_bootstrap.reset();
    // Closed while the thread ran: both products were asked to cancel, and the loop ended on the flag.
    EXPECT_EQ(m_bts.cancels, 1);
    EXPECT_EQ(m_agent.cancels, 1);
    EXPECT_EQ(States(), (std::vector<std::string>{"STATE_SELECT_LANGUAGE"}));
    std::lock_guard<std::mutex> lock(m_analytics->mutex);
    EXPECT_FALSE(m_analytics->parsed.empty());
}

// The products' networks run on the Bootstrapper thread and may be driven by no other: the thread ends
// them itself, although the objects are destroyed on the window thread.
TEST_F(BootstrapConcurrencyTest, TheThreadShutsItsProductsDownBeforeItEnds) {
    m_bts.remoteBuild = 2943;
    m_agent.remoteBuild = 1300;  // the Agent is downloaded: both products use the network
    std::thread::id worker;
    // The handler runs on the Bootstrapper thread, which makes it a simple place to learn that
    // thread's id.
    m_agentStates->handlers[Bootstrap::STATE_START_AGENT] = [&worker](Bootstrap& b) {
        worker = std::this_thread::get_id();
        b.m_nextState = Bootstrap::STATE_EXITING;
    };
    Bootstrap& bootstrap = Make({"--mode=setup"});
    ASSERT_TRUE(Quillmar::Thread::Create(&Bootstrapper::BootstrapThreadProc, &bootstrap, &bootstrap.m_thread,
                                         "Bootstrapper", 0));
    // Gives up after 60 seconds, so that a hanging thread shows as a failed test and not as an
    // endless one.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !m_controller.finished && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    ASSERT_TRUE(m_controller.finished);
    EXPECT_EQ(m_agent.downloads, 1);
    // A default id would mean that the handler never ran, and the comparisons below would be made
    // against no thread at all.
    ASSERT_NE(worker, std::thread::id());
    for (const FakeProduct::Script* script : {&m_bts, &m_agent}) {
        EXPECT_EQ(script->shutdowns, 1);
        EXPECT_EQ(script->shutdownThread, worker);
    }
    m_bootstrap.reset();
    // Still 1: destroying the object on this thread must not shut the products down a second time.
    EXPECT_EQ(m_bts.shutdowns, 1);
    EXPECT_EQ(m_agent.shutdowns, 1);
}

// Idle on the language screen, the loop sleeps on its event instead of reading the flags over and over.
TEST_F(BootstrapConcurrencyTest, AnIdleLoopWaitsInsteadOfPolling) {
    m_locator->launcherLocale.clear();
    Bootstrap& bootstrap = Make({"--mode=setup"});
    ASSERT_TRUE(Quillmar::Thread::Create(&Bootstrapper::BootstrapThreadProc, &bootstrap, &bootstrap.m_thread,
                                         "Bootstrapper", 0));
    while (m_controller.uiState != 1) std::this_thread::yield();
    // Read once the language screen is up, so that the checks made while starting are not counted.
    const int before = m_controller.quitChecks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A poll reads the flag millions of times meanwhile; the wait only on wake-ups and its time-out.
    EXPECT_LT(m_controller.quitChecks - before, 20);
    m_controller.quit = true;
    bootstrap.CancelUpdates();
    while (!m_controller.finished) std::this_thread::yield();
}

}  // namespace
