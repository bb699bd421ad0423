// The network core's loop: ordering of actions and timers, shutdown, poll failures and posting from other
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "testkit/fake_clock.h"
#include "vtl/poll_set.h"
#include "vtl/socket_network.h"
#include "vtltest/diag_capture.h"

using namespace vtl;
using nettest::NetworkThread;
using nettest::Signal;
using testkit::FakeClock;

namespace {

// A failure in Create is recorded by EXPECT_EQ, which lets the test go on, so the caller gets
// whatever Create left in the pointer. A test that expects creation to fail calls
// StandardNetwork::Create itself.
std::shared_ptr<Network> MakeNetwork(StandardNetwork::Params params = {}) {
    std::shared_ptr<Network> network;
    EXPECT_EQ(StandardNetwork::Create(&network, params), NET_OK);
    return network;
}

// A poll set whose polls fail until told otherwise.
class FailingPollSet : public SocketPollSet {
public:
    // Read afresh on each Poll, so a test can turn failures off and on between two steps of the
    // loop.
    std::atomic<bool> fail{true};
    std::atomic<int> polls{0};
    NetError Add(int32_t, uint32_t) override { return NET_OK; }
    NetError Remove(int32_t, uint32_t) override { return NET_OK; }
    // Returns at once whatever the timeout, and reports no events even when it succeeds, so a test
    // can step through thousands of polls without sleeping.
    NetError Poll(const PollEvent** events, uint32_t* count, const int64_t*) override {
        ++polls;
        *events = nullptr;
        *count = 0;
        return fail ? NET_ERR_FAILURE : NET_OK;
    }
    // Poll never waits, so there is no wait to end.
    void Notify() override {}
};

// The system's poll set, recording the hints the loop gives it before each wait.
class HintRecordingPollSet : public SocketPollSet {
public:
    NetError Add(int32_t socket, uint32_t events) override { return m_set->Add(socket, events); }
    NetError Remove(int32_t socket, uint32_t events) override { return m_set->Remove(socket, events); }
    // Forwards without taking m_mutex: this call can sleep for as long as the loop is idle, and a
    // lock held across it would block Hints() on the test's thread for that time.
    NetError Poll(const PollEvent** events, uint32_t* count, const int64_t* timeout) override {
        return m_set->Poll(events, count, timeout);
    }
    void Notify() override { m_set->Notify(); }
    // Runs on the thread that drives the loop while the test reads from its own, hence the lock.
    // The hints are kept in call order, so a later recording begins with everything an earlier one
    // held.
    void SetSmallTraffic(bool small) override {
        std::lock_guard lock(m_mutex);
        m_hints.push_back(small);
        m_set->SetSmallTraffic(small);
    }
    // Returns a copy made under the lock, so the caller can walk through it while the loop goes on
    // appending.
    std::vector<bool> Hints() {
        std::lock_guard lock(m_mutex);
        return m_hints;
    }

private:
    qmr::intrusive_ptr<SelectSocketPollSet> m_set = qmr::make_intrusive<SelectSocketPollSet>();
    std::mutex m_mutex;
    std::vector<bool> m_hints;
};

// The system's sockets with a poll set of the test's choosing.
class SocketsWithPollSet : public StandardSocketNetwork {
public:
    qmr::intrusive_ptr<SocketPollSet> pollSet;
    // Any value other than NET_OK makes CreatePollSet return it and leave the output pointer
    // untouched; pollSet may then stay null.
    NetError createError = NET_OK;
    NetError CreatePollSet(qmr::intrusive_ptr<SocketPollSet>* out) override {
        if (createError != NET_OK) return createError;
        *out = pollSet;
        return NET_OK;
    }
};

// A network over the system's sockets and this poll set, which it keeps.
std::shared_ptr<Network> MakeNetworkWith(SocketPollSet* pollSet) {
    auto sockets = std::make_shared<SocketsWithPollSet>();
    // From here the poll set lives by its reference count. The test must not delete it, and may
    // use its own raw pointer only while the network or these sockets still hold a reference.
    sockets->pollSet.reset(pollSet);
    StandardNetwork::Params params;
    params.socketNetwork = sockets;
    return MakeNetwork(params);
}

// The system's sockets, with an accept that takes as long as the test says on its fake clock.
class SlowAccept : public StandardSocketNetwork {
public:
    FakeClock clock;
    int64_t takes = 0;
    NetError Accept(int32_t socket, int32_t* accepted, NetAddress* peer) override {
        // The clock moves before the real accept is tried, so to a caller that reads it before and
        // after, the call seems to have taken that many nanoseconds, though no real time is spent.
        clock.Advance(takes);
        return StandardSocketNetwork::Accept(socket, accepted, peer);
    }
};

}  // namespace

// Accept makes its first attempt inside the call, on the test's thread. The fake clock makes that
// attempt look slow, and the log must name it only when it took too long.
TEST(NetworkLoop, ImmediateCallThatBlocksIsReported) {
    struct Case {
        int64_t takes;
        // Times are in nanoseconds: an accept of 10 ms passes silently, one of 20 ms gives one
        // warning. The limit lies somewhere between the two, and the test doesn't pin it down
        // further.
        int warnings;
    } cases[] = {{10'000'000, 0}, {20'000'000, 1}};
    for (const Case& c : cases) {
        // A capture for each case, so that a warning from one is not counted in the next.
        vtltest::DiagCapture log("Network");
        auto sockets = std::make_shared<SlowAccept>();
        sockets->takes = c.takes;
        StandardNetwork::Params params;
        params.socketNetwork = sockets;
        params.clock = sockets->clock.Reader();
        auto network = MakeNetwork(params);
        std::shared_ptr<NetworkAcceptor> acceptor;
        ASSERT_EQ(network->CreateAcceptor(&acceptor, nettest::Loopback(0)), NET_OK);
        std::shared_ptr<NetworkConnection> accepted;
        NetError result = NET_OK;
        acceptor->Accept(&accepted, &result, Action([] {}));
        EXPECT_EQ(result, NET_ERR_WOULD_BLOCK);  // still accepted normally: it waits for a client
        EXPECT_EQ(log.Count("asynchronous accept() on socket "), c.warnings) << c.takes;
        // The duration is printed in milliseconds with three decimals: 20'000'000 ns reads
        // 20.000ms.
        if (c.warnings) {
            EXPECT_EQ(log.Count(" blocked for 20.000ms"), 1);
        }
        // The accept is still pending and holds the addresses of accepted and result. Both locals
        // die at the end of this pass, so the acceptor is dropped and the network stopped while
        // they still exist.
        acceptor.reset();
        network->Stop();
    }
}

TEST(NetworkLoop, TimersRunInDeadlineOrderAfterQueuedActions) {
    FakeClock clock;
    StandardNetwork::Params params;
    params.clock = clock.Reader();
    auto network = MakeNetwork(params);
    Dispatcher* dispatcher = network->GetDispatcher();
    TimerService* timers = network->GetTimerService();
    std::vector<std::string> order;
    // The name is captured by copy because the action runs long after this call's argument is
    // gone; the vector is captured by reference because it outlives the actions.
    auto record = [&](std::string name) { return Action([&order, name] { order.push_back(name); }); };

    int64_t t0 = clock.Now();
    EXPECT_FALSE(dispatcher->Poll());  // idle: nothing to do, no poll
    ASSERT_TRUE(dispatcher->Post(record("posted")));
    // The timers are added out of deadline order, and two share t0 + 10, so neither plain
    // insertion order nor an unstable sort would give the expected sequence.
    timers->AddTimer(t0 + 30, record("t30"));
    timers->AddTimer(t0 + 10, record("t10a"));
    timers->AddTimer(t0 + 20, record("t20"));
    timers->AddTimer(t0 + 10, record("t10b"));
    timers->AddTimer(t0 + 5, record("t5"));
    timers->AddTimer(t0, record("due"));  // already due: queued behind the posted action
    while (dispatcher->Poll()) {
    }
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "due"}));
    // The clock now stands at t0 + 10: t5 and both t10 timers are due, t20 and t30 are not.
    clock.Advance(10);
    while (dispatcher->Poll()) {
    }
    // At t0 + 110 the last two are due together and must still run by deadline, t20 before t30.
    clock.Advance(100);
    while (dispatcher->Poll()) {
    }
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "due", "t5", "t10a", "t10b", "t20", "t30"}));
    network->Stop();
}

TEST(NetworkLoop, AfterStopNothingIsAcceptedOrRun) {
    vtltest::DiagCapture log("Network");
    auto network = MakeNetwork();
    Dispatcher* dispatcher = network->GetDispatcher();
    bool ran = false;
    // Queued but never stepped, so Stop finds it still waiting and has to drop it.
    ASSERT_TRUE(dispatcher->Post(Action([&] { ran = true; })));
    network->GetTimerService()->AddTimer(SteadyClockNow() + 1'000'000, Action([&] { ran = true; }));
    network->Stop();
    network->Stop();  // acts once
    EXPECT_FALSE(dispatcher->Post(Action([&] { ran = true; })));
    // Deadline 0 is long past, so this timer would be due at once if it were accepted. AddTimer
    // returns nothing to check; the refusal shows only in the log.
    network->GetTimerService()->AddTimer(0, Action([&] { ran = true; }));
    std::shared_ptr<NetworkConnection> connection;
    EXPECT_EQ(network->CreateConnection(&connection, nettest::Loopback(80), "x"), NET_CANCELED);
    EXPECT_FALSE(dispatcher->RunOne());
    EXPECT_FALSE(dispatcher->Poll());
    network->StopAndWait();  // the loop has seen the stop: returns at once
    EXPECT_FALSE(ran);
    // One line each: the action and the timer handed over before Stop are dropped without this
    // message.
    EXPECT_EQ(log.Count("network dispatcher: action posted after shutdown"), 1);
    EXPECT_EQ(log.Count("network dispatched: timer action posted after shutdown"), 1);
}

TEST(NetworkLoop, FailingPollsEndTheLoopAfterTheLimit) {
    vtltest::DiagCapture log("Network");
    auto* pollSet = new FailingPollSet;
    auto network = MakeNetworkWith(pollSet);
    Dispatcher* dispatcher = network->GetDispatcher();
    // One failure short of the limit of 1000 in a row.
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(dispatcher->RunOne());
    pollSet->fail = false;
    ASSERT_TRUE(dispatcher->RunOne());  // a good poll starts the count again
    pollSet->fail = true;
    // A thousand failures in a row are still tolerated. Had the good poll not reset the count, it
    // would stand at 999 here and the loop would end at i = 1.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(dispatcher->RunOne()) << i;
    // The 1001st failure in a row is the one that ends the loop.
    EXPECT_FALSE(dispatcher->RunOne());
    EXPECT_EQ(log.Count("poll calls keep failing, terminating network thread"), 1);
    // Each failed poll is logged, the last one included: 1000 + 999 + 1 = 2000 lines. The one good
    // poll adds none.
    EXPECT_EQ(log.Count("poll error: NET_ERR_FAILURE"), 1000 + 999 + 1);
    network->Stop();
}

// The code from CreatePollSet must come back from Create unchanged, with no half-built network in
// the output pointer.
TEST(NetworkLoop, PollSetCreationFailureFailsTheNetwork) {
    vtltest::DiagCapture log("Network");
    auto sockets = std::make_shared<SocketsWithPollSet>();
    sockets->createError = NET_ERR_INSUFFICIENT_CAPACITY;
    StandardNetwork::Params params;
    params.socketNetwork = sockets;
    std::shared_ptr<Network> network;
    EXPECT_EQ(StandardNetwork::Create(&network, params), NET_ERR_INSUFFICIENT_CAPACITY);
    EXPECT_FALSE(network);
    EXPECT_EQ(log.Count("error creating socket poll set: NET_ERR_INSUFFICIENT_CAPACITY"), 1);
}

TEST(NetworkLoop, DetachedFrontsDoNothing) {
    auto network = MakeNetwork();
    // These shared pointers keep the two fronts alive after the network is gone, as a caller might
    // that holds on to them.
    std::shared_ptr<Dispatcher> dispatcher = network->GetDispatcher()->shared_from_this();
    std::shared_ptr<TimerService> timers = network->GetTimerService()->shared_from_this();
    // This was the test's only reference to the network, so the calls below reach fronts with
    // nothing behind them. They must refuse or do nothing, not touch the destroyed core.
    network.reset();
    bool ran = false;
    EXPECT_FALSE(dispatcher->Post(Action([&] { ran = true; })));
    EXPECT_FALSE(dispatcher->RunOne());
    EXPECT_FALSE(dispatcher->Poll());
    dispatcher->Stop();
    timers->AddTimer(0, Action([&] { ran = true; }));
    timers->Reserved(&ran);
    EXPECT_FALSE(ran);
}

TEST(NetworkConcurrency, PostsFromOtherThreadsRunInOrderOnTheNetworkThread) {
    NetworkThread thread;
    constexpr int kThreads = 4, kPosts = 500;
    std::vector<std::vector<int>> seen(kThreads);  // network thread only
    std::atomic<int> misplaced{0}, done{0};
    Signal all;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                // t and i are captured by copy, since the poster's loop moves on before the action
                // runs.
                thread.Net().GetDispatcher()->Post(Action([&, t, i] {
                    if (!thread.OnNetworkThread()) ++misplaced;
                    seen[t].push_back(i);
                    // Counted after the push_back, so once the 2000th action (4 × 500) sets the
                    // signal, all entries are in place and the test's thread can read seen without
                    // a lock.
                    if (++done == kThreads * kPosts) all.Set();
                }));
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(all.Wait());
    EXPECT_EQ(misplaced.load(), 0);
    // Order is promised only among the posts of one thread; how the four threads interleave is
    // left open.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPosts));
        for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

// The loop waits, without a limit (no timer, no socket) or until a far deadline; a timer added from another
// thread with an earlier deadline must end that wait and fire on time.
TEST(NetworkConcurrency, TimerAddedDuringAWaitFiresOnTime) {
    for (bool farTimer : {false, true}) {
        SCOPED_TRACE(farTimer ? "bounded wait" : "unbounded wait");
        NetworkThread thread;
        // An hour ahead, in nanoseconds: the wait has a limit, but one that cannot end it during
        // the test.
        if (farTimer)
            thread.Net().GetTimerService()->AddTimer(SteadyClockNow() + 3'600'000'000'000, Action([] {}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the loop settle into its wait
        Signal fired;
        int64_t deadline = SteadyClockNow() + 2'000'000;
        std::atomic<int64_t> firedAt{0};
        thread.Net().GetTimerService()->AddTimer(deadline, Action([&] {
                                                     firedAt = SteadyClockNow();
                                                     fired.Set();
                                                 }));
        // Ten seconds is only the point of giving up. If the new timer did not wake the loop,
        // neither kind of wait would end by itself before then.
        ASSERT_TRUE(fired.Wait(std::chrono::seconds(10)));
        // Checks only that the timer is not early; a slow machine may run it late without failing
        // the test.
        EXPECT_GE(firedAt.load(), deadline);
    }
}

// StopAndWait from another thread while a receive waits: its result becomes NET_CANCELED and no
// completion runs after StopAndWait has returned.
TEST(NetworkConcurrency, StopAndWaitCancelsAPendingReceive) {
    nettest::RawListener listener;
    std::shared_ptr<Network> network;
    ASSERT_EQ(StandardNetwork::Create(&network, {}), NET_OK);
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCompletions{0};
    // Drives the network until RunOne returns false, which StopAndWait brings about; this is what
    // lets the join below finish.
    std::thread loop([&] {
        while (network->GetDispatcher()->RunOne()) {
        }
    });
    std::shared_ptr<NetworkConnection> connection;
    NetError connectResult = NET_ERR_FAILURE, recvResult = NET_ERR_FAILURE;
    uint8_t buffer[16];
    uint32_t size = sizeof buffer;
    Signal connected, receiving;
    // The connection is created and used on the loop's thread, as its completions are.
    network->GetDispatcher()->Post(Action([&] {
        network->CreateConnection(&connection, nettest::Loopback(listener.port), "peer");
        connection->Connect(&connectResult, Action([&] {
            connection->Recv(buffer, &size, &recvResult, Action([&] {
                                 if (stopped) ++lateCompletions;
                             }));
            // Set only once Recv has been issued, so the stop below meets a receive that is
            // already waiting. The peer sends nothing that could complete it first.
            receiving.Set();
        }));
    }));
    int peer = listener.AcceptOne();
    ASSERT_TRUE(receiving.Wait());
    network->StopAndWait();
    stopped = true;
    loop.join();
    // Read after the join, so the loop's thread can no longer be writing these results.
    EXPECT_EQ(connectResult, NET_OK);
    EXPECT_EQ(recvResult, NET_CANCELED);
    EXPECT_EQ(lateCompletions.load(), 0);
    connection.reset();
    close(peer);
}

// Waits amid a stream are told the traffic is not small (so they sleep and let the bytes gather), waits amid
// small answers that it is (so they spin first), and the stream's mark wears off within a few waits.
TEST(NetworkConcurrency, TheLoopTellsStreamsFromSmallAnswers) {
    nettest::RawListener listener;
    auto* pollSet = new HintRecordingPollSet;
    auto network = MakeNetworkWith(pollSet);
    std::thread loop([&] {
        while (network->GetDispatcher()->RunOne()) {
        }
    });
    std::shared_ptr<NetworkConnection> connection;
    NetError connectResult = NET_ERR_FAILURE, recvResult = NET_OK;
    std::vector<uint8_t> buffer(64 * 1024);
    uint32_t size = 0;
    uint64_t received = 0;
    uint64_t wanted = 0;
    Signal connected;
    Signal* done = nullptr;
    // Guards received, wanted and done, which the test's thread sets up for each exchange and the
    // completion reads on the network thread.
    std::mutex mutex;
    // Receives on the network thread until `wanted` bytes have come, then sets `done`.
    std::function<void()> receive = [&] {
        // Goes in as the room in the buffer and comes back as the bytes received, so it has to be
        // set again before each Recv.
        size = static_cast<uint32_t>(buffer.size());
        connection->Recv(buffer.data(), &size, &recvResult, Action([&] {
                             // Held while receive() issues the next Recv. That works because a
                             // completion is run by a later step of the loop, never inside Recv;
                             // run inline, it would lock this mutex twice.
                             std::lock_guard lock(mutex);
                             if (recvResult == NET_OK) received += size;
                             // An error ends the exchange too, so the waiting test wakes and sees
                             // recvResult instead of running into the time limit.
                             if (recvResult != NET_OK || received >= wanted)
                                 done->Set();
                             else
                                 receive();
                         }));
    };
    network->GetDispatcher()->Post(Action([&] {
        network->CreateConnection(&connection, nettest::Loopback(listener.port), "peer");
        connection->Connect(&connectResult, Action([&] { connected.Set(); }));
    }));
    const int peer = listener.AcceptOne();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(connected.Wait());
    ASSERT_EQ(connectResult, NET_OK);
    // bytes in pieces of at most piece, a millisecond apart.
    const auto exchange = [&](size_t bytes, size_t piece) {
        Signal signal;
        {
            std::lock_guard lock(mutex);
            // received is never reset, so the goal is set relative to the running total.
            wanted = received + bytes;
            done = &signal;
        }
        network->GetDispatcher()->Post(Action([&] { receive(); }));
        // The loop waits for the bytes, as it waits for an answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<uint8_t> data(bytes, 'x');
        for (size_t at = 0; at < bytes;) {
            if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A write may take less than it was given, so the position advances by what was taken.
            const ssize_t n = write(peer, data.data() + at, std::min(piece, bytes - at));
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
        ASSERT_TRUE(signal.Wait());
        ASSERT_EQ(recvResult, NET_OK);
    };
    // 2 MiB in pieces of 128 KiB, at least 16 writes. The receive buffer holds 64 KiB, so a full
    // piece takes two receives or more.
    exchange(2 << 20, 128 << 10);
    const std::vector<bool> stream = pollSet->Hints();
    for (int i = 0; i < 20; ++i) exchange(100, 100);
    // Taken before the stop, so that the last hints belong to the small exchanges and not to
    // shutdown.
    const std::vector<bool> all = pollSet->Hints();
    network->StopAndWait();
    loop.join();
    connection.reset();
    close(peer);
    EXPECT_GT(std::count(stream.begin(), stream.end(), false), 0) << "a stream is waited for asleep";
    // At least 10 new waits for the 20 exchanges. This also makes sure that the five entries
    // looked at next exist and come from after the stream.
    ASSERT_GE(all.size(), stream.size() + 10);
    // Only the last five are checked, since the first waits after the stream may still carry its
    // mark.
    EXPECT_TRUE(std::all_of(all.end() - 5, all.end(), [](bool small) { return small; }))
        << "small answers are waited for spinning";
}
