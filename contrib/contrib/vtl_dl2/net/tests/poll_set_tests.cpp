// The poll set: registrations, readiness, wake-ups, and more sockets than a select() set could hold.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net_test_util.h"
#include "vtl/poll_set.h"

using namespace vtl;

namespace {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0)
            a = fds[0], b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

std::vector<PollEvent> PollOnce(SocketPollSet& set, int64_t timeout) {
    const PollEvent* events = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(set.Poll(&events, &count, &timeout), NET_OK);
    return std::vector<PollEvent>(events, events + count);
}

}  // namespace

TEST(PollSet, RegistrationsMergeAndShrink) {
    auto set = qmr::make_intrusive<SelectSocketPollSet>();
    struct Step {
        bool add;
        uint32_t bits;
        NetError result;
        uint32_t after;
    } steps[] = {
        {true, 0, NET_OK, 0},
        {true, 1, NET_OK, 1},
        {true, 2, NET_OK, 3},
        {false, 1, NET_OK, 2},
        {false, 4, NET_OK, 2},
        {false, 2, NET_OK, 0},
        {false, 2, NET_ERR_NOT_FOUND, 0},
        {false, 0, NET_OK, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.add ? set->Add(7, s.bits) : set->Remove(7, s.bits), s.result);
        EXPECT_EQ(set->RegisteredEvents(7), s.after);
    }
}

TEST(PollSet, ReportsOnlyRegisteredReadyBits) {
    auto set = qmr::make_intrusive<SelectSocketPollSet>();
    SocketPair pair;
    set->Add(pair.a, POLL_READ | POLL_WRITE);
    auto events = PollOnce(*set, 0);  // writable, nothing to read
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].socket, pair.a);
    EXPECT_EQ(events[0].events, uint32_t(POLL_WRITE));
    ASSERT_EQ(write(pair.b, "x", 1), 1);
    set->Remove(pair.a, POLL_WRITE);
    events = PollOnce(*set, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].events, uint32_t(POLL_READ));
    // A hang-up ends every kind of wait, reported with the bits the socket is registered for.
    close(pair.b);
    pair.b = -1;
    set->Add(pair.a, POLL_EXCEPTION);
    events = PollOnce(*set, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].events, uint32_t(POLL_READ | POLL_EXCEPTION));
}

TEST(PollSet, NotificationBeforeThePollIsNotLost) {
    auto set = qmr::make_intrusive<SelectSocketPollSet>();
    set->Notify();
    EXPECT_TRUE(PollOnce(*set, -1).empty());  // returns at once instead of waiting for ever
    auto start = SteadyClockNow();
    EXPECT_TRUE(PollOnce(*set, 20'000'000).empty());  // the notification was used up: this one waits
    EXPECT_GE(SteadyClockNow() - start, 19'000'000);
}

TEST(PollSetConcurrency, NotifyFromAnotherThreadEndsAnUnboundedPoll) {
    auto set = qmr::make_intrusive<SelectSocketPollSet>();
    for (int round = 0; round < 50; ++round) {
        std::thread notifier([&] { set->Notify(); });
        EXPECT_TRUE(PollOnce(*set, -1).empty());
        notifier.join();
        // Whatever the interleaving, at most one spare wake-up is left over, never a lost one.
        PollOnce(*set, 0);
    }
}

// Amid small traffic a wait polls without sleeping for a while before it sleeps: an event during the spin,
// one after it and a limit shorter than the spin all end the wait as they would without it.
TEST(PollSetConcurrency, SpinningWaitsEndAsSleepingOnesDo) {
    auto set = qmr::make_intrusive<SelectSocketPollSet>();
    set->SetSmallTraffic(true);
    SocketPair pair;
    set->Add(pair.a, POLL_READ);
    char byte;
    for (const int delayUs : {0, 10, 3000, 20000}) {
        SCOPED_TRACE(delayUs);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            EXPECT_EQ(write(pair.b, "x", 1), 1);
        });
        const auto events = PollOnce(*set, -1);
        writer.join();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].socket, pair.a);
        EXPECT_EQ(read(pair.a, &byte, 1), 1);
    }
    for (const int64_t limit : {int64_t{1'000}, int64_t{30'000}, int64_t{5'000'000}}) {
        SCOPED_TRACE(limit);
        const int64_t start = SteadyClockNow();
        EXPECT_TRUE(PollOnce(*set, limit).empty());
        EXPECT_GE(SteadyClockNow() - start, limit - 1'000);
    }
}

// More descriptors than a select() set can name: the last ones still wake and report.
TEST(PollSet, WatchesMoreThanATousandSockets) {
    ASSERT_TRUE(nettest::RaiseDescriptorLimit(4096)) << "cannot raise the descriptor limit";
    auto set = qmr::make_intrusive<SelectSocketPollSet>();
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (int i = 0; i < 1100; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_GE(pairs.back()->a, 0);
        set->Add(pairs.back()->a, POLL_READ);
    }
    ASSERT_GT(pairs.back()->a, 1100);
    ASSERT_EQ(write(pairs.back()->b, "x", 1), 1);
    ASSERT_EQ(write(pairs[3]->b, "x", 1), 1);
    auto events = PollOnce(*set, 1'000'000'000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].socket, pairs[3]->a);  // in order of registration
    EXPECT_EQ(events[1].socket, pairs.back()->a);
    set->Notify();
    EXPECT_TRUE(PollOnce(*set, -1).empty());   // the wake-up comes first, on its own
    EXPECT_EQ(PollOnce(*set, -1).size(), 2u);  // the sockets are still ready
}
