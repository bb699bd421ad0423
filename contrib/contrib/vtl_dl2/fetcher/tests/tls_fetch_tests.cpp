// The HTTP fetcher over a TLS network against nginx with TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include "fetcher_test_util.h"
#include "testkit/peers.h"
#include "vtl/tls_network.h"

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

}  // namespace
