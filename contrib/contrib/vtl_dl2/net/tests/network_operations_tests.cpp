// Socket operations of the core, driven step by step on the test's thread: immediate outcomes, partial
// sends, several operations on one socket, cancellation by close and by stop.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "vtl/socket_network.h"

using namespace vtl;

namespace {

// A connection to a raw peer on 127.0.0.1; the test's thread drives the network.
struct Connected : ::testing::Test {
    std::shared_ptr<Network> network;
    nettest::RawListener listener;
    std::shared_ptr<NetworkConnection> connection;
    int peer = -1;
    std::vector<std::string> events;

    void SetUp() override {
        ASSERT_EQ(StandardNetwork::Create(&network, {}), NET_OK);
        ASSERT_EQ(network->CreateConnection(&connection, nettest::Loopback(listener.port), "peer"), NET_OK);
        NetError result = NET_ERR_FAILURE;
        bool done = false;
        connection->Connect(&result, Action([&] { done = true; }));
        RunUntil([&] { return done; });
        ASSERT_EQ(result, NET_OK);
        peer = listener.AcceptOne();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        connection.reset();
        if (peer >= 0) close(peer);
        network->Stop();
    }
    template <class P>
    void RunUntil(P done) {
        for (int i = 0; i < 10000 && !done(); ++i) network->GetDispatcher()->RunOne();
        ASSERT_TRUE(done());
    }
    Action Record(std::string name) {
        return Action([this, name] { events.push_back(name); });
    }
    // Steps until nothing is left to do without waiting.
    void Drain() {
        while (network->GetDispatcher()->Poll()) {
        }
    }
};

}  // namespace

TEST_F(Connected, BufferedDataCompletesOnALaterStep) {
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    usleep(1000);  // let loopback deliver
    char buffer[8];
    uint32_t size = sizeof buffer;
    NetError result = NET_ERR_FAILURE;
    connection->Recv(buffer, &size, &result, Record("recv"));
    EXPECT_EQ(result, NET_OK);  // taken at once...
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(events.empty());  // ...but the completion waits for the loop
    EXPECT_TRUE(network->GetDispatcher()->Poll());
    EXPECT_EQ(events, std::vector<std::string>{"recv"});
}

TEST_F(Connected, LargeSendCompletesWithThePartTaken) {
    std::vector<uint8_t> big(64 << 20, 0x5a);
    uint32_t size = static_cast<uint32_t>(big.size());
    NetError result = NET_ERR_FAILURE;
    connection->Send(big.data(), &size, &result, Record("send"));
    RunUntil([&] { return !events.empty(); });
    EXPECT_EQ(result, NET_OK);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, big.size());  // the rest is the caller's business
}

TEST_F(Connected, SecondReceiveStaysPendingAndCloseCancelsInOrder) {
    char first[4], second[4];
    uint32_t firstSize = sizeof first, secondSize = sizeof second;
    NetError firstResult = NET_OK, secondResult = NET_OK;
    connection->Recv(first, &firstSize, &firstResult, Record("recv1"));
    connection->Recv(second, &secondSize, &secondResult, Record("recv2"));
    EXPECT_EQ(firstResult, NET_ERR_WOULD_BLOCK);
    ASSERT_EQ(send(peer, "xy", 2, 0), 2);
    RunUntil([&] { return !events.empty(); });
    Drain();
    EXPECT_EQ(events, std::vector<std::string>{"recv1"});
    EXPECT_EQ(std::string(first, firstSize), "xy");
    EXPECT_EQ(secondResult, NET_ERR_WOULD_BLOCK);  // still waiting

    // Fill the send buffer so that a send waits as well, then close: both complete, cancelled, the
    // receive's first. The kernel may grow the buffer between two sends, so send until one waits.
    std::vector<uint8_t> big(64 << 20, 1);
    constexpr int kAttempts = 16;
    uint32_t taken[kAttempts];
    NetError results[kAttempts];
    int waiting = -1;
    for (int i = 0; i < kAttempts && waiting < 0; ++i) {
        taken[i] = static_cast<uint32_t>(big.size());
        results[i] = NET_ERR_FAILURE;
        connection->Send(big.data(), &taken[i], &results[i], Record(i == 0 ? "partial" : "send"));
        if (results[i] == NET_ERR_WOULD_BLOCK) {
            waiting = i;
        } else {
            ASSERT_EQ(results[i], NET_OK);
        }
    }
    ASSERT_GE(waiting, 1) << "no send had to wait";
    NetError& moreResult = results[waiting];
    Drain();
    events.clear();
    EXPECT_EQ(connection->Close(), NET_OK);
    Drain();
    EXPECT_EQ(events, (std::vector<std::string>{"recv2", "send"}));
    EXPECT_EQ(secondResult, NET_CANCELED);
    EXPECT_EQ(moreResult, NET_CANCELED);
}

TEST_F(Connected, StopClosesAPendingReceiveWithoutRunningIt) {
    char buffer[4];
    uint32_t size = sizeof buffer;
    NetError result = NET_OK;
    connection->Recv(buffer, &size, &result, Record("recv"));
    ASSERT_EQ(result, NET_ERR_WOULD_BLOCK);
    network->Stop();
    EXPECT_EQ(result, NET_CANCELED);
    EXPECT_FALSE(network->GetDispatcher()->RunOne());
    EXPECT_TRUE(events.empty());
    // The peer sees the stream end: Stop closed the socket.
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
    // The connection's own close afterwards must not close the number again (it may belong to someone
    // else by now).
    int reused = dup(peer);
    connection->Close();
    EXPECT_EQ(fcntl(reused, F_GETFD), 0) << "a descriptor the network no longer owned was closed";
    close(reused);
}

// Beyond what a select() set can hold: 1,100 connections with a receive pending each; the one whose peer
// writes is the one that completes.
TEST(NetworkManySockets, ThousandsOfPendingReceivesStillWakeAndReport) {
    constexpr int kConnections = 1100;
    ASSERT_TRUE(nettest::RaiseDescriptorLimit(4096)) << "cannot raise the descriptor limit";
    nettest::RawListener listener(2048);
    std::vector<int> peers;
    std::thread acceptor([&] {
        for (int i = 0; i < kConnections; ++i) peers.push_back(listener.AcceptOne());
    });
    std::shared_ptr<Network> network;
    ASSERT_EQ(StandardNetwork::Create(&network, {}), NET_OK);
    Dispatcher* dispatcher = network->GetDispatcher();
    struct Slot {
        std::shared_ptr<NetworkConnection> connection;
        NetError connectResult = NET_ERR_FAILURE, recvResult = NET_ERR_FAILURE;
        char buffer[8];
        uint32_t size = sizeof buffer;
    };
    std::vector<Slot> slots(kConnections);
    int connected = 0;
    for (Slot& s : slots) {
        ASSERT_EQ(network->CreateConnection(&s.connection, nettest::Loopback(listener.port), "peer"), NET_OK);
        s.connection->Connect(&s.connectResult, Action([&connected] { ++connected; }));
    }
    for (int i = 0; i < 100000 && connected < kConnections; ++i) dispatcher->RunOne();
    acceptor.join();
    ASSERT_EQ(connected, kConnections);
    int completed = -1;
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_EQ(slots[i].connectResult, NET_OK);
        slots[i].connection->Recv(slots[i].buffer, &slots[i].size, &slots[i].recvResult,
                                  Action([&completed, i] { completed = i; }));
        ASSERT_EQ(slots[i].recvResult, NET_ERR_WOULD_BLOCK);
    }
    ASSERT_EQ(send(peers.back(), "z", 1, 0), 1);
    for (int i = 0; i < 1000 && completed < 0; ++i) dispatcher->RunOne();
    ASSERT_GE(completed, 0);
    EXPECT_EQ(slots[completed].recvResult, NET_OK);
    EXPECT_EQ(std::string(slots[completed].buffer, slots[completed].size), "z");
    int stillPending = 0;
    for (const Slot& s : slots) stillPending += s.recvResult == NET_ERR_WOULD_BLOCK;
    EXPECT_EQ(stillPending, kConnections - 1);
    slots.clear();
    for (int p : peers) close(p);
    network->Stop();
}
