/*
 * Checks which of the manager's Notify calls reach its listeners and install contexts, in what
 * order and with what values. A test calls the Notify methods directly; the RecordingListener
 * registered by the fixture turns each callback into one line of text. Comparing the complete list
 * of lines makes a missing, extra or reordered callback fail alike. An install context keeps its
 * own list of calls, so the two audiences can be told apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "StandInAgent.h"
#include "agent/AgentManagerImpl.h"
#include "base/Log.h"
#include "testkit/testkit.h"

namespace {

using namespace agent_test;
using Agent::Scoped;

// Records every callback as one line and lets a test wait for a line.
class RecordingListener : public Agent::AgentListener {
public:
    void OnAllGameDataReceived() override { Add("all data"); }
    void OnError(const Agent::AgentErrorData& e) override {
        Add("error " + e.m_target + " " + std::to_string(e.m_code));
    }
    // The uids are joined in the order received, so the expected lines also fix the order: wow
    // then d3 gives "list wow d3".
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "list";
        for (const std::string& uid : uids) line += " " + uid;
        Add(line);
    }
    void OnGameData(const std::string& uid, const Scoped<Agent::GameData>&) override { Add("data " + uid); }
    void OnGameRemoved(const std::string& uid) override { Add("removed " + uid); }
    void OnPlayable(const std::string& uid) override { Add("playable " + uid); }
    void OnVersion(const std::string& uid, const std::string& v) override { Add("version " + uid + " " + v); }
    void OnInstallComplete(const std::string& uid, bool n) override { Add("complete " + uid + " " + B(n)); }
    void OnClientInstallComplete(const std::string& p, const std::string& v) override {
        Add("client complete " + p + " " + v);
    }
    void OnInstallStopped(const std::string& uid, bool n) override { Add("stopped " + uid + " " + B(n)); }
    void OnInstallActive(const std::string& uid, bool n) override { Add("active " + uid + " " + B(n)); }
    void OnInstallStateEntered(const std::string& uid) override { Add("entered " + uid); }
    void OnInstallStateLeft(const std::string& uid) override { Add("left " + uid); }
    void OnBackfillStarted(const std::string& uid) override { Add("backfill started " + uid); }
    void OnBackfillFinished(const std::string& uid) override { Add("backfill finished " + uid); }
    void OnInstallProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>&) override {
        Add("progress " + uid);
    }
    void OnBackfillProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>&) override {
        Add("backfill progress " + uid);
    }
    void OnOperationAccepted(const std::string& uid) override { Add("accepted " + uid); }

    // Returns a copy taken under the lock, so a test can compare it while further callbacks are
    // still being added.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count(m_lines.begin(), m_lines.end(), line);
    }
    // Counts lines already recorded as well as new ones, so a line that came before the call is
    // not missed. Returns false if fewer than the wanted number are there after 60 seconds.
    bool WaitFor(const std::string& line, size_t times = 1) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line)) >= times;
        });
    }
    // Starts the counts of Count and WaitFor again from zero. No wake-up is needed, since removing
    // lines cannot fulfil a wait.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // Runs on the thread that delivers the callback, after the line is stored. It is read without
    // the lock, so set it before another thread can deliver callbacks.
    std::function<void(const std::string&)> m_onLine;

private:
    static std::string B(bool b) { return b ? "new" : "old"; }
    void Add(const std::string& line) {
        {
            // The lock ends with this block, before the hook runs. The mutex is not recursive, so
            // a hook that calls Lines or Count would otherwise block on its own thread.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        m_changed.notify_all();
        if (m_onLine) m_onLine(line);
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The manager's events without a thread or an Agent: what reaches the listeners.
class AgentEventsTest : public ::testing::Test {
protected:
    AgentEventsTest() { m_manager.AddListener(&m_listener); }
    // Declared before the manager because members are initialized in order of declaration and the
    // manager's initializer takes this handle.
    Scoped<Agent::AgentServer> m_server = Agent::MakeScoped<Agent::AgentServer>(
        "/nonexistent/Setup.exe", "enUS", "default", Transport::CURL, "");
    Agent::AgentManagerImpl m_manager{m_server};
    RecordingListener m_listener;
};

TEST_F(AgentEventsTest, TheDesktopClientsEventsAreFilteredByKind) {
    // For the desktop client's two uids none of these eight notices may reach a listener. The stop
    // notice is held back here only because its flag is false; the same notice with true gets
    // through below.
    for (const std::string uid : {"lumenhall", "client"}) {
        m_manager.NotifyVersion(uid, "1.2");
        m_manager.NotifyPlayable(uid);
        m_manager.NotifyInstallActive(uid, true);
        m_manager.NotifyInstallStateEntered(uid);
        m_manager.NotifyInstallStateLeft(uid);
        m_manager.NotifyBackfillStarted(uid);
        m_manager.NotifyBackfillFinished(uid);
        m_manager.NotifyInstallStopped(uid, false);
    }
    EXPECT_TRUE(m_listener.Lines().empty());

    // Completion has three outcomes: "lumenhall" arrives through the separate client callback,
    // with its version; "client" leaves no line; a game arrives through the ordinary callback,
    // with the flag.
    m_manager.NotifyInstallComplete("lumenhall", "1.2", true);
    m_manager.NotifyInstallComplete("client", "1.2", true);
    m_manager.NotifyInstallComplete("wow", "1.2", true);
    m_manager.NotifyInstallStopped("lumenhall", true);
    m_manager.NotifyVersion("wow", "3.0");
    // The last argument picks the callback: true gives the backfill progress line, false the
    // install progress line.
    m_manager.NotifyProgress("wow", Agent::MakeScoped<Agent::InstallProgressInfo>(), true);
    m_manager.NotifyProgress("wow", Agent::MakeScoped<Agent::InstallProgressInfo>(), false);
    m_manager.NotifyOperationAccepted("wow");  // no install context: the listeners still hear it
    m_manager.NotifyGameRemoved("client");
    EXPECT_EQ(m_listener.Lines(),
              (std::vector<std::string>{"client complete lumenhall 1.2", "complete wow new",
                                        "stopped lumenhall new", "version wow 3.0", "backfill progress wow",
                                        "progress wow", "accepted wow", "removed client"}));
}

TEST_F(AgentEventsTest, AllGameDataIsAnnouncedOnceAfterTheFirstList) {
    m_manager.NotifyGameDataReceived("d3");  // before any list: counts once the list comes
    // Of the three uids, d3 already has its data and lumenhall never gets any here. The
    // announcement still comes as soon as wow reports, so the client's uid is not waited for.
    m_manager.NotifyGameList({"wow", "d3", "lumenhall"});
    m_manager.NotifyGameDataReceived("wow");
    m_manager.NotifyGameList({"wow", "d3", "sc2"});  // a later list records nothing new
    m_manager.NotifyGameDataReceived("sc2");
    EXPECT_EQ(m_listener.Lines(),
              (std::vector<std::string>{"list wow d3 lumenhall", "all data", "list wow d3 sc2"}));

    // A new manager is needed because the fixture's has already made its one announcement. With
    // only client uids in the list nothing is outstanding, so the announcement follows the list at
    // once.
    Agent::AgentManagerImpl clientOnly(m_server);
    RecordingListener listener;
    clientOnly.AddListener(&listener);
    clientOnly.NotifyGameList({"lumenhall", "client"});
    EXPECT_EQ(listener.Lines(), (std::vector<std::string>{"list lumenhall client", "all data"}));
}

TEST_F(AgentEventsTest, InstallContextsHearTheirGamesFormAndAcceptance) {
    struct Context : Agent::InstallContext {
        std::string uid = "wow", empty;
        std::vector<std::string> calls;
        const std::string& GetUid() override { return uid; }
        const std::string& GetInstructionsPatchUrl() override { return empty; }
        const std::string& GetInstructionsProduct() override { return empty; }
        const std::string& GetDatasetTag() override { return empty; }
        const std::string& GetRegionHint() override { return empty; }
        Agent::InstallType GetInstallType() override { return Agent::INSTALL_TYPE_TORRENT; }
        void OnRegistered() override { calls.push_back("registered"); }
        void OnInstallForm(const Scoped<Agent::InstallForm>&) override { calls.push_back("form"); }
        void OnInstructionsNeeded() override { calls.push_back("instructions"); }
        // Both contexts carry the uid "wow", so the second one competes for the entry the first
        // one holds.
        void OnInstallAccepted() override { calls.push_back("accepted"); }
    } context, second;
    m_manager.NotifyInstallForm("wow", Agent::MakeScoped<Agent::InstallForm>());  // nobody to tell
    // Registration itself calls OnRegistered, which is why "registered" heads the expected calls.
    // The form sent before it was dropped, not kept for later.
    ASSERT_TRUE(m_manager.RegisterInstallContext(&context));
    EXPECT_FALSE(m_manager.RegisterInstallContext(&second));
    m_manager.NotifyInstallForm("wow", Agent::MakeScoped<Agent::InstallForm>());
    m_manager.NotifyInstructionsNeeded("wow");
    m_manager.NotifyOperationAccepted("wow");
    // An entry is removed only by the context that holds it, not by any context with the same uid.
    // The next notice therefore still arrives, while the one after the real removal does not:
    // three are sent, two are recorded.
    m_manager.UnregisterInstallContext(&second);  // not its entry
    m_manager.NotifyInstructionsNeeded("wow");
    m_manager.UnregisterInstallContext(&context);
    m_manager.NotifyInstructionsNeeded("wow");
    EXPECT_EQ(context.calls,
              (std::vector<std::string>{"registered", "form", "instructions", "accepted", "instructions"}));
    // Of these notices only the acceptance also goes to the listeners; forms and requests for
    // instructions stay with the context.
    EXPECT_EQ(m_listener.Lines(), (std::vector<std::string>{"accepted wow"}));

    // A game the Agent reports as installed takes no context.
    m_manager.GetGameResource("wow")->GetGameData()->m_serverData->installed = true;
    EXPECT_FALSE(m_manager.RegisterInstallContext(&context));
}

}  // namespace
