// What the window's controller needs of the state machine, and of the analytics the screens report to. The
// controller sees both only through these interfaces, so it runs against fakes as well as the real ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

class GuiController;

// The Agent's install form as the window shows it; copied by value into posted items.
struct InstallLocationInfo {
    std::string gameDir;         // the install path the Agent proposes
    std::string defaultGameDir;  // a copy of gameDir, shown on the form
    std::string dirName;         // the folder name that belongs at the end of the path
    uint64_t requiredSpace = 0;  // bytes
    uint32_t error = 0;          // the Agent's validation code, 0 = valid
};

// Every call but StartThread and IsRunning comes from the UI thread.
class StateMachine {
public:
    virtual ~StateMachine() = default;

    // Launcher mode (the window waits before it shows itself) or setup mode.
    virtual bool IsLauncherMode() const = 0;
    // Starts the thread named "Bootstrapper" that runs the states; false when it cannot be started.
    virtual bool StartThread() = 0;
    // The thread body is running (set when it starts, cleared when it ends).
    virtual bool IsRunning() const = 0;
    // The next state becomes STATE_EXITING.
    virtual void RequestExit() = 0;
    // The next state becomes STATE_CHECK_ENVIRONMENT: the work starts again from the first state.
    virtual void RestartFromFirstState() = 0;
    virtual void SetLocale(const std::string& locale) = 0;
    virtual void CancelUpdates() = 0;

    // The locator's current locale code and the installed Agent's version (-1: none).
    virtual std::string GetLocale() const = 0;
    virtual int GetInstalledAgentVersion(int which) const = 0;

    // The Agent manager's pending install context; without one, the setters do nothing.
    virtual bool HasInstallContext() const = 0;
    virtual void SetInstallLocation(const std::string& path) = 0;
    virtual void SetShortcuts(bool create) = 0;
    virtual void FinishInstallConfiguration() = 0;
};

// The program's state machine, built for the controller (which it is given, borrowed).
std::shared_ptr<StateMachine> MakeBootstrapStateMachine(GuiController* controller);

// The screens' reports. Kinds of ReportError: Impression (the error screen was shown), ClickThrough (the
// error link was clicked).
class ScreenAnalytics {
public:
    enum ErrorKind : int32_t { Impression = 0, ClickThrough = 1 };
    virtual ~ScreenAnalytics() = default;
    virtual void ReportInstallStep(const std::string& step, const std::string& page, int retailAgentVersion,
                                   int betaAgentVersion) = 0;
    virtual void ReportError(ErrorKind kind, const std::string& error, const std::string& info) = 0;
    virtual void EndSession() = 0;
    // The page view "/install/language-selection/" with the session's header, timestamp and variables.
    virtual void ReportPageView(const std::string& page) = 0;
};

// The reports as the program sends them, through its analytics events.
std::shared_ptr<ScreenAnalytics> MakeProgramScreenAnalytics();

}  // namespace Bootstrapper
