// The window on a real X server: the test starts its own Xvfb on a free display, clicks with xdotool and
// takes a screenshot with xwd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ResolveText.h"
#include "Win32App.h"
#include "platform/window.h"
#include "testkit/testkit.h"

namespace {

using namespace Bootstrapper;
using namespace std::chrono_literals;

class ScriptedStateMachine : public StateMachine {
public:
    bool IsLauncherMode() const override { return false; }
    bool StartThread() override {
        running = true;
        return true;
    }
    bool IsRunning() const override { return running; }
    void RequestExit() override {}
    void RestartFromFirstState() override {}
    void SetLocale(const std::string&) override {}
    void CancelUpdates() override {}
    std::string GetLocale() const override { return "enUS"; }
    int GetInstalledAgentVersion(int) const override { return -1; }
    bool HasInstallContext() const override { return true; }
    void SetInstallLocation(const std::string&) override {}
    void SetShortcuts(bool) override {}
    void FinishInstallConfiguration() override { ++finished; }

    std::atomic<bool> running{false};
    std::atomic<int> finished{0};
};

class LandingWatch : public ScreenAnalytics {
public:
    void ReportInstallStep(const std::string& step, const std::string&, int, int) override {
        if (step == "install-landing") landed = true;
    }
    void ReportError(ErrorKind, const std::string&, const std::string&) override {}
    void EndSession() override {}
    void ReportPageView(const std::string&) override {}

    std::atomic<bool> landed{false};
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An Xvfb of its own on a display number it picks itself and writes to its output. Without -noreset the
// server resets when its last client leaves, and a client connecting meanwhile is turned away: the probe
// below would leave the window's own connection to that.
class VirtualDisplay {
public:
    VirtualDisplay() {
        const std::string log = m_dir / "xvfb.log";
        m_server = std::make_unique<testkit::Process>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                                     "tcp", "-br", "-noreset"},
            log);
        WaitFor(
            [&] {
                const std::string text = testkit::ReadFile(log);
                for (size_t start = 0; start < text.size();) {
                    size_t end = text.find('\n', start);
                    if (end == std::string::npos) break;
                    const std::string line = text.substr(start, end - start);
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                        m_name = ":" + line;
                        return true;
                    }
                    start = end + 1;
                }
                return !m_server->Running();
            },
            20s);
        if (!m_name.empty() && !WaitFor([&] { return platform::CreateX11Window(m_name) != nullptr; }, 10s))
            m_name.clear();
    }
    const std::string& Name() const { return m_name; }

private:
    testkit::TempDir m_dir;
    std::string m_name;
    std::unique_ptr<testkit::Process> m_server;
};

// Big-endian 32-bit field i of an XWD header.
uint32_t XwdField(const std::string& file, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + i * 4);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(X11Window, TheWindowAppearsAClickOnInstallIsRoutedAndTheScreenIsCaptured) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "Xvfb could not be started";
    testkit::TempDir dir;

    auto machine = std::make_shared<ScriptedStateMachine>();
    auto watch = std::make_shared<LandingWatch>();
    const std::string name = display.Name();
    Win32App app([machine](GuiController*) { return machine; }, {}, watch,
                 [name] { return platform::CreateX11Window(name); });
    std::thread ui([&app] { app.Run(); });
    // However the test ends, the window is asked to quit and its thread is joined.
    struct Stop {
        Win32App& app;
        ScriptedStateMachine& machine;
        std::thread& ui;
        ~Stop() {
            app.PostEvent([this] { app.RequestQuit(); });
            std::this_thread::sleep_for(50ms);
            machine.running = false;
            ui.join();
        }
    };
    auto stop = std::unique_ptr<Stop>(new Stop{app, *machine, ui});
    // xdotool talks to the display named by the environment.
    testkit::ScopedEnv env;
    env.Set("DISPLAY", name.c_str());

    InstallLocationInfo info{dir.Path(), dir.Path(), "Thornvale", 1'000'000, 0};
    app.PostEvent([&app, info] { app.OnInstallLocationRequested(info); });
    ASSERT_TRUE(WaitFor([&] { return watch->landed.load(); }));

    const std::string title = ResolveText("{WindowTitle_Setup}");
    testkit::CommandResult found =
        testkit::Run({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title});
    EXPECT_EQ(found.status, 0) << found.output;
    std::string id = found.output.substr(0, found.output.find('\n'));

    // The install button of the install form is at (552, 405), 165 x 36.
    testkit::CommandResult click =
        testkit::Run({"xdotool", "mousemove", "--window", id, "600", "420", "sleep", "0.1", "click", "1"});
    EXPECT_EQ(click.status, 0) << click.output;
    EXPECT_TRUE(WaitFor([&] { return machine->finished.load() > 0; }))
        << "the click did not reach the button";

    const std::string shot = dir / "screen.xwd";
    testkit::CommandResult xwd = testkit::Run({"xwd", "-root", "-silent", "-display", name, "-out", shot});
    EXPECT_EQ(xwd.status, 0) << xwd.output;
    const std::string image = testkit::ReadFile(shot);
    ASSERT_GT(image.size(), 100u);
    EXPECT_EQ(XwdField(image, 4), 1280u);  // pixmap width
    EXPECT_EQ(XwdField(image, 5), 1024u);
    // The window (738 x 468, re-centred from the bootstrap screen's place) is painted over the black root.
    const uint32_t headerSize = XwdField(image, 0), bitsPerPixel = XwdField(image, 11),
                   bytesPerLine = XwdField(image, 12), colours = XwdField(image, 19);
    ASSERT_TRUE(bitsPerPixel == 24 || bitsPerPixel == 32) << bitsPerPixel;
    const size_t pixelBytes = bitsPerPixel / 8;
    const size_t pixels = headerSize + size_t(colours) * 12;
    int lit = 0, seen = 0;
    for (int y = 110; y < 560; y += 10)
        for (int x = 240; x < 950; x += 10) {
            const size_t at = pixels + size_t(y) * bytesPerLine + size_t(x) * pixelBytes;
            ASSERT_LE(at + pixelBytes, image.size());
            ++seen;
            if (image[at] || image[at + 1] || image[at + 2]) ++lit;
        }
    EXPECT_GT(lit, seen / 2) << "the window's picture is missing from the screenshot";

    stop.reset();
    EXPECT_EQ(app.m_exitCode, 0);
    EXPECT_FALSE(app.GetWindow()->Exists());
}

}  // namespace
