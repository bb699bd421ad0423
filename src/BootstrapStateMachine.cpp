// The controller's view of the program's state machine: the Bootstrap object behind the StateMachine
// interface, created as a shared object that is given the controller.
#include "Bootstrap.h"
#include "GuiController.h"
#include "Settings.h"
#include "StringTable.h"
#include "base/Thread.h"

namespace Bootstrapper {

namespace {

// Forwards each call of the interface to the one Bootstrap object it shares, adding no state of
// its own. The exit and restart requests only store the next state for the thread to pick up.
class BootstrapStateMachine : public StateMachine {
public:
    explicit BootstrapStateMachine(GuiController* controller)
        : m_bootstrap(std::make_shared<Bootstrap>(controller)) {}

    bool IsLauncherMode() const override { return GetSettings().IsLauncher; }
    // The thread procedure gets a raw pointer, which adds no reference, so this object's
    // m_bootstrap has to keep the Bootstrap alive while the thread runs.
    bool StartThread() override {
        return Quillmar::Thread::Create(&BootstrapThreadProc, m_bootstrap.get(), &m_bootstrap->m_thread,
                                        "Bootstrapper", 0);
    }
    bool IsRunning() const override { return m_bootstrap->m_threadRunning; }
    // Returns at once without waiting for the thread. A RestartFromFirstState that comes before
    // the value is read overwrites the request, since both write the same field.
    void RequestExit() override { m_bootstrap->m_nextState = Bootstrap::STATE_EXITING; }
    void RestartFromFirstState() override { m_bootstrap->m_nextState = Bootstrap::STATE_CHECK_ENVIRONMENT; }
    void SetLocale(const std::string& locale) override { m_bootstrap->SetLocale(locale); }
    void CancelUpdates() override { m_bootstrap->CancelUpdates(); }
    std::string GetLocale() const override { return GetStringTable().GetCurrentLocale(); }
    // The argument is ignored: the answer is -1 for every agent.
    int GetInstalledAgentVersion(int) const override { return -1; }
    // m_agentStates is dereferenced unchecked here and in the three calls below, so it must exist
    // before the controller uses them.
    bool HasInstallContext() const override { return m_bootstrap->m_agentStates->HasInstallContext(); }
    void SetInstallLocation(const std::string& path) override {
        m_bootstrap->m_agentStates->SetInstallLocation(path);
    }
    void SetShortcuts(bool create) override { m_bootstrap->m_agentStates->SetShortcuts(create); }
    void FinishInstallConfiguration() override { m_bootstrap->m_agentStates->FinishInstallConfiguration(); }

    std::shared_ptr<Bootstrap> m_bootstrap;
};

}  // namespace

std::shared_ptr<StateMachine> MakeBootstrapStateMachine(GuiController* controller) {
    return std::make_shared<BootstrapStateMachine>(controller);
}

}  // namespace Bootstrapper
