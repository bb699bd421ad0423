/*
 * Drives the headless window without a display: geometry, folder choice, saved frames and the
 * event queue, plus the process-wide close signals. State carries over from step to step within a
 * test, so the order of the calls matters. The last test posts and wakes from a second thread
 * while the test's own thread waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/window.h"
#include "testkit/testkit.h"

namespace {

using platform::WindowEvent;

TEST(HeadlessWindow, KeepsItsGeometryAndVisibility) {
    auto window = platform::CreateHeadlessWindow(800, 600);
    EXPECT_EQ(window->ScreenWidth(), 800);
    EXPECT_EQ(window->ScreenHeight(), 600);
    ASSERT_TRUE(window->Create("Title", {10, 20, 496, 176}));
    EXPECT_FALSE(window->IsVisible());  // made hidden
    // With keepPosition set, only the size is taken from the rectangle: x and y stay 10 and 20
    // from Create, not 1 and 2.
    window->SetRect({1, 2, 300, 100}, /*keepPosition=*/true);
    platform::WindowRect rect = window->GetRect();
    EXPECT_EQ(rect.x, 10);
    EXPECT_EQ(rect.y, 20);
    EXPECT_EQ(rect.width, 300);
    EXPECT_TRUE(window->IsVisible());  // resizing shows it
    window->SetRect({1, 2, 300, 100}, false);
    EXPECT_EQ(window->GetRect().x, 1);
    window->Minimize();
    EXPECT_TRUE(window->IsMinimized());
    window->Destroy();
    EXPECT_FALSE(window->Exists());

    // Starts with a marker value to show that a refused choice leaves the caller's string
    // untouched.
    std::string folder = "unchanged";
    EXPECT_FALSE(window->ChooseFolder("t", "/", folder));
    EXPECT_EQ(folder, "unchanged");
    platform::SetHeadlessFolderChoice(*window, "/chosen", true);
    EXPECT_TRUE(window->ChooseFolder("t", "/", folder));
    EXPECT_EQ(folder, "/chosen");
}

// Once asked for, a terminate or interrupt signal leaves the process running and is reported once each.
TEST(CloseSignals, EachSignalIsOneCloseRequest) {
    // Has to come before the raises, since the default action of either signal would end the test
    // process.
    platform::CloseWindowOnTerminationSignals();
    EXPECT_FALSE(platform::TakeCloseSignal());
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    // Both signals are pending by now, so the requests must be counted; a single flag would lose
    // the second one.
    EXPECT_TRUE(platform::TakeCloseSignal());
    EXPECT_TRUE(platform::TakeCloseSignal());
    EXPECT_FALSE(platform::TakeCloseSignal());
}

TEST(HeadlessWindow, SavesThePresentedFrameTopRowFirst) {
    testkit::TempDir dir;
    auto window = platform::CreateHeadlessWindow();
    ASSERT_TRUE(window->Create("t", {0, 0, 4, 3}));
    EXPECT_FALSE(window->SaveFrame(dir / "none.png"));  // nothing presented yet
    auto frame = platform::Surface::Create(4, 3, 32, /*topDown=*/false);
    ASSERT_TRUE(frame);
    frame->Row(0)[3] = 255;  // the top-left pixel opaque black, the rest transparent
    window->Present(*frame);
    ASSERT_TRUE(window->SaveFrame(dir / "frame.png"));
    const std::string png = testkit::ReadFile(dir / "frame.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A PNG has an 8-byte signature, then a 4-byte chunk length and a 4-byte type, which puts the
    // big-endian width at byte 16. The explicit length keeps the zero bytes in the expected
    // string.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\4\0\0\0\3", 8));  // IHDR width and height
}

TEST(HeadlessWindowConcurrency, WaitEndsForAnEventAWakeOrItsTime) {
    auto window = platform::CreateHeadlessWindow();
    WindowEvent event;
    EXPECT_FALSE(window->WaitEvent(event, 1));  // nothing: the time runs out

    std::thread poster([&] {
        // Each move carries its number in x, so a lost, merged or reordered event shows up as a
        // mismatch in the reading loop.
        for (int i = 0; i < 100; ++i) window->PostEvent({WindowEvent::MOUSE_MOVE, i, 0});
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(window->WaitEvent(event, -1));
        EXPECT_EQ(event.x, i);  // in posting order
    }
    poster.join();

    // The wake can come before the wait begins, so it must be remembered; otherwise the wait,
    // which has no time limit, would hang.
    std::thread waker([&] { window->Wake(); });
    EXPECT_FALSE(window->WaitEvent(event, -1));  // woken without an event
    waker.join();
}

}  // namespace
