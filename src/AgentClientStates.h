// The states of the state machine that work through the Agent, from starting it to launching the
// desktop client; the Agent manager does the talking and waiting, these decide what to ask of it and
// which state follows. All run on the Bootstrapper thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "AgentManager.h"
#include "BootstrapServices.h"

namespace Bootstrapper {

class AgentClientStates : public AgentStates {
public:
    AgentClientStates(std::shared_ptr<BootstrapLocator> locator, const InstallerCommandLine& commandLine,
                      AgentManagerServices services = {});

    void Run(Bootstrap& bootstrap, int32_t state) override;
    void ResetAgentUpdateRequest() override;
    bool HasInstallContext() const override;
    void SetInstallLocation(const std::string& path) override;
    void SetShortcuts(bool create) override;
    void FinishInstallConfiguration() override;

    void StartAgent(Bootstrap& bootstrap);
    void CheckAgent(Bootstrap& bootstrap);
    void UpdateAgent(Bootstrap& bootstrap);
    void CheckClient(Bootstrap& bootstrap);
    void UpdateClient(Bootstrap& bootstrap);
    void CheckUnregisteredClient(Bootstrap& bootstrap);
    void InstallClient(Bootstrap& bootstrap);
    void LaunchClient(Bootstrap& bootstrap);

    AgentManager& Manager() { return *m_manager; }

    // The current user's SID text, compared with the Agent's user (GetCurrentUserSid).
    std::function<std::string()> m_currentUserSid;

private:
    std::unique_ptr<AgentManager> m_manager;
};

}  // namespace Bootstrapper
