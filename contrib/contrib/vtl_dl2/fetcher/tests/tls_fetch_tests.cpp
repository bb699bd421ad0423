// The HTTP fetcher over a TLS network against nginx with TLS on 127.0.0.1, directly and through tinyproxy.
#include <gtest/gtest.h>

#include "fetcher_test_util.h"
#include "net_test_util.h"
#include "testkit/peers.h"
#include "vtl/tls_network.h"
#include "vtltest/diag_capture.h"

using namespace vtl;

namespace {

// A plain network on its own thread, a TLS network over it and an HTTPS fetcher over that.
class HTTPSFetcherThread {
public:
    explicit HTTPSFetcherThread(const std::string& caFile) {
        TLSNetwork::Params tls;
        tls.network = &m_thread.Net();
        tls.caFile = caFile;
        TLSNetwork::Create(&m_tls, tls);
        HTTPFetcher::Params params;
        params.network = m_tls.get();
        m_thread.Run([&] { HTTPFetcher::Create(&m_fetcher, params); });
    }
    ~HTTPSFetcherThread() {
        m_thread.Run([&] {
            m_fetcher.reset();
            m_tls.reset();
        });
    }

    fetchtest::Record Fetch(const FetchRequest& request) {
        fetchtest::RecordingSink sink;
        fetchtest::StartFetch(m_thread, *m_fetcher, request, sink);
        return sink.Wait();
    }

private:
    nettest::NetworkThread m_thread;
    std::shared_ptr<Network> m_tls;
    std::shared_ptr<Fetcher> m_fetcher;
};

TEST(HTTPSFetchTest, RangesFromNginxOverTLS) {
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    const uint64_t size = 300000;
    testkit::WriteFile(nginx.Root() + "/blob.bin", testkit::PatternBytes(size));
    HTTPSFetcherThread fetcher(pki.caFile);
    const std::string url = "https://localhost:" + std::to_string(nginx.Port()) + "/blob.bin";
    auto request = [&](uint64_t offset, uint64_t length) {
        FetchRequest r = fetchtest::Get(url, offset, length);
        r.resource.address = MakeInet4Address(127, 0, 0, 1, nginx.Port());
        return r;
    };

    auto range = fetcher.Fetch(request(1000, 50000));
    EXPECT_EQ(range.end, FETCH_OK);
    EXPECT_EQ(range.begun.offset, 1000u);
    EXPECT_EQ(range.begun.size, 50000u);
    EXPECT_EQ(range.begun.totalSize, size);
    EXPECT_TRUE(range.data == testkit::PatternBytes(50000, 1000)) << "range body differs";

    // The rest on the kept connection.
    auto rest = fetcher.Fetch(request(51000, UINT64_MAX));
    EXPECT_EQ(rest.end, FETCH_OK);
    EXPECT_TRUE(rest.data == testkit::PatternBytes(size - 51000, 51000)) << "second body differs";
}

// A record carries at most 16 KiB: a fast body is read several records at a time, so that its deliveries
// are as large as what arrived.
TEST(HTTPSFetchTest, FastBodyArrivesInPiecesOfSeveralRecords) {
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    const uint64_t size = 8u << 20;
    testkit::WriteFile(nginx.Root() + "/big.bin", testkit::PatternBytes(size));
    HTTPSFetcherThread fetcher(pki.caFile);
    FetchRequest request =
        fetchtest::Get("https://localhost:" + std::to_string(nginx.Port()) + "/big.bin", 0, UINT64_MAX);
    request.resource.address = MakeInet4Address(127, 0, 0, 1, nginx.Port());
    auto whole = fetcher.Fetch(request);
    EXPECT_EQ(whole.end, FETCH_OK);
    EXPECT_TRUE(whole.contiguous);
    EXPECT_TRUE(whole.data == testkit::PatternBytes(size)) << "body differs";
    EXPECT_GT(whole.largestContent, 16384u);
}

// Through an HTTP proxy an https fetch opens a CONNECT tunnel to the server and runs TLS with the server's
// name through it; its head names only the path, as a direct request's does.
TEST(HTTPSFetchTest, ThroughAProxyTheTLSRunsInAConnectTunnel) {
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    testkit::TinyProxy proxy;
    const std::string path = nginx.AddPatternFile("tunneled.bin", 70000);
    const std::string authority = "localhost:" + std::to_string(nginx.Port());
    vtltest::DiagCapture lines("Downloader");
    HTTPSFetcherThread fetcher(pki.caFile);
    FetchRequest request = fetchtest::Get("https://" + authority + path);
    request.resource.address = MakeInet4Address(127, 0, 0, 1, proxy.port);
    request.flags = FETCH_FLAG_PROXY;

    auto whole = fetcher.Fetch(request);
    std::string seen;
    for (const std::string& line : lines.Lines()) seen += line + "\n";
    EXPECT_EQ(whole.end, FETCH_OK) << seen << proxy.Log();
    EXPECT_TRUE(whole.data == testkit::PatternBytes(70000)) << "body through the tunnel differs";
    EXPECT_NE(proxy.Log().find("CONNECT " + authority), std::string::npos) << proxy.Log();
    auto log = nginx.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, path);
    EXPECT_EQ(log[0].status, 200);
}

// A proxy that answers CONNECT with anything but 2xx fails the fetch: nothing reaches the server, in TLS
// or in plaintext, and the log names the proxy's answer.
TEST(HTTPSFetchTest, AProxyRefusingTheTunnelFailsTheFetch) {
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    testkit::TinyProxy proxy("ConnectPort 1");  // CONNECT to any other port: 403
    const std::string path = nginx.AddPatternFile("refused.bin", 1000);
    vtltest::DiagCapture lines("Downloader");
    HTTPSFetcherThread fetcher(pki.caFile);
    FetchRequest request = fetchtest::Get("https://localhost:" + std::to_string(nginx.Port()) + path);
    request.resource.address = MakeInet4Address(127, 0, 0, 1, proxy.port);
    request.flags = FETCH_FLAG_PROXY;

    auto refused = fetcher.Fetch(request);
    EXPECT_EQ(refused.end, FETCH_ERR_NETWORK);
    EXPECT_TRUE(refused.data.empty());
    EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(nginx.Port())), std::string::npos)
        << proxy.Log();
    EXPECT_TRUE(nginx.AccessLog().empty());
    const auto why = lines.Matching("refused the tunnel to localhost:" + std::to_string(nginx.Port()));
    ASSERT_FALSE(why.empty());
    EXPECT_NE(why[0].find("403"), std::string::npos) << why[0];
}

}  // namespace
