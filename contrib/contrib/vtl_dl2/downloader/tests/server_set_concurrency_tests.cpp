#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server_set_fakes.h"
#include "vtl/download_server_set.h"
#include "vtl/event_analyzer.h"

namespace vtl {
namespace {

// Servers added and limits changed from several threads while a network thread resolves them with the real
// resolver (numeric loopback names need no lookup service) and selects hosts.
TEST(ServerSetConcurrency, AddServerFromManyThreadsWhileTheNetworkThreadResolves) {
    auto dispatcher = std::make_shared<StandardDispatcher>();
    std::shared_ptr<NetworkResolver> resolver;
    ASSERT_EQ(SimpleNetworkResolver::Create(&resolver), NET_OK);
    resolver->SetDispatcher(dispatcher);
    auto owner = std::make_shared<testing::FakeOwner>();
    owner->settings.dispatcher = dispatcher;
    owner->settings.resolver = resolver;
    owner->fetchers["http"] = std::make_shared<testing::FakeFetcher>();
    StandardDownloadServerSet::Params params;
    params.name = "default";
    params.impl = owner;
    auto set = std::make_shared<StandardDownloadServerSet>(params);

    std::thread network([&] {
        while (dispatcher->RunOne()) {
        }
    });
    constexpr int kThreads = 4;
    constexpr int kServers = 8;
    std::atomic<int> completions{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kServers; ++i) {
                // Two threads share each URL, so some calls update an existing server.
                std::string url = "http://127.0.0." + std::to_string(1 + (t / 2) * kServers + i) + ":8080/";
                set->AddServer(testing::ServerInfo(url.c_str()), nullptr, nullptr,
                               Action([&] { completions.fetch_add(1); }));
                set->SetThroughputLimit(1000.0 * (i + 1));
                uint32_t servers, hosts;
                set->CountServers(&servers, &hosts);
                set->GetThroughputState();
            }
        });
    }
    for (auto& caller : callers) caller.join();
    while (!set->IsResolved() || completions.load() < kThreads * kServers) std::this_thread::yield();

    std::atomic<bool> selected{false}, ran{false};
    dispatcher->Post(Action([&] {
        DownloadRequest request;
        request.path = URL("/data");
        detail::DlHostInfo* hosts[4];
        uint32_t count = 0, available = 0;
        int64_t now = SteadyClockNow();
        set->SelectHosts(request, &now, hosts, &count, &available, 4, false, nullptr, 0);
        selected = count == 3 && available == uint32_t(kServers * kThreads / 2);
        ran = true;
    }));
    while (!ran) std::this_thread::yield();
    dispatcher->StopAndWait();
    network.join();
    resolver->StopAndWait();
    EXPECT_TRUE(selected);
    uint32_t servers = 0, hosts = 0;
    set->CountServers(&servers, &hosts);
    EXPECT_EQ(servers, uint32_t(kServers * kThreads / 2));
    EXPECT_EQ(hosts, servers);
}

TEST(ServerSetConcurrency, AnalyzerTakesEventsFromSeveralThreads) {
    StandardEventAnalyzer analyzer(1, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                StandardEventAnalyzer::Event event;
                event.path = "p" + std::to_string(i % 5);
                event.attributes[StandardEventAnalyzer::kAttrAddress] = "10.0.0." + std::to_string(t);
                event.attributes[StandardEventAnalyzer::kAttrDigest] = "d";
                analyzer.OnEvent(event, false);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(analyzer.GetCounters().tier1Failed, 0u);
}

}  // namespace
}  // namespace vtl
