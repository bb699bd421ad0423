#include "GuiController.h"

#include "Bootstrap.h"
#include "base/Log.h"

namespace Bootstrapper {

GuiController::GuiController() : m_bootstrap(std::make_shared<Bootstrap>(this)) {}

GuiController::~GuiController() { m_bootstrap.reset(); }

void GuiController::SetProgress(int32_t zone, float) {
    if (m_zone.exchange(zone) != zone) {
        VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Progress zone changed to: " << ZoneName(zone);
    }
}

void GuiController::SetError(const std::string& codeText, const std::string& message, bool native) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_errorCode = codeText;
    m_errorMessage = message;
    m_errorNative = native;
}

bool GuiController::Update() {
    // Headless, there is nothing to show: the run is over as soon as the state machine is.
    m_bootstrap->m_nextState = Bootstrap::STATE_EXITING;
    if (!m_stateMachineFinished || m_bootstrap->m_threadRunning) return false;
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Bootstrapper is now ready to shutdown";
    return true;
}

}  // namespace Bootstrapper
