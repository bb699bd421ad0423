// The window's controller as the state machine and the entry see it: it creates and owns the state machine
// and keeps the flags both threads read. This one is headless, with no window and no screens; the window's
// controller takes its place.
#pragma once

#include <atomic>
#include <memory>

namespace Bootstrapper {

class Bootstrap;

class GuiController {
public:
    // Creates the state machine, passing itself as its controller.
    GuiController();
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // The user asked to quit: the state machine's loop ends at its next poll.
    std::atomic<bool> m_quit{false};
    // The Bootstrapper thread has ended.
    std::atomic<bool> m_stateMachineFinished{false};

protected:
    // One timer tick: asks the state machine to exit; true once its thread has ended and the run is over.
    bool Update();

    std::shared_ptr<Bootstrap> m_bootstrap;
};

}  // namespace Bootstrapper
