// Active downloads: the data path from the fetches' deliveries to the sink's ordered Content calls.
#include <gtest/gtest.h>

#include "active_download_fakes.h"
#include "server_set_fakes.h"
#include "vtl/md5.h"
#include "vtl/util.h"
#include "vtltest/diag_capture.h"

namespace vtl::testing {
namespace {

// Plays deliveries by hand through a bench of fake core, hosts and fetcher, and compares the
// resulting sink calls with the pattern bytes that went in. A fetch is started, begun, fed and
// ended, in that order. Short deliveries gather in a buffer and long ones go straight to the sink,
// so a test must know whether its bytes still wait when it reads the sink. The download's
// position, m_offset, counts buffered bytes too, and a delivery is measured against it: the part
// below it is dropped, and a fetch too far behind is refused. kAll in a Begin leaves a size open.
constexpr uint64_t kAll = UINT64_MAX;

// The limit is 16384 bytes: a delivery of 16383 stays in the buffer until the fetch ends, while
// one of 16384 reaches the sink within the Content call. Longer deliveries are not split, so
// 200000 bytes arrive as one call.
TEST(ActiveDownloadContent, GathersSmallDeliveriesAndPassesLongRunsOn) {
    struct Case {
        uint32_t delivery;
        std::vector<uint32_t> beforeEnd;  // sink calls while the fetch runs
        std::vector<uint32_t> afterEnd;
    } cases[] = {
        {1000, {}, {1000}},        {16383, {}, {16383}},         {16384, {16384}, {16384}},
        {65536, {65536}, {65536}}, {100000, {100000}, {100000}}, {200000, {200000}, {200000}},
    };
    for (const Case& c : cases) {
        ActiveBench bench;
        auto download = bench.Start(ActiveBench::Request());
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        // With both sizes open no byte count can complete the download, so it is the FETCH_OK
        // below that finishes it and brings out what is still buffered.
        ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, kAll));
        const auto bytes = Pattern(0, c.delivery);
        ASSERT_TRUE(bench.fetcher->Content(fetch, bytes.data(), 0, c.delivery));
        EXPECT_EQ(bench.sink->ContentSizes(), c.beforeEnd) << c.delivery;
        bench.fetcher->End(fetch, FETCH_OK);
        EXPECT_EQ(bench.sink->ContentSizes(), c.afterEnd) << c.delivery;
        EXPECT_EQ(bench.sink->Bytes(), bytes);
        EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
        EXPECT_EQ(bench.core->totalBytes, c.delivery);
        EXPECT_TRUE(bench.sink->Violations().empty());
    }
}

// Small deliveries fill the buffer and go on when it is full; a long run after buffered bytes is preceded
// by them and is handed on whole.
TEST(ActiveDownloadContent, BufferedBytesGoBeforeALongRun) {
    // Traced: 10000 bytes wait; the next 10000 give 6384 to fill the buffer to 16384, and 3616
    // stay. The 20000 are long enough to go directly, so the 3616 must leave first to keep the
    // file order. Then 5000 wait, and 11384 of the 15000 fill the buffer again, leaving 3616.
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, kAll));
    const auto bytes = Pattern(0, 60000);
    uint64_t at = 0;
    for (uint32_t size : {10000u, 10000u, 20000u, 5000u, 15000u}) {
        ASSERT_TRUE(bench.fetcher->Content(fetch, bytes.data() + at, at, size));
        at += size;
    }
    EXPECT_EQ(bench.sink->ContentSizes(), (std::vector<uint32_t>{16384, 3616, 20000, 16384}));
    // The end of the fetch flushes the last 3616 bytes, which would otherwise never fill a buffer.
    bench.fetcher->End(fetch, FETCH_OK);
    EXPECT_EQ(bench.sink->ContentSizes(), (std::vector<uint32_t>{16384, 3616, 20000, 16384, 3616}));
    EXPECT_EQ(bench.sink->Bytes(), bytes);
    EXPECT_TRUE(bench.sink->Violations().empty());
}

// Two racing fetches: the leader has delivered 64 KiB + 300 KiB; the other one delivers from behind.
TEST(ActiveDownloadContent, TakesOnlyTheNewBytesOfALaggingFetch) {
    // 372736 bytes, enough for the farthest case to start at 65536 and still lie inside what the
    // leader delivered.
    const uint64_t lead = 65536 + 300 * 1024;
    struct Case {
        uint64_t behind;
        bool accepted;
        bool lagLine;
        uint64_t newBytes;  // bytes the sink gains
    } cases[] = {
        {8 * 1024, true, false, 8192},  // cut to the part beyond the leader
        {16384, true, false, 8192},     // exactly the overlap limit
        {20 * 1024, false, false, 0},   // above the overlap limit: refused silently
        {300 * 1024, false, true, 0},   // beyond the lag limit
    };
    for (const Case& c : cases) {
        ActiveBench bench;
        vtltest::DiagCapture capture;
        auto download = bench.Start(ActiveBench::Request());
        const uint64_t leader = bench.StartFetch(*download, bench.hosts[0]);
        const uint64_t other = bench.StartFetch(*download, bench.hosts[1]);
        ASSERT_TRUE(bench.fetcher->Begin(leader, 0, kAll, kAll));
        ASSERT_TRUE(bench.fetcher->Begin(other, 0, kAll, kAll));
        const auto first = Pattern(0, lead);
        ASSERT_TRUE(bench.fetcher->Content(leader, first.data(), 0, static_cast<uint32_t>(lead)));
        // Each late delivery starts c.behind bytes before the position and ends 8192 after it. In
        // the first case it covers 364544 to 380928, and only the bytes from 372736 on are new.
        const uint64_t from = lead - c.behind;
        const auto late = Pattern(from, c.behind + 8192);
        EXPECT_EQ(bench.fetcher->Content(other, late.data(), from, static_cast<uint32_t>(late.size())),
                  c.accepted)
            << c.behind;
        // Read before the fetch ends: the 8192 new bytes are too few for a direct call, but the
        // position already includes them.
        EXPECT_EQ(download->m_offset, lead + c.newBytes);
        EXPECT_EQ(capture.Matching("fetcher content lag, data rejected", "Downloader").size(),
                  c.lagLine ? 1u : 0u);
        // Ends the fetch with the result that matches the answer Content gave. For an accepted
        // delivery this also flushes the 8192 buffered bytes, which the byte comparison below
        // needs.
        bench.fetcher->End(other, c.accepted ? FETCH_OK : FETCH_ERR_REJECTED);
        EXPECT_EQ(bench.sink->Bytes(), Pattern(0, lead + c.newBytes));
        EXPECT_TRUE(bench.sink->Violations().empty());
    }
}

// A delivery that lies wholly below the position still proves that its host is alive, so it
// refreshes the fetch's timing and statistics although the sink gains nothing.
TEST(ActiveDownloadContent, DeliveryBelowThePositionIsAcceptedAndChangesNothing) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t leader = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t other = bench.StartFetch(*download, bench.hosts[1]);
    ASSERT_TRUE(bench.fetcher->Begin(leader, 0, kAll, kAll));
    ASSERT_TRUE(bench.fetcher->Begin(other, 0, kAll, kAll));
    const auto bytes = Pattern(0, 5000);
    ASSERT_TRUE(bench.fetcher->Content(leader, bytes.data(), 0, 5000));
    // Sets the timeout mark by hand and moves the clock on, so that the checks below can tell a
    // refreshed record from an untouched one.
    download->FindFetch(other)->dataTimeout = true;
    bench.core->now += 1'000'000;
    ASSERT_TRUE(bench.fetcher->Content(other, bytes.data(), 0, 3000));
    // An empty delivery with a null pointer is accepted as well and adds nothing to the counts.
    ASSERT_TRUE(bench.fetcher->Content(other, nullptr, 3000, 0));
    EXPECT_EQ(download->m_offset, 5000u);
    const ActiveFetch* record = download->FindFetch(other);
    EXPECT_FALSE(record->dataTimeout);
    EXPECT_EQ(record->dataTime, bench.core->now);
    // Received bytes are counted per fetch before duplicates are dropped: 3000 here and 5000 for
    // the leader, though the position stays at 5000.
    EXPECT_EQ(record->receivedBytes, 3000u);
    EXPECT_EQ(download->FindFetch(leader)->receivedBytes, 5000u);
    // The leader's buffer was not flushed for bytes that were not taken.
    EXPECT_TRUE(bench.sink->ContentSizes().empty());
    EXPECT_EQ(bench.hosts[1]->stats.bytes, 3000u);
}

// A Content call names one source address, so the buffer may hold bytes of one fetch only. When
// another fetch brings new bytes, the buffered ones go out first under their own source.
TEST(ActiveDownloadContent, BytesOfAnotherFetchFlushTheBufferFirst) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t a = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t b = bench.StartFetch(*download, bench.hosts[1]);
    ASSERT_TRUE(bench.fetcher->Begin(a, 0, kAll, 3000));
    ASSERT_TRUE(bench.fetcher->Begin(b, 0, kAll, 3000));
    const auto bytes = Pattern(0, 3000);
    ASSERT_TRUE(bench.fetcher->Content(a, bytes.data(), 0, 1000));
    // The first 1000 of these bytes are known already. The other 1000 are new, so they push out
    // the 1000 of fetch a and take their place in the buffer.
    ASSERT_TRUE(bench.fetcher->Content(b, bytes.data(), 0, 2000));
    EXPECT_EQ(bench.sink->ContentSizes(), (std::vector<uint32_t>{1000}));
    // Covers 1000 to 3000, of which only the last 1000 are new. They push out those of fetch b
    // and, as they reach the total of 3000, are flushed at once and end the download.
    ASSERT_TRUE(bench.fetcher->Content(a, bytes.data() + 1000, 1000, 2000));
    EXPECT_EQ(bench.sink->ContentSizes(), (std::vector<uint32_t>{1000, 1000, 1000}));
    EXPECT_EQ(bench.sink->Bytes(), bytes);
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
    // Init, Begin, three Content calls and End, which makes End the call at index 5.
    ASSERT_EQ(bench.sink->Calls().size(), 6u);
    EXPECT_EQ(bench.sink->Calls()[5].resultSeen, DOWNLOAD_OK);
}

TEST(ActiveDownloadContent, CutsBytesBeyondTheExpectedSpan) {
    ActiveBench bench;
    vtltest::DiagCapture capture;
    std::vector<std::string> log;
    bench.sink->log = &log;
    auto download = bench.Start(ActiveBench::Request(200, 1000));
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 200, kAll, kAll));
    const auto bytes = Pattern(200, 1500);
    // A second fetch reports a total of 5000. The requested 1000 bytes are the tighter bound and
    // must stay the size.
    ASSERT_TRUE(bench.fetcher->Begin(bench.StartFetch(*download, bench.hosts[1]), 200, kAll, 5000));
    EXPECT_EQ(download->m_size, 1000u);
    // The span ends at 1200 but the delivery reaches 1700, so the last 500 bytes are cut and the
    // mismatch is logged once. The call still succeeds and completes the download.
    ASSERT_TRUE(bench.fetcher->Content(fetch, bytes.data(), 200, 1500));
    EXPECT_EQ(
        capture
            .Matching("Rec-Offset: '200' Rec-Size: '1500' Exp-Offset: '200' Exp-Size: '1000'", "Downloader")
            .size(),
        1u);
    EXPECT_EQ(bench.sink->Bytes(), Pattern(200, 1000));
    // The buffered last bytes go to the sink before the result is written and End runs.
    EXPECT_EQ(log, (std::vector<std::string>{"init", "begin", "content", "end", "completion"}));
    EXPECT_EQ(bench.sink->Calls().back().resultSeen, DOWNLOAD_OK);
    EXPECT_TRUE(bench.sink->Violations().empty());
}

TEST(ActiveDownloadContent, SinkRefusingContentRejectsTheDownload) {
    // The refusal surfaces at different moments: 1000 bytes are only buffered, so the sink is
    // first asked when the fetch ends, while the larger two are offered to it during Content.
    for (uint32_t size : {1000u, 70000u, 200000u}) {
        ActiveBench bench;
        bench.sink->refuseContentAt = 0;
        auto download = bench.Start(ActiveBench::Request());
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        const uint64_t other = bench.StartFetch(*download, bench.hosts[1]);
        ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, kAll));
        const auto bytes = Pattern(0, size);
        const bool accepted = bench.fetcher->Content(fetch, bytes.data(), 0, size);
        bench.fetcher->End(fetch, accepted ? FETCH_OK : FETCH_ERR_REJECTED);
        EXPECT_TRUE(download->m_rejected) << size;
        EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_ERR_REJECTED) << size;
        // Once the download is rejected, a fetch still under way is turned down at its Begin, and
        // its end must not give the sink a second End.
        EXPECT_FALSE(bench.fetcher->Begin(other, 0, kAll, kAll));
        bench.fetcher->End(other, FETCH_ERR_REJECTED);
        EXPECT_EQ(bench.sink->Ends(), 1);
        // The sink records a call even when it refuses it, so one entry means that nothing was
        // offered after the refusal.
        EXPECT_EQ(bench.sink->ContentSizes().size(), 1u);
        EXPECT_TRUE(bench.core->retired.empty());
    }
}

TEST(ActiveDownloadContent, RetryDownloadTakesOneHostAndDigestsItsBytes) {
    ActiveBench bench;
    vtltest::DiagCapture capture;
    auto download = bench.Start(ActiveBench::Request(0, 3, DOWNLOAD_FLAG_RETRY));
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[1]);
    const uint64_t stray = bench.StartFetch(*download, bench.hosts[2]);
    // This Begin settles which host serves the retry. Bytes from another host are refused from
    // here on, so the digest describes a single source.
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, 3));
    // The other host's fetch was canceled, but its bytes may still be under way.
    EXPECT_FALSE(bench.fetcher->Content(stray, "xyz", 0, 3));
    char host[128];
    EXPECT_EQ(capture
                  .Matching((std::string("rejecting retry data from host ") +
                             detail::HostToString(bench.hosts[2], host))
                                .c_str(),
                            "Downloader")
                  .size(),
              1u);
    bench.fetcher->End(stray, FETCH_ERR_REJECTED);
    ASSERT_TRUE(bench.fetcher->Content(fetch, "abc", 0, 3));
    bench.fetcher->End(fetch, FETCH_OK);

    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
    ASSERT_EQ(bench.core->events.size(), 1u);
    const StandardEventAnalyzer::Event& event = bench.core->events[0];
    // The digest of "abc" alone; the stray "xyz" must not have entered it.
    EXPECT_EQ(event.attributes.at(StandardEventAnalyzer::kAttrDigest), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(event.attributes.at(StandardEventAnalyzer::kAttrAddress), "127.0.0.2:8080");
    EXPECT_EQ(event.attributes.at(StandardEventAnalyzer::kAttrResult), "DOWNLOAD_OK");
    EXPECT_EQ(event.path, "files/file.bin");
    EXPECT_EQ(event.size, 3u);
    EXPECT_FALSE(bench.core->eventFallbackServers[0]);
    // The retry host keeps a record of the range it served.
    ASSERT_EQ(bench.hosts[1]->broken.size(), 1u);
    EXPECT_EQ(bench.hosts[1]->broken.front().size, 3u);
    // The record lasts ten seconds on the core's nanosecond clock and covers just the three bytes
    // served.
    EXPECT_EQ(bench.hosts[1]->broken.front().expiry, bench.core->now + 10'000'000'000);
    EXPECT_TRUE(bench.hosts[2]->broken.empty());
}

TEST(ActiveDownloadContent, RefusedOnceTheCoreIsGone) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, kAll));
    // The active list holds a reference to the download. Emptying it leaves the local pointer to
    // keep the download alive after the core is destroyed.
    bench.core->active.clear();
    bench.core.reset();
    EXPECT_FALSE(bench.fetcher->Content(fetch, "abc", 0, 3));
    // Without a core the end only removes the fetch from the download's list; the sink hears
    // nothing.
    bench.fetcher->End(fetch, FETCH_ERR_REJECTED);
    EXPECT_TRUE(download->m_fetch.empty());
    EXPECT_EQ(bench.sink->Ends(), 0);
}

}  // namespace
}  // namespace vtl::testing
