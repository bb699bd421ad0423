/*
 * Drives a real manager through the fixture's fakes and checks what it makes of the Agent's
 * answers. A test sets up data and reactions, starts the manager with Make, then calls it or
 * raises listener events. Answers arrive either inside the recorded call or from a thread started
 * with Later, which covers both a result that is there at once and one that must be waited for.
 * Results are read from the manager's two request states, one for the Agent's update and one for
 * the client, and from exceptions, the recorded calls and the log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "GuiController.h"
#include "agent_manager_fakes.h"

namespace agent_manager_test {
namespace {

using Bootstrapper::AgentManager;
using RequestFields = AgentManager::RequestState::Fields;

// The code of the exception f throws (an Agent's code as 100000 + code), 0 when none.
template <typename F>
uint32_t Thrown(F f) {
    try {
        f();
    } catch (const Bootstrapper::BootstrapperException& e) {
        // Code 1000 marks an exception that carries an Agent's code. The offset keeps the two
        // kinds apart: an Agent's 3 becomes 100003, while the program's own 94 stays 94.
        // Exceptions of another type pass through and fail the test.
        return e.m_code == 1000 ? 100000 + e.m_agentCode : e.m_code;
    }
    return 0;
}

// Targets are matched without regard to case. "agent" concerns both states, since neither the
// update nor the client can go on without it; the other known names reach one state each, and
// unknown targets reach none.
TEST_F(AgentManagerTest, ErrorsReachTheRequestStatesOfTheirTarget) {
    const struct {
        const char* target;
        bool agent, client;
    } cases[] = {
        {"agent", true, true},        {"AGENT", true, true},      {"Quillmar_Update_Agent", true, false},
        {"lumenhall", false, true},   {"LumenHall", false, true}, {"wow", false, false},
        {"__system__", false, false},
    };
    AgentManager& manager = Make();
    for (const auto& c : cases) {
        manager.m_agentUpdateState.Reset();
        manager.m_clientState.Reset();
        // Takes any signal left from the start or the case before. Otherwise the event checks
        // below could succeed on an old signal, even for a target that should reach no state.
        while (manager.m_agentUpdateState.m_event.Wait(0)) {
        }
        while (manager.m_clientState.m_event.Wait(0)) {
        }
        m_client->RaiseError(c.target, 2300);
        EXPECT_EQ(manager.m_agentUpdateState.Result(), c.agent ? 2300u : 0u) << c.target;
        EXPECT_EQ(manager.m_clientState.Result(), c.client ? 2300u : 0u) << c.target;
        // A result alone isn't enough: the event has to be signalled with it, as it is what wakes
        // a thread waiting on that state. A state that was passed over must not be woken.
        EXPECT_EQ(manager.m_agentUpdateState.m_event.Wait(0), c.agent) << c.target;
        EXPECT_EQ(manager.m_clientState.m_event.Wait(0), c.client) << c.target;
        if (c.client) {
            EXPECT_EQ(manager.m_clientState.Get().m_details.at("filename"), "x");
        }
        EXPECT_TRUE(m_log.Has(std::string("Error reported by agent: target=") + c.target +
                              " code=2300 message=failed"));
    }
}

TEST_F(AgentManagerTest, ClearedErrorsStatusesProgressAndCompletion) {
    AgentManager& manager = Make();
    m_client->RaiseError("lumenhall", 2100);
    // An error is cleared only when both target and code fit. Here the target fits but 2101 isn't
    // the stored 2100, next the code fits but the target doesn't, and the third call matches in
    // both despite its capitals.
    m_client->Raise([](Agent::AgentListener* l) { l->OnErrorCleared("lumenhall", 2101); });
    EXPECT_EQ(manager.m_clientState.Result(), 2100u);
    m_client->Raise([](Agent::AgentListener* l) { l->OnErrorCleared("wow", 2100); });
    EXPECT_EQ(manager.m_clientState.Result(), 2100u);
    m_client->Raise([](Agent::AgentListener* l) { l->OnErrorCleared("LUMENHALL", 2100); });
    EXPECT_EQ(manager.m_clientState.Result(), 0u);

    // The two operation types end in opposite ways: a game session is done once it is running, a
    // registration once it is no longer running. The same statuses the other way round, an
    // install, or a foreign uid leave the flag alone.
    const struct {
        const char* uid;
        Agent::AgentOpType type;
        Agent::OperationStatus status;
        bool done;
    } statuses[] = {
        {"lumenhall", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_RUNNING, true},
        {"lumenhall", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_NOT_RUNNING, true},
        {"oxa_undetermined_", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_NOT_RUNNING, true},
        {"lumenhall", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_NOT_RUNNING, false},
        {"lumenhall", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_RUNNING, false},
        {"lumenhall", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_RUNNING, false},
        {"wow", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_RUNNING, false},
    };
    for (const auto& c : statuses) {
        // Without the reset, the flag set by an earlier case would still stand in the cases that
        // expect false.
        manager.m_clientState.Reset();
        m_client->Raise([&](Agent::AgentListener* l) { l->OnOperationStatus(c.uid, c.type, c.status); });
        EXPECT_EQ(manager.m_clientState.Get().m_operationDone, c.done)
            << c.uid << " " << c.type << " " << c.status;
    }

    // One info object is reused, so the 0.25 still found for the Agent after the change to 0.75
    // shows that the manager took the number and not the object. Both values are exact in binary,
    // which makes the plain comparison sound.
    auto info = Agent::MakeScoped<Agent::InstallProgressInfo>();
    info->progress = 0.25;
    m_client->Raise([&](Agent::AgentListener* l) { l->OnInstallProgress("quillmar_update_agent", info); });
    info->progress = 0.75;
    m_client->Raise([&](Agent::AgentListener* l) { l->OnInstallProgress("lumenhall", info); });
    m_client->Raise([&](Agent::AgentListener* l) { l->OnInstallProgress("wow", info); });
    EXPECT_EQ(manager.m_agentProgress.load(), 0.25);
    EXPECT_EQ(manager.m_clientProgress.load(), 0.75);

    manager.m_clientState.Reset();
    m_client->Raise([](Agent::AgentListener* l) { l->OnProductState("quillmar_update_agent", 1008); });
    // This completion belongs to the Agent's update, so the client's state has to stay incomplete
    // until its own event arrives below.
    m_client->Raise([](Agent::AgentListener* l) { l->OnInstallComplete("quillmar_update_agent", true); });
    EXPECT_EQ(manager.m_agentUpdateState.Get().m_productState, 1008u);
    EXPECT_TRUE(manager.m_agentUpdateState.Get().m_installComplete);
    EXPECT_FALSE(manager.m_clientState.Get().m_installComplete);
    m_client->Raise([](Agent::AgentListener* l) { l->OnClientInstallComplete("lumenhall", "1.2"); });
    EXPECT_TRUE(manager.m_clientState.Get().m_installComplete);
}

TEST_F(AgentManagerTest, StartAgentMakesTheClientOnceAndLearnsTheUser) {
    m_locator->processPath = "/games/qel/Qel.exe";
    m_locator->locale = "deDE";
    AgentManager& manager = Make();
    EXPECT_EQ(m_serverArgs.processPath, "/games/qel/Qel.exe");
    EXPECT_EQ(m_serverArgs.locale, "deDE");
    EXPECT_EQ(m_serverArgs.channel, "default");
    EXPECT_EQ(m_serverArgs.transport, 2);
    EXPECT_EQ(m_serverArgs.session, "session");
    EXPECT_EQ(manager.m_agentUserId, "S-1-22-1-1000");
    // Plants a leftover error that the second start has to clear.
    manager.m_agentUpdateState.SetResult(5, {});
    // A repeated start keeps the existing client, so the new transport and session don't lead to a
    // second one. It still initialises and asks for the session again, hence the doubled pair in
    // the recorded calls.
    manager.StartAgent(1, "other");
    EXPECT_EQ(m_clientsMade, 1);
    EXPECT_EQ(manager.m_agentUpdateState.Result(), 0u);
    EXPECT_EQ(m_client->Calls(),
              (std::vector<std::string>{"Initialize", "GetAgentSession", "Initialize", "GetAgentSession"}));

    // With no process path, the manager falls back to the setup program's own path. A new Make is
    // needed because the path is handed over only when a client is created.
    m_locator->processPath.clear();
    Make();
    EXPECT_EQ(m_serverArgs.processPath, "/games/qel/Lumenhall-Setup.exe");
}

TEST_F(AgentManagerTest, AnAgentThatCouldNotStartFailsTheStart) {
    m_userId = "";
    // The reaction has to be installed through m_prepare, because Make already starts the Agent
    // and would be too late to change afterwards. Capturing the client by reference is fine, as
    // the reaction is stored in that same client.
    m_prepare = [](FakeClient& client) {
        client.reactions["GetAgentSession"] = [&client] { client.RaiseError("agent", 3); };
    };
    // The user id is empty and the Agent reported 3 while being asked for its session, so the
    // start throws with the Agent's code: 100000 + 3.
    EXPECT_EQ(Thrown([&] { Make(); }), 100003u);
}

TEST_F(AgentManagerTest, ImpedimentsAreLoggedOnceAndTheirEndWithItsDuration) {
    AgentManager& manager = Make();
    AgentManager::RequestState& state = manager.m_agentUpdateState;
    auto impediments = [&] {
        size_t n = 0;
        for (const std::string& line : m_log.Lines()) n += line.rfind("Impediment received", 0) == 0;
        return n;
    };
    state.SetResult(805, {});
    for (int i = 0; i < 3; ++i) manager.CheckImpediment(state);
    EXPECT_EQ(impediments(), 1u);
    // The code is logged in hexadecimal: 805 is 0x325, and 806 further down is 0x326.
    EXPECT_TRUE(m_log.Has("Impediment received, but not handled: QMRVRNAGT00000325"));
    // The fake clock counts nanoseconds, so this is the 1.5 seconds that the closing line must
    // report.
    m_now += 1500000000;
    state.SetResult(0, {});
    manager.CheckImpediment(state);
    // The second check with no error finds nothing open any more, so the end of the impediment
    // must be logged just once.
    manager.CheckImpediment(state);
    EXPECT_TRUE(m_log.Has("Agent update impedimente resolved in 1.5 seconds"));
    size_t resolved = 0;
    for (const std::string& line : m_log.Lines()) resolved += line.find("resolved in") != std::string::npos;
    EXPECT_EQ(resolved, 1u);

    // Once resolved, the same code counts as new and is logged again, which makes two. The change
    // to 806 without a pause between makes the third.
    state.SetResult(805, {});
    manager.CheckImpediment(state);
    state.SetResult(806, {});
    manager.CheckImpediment(state);
    EXPECT_EQ(impediments(), 3u);
    EXPECT_TRUE(m_log.Has("Impediment received, but not handled: QMRVRNAGT00000326"));

    // These codes don't count as impediments to sit out. 799 and 811 lie below and above the
    // tolerated 805 and 806, and each makes CheckImpediment throw with the Agent's code, 811 as
    // 100811.
    for (uint32_t code : {811u, 799u, 2300u}) {
        state.SetResult(code, {{"file", "a"}});
        EXPECT_EQ(Thrown([&] { manager.CheckImpediment(state); }), 100000 + code);
    }
    EXPECT_TRUE(m_log.Has("Fatal error occurred while updating: 811"));
}

TEST_F(AgentManagerTest, UpdateAgentTracksZoneFourUntilComplete) {
    m_prepare = [this](FakeClient& client) {
        client.reactions["UpdateAgent"] = [this, &client] {
            // The answer comes from another thread, so UpdateAgent returns from the recorded call
            // first and has to wait for progress and completion.
            Later([&client] {
                auto info = Agent::MakeScoped<Agent::InstallProgressInfo>();
                info->progress = 0.5;
                client.Raise(
                    [&](Agent::AgentListener* l) { l->OnInstallProgress("quillmar_update_agent", info); });
                client.Raise(
                    [](Agent::AgentListener* l) { l->OnInstallComplete("quillmar_update_agent", false); });
            });
        };
    };
    AgentManager& manager = Make();
    manager.UpdateAgent(&m_controller);
    for (int32_t zone : m_controller.Zones()) EXPECT_EQ(zone, Bootstrapper::ZONE_UPDATEAGENT);
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_UPDATEAGENT"));
    const std::vector<std::string> calls = m_client->Calls();
    // Being last in the list shows that the opt-in is sent after the update request and not before
    // it.
    EXPECT_EQ(calls.back(), "SetOptInFeedback 1");
}

TEST_F(AgentManagerTest, EveryWaitEndsWhenTheUserQuits) {
    AgentManager& manager = Make();
    // No reaction is set and the data is marked as not received, so none of the calls below gets
    // an answer. With quit set, each has to return without throwing, and the installed query
    // answers false.
    m_client->ChangeData([&](Agent::ServerData& data) { data.received = false; });
    m_controller.quit = true;
    manager.UpdateAgent(&m_controller);
    manager.UpdateClient(&m_controller);
    EXPECT_FALSE(manager.IsClientInstalled(&m_controller));
    manager.RegisterClient(&m_controller, "/c");
    manager.RequestClientInstructions(&m_controller, "Oxa");
    manager.LaunchClientThroughAgent({});
    manager.InstallClient(&m_controller, "u", "Oxa", "enUS", "eu", false, "", "");
}

TEST_F(AgentManagerTest, ClientQueries) {
    AgentManager& manager = Make();
    m_client->ChangeData([&](Agent::ServerData& data) { data.installed = true; });
    // Each change builds on the one before, so after this both the installed flag and the branch
    // hold.
    m_client->ChangeData([&](Agent::ServerData& data) { data.branch = "ptr"; });
    EXPECT_TRUE(manager.IsClientInstalled(&m_controller));
    EXPECT_EQ(manager.GetClientBranch(), "ptr");
    EXPECT_FALSE(manager.IsClientUpdateRunning());
    EXPECT_FALSE(manager.IsClientLaunchRunning());

    m_client->RaiseError("lumenhall", 2200);
    m_client->ChangeData([&](Agent::ServerData& data) { data.received = false; });
    // An error from the Agent while the data is still outstanding is thrown and not turned into
    // "not installed": 2200 arrives as 102200.
    EXPECT_EQ(Thrown([&] { manager.IsClientInstalled(&m_controller); }), 102200u);

    // Without a resource there is nothing to ask, so the queries give false and an empty branch
    // and don't throw.
    m_client->hasResource = false;
    EXPECT_FALSE(manager.IsClientInstalled(&m_controller));
    EXPECT_EQ(manager.GetClientBranch(), "");
}

TEST_F(AgentManagerTest, RegisterAndInstructionsKeepTheAgentsCode) {
    AgentManager& manager = Make();
    // The error is raised inside the call, before RegisterGame returns. It survives only if the
    // manager clears the state before sending and not after. RegisterClient doesn't throw it but
    // leaves 2120 in the state for its caller.
    m_client->reactions["RegisterGame"] = [this] { m_client->RaiseError("lumenhall", 2120); };
    manager.RegisterClient(&m_controller, "C:\\Games\\Lumenhall");
    EXPECT_EQ(manager.m_clientState.Result(), 2120u);
    // The instructions are JSON, where a backslash is written as two, and the C++ literal doubles
    // each of those again, hence four in the source.
    EXPECT_EQ(m_client->Calls().back(),
              "RegisterGame lumenhall {\n\t\"install_dir\" : \"C:\\\\Games\\\\Lumenhall\"\n}");

    m_client->reactions["RegisterGame"] = [this] {
        Later([this] {
            m_client->Raise([](Agent::AgentListener* l) {
                l->OnOperationStatus("lumenhall", Agent::AGENT_OP_REGISTER,
                                     Agent::OPERATION_STATUS_NOT_RUNNING);
            });
        });
    };
    manager.RegisterClient(&m_controller, "/c");
    EXPECT_TRUE(manager.m_clientState.Get().m_operationDone);

    // 1008 then an error: the wait text stays; 1008 then done: it goes.
    m_client->reactions["RegisterGameWithInstructions"] = [this] {
        m_client->Raise([](Agent::AgentListener* l) { l->OnProductState("lumenhall", 1008); });
        m_client->RaiseError("lumenhall", 2130);
    };
    manager.RequestClientInstructions(&m_controller, "Oxa");
    EXPECT_TRUE(m_controller.updateWait);
    // The address is asked for under the product "patch", whereas the product argument is the one
    // passed in. Locale, region and directory are sent empty.
    EXPECT_EQ(m_client->Calls().back(),
              "RegisterGameWithInstructions http://eu.patch.test:1119/patch Oxa '' '' '' lumenhall");
    m_client->reactions["RegisterGameWithInstructions"] = [this] {
        m_client->Raise([](Agent::AgentListener* l) { l->OnProductState("lumenhall", 1008); });
        Later([this] {
            m_client->Raise([](Agent::AgentListener* l) {
                l->OnOperationStatus("lumenhall", Agent::AGENT_OP_REGISTER,
                                     Agent::OPERATION_STATUS_NOT_RUNNING);
            });
        });
    };
    manager.RequestClientInstructions(&m_controller, "Oxa");
    // The call before left the flag true and 1008 would have set it again, so false shows that the
    // finished registration took the wait text away.
    EXPECT_FALSE(m_controller.updateWait);
}

TEST_F(AgentManagerTest, LaunchThroughTheAgentMapsItsCodes) {
    const struct {
        int32_t code;
        bool done;
        uint32_t thrown;
        const char* line;
    } cases[] = {
        {2410, false, 94, "Failed to launch Lumenhall due to conflict: 2410"},
        {2, false, 93, "Failed to launch Lumenhall via agent: 2"},
        {3003, false, 93, "Failed to launch Lumenhall via agent: 3003"},
        {2100, false, 93, "Failed to launch Lumenhall via agent: 2100"},
        {0, true, 0, "Lumenhall launched successfully."},
        {5000, true, 0, "Lumenhall launched successfully."},
        {4, false, 93, "Failed to launch Lumenhall due to ongoing operations (or unknown)."},
    };
    AgentManager& manager = Make();
    for (const auto& c : cases) {
        // The case is captured by copy and the reaction replaced on each pass. The error is raised
        // before the status, so both are known when LaunchGame returns.
        m_client->reactions["LaunchGame"] = [this, c] {
            if (c.code) m_client->RaiseError("lumenhall", c.code);
            if (c.done)
                m_client->Raise([](Agent::AgentListener* l) {
                    l->OnOperationStatus("lumenhall", Agent::AGENT_OP_GAMESESSION,
                                         Agent::OPERATION_STATUS_RUNNING);
                });
        };
        // A conflict, 2410, gets its own code 94. The other failures share 93 and differ only in
        // the line they log, 4 being reported as ongoing operations.
        EXPECT_EQ(Thrown([&] { manager.LaunchClientThroughAgent({"--a", "b"}); }), c.thrown) << c.code;
        EXPECT_TRUE(m_log.Has(c.line)) << c.code;
    }
    EXPECT_TRUE(m_log.Has("Launching Cindral: arguments={[0]=--a, [1]=b}"));
    // The list has to arrive in order and as separate strings, not joined into one line.
    EXPECT_EQ(m_client->LaunchArguments(), (std::vector<std::string>{"--a", "b"}));
}

}  // namespace
}  // namespace agent_manager_test
