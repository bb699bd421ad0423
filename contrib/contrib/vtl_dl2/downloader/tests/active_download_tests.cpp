// Active downloads: the first half of the fetch protocol (Init, Issue, Begin), the download's one Begin
// towards its sink, the error end of a download, its destruction and its statistics lines.
#include <gtest/gtest.h>

#include <sstream>

#include "active_download_fakes.h"
#include "server_set_fakes.h"
#include "vtltest/diag_capture.h"

namespace vtl::testing {
namespace {

constexpr uint64_t kAll = UINT64_MAX;

TEST(ActiveDownloadBegin, FirstFetchFixesTheSizes) {
    struct Case {
        uint64_t requestOffset, requestSize, total;
        uint64_t expectSize;
    } cases[] = {
        {0, kAll, 1000, 1000},   // whole resource
        {100, kAll, 1000, 900},  // from an offset to the end
        {100, 50, 1000, 50},     // a range inside
        {100, 900, 1000, 900},   // the range ends at the end
        {100, 5000, 1000, 900},  // the range reaches past the end
        {100, 50, kAll, kAll},   // total not told
        {1000, kAll, 1000, 0},   // request offset at the end
    };
    for (const Case& c : cases) {
        ActiveBench bench;
        auto download = bench.Start(ActiveBench::Request(c.requestOffset, c.requestSize));
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        bench.fetcher->Issue(fetch);
        ASSERT_TRUE(bench.fetcher->Begin(fetch, c.requestOffset, kAll, c.total));
        ASSERT_EQ(bench.sink->Begins(), 1);
        EXPECT_EQ(bench.sink->FirstInfo().downloadId, download->m_id);
        EXPECT_EQ(bench.sink->FirstInfo().downloadOffset, c.requestOffset);
        EXPECT_EQ(bench.sink->FirstInfo().downloadSize, c.expectSize)
            << c.requestOffset << " " << c.requestSize;
        EXPECT_EQ(bench.sink->FirstInfo().totalSize, c.total);
        EXPECT_EQ(download->m_size, c.expectSize);
        const ActiveFetch* record = download->FindFetch(fetch);
        EXPECT_TRUE(record->begun);
        EXPECT_EQ(record->issueTime, bench.core->now);
        EXPECT_EQ(bench.hosts[0]->numFetch, 1u);
        EXPECT_EQ(bench.core->fetchCountMismatches, 0);
    }
}

TEST(ActiveDownloadBegin, LaterFetchesAreComparedWithTheFirst) {
    struct Case {
        uint32_t flags;
        uint64_t secondTotal;
        const char* line;  // expected line, null for none
        uint64_t expectTotal;
    } cases[] = {
        {0, 1000, nullptr, 1000},
        {0, 2000, "inconsistent resource size reported for fetch ID", 1000},
        {DOWNLOAD_FLAG_DYNAMIC, 2000, "(dynamic content)", 2000},
    };
    for (const Case& c : cases) {
        ActiveBench bench;
        vtltest::DiagCapture capture;
        auto download = bench.Start(ActiveBench::Request(0, kAll, c.flags));
        const uint64_t first = bench.StartFetch(*download, bench.hosts[0]);
        const uint64_t second = bench.StartFetch(*download, bench.hosts[1]);
        ASSERT_TRUE(bench.fetcher->Begin(first, 0, 1000, 1000));
        ASSERT_TRUE(bench.fetcher->Begin(second, 0, kAll, c.secondTotal));
        EXPECT_EQ(bench.sink->Begins(), 1);
        EXPECT_EQ(download->m_totalSize, c.expectTotal);
        EXPECT_EQ(download->m_size, 1000u);
        const auto warnings = capture.Matching("inconsistent", "Downloader");
        const auto adjust = capture.Matching("adjusting download size", "Downloader");
        if (!c.line) {
            EXPECT_TRUE(warnings.empty() && adjust.empty());
        } else {
            EXPECT_EQ(capture.Matching(c.line, "Downloader").size(), 1u);
        }
    }
}

TEST(ActiveDownloadBegin, LaterTotalSizesTheDownloadFromTheRequestOffset) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request(100, kAll));
    const uint64_t first = bench.StartFetch(*download, bench.hosts[0]);
    ASSERT_TRUE(bench.fetcher->Begin(first, 100, kAll, kAll));
    const auto bytes = Pattern(100, 400);
    ASSERT_TRUE(bench.fetcher->Content(first, bytes.data(), 100, 400));
    bench.fetcher->End(first, FETCH_ERR_NETWORK);

    const uint64_t second = bench.StartFetch(*download, bench.hosts[1]);
    ASSERT_TRUE(bench.fetcher->Begin(second, 500, 700, 1200));
    EXPECT_EQ(download->m_size, 1100u);
    const auto rest = Pattern(500, 700);
    ASSERT_TRUE(bench.fetcher->Content(second, rest.data(), 500, 700));
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
    EXPECT_EQ(bench.sink->Bytes(), Pattern(100, 1100));
    EXPECT_TRUE(bench.sink->Violations().empty());
}

TEST(ActiveDownloadBegin, RefusesFetchesOutsideTheDeliveredRange) {
    ActiveBench bench;
    vtltest::DiagCapture capture;
    auto download = bench.Start(ActiveBench::Request(100, kAll));
    const uint64_t below = bench.StartFetch(*download, bench.hosts[0], 50);
    const uint64_t beyond = bench.StartFetch(*download, bench.hosts[1], 200);
    EXPECT_FALSE(bench.fetcher->Begin(below, 50, kAll, 1000));
    EXPECT_FALSE(bench.fetcher->Begin(beyond, 200, kAll, 1000));
    EXPECT_EQ(capture.Matching("received resource offset 50", "Downloader").size(), 1u);
    EXPECT_EQ(capture.Matching("skipped content", "Downloader").size(), 1u);
    EXPECT_EQ(capture.Matching(" from 127.0.0.", "Downloader").size(), 2u);
    EXPECT_EQ(bench.sink->Begins(), 0);

    // Bytes below the request offset mean the host ignored the range and would answer so again: a failed
    // attempt that costs the host. A fetch beyond is the core's own plan: canceled, no penalty, no attempt.
    bench.fetcher->End(below, FETCH_ERR_REJECTED);
    bench.fetcher->End(beyond, FETCH_ERR_REJECTED);
    EXPECT_EQ(download->m_numAttempts, 1u);
    EXPECT_EQ(bench.hosts[0]->penalty.until, bench.core->now + 10'000'000'000);
    EXPECT_EQ(bench.hosts[1]->penalty.count, 0u);
    EXPECT_FALSE(download->m_complete);
    EXPECT_EQ(bench.sink->Ends(), 0);
}

// An answer is judged against its fetch's own start: a range that starts elsewhere, or a whole body for a
// resumed fetch whose overlap is more than a race may repeat, is a failed attempt charged to its host; a
// small overlap is used, its repeated bytes skipped.
TEST(ActiveDownloadBegin, AnswersAreJudgedAgainstTheFetchsOwnStart) {
    struct Case {
        const char* what;
        uint64_t delivered;  // by a first fetch that then broke off
        uint64_t answerAt;   // where the answer to the fetch from `delivered` starts
        bool used;
    } cases[] = {
        {"206 at the fetch's start", 0, 0, true},
        {"206 ten bytes after the start", 0, 10, false},
        {"206 after a resumed fetch's start", 30000, 30010, false},
        {"200 from 0 after 30000 delivered", 30000, 0, false},
        {"200 from 0 after 10000 delivered", 10000, 0, true},
    };
    constexpr uint64_t kSize = 60000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActiveBench bench;
        auto download = bench.Start(ActiveBench::Request(0, kSize));
        if (c.delivered > 0) {
            const uint64_t first = bench.StartFetch(*download, bench.hosts[1]);
            ASSERT_TRUE(bench.fetcher->Begin(first, 0, kSize, kSize));
            const std::string bytes = Pattern(0, c.delivered);
            ASSERT_TRUE(bench.fetcher->Content(first, bytes.data(), 0, static_cast<uint32_t>(c.delivered)));
            bench.fetcher->End(first, FETCH_ERR_NETWORK);
        }
        const uint32_t attempts = download->m_numAttempts;
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        const bool begun = bench.fetcher->Begin(fetch, c.answerAt, kSize - c.answerAt, kSize);
        EXPECT_EQ(begun, c.used);
        if (c.used) {
            const std::string rest = Pattern(c.answerAt, kSize - c.answerAt);
            EXPECT_TRUE(
                bench.fetcher->Content(fetch, rest.data(), c.answerAt, static_cast<uint32_t>(rest.size())));
            bench.fetcher->End(fetch, FETCH_OK);
            EXPECT_TRUE(download->m_complete);
            EXPECT_EQ(bench.sink->Bytes(), Pattern(0, kSize));
        } else {
            bench.fetcher->End(fetch, FETCH_ERR_REJECTED);
            EXPECT_EQ(download->m_numAttempts, attempts + 1);
            EXPECT_EQ(bench.hosts[0]->penalty.count, 1u);
            EXPECT_FALSE(download->m_complete);
        }
    }
}

TEST(ActiveDownloadBegin, RetryHostCancelsTheFetchesOfOtherHosts) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request(0, kAll, DOWNLOAD_FLAG_RETRY));
    const uint64_t winner = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t sameHost = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t other = bench.StartFetch(*download, bench.hosts[1]);
    const uint64_t third = bench.StartFetch(*download, bench.hosts[2]);
    ASSERT_TRUE(bench.fetcher->Begin(winner, 0, kAll, 1000));
    EXPECT_EQ(download->m_retryHost, bench.hosts[0]);
    EXPECT_EQ(bench.fetcher->cancels, (std::vector<uint64_t>{other, third}));
    EXPECT_FALSE(download->FindFetch(sameHost)->canceled);
    EXPECT_TRUE(download->FindFetch(other)->canceled);
}

TEST(ActiveDownloadBegin, SinkRefusingBeginRejectsTheDownload) {
    ActiveBench bench;
    bench.sink->refuseBegin = true;
    auto download = bench.Start(ActiveBench::Request());
    const uint64_t first = bench.StartFetch(*download, bench.hosts[0]);
    const uint64_t second = bench.StartFetch(*download, bench.hosts[1]);
    EXPECT_FALSE(bench.fetcher->Begin(first, 0, kAll, 1000));
    EXPECT_TRUE(download->m_rejected);
    EXPECT_FALSE(download->m_started);
    EXPECT_FALSE(bench.fetcher->Begin(second, 0, kAll, 1000));
    bench.fetcher->End(first, FETCH_ERR_REJECTED);

    // A second Begin with no sizes, then End(REJECTED), the result written first, then the completion.
    ASSERT_EQ(bench.sink->Begins(), 2);
    const RecordingSink::Call again = bench.sink->Calls()[2];
    EXPECT_EQ(again.kind, 'B');
    EXPECT_EQ(again.info.downloadId, download->m_id);
    EXPECT_EQ(again.info.downloadOffset, 0u);
    EXPECT_EQ(again.info.downloadSize, 0u);
    EXPECT_EQ(again.info.totalSize, kAll);
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(bench.sink->Calls().back().resultSeen, DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(bench.completions, 1);
    // Ended with a fetch left: retired until it ends, which cancels it.
    EXPECT_TRUE(bench.core->active.empty());
    EXPECT_EQ(bench.core->retired.size(), 1u);
    EXPECT_EQ(bench.fetcher->cancels, (std::vector<uint64_t>{second}));
    bench.fetcher->End(second, FETCH_CANCELED);
    EXPECT_TRUE(bench.core->retired.empty());
    EXPECT_EQ(bench.sink->Ends(), 1);
}

TEST(ActiveDownloadBegin, SizeRequestCompletesAtBegin) {
    ActiveBench bench;
    std::vector<std::string> log;
    bench.sink->log = &log;
    auto download = bench.Start(ActiveBench::Request(0, kAll, 0, DOWNLOAD_REQ_SIZE));
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, 0, 4321));
    EXPECT_EQ(log, (std::vector<std::string>{"init", "begin", "end", "completion"}));
    EXPECT_EQ(bench.sink->FirstInfo().totalSize, 4321u);
    EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_OK);
    EXPECT_EQ(bench.result, DOWNLOAD_OK);
    bench.fetcher->End(fetch, FETCH_OK);
    EXPECT_EQ(bench.sink->Ends(), 1);
    EXPECT_EQ(bench.completions, 1);
    EXPECT_TRUE(bench.core->active.empty());
    EXPECT_EQ(bench.hosts[0]->numFetch, 0u);
}

// A server whose total is below what the sink already has, or below the request offset, ends the download
// with an error instead of leaving a wrapped range to fetch.
TEST(ActiveDownloadBegin, TotalBelowTheDeliveredBytesFailsTheDownload) {
    for (bool firstFetch : {true, false}) {
        ActiveBench bench;
        vtltest::DiagCapture capture;
        auto download = bench.Start(ActiveBench::Request(100, kAll));
        uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        if (firstFetch) {
            EXPECT_FALSE(bench.fetcher->Begin(fetch, 100, kAll, 50));
        } else {
            ASSERT_TRUE(bench.fetcher->Begin(fetch, 100, kAll, kAll));
            const auto bytes = Pattern(100, 1000);
            ASSERT_TRUE(bench.fetcher->Content(fetch, bytes.data(), 100, 1000));
            bench.fetcher->End(fetch, FETCH_ERR_NETWORK);
            fetch = bench.StartFetch(*download, bench.hosts[1]);
            EXPECT_FALSE(bench.fetcher->Begin(fetch, 1100, kAll, 800));
        }
        EXPECT_EQ(bench.sink->EndResult(), DOWNLOAD_ERR_FAILURE);
        EXPECT_EQ(bench.result, DOWNLOAD_ERR_FAILURE);
        EXPECT_EQ(capture.Matching("inconsistent resource size", "Downloader").size(), 1u);
        bench.fetcher->End(fetch, FETCH_ERR_REJECTED);
        EXPECT_EQ(bench.sink->Ends(), 1);
        EXPECT_TRUE(bench.sink->Violations().empty());
        EXPECT_TRUE(bench.core->active.empty());
        EXPECT_TRUE(bench.core->retired.empty());
    }
}

// Reports that break the fetch protocol are reported and refused; they never corrupt the host counts.
TEST(ActiveDownloadBegin, ProtocolBreachesAreRefused) {
    ActiveBench bench;
    vtltest::DiagCapture capture;
    auto download = bench.Start(ActiveBench::Request());
    ::testing::internal::CaptureStderr();
    DownloaderFetchRequest hostless;
    download->Init(77, hostless);
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    download->Init(fetch, bench.fetcher->fetches.at(fetch).request);  // the same ID again
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 0, kAll, kAll));
    EXPECT_FALSE(bench.fetcher->Content(fetch, "abc", 10, 3));  // a gap
    const std::string reports = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find("host != nullptr"), std::string::npos);
    EXPECT_NE(reports.find("none_of"), std::string::npos);
    EXPECT_NE(reports.find("offset <= m_offset"), std::string::npos);
    EXPECT_EQ(
        capture
            .Matching("data offset violation by fetcher: current offset=0, content offset=10", "Downloader")
            .size(),
        1u);
    EXPECT_EQ(download->m_fetch.size(), 1u);
    EXPECT_EQ(bench.hosts[0]->numFetch, 1u);
    EXPECT_TRUE(bench.sink->ContentSizes().empty());
}

TEST(ActiveDownloadFail, WithoutBeginGivesOneEmptyBeginThenEndThenCompletion) {
    ActiveBench bench;
    std::vector<std::string> log;
    bench.sink->log = &log;
    auto download = bench.Start(ActiveBench::Request(500, 10));
    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    bench.fetcher->End(fetch, FETCH_ERR_NETWORK);
    download->Fail(DOWNLOAD_ERR_NOT_AVAILABLE);
    download->Fail(DOWNLOAD_CANCELED);  // a second end changes nothing
    EXPECT_EQ(log, (std::vector<std::string>{"init", "begin", "end", "completion"}));
    const RecordingSink::Call begin = bench.sink->Calls()[1];
    EXPECT_EQ(begin.info.downloadId, download->m_id);
    EXPECT_EQ(begin.info.downloadOffset, 0u);
    EXPECT_EQ(begin.info.downloadSize, 0u);
    EXPECT_EQ(begin.info.totalSize, kAll);
    EXPECT_EQ(bench.sink->Calls().back().resultSeen, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(bench.result, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_TRUE(bench.core->active.empty());
}

TEST(ActiveDownloadLifetime, LastReferenceRemovesItFromTheContainer) {
    ActiveBench bench;
    vtltest::DiagCapture capture;
    {
        auto download = bench.Start(ActiveBench::Request());
        const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
        EXPECT_EQ(bench.container->Size(), 1u);
        bench.core->active.clear();
        // The fetcher lets go without an End: the download dies with the fetch still listed.
        bench.fetcher->fetches.at(fetch).sink.Reset();
    }
    EXPECT_EQ(bench.container->Size(), 0u);
    EXPECT_EQ(
        capture.Matching("incomplete fetch operations on destuction of download 1", "Downloader").size(), 1u);
    EXPECT_EQ(capture.Matching("- fetch ID 1 still listed for deleted download 1", "Downloader").size(), 1u);
    // Its references went with it.
    EXPECT_EQ(bench.sink->RefCount(), 1);
}

TEST(ActiveDownloadLifetime, CopiesTheServerSetName) {
    ActiveBench bench;
    std::string name = "patches";
    DownloadRequest request = ActiveBench::Request();
    request.serverSet = name.c_str();
    auto download = bench.Start(std::move(request));
    name.assign("overwritten");
    EXPECT_STREQ(download->GetServerSetName(), "patches");
}

TEST(ActiveDownloadDump, QueuedStartedAndFetchLines) {
    ActiveBench bench;
    auto download = bench.Start(ActiveBench::Request(10, kAll, DOWNLOAD_FLAG_RETRY | DOWNLOAD_FLAG_DYNAMIC));
    std::ostringstream queued;
    download->Dump(queued, bench.core->now);
    EXPECT_EQ(queued.str(),
              "  [1] DOWNLOAD_REQ_GET /files/file.bin, offset 10, size ULONGLONG_MAX, priority 0, flags "
              "retry|dynamic\n");

    const uint64_t fetch = bench.StartFetch(*download, bench.hosts[0]);
    bench.fetcher->Issue(fetch);
    ASSERT_TRUE(bench.fetcher->Begin(fetch, 10, kAll, 100));
    download->FindFetch(fetch)->dataTimeout = true;
    bench.result = DOWNLOAD_OK;
    bench.core->now += 1'500'000'000;
    std::ostringstream started;
    download->Dump(started, bench.core->now);
    char host[128];
    detail::HostToString(bench.hosts[0], host);
    const std::string expected =
        "  [1] DOWNLOAD_REQ_GET /files/file.bin, offset 10, size ULONGLONG_MAX, priority 0, "
        "flags retry|dynamic\n"
        "    running, offset 10, started, retry (127.0.0.1:8080, id " +
        std::to_string(bench.hosts[0]->id) +
        "), 1 fetch attempts\n"
        "    fetch ID 1, host " +
        std::string(host) + ", init 1.500s, data 1.500s, update 1.500s, data timeout\n";
    EXPECT_EQ(started.str(), expected);
}

TEST(DownloadFlagsText, NamesTheSetBits) {
    struct Case {
        uint32_t flags;
        const char* text;
    } cases[] = {{0, "none"},
                 {1, "retry"},
                 {6, "disable-host-racing|dynamic"},
                 {7, "retry|disable-host-racing|dynamic"},
                 {8, ""}};  // no named bit
    for (const Case& c : cases) {
        char text[64];
        const char* written = DownloadFlagsToString(c.flags, text, sizeof text);
        EXPECT_EQ(written, text);
        EXPECT_STREQ(written, c.text);
    }
    char small[6];
    EXPECT_STREQ(DownloadFlagsToString(7, small, sizeof small), "retry");
}

}  // namespace
}  // namespace vtl::testing
