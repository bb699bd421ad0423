// The program's state machine, run on the "Bootstrapper" thread. This one has no state handlers yet: built,
// it loads the settings and the error-message tables, takes the command line's display language, and goes
// straight to STATE_EXITING; the full state machine takes its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

namespace Quillmar::Thread {
struct ThreadRecord;
}

namespace Bootstrapper {

class GuiController;

class Bootstrap {
public:
    enum State : int32_t {
        STATE_INVALID_PROGRESS_STATE = -1,
        STATE_CHECK_ENVIRONMENT = 0,
        STATE_UPDATE_BOOTSTRAPPER = 1,
        STATE_EXTRACT_AGENT = 2,
        STATE_START_AGENT = 3,
        STATE_CHECK_AGENT = 4,
        STATE_UPDATE_AGENT = 5,
        STATE_CHECK_CLIENT = 6,
        STATE_UPDATE_CLIENT = 7,
        STATE_LAUNCH_CLIENT = 8,
        STATE_CHECK_UNREGISTERED_CLIENT = 9,
        STATE_INSTALL_CLIENT = 10,
        STATE_SELECT_LANGUAGE = 11,
        STATE_TRIGGER_RESTART = 12,
        STATE_EXITING = 13,
    };

    // On the main thread, inside the controller's constructor; controller is borrowed.
    explicit Bootstrap(GuiController* controller);
    // Waits for the "Bootstrapper" thread.
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // Switches the error-message tables to locale.
    void SetLocale(const std::string& locale);
    void CancelUpdates() {}
    // Dispatches states until STATE_EXITING or the controller's quit flag.
    void RunMainLoop();

    GuiController* m_controller;
    int32_t m_currentState = STATE_INVALID_PROGRESS_STATE;
    std::atomic<int32_t> m_nextState{STATE_INVALID_PROGRESS_STATE};
    Quillmar::Thread::ThreadRecord* m_thread = nullptr;  // stored by the window's Run
    std::atomic<bool> m_threadRunning{false};
};

// The state's name, "Unknown" for a value outside the table.
std::ostream& StateName(std::ostream& out, int32_t state);

// The "Bootstrapper" thread's start routine; param is the Bootstrap object.
uint32_t BootstrapThreadProc(void* param);

}  // namespace Bootstrapper
