// Post-to-run latency of the network thread while its loop waits, beside a bare eventfd wake-up between
// two threads measured in the same run; and the heap allocations of steady sending and receiving.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "vtl/action_free_list.h"
#include "vtl/network.h"

// Counts every allocation of the process, so a benchmark can tell how many fall into its steady state.
static std::atomic<uint64_t> g_allocations{0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global allocator for the whole program. The standard array form of new forwards
// here and is counted too, while direct calls to malloc are not. Relaxed order is enough because
// just the running total matters. A zero size asks for one byte, since malloc(0) may return null,
// which would be taken for exhaustion.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

int64_t Now() { return vtl::SteadyClockNow(); }

// Gives the waiting side time to settle into its wait before the next wake-up.
void Pause() {
    // Spins rather than sleeps. In the unit that Report labels as nanoseconds, this is 50
    // microseconds.
    int64_t until = Now() + 50'000;
    while (Now() < until) {
    }
}

// Sorts the caller's samples in place and picks by rank: with 1000 samples, p50 is index 500 and
// p99 index 990. A single sample serves as both.
void Report(benchmark::State& state, std::vector<int64_t>& latencies) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ns"] = static_cast<double>(latencies[latencies.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
}

void BM_NetworkPostToRun(benchmark::State& state) {
    std::shared_ptr<vtl::Network> network;
    vtl::StandardNetwork::Create(&network, {});
    // The network's loop gets a thread of its own, so each post below crosses threads. The thread
    // ends when RunOne returns false, hence the stop before the join.
    std::thread loop([&] {
        while (network->GetDispatcher()->RunOne()) {
        }
    });
    auto freeList = qmr::make_intrusive<vtl::ActionFreeList<2>>();
    std::atomic<int64_t> ranAt{0};
    std::vector<int64_t> latencies;
    // Reserved up front so that the first 1,048,576 samples are stored without regrowing the
    // vector between measurements.
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        Pause();
        // Zero means "not run yet". It must be stored before the post, or the previous round's
        // stamp would end the spin at once and give a negative latency.
        ranAt.store(0);
        state.ResumeTiming();
        int64_t posted = Now();
        network->GetDispatcher()->Post(vtl::MakeAction(freeList, [&ranAt] { ranAt.store(Now()); }));
        int64_t ran;
        // Spinning keeps this thread from needing a wake-up itself. The latency ends at the stamp
        // taken inside the action, not when this loop notices it.
        while ((ran = ranAt.load()) == 0) {
        }
        latencies.push_back(ran - posted);
    }
    network->StopAndWait();
    loop.join();
    Report(state, latencies);
}
BENCHMARK(BM_NetworkPostToRun)->UseRealTime();

// The peer: one thread blocked on an eventfd, woken by another.
void BM_EventfdPingPong(benchmark::State& state) {
    int efd = eventfd(0, EFD_CLOEXEC);
    std::atomic<int64_t> wokeAt{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            pollfd p{efd, POLLIN, 0};
            poll(&p, 1, -1);
            uint64_t value;
            // Reading the eventfd resets its counter to zero, so the next poll blocks again.
            if (read(efd, &value, sizeof value) == sizeof value) wokeAt.store(Now());
        }
    });
    std::vector<int64_t> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        Pause();
        wokeAt.store(0);
        state.ResumeTiming();
        int64_t sent = Now();
        uint64_t one = 1;
        if (write(efd, &one, sizeof one) != sizeof one) break;
        int64_t woke;
        while ((woke = wokeAt.load()) == 0) {
        }
        latencies.push_back(woke - sent);
    }
    // The flag must be set before the last write: the waiter checks it only between wake-ups, and
    // otherwise could consume this one, see false and block in poll for good.
    stop = true;
    uint64_t one = 1;
    if (write(efd, &one, sizeof one) < 0) {
    }
    waiter.join();
    close(efd);
    Report(state, latencies);
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

// One connection sends 4 KiB, its accepted peer receives it, on the network's own loop; the counter
// allocs_per_op counts heap allocations per send-and-receive once warmed up (the goal is 0).
void BM_SteadySendReceive(benchmark::State& state) {
    std::shared_ptr<vtl::Network> network;
    vtl::StandardNetwork::Create(&network, {});
    vtl::Dispatcher* dispatcher = network->GetDispatcher();
    std::shared_ptr<vtl::NetworkAcceptor> acceptor;
    // Port 0 lets the system choose a free port, which the client then learns from GetAddress.
    network->CreateAcceptor(&acceptor, vtl::MakeInet4Address(127, 0, 0, 1, 0));
    std::shared_ptr<vtl::NetworkConnection> accepted, client;
    vtl::NetError acceptResult = vtl::NET_ERR_FAILURE, connectResult = vtl::NET_ERR_FAILURE;
    bool acceptDone = false, connectDone = false;
    acceptor->Accept(&accepted, &acceptResult, vtl::Action([&] { acceptDone = true; }));
    network->CreateConnection(&client, acceptor->GetAddress(), "localhost");
    client->Connect(&connectResult, vtl::Action([&] { connectDone = true; }));
    // This thread runs the loop itself, so the actions run inside RunOne and plain bools suffice.
    // Both results start as failures, so a loop that ends early is not mistaken for a connection.
    while (!(acceptDone && connectDone) && dispatcher->RunOne()) {
    }
    if (acceptResult != vtl::NET_OK || connectResult != vtl::NET_OK) {
        state.SkipWithError("no loopback connection");
        return;
    }

    auto sendActions = qmr::make_intrusive<vtl::ActionFreeList<2>>();
    auto recvActions = qmr::make_intrusive<vtl::ActionFreeList<2>>();
    std::vector<uint8_t> out(4096, 7), in(4096);
    uint32_t sendSize = 0, recvSize = 0;
    vtl::NetError sendResult = vtl::NET_OK, recvResult = vtl::NET_OK;
    size_t received = 0;
    bool sent = false, got = false;
    // Sends one buffer and receives until all of it has arrived. TCP keeps no message boundaries,
    // so 4096 bytes may come as 3000 and then 1096, each piece overwriting the start of the input
    // buffer.
    auto round = [&] {
        sent = got = false;
        received = 0;
        sendSize = static_cast<uint32_t>(out.size());
        client->Send(out.data(), &sendSize, &sendResult, vtl::MakeAction(sendActions, [&] { sent = true; }));
        while (received < out.size()) {
            got = false;
            // The size goes in as the buffer's capacity and comes back as the count received, so
            // it is set again before each call.
            recvSize = static_cast<uint32_t>(in.size());
            accepted->Recv(in.data(), &recvSize, &recvResult,
                           vtl::MakeAction(recvActions, [&] { got = true; }));
            while (!got && dispatcher->RunOne()) {
            }
            if (recvResult != vtl::NET_OK || recvSize == 0) return false;
            received += recvSize;
        }
        // The send's action may run before or after the last receive. Waiting for it keeps one
        // round's send from overlapping the next, which reuses the same buffer, size and result.
        while (!sent && dispatcher->RunOne()) {
        }
        return sendResult == vtl::NET_OK && sendSize == out.size();
    };
    for (int i = 0; i < 100; ++i) round();  // warm-up: queues, lists and free lists reach their sizes
    uint64_t before = g_allocations.load();
    uint64_t rounds = 0;
    for (auto _ : state) {
        if (!round()) {
            state.SkipWithError("send or receive failed");
            break;
        }
        ++rounds;
    }
    // Allocations of every thread since the warm-up, spread over the completed rounds: 50 over
    // 1000 rounds gives 0.05. With no completed round it reports 0 instead of dividing by zero.
    state.counters["allocs_per_op"] =
        rounds ? static_cast<double>(g_allocations.load() - before) / static_cast<double>(rounds) : 0.0;
    // Counts each payload once, though it is both sent and received.
    state.SetBytesProcessed(static_cast<int64_t>(rounds * out.size()));
    client.reset();
    accepted.reset();
    acceptor.reset();
    network->Stop();
}
BENCHMARK(BM_SteadySendReceive);

}  // namespace

BENCHMARK_MAIN();
