// The fetcher against nginx on 127.0.0.1: whole, range and size requests, error statuses drained on a kept
// connection, keep-alive and pipelining as nginx's $connection_requests shows them.
#include <gtest/gtest.h>

#include "fetcher_test_util.h"
#include "testkit/peers.h"
#include "vtltest/diag_capture.h"

using namespace vtl;
using fetchtest::FetcherThread;
using fetchtest::RecordingSink;
using testkit::NginxPeer;
using testkit::PatternBytes;

namespace {

// The extra location makes nginx answer 503 for /busy. Members are destroyed in reverse order, so
// the fetcher is released before the nginx it talks to.
struct NginxFetch : ::testing::Test {
    NginxPeer nginx{"    location = /busy { return 503; }\n"};
    FetcherThread fetcher;
};

}  // namespace

TEST_F(NginxFetch, WholeRangeAndSizeRequests) {
    const uint64_t size = 300000;  // several 64 KiB receives
    const std::string path = nginx.AddPatternFile("blob.bin", size);

    auto whole = fetcher.Fetch(fetchtest::Get(nginx.Url(path)));
    EXPECT_EQ(whole.end, FETCH_OK);
    EXPECT_EQ(whole.completionResult, FETCH_OK);
    EXPECT_EQ(whole.begun.offset, 0u);
    EXPECT_EQ(whole.begun.size, size);
    EXPECT_EQ(whole.begun.totalSize, size);
    EXPECT_TRUE(whole.data == PatternBytes(size)) << "whole body differs";
    // The sink notes a run of deliveries as one "content", so this list holds however many
    // receives the body takes.
    EXPECT_EQ(whole.events, (std::vector<std::string>{"init", "issue", "begin", "content", "end"}));
    ASSERT_EQ(whole.issued.size(), 1u);
    EXPECT_EQ(whole.issued[0].address.port, nginx.Port());

    auto range = fetcher.Fetch(fetchtest::Get(nginx.Url(path), 1000, 5000));
    EXPECT_EQ(range.end, FETCH_OK);
    // Content offsets count from the start of the resource, not of the response body, so a range
    // from 1000 delivers its first byte at 1000.
    EXPECT_EQ(range.firstContentOffset, 1000u);
    EXPECT_TRUE(range.contiguous);
    EXPECT_EQ(range.begun.offset, 1000u);
    EXPECT_EQ(range.begun.size, 5000u);
    EXPECT_EQ(range.begun.totalSize, size);
    // PatternBytes takes the size first and then the offset, the reverse of Get.
    EXPECT_TRUE(range.data == PatternBytes(5000, 1000)) << "range body differs";

    auto head = fetcher.Fetch(fetchtest::Head(nginx.Url(path)));
    EXPECT_EQ(head.end, FETCH_OK);
    // The size comes through Begin alone, since the answer to a HEAD has no body.
    EXPECT_EQ(head.begun.size, size);
    EXPECT_TRUE(head.data.empty());

    // All three went over one kept-alive connection.
    auto log = nginx.AccessLog(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[2].method, "HEAD");
    EXPECT_EQ(log[2].connection, log[0].connection);
    // The count includes the request being logged, so 3 means that nothing else used this
    // connection.
    EXPECT_EQ(log[2].connectionRequests, 3u);
}

TEST_F(NginxFetch, ErrorStatusesAreDrainedAndReported) {
    const std::string path = nginx.AddPatternFile("after.bin", 10);
    vtltest::DiagCapture events("analytic");

    auto missing = fetcher.Fetch(fetchtest::Get(nginx.Url("/missing.bin")));
    EXPECT_EQ(missing.end, FETCH_ERR_NOT_FOUND);
    EXPECT_EQ(missing.completionResult, FETCH_ERR_NOT_FOUND);
    // There is no "begin" or "content" here: the sink learns of an error status only through End,
    // and the error page never reaches it.
    EXPECT_EQ(missing.events, (std::vector<std::string>{"init", "issue", "end"}));
    // Matched before the 503 fetch below, so the single line expected is that of the 404.
    auto truncated = events.Matching("|error=truncated");
    ASSERT_EQ(truncated.size(), 1u);
    // The path field has no leading slash, unlike the target that was requested.
    const std::string fields = "|error=truncated|status=404|addr=127.0.0.1:" + std::to_string(nginx.Port()) +
                               "|host=127.0.0.1|path=missing.bin";
    EXPECT_NE(truncated[0].find(fields), std::string::npos) << truncated[0];
    EXPECT_NE(truncated[0].find("|source="), std::string::npos) << truncated[0];

    auto busy = fetcher.Fetch(fetchtest::Get(nginx.Url("/busy")));
    EXPECT_EQ(busy.end, FETCH_ERR_SERVER);

    // The drained error bodies left the connection usable.
    auto after = fetcher.Fetch(fetchtest::Get(nginx.Url(path)));
    EXPECT_EQ(after.end, FETCH_OK);
    EXPECT_EQ(after.data, PatternBytes(10));
    auto log = nginx.AccessLog(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 404);
    EXPECT_EQ(log[1].status, 503);
    // An error body left unread would have forced a new connection or been taken for the start of
    // the next answer.
    EXPECT_EQ(log[2].connection, log[0].connection);
    EXPECT_EQ(log[2].connectionRequests, 3u);
}

TEST_F(NginxFetch, SmallRequestsArePipelinedOnOneConnection) {
    const std::string path = nginx.AddPatternFile("small.bin", 1000);
    // Declared before the sinks because they keep a pointer to it. Each sink locks only its own
    // mutex, so the log relies on both being called on the same thread.
    std::vector<std::string> order;  // written on the network thread, read after both ended
    RecordingSink first(&order, "1:"), second(&order, "2:");
    // Both fetches start within one Run, which keeps the network thread from handling the first
    // response in between.
    fetcher.Run([&] {
        for (auto [sink, offset] : {std::pair{&first, 0}, std::pair{&second, 500}}) {
            // With the address given, neither request waits for a name resolution, so both are queued on
            // the host before its connection is up.
            FetchRequest request = fetchtest::Get(nginx.Url(path), offset, 100);
            request.resource.address = MakeInet4Address(127, 0, 0, 1, nginx.Port());
            // The pointer is copied into the action because the loop's binding is gone when the
            // completion runs.
            fetcher.Fetcher().Fetch(request, sink, sink->result,
                                    Action([sink = sink] { sink->Completed(sink->result); }));
        }
    });
    auto a = first.Wait();
    auto b = second.Wait();
    EXPECT_EQ(a.data, PatternBytes(100, 0));
    EXPECT_EQ(b.data, PatternBytes(100, 500));
    // The second head went out before the first response was read.
    fetcher.Run([] {});
    auto issue2 = std::find(order.begin(), order.end(), "2:issue");
    auto begin1 = std::find(order.begin(), order.end(), "1:begin");
    // If "2:issue" is absent, find gives the end position, which is never less than another
    // position, so the check fails as it should.
    EXPECT_LT(issue2 - order.begin(), begin1 - order.begin());

    auto log = nginx.AccessLog(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[0].connectionRequests, 1u);
    // Counts 1 and 2 on the same connection show that the second request neither opened a
    // connection nor was repeated.
    EXPECT_EQ(log[1].connectionRequests, 2u);
}

TEST_F(NginxFetch, ExplicitPortWinsOverTheSchemeDefault) {
    // An https URL with the port of a plain server: the port given is the one connected to.
    const std::string path = nginx.AddPatternFile("port.bin", 64);
    // The server on this port speaks plain HTTP, so the fetch can succeed only if the https scheme
    // does not start a TLS handshake.
    auto record = fetcher.Fetch(fetchtest::Get("https://127.0.0.1:" + std::to_string(nginx.Port()) + path));
    EXPECT_EQ(record.end, FETCH_OK);
    EXPECT_EQ(record.data, PatternBytes(64));
}

TEST_F(NginxFetch, NoCacheQueryIsBuiltFromTheUnchangedURL) {
    const std::string path = nginx.AddPatternFile("nc.bin", 100);
    FetchRequest request = fetchtest::Get(nginx.Url(path) + "?a=1", 5, 10);
    request.flags = FETCH_FLAG_NO_CACHE;
    // The same request is sent twice: were offset and size appended to a URL that is kept, the
    // second target would carry them twice.
    for (int i = 0; i < 2; ++i) {
        auto record = fetcher.Fetch(request);
        EXPECT_EQ(record.end, FETCH_OK);
        EXPECT_EQ(record.data, PatternBytes(10, 5));
    }
    auto log = nginx.AccessLog(2);
    ASSERT_EQ(log.size(), 2u);
    // The URL already has a query, so the added fields are joined with "&". Offset 5 and size 10
    // appear as given, while the body checked above is still the ten bytes from 5.
    for (const auto& entry : log) EXPECT_EQ(entry.target, path + "?a=1&offset=5&size=10");
}

TEST_F(NginxFetch, QueuedNameResolutionsGoOnAfterTheRunningOneIsCanceled) {
    const std::string path = nginx.AddPatternFile("named.bin", 50);
    const std::string url = "http://localhost:" + std::to_string(nginx.Port()) + path;
    // The three sinks outlive the fetches, since each sink's destructor waits for the fetcher to
    // let go of it; the actions can therefore hold references to the array elements.
    RecordingSink sinks[3];
    fetcher.Run([&] {
        uint64_t first = 0;
        for (RecordingSink& sink : sinks) {
            uint64_t id = fetcher.Fetcher().Fetch(fetchtest::Get(url), &sink, sink.result,
                                                  Action([&sink] { sink.Completed(sink.result); }));
            // Zero stands for no ID yet, so only the ID of the first fetch is kept for the cancel.
            if (!first) first = id;
        }
        // Runs after the three fetches were queued, while the first one's name is being resolved.
        fetcher.Fetcher().Cancel(first);
    });
    EXPECT_EQ(sinks[0].Wait().end, FETCH_CANCELED);
    // If a canceled resolution did not start the next one in the queue, these waits would run into
    // their timeout.
    for (int i = 1; i < 3; ++i) {
        auto record = sinks[i].Wait();
        EXPECT_EQ(record.end, FETCH_OK);
        EXPECT_EQ(record.data, PatternBytes(50));
    }
}

TEST(NginxFetchWithoutKeepAlive, EveryRequestHasAConnectionOfItsOwn) {
    NginxPeer nginx;
    const std::string path = nginx.AddPatternFile("once.bin", 100);
    HTTPFetcher::Params params;
    // Only this switch differs from the fixture's setup; FetcherThread fills in the network
    // itself.
    params.keepAlive = false;
    FetcherThread fetcher(params);
    RecordingSink first, second;
    // Both requests are queued together, the situation in which the fixture's fetcher pipelines,
    // so separate connections here come from the switch.
    fetcher.Run([&] {
        for (RecordingSink* sink : {&first, &second})
            fetcher.Fetcher().Fetch(fetchtest::Get(nginx.Url(path), 0, 10), sink, sink->result,
                                    Action([sink] { sink->Completed(sink->result); }));
    });
    EXPECT_EQ(first.Wait().data, PatternBytes(10));
    EXPECT_EQ(second.Wait().data, PatternBytes(10));
    auto log = nginx.AccessLog(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].connection, log[1].connection);
    EXPECT_EQ(log[1].connectionRequests, 1u);
}
