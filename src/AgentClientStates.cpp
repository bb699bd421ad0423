/*
 * Runs the Agent and client steps of the bootstrap state machine, one step for each call of Run. A
 * step reads its options and flags from the Bootstrap, hands the work to the AgentManager and
 * writes the state to follow into m_nextState. The usual path starts, checks and updates the
 * Agent, then checks, updates and launches the client. A client that isn't installed takes a
 * detour through registration, and through installation if that didn't help. Flags kept in the
 * Bootstrap stop the detour and the updates from repeating.
 */
#include "AgentClientStates.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "Bootstrap.h"
#include "CommandLine.h"
#include "GuiController.h"
#include "InstallerCommandLine.h"
#include "Locator.h"
#include "Settings.h"
#include "SystemQueries.h"
#include "base/Log.h"

namespace Bootstrapper {

namespace {

vorn::log::Source& Log() { return GetMainLogSource(); }

}  // namespace

AgentClientStates::AgentClientStates(std::shared_ptr<BootstrapLocator> locator,
                                     const InstallerCommandLine& commandLine, AgentManagerServices services)
    : m_currentUserSid(&GetCurrentUserSid),
      m_manager(std::make_unique<AgentManager>(std::move(locator), commandLine, std::move(services))) {}

// The controller is handed over before each step, so the manager has the current one. A state not
// listed here does nothing and leaves m_nextState as it was.
void AgentClientStates::Run(Bootstrap& bootstrap, int32_t state) {
    m_manager->SetController(bootstrap.Controller());
    switch (state) {
        case Bootstrap::STATE_START_AGENT:
            StartAgent(bootstrap);
            break;
        case Bootstrap::STATE_CHECK_AGENT:
            CheckAgent(bootstrap);
            break;
        case Bootstrap::STATE_UPDATE_AGENT:
            UpdateAgent(bootstrap);
            break;
        case Bootstrap::STATE_CHECK_CLIENT:
            CheckClient(bootstrap);
            break;
        case Bootstrap::STATE_UPDATE_CLIENT:
            UpdateClient(bootstrap);
            break;
        case Bootstrap::STATE_LAUNCH_CLIENT:
            LaunchClient(bootstrap);
            break;
        case Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT:
            CheckUnregisteredClient(bootstrap);
            break;
        case Bootstrap::STATE_INSTALL_CLIENT:
            InstallClient(bootstrap);
            break;
        default:
            break;
    }
}

void AgentClientStates::ResetAgentUpdateRequest() { m_manager->m_agentUpdateState.Reset(); }
bool AgentClientStates::HasInstallContext() const { return m_manager->HasInstallContext(); }
void AgentClientStates::SetInstallLocation(const std::string& path) { m_manager->SetInstallLocation(path); }
void AgentClientStates::SetShortcuts(bool create) { m_manager->SetShortcuts(create); }
void AgentClientStates::FinishInstallConfiguration() { m_manager->FinishInstallConfiguration(); }

void AgentClientStates::StartAgent(Bootstrap& bootstrap) {
    m_manager->StartAgent(bootstrap.CommandLineOptions().m_values.m_transport, bootstrap.m_sessionHash);
    bootstrap.m_nextState = Bootstrap::STATE_CHECK_AGENT;
}

void AgentClientStates::CheckAgent(Bootstrap& bootstrap) {
    // Set first as the normal outcome; the mismatch path below overwrites it.
    bootstrap.m_nextState = Bootstrap::STATE_UPDATE_AGENT;
    const std::string& userId = m_manager->m_agentUserId;
    // The Agent client took the Agent's user from the kernel before it sent it anything (its process
    // runs as our real user); a user id the Agent leaves out says nothing more, one it gives must agree.
    if (userId.empty() || userId == m_currentUserSid()) return;
    VORN_LOG(Log(), vorn::log::Warning)
        << "Agent is running as another user. We can't safely perform work with agent. Shutting down...";
    bootstrap.m_nextState = Bootstrap::STATE_EXITING;
    // Under IsIgr the mismatch ends the run through STATE_EXITING alone; otherwise the exception
    // also reports it to the caller.
    if (!bootstrap.Locator().IsIgr()) throw BootstrapperException(10, {});
}

// Starts the Agent update at most once while m_agentUpdateStarted stays set, and moves on to the
// client check either way. The flag is set before the call, so it holds even if the call throws.
void AgentClientStates::UpdateAgent(Bootstrap& bootstrap) {
    if (bootstrap.m_agentUpdateWanted && !bootstrap.m_agentUpdateStarted) {
        bootstrap.m_agentUpdateStarted = true;
        m_manager->UpdateAgent(bootstrap.Controller());
    }
    bootstrap.m_nextState = Bootstrap::STATE_CHECK_CLIENT;
}

// Picks the next step from what the manager reports. For an installed client, a running update
// comes before a running launch, and m_updateClientWhenCurrent matters only when neither is
// running.
void AgentClientStates::CheckClient(Bootstrap& bootstrap) {
    if (m_manager->IsClientInstalled(bootstrap.Controller())) {
        if (m_manager->IsClientUpdateRunning()) {
            VORN_LOG(Log(), vorn::log::Debug)
                << "An update is in progress. Transitioning to update state to track the update.";
            bootstrap.m_nextState = Bootstrap::STATE_UPDATE_CLIENT;
        } else if (m_manager->IsClientLaunchRunning()) {
            bootstrap.m_nextState = Bootstrap::STATE_LAUNCH_CLIENT;
        } else {
            bootstrap.m_nextState = bootstrap.m_updateClientWhenCurrent ? Bootstrap::STATE_UPDATE_CLIENT
                                                                        : Bootstrap::STATE_LAUNCH_CLIENT;
        }
        return;
    }
    // Registration gets one try before installation. With m_registrationTried false, the path is
    // CHECK_UNREGISTERED_CLIENT, back here, and then INSTALL_CLIENT if the client still isn't
    // installed.
    bootstrap.m_nextState = bootstrap.m_registrationTried ? Bootstrap::STATE_INSTALL_CLIENT
                                                          : Bootstrap::STATE_CHECK_UNREGISTERED_CLIENT;
}

void AgentClientStates::UpdateClient(Bootstrap& bootstrap) {
    if (!bootstrap.m_clientUpdateDone) {
        // Only a run with an install path on the command line changes the branch, and only if the
        // client has one set. It happens ahead of UpdateClient, so that the update is requested
        // after the switch.
        if (!bootstrap.CommandLineOptions().m_values.m_installpath.empty() &&
            !m_manager->GetClientBranch().empty()) {
            VORN_LOG(Log(), vorn::log::Info) << "Beta branch detected on client, setting to retail branch";
            m_manager->Client()->SetBranch(m_manager->m_clientUid, "");
        }
        bootstrap.m_clientUpdateDone = true;
        m_manager->UpdateClient(bootstrap.Controller());
    } else {
        VORN_LOG(Log(), vorn::log::Debug) << "Already updated client. Skipping update";
    }
    bootstrap.m_nextState = Bootstrap::STATE_LAUNCH_CLIENT;
}

// Looks for a folder that may already hold the client and registers it; with no folder, it asks
// the manager for instructions by product code instead. Setup mode never looks for a folder, so it
// takes the second way.
void AgentClientStates::CheckUnregisteredClient(Bootstrap& bootstrap) {
    BootstrapLocator& locator = bootstrap.Locator();
    std::string folder;
    if (!bootstrap.m_setupMode) {
        if (locator.IsIgr()) {
            folder = bootstrap.CommandLineOptions().m_values.m_clientdir;
            if (!folder.empty() && !IsUsableInstallFolder(folder)) {
                VORN_LOG(Log(), vorn::log::Warning)
                    << "Client folder from the command line refused: '" << folder << "'";
                // Clearing a refused folder sends it down the same path as an option that wasn't
                // given: the default platform folder below.
                folder.clear();
            }
            if (folder.empty()) folder = CombinePath(locator.PlatformDirectory(), kPlatformName);
        } else if (GetSettings().IsCindralTool) {
            folder =
                locator.ProcessDirectory().empty() ? locator.ProgramDirectory() : locator.ProcessDirectory();
        }
    }
    if (!folder.empty())
        m_manager->RegisterClient(bootstrap.Controller(), folder);
    else
        m_manager->RequestClientInstructions(bootstrap.Controller(), GetSettings().ClientProductCode);
    // Must be set before the return to CHECK_CLIENT, or a client that is still not installed would
    // be sent here again without end.
    bootstrap.m_registrationTried = true;
    bootstrap.m_nextState = Bootstrap::STATE_CHECK_CLIENT;
}

// Collects the install parameters and goes on to UPDATE_CLIENT. The region is passed in lower
// case, for example "EU" as "eu".
void AgentClientStates::InstallClient(Bootstrap& bootstrap) {
    BootstrapLocator& locator = bootstrap.Locator();
    const std::string locale = locator.SelectedLocale();
    const std::string region = boost::algorithm::to_lower_copy(locator.GetRegion());
    std::string tomePath;
    // The path stays empty unless the setup archive contains the platform folder.
    if (locator.SetupArchiveHasPlatformFolder()) tomePath = locator.SetupArchivePath();
    std::string installPath = bootstrap.CommandLineOptions().m_values.m_installpath;
    // Under IsIgr the fixed platform folder replaces an install path from the command line.
    if (locator.IsIgr()) installPath = CombinePath(locator.PlatformDirectory(), kPlatformName);
    m_manager->InstallClient(bootstrap.Controller(), locator.GetPatchUrl("patch"),
                             GetSettings().ClientProductCode, locale, region, locator.IsIgr(), installPath,
                             tomePath);
    bootstrap.m_nextState = Bootstrap::STATE_UPDATE_CLIENT;
}

// Last step of the sequence: progress in ZONE_DONE goes from 0 to 1 around the launch, so it
// doesn't reach 1 if the launch throws.
void AgentClientStates::LaunchClient(Bootstrap& bootstrap) {
    BootstrapController* controller = bootstrap.Controller();
    controller->SetProgress(ZONE_DONE, 0.0f);
    // A superstrapper uses the plain launch even in setup mode.
    if (bootstrap.m_setupMode && !GetSettings().IsSuperstrapper)
        m_manager->LaunchClientToInstall();
    else
        m_manager->LaunchClient();
    controller->SetProgress(ZONE_DONE, 1.0f);
    bootstrap.m_nextState = Bootstrap::STATE_EXITING;
}

}  // namespace Bootstrapper
