// The window without a display: its state is plain data, its frames copies kept in memory.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/window.h"

namespace platform {

namespace {

// PostEvent and Wake hand work to WaitEvent through m_mutex and m_cv. The title, rectangle, flags
// and frame are written without the lock, so they belong to the one thread that drives the window.
class HeadlessWindow : public Window {
public:
    HeadlessWindow(int screenWidth, int screenHeight)
        : m_screenWidth(screenWidth), m_screenHeight(screenHeight) {}

    // The window starts hidden; Show or SetRect makes it visible.
    bool Create(const std::string& title, const WindowRect& rect) override {
        m_title = title;
        m_rect = rect;
        m_exists = true;
        m_visible = false;
        return true;
    }
    void Destroy() override {
        m_exists = false;
        m_visible = false;
    }
    bool Exists() const override { return m_exists; }
    bool IsOffScreen() const override { return true; }
    int ScreenWidth() const override { return m_screenWidth; }
    int ScreenHeight() const override { return m_screenHeight; }
    void SetTitle(const std::string& title) override { m_title = title; }
    std::string GetTitle() const override { return m_title; }
    WindowRect GetRect() const override { return m_rect; }
    // Even with keepPosition the size is taken. The call ends in Show, so it also reveals a hidden
    // window and restores a minimized one.
    void SetRect(const WindowRect& rect, bool keepPosition) override {
        if (!keepPosition) m_rect.x = rect.x, m_rect.y = rect.y;
        m_rect.width = rect.width, m_rect.height = rect.height;
        Show();
    }
    void Show() override {
        m_visible = true;
        m_minimized = false;
    }
    void Hide() override { m_visible = false; }
    bool IsVisible() const override { return m_visible; }
    void Minimize() override { m_minimized = true; }
    bool IsMinimized() const override { return m_minimized; }
    void GetCursorPos(int& x, int& y) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        x = m_cursorX, y = m_cursorY;
    }

    void Present(const Surface& frame) override {
        // Counted before the copy, so a frame whose surface cannot be created still counts as
        // presented.
        ++m_presents;
        // The old frame is replaced at once; if creation fails, m_frame is empty and SaveFrame
        // returns false.
        m_frame = Surface::Create(frame.width, frame.height, 32, true);
        if (!m_frame) return;
        for (int y = 0; y < frame.height; ++y)
            std::memcpy(m_frame->Row(y), frame.Row(y),
                        static_cast<size_t>(frame.width) * (frame.bitCount / 8));
    }
    bool SaveFrame(const std::string& path) const override { return m_frame && SavePng(*m_frame, path); }

    // Returns true with one event, or false on a timeout or a bare Wake. A negative timeout waits
    // without limit, and zero only looks at what is already there.
    bool WaitEvent(WindowEvent& out, int64_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Checked under the lock before sleeping and after each wake-up, so a spurious wake-up
        // does not end the wait.
        auto ready = [this] { return !m_events.empty() || m_woken; };
        if (timeoutMs < 0)
            m_cv.wait(lock, ready);
        else
            m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        // One call uses up the wake flag even when it returns an event: after a Wake and two
        // posted events, two calls return the events and a third waits again.
        m_woken = false;
        if (m_events.empty()) return false;
        out = m_events.front();
        m_events.pop_front();
        // Pointer positions are screen positions in the headless world too: the window's corner plus x, y.
        if (out.kind == WindowEvent::MOUSE_MOVE || out.kind == WindowEvent::MOUSE_DOWN ||
            out.kind == WindowEvent::MOUSE_UP)
            m_cursorX = m_rect.x + out.x, m_cursorY = m_rect.y + out.y;
        // The cursor moves when the event is taken, not when it is posted. With the corner at 100,
        // 50, a move to 10, 20 makes GetCursorPos report 110, 70.
        return true;
    }
    void Wake() override {
        {
            // Setting the flag under the lock keeps a Wake from falling between the waiter's check
            // and its sleep, where the notification would be lost.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_woken = true;
        }
        // Notified after the lock is released, so the woken thread need not wait for it.
        m_cv.notify_all();
    }
    void PostEvent(const WindowEvent& event) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events.push_back(event);
        }
        m_cv.notify_all();
    }

    bool ChooseFolder(const std::string&, const std::string&, std::string& folder) override {
        // Without a scripted choice this acts like a cancelled dialog and leaves folder untouched.
        if (!m_folderChosen) return false;
        folder = m_folderChoice;
        return true;
    }
    void ShowMessageBox(const std::string&, const std::string&) override { ++m_messageBoxes; }

    std::string m_folderChoice;
    bool m_folderChosen = false;
    int m_messageBoxes = 0;
    int m_presents = 0;

private:
    const int m_screenWidth, m_screenHeight;
    std::string m_title;
    WindowRect m_rect;
    bool m_exists = false, m_visible = false, m_minimized = false;
    std::unique_ptr<Surface> m_frame;

    mutable std::mutex m_mutex;  // guards the events, the wake flag and the cursor
    std::condition_variable m_cv;
    std::deque<WindowEvent> m_events;
    bool m_woken = false;
    int m_cursorX = 0, m_cursorY = 0;
};

}  // namespace

std::unique_ptr<Window> CreateHeadlessWindow(int screenWidth, int screenHeight) {
    return std::make_unique<HeadlessWindow>(screenWidth, screenHeight);
}

void SetHeadlessFolderChoice(Window& window, const std::string& folder, bool chosen) {
    // Any other kind of window is left alone; the two counters below return 0 for one.
    if (auto* headless = dynamic_cast<HeadlessWindow*>(&window)) {
        headless->m_folderChoice = folder;
        headless->m_folderChosen = chosen;
    }
}

int HeadlessPresentCount(const Window& window) {
    const auto* headless = dynamic_cast<const HeadlessWindow*>(&window);
    return headless ? headless->m_presents : 0;
}

int HeadlessMessageBoxCount(const Window& window) {
    const auto* headless = dynamic_cast<const HeadlessWindow*>(&window);
    return headless ? headless->m_messageBoxes : 0;
}

}  // namespace platform
