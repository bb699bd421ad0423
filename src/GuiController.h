// The window's controller as the state machine and the entry see it: it creates and owns the state machine
// and keeps the flags both threads read. This one is headless, with no window and no screens; the window's
// controller takes its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace Bootstrapper {

class Bootstrap;

enum ProgressZone : int32_t {
    ZONE_NONE = 0,
    ZONE_VERSIONCHECK = 1,
    ZONE_REPLACESETUP = 2,
    ZONE_INSTALLAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_UPDATECLIENT = 5,
    ZONE_INSTALLCLIENT_DISC_START = 6,
    ZONE_INSTALLCLIENT_DISC = 7,
    ZONE_UPDATECLIENT_DISC = 8,
    ZONE_INSTALLCLIENT_WEB_START = 9,
    ZONE_INSTALLCLIENT_WEB = 10,
    ZONE_UPDATECLIENT_WEB = 11,
    ZONE_DONE = 12,
};

// The zone's name; "Unknown" for a value without one.
std::ostream& ZoneName(std::ostream& out, int32_t zone);

class GuiController {
public:
    // Creates the state machine, passing itself as its controller.
    GuiController();
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // Any thread.
    void SetProgress(int32_t zone, float fraction);
    void PostError(const std::string& code, const std::string& message, bool native);

    // Written by the Bootstrapper thread, read by the window thread (and the other way round for the quit).
    std::atomic<int32_t> m_pendingUiState{0};
    std::atomic<bool> m_quitRequested{false};
    std::atomic<bool> m_workDone{false};    // the Bootstrapper thread has ended
    std::atomic<bool> m_stayHidden{false};  // an elevated copy takes over

protected:
    // One timer tick: asks the state machine to exit; true once its thread has ended and the run is over.
    bool Update();

    std::mutex m_errorMutex;
    std::string m_errorCode;
    std::string m_errorMessage;
    bool m_errorNative = false;
    std::atomic<int32_t> m_progressZone{ZONE_VERSIONCHECK};
    std::shared_ptr<Bootstrap> m_bootstrap;
};

}  // namespace Bootstrapper
