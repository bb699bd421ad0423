// The TLS filter on its own: its buffer, its states, its failures and their event, and a client and a
// server filter handing records to each other in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "net_test_util.h"
#include "testkit/peers.h"
#include "vtl/tls_filter.h"
#include "vtltest/diag_capture.h"

using namespace vtl;

namespace {

// Drives the TLS filter without sockets, with the tests acting as the transport. They take bytes
// from GetSendData and confirm them with SendComplete, and place bytes in GetRecvData and announce
// them with RecvComplete, while Read and Write carry the plain text. Certificates come from one
// test PKI, made on first use and shared by these tests. Failure counts are global to the process,
// so a test that checks them first calls ReportTLSErrors to clear what earlier tests left.
const testkit::TestPKI& PKI() {
    static testkit::TestPKI pki;
    return pki;
}

// A failed creation is only recorded by EXPECT, so the returned pointer can then be empty.
qmr::intrusive_ptr<NetworkFilter> Client(const std::string& host = "localhost") {
    TLSNetworkFilter::Params params;
    params.hostName = host;
    params.caFile = PKI().caFile;
    qmr::intrusive_ptr<NetworkFilter> filter;
    EXPECT_EQ(TLSNetworkFilter::Create(&filter, std::move(params)), NET_OK);
    return filter;
}

// Unlike a client, a server filter needs a certificate and key, and is given neither a host name
// nor a CA file.
qmr::intrusive_ptr<NetworkFilter> Server() {
    TLSNetworkFilter::Params params;
    params.mode = TLSNetworkFilter::TLS_FILTER_SERVER;
    params.certFile = PKI().localhost.cert;
    params.keyFile = PKI().localhost.key;
    qmr::intrusive_ptr<NetworkFilter> filter;
    EXPECT_EQ(TLSNetworkFilter::Create(&filter, std::move(params)), NET_OK);
    return filter;
}

// Moves what one filter wants to send into the other's receive space; the bytes moved.
size_t Carry(NetworkFilter& from, NetworkFilter& to) {
    size_t moved = 0;
    while (from.GetSendSize() > 0 && to.GetRecvSize() > 0) {
        // Limited by both sides: with 5000 bytes to send and room for 2000, the loop moves 2000
        // and then asks again, as RecvComplete may have made room.
        const uint32_t n = std::min(from.GetSendSize(), to.GetRecvSize());
        std::memcpy(to.GetRecvData(), from.GetSendData(), n);
        // Called only after the copy, since the filter need not keep the bytes once they are
        // reported as sent.
        from.SendComplete(n);
        EXPECT_EQ(to.RecvComplete(n), NET_OK);
        moved += n;
    }
    return moved;
}

std::string ReadAll(NetworkFilter& filter) {
    std::string out;
    char buffer[16384];
    for (;;) {
        // The size goes in as the room and comes back as the bytes read, so it has to be set again
        // on every pass.
        uint32_t n = sizeof buffer;
        EXPECT_EQ(filter.Read(buffer, &n), NET_OK);
        // NET_OK with 0 bytes means that nothing more is decrypted for now. More can follow after
        // the next Carry.
        if (n == 0) return out;
        out.append(buffer, n);
    }
}

TEST(NetworkBufferTest, GrowthKeepsEarlierStorageUntilConsume) {
    NetworkBuffer buffer;
    EXPECT_EQ(buffer.AppendSize(), NetworkBuffer::kInlineSize);
    // One byte more than the inline storage holds forces the move to the heap.
    ASSERT_TRUE(buffer.Reserve(NetworkBuffer::kInlineSize + 1));
    EXPECT_EQ(buffer.Capacity(), NetworkBuffer::kFirstHeapSize);
    std::memset(buffer.AppendData(), 'a', 100);
    buffer.Commit(100);
    const uint8_t* lent = buffer.Data();  // as a send in flight holds it
    // A jump past one and a half times the capacity takes exactly what is needed.
    ASSERT_TRUE(buffer.Reserve(200000 - 100));
    EXPECT_EQ(buffer.Capacity(), 200000u);
    buffer.Commit(200000 - 100);
    ASSERT_TRUE(buffer.Reserve(1));
    // The full buffer needs only one more byte, so the ordinary growth rule applies: 200000 * 3 /
    // 2 + 1024 = 301024.
    EXPECT_EQ(buffer.Capacity(), 200000u * 3 / 2 + 1024);
    // Two growths later the first block is still readable.
    EXPECT_EQ(lent[0], 'a');
    EXPECT_EQ(lent[99], 'a');
    EXPECT_EQ(std::memcmp(buffer.Data(), lent, 100), 0);
    // 150000 of the 200000 bytes go, leaving 50000. `lent` is not read after this, because earlier
    // storage is kept only until Consume.
    buffer.Consume(150000);
    EXPECT_EQ(buffer.Size(), 50000u);
    // In 32 bits 50000 + 4294967295 would wrap to 49999 and seem to fit, so the request has to be
    // refused.
    EXPECT_FALSE(buffer.Reserve(UINT32_MAX));
}

TEST(TLSFilterTest, NewClientSendsItsHelloThenWaits) {
    auto client = Client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->GetState(), NetworkFilter::FILTER_WANT_SEND);
    // A TLS record header alone takes 5 bytes, so a real record has to be longer.
    ASSERT_GT(client->GetSendSize(), 5u);
    EXPECT_EQ(client->GetSendData()[0], 0x16);  // a handshake record
    client->SendComplete(client->GetSendSize());
    EXPECT_EQ(client->GetState(), NetworkFilter::FILTER_WANT_RECV);
    EXPECT_GT(client->GetRecvSize(), 0u);
    char buffer[16];
    uint32_t n = sizeof buffer;
    // Reading during the handshake is not an error; it just yields no bytes.
    EXPECT_EQ(client->Read(buffer, &n), NET_OK);
    EXPECT_EQ(n, 0u);
}

TEST(TLSFilterTest, CreationFailures) {
    qmr::intrusive_ptr<NetworkFilter> filter;
    // The mode is left at its default, a client, and a client without a host name is refused as a
    // bad argument. The other two cases fail while loading files and give NET_ERR_FAILURE.
    TLSNetworkFilter::Params noName;
    EXPECT_EQ(TLSNetworkFilter::Create(&filter, std::move(noName)), NET_ERR_INVALID_ARGUMENT);
    TLSNetworkFilter::Params noRoots;
    noRoots.hostName = "localhost";
    noRoots.caFile = "/nonexistent/ca.pem";
    EXPECT_EQ(TLSNetworkFilter::Create(&filter, std::move(noRoots)), NET_ERR_FAILURE);
    TLSNetworkFilter::Params noKey;
    noKey.mode = TLSNetworkFilter::TLS_FILTER_SERVER;
    EXPECT_EQ(TLSNetworkFilter::Create(&filter, std::move(noKey)), NET_ERR_FAILURE);
    // None of the three failures may leave a filter behind in the caller's pointer.
    EXPECT_FALSE(filter);
}

TEST(TLSFilterTest, GarbageFailsTheHandshakeOnceAndIsReported) {
    // Clears the counts left by earlier tests. It runs before the capture starts, so its own event
    // is not among the lines checked below.
    ReportTLSErrors();
    vtltest::DiagCapture network("Network"), analytic("analytic");
    auto client = Client();
    client->SendComplete(client->GetSendSize());
    // A plain-text answer where a TLS record is due. `sizeof` counts the terminating zero too, so
    // 29 bytes are handed over.
    const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    ASSERT_GE(client->GetRecvSize(), sizeof reply);
    std::memcpy(client->GetRecvData(), reply, sizeof reply);
    EXPECT_EQ(client->RecvComplete(sizeof reply), NET_ERR_PROTOCOL);
    EXPECT_EQ(client->GetState(), NetworkFilter::FILTER_FAILED);
    EXPECT_EQ(client->GetError(), NET_ERR_PROTOCOL);
    char buffer[16];
    uint32_t n = sizeof buffer;
    // The failure is final: Read, Write and even an empty RecvComplete repeat the first error, and
    // none of them logs or counts it again.
    EXPECT_EQ(client->Read(buffer, &n), NET_ERR_PROTOCOL);
    n = sizeof buffer;
    EXPECT_EQ(client->Write(buffer, &n), NET_ERR_PROTOCOL);
    EXPECT_EQ(client->RecvComplete(0), NET_ERR_PROTOCOL);
    EXPECT_EQ(network.Count("S2N TLS negotiation failed: "), 1);

    // The first report carries the failure and resets the counts, so the second must be all zeros,
    // the last error code included.
    ReportTLSErrors();
    ReportTLSErrors();
    auto events = analytic.Lines();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("|summary=tls_errors|libtls=s2n|neg_err=1|rcv_err=0|snd_err=0|last_s2nerr="),
              std::string::npos)
        << events[0];
    EXPECT_EQ(events[0].find("last_s2nerr=0"), std::string::npos) << events[0];
    const std::string zeros = "|summary=tls_errors|libtls=s2n|neg_err=0|rcv_err=0|snd_err=0|last_s2nerr=0";
    // Compares only the tail of the line, as what stands before the summary is not fixed here.
    EXPECT_EQ(events[1].substr(events[1].size() - zeros.size()), zeros) << events[1];
    EXPECT_EQ(events[1].find("level=info|subsystem=vtl_downloader"), 0u) << events[1];
}

// Filters on several network threads count failures while another thread reports: no count is lost.
TEST(TLSFilterConcurrency, FailureCountsFromSeveralThreads) {
    ReportTLSErrors();
    // Makes the certificates before the threads start, so that they spend their time on failures
    // rather than waiting for the PKI.
    PKI();
    std::atomic<uint64_t> reported{0};
    vtltest::DiagCapture analytic("analytic");
    constexpr int kThreads = 3, kFailures = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kFailures; ++i) {
                auto client = Client();
                client->SendComplete(client->GetSendSize());
                // 64 bytes of 'x' are no TLS record, so each pass adds exactly one failed
                // handshake.
                std::memset(client->GetRecvData(), 'x', 64);
                client->RecvComplete(64);
            }
        });
    }
    std::thread reporter([] {
        for (int i = 0; i < 10; ++i) {
            ReportTLSErrors();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::thread& thread : threads) thread.join();
    reporter.join();
    // Collects the failures counted after the reporter's last round. It has to follow both joins,
    // or late ones would be missed.
    ReportTLSErrors();
    for (const std::string& line : analytic.Lines()) {
        const size_t at = line.find("|neg_err=");
        // 9 is the length of "|neg_err=", and stoul stops at the next bar. Failures are spread
        // over several events, so only their sum is fixed.
        if (at != std::string::npos) reported += std::stoul(line.substr(at + 9));
    }
    // 3 threads with 20 failures each make 60. A count lost between reading and resetting would
    // leave the sum short.
    EXPECT_EQ(reported.load(), uint64_t(kThreads) * kFailures);
}

TEST(TLSFilterTest, PairInMemoryCapsPendingRecordsAtOneMebibyte) {
    auto client = Client(), server = Server();
    // The rounds continue while the server still has records to send, even if the client is
    // already idle. The limit of 20 turns a stuck handshake into a failed assertion.
    for (int i = 0; i < 20 && (client->GetState() != NetworkFilter::FILTER_IDLE ||
                               server->GetState() == NetworkFilter::FILTER_WANT_SEND);
         ++i) {
        Carry(*client, *server);
        Carry(*server, *client);
    }
    ASSERT_EQ(client->GetState(), NetworkFilter::FILTER_IDLE);

    std::string data(3 << 20, '\0');
    // 131 is odd, so the low byte takes all 256 values before it repeats. Most lost or misplaced
    // pieces would therefore show in the final comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
    uint32_t accepted = static_cast<uint32_t>(data.size());
    // Write may take only part of the 3 MiB and reports how much through the size. The caller has
    // to offer the rest again.
    ASSERT_EQ(client->Write(data.data(), &accepted), NET_OK);
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, 1u << 20);
    uint32_t more = static_cast<uint32_t>(data.size() - accepted);
    const uint32_t pending = client->GetSendSize();
    // Encryption only adds bytes, so the pending records cannot be smaller than the text accepted.
    EXPECT_GE(pending, accepted);
    if (pending >= (1u << 20)) {
        ASSERT_EQ(client->Write(data.data() + accepted, &more), NET_OK);
        // At the limit Write still succeeds but takes nothing, so a caller has to watch the size
        // and not just the result.
        EXPECT_EQ(more, 0u);
    }

    std::string received;
    size_t sent = accepted;
    while (received.size() < data.size()) {
        Carry(*client, *server);
        received += ReadAll(*server);
        // Each round empties the client's pending records into the server, which makes room for
        // the next Write.
        Carry(*server, *client);  // tickets and the like
        if (sent < data.size()) {
            uint32_t n = static_cast<uint32_t>(data.size() - sent);
            ASSERT_EQ(client->Write(data.data() + sent, &n), NET_OK);
            sent += n;
        } else if (client->GetSendSize() == 0 && received.size() < data.size()) {
            // Everything was written and nothing is pending, yet bytes are missing. Leaving here
            // lets the size check report it instead of looping forever.
            break;
        }
    }
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

}  // namespace
