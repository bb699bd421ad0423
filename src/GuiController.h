// The platform-independent half of the window: it owns the state machine, decides which screen is shown
// (the UI state), turns progress reports into one overall value and a status line, runs the work other
// threads post to it, and does all of this from the window's timer tick. The operating-system side is
// reached through the pure operations, which the window implements.
//
// Threads: everything runs on the UI thread except SetProgress, PostError, PostEvent and the atomic flags
// marked below, which the Bootstrapper thread (and the Agent client's threads, for PostEvent) use.
#pragma once

#include <atomic>
#include <boost/format.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

#include "StateMachine.h"
#include "base/Lock.h"
#include "base/Log.h"
#include "base/Queue.h"

namespace ui {
class Screen;
class Selectable;
}  // namespace ui

namespace Bootstrapper {

enum UiState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_SELECT_LANGUAGE = 1,
    UISTATE_RUNNING_BOOTSTRAP = 2,
    UISTATE_RUNNING_INTERSTITIAL = 3,
    UISTATE_RUNNING_INSTALL_INIT = 4,
    UISTATE_RUNNING_INSTALL_PROGRESS = 5,
    UISTATE_RUNNING_ERROR = 6,
    UISTATE_SHUTDOWN = 7,
};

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

// The name texts of the tables; "Unknown" for a value without one.
std::ostream& ZoneName(std::ostream& out, int32_t zone);
std::ostream& UiStateName(std::ostream& out, int32_t state);
// The overall progress at the zone's start and end; 0 for a zone without a span.
float ZoneStart(int32_t zone);
float ZoneEnd(int32_t zone);
// The status line's string-table key of a zone from 0 to ZONE_DONE; empty for the zones without one.
const char* ZoneStatusKey(int32_t zone);
// Points the widget toolkit's text, image, font, language and link hooks at the program's string table,
// settings and browser, and picks the current locale's font.
void BindToolkitToProgram();
// The 32-bit FNV-1a hash that binds action texts and screen names.
constexpr uint32_t Fnv1a32(const char* text) {
    uint32_t hash = 0x811C9DC5u;
    for (; *text; ++text) hash = (hash ^ static_cast<uint8_t>(*text)) * 0x01000193u;
    return hash;
}
bool IsKoreanLocale(const std::string& locale);

// A localized format filled with its arguments; a translation whose placeholders do not fit them is shown as
// it stands (and logged) instead of ending the UI tick with an exception.
template <typename... Args>
std::string FormatLocalizedText(const std::string& format, const Args&... args) {
    try {
        boost::format f(format);
        (f % ... % args);
        return f.str();
    } catch (const boost::io::format_error& error) {
        VORN_LOG(GetMainLogSource(), vorn::log::Warning)
            << "Bad localized format \"" << format << "\": " << error.what();
        return format;
    }
}

// Where the controller takes time from: the system clock in 100-ns units since 1970 and a millisecond tick.
struct ControllerClock {
    std::function<int64_t()> now;
    std::function<uint32_t()> tickCount;
};
ControllerClock SystemControllerClock();

class GuiController : public std::enable_shared_from_this<GuiController> {
public:
    using StateMachineFactory = std::function<std::shared_ptr<StateMachine>(GuiController*)>;

    // Builds the state machine through factory (the program's own when empty) and installs the toolkit's
    // hooks. Without analytics the screens report through the program's analytics events.
    explicit GuiController(StateMachineFactory factory = {}, ControllerClock clock = {},
                           std::shared_ptr<ScreenAnalytics> analytics = {});
    // Destroys the screens, then releases the state machine, which waits for its thread.
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    virtual int32_t GetProgressZone() { return m_progressZone; }
    virtual void FitWindowToScreen() = 0;
    // Modal: true with path = the chosen folder joined with leafName.
    virtual bool ChooseFolder(std::string& path, const std::string& leafName) = 0;
    virtual void UpdateBootstrapScreen() = 0;
    virtual void ShowErrorScreen() = 0;
    virtual void Redraw() = 0;
    virtual void ShowMessageBox() = 0;
    virtual void CloseWindow() = 0;
    virtual void SetWindowTitle() = 0;
    virtual void RequestQuit();
    virtual void DragWindow(float x, float y) = 0;
    virtual void MinimizeWindow() = 0;

    // Any thread.
    void SetProgress(int32_t zone, float fraction);
    // Any thread: the error shown on the error screen, published through the event queue so the UI thread
    // never reads the strings while they are written.
    void PostError(const std::string& code, const std::string& message, bool native);
    // Any thread: runs item on the UI thread's next tick.
    void PostEvent(const std::function<void()>& item);
    // Any thread: the work has ended. Queued behind what the thread posted before, so an error it posted
    // last is shown rather than lost to the shutdown.
    void PostWorkDone();

    // UI thread.
    void SetUiState(int32_t state);
    void Update();
    ui::Screen* GetScreen(const std::string& name);
    void ShowScreen(const std::string& name);
    void OnInstallLocationRequested(const InstallLocationInfo& info);
    void OnEnterKey();

    // The screens' actions.
    void OnInstallClicked();
    void OnChangeFolderClicked();
    void OnErrorLinkClicked();
    void OnLearnMoreClicked();
    void OnLanguageConfirmed();
    void OnLanguageSelected(ui::Selectable* item);
    void OnContinueInstall();

    // The UI event queue. PostEvent also wakes the message loop; an item pushed here directly waits for the
    // next timer tick.
    Quillmar::Util::ThreadSafeQueue<std::function<void()>> m_events;
    // Written by other threads (see the header's note).
    std::atomic<int32_t> m_pendingUiState{UISTATE_RUNNING_INVISIBLE};
    std::atomic<bool> m_quitRequested{false};
    std::atomic<bool> m_waitingForUpdate{false};
    std::atomic<bool> m_workDone{false};
    std::atomic<bool> m_stayHidden{false};

    // The UI thread's view; read-only for the window.
    int32_t m_uiState = UISTATE_RUNNING_INVISIBLE;
    std::string m_errorCode;
    std::string m_errorMessage;
    bool m_errorNative = false;
    std::string m_statusText;
    float GetProgress() const { return m_progress; }
    ui::Screen* m_activeScreen = nullptr;
    std::string m_activeScreenName;
    std::shared_ptr<StateMachine> m_bootstrap;

    // Opens a URL in the browser; Quillmar::URL::OpenInBrowser unless replaced.
    std::function<bool(const char*)> m_openUrl;

protected:
    // The per-screen preparation of "language" and "splash".
    void PrepareScreen(const std::string& name, ui::Screen& screen);
    void ProcessEvents();
    void UpdateStatusText();
    void RefreshScreen();
    void FinishShutdown();
    void ShowErrorState();
    void ReportUiState(int32_t state);
    void RegisterCallbacks(ui::Screen& screen);
    void ShowInstallForm(const InstallLocationInfo& info);
    void UpdateInstallStatus(ui::Screen& screen, const InstallLocationInfo& info, bool showRequiredSpace);
    void ApplyInstallFormResult(ui::Screen& screen, uint32_t code, bool showRequiredSpace);

    ControllerClock m_clock;
    std::shared_ptr<ScreenAnalytics> m_analytics;
    std::atomic<int32_t> m_progressZone{ZONE_VERSIONCHECK};
    std::atomic<float> m_progress{0.0f};
    std::string m_installFolderName;  // under m_lock
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> m_screens;
    int64_t m_startTime = 0;
    int64_t m_quitTime = 0;
    Quillmar::Lock::CriticalSection m_lock;  // the install form's data and the per-tick refresh
    std::deque<std::function<void()>> m_eventBatch;
    std::function<void()> m_deferredInstallForm;  // under m_lock
    bool m_interstitialDone = false;
    int64_t m_invisibleDelay = 0;  // milliseconds

    // Run on the posting thread after an item is queued: the window wakes its message loop with it. Set and
    // cleared by the window under m_wakeLock, so a late post never reaches a window that is gone.
    void SetWakeHook(std::function<void()> wake);

private:
    std::mutex m_wakeLock;
    std::function<void()> m_wake;
};

}  // namespace Bootstrapper
