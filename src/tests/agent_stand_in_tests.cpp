#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentClientStates.h"
#include "Bootstrap.h"
#include "GuiController.h"
#include "agent/Transport.h"
#include "agent_manager_fakes.h"
#include "base/Process.h"
#include "testkit/code_signing.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace agent_manager_test {
namespace {

namespace fs = std::filesystem;
using Bootstrapper::Bootstrap;

// A platform install in a temporary folder: Setup.exe at the top and the stand-in Agent under
// Apps/Lumenhall/Agent, signed like the stand-in client, which a CDN on 127.0.0.1 publishes. The
// bootstrap object runs the program's Agent client against them.
class StandInRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        Quillmar::Process::SetCommonAppDataPathForTesting((m_root / "common").c_str());
        Quillmar::Process::SetAdministratorTestForTesting([] { return false; });
        fs::create_directories(AgentFolder());
        testkit::WriteFile(SetupPath(), "setup");
        const std::string keys = fs::path(VORN_CLIENT_SIGNING_CA).parent_path();
        testkit::CommandResult sign =
            testkit::SignTool({"sign", "--key", keys + "/publisher.key", "--cert", keys + "/publisher.pem",
                               VORN_AGENT_STAND_IN, AgentPath()});
        ASSERT_EQ(sign.status, 0) << sign.output;
        m_build = m_cdn.Publish("1.0.0.1", {{"Lumenhall.exe", testkit::ReadFile(VORN_CLIENT_STAND_IN)},
                                            {"data/client.dat", "client data\n"}});
        m_buildUrl = m_cdn.Urls().at(0) + "builds/1.0.0.1";
        m_locator->processPath = SetupPath();
        m_locator->processDirectory = m_root.Path();
        m_locator->patchUrl = m_buildUrl;
    }
    void TearDown() override {
        for (std::thread& t : m_threads) t.join();
        m_bootstrap.reset();
        m_states.reset();
        for (int pid : AgentPids()) testkit::StopPid(pid);
        Quillmar::Process::SetCommonAppDataPathForTesting("");
        Quillmar::Process::SetAdministratorTestForTesting(nullptr);
    }

    std::string SetupPath() const { return m_root / "Setup.exe"; }
    std::string AgentFolder() const { return m_root / "Apps/Lumenhall/Agent"; }
    std::string AgentPath() const { return AgentFolder() + "/Agent.exe"; }
    std::string ClientFolder() const { return m_root / "Games/Lumenhall"; }
    // Processes running the stand-in Agent of this test's folder.
    std::vector<int> AgentPids() { return testkit::PidsRunning(AgentPath()); }
    void AgentSettings(const std::string& extra) {
        testkit::WriteFile(
            AgentFolder() + "/Agent.state.json",
            R"({"installer": ")" + std::string(VORN_CDN_INSTALL) + R"(", "products": {"lumenhall": )" +
                R"({"install_dir": ")" + (m_root / "Games") + R"(/", "dirname": "Lumenhall", )" +
                R"("patch_url": ")" + m_cdn.Root() + R"(/builds/1.0.0.1", )" +
                R"("launch_path": "Lumenhall.exe", "launch_arguments": ["--from-agent"]}})" + extra + "}");
    }

    Bootstrap& MakeBootstrap(std::vector<std::string> args) {
        m_commandLine = std::make_unique<Bootstrapper::InstallerCommandLine>();
        m_commandLine->ParseCommandLine(args);
        Bootstrapper::AgentManagerServices agent;
        agent.geoIp = [] { return Bootstrapper::GeoIpInfo{"EU", "DE"}; };
        m_states = std::make_shared<Bootstrapper::AgentClientStates>(m_locator, *m_commandLine, agent);
        Bootstrapper::BootstrapServices services;
        services.commandLine = m_commandLine.get();
        services.locator = m_locator;
        services.analytics = std::make_shared<QuietAnalytics>();
        services.agentStates = m_states;
        services.system = std::make_shared<QuietSystem>();
        m_bootstrap = std::make_unique<Bootstrap>(&m_controller, services);
        m_bootstrap->m_sessionHash = "12345";
        return *m_bootstrap;
    }
    // The states the main loop went through from STATE_START_AGENT, and the code of what ended it.
    std::vector<std::string> RunFromStartAgent(uint32_t* code) {
        ChangeReplies();
        m_bootstrap->m_nextState = Bootstrap::STATE_START_AGENT;
        *code = 0;
        try {
            m_bootstrap->RunMainLoop();
        } catch (const Bootstrapper::BootstrapperException& e) {
            *code = e.m_code == 1000 ? 100000 + e.m_agentCode : e.m_code;
        }
        return StatesOf(m_log);
    }
    // The same with each exchange with the Agent given at most totalMs.
    std::vector<std::string> RunWithExchangeTime(long totalMs, uint32_t* code) {
        const Transport::TransportLimits saved = Transport::GetTransportLimits();
        Transport::TransportLimits limits = saved;
        limits.m_totalMs = totalMs;
        Transport::SetTransportLimits(limits);
        std::vector<std::string> states = RunFromStartAgent(code);
        Transport::SetTransportLimits(saved);
        return states;
    }
    // The log and the Agent's requests, for a failure's message.
    std::string Dump() {
        std::string text;
        for (const std::string& line : m_log.Lines()) text += line + "\n";
        const std::string requests = AgentFolder() + "/Agent.requests.log";
        if (fs::exists(requests)) text += testkit::ReadFile(requests);
        return text;
    }
    // The client's starts as it recorded them, one JSON array of arguments a line.
    std::string ClientStarts(size_t lines) {
        const std::string log = ClientFolder() + "/Lumenhall.starts.log";
        std::string text;
        for (int i = 0; i < 3000; ++i) {
            text = fs::exists(log) ? testkit::ReadFile(log) : "";
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
    // The client as an earlier run installed it, known to the Agent; extra goes into the Agent's settings.
    void Preinstall(const std::string& extra = "") {
        testkit::CommandResult run = testkit::Run(
            {VORN_CDN_INSTALL, "--build", m_cdn.Root() + "/builds/1.0.0.1", "--install", ClientFolder()});
        ASSERT_EQ(run.status, 0) << run.output;
        fs::permissions(ClientFolder() + "/Lumenhall.exe", fs::perms::owner_all);
        AgentSettings(R"(, "games": {"lumenhall": {"playable": true, "install_dir": ")" + ClientFolder() +
                      R"(", "build": ")" + m_build.at("build_config") +
                      R"(", "update_method": "client update", "current_version": "1.0.0.1", )" +
                      R"("local_version": "1.0.0.1", "binary_launch_path": "Lumenhall.exe", )" +
                      R"("launch_arguments": ["--from-agent"]}})" + extra);
    }
    // Whether a line beginning with start was logged.
    bool Logged(const std::string& start) const {
        for (const std::string& line : m_log.Lines())
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }
    // Once a line beginning with line was logged, the Agent's canned replies become replies (a JSON object;
    // "null" takes them out), in the order asked.
    void RepliesAfter(const std::string& line, const std::string& replies) {
        m_replySteps.push_back({line, replies});
    }
    // Starts the thread that changes the replies as RepliesAfter asked.
    void ChangeReplies() {
        if (m_replySteps.empty()) return;
        m_threads.emplace_back([this] {
            for (const auto& [line, replies] : m_replySteps) {
                for (int i = 0; i < 6000 && !Logged(line); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                testkit::CommandResult run =
                    testkit::Run({testkit::Python(), "-c",
                                  "import json, os, sys\n"
                                  "p, r = sys.argv[1], json.loads(sys.argv[2])\n"
                                  "s = json.load(open(p))\n"
                                  "s.pop('replies', None) if r is None else s.update(replies=r)\n"
                                  "open(p + '.new', 'w').write(json.dumps(s))\n"
                                  "os.replace(p + '.new', p)\n",
                                  AgentFolder() + "/Agent.state.json", replies});
                EXPECT_EQ(run.status, 0) << run.output;
            }
        });
    }
    // The user presses install once the install screen was asked for.
    void PressInstallWhenShown() {
        m_threads.emplace_back([this] {
            for (int i = 0; i < 6000 && m_controller.Screens().empty() && !m_controller.quit; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m_states->FinishInstallConfiguration();
        });
    }

    testkit::ScopedCodeSigningPolicy m_policy{VORN_CLIENT_SIGNING_CA};
    basetest::LogCapture m_log;
    testkit::TempDir m_root;
    testkit::Cdn m_cdn;
    std::map<std::string, std::string> m_build;
    std::string m_buildUrl;
    std::shared_ptr<FakeLocator> m_locator = std::make_shared<FakeLocator>();
    FakeController m_controller;
    std::unique_ptr<Bootstrapper::InstallerCommandLine> m_commandLine;
    std::shared_ptr<Bootstrapper::AgentClientStates> m_states;
    std::unique_ptr<Bootstrap> m_bootstrap;
    std::vector<std::thread> m_threads;
    std::vector<std::pair<std::string, std::string>> m_replySteps;  // set before the run starts
};

// As the demo runs it: root that nobody elevated, so the program starts the signed client itself.
TEST_F(StandInRunTest, LauncherInstallsTheClientThroughTheDialogueAndLaunchesIt) {
    testkit::ScopedEnv env;
    env.Set("SUDO_UID", nullptr);
    env.Set("PKEXEC_UID", nullptr);
    AgentSettings("");
    MakeBootstrap({"--mode=launcher"});
    PressInstallWhenShown();
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                                        "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT",
                                        "STATE_LAUNCH_CLIENT", "STATE_EXITING"}));
    EXPECT_EQ(code, 0u) << Dump();
    EXPECT_EQ(testkit::ReadFile(ClientFolder() + "/data/client.dat"), "client data\n");
    EXPECT_EQ(ClientStarts(1), "[\"--game=qel_enus\", \"--gamepath=" + m_root.Path() +
                                   "\", \"--setlanguage=enUS\", \"--from-agent\"]\n");
    size_t direct = 0;
    for (const std::string& line : m_log.Lines()) {
        EXPECT_EQ(line.rfind("Could not launch ", 0), std::string::npos) << line;
        direct += line.rfind("Launched " + ClientFolder() + "/Lumenhall.exe with args:", 0) == 0;
    }
    EXPECT_EQ(direct, 1u) << Dump();
}

// Setup mode: the Agent updates itself, the installed client is updated through an impediment of the
// Agent, and the client is started to install the game.
TEST_F(StandInRunTest, SetupUpdatesTheInstalledClientThroughAnImpedimentAndStartsTheInstall) {
    Preinstall(R"(, "replies": {"GET /operation/1": {"status": 200, "body": )"
               R"({"state": 1002, "progress": 0.5, "error": 805}}})");
    MakeBootstrap({"--mode=setup"});
    // The Agent reports the impediment, then clears it, then finishes the update.
    RepliesAfter(
        "Impediment received, but not handled: QMRVRNAGT00000325",
        R"({"GET /operation/1": {"status": 200, "body": {"state": 1002, "progress": 0.7, "error": 0}}})");
    RepliesAfter("Agent update impedimente resolved in ", "null");
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}))
        << Dump();
    EXPECT_EQ(code, 0u);
    size_t impediments = 0, resolved = 0;
    for (const std::string& line : m_log.Lines()) {
        impediments += line.rfind("Impediment received, but not handled: ", 0) == 0;
        resolved += line.rfind("Agent update impedimente resolved in ", 0) == 0 && line.size() > 8 &&
                    line.compare(line.size() - 8, 8, " seconds") == 0;
    }
    EXPECT_EQ(impediments, 1u);
    EXPECT_EQ(resolved, 1u) << Dump();
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_UPDATEAGENT"));
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_UPDATECLIENT"));
    EXPECT_EQ(ClientStarts(1),
              "[\"--detected-country=DE\", \"--detected-region=EU\", \"--game=qel_enus\", "
              "\"--install\", \"--installlocale=enUS\", \"--torrentinstall\", "
              "\"--from-agent\"]\n");
}

// The Agent answers the install's start only after the transport's time-out: the request is not sent again
// on either transport (the Agent may be installing already), the Agent is asked what it runs for the
// client, and since it lists no install the run ends on the error screen rather than waiting for ever.
TEST_F(StandInRunTest, AnInstallStartAnsweredTooLateIsSentOnceAndEndsTheRun) {
    AgentSettings(R"(, "http_delay": {"POST /install": 3})");
    MakeBootstrap({"--mode=launcher"});
    uint32_t code = 0;
    const std::vector<std::string> states = RunWithExchangeTime(1000, &code);
    EXPECT_EQ(states,
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                                        "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT"}))
        << Dump();
    EXPECT_EQ(code, 100000u + 2300u) << Dump();
    EXPECT_TRUE(Logged("Agent request POST /install was sent but not answered"));
    const std::string requests = testkit::ReadFile(AgentFolder() + "/Agent.requests.log");
    size_t posts = 0;
    for (size_t at = requests.find("\"path\": \"/install\""); at != std::string::npos;
         at = requests.find("\"path\": \"/install\"", at + 1))
        ++posts;
    EXPECT_EQ(posts, 1u) << requests;
    EXPECT_NE(requests.find("\"path\": \"/game/lumenhall\""), std::string::npos);  // asked what it runs
}

// The Agent installs the client while its answer to the form is lost (it comes only after the transport's
// time-out). Asked what it runs for the client, it lists nothing and reports the client installed at its
// current version: the install is done, as after a completed one, and the client is launched.
TEST_F(StandInRunTest, AnInstallThatFinishedWhileItsAnswerWasLostIsASuccess) {
    testkit::ScopedEnv env;
    env.Set("SUDO_UID", nullptr);
    env.Set("PKEXEC_UID", nullptr);
    // The Agent's second operation, after the registration asked for first.
    AgentSettings(R"(, "http_delay": {"POST /operation/2": 6}, "install_inline": true, "forget_done": true)");
    MakeBootstrap({"--mode=launcher", "--installpath=" + ClientFolder()});
    uint32_t code = 0;
    const std::vector<std::string> states = RunWithExchangeTime(2000, &code);
    EXPECT_EQ(states,
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                                        "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT",
                                        "STATE_LAUNCH_CLIENT", "STATE_EXITING"}))
        << Dump();
    EXPECT_EQ(code, 0u) << Dump();
    EXPECT_TRUE(Logged("Agent request POST /operation/2 was sent but not answered")) << Dump();
    const std::string requests = testkit::ReadFile(AgentFolder() + "/Agent.requests.log");
    EXPECT_NE(requests.find("\"path\": \"/game/lumenhall\""), std::string::npos);  // asked what it runs
    EXPECT_EQ(testkit::ReadFile(ClientFolder() + "/data/client.dat"), "client data\n");
    EXPECT_NE(ClientStarts(1).find("\"--game=qel_enus\""), std::string::npos) << Dump();
}

// An Agent error that is no impediment fails the client's update; the client as it is is launched.
TEST_F(StandInRunTest, AnAgentErrorDuringTheUpdateRaisesAndTheClientIsLaunchedAsItIs) {
    Preinstall(R"(, "replies": {"GET /operation/1": {"status": 200, "body": )"
               R"({"state": 1002, "progress": 0.5, "error": 811}}})");
    MakeBootstrap({"--mode=launcher", "--forceupdate"});
    m_bootstrap->m_updateClientWhenCurrent = true;
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}))
        << Dump();
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(m_log.Has("Fatal error occurred while updating: 811"));
    bool raised = false;
    for (const std::string& line : m_log.Lines())
        raised |=
            line.rfind(
                "Handling exception in state STATE_UPDATE_CLIENT: AgentException(code=QMRVRNAGT0000032B",
                0) == 0;
    EXPECT_TRUE(raised);
    EXPECT_EQ(ClientStarts(1),
              "[\"--game=qel_enus\", \"--gamepath=" + m_root.Path() + "\", \"--from-agent\"]\n");
}

// A client file changed after the Agent installed it is started by no one: not by the program, and the
// Agent, which would start that same file, is not asked. The launch's failure has the client updated,
// which puts the signed file back, and the client then starts.
TEST_F(StandInRunTest, AClientThatFailsItsCheckIsRepairedNotLaunchedByTheAgent) {
    Preinstall();
    fs::remove(ClientFolder() + "/Lumenhall.exe");
    fs::copy_file(VORN_CLIENT_STAND_IN, ClientFolder() + "/Lumenhall.exe");
    testkit::WriteFile(ClientFolder() + "/Lumenhall.exe",
                       testkit::ReadFile(ClientFolder() + "/Lumenhall.exe") + "tampered");
    fs::permissions(ClientFolder() + "/Lumenhall.exe", fs::perms::owner_all);
    MakeBootstrap({"--mode=launcher"});
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_UPDATE_CLIENT",
                                        "STATE_LAUNCH_CLIENT", "STATE_EXITING"}))
        << Dump();
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(Logged("Quillmar code signature check failed on '" + ClientFolder() + "/Lumenhall.exe'"));
    EXPECT_FALSE(Logged("Agent launching client"));
    EXPECT_EQ(testkit::ReadFile(AgentFolder() + "/Agent.requests.log").find("/gamesession"),
              std::string::npos);
    EXPECT_EQ(testkit::ReadFile(ClientFolder() + "/Lumenhall.exe"), testkit::ReadFile(VORN_CLIENT_STAND_IN));
    EXPECT_EQ(ClientStarts(1),
              "[\"--game=qel_enus\", \"--gamepath=" + m_root.Path() + "\", \"--from-agent\"]\n");
}

}  // namespace
}  // namespace agent_manager_test
