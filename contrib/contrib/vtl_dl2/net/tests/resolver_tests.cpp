// The resolver: lookups on its own thread, results posted to the completion dispatcher, cancellation.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "net_test_util.h"
#include "testkit/testkit.h"
#include "vtl/resolver.h"
#include "vtltest/diag_capture.h"

using namespace vtl;

namespace {

// Runs lookups through the resolver and checks what comes back through the caller's pointers and
// the completion. A Lookup holds the list, the result and a flag that the completion sets. In the
// fixture tests nothing completes by itself: Finish has to run the dispatcher on the test thread,
// so results and flags are read there without locks. The last two tests do without the fixture,
// one polling its own dispatcher after the resolver is released and one letting the network thread
// run the completion. A Lookup must outlive its completion, because the resolver writes into it by
// pointer.
struct Lookup {
    std::list<ResolvedAddress> results;
    // Starts as a code that no test here expects, so a lookup that never writes its result cannot
    // pass for a success or a cancellation.
    NetError result = NET_ERR_PROTOCOL;
    bool ran = false;
};

struct ResolverFixture {
    std::shared_ptr<StandardDispatcher> completions = std::make_shared<StandardDispatcher>();
    std::shared_ptr<NetworkResolver> resolver;
    ResolverFixture() {
        EXPECT_EQ(SimpleNetworkResolver::Create(&resolver), NET_OK);
        resolver->SetDispatcher(completions);
    }
    // The resolver's thread is waited for first, while the dispatcher it posts to is still there.
    // Tests also stop either one themselves, so both stops must bear being repeated.
    ~ResolverFixture() {
        resolver->StopAndWait();
        completions->Stop();
    }
    // `lookup` and `order` are captured by address and must live until the completion has run or
    // the resolver has been stopped and waited for. With `order` given, the completion appends
    // `id`, which records the sequence in which completions ran.
    void Start(Lookup& lookup, const std::string& host, const std::string& service,
               NetAddressFamily family = NET_ADDR_NONE, std::vector<int>* order = nullptr, int id = 0) {
        ResolveRequest request{family, host, service};
        resolver->Resolve(request, &lookup.results, &lookup.result, Action([&lookup, order, id] {
                              lookup.ran = true;
                              if (order) order->push_back(id);
                          }));
    }
    // Runs completions until `lookup` has completed.
    void Finish(Lookup& lookup) {
        // The flag is tested before RunOne, so nothing queued behind this lookup's completion is
        // run. Completions ahead of it do run. A false from RunOne also ends the loop, so callers
        // still have to check the result.
        while (!lookup.ran && completions->RunOne()) {
        }
    }
};

std::string Text(const NetAddress& a) {
    // 64 bytes hold the longest text inet_ntop writes, which is 46 with its terminator for IPv6.
    char text[64];
    inet_ntop(a.family == NET_ADDR_INET6 ? AF_INET6 : AF_INET, a.address, text, sizeof text);
    return text;
}

}  // namespace

TEST(Resolver, LocalhostAnswersWhatTheSystemAnswers) {
    // "ahosts" and its IPv4 lines: "ahostsv4" asks only where an IPv4 address other than loopback is
    // configured (AI_ADDRCONFIG), which a loopback-only network namespace, where the tests run, has not.
    testkit::CommandResult getent = testkit::Run({"getent", "ahosts", "localhost"});
    ASSERT_EQ(getent.status, 0) << getent.output;
    std::vector<std::string> expected;
    std::istringstream lines(getent.output);
    std::string address, type;
    while (lines >> address >> type) {
        std::string rest;
        std::getline(lines, rest);
        if (type == "STREAM" && address.find('.') != std::string::npos) expected.push_back(address);
    }
    ASSERT_FALSE(expected.empty());

    ResolverFixture f;
    Lookup lookup;
    f.Start(lookup, "localhost", "80");
    f.Finish(lookup);
    ASSERT_EQ(lookup.result, NET_OK);
    std::vector<std::string> got;
    for (const ResolvedAddress& r : lookup.results) {
        // The request left the family as NET_ADDR_NONE, and the answer is still expected to hold
        // IPv4 addresses only.
        EXPECT_EQ(r.address.family, NET_ADDR_INET4);
        EXPECT_EQ(r.address.port, 80u);
        got.push_back(Text(r.address));
    }
    // Comparing whole vectors checks the order and any repeats too, not just which addresses are
    // present.
    EXPECT_EQ(got, expected);
}

TEST(Resolver, ScopedNumericAddressKeepsItsInterface) {
    ResolverFixture f;
    Lookup lookup;
    f.Start(lookup, "fe80::1%lo", "443", NET_ADDR_INET6);
    f.Finish(lookup);
    ASSERT_EQ(lookup.result, NET_OK);
    ASSERT_EQ(lookup.results.size(), 1u);
    // The scope must be the index of the interface named after the percent sign, not merely some
    // value other than zero.
    EXPECT_EQ(lookup.results.front().address.scope, if_nametoindex("lo"));
    EXPECT_EQ(lookup.results.front().address.port, 443u);
}

TEST(Resolver, FailedLookupIsLoggedOnceAndReportsFailure) {
    // Declared before the fixture, so it is destroyed after it and captures until the resolver has
    // stopped.
    vtltest::DiagCapture log("Resolver");
    ResolverFixture f;
    Lookup lookup;
    lookup.results.push_back({});  // emptied by the lookup
    // The host resolves and only the service name is unknown, so the failure does not depend on a
    // name server.
    f.Start(lookup, "localhost", "no-such-service-anywhere");
    f.Finish(lookup);
    EXPECT_EQ(lookup.result, NET_ERR_FAILURE);
    EXPECT_TRUE(lookup.results.empty());
    EXPECT_EQ(log.Count("error resolving network address 'localhost': ["), 1);
}

TEST(Resolver, CompletionsArriveInCallOrder) {
    ResolverFixture f;
    std::vector<int> order;
    Lookup a, b, c;
    f.Start(a, "127.0.0.1", "1", NET_ADDR_INET4, &order, 1);
    f.Start(b, "localhost", "2", NET_ADDR_NONE, &order, 2);
    f.Start(c, "127.0.0.2", "3", NET_ADDR_INET4, &order, 3);
    // Only the last lookup is waited for. Had its completion overtaken the others, `order` would
    // be short or out of sequence here.
    f.Finish(c);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b.results.front().address.port, 2u);
}

TEST(ResolverConcurrency, StoppedResolverCancelsAndGoneDispatcherDrops) {
    ResolverFixture f;
    // Stop does not turn away later calls silently: a lookup started afterwards still completes
    // through the dispatcher, with NET_CANCELED and the list left as it was.
    f.resolver->Stop();
    Lookup refused;
    refused.results.push_back({});
    f.Start(refused, "localhost", "80");
    f.Finish(refused);
    EXPECT_EQ(refused.result, NET_CANCELED);
    EXPECT_EQ(refused.results.size(), 1u);  // untouched

    // With the completion dispatcher shut down, a finished lookup's completion never runs.
    ResolverFixture g;
    g.completions->Stop();
    Lookup dropped;
    g.Start(dropped, "127.0.0.1", "80");
    // Once this returns, the resolver's thread can no longer write into `dropped`, so the flag can
    // be read and the local can go out of scope.
    g.resolver->StopAndWait();
    EXPECT_FALSE(dropped.ran);
}

TEST(ResolverConcurrency, DestroyingTheResolverCancelsQueuedLookups) {
    auto completions = std::make_shared<StandardDispatcher>();
    // Sized once and never grown, because the resolver keeps pointers to the elements.
    std::vector<Lookup> lookups(2000);  // enough that some are still queued when the resolver goes
    {
        std::shared_ptr<NetworkResolver> resolver;
        SimpleNetworkResolver::Create(&resolver);
        resolver->SetDispatcher(completions);
        for (Lookup& l : lookups) {
            resolver->Resolve({NET_ADDR_INET4, "127.0.0.1", "80"}, &l.results, &l.result,
                              Action([&l] { l.ran = true; }));
        }
    }
    // A lookup running at that moment holds the resolver, which may then end on its own thread: wait for
    // every completion rather than assume the thread was joined.
    auto ranAll = [&] {
        // The flags are plain bools, which works because the completions that set them run inside
        // Poll on this same thread.
        return std::all_of(lookups.begin(), lookups.end(), [](const Lookup& l) { return l.ran; });
    };
    // A lost completion then fails the checks below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ranAll() && std::chrono::steady_clock::now() < deadline) {
        if (!completions->Poll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const Lookup& l : lookups) {
        EXPECT_TRUE(l.ran);
        // Which lookups finished before the resolver went is a matter of timing, so either outcome
        // is accepted for each of them.
        EXPECT_TRUE(l.result == NET_OK || l.result == NET_CANCELED) << l.result;
    }
    // The last one queued is the least likely to have been reached, so it shows that cancellation
    // really took place.
    EXPECT_EQ(lookups.back().result, NET_CANCELED);
}

TEST(ResolverConcurrency, TheNetworksResolverCompletesOnTheNetworkThread) {
    nettest::NetworkThread thread;
    Lookup lookup;
    nettest::Signal done;
    // Written on the network thread and read on the test thread. It is set before the signal, so
    // it holds the answer once Wait returns.
    std::atomic<bool> onNetworkThread{false};
    thread.Net().GetResolver()->Resolve({NET_ADDR_NONE, "localhost", "80"}, &lookup.results, &lookup.result,
                                        Action([&] {
                                            onNetworkThread = thread.OnNetworkThread();
                                            done.Set();
                                        }));
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(onNetworkThread);
    EXPECT_EQ(lookup.result, NET_OK);
    EXPECT_FALSE(lookup.results.empty());
}
