// The window's controller as the state machine sees it: the one way the Bootstrapper thread (and the Agent
// listener's threads) reach the controller. Changes that the window must apply in order go through its event
// queue; only the controller's atomic flags are written directly, and only here.
#pragma once

#include "BootstrapServices.h"

namespace Bootstrapper {

class GuiController;

class GuiControllerBridge : public BootstrapController {
public:
    explicit GuiControllerBridge(GuiController& controller) : m_controller(controller) {}

    bool IsQuitRequested() const override;
    void SetProgress(int32_t zone, float fraction) override;
    void SetRestartingElevated(bool restarting) override;
    void SetError(const std::string& code, const std::string& message, bool native) override;
    void SetStateMachineFinished() override;
    void SetUpdateWait(bool waiting) override;
    void PostUiState(int32_t uiState) override;
    void PostInstallLocationRequest(const InstallLocationInfo& info) override;

private:
    GuiController& m_controller;
};

}  // namespace Bootstrapper
