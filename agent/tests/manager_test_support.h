// What the manager tests share: a listener that records every callback as one line of text, a probe
// operation, and a manager fixture without thread or Agent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentInterfaces.h"
#include "agent/AgentManagerImpl.h"

namespace agent_test {

using Agent::Scoped;

// Changes what the Agent reported of the game, as the policy thread does: on a published copy.
inline void ChangeServerData(Agent::GameResource& game,
                             const std::function<void(Agent::ServerData&)>& change) {
    game.GetGameData()->EditServerData([&](Agent::ServerData& data) {
        change(data);
        return true;
    });
}
// Sets installed alone. received stays as it was, so a game without any reply still reads as not
// received.
inline void MarkInstalled(Agent::GameResource& game) {
    ChangeServerData(game, [](Agent::ServerData& data) { data.installed = true; });
}

// Records every callback as one line and lets a test wait for a line.
class RecordingListener : public Agent::AgentListener {
public:
    void OnAllGameDataReceived() override { Add("all data"); }
    // The error is stored before its line is added, so a test that waited for the line finds the
    // error in place. The inner block frees the mutex first because Add locks it again, and a
    // std::mutex locked twice by one thread is undefined behaviour, in practice a deadlock.
    void OnError(const Agent::AgentErrorData& e) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastError = e;
        }
        Add("error " + e.m_target + " " + std::to_string(e.m_code));
    }
    // Two uids give "list lumenhall wow"; an empty list gives just "list".
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "list";
        for (const std::string& uid : uids) line += " " + uid;
        Add(line);
    }
    void OnGameData(const std::string& uid, const Scoped<Agent::GameData>&) override { Add("data " + uid); }
    void OnGameRemoved(const std::string& uid) override { Add("removed " + uid); }
    void OnPlayable(const std::string& uid) override { Add("playable " + uid); }
    void OnVersion(const std::string& uid, const std::string& v) override { Add("version " + uid + " " + v); }
    // The flag is written as a word: true for wow gives "complete wow new", false "complete wow
    // old".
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
    // The state goes in before the line, under a separate lock. Whoever has seen n progress lines
    // since the start can therefore count on at least n states.
    void OnInstallProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>& info) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_progressStates.push_back(info->state);
        }
        Add("progress " + uid);
    }
    // Records no state, so ProgressStates speaks of installs only.
    void OnBackfillProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>&) override {
        Add("backfill progress " + uid);
    }
    void OnOperationAccepted(const std::string& uid) override { Add("accepted " + uid); }
    void OnProductState(const std::string& uid, int32_t state) override {
        Add("product state " + uid + " " + std::to_string(state));
    }
    // The type and the status appear as numbers, so an expected line has to be built from their
    // values, not their names.
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                           Agent::OperationStatus status) override {
        Add("status " + uid + " " + std::to_string(type) + " " + std::to_string(status));
    }
    void OnErrorCleared(const std::string& uid, int32_t code) override {
        Add("error cleared " + uid + " " + std::to_string(code));
    }

    // Returns a copy, which a test can walk while another thread goes on adding lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Compares whole lines: "data wow2" does not count as "data wow".
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count(m_lines.begin(), m_lines.end(), line);
    }
    // Lines recorded before the call count too, and times is a total, not a number of new lines.
    // After one "data wow", waiting for it once returns immediately, while times 2 waits for
    // another. The count is taken again at each wake, so a spurious one does no harm; false means
    // the timeout passed first.
    bool WaitFor(const std::string& line, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line)) >= times;
        });
    }
    // Drops the lines only. The progress states and the last error stay, so after a Clear they no
    // longer match the lines one to one.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // The progress state each install-progress event carried, in order.
    std::vector<int32_t> ProgressStates() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progressStates;
    }
    // Called by Add on the thread that raised the event and read without the mutex, so it has to
    // be set before another thread can raise events.
    std::function<void(const std::string&)> m_onLine;
    // Written under the mutex but read directly by tests, so read it only when no other thread can
    // be reporting an error.
    Agent::AgentErrorData m_lastError;

private:
    static std::string B(bool b) { return b ? "new" : "old"; }
    void Add(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        // The mutex is free by now, which lets m_onLine call Lines, Count or Clear without a
        // deadlock. A waiting test may go on before the hook has run.
        m_changed.notify_all();
        if (m_onLine) m_onLine(line);
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<int32_t> m_progressStates;
};

// An operation of game "wow" that posts to path, driven by the base class alone.
class ProbeOperation : public Agent::Operation {
public:
    explicit ProbeOperation(const char* path) : Operation("wow", true, false), m_path(path) {}
    const char* GetName() override { return "Probe"; }
    const char* GetPath() override { return m_path; }
    void Notify(Agent::AgentEvents*) override {}

private:
    // The pointer is kept, not the text, so the text must outlive the operation; a string literal
    // does.
    const char* m_path;
};

// A manager that never starts its thread or an Agent, with one recording listener: messages, operations
// and events run on the test's thread.
class IdleManagerTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so the listener exists although it is declared
    // after the manager.
    IdleManagerTest() { m_manager.AddListener(&m_listener); }
    // Must stay declared before m_manager, whose initializer uses it: members are built in the
    // order of their declaration.
    Scoped<Agent::AgentServer> m_server = Agent::MakeScoped<Agent::AgentServer>(
        "/nonexistent/Setup.exe", "enUS", "default", Transport::CURL, "");
    Agent::AgentManagerImpl m_manager{m_server};
    RecordingListener m_listener;
};

}  // namespace agent_test
