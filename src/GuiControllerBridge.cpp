/*
 * Forwards calls from the state machine to the window's controller. Simple flags are stored
 * straight into the controller's atomics, while a UI state or an install location request is
 * queued as an event, so it runs on the UI thread in the order it was posted.
 */
#include "GuiControllerBridge.h"

#include "GuiController.h"

namespace Bootstrapper {

bool GuiControllerBridge::IsQuitRequested() const { return m_controller.m_quitRequested; }

void GuiControllerBridge::SetProgress(int32_t zone, float fraction) { m_controller.SetProgress(zone, fraction); }

void GuiControllerBridge::SetRestartingElevated(bool restarting) { m_controller.m_stayHidden = restarting; }

void GuiControllerBridge::SetError(const std::string& code, const std::string& message, bool native) {
    m_controller.PostError(code, message, native);
}

void GuiControllerBridge::SetStateMachineFinished() { m_controller.PostWorkDone(); }

void GuiControllerBridge::SetUpdateWait(bool waiting) { m_controller.m_waitingForUpdate = waiting; }

void GuiControllerBridge::PostUiState(int32_t uiState) {
    GuiController* controller = &m_controller;
    controller->PostEvent([controller, uiState] { controller->m_pendingUiState = uiState; });
}

// The lambda holds its own copy of info, as it runs on a later tick, when the caller's reference
// may no longer be valid.
void GuiControllerBridge::PostInstallLocationRequest(const InstallLocationInfo& info) {
    GuiController* controller = &m_controller;
    controller->PostEvent([controller, info] { controller->OnInstallLocationRequested(info); });
}

}  // namespace Bootstrapper
