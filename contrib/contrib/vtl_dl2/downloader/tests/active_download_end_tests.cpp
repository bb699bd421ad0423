// Active downloads: the end of each fetch (what it costs its host, whether the download goes on), the
// download's own end, retirement, and the actions the downloader posts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "active_download_fakes.h"
#include "server_set_fakes.h"
#include "vtltest/diag_capture.h"

namespace vtl::testing {
namespace {

// Ends fetches and downloads by hand on the fake bench and checks who pays for it: the host
// through penalties and missing records, the download through its result, the core through new
// plans and passes. A download that ends moves from the active to the retired list and stays there
// until its last fetch has ended, because the fetcher may still report on it. The later tests run
// the posted actions, which hold the core weakly and so must cope with its absence, and then the
// fetchers' shutdown chain and creation and release on different threads.
constexpr uint64_t kAll = UINT64_MAX;
// The core's clock counts nanoseconds; penalty ends and record expiries are points on that clock.
constexpr int64_t kSecond = 1'000'000'000;

// The results fall into groups. A canceled or rejected fetch costs nothing and gives its attempt
// back. Host and network failures keep the attempt and have the download planned again. Unexpected
// errors end the download, since another host would not help. FETCH_ERR_TOO_MANY_REQUESTS stands
// between them: it is logged as an internal error, yet the host is not charged and the download
// goes on.
TEST(ActiveDownloadEnd, FetchResultsChargeTheHostOrEndTheDownload) {
    struct Case {
        FetchResult result;
        int64_t penalty;    // seconds from now; 0 for none
        bool missing;       // a whole-resource missing record
        bool endsDownload;  // with DOWNLOAD_ERR_FAILURE
        bool attemptKept;   // the fetch still counts as an attempt
        bool replaced;      // the download is re-planned and the core's pass runs at once
        const char* line;   // an error line, or null
    } cases[] = {
        {FETCH_CANCELED, 0, false, false, false, false, nullptr},
        {FETCH_ERR_REJECTED, 0, false, false, false, false, nullptr},
        {FETCH_ERR_SERVER, 50, false, false, true, true, nullptr},
        {FETCH_ERR_PROTOCOL, 10, false, false, true, true, nullptr},
        {FETCH_ERR_NOT_FOUND, 25, true, false, true, true, nullptr},
        {FETCH_ERR_ACCESS_DENIED, 25, true, false, true, true, nullptr},
        {FETCH_ERR_NETWORK, 5, false, false, true, true, nullptr},
        {FETCH_ERR_NAME, 5, false, false, true, true, nullptr},
        {FETCH_ERR_TOO_MANY_REQUESTS, 0, false, false, true, true,
         "internal error: fetcher failed for download 1"},
        {FETCH_ERR_UNKNOWN_ID, 0, false, true, true, false,
         "internal error: unexpected fetch error for download 1"},
        {FETCH_ERR_INVALID_ARGUMENT, 0, false, true, true, false, "internal error: unexpected fetch error"},
        {FETCH_ERR_FAILURE, 0, false, true, true, false, "internal error: unexpected fetch error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FetchResultToString(c.result));
        ActiveBench bench;
        vtltest::DiagCapture capture;
        auto download = bench.Start(ActiveBench::Request());
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        bench.fetcher->Issue(fetch);
        bench.fetcher->End(fetch, c.result);
        detail::DlHostInfo& host = *bench.hosts[0];
        // A host without a penalty keeps 0 here, not the current time.
        EXPECT_EQ(host.penalty.until, c.penalty ? bench.core->now + c.penalty * kSecond : 0);
        EXPECT_EQ(host.missing.size(), c.missing ? 1u : 0u);
        if (c.missing) {
            // The size kAll marks the whole resource as missing on this host, not just a range.
            // The record expires after 10 seconds, sooner than the 25 second penalty set with it.
            EXPECT_EQ(host.missing.front().size, kAll);
            EXPECT_EQ(host.missing.front().expiry, bench.core->now + 10 * kSecond);
        }
        // A missing resource is re-planned while the failed fetch is still listed, other failures once it
        // is forgotten; a download that ended runs the pass from its retirement.
        using Plans = std::vector<std::pair<uint64_t, size_t>>;
        // Each pair is a download id and the number of fetches listed when it was planned: {1, 1}
        // for a missing resource, {1, 0} for the other failures.
        const Plans plans = !c.replaced ? Plans{} : c.missing ? Plans{{1, 1}} : Plans{{1, 0}};
        EXPECT_EQ(bench.core->updateDownloads, plans);
        // One pass in either case: from the new plan when the download goes on, from its
        // retirement when it ended.
        EXPECT_EQ(bench.core->updates, c.replaced || c.endsDownload ? 1 : 0);
        EXPECT_EQ(bench.sink->Ends(), c.endsDownload ? 1 : 0);
        if (c.endsDownload) {
            EXPECT_EQ(bench.result, DOWNLOAD_ERR_FAILURE);
        }
        EXPECT_EQ(download->m_numAttempts, c.attemptKept ? 1u : 0u);
        // Counts every internal error line, so a second or unwanted message fails the case even if
        // the expected text is there too.
        EXPECT_EQ(capture.Matching("internal error", "Downloader").size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(capture.Matching(c.line, "Downloader").size(), 1u);
        }
        EXPECT_TRUE(download->m_fetch.empty());
        EXPECT_EQ(host.numFetch, 0u);
        EXPECT_EQ(bench.core->fetchCountMismatches, 0);
    }
}

// Traced: the failure at 0 s costs 50 s. The next, at 100 s, comes after that penalty has run out
// but still doubles it to 100 s. The third, at 1100 s, follows a long enough quiet time to start
// again at 50 s. The count therefore outlives the penalty itself.
TEST(ActiveDownloadEnd, PenaltiesDoubleAndRestartAfterTheResetInterval) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    detail::DlHostInfo& host = *bench.hosts[0];
    const struct {
        int64_t advance;  // seconds before the failure
        int64_t penalty;  // seconds
    } steps[] = {{0, 50}, {100, 100}, {1000, 50}};
    for (const auto& step : steps) {
        bench.core->now += step.advance * kSecond;
        bench.fetcher->End(bench.StartFetch(*download, &host), FETCH_ERR_SERVER);
        EXPECT_EQ(host.penalty.until - bench.core->now, step.penalty * kSecond);
    }
}

// FETCH_OK means only that the fetch is over, not that the download is. With 600 of 1000 bytes in,
// the core must run a pass so that another fetch can bring the rest.
TEST(ActiveDownloadEnd, FetchEndingEarlyAsksForTheRest) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, 1000));
    const auto bytes = Pattern(0, 600);
    ASSERT_TRUE(bench.fetcher->Content(fetch, bytes.data(), 0, 600));
    bench.fetcher->End(fetch, FETCH_OK);
    EXPECT_FALSE(download->m_complete);
    EXPECT_EQ(bench.core->updates, 1);
    EXPECT_EQ(bench.sink->Bytes(), bytes);  // the buffered bytes were handed on when the fetch ended
    // A fetch that ended well is not held against the download as an attempt.
    EXPECT_EQ(download->m_numAttempts, 0u);

    const uint64_t rest = bench.StartFetch(*download, bench.hosts[1]);
    // Continues at 600 with 400 bytes of the same total of 1000. Reaching that total completes the
    // download inside the Content call, so no End of this fetch is needed for the last bytes to
    // arrive.
    ASSERT_TRUE(bench.fetcher->Begin(rest, 600, 400, 1000));
    const auto tail = Pattern(600, 400);
    ASSERT_TRUE(bench.fetcher->Content(rest, tail.data(), 600, 400));
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
    EXPECT_EQ(bench.sink->Bytes(), Pattern(0, 1000));
}

// The sink's protocol wants a Begin before End even when the fetch never reported one. The
// download then announces an empty span at the requested offset, and the sink may still refuse it.
TEST(ActiveDownloadEnd, OkWithoutBeginStillBeginsTheSink) {
    for (bool refuse : {false, true}) {
        ActiveBench bench;
        vtltest::DiagCapture capture;
        bench.sink->refuseBegin = refuse;
        auto download = bench.Start(ActiveBench::Request(40));
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        bench.fetcher->End(fetch, FETCH_OK);
        // The sink records a refused Begin as well, so the count is 1 in both rounds.
        ASSERT_EQ(bench.sink->Begins(), 1);
        EXPECT_EQ(bench.sink->FirstInfo().downloadOffset, 40u);
        EXPECT_EQ(bench.sink->FirstInfo().downloadSize, 0u);
        EXPECT_EQ(bench.sink->EndResult(), refuse ? DOWNLOAD_ERR_REJECTED : DOWNLOAD_OK);
        EXPECT_EQ(
            capture.Matching("unexpected call to ActiveDownload::End(1, FETCH_OK)", "Downloader").size(), 1u);
    }
}

TEST(ActiveDownloadEnd, EndedDownloadIsRetiredUntilItsFetchesEnd) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t a = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t b = bench.StartFetch(*download, bench.hosts[1]);
    ASSERT_TRUE(bench.fetcher->Begin(a, 0, kAll, kAll));
    ASSERT_TRUE(bench.fetcher->Begin(b, 0, kAll, kAll));
    download->Fail(DOWNLOAD_CANCELED);
    // The fetcher only notes the cancels; both fetches stay open until the test ends them below,
    // which is what keeps the download retired.
    EXPECT_EQ(bench.fetcher->cancels, (std::vector<uint64_t>{a, b}));
    EXPECT_TRUE(bench.core->active.empty());
    ASSERT_EQ(bench.core->retired.size(), 1u);
    EXPECT_TRUE(download->m_retired);
    bench.fetcher->End(a, FETCH_CANCELED);
    EXPECT_EQ(bench.core->retired.size(), 1u);
    EXPECT_EQ(bench.core->pendingStarts, 0);
    // The last fetch ends with a network error instead of the cancel. That neither changes the
    // result nor gives the sink another End; it releases the retired download, and only now does
    // the core count a pending start and run a pass.
    bench.fetcher->End(b, FETCH_ERR_NETWORK);
    EXPECT_TRUE(bench.core->retired.empty());
    EXPECT_EQ(bench.core->pendingStarts, 1);
    EXPECT_EQ(bench.core->updates, 1);
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_CANCELED);
    EXPECT_EQ(bench.sink->Ends(), 1);
    EXPECT_EQ(bench.completions, 1);
    // The last reference is ours: dropping it frees the download.
    EXPECT_EQ(download->RefCount(), 1);
    download.reset();
    // The container tracks living downloads without keeping them alive, so its size falls to 0
    // with the last reference.
    EXPECT_EQ(bench.container->Size(), 0u);
}

// A download completed by one fetch while another keeps running leaves the active list as soon as any of its
// fetches ends, whatever the result.
TEST(ActiveDownloadEnd, CompleteDownloadLeavesTheActiveListOnAnyFetchEnd) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request(0, 100));
    const uint64_t a = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t b = bench.StartFetch(*download, bench.hosts[1]);
    ASSERT_TRUE(bench.fetcher->Begin(a, 0, kAll, 100));
    ASSERT_TRUE(bench.fetcher->Begin(b, 0, kAll, 100));
    const auto bytes = Pattern(0, 100);
    ASSERT_TRUE(bench.fetcher->Content(a, bytes.data(), 0, 100));
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
    // The data was already complete, so this error cannot spoil the result. It takes the download
    // off the active list and leaves it retired, waiting for fetch b.
    bench.fetcher->End(a, FETCH_ERR_NETWORK);
    EXPECT_TRUE(bench.core->active.empty());
    EXPECT_EQ(bench.fetcher->cancels, (std::vector<uint64_t>{b}));
    bench.fetcher->End(b, FETCH_CANCELED);
    EXPECT_TRUE(bench.core->retired.empty());
}

// The download can outlive both its core and its server set. If either is gone when a fetch ends,
// the fetch is just removed: no penalty, no new plan and no call to the sink.
TEST(ActiveDownloadEnd, OnlyForgetsTheFetchOnceTheCoreOrSetIsGone) {
    for (bool dropCore : {true, false}) {
        ActiveBench bench;
        auto download = bench.Start(ActiveBench::Request());
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        bench.core->active.clear();
        if (dropCore)
            bench.core.reset();
        else
            bench.set.reset();
        bench.fetcher->End(fetch, FETCH_ERR_SERVER);
        EXPECT_TRUE(download->m_fetch.empty());
        EXPECT_EQ(bench.hosts[0]->penalty.count, 0u);
        EXPECT_EQ(bench.sink->Ends(), 0);
        download->Fail(DOWNLOAD_CANCELED);
        // Ending the download needs the core but not the set: without the core the sink gets no
        // End, without the set it gets the usual one.
        EXPECT_EQ(bench.sink->Ends(), dropCore ? 0 : 1);
    }
}

// A refused request has no download behind it, so two posted actions play its part towards the
// sink. Begin comes with an empty span and an open total size, and the result must be written
// before End runs, as a finished download does.
TEST(DownloaderActions, RefusedRequestGivesBeginEndAndCompletionInOrder) {
    qmr::intrusive_ptr<RecordingSink> sink(new RecordingSink);
    std::vector<std::string> log;
    sink->log = &log;
    DownloadResult result = DOWNLOAD_OK;
    sink->resultPointer = &result;
    FakeDispatcher dispatcher;
    Action completion([&log] { log.push_back("completion"); });
    dispatcher.Post(MakeRefusedBeginAction(sink, 7));
    // Must be posted before completion is moved into the dispatcher on the next line, because it
    // is given the same object. The log shows that it does not run the completion itself.
    dispatcher.Post(MakeRefusedEndAction(sink, 7, completion, &result));
    dispatcher.Post(std::move(completion));
    // The local pointer and one reference in each of the two actions. The actions drop theirs once
    // they have run.
    EXPECT_EQ(sink->RefCount(), 3);
    dispatcher.RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"begin", "end", "completion"}));
    EXPECT_EQ(sink->Calls()[0].id, 7u);
    EXPECT_EQ(sink->Calls()[0].info.downloadId, 0u);
    EXPECT_EQ(sink->Calls()[0].info.downloadSize, 0u);
    EXPECT_EQ(sink->Calls()[0].info.totalSize, kAll);
    EXPECT_EQ(sink->Calls()[1].resultSeen, DOWNLOAD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sink->EndResult(), DOWNLOAD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sink->RefCount(), 1);
}

TEST(DownloaderActions, ReachTheCoreOrOnlyReleaseTheirCaptures) {
    for (bool coreAlive : {true, false}) {
        ActiveBench bench;
        auto download = bench.Start(ActiveBench::Request());
        // Drops the reference held by the bench's core, so that the count at the end shows only
        // what the actions and the second core did.
        bench.core->active.clear();
        auto core = std::make_shared<ActiveFakeCore>();
        std::weak_ptr<DownloaderCore> weak = core;
        qmr::intrusive_ptr<ActionFreeList<2>> freeList(new ActionFreeList<2>);
        int completions = 0;
        std::vector<Action> actions;
        actions.push_back(MakeUpdateAction(weak, freeList));
        actions.push_back(MakeStartDownloadAction(weak, download));
        actions.push_back(MakeCancelAction(weak, 42));
        actions.push_back(MakeCancelServerSetAction(weak, "patches"));
        actions.push_back(MakeShutdownAction(weak, Action([&completions] { ++completions; })));
        // The actions hold only weak pointers, so this destroys the core before they run.
        if (!coreAlive) core.reset();
        for (Action& action : actions) action.Invoke();
        // Destroying the actions releases what they captured, whether or not they found a core:
        // the download reference and the free list block.
        actions.clear();
        if (coreAlive) {
            EXPECT_EQ(core->armedTaken, 1);
            EXPECT_EQ(core->updates, 1);
            EXPECT_EQ(core->active.size(), 1u);
            EXPECT_EQ(core->canceledDownloads, (std::vector<uint64_t>{42}));
            EXPECT_EQ(core->canceledSets, (std::vector<std::string>{"patches"}));
            EXPECT_EQ(core->shutdowns, 1);
            // The core keeps the completion given to the shutdown action, and it runs only when
            // invoked here. With the core gone it is dropped without running.
            core->shutdownCompletion.Invoke();
            EXPECT_EQ(completions, 1);
            core->active.clear();
        } else {
            EXPECT_EQ(completions, 0);
        }
        // Only our own reference to the download is left.
        EXPECT_EQ(download->RefCount(), 1);
        EXPECT_EQ(freeList->NumUsed(), 0u);
    }
}

// Each round ends by destroying its action, which returns the block. One block in use in each
// round, not a growing number, shows that the returned block is available again.
TEST(DownloaderActions, UpdateTimerReusesItsFreeListBlock) {
    auto core = std::make_shared<ActiveFakeCore>();
    qmr::intrusive_ptr<ActionFreeList<2>> freeList(new ActionFreeList<2>);
    for (int i = 0; i < 3; ++i) {
        Action update = MakeUpdateAction(core, freeList);
        EXPECT_EQ(freeList->NumUsed(), 1u);
        update.Invoke();
    }
    EXPECT_EQ(core->updates, 3);
    EXPECT_NE(freeList->BlockSize(), 0u);
    EXPECT_EQ(freeList->NumUsed(), 0u);
}

// Each fetcher gets a callback that starts the next one's shutdown, and the last callback runs the
// completion. The fake holds its callback until invoked, which lets the test see that the second
// fetcher is untouched before the first is done.
TEST(DownloaderActions, FetchersShutDownOneAfterAnother) {
    auto first = std::make_shared<DrivenFetcher>();
    auto second = std::make_shared<DrivenFetcher>();
    auto shutdown = std::make_shared<ShutdownFetchers>();
    shutdown->fetchers = {first, second};
    int completions = 0;
    shutdown->completion = Action([&completions] { ++completions; });
    ContinueFetcherShutdown(shutdown);
    EXPECT_EQ(first->shutdownOrder.size(), 1u);
    EXPECT_TRUE(second->shutdownOrder.empty());
    first->pendingShutdown.Invoke();
    EXPECT_EQ(second->shutdownOrder.size(), 1u);
    EXPECT_EQ(completions, 0);
    second->pendingShutdown.Invoke();
    EXPECT_EQ(completions, 1);
}

// Three threads create 50 downloads each while this thread drops the last references, so the
// container's bookkeeping is entered from both sides at once.
TEST(ActiveDownloadConcurrency, CreatedOnAnyThreadRemovedOnAnother) {
    auto core = std::make_shared<ActiveFakeCore>();
    qmr::intrusive_ptr<ActiveDownloadContainer> container(new ActiveDownloadContainer);
    qmr::intrusive_ptr<RecordingSink> sink(new RecordingSink);
    std::mutex handoffMutex;
    std::vector<qmr::intrusive_ptr<ActiveDownload>> handoff;
    std::atomic<int> producersLeft{3};
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto download =
                    container->Create(static_cast<uint64_t>(t * 100 + i), ActiveBench::Request(), sink.get(),
                                      nullptr, Action(), core, std::weak_ptr<StandardDownloadServerSet>());
                std::lock_guard<std::mutex> lock(handoffMutex);
                // Moved, not copied: the producer keeps no reference, which leaves the last
                // release to the other thread.
                handoff.push_back(std::move(download));
            }
            --producersLeft;
        });
    }
    size_t released = 0;
    // No producers left does not mean an empty handoff, so the loop also counts to 150. Each batch
    // is destroyed at the end of its round, after the lock is released.
    while (producersLeft > 0 || released < 150) {
        std::vector<qmr::intrusive_ptr<ActiveDownload>> batch;
        {
            std::lock_guard<std::mutex> lock(handoffMutex);
            batch.swap(handoff);
        }
        released += batch.size();
    }
    for (std::thread& producer : producers) producer.join();
    EXPECT_EQ(container->Size(), 0u);
    // Each download held a reference to the sink; a count of 1 shows that all of them gave it
    // back.
    EXPECT_EQ(sink->RefCount(), 1);
}

}  // namespace
}  // namespace vtl::testing
