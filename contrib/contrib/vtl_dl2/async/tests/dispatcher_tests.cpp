// The standard dispatcher: order, waiting, shutdown and the slow-action warning.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vtl/dispatcher.h"
#include "vtltest/diag_capture.h"

using namespace vtl;

namespace {

// Counts destructions of the callables it is copied into.
struct Tracked {
    std::shared_ptr<std::atomic<int>> runs, destroyed;
    bool moved = false;
    Tracked(std::shared_ptr<std::atomic<int>> r, std::shared_ptr<std::atomic<int>> d)
        : runs(r), destroyed(d) {}
    // Copies the shared pointers instead of moving them, and flags the source. Only the final
    // holder then counts a destruction, however often the callable is moved on its way into an
    // Action. Declaring this constructor also removes the copy constructor.
    Tracked(Tracked&& o) noexcept : runs(o.runs), destroyed(o.destroyed) { o.moved = true; }
    ~Tracked() {
        if (!moved) ++*destroyed;
    }
    void operator()() { ++*runs; }
};

}  // namespace

TEST(StandardDispatcher, RunsInPostOrderAndPollDoesNotWait) {
    StandardDispatcher d;
    EXPECT_FALSE(d.Poll());
    std::string order;
    for (char c : std::string("ABC")) d.Post(Action([&order, c] { order += c; }));
    EXPECT_TRUE(d.RunOne());
    // Poll runs a single queued action like RunOne, so the three calls append A, B and C in turn.
    EXPECT_TRUE(d.Poll());
    EXPECT_TRUE(d.RunOne());
    EXPECT_EQ(order, "ABC");
    EXPECT_FALSE(d.Poll());
}

TEST(StandardDispatcher, StopDropsQueuedActionsUnrun) {
    StandardDispatcher d;
    auto runs = std::make_shared<std::atomic<int>>(0), destroyed = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Post(Action(Tracked(runs, destroyed))));
    d.Stop();
    // The queued callables are already destroyed when Stop returns, while runs stays at 0 to the
    // end.
    EXPECT_EQ(destroyed->load(), 3);
    Action refused(Tracked(runs, destroyed));
    EXPECT_FALSE(d.Post(std::move(refused)));
    EXPECT_TRUE(refused);  // left with the caller
    EXPECT_FALSE(d.RunOne());
    EXPECT_FALSE(d.Poll());
    d.StopAndWait();  // the loop has seen the stop already
    EXPECT_EQ(runs->load(), 0);
}

TEST(StandardDispatcher, SlowActionIsReportedOnce) {
    // The dispatcher reads this variable as its clock and each action advances it by its own
    // duration, so the measured times are exact and nothing sleeps.
    int64_t now = 0;
    StandardDispatcher d([&now] { return now; });
    vtltest::DiagCapture capture("Async");
    struct Case {
        int64_t took;
        size_t warnings;
    } cases[] = {{100'000'000, 0}, {250'000'000, 0}, {300'000'000, 1}};
    for (const Case& c : cases) {
        // The capture accumulates over the cases, so each is judged by the lines it adds.
        const size_t before = capture.Lines().size();
        d.Post(Action([&now, took = c.took] { now += took; }));
        d.RunOne();
        EXPECT_EQ(capture.Lines().size() - before, c.warnings) << c.took;
    }
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dispatched action took 300.000ms to complete"), std::string::npos) << lines[0];
}

TEST(StandardDispatcherConcurrency, RunOneWaitsForAPostFromAnotherThread) {
    auto d = std::make_shared<StandardDispatcher>();
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        // The pause makes it likely that RunOne is already waiting when the post arrives; the
        // expectations hold in either order.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        d->Post(Action([&] { ran = true; }));
    });
    EXPECT_TRUE(d->RunOne());
    // The action runs inside RunOne on this thread, so the flag is set by the time the call
    // returns.
    EXPECT_TRUE(ran);
    poster.join();
}

TEST(StandardDispatcherConcurrency, StopReleasesAWaitingLoopAndStopAndWaitReturns) {
    auto d = std::make_shared<StandardDispatcher>();
    std::atomic<int> steps{0};
    std::thread loop([&] {
        while (d->RunOne()) ++steps;
    });
    for (int i = 0; i < 100; ++i) d->Post(Action([] {}));
    d->StopAndWait();
    loop.join();
    // Stopping drops whatever is still queued, so the loop may have run any number of the posted
    // actions from 0 to 100.
    EXPECT_LE(steps.load(), 100);
    d->StopAndWait();  // again, from another state: returns at once
}
