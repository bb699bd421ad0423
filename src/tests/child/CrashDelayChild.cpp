// Runs the state machine's thread with the program's own arguments (crashdelay among them) and crash
// reporting set up, then waits far longer than any crash delay: only the crash ends it early.
//
//   crash_delay_child --crashdelay=1 --vorndir=<folder> --setupdir=<folder> --lang=enUS --region=us
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Bootstrap.h"
#include "CrashReporting.h"
#include "InstallerCommandLine.h"
#include "base/Thread.h"

namespace {

// Quits at once, so the state machine stays out of the way of the crash.
class QuitController : public Bootstrapper::BootstrapController {
public:
    bool IsQuitRequested() const override { return true; }
    void SetProgress(int32_t, float) override {}
    void PostUiState(int32_t) override {}
    void SetRestartingElevated(bool) override {}
    void SetError(const std::string&, const std::string&, bool) override {}
    void SetStateMachineFinished() override {}
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Bootstrapper::g_installerCommandLine.ParseCommandLine(args);
    Bootstrapper::SetUpCrashReporting(".", 2943);
    QuitController controller;
    Bootstrapper::Bootstrap bootstrap(&controller, Bootstrapper::BootstrapServices());
    if (!Quillmar::Thread::Create(&Bootstrapper::BootstrapThreadProc, &bootstrap, &bootstrap.m_thread,
                                  "Bootstrapper", 0))
        return 3;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
