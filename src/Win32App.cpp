/*
 * Puts the controller's screens into a platform window and runs the message loop. Run creates the
 * window, starts the bootstrap thread and pumps events until m_quitReceived is set; each pass
 * dispatches at most one window event and calls the controller's Update when a tick is due or the
 * wait ends without an event. Screens are drawn into one back buffer kept between paints, and
 * Redraw skips a picture whose signature has not changed. Painted steps can also be saved as
 * numbered images in a folder. When nobody can see the window, status, errors and unanswerable
 * questions go to stderr instead.
 */
#include "Win32App.h"

#include <boost/format.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "CommandLine.h"
#include "ErrorCodes.h"
#include "InstallerCommandLine.h"
#include "ResolveText.h"
#include "StringTable.h"
#include "base/File.h"
#include "base/Log.h"
#include "ui/Rendering.h"
#include "ui/Widgets.h"

namespace Bootstrapper {

namespace {

// The back buffer stays alive between paints and is replaced when the window's size changes.
std::unique_ptr<ui::Bitmap> g_backBuffer;

// An empty DISPLAY counts as unset. When the X11 window cannot be made, the headless one takes its
// place, so the program can still run without a display.
std::unique_ptr<platform::Window> DefaultWindow() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0')
        if (auto window = platform::CreateX11Window()) return window;
    return platform::CreateHeadlessWindow();
}

// What a screen's picture depends on, hashed: a tick whose screen gives the same value is not painted again.
class SceneHash {
public:
    template <typename T>
    void Add(const T& value) {
        // Hashes the object's raw bytes, so it suits plain numbers, flags and enums; padding would
        // add stray bytes, and a pointer would add its address instead of what it points to.
        // Strings go to the overload below.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        for (size_t i = 0; i < sizeof(T); ++i) Byte(bytes[i]);
    }
    void Add(const std::string& text) {
        // The length goes first to keep neighbouring texts apart: "ab" then "c" would otherwise
        // hash the same as "a" then "bc".
        Add(text.size());
        for (unsigned char c : text) Byte(c);
    }
    uint64_t Value() const { return m_hash; }

private:
    // One FNV-1a step: xor the byte in, then multiply, with the product wrapping at 64 bits.
    void Byte(unsigned char c) { m_hash = (m_hash ^ c) * 0x100000001B3ull; }
    uint64_t m_hash = 0xCBF29CE484222325ull;
};

void AddLabel(SceneHash& hash, const ui::Label& label) {
    hash.Add(label.text);
    hash.Add(label.faceInUse);
    for (float c : label.colour) hash.Add(c);
}

// Whatever changes a layer's look has to be added here, or Redraw takes the new picture for the
// old one and leaves it unpainted.
uint64_t SceneSignature(const ui::Screen& screen) {
    SceneHash hash;
    for (const auto& element : screen.elements) {
        const ui::Layer& layer = *element;
        hash.Add(layer.visible);
        // A hidden layer adds only its flag, so changes inside it cause no repaint until it is
        // shown.
        if (!layer.visible) continue;
        hash.Add(layer.x), hash.Add(layer.y), hash.Add(layer.width), hash.Add(layer.height);
        hash.Add(layer.pressed), hash.Add(layer.hovered);
        // The type tests are separate rather than an else chain, so a layer that is several of
        // these types at once adds the parts of each.
        if (const auto* label = dynamic_cast<const ui::Label*>(&layer)) AddLabel(hash, *label);
        if (const auto* status = dynamic_cast<const ui::Status*>(&layer)) hash.Add(status->alternate);
        if (const auto* link = dynamic_cast<const ui::Link*>(&layer))
            hash.Add(link->state), hash.Add(link->visited);
        if (const auto* button = dynamic_cast<const ui::Button*>(&layer)) {
            hash.Add(button->state);
            hash.Add(button->text);
            hash.Add(button->faceInUse);
        }
        if (const auto* progress = dynamic_cast<const ui::Progress*>(&layer)) hash.Add(progress->percent);
        if (const auto* selectable = dynamic_cast<const ui::Selectable*>(&layer)) {
            hash.Add(selectable->selected);
            if (selectable->label) AddLabel(hash, *selectable->label);
        }
    }
    return hash.Value();
}

// The directory part of a path, up to and including its last separator.
std::string DirectoryOf(const std::string& path) {
    // "/opt/app" gives "/opt/", a path that ends in a separator gives itself, and a bare name
    // gives an empty string.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

// m_windowChosenHere has to be initialised before window is moved into m_windowFactory. Members
// are initialised in the order of their declaration, not of this list, so the flag must stay
// declared ahead of the factory.
Win32App::Win32App(StateMachineFactory stateMachine, ControllerClock clock,
                   std::shared_ptr<ScreenAnalytics> analytics, WindowFactory window)
    : GuiController(std::move(stateMachine), std::move(clock), std::move(analytics)),
      m_windowChosenHere(!window),
      m_windowFactory(window ? std::move(window) : WindowFactory(&DefaultWindow)) {
    if (const char* folder = std::getenv(kFramesFolderVariable)) m_framesFolder = folder;
}

Win32App::~Win32App() {
    // The hook holds a plain pointer to the window, so it is taken away before the window is
    // destroyed; a later wake would otherwise reach a dead object.
    SetWakeHook({});
    m_window.reset();
}

// Does not return: std::exit ends the process with code 1, and objects on the stack are not
// destroyed.
void Win32App::FatalError(const std::string& text) {
    VORN_LOG(GetMainLogSource(), vorn::log::Error) << text;
    std::fprintf(stderr, "Error!: %s\n", text.c_str());
    std::exit(1);
}

// Without a bootstrap object the setup title is used.
std::string Win32App::GetWindowTitle() {
    const bool launcher = m_bootstrap && m_bootstrap->IsLauncherMode();
    return ResolveText(launcher ? "{WindowTitle_Launcher}" : "{WindowTitle_Setup}");
}

bool Win32App::CreateAppWindow() {
    m_window = m_windowFactory();
    if (!m_window) return false;
    // A popup without a border or menu: the outer size is the client size.
    m_windowWidth = m_width;
    m_windowHeight = m_height;
    platform::WindowRect rect;
    // Centred across, but with only a third of the spare height above: on a 1920 by 1080 screen
    // the 496 by 176 window goes to x 712 and y 301.
    rect.x = (m_window->ScreenWidth() - m_windowWidth) / 2;
    rect.y = (m_window->ScreenHeight() - m_windowHeight) / 3;
    // A window larger than the screen would start beyond its edge: 496 on a width of 400 gives
    // -48, which becomes 50.
    if (rect.x < 0) rect.x = 50;
    if (rect.y < 0) rect.y = 50;
    rect.width = m_windowWidth;
    rect.height = m_windowHeight;
    if (!m_window->Create(GetWindowTitle(), rect)) return false;
    // Unseen means that no person can look at the window: it was picked by the default factory, it
    // is off screen, and no folder was named for its frames. A window from the caller's own
    // factory never counts as unseen, so nothing is written to stderr or ended on its behalf.
    m_unseen = m_windowChosenHere && m_window->IsOffScreen() && m_framesFolder.empty();
    platform::Window* raw = m_window.get();
    SetWakeHook([raw] { raw->Wake(); });
    // Only a warning: the window goes on without the font.
    if (!ui::RegisterEmbeddedFont()) {
        VORN_LOG(GetMainLogSource(), vorn::log::Warning) << "The built-in font could not be installed";
    }
    m_timerRunning = true;
    m_nextTimer = m_clock.tickCount() + kTimerPeriodMs;
    return true;
}

void Win32App::Run() {
    // The size has to be set before CreateAppWindow, which reads it for the window's rectangle.
    m_width = 496;
    m_height = 176;
    m_textColor = 0x00FFFFFF;
    if (!CreateAppWindow()) FatalError("Window creation failed");
    if (!m_bootstrap || !m_bootstrap->StartThread()) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to start the Bootstrapper thread";
        m_exitCode = 1;
        m_workDone = true;  // nothing will end the work otherwise: close as soon as the window can
    }
    m_quitReceived = false;
    while (!m_quitReceived) PumpMessages();
}

void Win32App::PumpMessages() {
    // Without a window no event could ever end the loop in Run, so the loop is ended here.
    if (!m_window) {
        m_quitReceived = true;
        return;
    }
    // Stays -1, a wait without a time limit, when the timer is off.
    int64_t wait = -1;
    if (m_timerRunning) {
        // The signed difference stays right when the 32-bit tick count wraps: with the next tick
        // at 5 and the clock at 0xFFFFFFFB, 10 ms are left. A tick that is overdue gives a
        // negative value and so a wait of 0.
        const int32_t left = static_cast<int32_t>(m_nextTimer - m_clock.tickCount());
        wait = left > 0 ? left : 0;
    }
    platform::WindowEvent event;
    const bool got = m_window->WaitEvent(event, wait);
    if (got) Dispatch(event);
    // A terminate signal between two waits is the user's close; the timer's period bounds how late it is
    // seen.
    if (platform::TakeCloseSignal()) Dispatch({platform::WindowEvent::CLOSE});
    // An event handled above may have closed the window, and Update must not run after that.
    if (m_quitReceived || !m_timerRunning) return;
    const uint32_t now = m_clock.tickCount();
    // A tick is due, or a posted item woke the loop: either way the controller runs now.
    if (!got || static_cast<int32_t>(now - m_nextTimer) >= 0) {
        // Counted from now and not from the time the tick was due, so a long delay is followed by
        // one tick instead of a burst that catches up.
        m_nextTimer = now + kTimerPeriodMs;
        Update();
    }
}

void Win32App::Dispatch(const platform::WindowEvent& event) {
    using platform::WindowEvent;
    ui::Screen* screen = m_activeScreen;
    switch (event.kind) {
        case WindowEvent::CLOSE:
            // Only asks the controller to quit; the loop runs on until CloseWindow sets
            // m_quitReceived.
            GuiController::RequestQuit();
            break;
        case WindowEvent::PAINT:
            Paint();
            break;
        case WindowEvent::KEY_DOWN:
            if (event.key == platform::VK_RETURN) OnEnterKey();
            break;
        case WindowEvent::MOUSE_MOVE:
            OnMouseMove(event.x, event.y);
            break;
        case WindowEvent::MOUSE_DOWN:
            OnMouseDown(event.x, event.y);
            break;
        case WindowEvent::MOUSE_UP:
            OnMouseUp(event.x, event.y);
            break;
        case WindowEvent::CAPTURE_LOST:
            if (screen) screen->OnCaptureLost();
            break;
        case WindowEvent::MOUSE_LEAVE:
            if (screen) screen->OnMouseLeaveWindow();
            break;
        case WindowEvent::SIZE_RESTORED:
            FitWindowToScreen();
            break;
        default:
            break;
    }
}

void Win32App::Paint() {
    if (!m_window || !m_window->Exists()) return;
    const platform::WindowRect rect = m_window->GetRect();
    // Screen and signature are noted at each paint, including those the window system asks for, so
    // that Redraw compares with what was painted last.
    m_paintedScreen = m_activeScreen;
    m_paintedSignature = m_activeScreen ? SceneSignature(*m_activeScreen) : 0;
    platform::DeviceContext memory;
    if (g_backBuffer && (g_backBuffer->Width() != rect.width || g_backBuffer->Height() != rect.height))
        g_backBuffer.reset();
    if (!g_backBuffer) g_backBuffer = std::make_unique<ui::Bitmap>(memory, rect.width, rect.height);
    // Dropping the failed buffer also makes the next Redraw paint again, since that skips only
    // while a buffer exists.
    if (!g_backBuffer->handle()) {
        g_backBuffer.reset();
        return;
    }
    g_backBuffer->Clear();
    memory.SelectSurface(g_backBuffer->handle());
    const uint32_t savedColour = memory.GetTextColor();
    memory.SetTextColor(m_textColor);
    if (m_activeScreen) m_activeScreen->Draw(memory);
    memory.SetTextColor(savedColour);
    m_window->Present(*g_backBuffer->handle());
    RecordFrame();
}

// Names the step shown, for the file name of its frame: the screen's name, followed by the error
// code on an error, or by the zone and progress while work is running. RecordFrame saves a new
// frame only when this name changes.
std::string Win32App::FrameStepName() const {
    std::ostringstream step;
    step << (m_activeScreenName.empty() ? "screen" : m_activeScreenName);
    if (m_uiState == UISTATE_RUNNING_ERROR) {
        step << '-' << m_errorCode;
    } else if (m_activeScreenName == "bootstrap" || m_uiState == UISTATE_RUNNING_INSTALL_PROGRESS) {
        // The status line follows the zone; the dots that animate it are no step of their own.
        step << '-';
        ZoneName(step, m_progressZone);
        // Progress counts in steps of 5, so small advances give no new frame: 0.37 becomes 7.4, is
        // cut to 7 and gives 35. The 0.001 keeps a product that rounding left just below a whole
        // number from falling a step back.
        step << '-' << static_cast<int>(GetProgress() * 20.0f + 0.001f) * 5;
    }
    std::string name;
    for (char c : step.str()) {
        if (c == ' ') continue;  // " ZONE_INSTALLAGENT" is named with its blank
        // Anything but letters, digits, '-' and '_' becomes '_', which keeps separators out of the
        // file name. The cast matters because isalnum is undefined for negative values.
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    }
    return name;
}

void Win32App::RecordFrame() {
    if (m_framesFolder.empty() || !m_activeScreen || !m_window->IsVisible()) return;
    const std::string step = FrameStepName();
    // Compares with the last step only, so one that comes back after another is recorded again.
    // The name is stored before the save, so a failed save is not repeated at each paint of the
    // same step.
    if (step == m_recordedStep) return;
    m_recordedStep = step;
    Quillmar::File::CreateDirectory(m_framesFolder.c_str(), false);
    // The numbers go on from those in the folder: a restarted copy of the program adds its frames after ours.
    int next = 0;
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception, and numbering starts at 001.
    for (const auto& entry : std::filesystem::directory_iterator(m_framesFolder, error)) {
        const std::string name = entry.path().filename().string();
        // Only names with three digits and a dash count, and the length test comes first so that
        // the indexes exist. After "007-splash.png" the next frame gets "008-".
        if (name.size() > 4 && name[3] == '-' && std::isdigit(static_cast<unsigned char>(name[0])) &&
            std::isdigit(static_cast<unsigned char>(name[1])) &&
            std::isdigit(static_cast<unsigned char>(name[2])))
            next = std::max(next, std::stoi(name.substr(0, 3)));
    }
    char number[16];
    std::snprintf(number, sizeof number, "%03d-", next + 1);
    const std::string path = CombinePath(m_framesFolder, number + step + ".png");
    if (m_window->SaveFrame(path)) {
        // Which copy of the program showed what: several write into one folder (a restart's copy too).
        VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Frame written: " << path;
    } else if (!m_frameWriteFailed) {
        m_frameWriteFailed = true;  // once: a folder that cannot be written would fill the log otherwise
        VORN_LOG(GetMainLogSource(), vorn::log::Warning) << "Could not write the window's frame to " << path;
    }
}

// The press point is kept as the grip by which DragWindow holds the window.
void Win32App::OnMouseDown(int x, int y) {
    m_pressX = x;
    m_pressY = y;
    if (m_activeScreen) m_activeScreen->OnMouseDown(static_cast<float>(x), static_cast<float>(y));
}

void Win32App::OnMouseUp(int x, int y) {
    if (m_activeScreen) m_activeScreen->OnMouseUp(static_cast<float>(x), static_cast<float>(y));
}

void Win32App::OnMouseMove(int x, int y) {
    if (!m_activeScreen) return;
    m_activeScreen->OnMouseMove(static_cast<float>(x), static_cast<float>(y));
}

// Takes the wanted size from the screen's first element, its background, and grows the window
// about its middle. Nothing happens without a window, a screen or elements.
void Win32App::FitWindowToScreen() {
    if (!m_window || !m_activeScreen || m_activeScreen->elements.empty()) return;
    const ui::Layer& background = *m_activeScreen->elements.front();
    const float w = background.width, h = background.height;
    const platform::WindowRect current = m_window->GetRect();
    // A screen only as tall as the window keeps its top edge (not moved to 0) when a wider one re-centres.
    int y = current.y;
    // Half of the added height goes above: from 176 to 400 at y 301, the top moves up 112 to 189.
    // A result above the screen's edge is set to 0.
    if (h > static_cast<float>(current.height)) {
        y = static_cast<int>(static_cast<float>(current.y) - (h - static_cast<float>(current.height)) * 0.5f);
        if (y < 0) y = 0;
    }
    // Stays 0 when the screen is no wider than the window, and SetRect is then told to keep the
    // position. Otherwise half the added width goes to the left: from 496 to 796 at x 712, the new
    // x is 562.
    int x = 0;
    if (w > static_cast<float>(current.width))
        x = static_cast<int>(static_cast<float>(current.x) - (w - static_cast<float>(current.width)) * 0.5f);
    platform::WindowRect rect;
    rect.x = x;
    rect.y = y;
    rect.width = static_cast<int>(w);
    rect.height = static_cast<int>(h);
    m_window->SetRect(rect, /*keepPosition=*/x == 0);
}

// Opens the dialog in the folder that holds path and appends leafName to the choice. path is
// changed only on success, so a cancelled dialog leaves the old one.
bool Win32App::ChooseFolder(std::string& path, const std::string& leafName) {
    if (!m_window) return false;
    std::string chosen;
    if (!m_window->ChooseFolder(LookupString("WindowTitle_Choose_Folder"), DirectoryOf(path), chosen))
        return false;
    // For this file type the folder that holds the choice is used in its place, before leafName is
    // appended.
    if (Quillmar::File::GetFileType(chosen.c_str()) == 0) chosen = DirectoryOf(chosen);
    path = CombinePath(chosen, leafName);
    return true;
}

// For an unseen window only: each status goes to stderr when it differs from the last one written,
// so a call on every tick repeats nothing.
void Win32App::WriteStatusLine(const std::string& line) {
    if (!m_unseen || line.empty() || line == m_writtenStatus) return;
    m_writtenStatus = line;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Ends the program when the language screen or the install form waits for an answer and the window
// is unseen, since it would otherwise wait forever. The message tells which option supplies the
// answer.
void Win32App::EndUnansweredScreen() {
    const bool language = m_activeScreenName == "language";
    if (!m_unseen || m_unansweredWritten || !m_activeScreen || (!language && m_activeScreenName != "splash"))
        return;
    // Redraw calls this each time it has a screen, so the flag keeps the message and the quit
    // request to one.
    m_unansweredWritten = true;
    std::ostringstream text;
    text << "Nobody can answer the " << (language ? "language screen" : "install form")
         << ": no display opened and " << kFramesFolderVariable << " is not set.\n";
    if (language) {
        text << "It waits for the display language: give it with --locale=xxXX (one of";
        for (const std::string& locale : GetStringTable().GetLocaleNames()) text << ' ' << locale;
        text << ')';
        if (g_installerCommandLine.m_values.m_selectlang) text << " and leave out --selectlang";
    } else {
        // Gives the text of a visible label and an empty string for a missing or hidden one, so
        // the loop below adds only the hints that the user would have seen.
        const auto shown = [this](const char* id) {
            const auto* label = dynamic_cast<const ui::Label*>(m_activeScreen->FindElement(id));
            return label != nullptr && label->visible ? label->text : std::string();
        };
        text << "It waits for the install folder (proposed: " << shown("vorn_install_location");
        for (const char* id : {"vorn_install_space", "install_form_error"})
            if (const std::string line = shown(id); !line.empty()) text << "; " << line;
        text << "): give a usable one with --installpath=DIR";
    }
    text << ".\nThe program ends with exit code " << kUnansweredScreenExitCode << '.';
    // Logged line by line so that each line of the message becomes an entry of its own; stderr
    // gets the text whole.
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) VORN_LOG(GetMainLogSource(), vorn::log::Error) << line;
    std::fprintf(stderr, "%s\n", text.str().c_str());
    std::fflush(stderr);
    m_exitCode = kUnansweredScreenExitCode;
    GuiController::RequestQuit();
}

void Win32App::UpdateBootstrapScreen() {
    if (!m_activeScreen) return;
    WriteStatusLine(m_statusText);  // before the dots that animate it
    const uint32_t now = m_clock.tickCount();
    // The unsigned difference survives a wrap of the tick count. The label is renewed at most
    // every 100 ms, while the bar below follows on each call.
    if (now - m_lastTextRefresh >= 100) {
        // Cycles through 0 to 3 dots, changing every half second: at 1700 ms there are 3, at 2000
        // ms none. They are appended to m_statusText itself, so that text must be set anew before
        // each refresh or the dots would add up.
        const uint32_t dots = (now / 500) % 4;
        m_statusText.append(dots, '.');
        if (auto* label = dynamic_cast<ui::Label*>(m_activeScreen->FindElement("bootstrap_text")))
            label->text = m_statusText;
        m_lastTextRefresh = m_clock.tickCount();
    }
    if (auto* bar = dynamic_cast<ui::Progress*>(m_activeScreen->FindElement("bootstrap_progress")))
        bar->percent = static_cast<double>(GetProgress());
}

void Win32App::ShowErrorScreen() {
    // Fills in the texts once for each new error code; calls with the same code only reach the
    // Redraw at the end. The code alone is compared, not the message.
    if (m_activeScreen && m_errorCode != m_shownErrorCode) {
        const std::string linkText =
            (boost::format("%s: %s") % LookupString("Error_Link_Label") % m_errorCode).str();
        const std::string url = FormatErrorPageUrl(GetStringTable().GetCurrentLocale(), m_errorCode);
        if (auto* label = dynamic_cast<ui::Label*>(m_activeScreen->FindElement("error_text")))
            label->text = m_errorMessage;
        if (ui::Link* link = m_activeScreen->GetErrorLink()) {
            link->text = linkText;
            link->url = url;
        }
        m_shownErrorCode = m_errorCode;
        VORN_LOG(GetMainLogSource(), vorn::log::Info)
            << "Error screen: " << m_errorCode << ": " << m_errorMessage;
        if (m_unseen) {
            std::fprintf(stderr, "%s\n%s (%s)\n", m_errorMessage.c_str(), linkText.c_str(), url.c_str());
            std::fflush(stderr);
            // Read where it was written: the screen is closed as the user closes it.
            GuiController::RequestQuit();
        }
    }
    Redraw();
}

void Win32App::Redraw() {
    if (!m_activeScreen || !m_window) return;
    if (m_uiState == UISTATE_RUNNING_INSTALL_PROGRESS) WriteStatusLine(m_statusText);
    // Comes before the test that skips painting, because a screen waiting for an answer hardly
    // changes and would return there.
    EndUnansweredScreen();
    // The tick asks for a picture a hundred times a second; one that would come out the same is skipped, so
    // an idle window costs next to nothing.
    const platform::WindowRect rect = m_window->GetRect();
    // The cheap tests come first, so the whole screen is hashed only when buffer, screen and size
    // still match. Paint events from the window bypass this and go straight to Paint.
    if (g_backBuffer && m_paintedScreen == m_activeScreen && g_backBuffer->Width() == rect.width &&
        g_backBuffer->Height() == rect.height && m_paintedSignature == SceneSignature(*m_activeScreen))
        return;
    Paint();
}

void Win32App::ShowMessageBox() {
    if (!m_window) return;
    // The window is hidden before the box opens, so that the message stands alone.
    m_window->Hide();
    VORN_LOG(GetMainLogSource(), vorn::log::Error) << m_errorMessage;
    m_window->ShowMessageBox(GetWindowTitle(), m_errorMessage);
}

void Win32App::CloseWindow() {
    // Ends the loop in Run, and with the timer off PumpMessages calls no further Update. The
    // window object itself lives on until the destructor, which is why Paint and SetWindowTitle
    // also ask whether it still exists.
    m_quitReceived = true;
    m_timerRunning = false;
    if (m_window) m_window->Destroy();
}

void Win32App::SetWindowTitle() {
    if (m_window && m_window->Exists()) m_window->SetTitle(GetWindowTitle());
}

void Win32App::RequestQuit() { GuiController::RequestQuit(); }

// Ignores the passed distances and places the window so that the press point stays under the
// cursor: pressed at (30, 10) with the cursor now at (500, 300), the corner goes to (470, 290).
// Working from the press point keeps small errors from adding up over a long drag.
void Win32App::DragWindow(float, float) {
    if (!m_window) return;
    int x = 0, y = 0;
    m_window->GetCursorPos(x, y);
    platform::WindowRect rect = m_window->GetRect();
    rect.x = x - m_pressX;
    rect.y = y - m_pressY;
    m_window->SetRect(rect, false);
}

void Win32App::MinimizeWindow() {
    if (m_window && !m_window->IsMinimized()) m_window->Minimize();
}

}  // namespace Bootstrapper
