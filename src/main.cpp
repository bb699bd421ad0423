// The program's entry: the process's own arguments become the program's command line, then the window
// object runs the state machine and its exit code is the program's. A terminate signal closes the window as
// the user would, so the run still ends through its own shutdown.
#include <string>
#include <vector>

#include "InstallerCommandLine.h"
#include "Win32App.h"
#include "platform/window.h"

int main() {
    int exitCode = 0;
    {
        std::vector<std::string> args;
        Bootstrapper::BuildArgv(args);
        Bootstrapper::g_installerCommandLine.ParseCommandLine(args);
        Bootstrapper::g_installerCommandLine.RefuseOverlongPaths();
    }
    platform::CloseWindowOnTerminationSignals();
    {
        Bootstrapper::Win32App app;
        app.Run();
        exitCode = app.m_exitCode;
    }
    return exitCode;
}
