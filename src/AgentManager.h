// The bootstrapper's one connection to the update Agent: it owns the Agent client, listens to it, and
// offers the state handlers blocking operations (start and update the Agent, ask about the desktop
// client, update, register, install and launch it). The Agent client's callbacks only record what
// arrived in a request state and signal its event; the Bootstrapper thread waits on that event at most
// 100 ms at a time, so every wait also ends soon after the user closed the window.
//
// Threads: the operations run on the Bootstrapper thread, the callbacks on the Agent client's threads,
// FinishInstallConfiguration and the install context's setters on the window thread. Each request state
// and the install request have a lock of their own; no callback runs while one of them is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BootstrapServices.h"
#include "StateMachine.h"
#include "agent/AgentInterfaces.h"
#include "agent/Operations.h"
#include "base/Lock.h"

namespace Bootstrapper {

struct GeoIpInfo;

using Agent::kAgentUpdateUid;           // "quillmar_update_agent"
extern const char kUndeterminedUid[];   // "oxa_undetermined_"
extern const char kAgentErrorTarget[];  // "agent"

// What the Agent server of a new Agent client is made with.
struct AgentServerArgs {
    std::string processPath;
    std::string locale;
    std::string channel;
    int32_t transport = 0;
    std::string session;
    std::string installedAgent;  // the locator's Agent executable
};

// What the Agent manager is made with; members left empty get the program's own.
struct AgentManagerServices {
    // An Agent client over an Agent server made with the arguments.
    std::function<std::unique_ptr<Agent::AgentManager>(const AgentServerArgs&)> createClient;
    // Nanoseconds of Quillmar::Time::Now.
    std::function<int64_t()> now;
    // Waits up to ms for event; true when it was signalled (Quillmar::Lock::Event::Wait).
    std::function<bool(Quillmar::Lock::Event& event, uint32_t ms)> wait;
    // The geo-IP answer for the client's install command line.
    std::function<GeoIpInfo()> geoIp;
};

class AgentManager : public Agent::AgentListener {
public:
    // The wait state of one kind of request. Callbacks write it and signal its event; the waiting
    // thread reads a snapshot after every wake-up and every time-out.
    class RequestState {
    public:
        struct Fields {
            uint32_t m_result = 0;
            std::map<std::string, std::string> m_details;
            uint32_t m_productState = 0;
            bool m_operationDone = false;
            bool m_installComplete = false;
        };

        // Everything but the event back to its initial value.
        void Reset();
        Fields Get() const;
        uint32_t Result() const;
        void SetResult(uint32_t code, const std::map<std::string, std::string>& details);
        // Clears the result when it is code; true when it did.
        bool ClearResult(uint32_t code);
        void SetProductState(uint32_t state);
        void MarkOperationDone();
        void MarkInstallComplete();
        void Signal() { m_event.Set(); }

        Quillmar::Lock::Event m_event;  // auto-reset

    private:
        mutable std::mutex m_lock;
        Fields m_fields;  // under m_lock
    };

    class SimpleInstallContext;

    AgentManager(std::shared_ptr<BootstrapLocator> locator, const InstallerCommandLine& commandLine,
                 AgentManagerServices services = {});
    // Destroys the Agent client (so no callback runs afterwards), then the install context.
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // Operations of the state handlers (Bootstrapper thread).
    void StartAgent(int transport, const std::string& session);
    void UpdateAgent(BootstrapController* controller);
    bool IsClientInstalled(BootstrapController* controller);
    bool IsClientLaunchRunning();
    bool IsClientUpdateRunning();
    std::string GetClientBranch();
    void UpdateClient(BootstrapController* controller);
    void RegisterClient(BootstrapController* controller, const std::string& installDir);
    void RequestClientInstructions(BootstrapController* controller, const std::string& product);
    void InstallClient(BootstrapController* controller, const std::string& patchUrl,
                       const std::string& product, const std::string& locale, const std::string& region,
                       bool createShortcuts, const std::string& installPath, const std::string& tomePath);
    void LaunchClient();
    void LaunchClientToInstall();
    // Starts the client the Agent names, once its signature check passed; false when the Agent names
    // none or the start failed (the Agent may then start it). A client file that fails the check is
    // started by no one: BootstrapperException 17, whose recovery updates the client first.
    bool LaunchClientDirectly(const std::vector<std::string>& args);
    void LaunchClientThroughAgent(const std::vector<std::string>& args);
    std::string GetClientExecutablePath();
    std::vector<std::string> GetClientLaunchArguments();

    // Follows state until its install completes, the user quits, or the Agent reports an error.
    void TrackProgress(BootstrapController* controller, int32_t zone, RequestState& state,
                       const std::atomic<double>& progress);
    // An impediment (800 to 810) is logged once; any other code throws through ThrowIfFailed.
    void CheckImpediment(const RequestState& state);
    static void ThrowIfFailed(const RequestState& state);
    static void ThrowIfFailed(const RequestState::Fields& fields);

    // The install screen (window thread); without an install context they do nothing.
    bool HasInstallContext() const;
    void SetInstallLocation(const std::string& path);
    void SetShortcuts(bool create);
    void FinishInstallConfiguration();

    // The controller whose quit flag ends the launch's wait (the launch operations take none).
    void SetController(BootstrapController* controller) { m_controller = controller; }
    Agent::AgentManager* Client() const { return m_agent.get(); }
    int32_t InstallMode() const { return m_installMode; }

    // Agent::AgentListener.
    void OnProductState(const std::string& uid, int32_t state) override;
    void OnError(const Agent::AgentErrorData& error) override;
    void OnErrorCleared(const std::string& uid, int32_t code) override;
    void OnInstallProgress(const std::string& uid,
                           const Agent::Scoped<Agent::InstallProgressInfo>& info) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                           Agent::OperationStatus status) override;
    void OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& data) override;
    void OnInstallComplete(const std::string& uid, bool newInstall) override;
    void OnClientInstallComplete(const std::string& uid, const std::string& version) override;

    std::mutex m_mutex;  // held for the whole of StartAgent
    const std::string m_clientUid;
    std::string m_agentUserId;  // Bootstrapper thread
    std::atomic<double> m_agentProgress{0.0};
    std::atomic<double> m_clientProgress{0.0};
    RequestState m_clientState;
    RequestState m_agentUpdateState;

private:
    bool IsOperationRunning(Agent::AgentOpType type);
    // Logs how long the impediment seen last lasted, once it is gone.
    void ReportImpedimentResolved();
    // The client's reported data, or null.
    Agent::Scoped<Agent::ServerData> ClientData();
    bool Quit(BootstrapController* controller) const;
    bool Wait(RequestState& state, uint32_t ms);

    std::atomic<int32_t> m_installMode{0};
    BootstrapController* m_controller = nullptr;
    std::shared_ptr<BootstrapLocator> m_locator;
    const InstallerCommandLine& m_commandLine;
    AgentManagerServices m_services;
    std::unique_ptr<Agent::AgentManager> m_agent;
    std::unique_ptr<SimpleInstallContext> m_installContext;
    mutable std::mutex m_contextLock;  // guards m_installContext's pointer against the window thread

    // The impediment seen last while tracking, and when it began (Bootstrapper thread).
    uint32_t m_lastImpediment = 0;
    int64_t m_impedimentStart = 0;
};

// The bootstrapper's side of the install dialogue: it answers the Agent's install form with the
// install request, filled from the form, the command line and the install screen, and tells the
// waiting InstallClient when the user has finished and the Agent has accepted.
class AgentManager::SimpleInstallContext : public Agent::InstallContext {
public:
    SimpleInstallContext(Agent::AgentManager* owner, BootstrapController* controller, const std::string& uid,
                         const std::string& patchUrl, const std::string& product, const std::string& locale,
                         const std::string& region, const std::string& tomePath, std::function<int64_t()> now,
                         std::function<bool(Quillmar::Lock::Event&, uint32_t)> wait);
    ~SimpleInstallContext() override;

    const std::string& GetUid() override { return m_uid; }
    const std::string& GetInstructionsPatchUrl() override { return m_patchUrl; }
    const std::string& GetInstructionsProduct() override { return m_product; }
    const std::string& GetDatasetTag() override { return m_locale; }
    const std::string& GetRegionHint() override { return m_region; }
    Agent::InstallType GetInstallType() override;
    void OnRegistered() override {}
    void OnInstallForm(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnInstructionsNeeded() override {}
    void OnInstallAccepted() override;

    void SetInstallLocation(const std::string& path);
    void SetShortcuts(bool create);
    // The request is finished (install button, or a folder from the command line).
    void Finish();
    void Confirm();
    // Adds locale to the request's languages, as the primary one when there is none.
    void AddLanguage(const std::string& locale);
    // Fills what the form leaves open; true when the request must be sent again without the user.
    bool ApplyInstallForm(const Agent::InstallForm& form);
    // Returns once the Agent accepted the install, the user quit, or the Agent reported an error.
    void WaitForUser(const RequestState& clientState);

    // A copy of the request, taken under the lock.
    Agent::Scoped<Agent::LocalRequestInfo> Request() const;
    bool IsConfirmed() const;
    bool IsAccepted() const;

private:
    void MarkChanged();
    void Send();

    BootstrapController* m_controller;
    const std::string m_uid;
    const std::string m_patchUrl;
    const std::string m_product;
    const std::string m_locale;
    const std::string m_region;
    Agent::AgentManager* m_owner;
    std::function<int64_t()> m_now;
    std::function<bool(Quillmar::Lock::Event&, uint32_t)> m_wait;

    mutable std::mutex m_lock;  // the flags and the request
    bool m_confirmed = false;
    bool m_changed = false;
    bool m_accepted = false;
    Agent::Scoped<Agent::LocalRequestInfo> m_request;
    Quillmar::Lock::Event m_event;  // auto-reset; wakes WaitForUser
    int64_t m_lastSend = 0;         // Bootstrapper thread; 0 until the first wait
};

// A folder from the command line that may be used as the install folder: absolute, without "." or ".."
// components or control characters, shorter than the path limit and no longer than one argument carries
// (kMaxArgumentBytes).
bool IsUsableInstallFolder(const std::string& path);

}  // namespace Bootstrapper
