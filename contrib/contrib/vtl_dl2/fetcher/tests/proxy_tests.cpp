// Proxy discovery: the proxy-choice rule, the lookup over a scripted platform, the asynchronous service,
// and a real proxy (tinyproxy) in front of nginx.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "fetcher_test_util.h"
#include "platform/proxy.h"
#include "platformtest/scripted_proxy.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "vtl/proxy_info.h"

using namespace vtl;

namespace {

TEST(ProxyRulesTest, ProxyChoice) {
    struct Case {
        const char* list;
        const char* url;
        const char* proxy;  // null: none chosen
    } cases[] = {
        {"http=p1:80 https=p2:443", "https://h/x", "p2:443"},
        {"http=p1:80 https=p2:443", "http://h/x", "p1:80"},
        {"http=p1:80", "h:81/x", "p1:80"},  // no scheme: http
        {"ftp=p1:21;p3:8080", "https://h/", "p3:8080"},
        {"ftp=p1:21;p3:8080", "http://h/", "p3:8080"},
        {"https://p4:1 http://p5:2", "http://h/", "p5:2"},
        {"socks5://p6:1080", "http://h/", nullptr},
        {"HTTP=p7:80", "http://h/", nullptr},  // schemes compare exactly
        {"https=http://p8:3128", "https://h/", "p8:3128"},
        {"", "http://h/", nullptr},
    };
    for (const Case& c : cases) {
        std::string proxy;
        const bool chosen = ChooseProxy(URL(c.url), c.list, &proxy);
        EXPECT_EQ(chosen, c.proxy != nullptr) << c.list << " for " << c.url;
        if (chosen && c.proxy) {
            EXPECT_EQ(proxy, c.proxy) << c.list << " for " << c.url;
        }
    }
}

using platformtest::ScriptedProxyPlatform;
using platformtest::StaticProxySettings;

TEST(SyncProxyLookupTest, StaticListsAndResolution) {
    ScriptedProxyPlatform platform;
    WindowsSyncProxyInfoService service(platform);
    struct Case {
        platform::ProxySettings settings;
        const char* url;
        FetchResult result;
        int addresses;  // -1: at least one
        uint32_t port;  // of the first address
    } cases[] = {
        {StaticProxySettings("http=127.0.0.1:3128"), "http://origin.test/a", FETCH_OK, 1, 3128},
        {StaticProxySettings("127.0.0.1"), "http://origin.test/a", FETCH_OK, 1,
         80},  // no port: service "http"
        {StaticProxySettings("localhost:8080"), "http://origin.test/a", FETCH_OK, -1, 8080},
        {StaticProxySettings("127.0.0.1:3128", "*.test"), "http://origin.test/a", FETCH_OK, 0, 0},
        {StaticProxySettings("https=127.0.0.1:3128"), "http://origin.test/a", FETCH_OK, 0, 0},  // none chosen
        {StaticProxySettings("http=:3128"), "http://origin.test/a", FETCH_ERR_NAME, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.proxyList + " / " + c.settings.bypassList);
        platform.settings = c.settings;
        ProxyInfo info;
        EXPECT_EQ(service.GetProxyInfo(URL(c.url), &info), c.result);
        EXPECT_EQ(info.url.ToString(), c.url);
        if (c.addresses >= 0) {
            EXPECT_EQ(info.proxies.size(), size_t(c.addresses));
        } else {
            EXPECT_FALSE(info.proxies.empty());
        }
        if (!info.proxies.empty()) {
            EXPECT_EQ(info.proxies.front().port, c.port);
        }
    }
}

TEST(SyncProxyLookupTest, ScriptsDetectionAndCredentials) {
    ScriptedProxyPlatform platform;
    WindowsSyncProxyInfoService service(platform);
    ProxyInfo info;

    // A script that fails, no static list: a direct connection.
    platform.settings.scriptUrl = "http://wpad.test/proxy.pac";
    EXPECT_EQ(service.GetProxyInfo(URL("http://user:pw@origin.test/a"), &info), FETCH_OK);
    EXPECT_TRUE(info.proxies.empty());
    ASSERT_EQ(platform.urls.size(), 1u);
    // The script host asked for a login: no second try, and the URL it saw carries no credentials.
    platform.scriptStatus = platform::ProxyLookupStatus::LOGIN_FAILURE;
    EXPECT_EQ(service.GetProxyInfo(URL("http://user:pw@origin.test/a"), &info), FETCH_OK);
    ASSERT_EQ(platform.urls.size(), 2u);
    for (const std::string& url : platform.urls) EXPECT_EQ(url.find("pw"), std::string::npos) << url;

    // A script that names a proxy wins over the static list.
    platform.scriptStatus = platform::ProxyLookupStatus::NAMED;
    platform.answer.proxyList = "127.0.0.1:9000";
    platform.settings.hasProxyList = true;
    platform.settings.proxyList = "127.0.0.1:9001";
    info = ProxyInfo();
    EXPECT_EQ(service.GetProxyInfo(URL("http://origin.test/a"), &info), FETCH_OK);
    ASSERT_EQ(info.proxies.size(), 1u);
    EXPECT_EQ(info.proxies.front().port, 9000u);

    // Detection that failed once is not tried again.
    platform.settings = platform::ProxySettings();
    platform.settings.autoDetect = true;
    platform.detectStatus = platform::ProxyLookupStatus::AUTODETECTION_FAILED;
    const size_t before = platform.urls.size();
    for (int i = 0; i < 3; ++i) {
        info = ProxyInfo();
        EXPECT_EQ(service.GetProxyInfo(URL("http://origin.test/a"), &info), FETCH_OK);
        EXPECT_TRUE(info.proxies.empty());
    }
    EXPECT_EQ(platform.urls.size(), before + 1);

    // Settings that cannot be read: direct.
    platform.readable = false;
    EXPECT_EQ(service.GetProxyInfo(URL("http://origin.test/a"), &info), FETCH_OK);
}

// A synchronous service that blocks until released and records the threads it ran on.
class GatedSyncService : public SyncProxyInfoService {
public:
    FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) override {
        std::unique_lock lock(mutex);
        threads.push_back(std::this_thread::get_id());
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        info->url = url;
        info->proxies.push_back(MakeInet4Address(127, 0, 0, 1, 3128));
        return FETCH_OK;
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool WaitRunning(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    std::vector<std::thread::id> threads;
};

// One request's storage and where its completion ran.
struct Request {
    ProxyInfo info;
    FetchResult result = FETCH_ERR_UNKNOWN_ID;
    std::atomic<bool> done{false};
    std::thread::id ranOn;
};

struct ProxyServiceFixture {
    fetchtest::FetcherThread thread;
    std::thread::id networkThread;
    std::shared_ptr<GatedSyncService> sync = std::make_shared<GatedSyncService>();
    std::shared_ptr<ProxyInfoService> service;

    ProxyServiceFixture() {
        thread.Run([&] { networkThread = std::this_thread::get_id(); });
        StandardProxyInfoService::Params params;
        params.network = &thread.Net();
        params.syncService = sync;
        EXPECT_EQ(StandardProxyInfoService::Create(&service, params), FETCH_OK);
    }
    void Ask(Request& request, const char* url = "http://origin.test/x") {
        service->GetProxyInfo(URL(url), &request.info, &request.result, Action([&request] {
                                  request.ranOn = std::this_thread::get_id();
                                  request.done = true;
                              }));
    }
    static bool WaitDone(Request& request) {
        for (int i = 0; i < 2000 && !request.done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return request.done;
    }
};

TEST(ProxyServiceConcurrency, LookupsRunOnTheirOwnThreadsAndAnswerOnTheNetworkThread) {
    ProxyServiceFixture f;
    Request first, second;
    f.Ask(first);
    f.Ask(second);
    ASSERT_TRUE(f.sync->WaitRunning(2)) << "the lookups do not run at the same time";
    EXPECT_NE(f.sync->threads[0], f.sync->threads[1]);
    EXPECT_FALSE(first.done);
    f.sync->Open();
    ASSERT_TRUE(f.WaitDone(first));
    ASSERT_TRUE(f.WaitDone(second));
    for (Request* r : {&first, &second}) {
        EXPECT_EQ(r->result, FETCH_OK);
        EXPECT_EQ(r->ranOn, f.networkThread);
        ASSERT_EQ(r->info.proxies.size(), 1u);
    }
}

TEST(ProxyServiceConcurrency, StopAndWaitReturnsAfterTheRunningLookupPosted) {
    ProxyServiceFixture f;
    Request running, late;
    f.Ask(running);
    ASSERT_TRUE(f.sync->WaitRunning(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        f.service->StopAndWait();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped);
    f.sync->Open();
    stopper.join();
    ASSERT_TRUE(f.WaitDone(running));
    EXPECT_EQ(running.result, FETCH_OK);

    // After the stop a request completes with FETCH_CANCELED, through the dispatcher, without a lookup.
    f.thread.Run([&] {
        f.Ask(late);
        EXPECT_FALSE(late.done);
    });
    ASSERT_TRUE(f.WaitDone(late));
    EXPECT_EQ(late.result, FETCH_CANCELED);
    EXPECT_EQ(late.ranOn, f.networkThread);
    EXPECT_EQ(f.sync->running, 1);
}

TEST(ProxyServiceConcurrency, ALookupEndingAfterTheDispatcherStoppedStillLetsTheWaiterGo) {
    std::shared_ptr<Network> network;
    ASSERT_EQ(StandardNetwork::Create(&network, {}), NET_OK);
    auto sync = std::make_shared<GatedSyncService>();
    std::shared_ptr<ProxyInfoService> service;
    StandardProxyInfoService::Params params;
    params.network = network.get();
    params.syncService = sync;
    ASSERT_EQ(StandardProxyInfoService::Create(&service, params), FETCH_OK);
    Request request;
    service->GetProxyInfo(URL("http://origin.test/"), &request.info, &request.result,
                          Action([&request] { request.done = true; }));
    ASSERT_TRUE(sync->WaitRunning(1));
    network->Stop();  // the completion will be refused
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sync->Open();
    });
    service->StopAndWait();
    opener.join();
    EXPECT_FALSE(request.done);
    service.reset();  // nothing left to wait for
}

TEST(ProxyServiceTest, CreationNeedsANetwork) {
    std::shared_ptr<ProxyInfoService> service;
    StandardProxyInfoService::Params params;
    EXPECT_EQ(StandardProxyInfoService::Create(&service, params), FETCH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(service, nullptr);
}

TEST(ProxyPeerTest, EnvironmentProxyCarriesTheRequestToNginx) {
    testkit::NginxPeer nginx;
    testkit::TinyProxy proxy;
    const std::string path = nginx.AddPatternFile("through-proxy.bin", 20000);
    const std::string url = nginx.Url(path);
    fetchtest::FetcherThread thread;
    std::thread::id networkThread;
    thread.Run([&] { networkThread = std::this_thread::get_id(); });

    testkit::ScopedEnv env;
    const std::string proxyText = "http://someone:secret@127.0.0.1:" + std::to_string(proxy.port) + "/";
    env.Set("http_proxy", proxyText.c_str());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.Set(name, nullptr);

    std::shared_ptr<ProxyInfoService> service;
    StandardProxyInfoService::Params params;
    params.network = &thread.Net();
    ASSERT_EQ(StandardProxyInfoService::Create(&service, params), FETCH_OK);
    Request request;
    service->GetProxyInfo(URL(url), &request.info, &request.result, Action([&request] {
                              request.ranOn = std::this_thread::get_id();
                              request.done = true;
                          }));
    ASSERT_TRUE(ProxyServiceFixture::WaitDone(request));
    EXPECT_EQ(request.result, FETCH_OK);
    EXPECT_EQ(request.ranOn, networkThread);
    ASSERT_EQ(request.info.proxies.size(), 1u);
    const NetAddress proxyAddress = request.info.proxies.front();
    EXPECT_EQ(proxyAddress.port, proxy.port);

    // The absolute-form request goes to the proxy, which forwards it to nginx.
    FetchRequest fetch = fetchtest::Get(url);
    fetch.resource.address = proxyAddress;
    fetch.flags = FETCH_FLAG_PROXY;
    fetchtest::Record record = thread.Fetch(fetch);
    EXPECT_EQ(record.end, FETCH_OK);
    EXPECT_TRUE(record.data == testkit::PatternBytes(20000)) << "body through the proxy differs";
    EXPECT_NE(proxy.Log().find("GET " + url), std::string::npos) << proxy.Log();
    EXPECT_EQ(proxy.Log().find("secret"), std::string::npos);
    auto log = nginx.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, path);

    // no_proxy takes the origin out of the proxy's hands.
    env.Set("no_proxy", "localhost,127.0.0.1");
    Request bypassed;
    service->GetProxyInfo(URL(url), &bypassed.info, &bypassed.result,
                          Action([&bypassed] { bypassed.done = true; }));
    ASSERT_TRUE(ProxyServiceFixture::WaitDone(bypassed));
    EXPECT_EQ(bypassed.result, FETCH_OK);
    EXPECT_TRUE(bypassed.info.proxies.empty());
    service->StopAndWait();
}

}  // namespace
