// The window's controller as the state machine and the entry see it: it creates and owns the state machine
// and keeps the flags both threads read. This one is headless, with no window and no screens; the window's
// controller takes its place.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "BootstrapServices.h"

namespace Bootstrapper {

class Bootstrap;

class GuiController : public BootstrapController {
public:
    // Creates the state machine, passing itself as its controller.
    GuiController();
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    bool IsQuitRequested() const override { return m_quit; }
    void SetProgress(int32_t zone, float fraction) override;
    void SetPendingUiState(int32_t uiState) override { m_pendingUiState = uiState; }
    void SetRestartingElevated(bool restarting) override { m_restartingElevated = restarting; }
    void SetError(const std::string& codeText, const std::string& message, bool native) override;
    void SetStateMachineFinished() override { m_stateMachineFinished.exchange(true); }

    // The user asked to quit: the state machine's loop ends.
    std::atomic<bool> m_quit{false};
    std::atomic<int32_t> m_pendingUiState{0};
    std::atomic<bool> m_restartingElevated{false};
    // The Bootstrapper thread has ended.
    std::atomic<bool> m_stateMachineFinished{false};

protected:
    std::mutex m_errorMutex;
    std::string m_errorCode;
    std::string m_errorMessage;
    bool m_errorNative = false;
    std::atomic<int32_t> m_zone{0};

    // One timer tick: asks the state machine to exit; true once its thread has ended and the run is over.
    bool Update();

    std::shared_ptr<Bootstrap> m_bootstrap;
};

}  // namespace Bootstrapper
