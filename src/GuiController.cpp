#include "GuiController.h"

#include "Bootstrap.h"
#include "base/Log.h"

namespace Bootstrapper {

GuiController::GuiController() : m_bootstrap(std::make_shared<Bootstrap>(this)) {}

GuiController::~GuiController() { m_bootstrap.reset(); }

bool GuiController::Update() {
    // Headless, there is nothing to show: the run is over as soon as the state machine is.
    m_bootstrap->m_nextState = Bootstrap::STATE_EXITING;
    if (!m_stateMachineFinished || m_bootstrap->m_threadRunning) return false;
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Bootstrapper is now ready to shutdown";
    return true;
}

}  // namespace Bootstrapper
