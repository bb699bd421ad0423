// TLS connections over the plain network against openssl s_server and nginx on 127.0.0.1, with
// certificates from a test CA.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "net_test_util.h"
#include "testkit/peers.h"
#include "vtl/tls_filter.h"
#include "vtl/tls_network.h"
#include "vtltest/diag_capture.h"

using namespace vtl;
using nettest::NetworkThread;
using nettest::Signal;

namespace {

// Runs whole TLS connections over real loopback sockets: handshake, certificate checks, data both
// ways, closing, cancellation and tunnels. Connections are used only on the network thread. The
// Client helper posts each operation there with Run, and the test thread waits on the Signal that
// the completion sets. Buffers, sizes and results are passed by pointer, so an Op and its buffer
// must stay alive until that signal. Raw listeners that accept TCP but never speak TLS hold a
// handshake open for as long as a test needs.
const testkit::TestPKI& PKI() {
    static testkit::TestPKI pki;
    return pki;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Different seeds for
// the two directions make sure that data echoed back is not mistaken for the other side's.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// One TLS connection driven from the test thread: each call starts the operation on the network thread
// and waits for its completion.
class Client {
public:
    // Only creates the connection; nothing is sent before Connect. The TLS network gets a bare
    // pointer to the thread's plain network, so the NetworkThread has to be declared before the
    // Client and outlive it.
    Client(NetworkThread& thread, const std::string& caFile, uint16_t port, const char* name = "localhost")
        : m_thread(thread) {
        TLSNetwork::Params params;
        params.network = &thread.Net();
        params.caFile = caFile;
        EXPECT_EQ(TLSNetwork::Create(&m_tls, params), NET_OK);
        EXPECT_EQ(m_tls->CreateConnection(&m_connection, nettest::Loopback(port), name), NET_OK);
    }
    // The connection is released before the network that made it, and both on the network thread,
    // where their operations run.
    ~Client() {
        m_thread.Run([&] {
            m_connection.reset();
            m_tls.reset();
        });
    }

    NetworkConnection& Connection() { return *m_connection; }

    // Starts an operation on the network thread; done(result) is set when its completion runs.
    struct Op {
        // Starts as a failure, so a completion that runs without writing its result does not look
        // like success.
        NetError result = NET_ERR_FAILURE;
        uint32_t size = 0;
        Signal done;
    };
    void StartConnect(Op& op) {
        m_thread.Run([&] { m_connection->Connect(&op.result, Action([&op] { op.done.Set(); })); });
    }
    // `op.size` goes in as the room in the buffer and comes back as the bytes received. Both `op`
    // and `buffer` are in use until `done` is set.
    void StartRecv(Op& op, char* buffer, uint32_t room) {
        op.size = room;
        m_thread.Run(
            [&] { m_connection->Recv(buffer, &op.size, &op.result, Action([&op] { op.done.Set(); })); });
    }
    // `op.size` goes in as the length offered and comes back as the bytes accepted, which may be
    // fewer. The data is not copied here, so it has to stay in place until `done` is set.
    void StartSend(Op& op, const char* data, uint32_t length) {
        op.size = length;
        m_thread.Run(
            [&] { m_connection->Send(data, &op.size, &op.result, Action([&op] { op.done.Set(); })); });
    }

    NetError Connect() {
        Op op;
        StartConnect(op);
        EXPECT_TRUE(op.done.Wait());
        return op.result;
    }
    // Sends piece by piece, moving on by what each send accepted, until all is taken or an error
    // comes. An empty string succeeds without any send.
    NetError SendAll(const std::string& data) {
        for (size_t sent = 0; sent < data.size();) {
            Op op;
            StartSend(op, data.data() + sent, static_cast<uint32_t>(data.size() - sent));
            // The wait is bounded, and running out of time is reported as a timeout, distinct from
            // the codes the connection gives.
            if (!op.done.Wait()) return NET_ERR_CONNECTION_TIMED_OUT;
            if (op.result != NET_OK) return op.result;
            sent += op.size;
        }
        return NET_OK;
    }
    // Receives until the text holds `until` or the stream ends; the last result.
    NetError RecvUntil(std::string* text, const std::string& until) {
        char buffer[16384];
        for (;;) {
            Op op;
            StartRecv(op, buffer, sizeof buffer);
            if (!op.done.Wait()) return NET_ERR_CONNECTION_TIMED_OUT;
            if (op.result != NET_OK || op.size == 0) return op.result;
            text->append(buffer, op.size);
            // Searches all the text gathered so far, so a marker split between two receives is
            // still found.
            if (text->find(until) != std::string::npos) return NET_OK;
        }
    }

    // Sends out and receives `expected` bytes at the same time, each direction chaining its own
    // completions on the network thread.
    NetError Exchange(const std::string& out, size_t expected, std::string* in) {
        // Held by shared_ptr in each callback, so the buffers and results that pending operations
        // point to stay valid even if Exchange gives up first.
        struct State {
            std::string out;
            std::vector<char> buffer = std::vector<char>(65536);
            size_t sent = 0, expected = 0;
            uint32_t sendSize = 0, recvSize = 0;
            NetError sendResult = NET_OK, recvResult = NET_OK;
            std::string in;
            // The number of directions still running. It is changed only on the network thread and
            // so needs no lock.
            int open = 2;
            NetError failure = NET_OK;
            Signal done;
        };
        auto state = std::make_shared<State>();
        state->out = out;
        state->expected = expected;
        // Copied so that the callbacks hold the connection itself rather than the Client.
        auto connection = m_connection;
        auto finishOne = [state](NetError error) {
            // Keeps the first error, since one that follows in the other direction is usually just
            // its consequence.
            if (error != NET_OK && state->failure == NET_OK) state->failure = error;
            // Success needs both directions to finish, but an error wakes the test at once, as the
            // other direction may then never end.
            if (--state->open == 0 || error != NET_OK) state->done.Set();
        };
        // Each step has to start itself again from its own completion. Holding the functions by
        // shared_ptr lets the lambdas refer to them before they are assigned.
        auto sendMore = std::make_shared<std::function<void()>>();
        auto recvMore = std::make_shared<std::function<void()>>();
        *sendMore = [=] {
            if (state->sent == state->out.size()) return finishOne(NET_OK);
            // Offers at most 100000 bytes at a time, so one MiB takes at least 11 sends: ten full
            // ones and one of 48576 bytes. That keeps sends and receives interleaved.
            state->sendSize =
                static_cast<uint32_t>(std::min<size_t>(100000, state->out.size() - state->sent));
            connection->Send(state->out.data() + state->sent, &state->sendSize, &state->sendResult,
                             Action([=] {
                                 if (state->sendResult != NET_OK) return finishOne(state->sendResult);
                                 // Moves on by what was accepted, not by what was offered, since a
                                 // send may take only part.
                                 state->sent += state->sendSize;
                                 (*sendMore)();
                             }));
        };
        *recvMore = [=] {
            if (state->in.size() >= state->expected) return finishOne(NET_OK);
            state->recvSize = static_cast<uint32_t>(state->buffer.size());
            connection->Recv(state->buffer.data(), &state->recvSize, &state->recvResult, Action([=] {
                                 if (state->recvResult != NET_OK) return finishOne(state->recvResult);
                                 // 0 bytes is an orderly end, but here it comes before the
                                 // expected amount, so it is turned into an error.
                                 if (state->recvSize == 0) return finishOne(NET_ERR_NOT_CONNECTED);
                                 state->in.append(state->buffer.data(), state->recvSize);
                                 (*recvMore)();
                             }));
        };
        // Both chains start within one task on the network thread, so the two directions really
        // overlap.
        m_thread.Run([&] {
            (*sendMore)();
            (*recvMore)();
        });
        const bool finished = state->done.Wait(std::chrono::seconds(60));
        // Each function holds the shared_ptr it is stored in, a cycle that would never be freed.
        // It is broken on the network thread, so that no step can be running meanwhile.
        m_thread.Run([&] {
            *sendMore = nullptr;
            *recvMore = nullptr;
        });
        if (!finished) return NET_ERR_CONNECTION_TIMED_OUT;
        *in = state->in;
        // Read after Run has returned, so the callbacks' last writes are done by then. `in` is
        // filled even when this is an error, but not after a timeout.
        return state->failure;
    }

private:
    NetworkThread& m_thread;
    std::shared_ptr<Network> m_tls;
    std::shared_ptr<NetworkConnection> m_connection;
};

// The first TLS summary line in the capture, or an empty string if there is none, which then fails
// the caller's search.
std::string Event(vtltest::DiagCapture& analytic) {
    for (const std::string& line : analytic.Lines())
        if (line.find("|summary=tls_errors") != std::string::npos) return line;
    return "";
}

TEST(TLSNetworkTest, HandshakeAndAMebibyteEachWayWithSServer) {
    const std::string toClient = RandomBytes(1 << 20, 1), toServer = RandomBytes(1 << 20, 2);
    testkit::SServer server(PKI().localhost);
    NetworkThread thread;
    Client client(thread, PKI().caFile, server.port);

    // A receive queued before Connect waits for the handshake and then for data.
    std::vector<char> first(100);
    Client::Op early;
    client.StartRecv(early, first.data(), 100);
    ASSERT_EQ(client.Connect(), NET_OK);
    // Writing a MiB to the server can block until the client reads, so it gets its own thread
    // while this one goes on to receive.
    std::thread feeder([&] { server.Write(toClient); });
    ASSERT_TRUE(early.done.Wait());
    ASSERT_EQ(early.result, NET_OK);
    ASSERT_GT(early.size, 0u);
    // The receive may complete with fewer bytes than it has room for, so only the bounds are
    // fixed.
    ASSERT_LE(early.size, 100u);
    std::string received(first.data(), early.size);

    std::string rest;
    // The early receive has already taken the start of the data. If it got 100 bytes, 1048476 are
    // still expected here.
    EXPECT_EQ(client.Exchange(toServer, toClient.size() - received.size(), &rest), NET_OK);
    feeder.join();
    received += rest;
    EXPECT_TRUE(received == toClient) << "received " << received.size() << " bytes";
    // A completed send does not mean that the server has decrypted and printed the bytes. This
    // allows it up to 500 times 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && server.Output().size() < toServer.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.Output() == toServer) << "server got " << server.Output().size() << " bytes";
}

TEST(TLSNetworkTest, ServerNameIndicationChoosesTheCertificate) {
    // Without the name in the ClientHello the server shows default.test, which fails the check.
    testkit::SServer server(PKI().fallback, {"-servername", "localhost", "-cert2", PKI().localhost.cert,
                                             "-key2", PKI().localhost.key});
    NetworkThread thread;
    Client client(thread, PKI().caFile, server.port);
    ASSERT_EQ(client.Connect(), NET_OK);
    // The connect must have succeeded by now, so these bytes are the first data after the
    // handshake.
    server.Write("hello\n");
    std::string text;
    EXPECT_EQ(client.RecvUntil(&text, "\n"), NET_OK);
    EXPECT_EQ(text, "hello\n");
}

TEST(TLSNetworkTest, AnAddressAsTheNameIsCheckedAgainstTheCertificate) {
    struct Case {
        const testkit::CertFiles* cert;
        NetError result;
    } cases[] = {
        {&PKI().localhost, NET_OK},           // names 127.0.0.1
        {&PKI().fallback, NET_ERR_PROTOCOL},  // names default.test only
    };
    for (const Case& c : cases) {
        testkit::SServer server(*c.cert);
        NetworkThread thread;
        // The address stands where a host name normally would, and the certificate has to name it
        // just the same.
        Client client(thread, PKI().caFile, server.port, "127.0.0.1");
        EXPECT_EQ(client.Connect(), c.result) << c.cert->cert;
    }
}

TEST(TLSNetworkTest, CertificateChecksFailTheHandshake) {
    struct Case {
        const char* what;
        bool untrustedCert;
        const char* name;
    } cases[] = {
        {"name the certificate is not valid for", false, "wrong.test"},
        {"certificate from an untrusted CA", true, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the counts of earlier tests and of the previous case, so the event below must
        // show exactly one failed negotiation.
        ReportTLSErrors();
        vtltest::DiagCapture network("Network"), analytic("analytic");
        testkit::SServer server(c.untrustedCert ? PKI().untrusted : PKI().localhost);
        {
            // The inner scope ends the connection and its thread before the log is counted, so
            // nothing can be added afterwards.
            NetworkThread thread;
            Client client(thread, PKI().caFile, server.port, c.name);
            char buffer[16];
            Client::Op waiting, connect;
            // A receive queued before the connect must not be left waiting when the handshake
            // fails. It gets the same error.
            client.StartRecv(waiting, buffer, sizeof buffer);
            client.StartConnect(connect);
            ASSERT_TRUE(connect.done.Wait());
            EXPECT_EQ(connect.result, NET_ERR_PROTOCOL);
            ASSERT_TRUE(waiting.done.Wait());
            EXPECT_EQ(waiting.result, NET_ERR_PROTOCOL);
        }
        // Two operations failed, but there was one handshake, so there is one line.
        EXPECT_EQ(network.Count("S2N TLS negotiation failed: "), 1);
        const std::string event = Event(analytic);
        EXPECT_NE(event.find("|summary=tls_errors|libtls=s2n|neg_err=1|rcv_err=0|snd_err=0|last_s2nerr="),
                  std::string::npos)
            << event;
    }
}

TEST(TLSNetworkTest, KeepAliveRequestAfterIdlePauseWhileAReceiveWaits) {
    testkit::NginxPeer nginx(PKI().localhost);
    testkit::WriteFile(nginx.Root() + "/a.txt", "first file\n");
    NetworkThread thread;
    Client client(thread, PKI().caFile, nginx.Port());
    ASSERT_EQ(client.Connect(), NET_OK);
    const std::string request = "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(client.SendAll(request), NET_OK);
    std::string response;
    ASSERT_EQ(client.RecvUntil(&response, "first file\n"), NET_OK);

    // Leaves the connection idle between the two requests, so that the second starts with nothing
    // else moving.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The receive is in flight first; the request must still go out while it waits.
    char buffer[16384];
    Client::Op recv;
    client.StartRecv(recv, buffer, sizeof buffer);
    // Gives the receive time to become the operation in flight before the send is queued behind
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(client.SendAll(request), NET_OK);
    // The response can only arrive if the request got past the waiting receive. Handling the two
    // in strict turn would leave both waiting.
    ASSERT_TRUE(recv.done.Wait(std::chrono::seconds(10))) << "the second request stalled";
    ASSERT_EQ(recv.result, NET_OK);
    std::string second(buffer, recv.size);
    // Headers and body may come in separate receives. Then the first holds no body yet, and
    // reading goes on in the same string.
    if (second.find("first file\n") == std::string::npos) {
        EXPECT_EQ(client.RecvUntil(&second, "first file\n"), NET_OK);
    }
    EXPECT_NE(second.find("200 OK"), std::string::npos);
}

TEST(TLSNetworkTest, CloseNotifyEndsTheStream) {
    testkit::NginxPeer nginx(PKI().localhost);
    testkit::WriteFile(nginx.Root() + "/b.txt", "bye\n");
    NetworkThread thread;
    Client client(thread, PKI().caFile, nginx.Port());
    ASSERT_EQ(client.Connect(), NET_OK);
    // "Connection: close" makes the server end the connection after this response, which gives the
    // test its end of stream.
    ASSERT_EQ(client.SendAll("GET /b.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"), NET_OK);
    std::string response;
    // Reads until the end: a receive that ends with NET_OK and 0 bytes, as on a plain stream.
    EXPECT_EQ(client.RecvUntil(&response, "never in the response"), NET_OK);
    // The result alone would also fit an empty stream, so this checks that the response came
    // before the end.
    EXPECT_NE(response.find("bye\n"), std::string::npos);
}

TEST(TLSNetworkTest, PeerClosingMidStreamFailsTheWaitingReceive) {
    testkit::SServer server(PKI().localhost);
    NetworkThread thread;
    Client client(thread, PKI().caFile, server.port);
    ASSERT_EQ(client.Connect(), NET_OK);
    server.Write("part of a response\n");
    std::string text;
    ASSERT_EQ(client.RecvUntil(&text, "\n"), NET_OK);
    char buffer[64];
    Client::Op waiting;
    // Queued before the server stops, so the loss of the peer has to end an operation that is
    // already waiting.
    client.StartRecv(waiting, buffer, sizeof buffer);
    server.Stop();
    ASSERT_TRUE(waiting.done.Wait());
    // An abrupt end must differ from the NET_OK with 0 bytes of an orderly one, or a cut-off
    // response would pass for a complete one.
    EXPECT_EQ(waiting.result, NET_ERR_NOT_CONNECTED);
}

TEST(TLSNetworkTest, ConnectCloseAndInnerErrors) {
    NetworkThread thread;
    {
        // Nothing listens: the inner error arrives unchanged.
        Client refused(thread, PKI().caFile, testkit::FreePort());
        EXPECT_EQ(refused.Connect(), NET_ERR_CONNECTION_REFUSED);
    }
    // The system completes TCP connections to a listening socket by itself, so a client connects
    // and then waits in the handshake for an answer that never comes.
    nettest::RawListener silent;
    {
        Client client(thread, PKI().caFile, silent.port);
        char buffer[16];
        Client::Op first, second, recv;
        client.StartConnect(first);
        client.StartConnect(second);
        ASSERT_TRUE(second.done.Wait());
        // A second connect is turned down by itself and leaves the first one running.
        EXPECT_EQ(second.result, NET_ERR_IN_PROGRESS);
        EXPECT_FALSE(first.done.IsSet());
        client.StartRecv(recv, buffer, sizeof buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the handshake
        EXPECT_FALSE(first.done.IsSet());
        NetError closed = NET_ERR_FAILURE, again = NET_ERR_FAILURE;
        thread.Run([&] {
            closed = client.Connection().Close();
            again = client.Connection().Close();
        });
        EXPECT_EQ(closed, NET_OK);
        // Only the first Close has something to close. The second reports this rather than
        // succeeding again.
        EXPECT_EQ(again, NET_ERR_NOT_CONNECTED);
        ASSERT_TRUE(first.done.Wait());
        // Close completes whatever is still waiting, the connect and the receive alike, with
        // NET_CANCELED. Their Ops may go out of scope only after that.
        EXPECT_EQ(first.result, NET_CANCELED);
        ASSERT_TRUE(recv.done.Wait());
        EXPECT_EQ(recv.result, NET_CANCELED);
        Client::Op late;
        client.StartRecv(late, buffer, sizeof buffer);
        ASSERT_TRUE(late.done.Wait());
        // An operation started after Close still gets its completion, but with
        // NET_ERR_NOT_CONNECTED rather than NET_CANCELED.
        EXPECT_EQ(late.result, NET_ERR_NOT_CONNECTED);
        // Closing does not make the connection usable again. A new connect is refused as if the
        // first were still under way, so a caller needs a new connection.
        EXPECT_EQ(client.Connect(), NET_ERR_IN_PROGRESS);
    }
    {
        // Roots that cannot be loaded: the filter cannot be made, and the connect says so.
        vtltest::DiagCapture network("Network");
        // Creating the network and the connection succeeds even with this path, because the CA
        // file is only needed once the connect makes its filter.
        Client client(thread, "/nonexistent/ca.pem", silent.port);
        EXPECT_EQ(client.Connect(), NET_ERR_FAILURE);
        EXPECT_EQ(network.Count("failed to initialize TLS filter"), 1);
    }
}

// Through a proxy: the opener runs over the connected stream first, and the handshake, with the server's
// name, only once it has succeeded.
TEST(TLSNetworkTest, ATunnelOpensBeforeTheHandshake) {
    testkit::SServer server(PKI().localhost);
    NetworkThread thread;
    std::shared_ptr<Network> tls;
    TLSNetwork::Params params;
    params.network = &thread.Net();
    params.caFile = PKI().caFile;
    ASSERT_EQ(TLSNetwork::Create(&tls, params), NET_OK);
    std::shared_ptr<NetworkConnection> connection;
    bool opened = false;
    // The "proxy" here is the server itself, so an opener that sends nothing leaves the stream at the server.
    TunnelOpener opener = [&opened](const std::shared_ptr<NetworkConnection>& stream, NetError* result,
                                    Action&& done) {
        opened = stream != nullptr;
        *result = NET_OK;
        // The completion runs before the opener has returned, so the connection has to cope with
        // an immediate answer as well as a later one.
        done.Invoke();
    };
    // A missing opener is refused at creation rather than found out during the connect.
    EXPECT_EQ(
        tls->CreateTunneledConnection(&connection, nettest::Loopback(server.port), "localhost", nullptr),
        NET_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(tls->CreateTunneledConnection(&connection, nettest::Loopback(server.port), "localhost", opener),
              NET_OK);
    NetError result = NET_ERR_FAILURE;
    Signal done;
    // Covers the entire chain: TCP connect, opener, then the handshake. The signal comes only
    // after the last of them.
    thread.Run([&] { connection->Connect(&result, Action([&] { done.Set(); })); });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(result, NET_OK);
    EXPECT_TRUE(opened);
    // Outside the Client helper the test has to do this itself: release on the network thread, the
    // connection before its network.
    thread.Run([&] {
        connection.reset();
        tls.reset();
    });

    // A network whose connections have no protocol of their own makes no tunnels.
    std::shared_ptr<NetworkConnection> plain;
    EXPECT_EQ(
        thread.Net().CreateTunneledConnection(&plain, nettest::Loopback(server.port), "localhost", opener),
        NET_ERR_NOT_IMPLEMENTED);
}

// A tunnel that fails fails the connect with its error, and not one byte of TLS goes out.
TEST(TLSNetworkTest, AFailedTunnelFailsTheConnectBeforeAnyTLS) {
    nettest::RawListener proxy;
    std::string received;
    std::thread reader([&] {
        const int fd = proxy.AcceptOne();
        char buffer[4096];
        // Reads until the peer closes, so `received` ends up holding every byte that was sent and
        // not just the first piece.
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
        close(fd);
    });
    NetworkThread thread;
    std::shared_ptr<Network> tls;
    TLSNetwork::Params params;
    params.network = &thread.Net();
    params.caFile = PKI().caFile;
    ASSERT_EQ(TLSNetwork::Create(&tls, params), NET_OK);
    std::shared_ptr<NetworkConnection> connection;
    TunnelOpener refuse = [](const std::shared_ptr<NetworkConnection>&, NetError* result, Action&& done) {
        *result = NET_ERR_ACCESS_DENIED;
        done.Invoke();
    };
    ASSERT_EQ(tls->CreateTunneledConnection(&connection, nettest::Loopback(proxy.port), "localhost", refuse),
              NET_OK);
    // Starts as a success, so the error expected below can only have been written by the connect.
    NetError result = NET_OK;
    Signal done;
    thread.Run([&] { connection->Connect(&result, Action([&] { done.Set(); })); });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(result, NET_ERR_ACCESS_DENIED);
    thread.Run([&] {
        // Closing ends the reader's loop. Without it the join below would wait forever.
        connection->Close();
        connection.reset();
        tls.reset();
    });
    // `received` belongs to the reader until it has ended, so the join has to come before the
    // check.
    reader.join();
    EXPECT_EQ(received, "");
}

TEST(TLSNetworkTest, ShutdownWriteCancelsOnlyTheSends) {
    nettest::RawListener silent;
    NetworkThread thread;
    Client client(thread, PKI().caFile, silent.port);
    char buffer[16];
    Client::Op connect, send1, send2, recv;
    // The peer never answers the handshake, so the connect, both sends and the receive are all
    // still pending when the write side is shut down.
    client.StartConnect(connect);
    client.StartSend(send1, "a", 1);
    client.StartSend(send2, "b", 1);
    client.StartRecv(recv, buffer, sizeof buffer);
    NetError result = NET_ERR_FAILURE;
    thread.Run([&] { result = client.Connection().ShutdownWrite(); });
    EXPECT_EQ(result, NET_OK);
    ASSERT_TRUE(send1.done.Wait());
    ASSERT_TRUE(send2.done.Wait());
    ASSERT_TRUE(connect.done.Wait());
    EXPECT_EQ(send1.result, NET_CANCELED);
    EXPECT_EQ(send2.result, NET_CANCELED);
    // The connect is canceled along with the sends, as a handshake cannot finish once nothing more
    // may be sent.
    EXPECT_EQ(connect.result, NET_CANCELED);
    // A moment for a wrongly canceled receive to complete. A test for something that does not
    // happen has to wait a little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(recv.done.IsSet());
    // The receive still points to `buffer` and `recv`, so it has to be ended and waited for before
    // they go out of scope.
    thread.Run([&] { client.Connection().Close(); });
    ASSERT_TRUE(recv.done.Wait());
    EXPECT_EQ(recv.result, NET_CANCELED);
}

}  // namespace
