// The program's window object, which the entry builds, runs and destroys. This one is headless: it runs the
// state machine's thread and a 1 ms tick of its controller instead of a window and its message loop; the
// window takes its place.
#pragma once

#include <cstdint>
#include <string>

#include "GuiController.h"

namespace Bootstrapper {

class Win32App : public GuiController {
public:
    Win32App() = default;

    // Starts the "Bootstrapper" thread and ticks until the run is over; then m_exitCode holds the result.
    void Run();

    std::string m_title;
    int32_t m_exitCode = 0;
};

}  // namespace Bootstrapper
