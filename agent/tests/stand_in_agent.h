// A platform install in a temporary folder with the signed stand-in Agent, shared by the suites that
// talk to a real Agent process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentServer.h"
#include "base/Process.h"
#include "basetest/LogCapture.h"
#include "platform/identity.h"
#include "testkit/code_signing.h"
#include "testkit/testkit.h"

namespace agent_test {

namespace fs = std::filesystem;
namespace qp = Quillmar::Process;

// Whether the log of a tests/peer.py peer (its records hex-encoded) shows text anywhere.
inline bool PeerLogShows(const std::string& log, const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return fs::exists(log) && testkit::ReadFile(log).find(hex) != std::string::npos;
}

// How many lines of the program's log so far hold part.
inline size_t LogLinesWith(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : basetest::LogCapture::Global().Lines())
        n += line.find(part) != std::string::npos;
    return n;
}

// A platform install in a temporary folder: Setup.exe at the top, the stand-in Agent under
// Apps/Lumenhall/Agent, signed by a test CA (or otherwise, as a test asks).
class StandInAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = Base();
        qp::SetCommonAppDataPathForTesting((m_root / "common").c_str());
        // A user's run, which looks for the Agent beside the program as well (a root run does not).
        qp::SetAdministratorTestForTesting([] { return false; });
        fs::create_directories(AgentFolder());
        testkit::WriteFile(SetupPath(), "setup");
    }
    void TearDown() override {
        for (int pid : m_started) testkit::StopPid(pid);
        // Those a failed start launched as well.
        for (int pid : testkit::PidsRunning(AgentPath())) testkit::StopPid(pid);
        qp::SetCommonAppDataPathForTesting("");
        qp::SetAdministratorTestForTesting(nullptr);
    }

    // The folder that holds the install: the temporary folder itself unless a test goes deeper.
    virtual std::string Base() const { return m_root.Path(); }
    std::string SetupPath() const { return m_base + "/Setup.exe"; }
    std::string AgentFolder() const { return m_base + "/Apps/Lumenhall/Agent"; }
    std::string AgentPath() const { return AgentFolder() + "/Agent.exe"; }
    std::string AgentFile(const std::string& name) const { return AgentFolder() + "/" + name; }

    void Install(const std::string& signer = "publisher") {
        testkit::CommandResult run =
            testkit::SharedCodeSigningKeys().Sign(signer, VORN_AGENT_STAND_IN, AgentPath());
        ASSERT_EQ(run.status, 0) << run.output;
    }
    void Settings(const std::string& json) { testkit::WriteFile(AgentFile("Agent.state.json"), json); }
    // The Agent, with a child of another user (65534) that takes every connection it gets and answers as
    // if it were ours; the log so far forgotten.
    void InstallTakenByAnotherUser() {
        Install();
        Settings(R"({"acceptor_uid": 65534, "user_id": ")" + platform::CurrentUserSid() + "\"}");
        OpenToOtherUsers();
        basetest::LogCapture::Global().Clear();
    }
    // Lets other users reach the install's files (for an Agent, or a child of it, run as another user).
    void OpenToOtherUsers() {
        fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    }
    std::string Log() const {
        return fs::exists(AgentFile("Agent.requests.log"))
                   ? testkit::ReadFile(AgentFile("Agent.requests.log"))
                   : "";
    }

    // Stops the Agent process pid and has a recording HTTP peer (tests/peer.py) take its port.
    void TakeOverPort(int32_t pid, uint16_t port) {
        ASSERT_TRUE(testkit::StopPid(pid));
        m_taker = std::make_unique<testkit::Process>(
            std::vector<std::string>{testkit::Python(), std::string(VORN_TEST_DIR) + "/tests/peer.py", "http",
                                     std::to_string(port), TakerLog(), "--body", "{}"},
            m_root / "taker.out");
        ASSERT_TRUE(testkit::WaitForPort(port)) << testkit::ReadFile(m_root / "taker.out");
    }
    std::string TakerLog() const { return m_root / "taker.log"; }

    void Started(Agent::AgentServer& server) {
        if (server.GetPid() > 0) m_started.push_back(server.GetPid());
    }
    // The launch error code; path is where the Agent was searched (the fixture's install by default).
    int32_t LaunchFailure(Agent::AgentServer& server, std::string path = "") {
        if (path.empty() && fs::exists(AgentPath())) path = AgentPath();
        try {
            server.EnsureRunning();
        } catch (const Agent::AgentLaunchException& e) {
            EXPECT_EQ(e.Path(), path);
            EXPECT_STREQ(e.what(), e.Path().c_str());
            EXPECT_FALSE(server.IsConnected());
            EXPECT_EQ(server.GetPort(), 0);
            EXPECT_EQ(server.GetKey(), std::string(32, '0'));
            return e.Code();
        }
        Started(server);
        ADD_FAILURE() << "the Agent was accepted";
        return -1;
    }

    testkit::ScopedCodeSigningPolicy m_policy;
    testkit::TempDir m_root;
    std::string m_base;
    std::vector<int> m_started;
    std::unique_ptr<testkit::Process> m_taker;
};

}  // namespace agent_test
