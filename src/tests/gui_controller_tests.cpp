// The window and its controller driven tick by tick against a scripted state machine, a fake clock and the
// headless window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bootstrap.h"
#include "ErrorCodes.h"
#include "GeoIp.h"
#include "GuiController.h"
#include "InstallerCommandLine.h"
#include "basetest/LogCapture.h"
#include "ResolveText.h"
#include "Settings.h"
#include "StringTable.h"
#include "SystemQueries.h"
#include "Win32App.h"
#include "platform/registry.h"
#include "testkit/fake_clock.h"
#include "testkit/testkit.h"
#include "ui/Widgets.h"

namespace {

using namespace Bootstrapper;

// Stands in for the program's state machine without running a thread: calls from the window become
// counters or stored values that a test reads back, and the public fields let a test choose what
// the window is told. Nothing here changes the window by itself.
class FakeStateMachine : public StateMachine {
public:
    bool IsLauncherMode() const override { return launcher; }
    // Raises the flag and starts nothing, so the machine counts as running until a test clears
    // running itself.
    bool StartThread() override {
        running = true;
        return true;
    }
    bool IsRunning() const override { return running; }
    // Counts the request but leaves running true. That lets a test hold the window in its shutdown
    // state for as long as it likes and then end the "thread" by hand.
    void RequestExit() override { ++exitRequests; }
    void RestartFromFirstState() override { ++restarts; }
    void SetLocale(const std::string& value) override { locale = value; }
    void CancelUpdates() override { ++cancels; }
    std::string GetLocale() const override { return "enUS"; }
    // Gives 7 for index 1 and -1 for other values. The two numbers differ so that a swap of retail
    // and beta in the analytics report shows up as "-1 7" instead of "7 -1".
    int GetInstalledAgentVersion(int which) const override { return which == 1 ? 7 : -1; }
    bool HasInstallContext() const override { return installContext; }
    void SetInstallLocation(const std::string& path) override { installLocation = path; }
    void SetShortcuts(bool create) override { shortcuts = create ? 1 : 0; }
    void FinishInstallConfiguration() override { ++finished; }

    bool launcher = false;
    std::atomic<bool> running{false};
    bool installContext = true;
    int exitRequests = 0, restarts = 0, cancels = 0, finished = 0;
    // Three values: -1 until SetShortcuts is called, then 1 or 0, so "never asked" can be told
    // from "asked for none".
    int shortcuts = -1;
    std::string locale, installLocation;
};

// Turns each report into one line of text in a single list, so a test checks the arguments and the
// order of different kinds of report with plain string compares.
class FakeAnalytics : public ScreenAnalytics {
public:
    void ReportInstallStep(const std::string& step, const std::string& page, int retail, int beta) override {
        calls.push_back("step " + step + " " + page + " " + std::to_string(retail) + " " +
                        std::to_string(beta));
    }
    // The kind is written as its number and info comes last after a space. With an empty info the
    // line therefore ends in a space, which the expected strings must carry, as in "error 0
    // QMRVRNBTS0000000A ".
    void ReportError(ErrorKind kind, const std::string& error, const std::string& info) override {
        calls.push_back("error " + std::to_string(kind) + " " + error + " " + info);
    }
    void EndSession() override { calls.push_back("end"); }
    void ReportPageView(const std::string& page) override { calls.push_back("view " + page); }

    std::vector<std::string> calls;
};

// Fixture that owns one window at a time, its fake machine and analytics, and two hand-moved
// clocks. A test calls Start (or Make and then CreateAppWindow), advances time with Tick, and
// reads the window's fields directly. Time does not pass unless a test moves it.
class Window : public ::testing::Test {
protected:
    // The registry goes into this test's temporary folder, so a locale stored by one test is not
    // read by the next.
    void SetUp() override {
        platform::SetRegistryFolder(m_dir / "registry");
        // A state machine that runs asks the geo-IP service at a closed port of this machine.
        SetGeoIpHost("127.0.0.1:1");
    }
    // The window goes first, while the registry folder and the geo-IP host are still the test's
    // own. What follows is process-wide state that would otherwise carry over into the next test.
    void TearDown() override {
        m_app.reset();
        SetGeoIpHost("");
        platform::SetRegistryFolder("");
        SetStringTableLocale("enUS");
        // Both flags are set by the test of the required-space note; clearing them here covers a
        // test that stops halfway.
        GetSettings().IsCindralTool = false;
        GetSettings().IsSuperstrapper = false;
    }

    // A window on the test's clocks with a fresh state machine and analytics, its window made by window
    // (the program's own choice when empty) once CreateAppWindow runs.
    Win32App& Make(Win32App::WindowFactory window, bool launcher = false) {
        // Each call replaces the machine and the analytics, so counters and calls start from
        // nothing. The clocks are not reset: a second window in the same test begins at the time
        // the first one reached.
        m_machine = std::make_shared<FakeStateMachine>();
        m_machine->launcher = launcher;
        m_analytics = std::make_shared<FakeAnalytics>();
        ControllerClock clock;
        // The fake clock counts nanoseconds and the reader divides by its argument: 100 gives the
        // wall clock's 100-ns units, 1'000'000 on the next line gives milliseconds.
        clock.now = m_wall.Reader(100);
        clock.tickCount = [tick = m_tick.Reader(1'000'000)] { return static_cast<uint32_t>(tick()); };
        // A local copy, so that the factory holds the machine itself and not the fixture's member,
        // which the next Make points at another one.
        auto machine = m_machine;
        // The new window is built before the old one is destroyed by the assignment. A Win32App
        // reference from an earlier Make or Start is dead once this line has run.
        m_app = std::make_unique<Win32App>([machine](GuiController*) { return machine; }, clock, m_analytics,
                                           std::move(window));
        return *m_app;
    }
    // A window in the given mode whose hidden window exists and whose state machine runs.
    Win32App& Start(bool launcher = false, int screenWidth = 1920, int screenHeight = 1080) {
        // The screen size is captured by value because the factory runs later, inside
        // CreateAppWindow.
        Make(
            [screenWidth, screenHeight] { return platform::CreateHeadlessWindow(screenWidth, screenHeight); },
            launcher);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
        // returns a reference cannot do.
        EXPECT_TRUE(m_app->CreateAppWindow());
        m_machine->StartThread();
        return *m_app;
    }
    // Moves both clocks by the same amount, so a delay comes out the same whichever of them it is
    // measured on.
    void AdvanceClocks(int64_t ms) {
        m_wall.AdvanceMs(ms);
        m_tick.AdvanceMs(ms);
    }
    // Sets the tick count to an absolute value and leaves the wall clock alone. The value is
    // widened before it is multiplied, since in 32 bits anything above 4294 ms would overflow.
    void SetTick(uint32_t ms) { m_tick.Set(int64_t{ms} * 1'000'000); }
    // Time moves first and then one update runs, so the update sees the new time. A state set
    // directly in m_pendingUiState is entered by one tick; something posted takes two, the first
    // to run the item and the second to enter the state it asked for.
    void Tick(int64_t ms = 1) {
        AdvanceClocks(ms);
        m_app->Update();
    }
    // Needs a window made by CreateAppWindow; after Make alone there is nothing to refer to.
    platform::Window& Win() { return *m_app->GetWindow(); }
    // The cast gives null when the element is of another type than T, so a test that asserts
    // non-null also checks the kind of widget in the layout.
    template <typename T>
    T* Element(const std::string& screen, const std::string& id) {
        return dynamic_cast<T*>(m_app->GetScreen(screen)->FindElement(id));
    }
    // Delivers the form the way the state machine does, as a posted item. The first tick runs it
    // and the second enters the install state. With an empty dirName the texts are filled in but
    // the state stays as it was.
    void ShowInstallForm(uint32_t code, const std::string& dirName = "Thornvale") {
        InstallLocationInfo info{"/opt/games/Thornvale", "/opt/games/Thornvale", dirName, 25'000'000'000,
                                 code};
        m_app->PostEvent([this, info] { m_app->OnInstallLocationRequested(info); });
        Tick();
        Tick();
    }

    // Declared first and so destroyed last, after the objects that may still use files in it.
    testkit::TempDir m_dir;
    // The controller's clocks: wall time in 100-ns units and the tick count in milliseconds (from 1'000'000),
    // which a test may also move alone.
    testkit::FakeClock m_wall{1'700'000'000'000'000'000};
    // Moves with m_wall through AdvanceClocks, or alone through SetTick where a test is about the
    // dots and the refresh of the text.
    testkit::FakeClock m_tick;
    std::shared_ptr<FakeStateMachine> m_machine;
    std::shared_ptr<FakeAnalytics> m_analytics;
    std::unique_ptr<Win32App> m_app;
};

// The launcher's delay is 1500 ms: at 1499 the window is still hidden and one millisecond more
// shows it. Setup mode has no such delay and shows on its first tick.
TEST_F(Window, LauncherModeStaysInvisibleForItsDelaySetupModeShowsAtOnce) {
    Win32App& launcher = Start(/*launcher=*/true);
    Tick(1499);
    EXPECT_EQ(launcher.m_uiState, UISTATE_RUNNING_INVISIBLE);
    EXPECT_FALSE(Win().IsVisible());
    Tick(1);
    EXPECT_EQ(launcher.m_uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(launcher.m_activeScreenName, "bootstrap");
    EXPECT_TRUE(Win().IsVisible());

    // Replaces the launcher window; the reference called launcher must not be used from here on.
    Win32App& setup = Start(/*launcher=*/false);
    Tick();
    EXPECT_EQ(setup.m_uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_TRUE(Win().IsVisible());
    EXPECT_EQ(Win().GetTitle(), ResolveText("{WindowTitle_Setup}"));
}

TEST_F(Window, WhatEndsTheInvisibleState) {
    basetest::LogCapture log;
    // An error goes straight to the error screen, never through the bootstrap screen.
    Win32App& app = Start(/*launcher=*/true);
    // The last argument chooses the program's own error screen (false) or a native message box
    // (true).
    app.PostError("QMRVRNBTS0000000A", "It broke", false);
    Tick();
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_INVISIBLE);  // the error arrives with this tick's items
    Tick();
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_ERROR);
    EXPECT_EQ(app.m_activeScreenName, "error");
    // The log is the witness for the path taken: looking at the state after a tick could miss a
    // bootstrap screen that was passed through.
    EXPECT_TRUE(log.Has("UI State changed to: UISTATE_RUNNING_ERROR"));
    EXPECT_FALSE(log.Has("UI State changed to: UISTATE_RUNNING_BOOTSTRAP"));
    // Kind 0 is reported when the error screen appears; a click on the error's link reports kind
    // 1.
    EXPECT_EQ(m_analytics->calls.back(), "error 0 QMRVRNBTS0000000A ");

    // Work that ends while invisible shuts down without ever showing the window.
    Win32App& done = Start(/*launcher=*/true);
    // Sets the flag directly, as if the work had ended, to reach the shutdown without a real
    // thread.
    done.m_workDone = true;
    Tick();
    EXPECT_EQ(done.m_uiState, UISTATE_SHUTDOWN);
    // The whole list is compared, not its last entry: the session ends exactly once and no page or
    // step is reported for a window that was not shown.
    EXPECT_EQ(m_analytics->calls, std::vector<std::string>{"end"});
    EXPECT_FALSE(Win().IsVisible());

    // Staying hidden outlasts the launcher's delay.
    Win32App& hidden = Start(/*launcher=*/true);
    hidden.m_stayHidden = true;
    // 60'000 ms is forty times the launcher's delay, so the elapsed time alone would long since
    // have shown the window.
    Tick(60'000);
    EXPECT_EQ(hidden.m_uiState, UISTATE_RUNNING_INVISIBLE);
    EXPECT_FALSE(Win().IsVisible());
}

// Closing has two separate waits: one second on the bootstrap screen with a waiting text, then, in
// the shutdown state, as long as the state machine runs. The window may be destroyed only after
// both.
TEST_F(Window, QuitWaitsOnTheBootstrapScreenAndClosesOnlyOnceTheThreadHasEnded) {
    basetest::LogCapture log;
    Win32App& app = Start();
    Tick();
    ASSERT_EQ(app.m_uiState, UISTATE_RUNNING_BOOTSTRAP);
    Win().PostEvent({platform::WindowEvent::CLOSE});
    platform::WindowEvent event;
    // A timeout of 0 takes the queued event at once. The test passes it on by hand, which keeps
    // the reaction to the event apart from the work of a tick.
    ASSERT_TRUE(Win().WaitEvent(event, 0));
    app.Dispatch(event);
    EXPECT_TRUE(log.Has("The user has asked bootstrapper to quit"));
    // Updates are cancelled as soon as the close is handled, not after the one-second wait.
    EXPECT_EQ(m_machine->cancels, 1);
    Tick(999);
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_BOOTSTRAP);
    // Only the beginning is compared, because dots may follow the text depending on the tick
    // count.
    EXPECT_EQ(app.m_statusText.substr(0, LookupString("Close_Waiting").size()),
              LookupString("Close_Waiting"));
    // The 1000th millisecond since the close ends the wait; at 999 the bootstrap screen was still
    // up.
    Tick(1);
    EXPECT_EQ(app.m_uiState, UISTATE_SHUTDOWN);
    Tick(5000);  // the state machine is still running: the window stays
    // At least one: the tick may repeat its request while the thread runs, so the exact number is
    // not part of the rule.
    EXPECT_GE(m_machine->exitRequests, 1);
    EXPECT_TRUE(Win().Exists());
    EXPECT_FALSE(app.m_quitReceived);
    EXPECT_FALSE(log.Has("Bootstrapper is now ready to shutdown"));
    // Plays the end of the thread. The next tick then destroys the window and marks the quit as
    // received, which is what ends the message loop with exit code 0.
    m_machine->running = false;
    Tick();
    EXPECT_TRUE(log.Has("Bootstrapper is now ready to shutdown"));
    EXPECT_FALSE(Win().Exists());
    EXPECT_TRUE(app.m_quitReceived);
    EXPECT_EQ(app.m_exitCode, 0);

    // On the error screen a quit is taken on the next tick.
    Win32App& error = Start();
    error.PostError("QMRVRNBTS00000001", "x", false);
    Tick();
    Tick();
    ASSERT_EQ(error.m_uiState, UISTATE_RUNNING_ERROR);
    // Enter on the error screen is a request to quit. One tick of 1 ms is enough here, without the
    // second's wait of the bootstrap screen.
    error.OnEnterKey();
    Tick();
    EXPECT_EQ(error.m_uiState, UISTATE_SHUTDOWN);
}

// Standard error goes to a file while the object lives.
class CapturedStandardError {
public:
    // Works on descriptor 2 itself, so text is caught whichever way it is written to standard
    // error. The flush comes first so that text already buffered still goes to the old target.
    explicit CapturedStandardError(const std::string& path) {
        std::fflush(stderr);
        // Keeps a second descriptor for the original target; without it there would be no way back
        // once descriptor 2 is replaced.
        m_saved = dup(2);
        // Truncated on opening, because the cases of a test reuse one path and each must read its
        // own text alone.
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(file, 2);
        // Descriptor 2 now refers to the file by itself, so the first descriptor is no longer
        // needed.
        close(file);
    }
    // The flush must come before the switch back, or buffered text would go to the original target
    // and be missing from the file. A test reads the file after this has run, hence the inner
    // blocks around the capture.
    ~CapturedStandardError() {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
    }
    // A copy would restore and close the same saved descriptor a second time.
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

private:
    // The original standard error, owned by this object until the destructor has put it back.
    int m_saved = -1;
};

// A window nobody sees (off-screen because there is no display, no frames folder) writes each status line
// once, then the error's text, code and help address to standard error, and counts its error screen as
// closed. With a frames folder, or a window the caller supplies, the error screen waits for the user.
TEST_F(Window, AnUnseenWindowWritesToStandardErrorAndClosesItsErrorScreen) {
    testkit::ScopedEnv env;
    env.Set("DISPLAY", nullptr);
    env.Set(Win32App::kFramesFolderVariable, nullptr);
    struct Case {
        const char* name;
        bool callersWindow;
        bool frames;
        bool unseen;
    };
    // Either a frames folder or a caller's window is enough to make the window count as seen; the
    // first row has neither.
    const Case cases[] = {
        {"unseen", false, false, true},
        {"frames folder", false, true, false},
        {"the caller's window", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left empty, it makes the program choose its own window, which has no display to open
        // here.
        Win32App::WindowFactory window;
        if (c.callersWindow) window = [] { return platform::CreateHeadlessWindow(); };
        Make(window);
        // Set before CreateAppWindow, so the folder is already known when the window is made.
        if (c.frames) m_app->m_framesFolder = m_dir / "frames";
        const std::string path = m_dir / "stderr.txt";
        {
            CapturedStandardError captured(path);
            ASSERT_TRUE(m_app->CreateAppWindow());
            m_machine->StartThread();
            Tick();
            Tick();
            // A new zone gives a new status line. Two ticks follow each step, so a line written
            // once per tick instead of once per change would appear twice in the file.
            m_app->SetProgress(ZONE_INSTALLAGENT, 0.5f);
            Tick();
            Tick();
            m_app->PostError("QMRVRNBTS0000000C", "The disk is full", false);
            Tick();
            Tick();
            // The error screen is really entered, even when nobody sees it; the tick after this
            // one closes it in the unseen case.
            EXPECT_EQ(m_app->m_uiState, UISTATE_RUNNING_ERROR);
            Tick();
        }
        EXPECT_EQ(m_app->m_unseen, c.unseen);
        const std::string written = testkit::ReadFile(path);
        if (c.unseen) {
            // The whole text is compared, so an extra or repeated line fails as well: two status
            // lines, then the error's text, then its code with the address.
            EXPECT_EQ(written,
                      "Starting Lumenhall\nUpdating the Quillmar Update Agent\nThe disk is full\n"
                      "More help: QMRVRNBTS0000000C (" +
                          FormatErrorPageUrl("enUS", "QMRVRNBTS0000000C") + ")\n");
            EXPECT_EQ(m_app->m_uiState, UISTATE_SHUTDOWN);
        } else {
            EXPECT_EQ(written, "");
            EXPECT_EQ(m_app->m_uiState, UISTATE_RUNNING_ERROR);
        }
    }
}

// An unseen window that comes to an input screen, which nobody can answer, says on standard error what the
// screen waits for and which option answers it, and the run ends with code 2: the language screen (told to
// leave out --selectlang, which shows it whatever was chosen, when that was given) and the install form,
// with the folder it proposes, its space line and its notice.
TEST_F(Window, AnUnseenWindowSaysWhatItsInputScreenWaitsForAndEnds) {
    testkit::ScopedEnv env;
    env.Set("DISPLAY", nullptr);
    env.Set(Win32App::kFramesFolderVariable, nullptr);
    struct Case {
        const char* name;
        bool selectlang;
        int installCode;                   // -1: the language screen
        // Pieces and not the whole text, because the list of locales between "esES" and "zhTW" and
        // the sizes in the space line are left open.
        std::vector<std::string> written;  // in this order
    };
    const std::string unanswered = ": no display opened and VORN_FRAMES_DIR is not set.\n";
    const std::string ends = ".\nThe program ends with exit code 2.\n";
    const Case cases[] = {
        {"the language screen",
         false,
         -1,
         {"Nobody can answer the language screen" + unanswered,
          "It waits for the display language: give it with --locale=xxXX (one of deDE enGB enUS esES",
          "zhTW)" + ends}},
        {"the language screen of --selectlang",
         true,
         -1,
         {"Nobody can answer the language screen" + unanswered, "zhTW) and leave out --selectlang" + ends}},
        {"the install form",
         false,
         AGT_MEDIA_SPACE,
         {"Nobody can answer the install form" + unanswered,
          "It waits for the install folder (proposed: /opt/games/Thornvale; ", " Required, ",
          "; Insufficient disk space): give a usable one with --installpath=DIR" + ends}},
    };
    // A reference into the process-wide command line: changes through it are seen by the window,
    // and the saved value has to go back at the end.
    InstallerCommandLine::Values& options = g_installerCommandLine.m_values;
    const bool savedSelectlang = options.m_selectlang;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.m_selectlang = c.selectlang;
        // An empty factory again, so that the program opens its own window and finds that there is
        // no display.
        Make({});
        const std::string path = m_dir / "stderr.txt";
        {
            CapturedStandardError captured(path);
            ASSERT_TRUE(m_app->CreateAppWindow());
            m_machine->StartThread();
            // The language screen is reached by setting the pending state; the form must be posted
            // with its data, and ShowInstallForm already ticks twice for that.
            if (c.installCode < 0)
                m_app->m_pendingUiState = UISTATE_SELECT_LANGUAGE;
            else
                ShowInstallForm(static_cast<uint32_t>(c.installCode));
            // Leaves room for entering the screen, writing the message, taking the quit and
            // reaching the shutdown, without fixing which tick does which.
            for (int i = 0; i < 4; ++i) Tick();
        }
        const std::string written = testkit::ReadFile(path);
        // Each search starts behind the previous hit, so the pieces must appear in the listed
        // order. A piece that is not found leaves the position alone and the later ones are still
        // looked for.
        size_t at = 0;
        for (const std::string& text : c.written) {
            const size_t found = written.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n--- in ---\n" << written;
            if (found != std::string::npos) at = found + text.size();
        }
        EXPECT_TRUE(m_app->m_quitRequested);
        EXPECT_EQ(m_app->m_uiState, UISTATE_SHUTDOWN);
        // The code differs from the 0 of an ordinary close, so a calling script can tell that a
        // screen went unanswered.
        EXPECT_EQ(m_app->m_exitCode, Win32App::kUnansweredScreenExitCode);
        EXPECT_EQ(Win32App::kUnansweredScreenExitCode, 2);  // the code the README names
    }
    options.m_selectlang = savedSelectlang;
}

// With the native flag set, the message box takes the place of the error screen: the state is
// still the error state, but the program's window is hidden and the quit is requested in the same
// two ticks.
TEST_F(Window, ANativeErrorShowsItsMessageBoxThenQuits) {
    Win32App& app = Start();
    Tick();
    app.PostError("QMRVRNBTS00000010", "Start the game instead", true);
    Tick();
    Tick();
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_ERROR);
    EXPECT_EQ(platform::HeadlessMessageBoxCount(Win()), 1);
    EXPECT_FALSE(Win().IsVisible());
    EXPECT_TRUE(app.m_quitRequested);
}

// Each zone covers a stretch of the whole bar and the fraction places the progress within it.
// ZONE_REPLACESETUP runs from 0.05 to 0.25, so 0.5 gives 0.05 + 0.5 * 0.20 = 0.15. ZONE_DONE is
// full at fraction 0 and ZONE_NONE stays at 0 even with 0.7.
TEST_F(Window, ProgressFollowsTheZoneTable) {
    struct Case {
        int32_t zone;
        float fraction;
        float progress;
        const char* name;
    } cases[] = {
        {ZONE_REPLACESETUP, 0.5f, 0.15f, "ZONE_REPLACESETUP"},
        {ZONE_INSTALLAGENT, 0.0f, 0.25f, " ZONE_INSTALLAGENT"},
        {ZONE_UPDATEAGENT, 0.5f, 0.55f, "ZONE_UPDATEAGENT"},
        {ZONE_UPDATECLIENT, 1.0f, 1.0f, "ZONE_UPDATECLIENT"},
        {ZONE_INSTALLCLIENT_DISC, 0.5f, 0.1f, "ZONE_INSTALLCLIENT_DISC"},
        {ZONE_UPDATECLIENT_DISC, 0.5f, 0.6f, "ZONE_UPDATECLIENT_DISC"},
        {ZONE_INSTALLCLIENT_WEB, 0.5f, 0.45f, "ZONE_INSTALLCLIENT_WEB"},
        {ZONE_UPDATECLIENT_WEB, 0.5f, 0.95f, "ZONE_UPDATECLIENT_WEB"},
        {ZONE_DONE, 0.0f, 1.0f, "ZONE_DONE"},
        {ZONE_NONE, 0.7f, 0.0f, "ZONE_NONE"},
    };
    Win32App& app = Start();
    for (const Case& c : cases) {
        // A new capture for each row, so the changes counted below belong to that row alone.
        basetest::LogCapture log;
        app.SetProgress(c.zone, c.fraction);
        app.SetProgress(c.zone, c.fraction);  // the same zone again logs nothing
        // Compared with a tolerance, since values such as 0.15 have no exact binary form.
        EXPECT_NEAR(app.GetProgress(), c.progress, 1e-6) << c.name;
        std::vector<std::string> changes;
        for (const std::string& line : log.Lines())
            if (line.rfind("Progress zone changed to: ", 0) == 0) changes.push_back(line);
        // Exactly one line for two calls. The compare is exact, so the leading blank in one row's
        // name counts too.
        EXPECT_EQ(changes, std::vector<std::string>{std::string("Progress zone changed to: ") + c.name});
    }
    const char* names[] = {"ZONE_INSTALLCLIENT_DISC_START", "ZONE_INSTALLCLIENT_WEB_START", "Unknown",
                           "Unknown"};
    // Raw numbers: 6 and 9 are the two START zones, 13 and -1 lie outside the named ones and must
    // give a name instead of reading past a table.
    const int32_t zones[] = {6, 9, 13, -1};
    for (int i = 0; i < 4; ++i) {
        std::ostringstream out;
        ZoneName(out, zones[i]);
        EXPECT_EQ(out.str(), names[i]);
    }
    std::ostringstream state;
    // The language state has no name of its own in the log.
    UiStateName(state, UISTATE_SELECT_LANGUAGE);
    EXPECT_EQ(state.str(), "Unknown");
}

TEST_F(Window, TheInstallProgressScreenShowsPercentAndTheLaunch) {
    Win32App& app = Start();
    // Enters the screen directly, without going through the install form.
    app.m_pendingUiState = UISTATE_RUNNING_INSTALL_PROGRESS;
    Tick();
    ASSERT_EQ(app.m_activeScreenName, "install");
    // Half of this zone stands for 0.6 of the whole bar, so the text says 60 and the bar gets 0.6:
    // both come from the overall progress, not from the fraction passed in.
    app.SetProgress(ZONE_UPDATECLIENT_DISC, 0.5f);
    Tick();
    auto* text = Element<ui::Label>("install", "install_progress_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, FormatLocalizedText(LookupString("Installing_App"), 60));
    EXPECT_NE(text->text.find("60"), std::string::npos);
    EXPECT_EQ(Element<ui::Label>("install", "install_zone_text")->text, LookupString("Updating_Client"));
    EXPECT_NEAR(Element<ui::Progress>("install", "install_progress")->percent, 0.6, 1e-6);

    // At the end the bar disappears, the main line announces the launch and the zone line is
    // emptied. The label found earlier is still the same object and is read again.
    app.SetProgress(ZONE_DONE, 1.0f);
    Tick();
    EXPECT_FALSE(Element<ui::Progress>("install", "install_progress")->visible);
    EXPECT_EQ(text->text, LookupString("Launching_Client"));
    EXPECT_EQ(Element<ui::Label>("install", "install_zone_text")->text, "");
}

TEST_F(Window, StatusLineByZoneWaitAndQuit) {
    Win32App& app = Start();
    Tick();
    auto* text = Element<ui::Label>("bootstrap", "bootstrap_text");
    ASSERT_NE(text, nullptr);
    struct Case {
        int32_t zone;
        const char* key;
    } cases[] = {{ZONE_VERSIONCHECK, "Checking_Version"},       {ZONE_REPLACESETUP, "Downloading_Setup"},
                 {ZONE_INSTALLAGENT, "Updating_Agent"},         {ZONE_UPDATECLIENT, "Updating_Client"},
                 {ZONE_INSTALLCLIENT_WEB, "Installing_Client"}, {ZONE_INSTALLCLIENT_WEB_START, ""}};
    for (const Case& c : cases) {
        app.SetProgress(c.zone, 0.0f);
        // The dots repeat every 2000 ms (four steps of 500), so the label shows the bare text and
        // can be compared whole.
        Tick(2000);  // a whole number of dot cycles: no dots
        // An empty key marks a zone without a status text: the label must then be empty and not
        // keep the previous zone's line.
        EXPECT_EQ(text->text, *c.key ? LookupString(c.key) : "") << c.key;
    }
    // The zone still has no text of its own here, so the line can come from nothing but the
    // waiting flag.
    app.m_waitingForUpdate = true;
    Tick(4000);
    EXPECT_EQ(app.m_statusText.substr(0, LookupString("Updating_Wait").size()),
              LookupString("Updating_Wait"));
}

TEST_F(Window, TheBootstrapTextGrowsADotEveryHalfSecondAndRefreshesAtMostEveryTenthOfASecond) {
    Win32App& app = Start();
    Tick();
    auto* text = Element<ui::Label>("bootstrap", "bootstrap_text");
    const std::string status = LookupString("Checking_Version");
    const struct {
        uint32_t tick;
        const char* dots;
    } cases[] = {{10'000, ""}, {10'500, "."}, {11'000, ".."}, {11'500, "..."}, {12'000, ""}, {12'999, "."}};
    // The expected dots equal tick / 500 modulo 4: 10'500 / 500 = 21 gives one dot, 11'500 / 500 =
    // 23 gives three, 12'000 / 500 = 24 gives none again.
    for (const auto& c : cases) {
        // Jumps to an absolute tick count while the wall clock stands still, so the dots are shown
        // to follow the tick count alone.
        SetTick(c.tick);
        app.Update();
        EXPECT_EQ(text->text, status + c.dots) << c.tick;
    }
    // At 13'050 the rule above would give two dots (26 modulo 4), so the single dot proves that
    // the text was held back.
    SetTick(13'050);  // 51 ms after the last refresh: the text waits
    app.Update();
    EXPECT_EQ(text->text, status + ".");
    // The text is still held back, only 61 ms after its last refresh, yet the bar must already
    // show the new value.
    app.SetProgress(ZONE_UPDATEAGENT, 0.5f);
    SetTick(13'060);
    app.Update();
    EXPECT_NEAR(Element<ui::Progress>("bootstrap", "bootstrap_progress")->percent, 0.55, 1e-6);  // every tick
}

// The first position centres the 496-wide window, (1920 - 496) / 2 = 712, and leaves a third of
// the free height above it, (1080 - 176) / 3 = 301. Where the screen is too small for that, as 400
// - 496 is negative, the coordinate is 50.
TEST_F(Window, PositionAndScreenFitting) {
    const struct {
        int width, height, x, y;
    } displays[] = {{1920, 1080, 712, 301}, {400, 1080, 50, 301}, {1920, 100, 712, 50}};
    for (const auto& d : displays) {
        Start(false, d.width, d.height);
        const platform::WindowRect rect = Win().GetRect();
        EXPECT_EQ(rect.x, d.x) << d.width << "x" << d.height;
        EXPECT_EQ(rect.y, d.y) << d.width << "x" << d.height;
        EXPECT_EQ(rect.width, 496);
        EXPECT_EQ(rect.height, 176);
        // The window exists with its size and place before the first tick, but is not shown yet.
        EXPECT_FALSE(Win().IsVisible());
    }
    Win32App& app = Start();
    Tick();  // the bootstrap screen (408 x 108) is smaller: only the size changes
    platform::WindowRect rect = Win().GetRect();
    EXPECT_EQ(rect.x, 712);
    EXPECT_EQ(rect.y, 301);
    EXPECT_EQ(rect.width, 408);
    EXPECT_EQ(rect.height, 108);
    app.PostError("QMRVRNBTS00000001", "x", false);  // the error screen (738 x 468) re-centres
    Tick();
    Tick();
    rect = Win().GetRect();
    // Growing keeps the middle where it was: 738 - 408 = 330 moves the left edge by 165 to 547,
    // and 468 - 108 = 360 moves the top by 180 to 121. The drag below starts from these two
    // numbers.
    EXPECT_EQ(rect.x, 712 - (738 - 408) / 2);
    EXPECT_EQ(rect.y, 301 - (468 - 108) / 2);
    EXPECT_EQ(rect.width, 738);
    EXPECT_EQ(rect.height, 468);

    // Dragging puts the pressed point under the pointer.
    Win().PostEvent({platform::WindowEvent::MOUSE_DOWN, 100, 20});
    // The pointer moves 30 right and 40 down from the pressed point, and the window must move by
    // the same amount.
    Win().PostEvent({platform::WindowEvent::MOUSE_MOVE, 130, 60});
    Win().PostEvent({platform::WindowEvent::MOUSE_UP, 130, 60});
    platform::WindowEvent event;
    while (Win().WaitEvent(event, 0)) app.Dispatch(event);
    rect = Win().GetRect();
    EXPECT_EQ(rect.x, 547 + 30);
    EXPECT_EQ(rect.y, 121 + 40);

    // Minimized and restored: the window fits the screen again.
    app.MinimizeWindow();
    EXPECT_TRUE(Win().IsMinimized());
    // The event alone must bring the window back, without a tick, and at the size of the screen
    // that was active.
    app.Dispatch({platform::WindowEvent::SIZE_RESTORED});
    EXPECT_FALSE(Win().IsMinimized());
    EXPECT_EQ(Win().GetRect().width, 738);
}

TEST_F(Window, InstallFormValidationCodes) {
    // One window takes all the rows in turn, so each row also checks that the marks and the notice
    // of the row before are cleared. Codes 802 and 807 disable the button without saying why.
    const struct {
        uint32_t code;
        const char* notice;  // null: none
        bool spaceMarked, locationMarked;
        int32_t button;
    } cases[] = {
        {0, nullptr, false, false, ui::Button::STATE_UP},
        {800, "Notice_InvalidInstallFolder", false, true, ui::Button::STATE_DISABLED},
        {801, "Notice_InsufficientSpace", true, false, ui::Button::STATE_DISABLED},
        {804, "Notice_InvalidInstallFolder", false, true, ui::Button::STATE_DISABLED},
        {805, "Notice_InvalidInstallFolder", false, true, ui::Button::STATE_DISABLED},
        {806, "Notice_InvalidInstallFolder", false, true, ui::Button::STATE_DISABLED},
        {808, "Notice_InvalidFolderName", false, true, ui::Button::STATE_DISABLED},
        {802, nullptr, false, false, ui::Button::STATE_DISABLED},
        {807, nullptr, false, false, ui::Button::STATE_DISABLED},
        {0, nullptr, false, false, ui::Button::STATE_UP},  // a valid form after an invalid one enables again
    };
    Win32App& app = Start();
    Tick();
    for (const auto& c : cases) {
        ShowInstallForm(c.code);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_INSTALL_INIT);
        auto* notice = Element<ui::Label>("splash", "install_form_error");
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->visible, c.notice != nullptr);
        if (c.notice) {
            EXPECT_EQ(notice->text, LookupString(c.notice));
        }
        // The alternate look marks the field at fault: the space line for 801, the folder line for
        // the codes about the folder.
        EXPECT_EQ(Element<ui::Status>("splash", "vorn_install_space")->alternate, c.spaceMarked);
        EXPECT_EQ(Element<ui::Status>("splash", "vorn_install_location")->alternate, c.locationMarked);
        EXPECT_EQ(Element<ui::Button>("splash", "install_button")->state, c.button);
        EXPECT_EQ(Element<ui::Label>("splash", "game_required_space_description")->visible, c.code == 0);
    }
    EXPECT_EQ(Element<ui::Label>("splash", "vorn_install_location")->text, "/opt/games/Thornvale");
    // Position 0: the line begins with the required size, and what follows it is left open.
    EXPECT_EQ(Element<ui::Label>("splash", "vorn_install_space")->text.find(FormatByteSize(25'000'000'000)),
              0u);
    // The first report of the run, although the form came ten times after it. The 7 and -1 are the
    // fake machine's two agent versions.
    EXPECT_EQ(m_analytics->calls[0], "step install-landing install/landing 7 -1");
}

// The note about required space belongs to a plain setup; any one of launcher mode and the two
// settings flags hides it.
TEST_F(Window, TheRequiredSpaceNoteAndTheFormsArrival) {
    const struct {
        bool launcher, cindral, conversion, shown;
    } cases[] = {{false, false, false, true},
                 {true, false, false, false},
                 {false, true, false, false},
                 {false, false, true, false}};
    for (const auto& c : cases) {
        // The flags are set before the window is made, so that it is built and run with them.
        GetSettings().IsCindralTool = c.cindral;
        GetSettings().IsSuperstrapper = c.conversion;
        Start(c.launcher);
        // Longer than the launcher's 1500 ms, so the launcher row has left its invisible state
        // before the form arrives.
        Tick(2000);
        ShowInstallForm(0);
        EXPECT_EQ(Element<ui::Label>("splash", "game_required_space_description")->visible, c.shown)
            << c.launcher << c.cindral << c.conversion;
    }
    // The rest of the test needs the plain setup again, and the last row left a flag set.
    GetSettings().IsCindralTool = false;
    GetSettings().IsSuperstrapper = false;

    // A form without a folder name fills the texts but does not show the form.
    Win32App& app = Start();
    Tick();
    ShowInstallForm(801, "");
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(Element<ui::Label>("splash", "vorn_install_location")->text, "/opt/games/Thornvale");

    // The accepted install moves on to the progress screen.
    app.PostEvent([&app] { app.m_pendingUiState = UISTATE_RUNNING_INSTALL_PROGRESS; });
    Tick();
    Tick();
    EXPECT_EQ(app.m_activeScreenName, "install");
}

TEST_F(Window, TheUninstallInstructionsFollowTheKoreanLocale) {
    for (const char* locale : {"koKR", "enUS"}) {
        // Switched before the window is made, so its screens come up in this locale. TearDown puts
        // enUS back.
        SetStringTableLocale(locale);
        Start();
        Tick();
        ShowInstallForm(0);
        const bool korean = std::string(locale) == "koKR";
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"})
            EXPECT_EQ(m_app->GetScreen("splash")->FindElement(id)->visible, korean) << locale << " " << id;
    }
    // Letter case does not matter, but the whole four-letter locale must match: three letters are
    // not enough.
    EXPECT_TRUE(IsKoreanLocale("KOkr"));
    EXPECT_FALSE(IsKoreanLocale("koK"));
}

// Follows the form's inputs through to the machine: what Enter, a click, the checkbox and the
// folder chooser each make it receive. The counter finished goes up by one for each accepted
// install.
TEST_F(Window, InstallButtonFolderChoiceAndEnter) {
    Win32App& app = Start();
    Tick();
    ShowInstallForm(801);
    // Enter on a disabled button does nothing; on an enabled one it installs.
    app.Dispatch({platform::WindowEvent::KEY_DOWN, 0, 0, platform::VK_RETURN});
    EXPECT_EQ(m_machine->finished, 0);
    ShowInstallForm(0);
    app.Dispatch({platform::WindowEvent::KEY_DOWN, 0, 0, platform::VK_RETURN});
    EXPECT_EQ(m_machine->finished, 1);
    EXPECT_EQ(m_machine->shortcuts, 1);  // the checkbox is ticked at load

    // A click on the button (press and release inside) does the same; unticked, no shortcuts.
    Element<ui::Checkbox>("splash", "vorn_shortcut_checkbox")->selected = false;
    // The point lies on the install button. Press and release are sent as separate events, since a
    // click needs both inside.
    app.Dispatch({platform::WindowEvent::MOUSE_DOWN, 600, 420});
    app.Dispatch({platform::WindowEvent::MOUSE_UP, 600, 420});
    EXPECT_EQ(m_machine->finished, 2);
    EXPECT_EQ(m_machine->shortcuts, 0);

    // The folder chooser: cancelled changes nothing; a choice goes to the install context with the folder
    // name.
    app.OnChangeFolderClicked();
    EXPECT_EQ(m_machine->installLocation, "");
    // Prepares the answer the headless chooser will give. Until this line there was none, which
    // counts as cancelled.
    platform::SetHeadlessFolderChoice(Win(), m_dir.Path(), true);
    app.OnChangeFolderClicked();
    // The chosen folder is the parent: the folder name that came with the form is appended to it.
    EXPECT_EQ(m_machine->installLocation, m_dir / "Thornvale");
    // Without an install context there is nobody to take the choice, so the next one is dropped
    // and the earlier location stays.
    m_machine->installContext = false;
    platform::SetHeadlessFolderChoice(Win(), "/elsewhere", true);
    app.OnChangeFolderClicked();
    EXPECT_EQ(m_machine->installLocation, m_dir / "Thornvale");

    // Enter on the bootstrap screen does nothing.
    Start();
    Tick();
    // Through m_app, because Start has just destroyed the window that app refers to.
    m_app->OnEnterKey();
    EXPECT_FALSE(m_app->m_quitRequested);
    EXPECT_EQ(m_machine->finished, 0);
}

TEST_F(Window, ChoosingAndConfirmingALanguage) {
    Win32App& app = Start();
    app.m_pendingUiState = UISTATE_SELECT_LANGUAGE;
    Tick();
    ASSERT_EQ(app.m_activeScreenName, "language");
    EXPECT_EQ(m_analytics->calls.back(), "view /install/language-selection/");
    auto* english = Element<ui::RadioButton>("language", "enUS");
    auto* german = Element<ui::RadioButton>("language", "deDE");
    ASSERT_NE(english, nullptr);
    ASSERT_NE(german, nullptr);
    EXPECT_TRUE(english->selected);  // the current locale is preselected

    const std::string englishTitle = Win().GetTitle();
    // Choosing takes effect at once: the string table changes, the other button of the group is
    // cleared and the window title is resolved again, all without a tick.
    german->SetSelected(true);
    EXPECT_EQ(GetStringTable().GetCurrentLocale(), "deDE");
    EXPECT_FALSE(english->selected);
    EXPECT_EQ(Win().GetTitle(), ResolveText("{WindowTitle_Setup}"));
    EXPECT_NE(Win().GetTitle(), englishTitle);

    // Confirming moves the window to the bootstrap screen directly, hands the locale to the
    // machine, starts it again from its first state and stores the choice for the user.
    app.OnLanguageConfirmed();
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(m_machine->restarts, 1);
    EXPECT_EQ(m_machine->locale, "deDE");
    std::string stored;
    // Read back from the registry folder in the test's temporary directory.
    EXPECT_TRUE(ReadUserRegistryString("Launcher", "Locale", stored));
    EXPECT_EQ(stored, "deDE");
}

// The program's own state machine, seen through the interface the window uses, counting what it is asked.
class CountingProgramMachine : public StateMachine {
public:
    // Builds the real machine for the same controller, so its answers are the program's own and
    // only the counting is added.
    explicit CountingProgramMachine(GuiController* controller) : m_real(MakeBootstrapStateMachine(controller)) {}
    bool IsLauncherMode() const override { return m_real->IsLauncherMode(); }
    // Not passed on. The real machine's thread therefore never starts, and its IsRunning lets the
    // window close without a wait.
    bool StartThread() override { return false; }  // the states never run here
    bool IsRunning() const override { return m_real->IsRunning(); }
    // Counts first and then passes the request on, so the real machine reacts as it does in the
    // program.
    void RequestExit() override { ++exitRequests, m_real->RequestExit(); }
    void RestartFromFirstState() override { ++restarts, m_real->RestartFromFirstState(); }
    void SetLocale(const std::string& value) override { m_real->SetLocale(value); }
    void CancelUpdates() override { m_real->CancelUpdates(); }
    std::string GetLocale() const override { return m_real->GetLocale(); }
    int GetInstalledAgentVersion(int which) const override { return m_real->GetInstalledAgentVersion(which); }
    bool HasInstallContext() const override { return m_real->HasInstallContext(); }
    void SetInstallLocation(const std::string& path) override { m_real->SetInstallLocation(path); }
    void SetShortcuts(bool create) override { m_real->SetShortcuts(create); }
    void FinishInstallConfiguration() override { m_real->FinishInstallConfiguration(); }

    int exitRequests = 0, restarts = 0;

private:
    std::shared_ptr<StateMachine> m_real;
};

TEST_F(Window, TheProgramsStateMachineStartsAgainFromItsFirstStateAfterTheLanguageChoice) {
    std::shared_ptr<CountingProgramMachine> machine;
    // A window apart from the fixture's, with the default clock. Make is not called, so
    // m_analytics is null here and the window has to do without.
    Win32App app(
        [&](GuiController* controller) {
            machine = std::make_shared<CountingProgramMachine>(controller);
            return machine;
        },
        {}, m_analytics, [] { return platform::CreateHeadlessWindow(); });
    // Already set before CreateAppWindow: the window's constructor calls the factory.
    ASSERT_NE(machine, nullptr);
    ASSERT_TRUE(app.CreateAppWindow());
    app.OnLanguageConfirmed();
    EXPECT_EQ(machine->restarts, 1);
    EXPECT_EQ(machine->GetLocale(), GetStringTable().GetCurrentLocale());
    app.RequestQuit();  // in the shutdown state the tick asks it to exit
    // Goes to the shutdown state directly, which skips the wait on the bootstrap screen; the clock
    // here is not one the test can move.
    app.m_pendingUiState = UISTATE_SHUTDOWN;
    app.Update();
    app.Update();
    EXPECT_GE(machine->exitRequests, 1);
    EXPECT_FALSE(app.GetWindow()->Exists());  // its thread never ran, so nothing keeps the window
}

TEST_F(Window, TheErrorScreenAndItsLink) {
    Win32App& app = Start();
    std::vector<std::string> opened;
    // Replaces the opening of a browser: addresses are collected and success is reported.
    app.m_openUrl = [&opened](const char* url) {
        opened.push_back(url);
        return true;
    };
    app.PostError("QMRVRNBTS0000000A", "Something failed", false);
    Tick();
    Tick();
    auto* text = Element<ui::Label>("error", "error_text");
    ui::Link* link = app.GetScreen("error")->GetErrorLink();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(text->text, "Something failed");
    // The link's text is the label with the code behind it, while the address carries the locale
    // and the code.
    EXPECT_EQ(link->text, LookupString("Error_Link_Label") + ": QMRVRNBTS0000000A");
    EXPECT_NE(link->url.find("/App/enUS/setup/error/QMRVRNBTS0000000A"), std::string::npos);

    text->text = "changed";  // the same code on later ticks leaves the texts alone
    Tick();
    EXPECT_EQ(text->text, "changed");
    // One tick is enough: the error state is already active, so the new code replaces the texts on
    // the tick that delivers it.
    app.PostError("QMRVRNBTS0000000B", "Another", false);
    Tick();
    EXPECT_EQ(text->text, "Another");

    app.OnErrorLinkClicked();
    EXPECT_EQ(m_analytics->calls.back(), "error 1 QMRVRNBTS0000000B ");
    ASSERT_EQ(opened.size(), 1u);
    // What is opened is the address held by the link, not one put together a second time.
    EXPECT_EQ(opened[0], link->url);

    app.OnLearnMoreClicked();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], "https://" + g_redirectServiceHost + "/App/enUS/setup/app");
}

// Elements name their action in the layout, and the handler is looked up by that name. One whose
// name is not known keeps an empty handler.
TEST_F(Window, ActionsAreBoundByNameAndUnknownOnesStayInert) {
    Win32App& app = Start();
    Tick();
    ui::Screen& screen = *app.GetScreen("bootstrap");
    int bound = 0;
    for (auto& element : screen.elements) {
        // Buttons carry a click handler and frames a drag handler, so both kinds are counted; an
        // element without a handler adds nothing.
        if (auto* button = dynamic_cast<ui::Button*>(element.get())) bound += button->onClick ? 1 : 0;
        if (auto* frame = dynamic_cast<ui::Frame*>(element.get())) bound += frame->onDrag ? 1 : 0;
    }
    EXPECT_EQ(bound, 3);  // drag, exit, minimize

    ui::Button* exit = nullptr;
    for (auto& element : screen.elements)
        if (element->action == "exit") exit = dynamic_cast<ui::Button*>(element.get());
    ASSERT_NE(exit, nullptr);
    // Calls the handler as a click would, without depending on where the button lies.
    exit->onClick(exit);
    EXPECT_TRUE(app.m_quitRequested);

    // The standard FNV-1a values: an empty text leaves the starting value, and "a" is one round of
    // xor and multiply.
    EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
}

TEST_F(Window, FramesArePaintedAndSavedAsPng) {
    Win32App& app = Start();
    Tick();
    const std::string path = m_dir / "frame.png";
    ASSERT_TRUE(Win().SaveFrame(path));
    const std::string png = testkit::ReadFile(path);
    ASSERT_GT(png.size(), 100u);
    // A PNG file starts with one non-letter byte and then the letters "PNG", hence the offset of
    // 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    (void)app;
}

// With a frames folder each picture a user would tell apart is written once, numbered in order; the dots of
// the status line, a repaint of the same step and the hidden window write nothing.
TEST_F(Window, EveryDistinctStepIsWrittenOnceToTheFramesFolder) {
    basetest::LogCapture log;
    Win32App& app = Start(/*launcher=*/true);
    const std::string frames = m_dir / "frames";
    app.m_framesFolder = frames;
    // Made by the test itself because the earlier picture has to lie there before the first frame
    // is written.
    std::filesystem::create_directories(frames);
    testkit::WriteFile(frames + "/004-earlier.png", "");  // an earlier copy's: the numbers go on after it
    Tick();                                               // launcher mode: still invisible
    // Moves the clocks without an update, so the next tick is the first to see that the launcher's
    // delay is over.
    AdvanceClocks(5000);
    Tick();
    for (int i = 0; i < 4; ++i) Tick(500);  // the dots grow, the step stays
    // In this zone the fractions give 5, 7, 7.4, 15 and 25 percent. The second and third are too
    // close to the first to count as a new step, so three pictures are written.
    for (float fraction : {0.0f, 0.1f, 0.12f, 0.5f, 1.0f}) {
        app.SetProgress(ZONE_REPLACESETUP, fraction);
        Tick();
    }
    app.SetProgress(ZONE_INSTALLAGENT, 0.5f);
    Tick();
    app.PostError("QMRVRNBTS0000000C", "No room", false);
    Tick();
    Tick();
    // Time passes on the error screen without a change, which must not add a second picture of it.
    Tick(500);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(frames)) {
        names.push_back(entry.path().filename().string());
        // The earlier picture is an empty file: it is no PNG, and substr(1, 3) on an empty string
        // would throw.
        if (names.back() != "004-earlier.png") {
            EXPECT_EQ(testkit::ReadFile(entry.path().string()).substr(1, 3), "PNG") << names.back();
        }
    }
    // A directory is listed in no particular order. The numbers are padded to three digits, so
    // sorting by name puts them in the order of writing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "004-earlier.png", "005-bootstrap-ZONE_VERSIONCHECK-0.png",
                         "006-bootstrap-ZONE_REPLACESETUP-5.png", "007-bootstrap-ZONE_REPLACESETUP-15.png",
                         "008-bootstrap-ZONE_REPLACESETUP-25.png", "009-bootstrap-ZONE_INSTALLAGENT-35.png",
                         "010-error-QMRVRNBTS0000000C.png"}));
    // The log names what this copy of the program wrote (several may write into one folder).
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_TRUE(log.Has("Frame written: " + frames + "/" + names[i]));
    // The file that was there before must not be claimed as this run's.
    EXPECT_FALSE(log.Has("Frame written: " + frames + "/" + names[0]));
    EXPECT_TRUE(log.Has("Error screen: QMRVRNBTS0000000C: No room"));
}

// The state machine posts its error and ends at once: the error screen comes, not the shutdown.
TEST_F(Window, AnErrorPostedAsTheWorkEndsIsShown) {
    Win32App& app = Start();
    Tick();
    // Both items wait when the next tick comes, and the end of the work would by itself lead to
    // the shutdown state. The error must win, or the user would see the window vanish without a
    // reason.
    app.PostError("QMRVRNBTS0000005B", "Could not start", false);
    app.PostWorkDone();
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(app.m_uiState, UISTATE_RUNNING_ERROR);
    EXPECT_TRUE(app.m_workDone);
    EXPECT_TRUE(Win().Exists());
}

// A terminate signal is the user's close: the run ends through the controller, not by the signal.
TEST_F(Window, ATerminateSignalAsksToQuitLikeTheCloseButton) {
    Win32App& app = Start();
    platform::CloseWindowOnTerminationSignals();
    // The handler has run by the time raise returns. Had it not been installed, the signal's
    // default action would end the test program here.
    ASSERT_EQ(raise(SIGTERM), 0);
    // The signal reaches the controller through the window's events, so pumping them is enough and
    // no tick is needed.
    app.PumpMessages();
    EXPECT_TRUE(app.m_quitRequested);
    EXPECT_EQ(m_machine->cancels, 1);
    EXPECT_TRUE(Win().Exists());  // closed later, at the shutdown state
}

// A folder that cannot be made costs a warning, never the window.
TEST_F(Window, AFramesFolderThatCannotBeWrittenIsOnlyLogged) {
    Win32App& app = Start();
    // A plain file where a folder would have to be, so that "file/frames" cannot be created
    // beneath it.
    testkit::WriteFile(m_dir / "file", "x");
    app.m_framesFolder = m_dir / "file/frames";
    basetest::LogCapture log;
    Tick();
    app.SetProgress(ZONE_REPLACESETUP, 0.5f);
    Tick();
    const std::vector<std::string> lines = log.Lines();
    // Two different steps would each have been written, yet there is one warning: it is not
    // repeated for every frame that fails.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Could not write the window's frame") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(Win().IsVisible());
}

TEST_F(Window, AnUnchangedScreenIsNotPaintedAgain) {
    Win32App& app = Start();
    Tick();
    // 20'000 is a multiple of 2000, so the status text has no dots and comes out the same after
    // each further step of 2000 ms.
    SetTick(20'000);  // no dots
    app.Update();
    const int painted = platform::HeadlessPresentCount(Win());
    for (int i = 0; i < 5; ++i) {
        // Well past the tenth of a second between text refreshes, so each update may refresh the
        // text; the picture stays the same and nothing is painted.
        m_tick.AdvanceMs(2000);
        app.Update();
    }
    EXPECT_EQ(platform::HeadlessPresentCount(Win()), painted);
    app.SetProgress(ZONE_REPLACESETUP, 0.5f);  // a new status line and progress
    m_tick.AdvanceMs(2000);
    app.Update();
    // The text and the bar both changed, but they share one painting.
    EXPECT_EQ(platform::HeadlessPresentCount(Win()), painted + 1);
    app.Dispatch({platform::WindowEvent::PAINT});  // the display lost the picture
    // A PAINT event is answered within Dispatch, without an update and although nothing in the
    // window has changed.
    EXPECT_EQ(platform::HeadlessPresentCount(Win()), painted + 2);
}

// The placeholders must fit the arguments in number, and a percent sign must not stand alone. Two
// %s for one argument, one %s for two, or a trailing % give the text back unformatted, so a faulty
// translation is shown and does not end the program.
TEST_F(Window, ABadlyLocalizedFormatIsShownAsItStands) {
    EXPECT_EQ(FormatLocalizedText("Installing... (%d%%)", 60), "Installing... (60%)");
    EXPECT_EQ(FormatLocalizedText("%s and %s", std::string("one")), "%s and %s");
    EXPECT_EQ(FormatLocalizedText("%s", std::string("a"), std::string("b")), "%s");
    EXPECT_EQ(FormatLocalizedText("broken %", 1), "broken %");
}

// Runs without the fixture, with default clocks and no analytics, because a real second thread
// posts here while this thread pumps.
TEST(GuiControllerConcurrency, PostedItemsRunOnTheUiThreadInOrderAndWakeTheLoop) {
    auto machine = std::make_shared<FakeStateMachine>();
    Win32App app([machine](GuiController*) { return machine; }, {}, {},
                 [] { return platform::CreateHeadlessWindow(); });
    ASSERT_TRUE(app.CreateAppWindow());
    // Needs no lock: the posted items that write to it run on this thread, inside PumpMessages,
    // and not on the producer's.
    std::vector<int> seen;
    constexpr int kItems = 200;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            app.PostEvent([&seen, i] { seen.push_back(i); });
            // Called from the producer's thread while this one pumps. The zone alternates, so each
            // call is a change of zone.
            app.SetProgress(i % 2 ? ZONE_UPDATEAGENT : ZONE_UPDATECLIENT, 0.5f);
        }
        // Posted last. Items run in the order they were posted, so once the message is set, the
        // 200 before it have run and the loop below can stop.
        app.PostError("QMRVRNBTS00000001", "from the other thread", false);
    });
    while (app.m_errorMessage.empty()) app.PumpMessages();
    producer.join();
    // Takes whatever is still queued after the producer has ended, before the results are
    // compared.
    app.PumpMessages();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(app.m_errorMessage, "from the other thread");
}

}  // namespace
