// The Agent client's manager: owns the "Policy Handler Thread", which runs every queued task, every due
// policy's message and every event, and keeps the game resources and install contexts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/AgentInterfaces.h"
#include "agent/AgentServer.h"
#include "agent/Messages.h"
#include "agent/Operation.h"
#include "agent/Policy.h"
#include "agent/Transport.h"
#include "base/Lock.h"
#include "base/Queue.h"
#include "base/Thread.h"

namespace Agent {

constexpr uint32_t kGamesListIntervalMs = 300000;
constexpr uint32_t kAgentUpdateIntervalMs = 300000;

class AgentManagerImpl : public AgentManager, public AgentEvents, public GameResources {
public:
    explicit AgentManagerImpl(const Scoped<AgentServer>& server,
                              MonotonicClock clock = SystemMonotonicClock());
    ~AgentManagerImpl() override;

    void Initialize() override;
    void Shutdown() override;
    void RequestGameList() override;
    void UpdateAgent() override;
    void InstallGame(const std::string& uid, bool exclusive) override;
    void CancelInstall(const std::string& uid) override;
    void StopInstall(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
    void LaunchGame(const std::string& uid) override;
    void StartBackfill(const std::string& uid, bool background) override;
    void CancelBackfill(const std::string& uid) override;
    void StopBackfill(const std::string& uid) override;
    void CheckVersion(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void SetBranch(const std::string& uid, const std::string& branch) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void StopAllOperations(const std::string& uid) override;
    void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) override;
    void ModifyGame(const std::string& uid, const ParsedData& options) override;
    void SetOptInFeedback(bool optIn) override;
    void RegisterGameWithInstructions(const std::string& patchUrl, const std::string& product,
                                      const std::string& primaryLocaleHint,
                                      const std::string& patchRegionHint, const std::string& installDir,
                                      const std::string& uid) override;
    void RegisterGame(const std::string& uid, const std::string& instructions) override;
    bool RegisterInstallContext(InstallContext* context) override;
    void UnregisterInstallContext(InstallContext* context) override;
    void StartInstall(const std::string& uid, const std::string& patchUrl, const std::string& product,
                      const std::string& datasetTag, const std::string& regionHint,
                      InstallType installType) override;
    Scoped<GameResource> FindGameResource(const std::string& uid) override;
    Scoped<GameResource> GetGameResource(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUserId() override;
    void SetPassiveMode(bool passive) override;

    // One simple request: POST with a body, GET without; onDone gets the message's result.
    virtual void SendRequest(const std::string& path, const std::string& body,
                             const std::function<void(int)>& onDone);
    virtual void ExpectGameData(const std::vector<std::string>& uids);
    virtual void CheckAllGameDataReceived();
    virtual void MarkGameDataReceived(const std::string& uid);

    // AgentEvents: the fan-out to the listeners and install contexts.
    void NotifyError(const AgentErrorData& error) override;
    void NotifyProductState(const std::string& uid, int32_t state) override;
    void NotifyErrorCleared(const std::string& uid, int32_t code) override;
    void NotifyProgress(const std::string& uid, const Scoped<InstallProgressInfo>& info,
                        bool backfill) override;
    void NotifyGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void NotifyPlayable(const std::string& uid) override;
    void NotifyVersion(const std::string& uid, const std::string& version) override;
    void NotifyOperationAccepted(const std::string& uid) override;
    void NotifyOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void NotifyInstallActive(const std::string& uid, bool newInstall) override;
    void NotifyInstallComplete(const std::string& uid, const std::string& version, bool newInstall) override;
    void NotifyInstallStopped(const std::string& uid, bool newInstall) override;
    void NotifyInstallStateEntered(const std::string& uid) override;
    void NotifyInstallStateLeft(const std::string& uid) override;
    void NotifyBackfillStarted(const std::string& uid) override;
    void NotifyBackfillFinished(const std::string& uid) override;
    void NotifyInstallForm(const std::string& uid, const Scoped<InstallForm>& form) override;
    void NotifyInstructionsNeeded(const std::string& uid) override;
    void NotifyGameRemoved(const std::string& uid) override;
    void NotifyGameList(const std::vector<std::string>& uids) override;
    void NotifyGameDataReceived(const std::string& uid) override;

    // The message driver: runs message to its end unless the manager stops first.
    void ProcessMessage(const Scoped<BaseMessage>& message);
    // One transition; true once the message finished.
    bool Step(const Scoped<BaseMessage>& message);

    // { "instructions_patch_url" : url, then each non-empty hint in order }; the install directory with
    // slashes and without a trailing separator.
    static std::string BuildInstructionsText(const std::string& patchUrl, const std::string& product,
                                             const std::string& primaryLocaleHint,
                                             const std::string& patchRegionHint,
                                             const std::string& installDir);

    InstallContext* FindInstallContext(const std::string& uid);
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return m_policyHandler; }
    bool IsOptInSent() const { return m_optInSent; }
    bool OnWorkerThread() const;

private:
    static uint32_t ThreadEntry(void* param);
    void PolicyThreadMain();
    // Runs task at once on the worker thread, else queues it and wakes the worker.
    void RunOrPost(std::function<void()> task);
    // Runs f, logging what it throws: a fault in a task, a listener or a body never ends the thread.
    void Guarded(const char* what, const std::function<void()>& f);
    void ReportLaunchFailure(const AgentLaunchException& e);
    void StopConflicting(AgentOpType type, bool backfillsOnly, const std::string& uid);
    void TriggerOperation(const std::string& uid, AgentOpType type);
    // Asks the game's operation of that type to stop (or cancel) and makes it due when it took the request.
    void EndOperation(const std::string& uid, AgentOpType type, bool stop);
    // The game's operation of that type as its kind, created when missing.
    template <typename Kind>
    Scoped<Kind> OperationOf(const std::string& uid, AgentOpType type);
    void TriggerRegister(const std::string& uid, const std::string& instructions, bool withUid);

    std::atomic<bool> m_stop{false};
    std::map<HashedKey, Scoped<GameResource>> m_games;
    Quillmar::Lock::CriticalSection m_gamesLock;
    Scoped<AgentServer> m_server;
    Scoped<PolicyHandler> m_policyHandler;
    Quillmar::Thread::ThreadRecord* m_thread = nullptr;
    std::atomic<uint32_t> m_threadId{0};
    Scoped<Operation> m_agentUpdate;
    std::map<std::string, InstallContext*> m_contexts;
    Quillmar::Lock::CriticalSection m_contextLock;
    Quillmar::Util::ThreadSafeQueue<std::function<void()>> m_tasks;
    std::deque<std::function<void()>> m_running;
    bool m_gameListReceived = false;
    bool m_allGameDataNotified = false;
    std::map<std::string, bool> m_gameData;
    bool m_passiveMode = false;
    std::atomic<bool> m_optInSent{false};
    MonotonicClock m_clock;
    Request m_request;
    Response m_response;
    ParsedData m_parsed;
};

}  // namespace Agent
