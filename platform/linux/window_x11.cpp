// The window on an X display: an undecorated top-level window, ARGB where the server has a 32-bit visual,
// painted with XPutImage from whole frames. Waiting polls the display's connection together with an eventfd
// that Wake and PostEvent signal, so the UI thread sleeps until there is something to do.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/window.h"

namespace platform {

namespace {

// An X protocol error would end the process by default; a failed request here only fails its call.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class X11Window : public Window {
public:
    // Takes over the display connection, which the destructor closes. The error handler is set for
    // the whole process, not just for this display.
    explicit X11Window(Display* display) : m_display(display) {
        XSetErrorHandler(&IgnoreXError);
        // Nonblocking, so neither a read of an empty counter nor a write to a full one can hang a
        // thread.
        m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        m_screen = DefaultScreen(display);
    }
    ~X11Window() override {
        // The window and colormap are released through the connection, so both must go before
        // XCloseDisplay.
        Destroy();
        if (m_colormap) XFreeColormap(m_display, m_colormap);
        XCloseDisplay(m_display);
        if (m_wakeFd >= 0) close(m_wakeFd);
    }

    bool Create(const std::string& title, const WindowRect& rect) override {
        // A second Create needs a Destroy first; otherwise the existing window stays as it is.
        if (m_window) return false;
        XVisualInfo info;
        ::Window root = RootWindow(m_display, m_screen);
        if (XMatchVisualInfo(m_display, m_screen, 32, TrueColor, &info)) {
            m_visual = info.visual;
            m_depth = 32;
            m_colormap = XCreateColormap(m_display, root, m_visual, AllocNone);
        } else {
            m_visual = DefaultVisual(m_display, m_screen);
            m_depth = DefaultDepth(m_display, m_screen);
            m_colormap = XCreateColormap(m_display, root, m_visual, AllocNone);
        }
        XSetWindowAttributes attributes{};
        // A window whose visual or depth differs from its parent's needs its own colormap and
        // border pixel. The inherited defaults would make the server refuse the request with a
        // BadMatch error.
        attributes.colormap = m_colormap;
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        // These masks feed Translate: StructureNotifyMask brings the configure, map and unmap
        // notices, ExposureMask the repaint requests. An event type left out here would not reach
        // it.
        attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                                PointerMotionMask | LeaveWindowMask | StructureNotifyMask;
        // X rejects a zero width or height, hence the minimum of 1.
        m_window =
            XCreateWindow(m_display, root, rect.x, rect.y, static_cast<unsigned>(std::max(1, rect.width)),
                          static_cast<unsigned>(std::max(1, rect.height)), 0, m_depth, InputOutput, m_visual,
                          CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
        if (!m_window) return false;
        m_rect = rect;
        m_gc = XCreateGC(m_display, m_window, 0, nullptr);
        m_deleteAtom = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
        // With this protocol set, the window manager asks for a close with a ClientMessage, which
        // Translate turns into CLOSE. Without it, the manager may simply cut the connection.
        XSetWMProtocols(m_display, m_window, &m_deleteAtom, 1);
        // No decorations: the frame is part of the window's own picture.
        struct {
            // Xlib takes format 32 properties as an array of long, even where long has 64 bits.
            // The members must therefore stay long-sized, and the count of 5 below must match
            // their number.
            unsigned long flags, functions, decorations;
            long inputMode;
            unsigned long status;
        } hints = {2, 0, 0, 0, 0};
        Atom motif = XInternAtom(m_display, "_MOTIF_WM_HINTS", False);
        XChangeProperty(m_display, m_window, motif, motif, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&hints), 5);
        XSizeHints size{};
        size.flags = PPosition | PSize;
        size.x = rect.x, size.y = rect.y, size.width = rect.width, size.height = rect.height;
        XSetWMNormalHints(m_display, m_window, &size);
        // Must come after m_window is set, since SetTitle sends nothing without a window.
        SetTitle(title);
        XFlush(m_display);
        return true;
    }
    void Destroy() override {
        if (!m_window) return;
        XFreeGC(m_display, m_gc);
        XDestroyWindow(m_display, m_window);
        XFlush(m_display);
        m_window = 0;
        m_visible = false;
    }
    bool Exists() const override { return m_window != 0; }
    bool IsOffScreen() const override { return false; }
    int ScreenWidth() const override { return DisplayWidth(m_display, m_screen); }
    int ScreenHeight() const override { return DisplayHeight(m_display, m_screen); }

    void SetTitle(const std::string& title) override {
        // Stored before the window check, so GetTitle answers even when no window exists.
        m_title = title;
        if (!m_window) return;
        Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom name = XInternAtom(m_display, "_NET_WM_NAME", False);
        // The UTF-8 property serves current window managers; XStoreName sets the older WM_NAME for
        // those that do not read it.
        XChangeProperty(m_display, m_window, name, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XStoreName(m_display, m_window, title.c_str());
        XFlush(m_display);
    }
    std::string GetTitle() const override { return m_title; }
    WindowRect GetRect() const override { return m_rect; }
    void SetRect(const WindowRect& rect, bool keepPosition) override {
        if (!keepPosition) m_rect.x = rect.x, m_rect.y = rect.y;
        // The stored size is clamped too, so GetRect reports what was requested from the server: a
        // width of 0 becomes 1.
        m_rect.width = std::max(1, rect.width), m_rect.height = std::max(1, rect.height);
        if (m_window)
            XMoveResizeWindow(m_display, m_window, m_rect.x, m_rect.y, static_cast<unsigned>(m_rect.width),
                              static_cast<unsigned>(m_rect.height));
        Show();
    }
    void Show() override {
        if (!m_window) return;
        XMapRaised(m_display, m_window);
        XFlush(m_display);
        m_visible = true;
        // Cleared before the server's MapNotify arrives, so Translate reports no SIZE_RESTORED for
        // a window brought back by Show.
        m_minimized = false;
    }
    void Hide() override {
        if (!m_window) return;
        XUnmapWindow(m_display, m_window);
        XFlush(m_display);
        m_visible = false;
    }
    bool IsVisible() const override { return m_visible; }
    void Minimize() override {
        if (!m_window) return;
        XIconifyWindow(m_display, m_window, m_screen);
        XFlush(m_display);
        // Translate relies on this flag to tell the UnmapNotify of a minimize from that of Hide.
        // IsVisible keeps its answer while the window is minimized.
        m_minimized = true;
    }
    bool IsMinimized() const override { return m_minimized; }
    void GetCursorPos(int& x, int& y) const override {
        ::Window root, child;
        int wx, wy;
        unsigned mask;
        // The zeros remain if the query fails. On success x and y are positions on the root
        // window, not inside this one.
        x = y = 0;
        XQueryPointer(m_display, RootWindow(m_display, m_screen), &root, &child, &x, &y, &wx, &wy, &mask);
    }

    void Present(const Surface& frame) override {
        if (!m_window || frame.width <= 0 || frame.height <= 0) return;
        const size_t rowBytes = static_cast<size_t>(frame.width) * 4;
        // Every frame is first brought into one layout, 4 bytes a pixel with no padding between
        // rows, so that it can be compared and sent as a single block.
        m_pixels.assign(rowBytes * static_cast<size_t>(frame.height), 0);
        for (int y = 0; y < frame.height; ++y) {
            uint8_t* out = m_pixels.data() + rowBytes * static_cast<size_t>(y);
            const uint8_t* in = frame.Row(y);
            if (frame.bitCount == 32) {
                std::memcpy(out, in, rowBytes);
            } else {
                for (int x = 0; x < frame.width; ++x) {
                    // Widens 3-byte pixels to 4 with full opacity: pixel 2 moves from bytes 6 to 8
                    // of the input to bytes 8 to 10 of the output, and byte 11 becomes 255.
                    std::memcpy(out + x * 4, in + x * 3, 3);
                    out[x * 4 + 3] = 255;
                }
            }
        }
        // The controller repaints on every tick; an unchanged picture is not sent to the server again.
        if (m_last && m_last->width == frame.width && m_last->height == frame.height &&
            m_last->ByteSize() == m_pixels.size() &&
            std::memcmp(m_last->bits, m_pixels.data(), m_pixels.size()) == 0)
            return;
        // XCreateImage does not copy the pixels; the image points into m_pixels, which must not be
        // resized until the image is gone.
        XImage* image =
            XCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, 0,
                         reinterpret_cast<char*>(m_pixels.data()), static_cast<unsigned>(frame.width),
                         static_cast<unsigned>(frame.height), 32, static_cast<int>(rowBytes));
        if (!image) return;
        image->byte_order = LSBFirst;  // the frame's bytes: blue, green, red, alpha
        XPutImage(m_display, m_window, m_gc, image, 0, 0, 0, 0, static_cast<unsigned>(frame.width),
                  static_cast<unsigned>(frame.height));
        // XDestroyImage would otherwise free the vector's memory along with the image.
        image->data = nullptr;  // the pixels are ours
        XDestroyImage(image);
        XFlush(m_display);
        // Remembered only after sending, for the comparison above and for SaveFrame. If the
        // surface cannot be created, m_last is empty and the next frame is sent even if unchanged.
        m_last = Surface::Create(frame.width, frame.height, 32, true);
        if (m_last)
            for (int y = 0; y < frame.height; ++y)
                std::memcpy(m_last->Row(y), m_pixels.data() + rowBytes * static_cast<size_t>(y), rowBytes);
    }
    bool SaveFrame(const std::string& path) const override { return m_last && SavePng(*m_last, path); }

    // Posted events come first, then those of the X server, then the sleep. Returns false on a
    // timeout or a wake-up without an event, so a caller must not read false as proof that the
    // time has passed.
    bool WaitEvent(WindowEvent& out, int64_t timeoutMs) override {
        // A fixed deadline keeps ignored events from stretching the wait. For a negative timeout
        // the value is not used.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, timeoutMs));
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (!m_posted.empty()) {
                    out = m_posted.front();
                    m_posted.pop_front();
                    return true;
                }
            }
            // Xlib may already have read events from the socket into its own queue, where poll
            // cannot see them, so the queue must be emptied before sleeping. XPending also flushes
            // pending requests.
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                // Events that Translate absorbs, such as a ConfigureNotify, do not end the wait.
                if (Translate(event, out)) return true;
            }
            // Stays -1 for a negative timeout, which makes poll wait without limit.
            int wait = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                // Reached only after both queues were checked, so a timeout of 0 still delivers a
                // waiting event. Less than a millisecond left rounds down to 0 and ends the wait.
                if (left <= 0) return false;
                // The cap keeps the 64-bit remainder within the int that poll takes.
                wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
            }
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            int ready = poll(fds, 2, wait);
            if (ready == 0) return false;
            // Anything else, such as X traffic or an interrupted poll, goes round the loop again
            // with the remaining time recomputed.
            if (ready > 0 && (fds[1].revents & POLLIN)) {
                uint64_t count;
                // Reading resets the counter to 0, so three Wake calls before it end one wait, not
                // three.
                if (read(m_wakeFd, &count, sizeof count) < 0) {
                }
                std::lock_guard<std::mutex> guard(m_mutex);
                // With no posted event this was a bare Wake, or a signal left by an event that an
                // earlier pass already took. Otherwise the next pass returns the event.
                if (m_posted.empty()) return false;
            }
        }
    }
    // Touches only the eventfd and makes no Xlib call, so a thread other than the one using the
    // display can end the wait.
    void Wake() override {
        const uint64_t one = 1;
        if (write(m_wakeFd, &one, sizeof one) < 0) {
            // The counter is saturated, so a wake-up is pending anyway.
        }
    }
    void PostEvent(const WindowEvent& event) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_posted.push_back(event);
        }
        // Signalled after the event is queued, so the woken thread finds it there.
        Wake();
    }

    bool ChooseFolder(const std::string&, const std::string&, std::string&) override { return false; }
    void ShowMessageBox(const std::string&, const std::string&) override {}

private:
    // Returns true when out holds an event for the caller, false when the X event was ignored or
    // only updated the window's state. Either way out is overwritten.
    bool Translate(const XEvent& event, WindowEvent& out) {
        out = WindowEvent{};
        switch (event.type) {
            case Expose:
                // The count tells how many Expose events still follow: three uncovered areas
                // arrive with 2, 1 and 0, and only the last one asks for a repaint.
                if (event.xexpose.count != 0) return false;
                m_last.reset();  // the server lost the picture: the next frame goes out whatever it holds
                out.kind = WindowEvent::PAINT;
                return true;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) != m_deleteAtom) return false;
                out.kind = WindowEvent::CLOSE;
                return true;
            case KeyPress: {
                // Index 0 is the key without modifiers, so Shift with A still gives the keysym of
                // a small a. Keys other than Enter and Escape pass on their X keysym.
                KeySym sym = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
                if (sym == XK_Return || sym == XK_KP_Enter)
                    out.key = VK_RETURN;
                else if (sym == XK_Escape)
                    out.key = VK_ESCAPE;
                else
                    out.key = static_cast<uint32_t>(sym);
                out.kind = WindowEvent::KEY_DOWN;
                return true;
            }
            case ButtonPress:
            case ButtonRelease:
                // Other buttons are dropped, including the wheel, which X reports as button
                // presses.
                if (event.xbutton.button != Button1) return false;
                out.kind = event.type == ButtonPress ? WindowEvent::MOUSE_DOWN : WindowEvent::MOUSE_UP;
                out.x = event.xbutton.x, out.y = event.xbutton.y;
                return true;
            case MotionNotify:
                out.kind = WindowEvent::MOUSE_MOVE;
                out.x = event.xmotion.x, out.y = event.xmotion.y;
                return true;
            case LeaveNotify:
                // Grabs and their release also produce leave events, with other modes, although
                // the pointer has not moved out.
                if (event.xcrossing.mode != NotifyNormal) return false;
                out.kind = WindowEvent::MOUSE_LEAVE;
                return true;
            case ConfigureNotify:
                // A window manager's own notices give the position on the screen; the server's, once the
                // window is reparented, give it inside the frame, so only the size is taken from those.
                if (event.xconfigure.send_event) m_rect.x = event.xconfigure.x, m_rect.y = event.xconfigure.y;
                m_rect.width = event.xconfigure.width, m_rect.height = event.xconfigure.height;
                // The new geometry is only recorded for GetRect; the caller gets no event for it.
                return false;
            case MapNotify:
                // Only the return from a minimize is reported; the first mapping and those made by
                // Show find the flag already false.
                if (!m_minimized) return false;
                m_minimized = false;
                out.kind = WindowEvent::SIZE_RESTORED;
                return true;
            case UnmapNotify:
                // The flag stays set until the window is mapped again, and an unmap caused by Hide
                // on a window that was not minimized passes silently.
                if (!m_minimized) return false;
                out.kind = WindowEvent::SIZE_MINIMIZED;
                return true;
            default:
                return false;
        }
    }

    Display* m_display;
    int m_screen = 0;
    ::Window m_window = 0;
    Visual* m_visual = nullptr;
    int m_depth = 24;
    Colormap m_colormap = 0;
    GC m_gc = nullptr;
    Atom m_deleteAtom = 0;
    std::string m_title;
    WindowRect m_rect;
    bool m_visible = false, m_minimized = false;
    // Kept between frames so that its memory can be reused.
    std::vector<uint8_t> m_pixels;
    std::unique_ptr<Surface> m_last;
    int m_wakeFd = -1;
    std::mutex m_mutex;  // guards m_posted
    std::deque<WindowEvent> m_posted;
};

}  // namespace

std::unique_ptr<Window> CreateX11Window(const std::string& display) {
    // For an empty name the null pointer makes Xlib use the DISPLAY environment variable.
    Display* handle = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!handle) return nullptr;
    // From here on the window owns the connection.
    return std::make_unique<X11Window>(handle);
}

}  // namespace platform
