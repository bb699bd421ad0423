/*
 * Checks how the bootstrap's Agent steps choose the next state, what they ask of the Agent and how
 * they take its callbacks, with a FakeClient in the Agent's place. The state tests call one step
 * directly, or run the main loop from STATE_START_AGENT and compare the states it logged. The
 * fake's reactions, keyed by call name, play the Agent's side, mostly through Later so that the
 * answer comes outside the call that caused it. They must be set before the step that needs them.
 * The concurrency tests skip the states and drive AgentManager itself while callbacks and setters
 * run against it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AgentClientStates.h"
#include "Bootstrap.h"
#include "GuiController.h"
#include "Settings.h"
#include "SystemQueries.h"
#include "agent_manager_fakes.h"

namespace agent_manager_test {
namespace {

using Bootstrapper::Bootstrap;

// The Agent and client states of a bootstrap object over a FakeClient.
class AgentStatesTest : public AgentManagerTest {
protected:
    // IsCindralTool belongs to the program's shared settings, not to the fixture, so it gets back
    // the value read when the fixture was constructed. Otherwise the tool cases of
    // TheFolderToRegister would change the tests that run after them.
    void TearDown() override {
        AgentManagerTest::TearDown();
        m_bootstrap.reset();
        Bootstrapper::GetSettings().IsCindralTool = m_cindralTool;
    }

    // Builds a fresh command line, states and bootstrap object, so a test can call it once per
    // case. Values that a case puts in m_locator or m_userId are set before this call. Callbacks
    // still pending from the previous case use m_states and the client, hence the join before
    // anything is replaced.
    Bootstrap& MakeBootstrap(std::vector<std::string> args) {
        JoinThreads();
        m_commandLine = std::make_unique<Bootstrapper::InstallerCommandLine>();
        m_commandLine->ParseCommandLine(args);
        m_states = std::make_shared<Bootstrapper::AgentClientStates>(m_locator, *m_commandLine, Services());
        // Reads m_sid at the time of the call, so the comparison with the Agent's user does not
        // depend on the account that runs the tests.
        m_states->m_currentUserSid = [this] { return m_sid; };
        Bootstrapper::BootstrapServices services;
        services.commandLine = m_commandLine.get();
        services.locator = m_locator;
        services.analytics = std::make_shared<QuietAnalytics>();
        services.agentStates = m_states;
        services.system = std::make_shared<QuietSystem>();
        // Destroys the old object before the new one is constructed; the assignment alone would
        // construct the new one while the old one still existed.
        m_bootstrap.reset();
        m_bootstrap = std::make_unique<Bootstrap>(&m_controller, services);
        m_bootstrap->m_sessionHash = "12345";
        return *m_bootstrap;
    }
    // A bootstrap object whose Agent has started.
    Bootstrap& Started(std::vector<std::string> args) {
        Bootstrap& bootstrap = MakeBootstrap(std::move(args));
        m_states->StartAgent(bootstrap);
        return bootstrap;
    }
    // Runs the main loop from STATE_START_AGENT; the states it entered, and the code of what ended it.
    std::vector<std::string> RunFromStartAgent(uint32_t* code) {
        // Started has already run StartAgent once, and StatesOf reads the whole log, so earlier
        // lines must go for the result to hold this run alone.
        m_log.Clear();
        m_bootstrap->m_nextState = Bootstrap::STATE_START_AGENT;
        *code = 0;
        // A code of 0 means that the loop returned by itself. Only an exception that the main loop
        // lets out arrives here; one that it handles by moving to another state leaves the code at
        // 0.
        try {
            m_bootstrap->RunMainLoop();
        } catch (const Bootstrapper::BootstrapperException& e) {
            *code = e.m_code;
        }
        return StatesOf(m_log);
    }
    // Scripts an Agent with which each step succeeds. A test that wants another outcome replaces
    // single reactions after this call, since calling it again would overwrite them. The callbacks
    // hold the client by reference, so it has to outlive them.
    void AgentAnswers(FakeClient& client) {
        // The Agent's own update is reported complete under its own product name; the client's
        // install and update are reported under "lumenhall".
        client.reactions["UpdateAgent"] = [this, &client] {
            Later([&client] {
                client.Raise(
                    [](Agent::AgentListener* l) { l->OnInstallComplete("quillmar_update_agent", false); });
            });
        };
        client.reactions["InstallGame"] = [this, &client] {
            Later([&client] {
                client.Raise([](Agent::AgentListener* l) { l->OnInstallComplete("lumenhall", false); });
            });
        };
        // A registration has no completion callback here: the register operation being reported as
        // not running is what tells the waiting step that it is over.
        client.reactions["RegisterGameWithInstructions"] = [this, &client] {
            Later([&client] {
                client.Raise([](Agent::AgentListener* l) {
                    l->OnOperationStatus("lumenhall", Agent::AGENT_OP_REGISTER,
                                         Agent::OPERATION_STATUS_NOT_RUNNING);
                });
            });
        };
        // Opens the install dialogue with an empty form. The requests that follow arrive in
        // onSend, which carries the dialogue on to its end. The context pointer is read now, so
        // the later callback does not depend on what client.context holds by then.
        client.reactions["RegisterInstallContext"] = [this, &client] {
            Agent::InstallContext* context = client.context;
            Later([context] { context->OnInstallForm(Agent::MakeScoped<Agent::InstallForm>()); });
        };
        // A request that is not finalized stands for an open install screen, and the first one
        // makes the user press install. exchange returns the old value, so further ones press
        // nothing. The flag is not reset between the cases of a test: after one press, later cases
        // must reach a finalized request without it.
        client.onSend = [this, &client](const SentRequest& sent) {
            if (!sent.finalized) {
                if (!m_pressed.exchange(true)) Later([this] { m_states->FinishInstallConfiguration(); });
                return;
            }
            // A finalized request ends the dialogue: the context hears of the acceptance first,
            // then the listeners hear that the client is installed.
            Agent::InstallContext* context = client.context;
            Later([context, &client] {
                context->OnInstallAccepted();
                client.Raise([](Agent::AgentListener* l) { l->OnClientInstallComplete("lumenhall", "1"); });
            });
        };
        // Answered inside the call and not through Later, so the game session may be reported
        // running before LaunchGame has returned.
        client.reactions["LaunchGame"] = [&client] {
            client.Raise([](Agent::AgentListener* l) {
                l->OnOperationStatus("lumenhall", Agent::AGENT_OP_GAMESESSION,
                                     Agent::OPERATION_STATUS_RUNNING);
            });
        };
    }

    std::shared_ptr<Bootstrapper::AgentClientStates> m_states;
    std::unique_ptr<Bootstrap> m_bootstrap;
    std::string m_sid = "S-1-22-1-1000";
    std::atomic<bool> m_pressed{false};
    bool m_cindralTool = Bootstrapper::GetSettings().IsCindralTool;
};

// A known user other than the current one ends the run: with code 10 normally, without an
// exception when igr is set. An empty user id counts as unknown and lets the run go on.
TEST_F(AgentStatesTest, TheAgentMustRunAsTheCurrentUser) {
    const struct {
        const char* userId;
        bool igr;
        int32_t next;
        uint32_t thrown;
    } cases[] = {
        {"S-1-22-1-1000", false, Bootstrap::STATE_UPDATE_AGENT, 0},
        {"S-1-22-1-0", false, Bootstrap::STATE_EXITING, 10},
        {"S-1-22-1-0", true, Bootstrap::STATE_EXITING, 0},
        {"", false, Bootstrap::STATE_UPDATE_AGENT, 0},  // whatever the current user is
        {"", true, Bootstrap::STATE_UPDATE_AGENT, 0},
    };
    for (const auto& c : cases) {
        m_userId = c.userId;
        m_locator->igr = c.igr;
        Bootstrap& bootstrap = MakeBootstrap({"--mode=launcher"});
        m_states->StartAgent(bootstrap);
        // StartAgent accepts an Agent of any of these users; the comparison is left to CheckAgent.
        EXPECT_EQ(int32_t(bootstrap.m_nextState), Bootstrap::STATE_CHECK_AGENT);
        uint32_t thrown = 0;
        try {
            // The next state is checked after a throw as well: in the second case CheckAgent has
            // chosen STATE_EXITING by the time code 10 is raised.
            m_states->CheckAgent(bootstrap);
        } catch (const Bootstrapper::BootstrapperException& e) {
            thrown = e.m_code;
        }
        EXPECT_EQ(thrown, c.thrown) << c.userId << " " << c.igr;
        EXPECT_EQ(int32_t(bootstrap.m_nextState), c.next) << c.userId << " " << c.igr;
    }
    EXPECT_TRUE(m_log.Has(
        "Agent is running as another user. We can't safely perform work with agent. Shutting down..."));
}

// An installed client is launched in launcher mode and updated first in setup mode. A missing one
// is registered once; m_registrationTried then sends the next check to the install, which keeps
// the two check states from following each other for ever.
TEST_F(AgentStatesTest, TheClientsStateChoosesTheNextState) {
    const struct {
        const char* mode;
        bool installed, registrationTried;
        int32_t next;
    } cases[] = {
        {"--mode=launcher", true, false, Bootstrap::STATE_LAUNCH_CLIENT},
        {"--mode=setup", true, false, Bootstrap::STATE_UPDATE_CLIENT},
        {"--mode=launcher", false, false, Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT},
        {"--mode=setup", false, true, Bootstrap::STATE_INSTALL_CLIENT},
    };
    for (const auto& c : cases) {
        Bootstrap& bootstrap = Started({c.mode});
        m_client->ChangeData([&](Agent::ServerData& data) { data.installed = c.installed; });
        bootstrap.m_registrationTried = c.registrationTried;
        m_states->CheckClient(bootstrap);
        EXPECT_EQ(int32_t(bootstrap.m_nextState), c.next) << c.mode << " " << c.installed;
    }
}

// A client on branch "ptr" is put back to the empty branch only when --installpath was given; a
// plain launcher run updates it on the branch it has.
TEST_F(AgentStatesTest, TheBranchIsResetOnlyForAnInstallPath) {
    for (bool installPath : {true, false}) {
        Bootstrap& bootstrap = Started(installPath ? std::vector<std::string>{"--installpath=/opt/L"}
                                                   : std::vector<std::string>{"--mode=launcher"});
        AgentAnswers(*m_client);
        m_client->ChangeData([&](Agent::ServerData& data) { data.branch = "ptr"; });
        m_states->UpdateClient(bootstrap);
        const std::vector<std::string> calls = m_client->Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetBranch lumenhall ''"), installPath ? 1 : 0);
        // As the last call recorded, the install comes after any branch reset, so the update
        // already runs on the new branch.
        EXPECT_EQ(calls.back(), "InstallGame lumenhall exclusive");
        EXPECT_TRUE(bootstrap.m_clientUpdateDone);
        EXPECT_EQ(int32_t(bootstrap.m_nextState), Bootstrap::STATE_LAUNCH_CLIENT);
        // With m_clientUpdateDone set, a second update must return without a call to the client,
        // which the unchanged number of calls shows.
        m_states->UpdateClient(bootstrap);
        EXPECT_EQ(m_client->Calls().size(), calls.size());
        EXPECT_TRUE(m_log.Has("Already updated client. Skipping update"));
    }
    EXPECT_TRUE(m_log.Has("Beta branch detected on client, setting to retail branch"));
}

// In launcher mode igr takes --clientdir, or its default folder when that is absent or refused, as
// "../x" is. The tool takes the process folder, or the game's folder when that is empty. Otherwise
// the Agent gets instructions instead of a folder, and setup mode does so even with both flags
// set.
TEST_F(AgentStatesTest, TheFolderToRegister) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool igr, cindral;
        std::string processDirectory, expected;
    } cases[] = {
        {"IGR, client folder",
         {"--mode=launcher", "--clientdir=/igr/L"},
         true,
         false,
         "",
         "RegisterGame /igr/L"},
        {"IGR", {"--mode=launcher"}, true, false, "", "RegisterGame /data/Lumenhall/Lumenhall"},
        {"IGR, refused folder",
         {"--mode=launcher", "--clientdir=../x"},
         true,
         false,
         "",
         "RegisterGame /data/Lumenhall/Lumenhall"},
        {"tool, process folder", {"--mode=launcher"}, false, true, "/proc/dir", "RegisterGame /proc/dir"},
        {"tool", {"--mode=launcher"}, false, true, "", "RegisterGame /games/qel"},
        {"launcher", {"--mode=launcher"}, false, false, "", "RegisterGameWithInstructions"},
        {"setup, IGR", {"--mode=setup"}, true, true, "", "RegisterGameWithInstructions"},
    };
    for (const auto& c : cases) {
        m_locator->igr = c.igr;
        m_locator->processDirectory = c.processDirectory;
        Bootstrapper::GetSettings().IsCindralTool = c.cindral;
        Bootstrap& bootstrap = Started(c.args);
        AgentAnswers(*m_client);
        m_client->reactions["RegisterGame"] = m_client->reactions["RegisterGameWithInstructions"];
        m_states->CheckUnregisteredClient(bootstrap);
        const std::string call = m_client->Calls().back();
        // The trailing space keeps "RegisterGameWithInstructions" out of this branch. The prefix
        // is 13 characters long, so "RegisterGame /igr/L" leaves "/igr/L" to look for in the
        // recorded JSON.
        if (c.expected.rfind("RegisterGame ", 0) == 0) {
            const std::string dir = c.expected.substr(13);
            EXPECT_NE(call.find("\"install_dir\" : \"" + dir + "\""), std::string::npos)
                << c.name << ": " << call;
        } else {
            EXPECT_EQ(call,
                      "RegisterGameWithInstructions http://eu.patch.test:1119/patch Oxa '' '' '' lumenhall")
                << c.name;
        }
        EXPECT_TRUE(bootstrap.m_registrationTried) << c.name;
        EXPECT_EQ(int32_t(bootstrap.m_nextState), Bootstrap::STATE_CHECK_CLIENT) << c.name;
    }
}

// igr overrides --installpath with its own folder and asks for all shortcuts. The archive path is
// set in all three cases, so the install type of 1 comes from archiveHasPlatform and not from the
// path.
TEST_F(AgentStatesTest, InstallClientTakesItsValuesFromTheLocatorAndTheCommandLine) {
    const struct {
        const char* name;
        bool igr, archive;
        std::vector<std::string> args;
        std::string gameDir, shortcut;
        int32_t installType;
    } cases[] = {
        {"IGR", true, false, {"--mode=setup", "--installpath=/opt/x"}, "/data/Lumenhall/Lumenhall", "all", 0},
        {"install path", false, false, {"--mode=setup", "--installpath=/opt/x"}, "/opt/x", "none", 0},
        {"archive", false, true, {"--mode=setup", "--installpath=/opt/x"}, "/opt/x", "none", 1},
    };
    for (const auto& c : cases) {
        m_locator->igr = c.igr;
        m_locator->archiveHasPlatform = c.archive;
        m_locator->archivePath = "/media/SetupWin.grv";
        Bootstrap& bootstrap = Started(c.args);
        AgentAnswers(*m_client);
        m_states->InstallClient(bootstrap);
        EXPECT_EQ(int32_t(bootstrap.m_nextState), Bootstrap::STATE_UPDATE_CLIENT) << c.name;
        const std::vector<SentRequest> sent = m_client->Sent();
        ASSERT_FALSE(sent.empty()) << c.name;
        // The first request is the one compared, so these values must be in place before any later
        // answer of the screen or the Agent could change them.
        EXPECT_EQ(sent[0].gameDir, c.gameDir) << c.name;
        EXPECT_EQ(sent[0].shortcut, c.shortcut) << c.name;
        EXPECT_EQ(sent[0].installType, c.installType) << c.name;
        EXPECT_EQ(sent[0].languages, std::vector<std::string>{"enUS"}) << c.name;
        Agent::InstallContext* context = m_client->context;
        EXPECT_EQ(context->GetRegionHint(), "eu") << c.name;
        EXPECT_EQ(context->GetInstructionsProduct(), "Oxa") << c.name;
        EXPECT_EQ(context->GetInstructionsPatchUrl(), "http://eu.patch.test:1119/patch") << c.name;
        // The next case changes the locator before MakeBootstrap joins, so callbacks still under
        // way have to end here.
        JoinThreads();
    }
}

// Registration leaves the client uninstalled, so STATE_CHECK_CLIENT comes up twice and the second
// check goes on to the install. The main loop starts the Agent again after Started did, and the
// reactions set in between must still hold.
TEST_F(AgentStatesTest, AnUnknownClientIsRegisteredInstalledUpdatedAndLaunched) {
    Started({"--mode=launcher"});
    AgentAnswers(*m_client);
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                                        "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT",
                                        "STATE_LAUNCH_CLIENT", "STATE_EXITING"}));
    EXPECT_EQ(code, 0u);
    // An install does not count as an update: STATE_UPDATE_CLIENT after it must do its work and
    // not skip it.
    EXPECT_FALSE(m_log.Has("Already updated client. Skipping update"));
    EXPECT_TRUE(m_log.Has("Agent launching client to launch qel_enus"));
    EXPECT_TRUE(m_log.Has("Lumenhall launched successfully."));
    EXPECT_EQ(m_controller.postedUiState, Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS);
    const std::vector<int32_t> zones = m_controller.Zones();
    EXPECT_EQ(zones.back(), Bootstrapper::ZONE_DONE);
}

TEST_F(AgentStatesTest, SetupUpdatesTheAgentAndTheClientThenHasTheGameInstalled) {
    Started({"--mode=setup"});
    AgentAnswers(*m_client);
    // An installed client keeps registration and install out of the run.
    m_client->ChangeData([&](Agent::ServerData& data) { data.installed = true; });
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_UPDATEAGENT"));
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_UPDATECLIENT"));
    EXPECT_TRUE(m_log.Has("Asking Agent to launch client to install qel_enus"));
    const std::vector<std::string> calls = m_client->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetOptInFeedback 1"), calls.end());
}

TEST_F(AgentStatesTest, AnAgentErrorWhileUpdatingTheClientLeadsToTheLaunch) {
    Started({"--mode=setup"});
    AgentAnswers(*m_client);
    m_client->ChangeData([&](Agent::ServerData& data) { data.installed = true; });
    // Replaces the reaction that reports completion, so error 811 is all that can end the update.
    // The main loop handles the resulting exception and goes on to the launch, which is why the
    // code stays 0.
    m_client->reactions["InstallGame"] = [this] { m_client->RaiseError("lumenhall", 811); };
    uint32_t code = 0;
    EXPECT_EQ(RunFromStartAgent(&code),
              (std::vector<std::string>{"STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(m_log.Has("Fatal error occurred while updating: 811"));
}

// --- Concurrency ----------------------------------------------------------------------------------------

class AgentManagerConcurrencyTest : public AgentManagerTest {
protected:
    std::atomic<bool> m_accepted{false};
};

// Four threads raise progress, state and game data while the update waits. Thread 0 also keeps
// raising error 805 and thread 1 keeps clearing it, in no fixed order; the update must neither
// fail on it nor miss its completion.
TEST_F(AgentManagerConcurrencyTest, CallbacksOfManyThreadsWhileProgressIsTracked) {
    Bootstrapper::AgentManager& manager = Make();
    std::atomic<bool> stop{false};
    for (int t = 0; t < 4; ++t) {
        Later([this, t, &stop] {
            auto info = Agent::MakeScoped<Agent::InstallProgressInfo>();
            info->progress = 0.1 * t;
            for (int i = 0; i < 300 && !stop; ++i) {
                m_client->Raise([&](Agent::AgentListener* l) {
                    l->OnInstallProgress("lumenhall", info);
                    l->OnProductState("lumenhall", 1002);
                    l->OnGameData("lumenhall", {});
                });
                if (t == 0) m_client->RaiseError("lumenhall", 805);
                if (t == 1)
                    m_client->Raise([](Agent::AgentListener* l) { l->OnErrorCleared("lumenhall", 805); });
            }
        });
    }
    // Completion comes after a head start of 20 ms, so that it can fall among the other callbacks.
    Later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_client->Raise([](Agent::AgentListener* l) { l->OnInstallComplete("lumenhall", false); });
    });
    try {
        manager.UpdateClient(&m_controller);
    } catch (const Bootstrapper::BootstrapperException& e) {
        // Records the failure without leaving the test, so the threads are still told to stop.
        ADD_FAILURE() << e.m_code << " " << e.m_agentCode;
    }
    stop = true;
    // Callbacks that arrive after the completion must not take the flag back.
    EXPECT_TRUE(manager.m_clientState.Get().m_installComplete);
}

// One thread delivers 200 forms, each with another dirname, while a second changes the location
// and the shortcuts 200 times. Both touch the request that InstallClient is sending.
TEST_F(AgentManagerConcurrencyTest, TheInstallScreenAndTheAgentChangeTheRequestWhileItIsSent) {
    m_prepare = [this](FakeClient& client) {
        client.reactions["RegisterInstallContext"] = [this, &client] {
            Agent::InstallContext* context = client.context;
            Later([context] {
                for (int i = 0; i < 200; ++i) {
                    auto form = Agent::MakeScoped<Agent::InstallForm>();
                    form->game_dir.default_dir = "/g";
                    form->game_dir.dirname = std::to_string(i);
                    context->OnInstallForm(form);
                    (void)context->GetInstallType();
                }
            });
            Later([this] {
                for (int i = 0; i < 200; ++i) {
                    m_manager->SetInstallLocation("/screen/" + std::to_string(i));
                    m_manager->SetShortcuts(i % 2 == 0);
                    (void)m_manager->HasInstallContext();
                }
                // Pressed only after the last change, so requests sent up to then are not
                // finalized and get no answer from onSend.
                m_manager->FinishInstallConfiguration();
            });
        };
        client.onSend = [this, &client](const SentRequest& sent) {
            // The finalized test comes first, so an unfinished request leaves m_accepted alone. If
            // several finalized requests are sent, only the first is accepted, and completion is
            // raised once.
            if (!sent.finalized || m_accepted.exchange(true)) return;
            Agent::InstallContext* context = client.context;
            Later([context, &client] {
                context->OnInstallAccepted();
                client.Raise([](Agent::AgentListener* l) { l->OnClientInstallComplete("lumenhall", "1"); });
            });
        };
    };
    Bootstrapper::AgentManager& manager = Make();
    manager.InstallClient(&m_controller, "u", "Oxa", "enUS", "eu", true, "", "");
    EXPECT_TRUE(m_accepted);
    EXPECT_EQ(manager.InstallMode(), 2);
}

}  // namespace
}  // namespace agent_manager_test
