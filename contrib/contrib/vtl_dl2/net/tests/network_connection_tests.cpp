// Connections and acceptors over a network driven by its own thread, against peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "net_test_util.h"
#include "testkit/fake_clock.h"
#include "testkit/testkit.h"

using namespace vtl;
using nettest::NetworkThread;
using nettest::Signal;

namespace {

// Where and when completions ran: all of them on the network thread, none inside the starting call.
struct CallWatch {
    NetworkThread* thread;
    bool inCall = false;  // network thread only
    std::atomic<int> misplaced{0};
    // Counts instead of asserting, so a completion on any thread can report and the test compares
    // misplaced with 0 at its end. The thread is tested first: on a wrong thread the || stops
    // before inCall is read, which keeps that plain bool confined to the network thread.
    void Check() {
        if (!thread->OnNetworkThread() || inCall) ++misplaced;
    }
    // A completion that runs inside f finds inCall still true and is counted; one that comes after
    // f has returned finds it false. Calls must not nest, because the inner one would clear the
    // flag while the outer f is still running.
    template <class F>
    void Call(F&& f) {
        inCall = true;
        f();
        inCall = false;
    }
};

// The port comes as the first argument, and each client gets a thread of its own. serve writes a
// chunk back completely before it reads the next, so a client that only sent would stall once the
// socket buffers were full; EchoPump therefore keeps a receive going beside its sends.
const char* kEchoServer = R"(
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(16)
def serve(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Sends a buffer and receives as many bytes back, each direction driven by its own completions.
struct EchoPump : std::enable_shared_from_this<EchoPump> {
    // Held by reference: the watch has to outlive the pump and its outstanding completions.
    CallWatch& watch;
    std::shared_ptr<NetworkConnection> connection;
    // Sends point straight into out, so it must not be resized or changed while one is in flight;
    // in only grows as receives complete.
    std::vector<uint8_t> out, in;
    size_t sent = 0;
    // Each size goes in as the length or the room and comes back as the bytes moved. There is one
    // size and one result per direction, so at most one send and one receive may be outstanding at
    // a time.
    uint32_t sendSize = 0, recvSize = 0;
    NetError sendResult = NET_OK, recvResult = NET_OK;
    std::atomic<NetError> failure{NET_OK};
    uint8_t buffer[32768];
    Signal done;

    EchoPump(CallWatch& w, std::shared_ptr<NetworkConnection> c, std::vector<uint8_t> data)
        : watch(w), connection(std::move(c)), out(std::move(data)) {}

    // The error is stored before the signal, so a test woken by done already sees it.
    void Fail(NetError e) {
        failure = e;
        done.Set();
    }
    void SendMore() {
        // The end of sending signals nothing: success is decided by RecvMore, once enough bytes
        // are back.
        if (sent == out.size()) return;
        // At most 100000 bytes go into one request. If every send is taken whole, 1048576 bytes
        // make ten requests of 100000 and a last one of 48576.
        sendSize = static_cast<uint32_t>(std::min<size_t>(100000, out.size() - sent));
        watch.Call([&] {
            // The captured self keeps the pump, and with it out, sendSize and sendResult, alive
            // until the completion has run, even if the test has dropped its own pointer.
            connection->Send(out.data() + sent, &sendSize, &sendResult, Action([self = shared_from_this()] {
                                 self->watch.Check();
                                 if (self->sendResult != NET_OK) return self->Fail(self->sendResult);
                                 // Advances by what was really sent, not by what was asked for, so
                                 // a short send simply continues at the first unsent byte.
                                 self->sent += self->sendSize;
                                 self->SendMore();
                             }));
        });
    }
    void RecvMore() {
        recvSize = sizeof buffer;
        watch.Call([&] {
            connection->Recv(buffer, &recvSize, &recvResult, Action([self = shared_from_this()] {
                                 self->watch.Check();
                                 if (self->recvResult != NET_OK) return self->Fail(self->recvResult);
                                 // Success with 0 bytes means that the peer ended the stream. Here
                                 // that is too early, and without this exit the pump would keep
                                 // asking a finished stream for more.
                                 if (self->recvSize == 0) return self->Fail(NET_ERR_NOT_CONNECTED);
                                 self->in.insert(self->in.end(), self->buffer, self->buffer + self->recvSize);
                                 // With >= surplus bytes also end the run; the test's comparison
                                 // of in with the data then exposes them.
                                 if (self->in.size() >= self->out.size()) return self->done.Set();
                                 self->RecvMore();
                             }));
        });
    }
};

// Connects a new connection to 127.0.0.1:port on the network thread and waits for the outcome.
NetError ConnectTo(NetworkThread& thread, CallWatch& watch, uint16_t port,
                   std::shared_ptr<NetworkConnection>* out) {
    // Starts as a failure, so a completion that arrives without a written result is not taken for
    // a success.
    auto result = std::make_shared<NetError>(NET_ERR_FAILURE);
    // Shared with the completion, because the waiter may wake and leave this function while Set is
    // still finishing on the network thread.
    auto connected = std::make_shared<Signal>();
    // Call this from outside the network thread only: Run and the wait below both block until that
    // thread has done the work. The references captured here are good because Run returns after
    // the lambda has ended.
    thread.Run([&] {
        EXPECT_EQ(thread.Net().CreateConnection(out, nettest::Loopback(port), "localhost"), NET_OK);
        watch.Call([&] {
            (*out)->Connect(result.get(), Action([&watch, connected] {
                                watch.Check();
                                connected->Set();
                            }));
        });
    });
    EXPECT_TRUE(connected->Wait());
    return *result;
}

}  // namespace

TEST(NetworkConnection, MovesOneMebibyteEachWayThroughEchoPeer) {
    uint16_t port = testkit::FreePort();
    testkit::Process echo({VORN_PYTHON, "-c", kEchoServer, std::to_string(port)});
    ASSERT_TRUE(testkit::WaitForPort(port)) << "echo peer did not start";

    NetworkThread thread;
    CallWatch watch{&thread};
    std::shared_ptr<NetworkConnection> connection;
    ASSERT_EQ(ConnectTo(thread, watch, port, &connection), NET_OK);

    std::vector<uint8_t> data(1 << 20);
    // The fixed seed gives the same bytes in every run, and their irregular pattern makes lost,
    // repeated or reordered pieces show in the comparison.
    std::mt19937 random(7);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    auto pump = std::make_shared<EchoPump>(watch, connection, data);
    // Both directions start in one action on the network thread, the receive first, so it is
    // already waiting when the echo begins.
    thread.Run([&] {
        pump->RecvMore();
        pump->SendMore();
    });
    ASSERT_TRUE(pump->done.Wait(std::chrono::seconds(60)));
    EXPECT_EQ(pump->failure.load(), NET_OK);
    EXPECT_EQ(pump->sent, data.size());
    EXPECT_TRUE(pump->in == data);
    EXPECT_EQ(watch.misplaced.load(), 0);
    // The pump holds a second reference to the connection, so both pointers are dropped here to
    // have the connection released on the network thread.
    thread.Run([&] {
        EXPECT_EQ(connection->Close(), NET_OK);
        connection.reset();
        pump.reset();
    });
}

TEST(NetworkConnection, RefusedPortCompletesWithConnectionRefused) {
    uint16_t port = testkit::FreePort();  // nothing listens there
    NetworkThread thread;
    CallWatch watch{&thread};
    std::shared_ptr<NetworkConnection> connection;
    EXPECT_EQ(ConnectTo(thread, watch, port, &connection), NET_ERR_CONNECTION_REFUSED);
    EXPECT_EQ(watch.misplaced.load(), 0);
    // A failed connect leaves the connection closed: receiving is refused, on the network thread.
    NetError result = NET_OK;
    uint8_t byte;
    uint32_t size = 1;
    Signal done;
    thread.Run([&] {
        watch.Call([&] {
            connection->Recv(&byte, &size, &result, Action([&] {
                watch.Check();
                done.Set();
            }));
        });
        // Drops the test's reference straight after the request: the refusal must still be
        // delivered although the caller has let go of the connection.
        connection.reset();
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(result, NET_ERR_NOT_CONNECTED);
    EXPECT_EQ(watch.misplaced.load(), 0);
}

// The peer ends the stream in two ways; each shows in the next receive, and a send after a reset is an
// error code, never a signal.
TEST(NetworkConnection, PeerCloseAndPeerReset) {
    struct Case {
        bool reset;
        NetError recvResult;
        uint32_t recvSize;
    };
    // size starts at 64 in both cases. An orderly close is a successful receive that sets it to 0;
    // a reset is an error that leaves it at 64.
    for (Case c : {Case{false, NET_OK, 0}, Case{true, NET_ERR_CONNECTION_RESET, 64}}) {
        SCOPED_TRACE(c.reset ? "reset" : "close");
        nettest::RawListener listener;
        NetworkThread thread;
        CallWatch watch{&thread};
        std::shared_ptr<NetworkConnection> connection;
        ASSERT_EQ(ConnectTo(thread, watch, listener.port, &connection), NET_OK);
        int peer = listener.AcceptOne();
        ASSERT_GE(peer, 0);

        uint8_t buffer[64];
        uint32_t size = sizeof buffer;
        NetError result = NET_ERR_FAILURE;
        Signal received;
        // The receive is started before the peer ends the stream, so the end has to complete a
        // request that may already be waiting.
        thread.Run([&] {
            watch.Call([&] {
                connection->Recv(buffer, &size, &result, Action([&] {
                                     watch.Check();
                                     received.Set();
                                 }));
            });
        });
        if (c.reset) {
            nettest::ResetClose(peer);
        } else {
            close(peer);
        }
        ASSERT_TRUE(received.Wait());
        EXPECT_EQ(result, c.recvResult);
        EXPECT_EQ(size, c.recvSize);

        // After an orderly close the read side is shut: a further receive is refused. After a reset both
        // directions report the reset.
        NetError again = NET_OK, sendResult = NET_OK;
        uint32_t againSize = sizeof buffer;
        static const char kData[] = "after the end";
        uint32_t sendSize = sizeof kData;
        Signal bothDone;
        std::atomic<int> pending{2};
        thread.Run([&] {
            // finish itself is gone when the completions run, but what it captures are variables
            // of the loop body, which waits for bothDone. pending goes from 2 to 0, so the later
            // completion signals, in whichever order they come.
            auto finish = [&] {
                watch.Check();
                if (--pending == 0) bothDone.Set();
            };
            watch.Call([&] {
                connection->Recv(buffer, &againSize, &again, Action(finish));
                connection->Send(kData, &sendSize, &sendResult, Action(finish));
            });
        });
        ASSERT_TRUE(bothDone.Wait());
        if (c.reset) {
            EXPECT_EQ(sendResult, NET_ERR_CONNECTION_RESET);
        } else {
            EXPECT_EQ(again, NET_ERR_NOT_CONNECTED);
            EXPECT_EQ(sendResult, NET_OK);  // the write side is still open
        }
        EXPECT_EQ(watch.misplaced.load(), 0);
        thread.Run([&] { connection.reset(); });
    }
}

TEST(NetworkConnection, RequestsOnUnconnectedOrEmptyCompleteLater) {
    NetworkThread thread;
    CallWatch watch{&thread};
    std::shared_ptr<NetworkConnection> connection;
    // Connect is never called on this connection, so nothing is sent to port 9.
    ASSERT_EQ(thread.Net().CreateConnection(&connection, nettest::Loopback(9), "x"), NET_OK);
    uint8_t byte;
    uint32_t size = 1, zero = 0;
    // Each value is preset to something other than the expected outcome, except untouched: its odd
    // error code must still be there at the end, which proves that nobody wrote to it.
    NetError notConnected = NET_OK, untouched = NET_ERR_PROTOCOL, shutdownWrite = NET_OK;
    std::atomic<int> ran{0};
    Signal done;
    thread.Run([&] {
        watch.Call([&] {
            // This receive and the send below share size and notConnected, which works because
            // both are expected to be refused with the same code.
            connection->Recv(&byte, &size, &notConnected, Action([&] {
                watch.Check();
                ++ran;
            }));
            // Only the send's completion signals, yet ran must be 2 by then, so the test also
            // relies on completions running in the order of their requests.
            connection->Send(&byte, &size, &notConnected, Action([&] {
                watch.Check();
                ++ran;
                done.Set();
            }));
            // Unlike the transfers, a shutdown has no completion: its refusal is the return value.
            shutdownWrite = connection->ShutdownWrite();
        });
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(notConnected, NET_ERR_NOT_CONNECTED);
    EXPECT_EQ(shutdownWrite, NET_ERR_NOT_CONNECTED);
    EXPECT_EQ(ran.load(), 2);

    // A receive of 0 bytes on a connected connection completes without touching the result.
    nettest::RawListener listener;
    std::shared_ptr<NetworkConnection> live;
    // Nobody accepts on this listener; the kernel finishes the TCP handshake for a queued client,
    // which is enough for the connect to succeed.
    ASSERT_EQ(ConnectTo(thread, watch, listener.port, &live), NET_OK);
    Signal zeroDone;
    thread.Run([&] {
        watch.Call([&] {
            live->Recv(&byte, &zero, &untouched, Action([&] {
                watch.Check();
                zeroDone.Set();
            }));
        });
        // The first shutdown ends the write side, so a second one finds nothing left to shut and
        // is refused.
        EXPECT_EQ(live->ShutdownWrite(), NET_OK);
        EXPECT_EQ(live->ShutdownWrite(), NET_ERR_NOT_CONNECTED);
    });
    ASSERT_TRUE(zeroDone.Wait());
    EXPECT_EQ(untouched, NET_ERR_PROTOCOL);
    EXPECT_EQ(watch.misplaced.load(), 0);
    thread.Run([&] {
        connection.reset();
        live.reset();
    });
}

TEST(NetworkAcceptor, LearnsItsPortAndAcceptsAClient) {
    NetworkThread thread;
    CallWatch watch{&thread};
    std::shared_ptr<NetworkAcceptor> acceptor;
    // Port 0 lets the system choose a free port, which GetAddress reports further down.
    ASSERT_EQ(thread.Net().CreateAcceptor(&acceptor, nettest::Loopback(0)), NET_OK);
    std::shared_ptr<NetworkConnection> accepted;
    NetError result = NET_ERR_FAILURE;
    Signal done;
    // The accept is started while no client exists, so it has to stay pending until RawConnect
    // below.
    thread.Run([&] {
        watch.Call([&] {
            acceptor->Accept(&accepted, &result, Action([&] {
                watch.Check();
                done.Set();
            }));
        });
    });
    uint16_t port = 0;
    thread.Run([&] { port = static_cast<uint16_t>(acceptor->GetAddress().port); });
    ASSERT_NE(port, 0);
    int client = nettest::RawConnect(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(result, NET_OK);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->GetName(), "");
    EXPECT_EQ(accepted->GetAddress().address[0], 127);

    // The accepted connection starts connected: it receives what the client sends.
    ASSERT_EQ(send(client, "hi", 2, 0), 2);
    char buffer[8];
    uint32_t size = sizeof buffer;
    NetError recvResult = NET_ERR_FAILURE;
    Signal received;
    thread.Run([&] {
        watch.Call([&] {
            accepted->Recv(buffer, &size, &recvResult, Action([&] {
                               watch.Check();
                               received.Set();
                           }));
        });
    });
    ASSERT_TRUE(received.Wait());
    EXPECT_EQ(recvResult, NET_OK);
    // size bounds the string, since the received bytes carry no terminating zero.
    EXPECT_EQ(std::string(buffer, size), "hi");

    // Accepting into the same pointer replaces, and so releases, the connection it held.
    Signal second;
    // accepted still holds the first connection here, which is what the second accept has to
    // replace.
    thread.Run([&] {
        watch.Call([&] {
            acceptor->Accept(&accepted, &result, Action([&] {
                watch.Check();
                second.Set();
            }));
        });
    });
    int client2 = nettest::RawConnect(port);
    ASSERT_GE(client2, 0);
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(result, NET_OK);
    char end;
    // This blocking read returns 0 only when the other side has ended the stream in order, so it
    // shows the release from the client's end.
    EXPECT_EQ(recv(client, &end, 1, 0), 0);  // the first accepted connection was closed
    EXPECT_EQ(watch.misplaced.load(), 0);
    close(client);
    close(client2);
    thread.Run([&] {
        accepted.reset();
        acceptor.reset();
    });
}

// A connect that the peer never answers (its accept queue is full): closing the connection cancels it;
// left alone it fails with a time-out, a network error rather than a cancellation.
TEST(NetworkConnection, ConnectNeverAnsweredIsCancelledByCloseOrTimesOut) {
    nettest::RawListener listener(0);
    int filler = nettest::RawConnect(listener.port);  // takes the only place in the queue
    ASSERT_GE(filler, 0);

    // Time stands still until Advance is called, so the time-out is tested without waiting for it.
    testkit::FakeClock clock;
    StandardNetwork::Params params;
    params.clock = clock.Reader();
    params.connectTimeout = 5'000'000'000;
    std::shared_ptr<Network> network;
    ASSERT_EQ(StandardNetwork::Create(&network, params), NET_OK);
    // There is no network thread in this test: the test body drives the dispatcher itself, so
    // completions run between its own statements and plain bools are enough.
    Dispatcher* dispatcher = network->GetDispatcher();

    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "closed" : "timed out");
        std::shared_ptr<NetworkConnection> connection;
        ASSERT_EQ(network->CreateConnection(&connection, nettest::Loopback(listener.port), "peer"), NET_OK);
        NetError result = NET_OK;
        bool ran = false;
        connection->Connect(&result, Action([&] { ran = true; }));
        EXPECT_EQ(result, NET_ERR_IN_PROGRESS);
        // Runs whatever is ready until Poll reports nothing more; the connect must still be
        // unanswered after that.
        while (dispatcher->Poll()) {
        }
        EXPECT_FALSE(ran);
        if (close) {
            EXPECT_EQ(connection->Close(), NET_OK);
        } else {
            // 4'000'000'000 of the 5'000'000'000 limit have passed, so the connect must still be
            // waiting; the further 1'000'000'000 below reaches the limit exactly.
            clock.Advance(4'000'000'000);
            while (dispatcher->Poll()) {
            }
            EXPECT_FALSE(ran);
            clock.Advance(1'000'000'000);
        }
        // Also ends when nothing is left to run, so a completion that never comes fails the check
        // below instead of hanging the test.
        while (!ran && dispatcher->Poll()) {
        }
        EXPECT_TRUE(ran);
        EXPECT_EQ(result, close ? NET_CANCELED : NET_ERR_CONNECTION_TIMED_OUT);
        // Either way the connection is closed now.
        uint8_t byte;
        uint32_t size = 1;
        NetError recvResult = NET_OK;
        connection->Recv(&byte, &size, &recvResult, Action([] {}));
        // Checked before the dispatcher runs again: the refusal is written during the call, and
        // only the completion comes later.
        EXPECT_EQ(recvResult, NET_ERR_NOT_CONNECTED);
        while (dispatcher->Poll()) {
        }
    }
    network->Stop();
    close(filler);
}

// A cancelled connect's completion must not close the socket of a connect started after it, even when the
// new socket got the old one's number.
TEST(NetworkConnection, ReconnectAfterCloseKeepsTheNewAttempt) {
    nettest::RawListener listener;
    std::shared_ptr<Network> network;
    ASSERT_EQ(StandardNetwork::Create(&network, {}), NET_OK);
    std::shared_ptr<NetworkConnection> connection;
    ASSERT_EQ(network->CreateConnection(&connection, nettest::Loopback(listener.port), "peer"), NET_OK);
    NetError first = NET_OK, second = NET_ERR_FAILURE;
    bool firstRan = false, secondRan = false;
    // Connect, Close and Connect follow each other without a dispatcher step between them, so the
    // first attempt's completion is still outstanding when the second attempt begins.
    connection->Connect(&first, Action([&] { firstRan = true; }));
    connection->Close();
    connection->Connect(&second, Action([&] { secondRan = true; }));
    // The limit of 1000 steps keeps a second connect that never completes from looping forever.
    for (int i = 0; i < 1000 && !secondRan; ++i) network->GetDispatcher()->RunOne();
    EXPECT_TRUE(firstRan);
    EXPECT_EQ(first, NET_CANCELED);
    ASSERT_TRUE(secondRan);
    EXPECT_EQ(second, NET_OK);
    uint32_t size = 2;
    NetError sendResult = NET_ERR_FAILURE;
    connection->Send("ok", &size, &sendResult, Action([] {}));
    // Read right after the call, without a dispatcher step: two bytes on a fresh connection are
    // sent at once.
    EXPECT_EQ(sendResult, NET_OK);
    // The first, cancelled attempt may sit in the accept queue too; it carries no data.
    ssize_t got = 0;
    // If the cancelled attempt is queued first, its recv yields no data and the next round gets
    // the 2 bytes. If the live one comes first, the loop stops there, since another accept could
    // block with no client left.
    for (int i = 0; i < 2 && got != 2; ++i) {
        int peer = listener.AcceptOne();
        char buffer[2];
        got = recv(peer, buffer, 2, 0);
        close(peer);
    }
    EXPECT_EQ(got, 2);
    connection.reset();
    network->Stop();
}

TEST(NetworkConnection, ConnectsOverIPv6Loopback) {
    NetworkThread thread;
    NetAddress any6;
    any6.family = NET_ADDR_INET6;
    any6.address[15] = 1;  // ::1
    std::shared_ptr<NetworkAcceptor> acceptor;
    ASSERT_EQ(thread.Net().CreateAcceptor(&acceptor, any6), NET_OK);
    std::shared_ptr<NetworkConnection> accepted, client;
    NetError acceptResult = NET_ERR_FAILURE, connectResult = NET_ERR_FAILURE;
    Signal acceptedSignal, connectedSignal;
    // Accept, the port lookup and the connect share one action, so the acceptor already waits when
    // the client starts. A failing ASSERT leaves only this lambda, not the test; the waits below
    // then run into their limit.
    thread.Run([&] {
        acceptor->Accept(&accepted, &acceptResult, Action([&] { acceptedSignal.Set(); }));
        ASSERT_NE(acceptor->GetAddress().port, 0u);
        ASSERT_EQ(thread.Net().CreateConnection(&client, acceptor->GetAddress(), "ip6-localhost"), NET_OK);
        client->Connect(&connectResult, Action([&] { connectedSignal.Set(); }));
    });
    ASSERT_TRUE(acceptedSignal.Wait());
    ASSERT_TRUE(connectedSignal.Wait());
    EXPECT_EQ(acceptResult, NET_OK);
    EXPECT_EQ(connectResult, NET_OK);
    EXPECT_EQ(accepted->GetAddress().family, NET_ADDR_INET6);
    thread.Run([&] {
        client.reset();
        accepted.reset();
        acceptor.reset();
    });
}
