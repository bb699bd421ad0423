// The program's only window and the owner of the UI thread: a borderless popup of 496 x 176 pixels that
// shows one screen at a time, repainted as a whole with per-pixel alpha, its message loop with the 10 ms
// timer that drives the controller, and the controller's window operations. Run also starts the
// "Bootstrapper" thread.
//
// Everything here runs on the thread that calls Run (or, in tests, the thread that drives the steps).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GuiController.h"
#include "platform/window.h"

namespace Bootstrapper {

class Win32App : public GuiController {
public:
    using WindowFactory = std::function<std::unique_ptr<platform::Window>()>;

    // Without a factory the window goes to the X display when one can be opened, else off-screen.
    explicit Win32App(StateMachineFactory stateMachine = {}, ControllerClock clock = {},
                      std::shared_ptr<ScreenAnalytics> analytics = {}, WindowFactory window = {});
    ~Win32App() override;

    // Creates the hidden window, starts the Bootstrapper thread and pumps messages until the controller
    // closes the window; then m_exitCode holds the result.
    void Run();

    // The steps of Run. CreateAppWindow makes the hidden window, installs the built-in font and starts the
    // timer; PumpMessages sleeps until an event, the timer's next tick or a posted item, and handles it.
    bool CreateAppWindow();
    void PumpMessages();
    void Dispatch(const platform::WindowEvent& event);

    std::string GetWindowTitle();
    void Paint();
    void OnMouseMove(int x, int y);
    void OnMouseDown(int x, int y);
    void OnMouseUp(int x, int y);

    void FitWindowToScreen() override;
    bool ChooseFolder(std::string& path, const std::string& leafName) override;
    void UpdateBootstrapScreen() override;
    void ShowErrorScreen() override;
    void Redraw() override;
    void ShowMessageBox() override;
    void CloseWindow() override;
    void SetWindowTitle() override;
    void RequestQuit() override;
    void DragWindow(float x, float y) override;
    void MinimizeWindow() override;

    platform::Window* GetWindow() const { return m_window.get(); }

    // The environment variable naming a folder that receives a PNG of every distinct picture the user sees:
    // each screen, each 5% step of the progress bar in each zone, each error code. Numbered in order, after
    // the frames the folder already holds.
    static constexpr const char* kFramesFolderVariable = "VORN_FRAMES_DIR";
    // The step a frame shows, as its file name says it: the screen's name, then the zone and progress or
    // the error code where the screen has them.
    std::string FrameStepName() const;

    // The exit code of an unseen run that came to an input screen (the language screen, the install form):
    // nobody can answer it, so the run says on standard error what it waits for and which option answers
    // it, and ends.
    static constexpr int32_t kUnansweredScreenExitCode = 2;

    // The period of the timer that runs the controller (Update): the status line and the progress bar step
    // far more slowly, and a terminate signal is seen within one period.
    static constexpr uint32_t kTimerPeriodMs = 10;

    int32_t m_exitCode = 0;
    bool m_quitReceived = false;
    int32_t m_width = 496;
    int32_t m_height = 176;
    uint32_t m_textColor = 0x00FFFFFF;
    int32_t m_windowHeight = 0;
    int32_t m_windowWidth = 0;
    std::string m_shownErrorCode;
    uint32_t m_lastTextRefresh = 0;
    int32_t m_pressX = 0;
    int32_t m_pressY = 0;
    // Where frames are written (empty: nowhere); set from kFramesFolderVariable at construction.
    std::string m_framesFolder;
    // Nobody sees the window: it is off-screen, no frames folder is set and the program chose it itself (a
    // caller's window is its caller's to watch). Then each status line and the error's code and text go to
    // standard error, and an error screen counts as closed once written there, so the run ends as the
    // user's close ends it. Decided when the window is made.
    bool m_unseen = false;

private:
    [[noreturn]] void FatalError(const std::string& text);
    void RecordFrame();
    // Unseen: the status line on standard error when it changed.
    void WriteStatusLine(const std::string& line);
    // Unseen, on an input screen: what it waits for and the option that answers it on standard error, then
    // the run ends with kUnansweredScreenExitCode.
    void EndUnansweredScreen();

    bool m_windowChosenHere = false;  // before the factory, which takes the caller's over
    WindowFactory m_windowFactory;
    std::string m_writtenStatus;
    bool m_unansweredWritten = false;
    std::unique_ptr<platform::Window> m_window;
    bool m_timerRunning = false;
    const ui::Screen* m_paintedScreen = nullptr;  // what the back buffer last showed
    uint64_t m_paintedSignature = 0;
    uint32_t m_nextTimer = 0;
    std::string m_recordedStep;
    bool m_frameWriteFailed = false;
};

}  // namespace Bootstrapper
