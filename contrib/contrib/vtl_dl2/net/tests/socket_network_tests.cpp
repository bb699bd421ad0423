// The socket gateway: error codes of the system calls, and addresses in and out of the system's form.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>

#include "net_test_util.h"
#include "testkit/testkit.h"
#include "vtl/socket_network.h"
#include "vtltest/diag_capture.h"

using namespace vtl;

// Checks the thin layer over the system's sockets: converting addresses to sockaddr and back,
// naming and formatting codes, and mapping errno values to NET_ codes. The socket tests use real
// descriptors on loopback and work with the raw peers of the test helpers, so the kernel itself
// produces each refusal, reset and end of stream. Captured log lines are checked beside the codes,
// because ordinary non-blocking outcomes must stay silent while a failed bind leaves a line.
// Descriptors are plain integers that the tests close themselves.
TEST(NetAddress, ConvertsToTheSystemFormAndBack) {
    NetAddress v4 = MakeInet4Address(192, 0, 2, 7, 8080);
    NetAddress v6;
    v6.family = NET_ADDR_INET6;
    // Sixteen different bytes, 0xf0 to 0xff, so a shifted, swapped or cut-off copy would show in
    // the comparison.
    for (int i = 0; i < 16; ++i) v6.address[i] = static_cast<uint8_t>(0xf0 + i);
    v6.port = 443;
    v6.scope = 5;
    struct Case {
        NetAddress address;
        size_t length;
    } cases[] = {{v4, sizeof(sockaddr_in)}, {v6, sizeof(sockaddr_in6)}};
    for (const Case& c : cases) {
        sockaddr_storage storage;
        ASSERT_EQ(NetAddressToSockaddr(c.address, &storage), c.length);
        NetAddress back;
        ASSERT_TRUE(SockaddrToNetAddressChecked(reinterpret_cast<sockaddr*>(&storage), c.length, &back));
        EXPECT_EQ(back.family, c.address.family);
        // Only the first 4 bytes carry an IPv4 address, so the rest of the array is not compared.
        EXPECT_EQ(0, memcmp(back.address, c.address.address, c.address.family == NET_ADDR_INET4 ? 4 : 16));
        EXPECT_EQ(back.port, c.address.port);
        EXPECT_EQ(back.scope, c.address.scope);
        // Too short for its family: refused without converting.
        EXPECT_FALSE(SockaddrToNetAddressChecked(reinterpret_cast<sockaddr*>(&storage), c.length - 1, &back));
    }
    // The system sees the scope as the interface index it is.
    sockaddr_storage storage;
    NetAddressToSockaddr(v6, &storage);
    EXPECT_EQ(reinterpret_cast<sockaddr_in6&>(storage).sin6_scope_id, 5u);
    // The port lies at the same offset in sockaddr_in and sockaddr_in6, so the IPv4 view reads the
    // IPv6 port. It is stored in network byte order, hence ntohs.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port), 443);
}

TEST(NetAddress, NamesOfCodesAndFamilies) {
    EXPECT_STREQ(NetErrorToString(NET_OK), "NET_OK");
    EXPECT_STREQ(NetErrorToString(NET_ERR_CONNECTION_RESET), "NET_ERR_CONNECTION_RESET");
    EXPECT_STREQ(NetErrorToString(NET_ERR_NOT_FOUND), "NET_ERR_NOT_FOUND");
    // Codes on either side of the named ones, 18 and -1, must give the fallback text rather than
    // index outside a table.
    EXPECT_STREQ(NetErrorToString(18), "NET_ERR_<unknown>");
    EXPECT_STREQ(NetErrorToString(-1), "NET_ERR_<unknown>");
    EXPECT_STREQ(NetAddressFamilyToString(NET_ADDR_INET6), "NET_ADDR_INET6");
    EXPECT_STREQ(NetAddressFamilyToString(3), "NET_ADD_<unknown>");
    // The system's own message comes first, 18 characters here, and the errno number follows in
    // brackets. ECONNREFUSED is 111 on Linux.
    EXPECT_EQ(FormatSocketError(ECONNREFUSED).substr(0, 18), "Connection refused");
    EXPECT_NE(FormatSocketError(ECONNREFUSED).find(" [111]"), std::string::npos);
}

TEST(SocketNetwork, ArgumentChecksAndPlainErrors) {
    vtltest::DiagCapture log("Downloader");
    StandardSocketNetwork sockets;
    int32_t s = 123;
    EXPECT_EQ(sockets.Socket(&s, NET_ADDR_NONE), NET_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(sockets.Socket(&s, NET_ADDR_INET4), NET_OK);
    // 0, 1 and 2 are the system's values for read, write and both, so 3 is the first one out of
    // range. The next line uses a valid value on a socket that was never connected.
    EXPECT_EQ(sockets.Shutdown(s, 3), NET_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sockets.Shutdown(s, 2), NET_ERR_NOT_CONNECTED);
    // Left as constructed, with no address filled in. Both Connect and Bind must refuse it as a
    // bad argument.
    NetAddress none;
    EXPECT_EQ(sockets.Connect(s, &none, nullptr), NET_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sockets.Bind(s, &none), NET_ERR_INVALID_ARGUMENT);
    // A port in use.
    nettest::RawListener taken;
    NetAddress busy = nettest::Loopback(taken.port);
    // An occupied port comes back as NET_ERR_INSUFFICIENT_CAPACITY, which callers must know to
    // recognise it. The listener has to stay alive until here to keep the port taken.
    EXPECT_EQ(sockets.Bind(s, &busy), NET_ERR_INSUFFICIENT_CAPACITY);
    EXPECT_EQ(log.Count("error binding socket descriptor"), 1);
    EXPECT_EQ(sockets.Close(s), NET_OK);
    // Nothing opens a descriptor between the two closes, so the number is still unused and the
    // second close has to fail. With another thread opening files it could name someone else's
    // descriptor.
    EXPECT_EQ(sockets.Close(s), NET_ERR_INVALID_ARGUMENT);
}

// Would-block and in-progress are normal outcomes without a line; the peer's end shows in the codes; a send
// to a reset peer is an error code and never a SIGPIPE (the default action would end this test program).
TEST(SocketNetwork, NonBlockingOutcomesAndPeerEnds) {
    // Puts back the default action in case something earlier in the process ignored the signal,
    // which would hide a send that raises it.
    signal(SIGPIPE, SIG_DFL);
    vtltest::DiagCapture log("Downloader");
    StandardSocketNetwork sockets;

    int32_t refused = -1;
    ASSERT_EQ(sockets.Socket(&refused, NET_ADDR_INET4), NET_OK);
    ASSERT_EQ(sockets.SetBlocking(refused, false), NET_OK);
    NetAddress nobody = nettest::Loopback(testkit::FreePort());
    NetError connect = sockets.Connect(refused, &nobody, "nobody");
    // A loopback refusal may arrive within the connect call or only afterwards, so both answers
    // are accepted. The pending error is looked up only in the second case.
    ASSERT_TRUE(connect == NET_ERR_IN_PROGRESS || connect == NET_ERR_CONNECTION_REFUSED) << connect;
    if (connect == NET_ERR_IN_PROGRESS) {
        // A non-blocking connect that has ended, well or badly, makes the socket writable. The
        // outcome then has to be fetched with GetSocketError.
        pollfd p{refused, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(sockets.GetSocketError(refused), NET_ERR_CONNECTION_REFUSED);
        EXPECT_EQ(log.Lines().size(), 0u);
    }
    sockets.Close(refused);

    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        nettest::RawListener listener;
        int32_t listening = -1;
        ASSERT_EQ(sockets.Socket(&listening, NET_ADDR_INET4), NET_OK);
        // Port 0 lets the system choose a free port, which GetSocketAddress reads back below.
        NetAddress any = nettest::Loopback(0);
        ASSERT_EQ(sockets.Bind(listening, &any), NET_OK);
        ASSERT_EQ(sockets.Listen(listening), NET_OK);
        ASSERT_EQ(sockets.SetBlocking(listening, false), NET_OK);
        NetAddress local;
        ASSERT_EQ(sockets.GetSocketAddress(listening, &local), NET_OK);
        ASSERT_NE(local.port, 0u);
        int32_t accepted = -1;
        NetAddress peerAddress;
        // No client exists yet. The listener had to be made non-blocking first, or this call would
        // wait forever.
        EXPECT_EQ(sockets.Accept(listening, &accepted, &peerAddress), NET_ERR_WOULD_BLOCK);

        int client = nettest::RawConnect(static_cast<uint16_t>(local.port));
        ASSERT_GE(client, 0);
        pollfd p{listening, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(sockets.Accept(listening, &accepted, &peerAddress), NET_OK);
        EXPECT_EQ(peerAddress.family, NET_ADDR_INET4);
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
        // set here before the Recv that finds no data.
        ASSERT_EQ(sockets.SetBlocking(accepted, false), NET_OK);
        char buffer[16];
        uint32_t size = sizeof buffer;
        EXPECT_EQ(sockets.Recv(accepted, buffer, &size), NET_ERR_WOULD_BLOCK);
        // The size stays as passed in. A 0 would read as the end of the stream, which is what the
        // orderly close below reports.
        EXPECT_EQ(size, sizeof buffer);
        EXPECT_EQ(log.Lines().size(), 0u);

        if (reset) {
            nettest::ResetClose(client);
        } else {
            close(client);
        }
        // An orderly close and a reset both wake the poll, so it takes the Recv to tell them
        // apart.
        pollfd r{accepted, POLLIN, 0};
        ASSERT_EQ(poll(&r, 1, 5000), 1);
        size = sizeof buffer;
        // After an orderly close the end is a success with 0 bytes. After a reset it is an error.
        EXPECT_EQ(sockets.Recv(accepted, buffer, &size), reset ? NET_ERR_CONNECTION_RESET : NET_OK);
        if (!reset) {
            EXPECT_EQ(size, 0u);
        }
        if (reset) {
            uint32_t sendSize = 4;
            // The Recv above has already collected the reset, so the system now answers the write
            // with EPIPE, the case that normally raises SIGPIPE. It must map to the same code as
            // the reset.
            EXPECT_EQ(sockets.Send(accepted, "data", &sendSize), NET_ERR_CONNECTION_RESET);
        }
        sockets.Close(accepted);
        sockets.Close(listening);
    }
}
