// The program's one top-level window: a borderless popup shown with per-pixel alpha, fed whole frames, and
// the queue of its input. Two back ends: headless (frames kept off-screen and saved as PNG on request,
// input posted by the caller) and X11 (an ARGB visual where the server offers one).
//
// A window belongs to the thread that made it, except Wake and PostEvent, which any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/drawing.h"

namespace platform {

enum VirtualKey : uint32_t {
    VK_RETURN = 0x0D,
    VK_ESCAPE = 0x1B,
};

struct WindowEvent {
    enum Kind {
        NONE,
        CLOSE,           // the user asked the window to close
        PAINT,           // the window's content was lost and must be presented again
        KEY_DOWN,        // key: a VirtualKey
        MOUSE_MOVE,      // x, y in client coordinates
        MOUSE_DOWN,      // left button, single or double press
        MOUSE_UP,        // left button
        MOUSE_LEAVE,     // the pointer left the window
        CAPTURE_LOST,    // another window took the pointer
        SIZE_RESTORED,   // shown again after a minimize
        SIZE_MINIMIZED,  // iconified
    };
    Kind kind = NONE;
    int x = 0;
    int y = 0;
    uint32_t key = 0;
};

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class Window {
public:
    virtual ~Window() = default;

    // Makes the window, hidden, at the given outer rectangle. False when it cannot be made.
    virtual bool Create(const std::string& title, const WindowRect& rect) = 0;
    virtual void Destroy() = 0;
    virtual bool Exists() const = 0;

    // True for a window that no display shows (the headless back end).
    virtual bool IsOffScreen() const = 0;
    // The display's size in pixels.
    virtual int ScreenWidth() const = 0;
    virtual int ScreenHeight() const = 0;

    virtual void SetTitle(const std::string& title) = 0;
    virtual std::string GetTitle() const = 0;
    virtual WindowRect GetRect() const = 0;
    // Moves (unless keepPosition) and resizes the window, then shows it.
    virtual void SetRect(const WindowRect& rect, bool keepPosition) = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual bool IsVisible() const = 0;
    virtual void Minimize() = 0;
    virtual bool IsMinimized() const = 0;
    // The pointer's position on the display.
    virtual void GetCursorPos(int& x, int& y) const = 0;

    // Shows a frame of the window's size: premultiplied 32-bit pixels, alpha as the window's opacity.
    virtual void Present(const Surface& frame) = 0;
    // Writes the last presented frame as a PNG; false when none was presented or the file cannot be written.
    virtual bool SaveFrame(const std::string& path) const = 0;

    // Takes the next input event, waiting at most timeoutMs (negative: without limit) for one or for a Wake.
    // False when the time ran out or Wake was called before any event arrived.
    virtual bool WaitEvent(WindowEvent& out, int64_t timeoutMs) = 0;
    // Ends the current or the next WaitEvent early.
    virtual void Wake() = 0;
    // Queues an event as if it came from the display (the headless back end's only input).
    virtual void PostEvent(const WindowEvent& event) = 0;

    // A modal folder chooser: true with `folder` set to the chosen one, false (folder untouched) when the
    // user cancels or no chooser is available.
    virtual bool ChooseFolder(const std::string& title, const std::string& initialFolder,
                              std::string& folder) = 0;
    // A modal warning box with the text; returns once the user closed it (at once where none can be shown).
    virtual void ShowMessageBox(const std::string& caption, const std::string& text) = 0;
};

// A window without a display, on a display of the given size. Its chooser answers with the folder set by
// SetHeadlessFolderChoice (none: cancelled); message boxes are recorded, see HeadlessMessageBoxCount.
std::unique_ptr<Window> CreateHeadlessWindow(int screenWidth = 1920, int screenHeight = 1080);
void SetHeadlessFolderChoice(Window& window, const std::string& folder, bool chosen);
int HeadlessMessageBoxCount(const Window& window);
// How many frames the window was given.
int HeadlessPresentCount(const Window& window);

// A window on the X display named by `display` (empty: $DISPLAY); null when that display cannot be opened.
std::unique_ptr<Window> CreateX11Window(const std::string& display = "");

// From the first call on, the terminate and interrupt signals no longer end the process at once: each is a
// request to close the program's window, as the close button is, which TakeCloseSignal reports once. So a
// window without a display (or a terminal's Ctrl-C) still ends the run the way the user's close does.
void CloseWindowOnTerminationSignals();
bool TakeCloseSignal();

}  // namespace platform
