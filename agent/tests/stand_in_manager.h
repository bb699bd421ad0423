// The manager against the stand-in Agent: a fixture that starts a manager on a fake clock with a
// recording listener, reads the Agent's request log, and captures the main log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "basetest/LogCapture.h"
#include "manager_test_support.h"
#include "stand_in_agent.h"
#include "testkit/fake_clock.h"

namespace agent_test {

struct Logged {
    std::string transport, method, path, body;
    bool authorized = false;  // the request carried the Agent's key of the time
    std::string Line() const { return method + " " + path; }
};

// The manager against the stand-in Agent.
class AgentManagerTest : public StandInAgentTest {
protected:
    void TearDown() override {
        m_manager.reset();
        if (m_server && m_server->GetPid() > 0) m_started.push_back(m_server->GetPid());
        m_server.Reset();
        StandInAgentTest::TearDown();
    }
    void Start(int32_t transport = Transport::CURL, uint64_t answerWindowMs = 20000) {
        basetest::LogCapture::Global();
        m_server = Agent::MakeScoped<Agent::AgentServer>(SetupPath(), "enUS", "default", transport, "");
        m_server->Process().SetAnswerWindow(answerWindowMs, 20);
        // Policies come due only when triggered or when the test moves the clock.
        m_manager = std::make_unique<Agent::AgentManagerImpl>(m_server, m_clock.Reader(1000));
        m_manager->AddListener(&m_listener);
        m_manager->Initialize();
    }
    std::vector<Logged> Requests() {
        std::vector<Logged> out;
        std::istringstream lines(Log());
        std::string line;
        while (std::getline(lines, line)) {
            json::Object entry;
            if (!Agent::ParseJsonObject(line, entry)) continue;
            Logged logged;
            json::TryGet(entry, "transport", logged.transport);
            json::TryGet(entry, "method", logged.method);
            json::TryGet(entry, "path", logged.path);
            json::TryGet(entry, "body", logged.body);
            json::TryGet(entry, "authorized", logged.authorized);
            out.push_back(logged);
        }
        return out;
    }
    // A probe operation in a dormant policy of its own; new, it runs at once.
    Scoped<Agent::Operation> AddProbe(const char* path) {
        Scoped<Agent::Operation> probe(new ProbeOperation(path));
        probe->m_policyHandler = m_manager->GetPolicyHandler();
        m_manager->GetPolicyHandler()->AddPolicy(
            probe->GetKey(), new Agent::Policy(new Agent::OperationMessage(probe.Get()), Agent::kNeverMs,
                                               m_manager->GetPolicyHandler()->Clock()));
        return probe;
    }
    size_t CountRequests(const std::string& what) {
        size_t n = 0;
        for (const Logged& r : Requests()) n += r.Line() == what;
        return n;
    }

    testkit::FakeClock m_clock;
    RecordingListener m_listener;
    Scoped<Agent::AgentServer> m_server;
    std::unique_ptr<Agent::AgentManagerImpl> m_manager;
};

}  // namespace agent_test
