// The HTTP fetcher over a TLS network against nginx with TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include "../../net/tests/tls_test_util.h"
#include "fetcher_test_util.h"
#include "peers.h"
#include "vtl/tls_network.h"

using namespace vtl;

namespace {

// A plain network on its own thread, a TLS network over it and an HTTPS fetcher over that.
class HTTPSFetcherThread {
public:
    explicit HTTPSFetcherThread(const std::string& caFile) {
        if (StandardNetwork::Create(&m_network, {}) != NET_OK) throw std::runtime_error("no network");
        m_thread = std::thread([this] {
            while (m_network->GetDispatcher()->RunOne()) {
            }
        });
        TLSNetwork::Params tls;
        tls.network = m_network.get();
        tls.caFile = caFile;
        TLSNetwork::Create(&m_tls, tls);
        HTTPFetcher::Params params;
        params.network = m_tls.get();
        Run([&] { HTTPFetcher::Create(&m_fetcher, params); });
    }
    ~HTTPSFetcherThread() {
        Run([&] {
            m_fetcher.reset();
            m_tls.reset();
        });
        m_network->StopAndWait();
        m_thread.join();
    }

    void Run(const std::function<void()>& fn) {
        std::promise<void> done;
        auto future = done.get_future();
        m_network->GetDispatcher()->Post(Action([&] {
            fn();
            done.set_value();
        }));
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("network thread did not run the action");
    }

    fetchtest::Record Fetch(const FetchRequest& request) {
        fetchtest::RecordingSink sink;
        Run([&] {
            m_fetcher->Fetch(request, &sink, sink.result, Action([&sink] { sink.Completed(sink.result); }));
        });
        return sink.Wait();
    }

private:
    std::shared_ptr<Network> m_network;
    std::shared_ptr<Network> m_tls;
    std::shared_ptr<Fetcher> m_fetcher;
    std::thread m_thread;
};

TEST(HTTPSFetchTest, RangesFromNginxOverTLS) {
    tlstest::TestPKI pki;
    tlstest::TLSNginx nginx(pki.localhost);
    const uint64_t size = 300000;
    testkit::WriteFile(nginx.Root() + "/blob.bin", fetchpeers::PatternBytes(size));
    HTTPSFetcherThread fetcher(pki.caFile);
    const std::string url = "https://localhost:" + std::to_string(nginx.port) + "/blob.bin";
    auto request = [&](uint64_t offset, uint64_t length) {
        FetchRequest r = fetchtest::Get(url, offset, length);
        r.resource.address = MakeInet4Address(127, 0, 0, 1, nginx.port);
        return r;
    };

    auto range = fetcher.Fetch(request(1000, 50000));
    EXPECT_EQ(range.end, FETCH_OK);
    EXPECT_EQ(range.begun.offset, 1000u);
    EXPECT_EQ(range.begun.size, 50000u);
    EXPECT_EQ(range.begun.totalSize, size);
    EXPECT_TRUE(range.data == fetchpeers::PatternBytes(50000, 1000)) << "range body differs";

    // The rest on the kept connection.
    auto rest = fetcher.Fetch(request(51000, UINT64_MAX));
    EXPECT_EQ(rest.end, FETCH_OK);
    EXPECT_TRUE(rest.data == fetchpeers::PatternBytes(size - 51000, 51000)) << "second body differs";
}

}  // namespace
