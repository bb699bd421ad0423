#include "GuiController.h"

#include <sstream>

#include "Bootstrap.h"
#include "base/Log.h"

namespace Bootstrapper {

namespace {

const char* const kZoneNames[] = {
    "ZONE_NONE",
    "ZONE_VERSIONCHECK",
    "ZONE_REPLACESETUP",
    " ZONE_INSTALLAGENT",
    "ZONE_UPDATEAGENT",
    "ZONE_UPDATECLIENT",
    "ZONE_INSTALLCLIENT_DISC_START",
    "ZONE_INSTALLCLIENT_DISC",
    "ZONE_UPDATECLIENT_DISC",
    "ZONE_INSTALLCLIENT_WEB_START",
    "ZONE_INSTALLCLIENT_WEB",
    "ZONE_UPDATECLIENT_WEB",
    "ZONE_DONE",
};

}  // namespace

std::ostream& ZoneName(std::ostream& out, int32_t zone) {
    return out << (zone >= ZONE_NONE && zone <= ZONE_DONE ? kZoneNames[zone] : "Unknown");
}

GuiController::GuiController() : m_bootstrap(std::make_shared<Bootstrap>(this)) {}

GuiController::~GuiController() { m_bootstrap.reset(); }

void GuiController::SetProgress(int32_t zone, float) {
    if (m_progressZone.exchange(zone) == zone) return;
    std::ostringstream name;
    ZoneName(name, zone);
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Progress zone changed to: " << name.str();
}

void GuiController::PostError(const std::string& code, const std::string& message, bool native) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_errorCode = code;
    m_errorMessage = message;
    m_errorNative = native;
}

bool GuiController::Update() {
    // Headless, there is nothing to show: the run is over as soon as the state machine is.
    m_bootstrap->m_nextState = Bootstrap::STATE_EXITING;
    if (!m_workDone || m_bootstrap->m_threadRunning) return false;
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Bootstrapper is now ready to shutdown";
    return true;
}

}  // namespace Bootstrapper
