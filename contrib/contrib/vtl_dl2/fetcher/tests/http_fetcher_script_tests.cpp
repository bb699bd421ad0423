// The fetcher against the python3 peer: chunked bodies cut at chosen points, refused codings, lower-case
// fields, HTTP/1.0 keep-alive, redirects (followed, looping, changing scheme), endless heads, a silent
// server, cancellation, shutdown, refused connects, rejecting sinks and the statistics file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "fetcher_test_util.h"
#include "script_peer.h"
#include "testkit/peers.h"

using namespace vtl;
using fetchpeers::ScriptPeer;
using fetchtest::FetcherThread;
using fetchtest::RecordingSink;
using testkit::NginxPeer;
using testkit::PatternBytes;

namespace {

// A URL as a query value.
std::string Escaped(const std::string& text) {
    std::string out;
    // The character is unsigned because isalnum is undefined for negative values, which a plain
    // char can hold.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the terminating zero; a colon, for example, becomes
            // "%3A". Escaping "&" and "?" too keeps a nested URL from being split into fields of
            // the outer query.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The fetcher is declared last and so destroyed first, while the peer is still there.
struct ScriptFetch : ::testing::Test {
    ScriptPeer peer;
    FetcherThread fetcher;
};

}  // namespace

TEST_F(ScriptFetch, ChunkedBodyIsTheSameAtEverySplit) {
    // The query tells the peer how to build and cut the body, and size is the decoded length
    // expected whatever the cuts are.
    struct Case {
        const char* query;
        uint64_t size;
    } cases[] = {
        {"size=200&chunk=64&piece=1", 200},       // one byte per send
        {"size=3000&chunk=700&at=1", 3000},       // inside the first size line
        {"size=3000&chunk=700&at=3,4,5", 3000},   // around the first size line's CR LF
        {"size=3000&chunk=700&at=48,750", 3000},  // after the head, inside a chunk and its CR LF
        {"size=3000&chunk=700&piece=7", 3000},
        {"size=5000&chunk=5000", 5000},  // larger than the 1 KiB delivery pieces
        {"size=300&chunk=100&ext=a%3Db&at=60", 300},
        {"size=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto record = fetcher.Fetch(fetchtest::Get(peer.Url(std::string("/chunked?") + c.query)));
        EXPECT_EQ(record.end, FETCH_OK);
        EXPECT_TRUE(record.contiguous);
        EXPECT_TRUE(record.data == PatternBytes(c.size)) << "decoded body differs";
    }
    // Every chunked body ended cleanly, so one connection carried them all.
    auto log = peer.RequestLog();
    ASSERT_EQ(log.size(), std::size(cases));
    // A decoder that stopped too early or too late would leave the connection unusable, and a
    // later case would show up on another one.
    for (const auto& entry : log) EXPECT_EQ(entry.connection, log[0].connection) << entry.target;
}

TEST_F(ScriptFetch, CodingsAndFieldNames) {
    auto gzip = fetcher.Fetch(fetchtest::Get(peer.Url("/gzip?size=100")));
    EXPECT_EQ(gzip.end, FETCH_ERR_PROTOCOL);
    // The coding is refused before any delivery, so a sink never gets compressed bytes as if they
    // were the content.
    EXPECT_TRUE(gzip.data.empty());

    auto lower = fetcher.Fetch(fetchtest::Get(peer.Url("/lower?size=1234")));
    EXPECT_EQ(lower.end, FETCH_OK);
    // The length must have been read from the lower-case head, as the request asked for no
    // particular size.
    EXPECT_EQ(lower.begun.size, 1234u);
    EXPECT_TRUE(lower.data == PatternBytes(1234));
}

TEST_F(ScriptFetch, Http10KeepsTheConnectionOnlyWhenAskedTo) {
    // The third request still reuses the connection because the second answer kept it; the third
    // answer is the first without keep-alive, so only the fourth request needs a new one.
    for (const char* query : {"/http10?size=10&keepalive=1", "/http10?size=10&keepalive=1", "/http10?size=10",
                              "/http10?size=10"}) {
        auto record = fetcher.Fetch(fetchtest::Get(peer.Url(query)));
        EXPECT_EQ(record.end, FETCH_OK) << query;
        EXPECT_EQ(record.data, PatternBytes(10));
    }
    auto log = peer.RequestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].connection, log[0].connection);  // keep-alive answered: kept
    EXPECT_EQ(log[2].connection, log[1].connection);
    EXPECT_NE(log[3].connection, log[2].connection);  // a plain 1.0 answer closed it
}

TEST_F(ScriptFetch, RedirectToAnotherPortIsFollowed) {
    NginxPeer nginx;
    const std::string path = nginx.AddPatternFile("target.bin", 777);
    auto record = fetcher.Fetch(fetchtest::Get(peer.Url("/redirect?to=" + Escaped(nginx.Url(path)))));
    EXPECT_EQ(record.end, FETCH_OK);
    EXPECT_TRUE(record.data == PatternBytes(777));
    // Each hop gives an "issue", but "init" and "begin" come once: the redirect answer itself is
    // not shown to the sink.
    EXPECT_EQ(record.events, (std::vector<std::string>{"init", "issue", "issue", "begin", "content", "end"}));
    ASSERT_EQ(record.issued.size(), 2u);
    EXPECT_EQ(record.issued[0].address.port, peer.Port());
    EXPECT_EQ(record.issued[1].address.port, nginx.Port());
    EXPECT_EQ(nginx.AccessLog(1).size(), 1u);
}

TEST_F(ScriptFetch, RedirectLoopsEndlessHeadsAndSchemeChangesAreProtocolErrors) {
    auto loop = fetcher.Fetch(fetchtest::Get(peer.Url("/loop")));
    EXPECT_EQ(loop.end, FETCH_ERR_PROTOCOL);
    // One first request plus ten followed redirects make 11; the redirect in the eleventh answer
    // ends the fetch.
    EXPECT_EQ(loop.issued.size(), 11u);  // the first request and ten redirects
    EXPECT_FALSE(std::count(loop.events.begin(), loop.events.end(), "begin"));

    auto endless = fetcher.Fetch(fetchtest::Get(peer.Url("/endless")));
    EXPECT_EQ(endless.end, FETCH_ERR_PROTOCOL);

    // The target is the same peer and port, so the refusal must come from the scheme and not from
    // an unreachable address.
    const std::string https = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/lower?size=5";
    auto downgrade = fetcher.Fetch(fetchtest::Get(peer.Url("/redirect?to=" + Escaped(https))));
    EXPECT_EQ(downgrade.end, FETCH_ERR_PROTOCOL);
    // A single issue shows that the redirect was refused before a second request went out.
    EXPECT_EQ(downgrade.issued.size(), 1u);
}

TEST_F(ScriptFetch, CancelEndsAFetchWaitingForItsResponse) {
    RecordingSink sink;
    uint64_t id = fetcher.Start(fetchtest::Get(peer.Url("/silent")), sink);
    // Waits, for 2000 rounds of at least 1 ms, until the peer has logged the request. The cancel
    // then meets a fetch that waits for its response, not one still connecting.
    for (int i = 0; i < 2000 && peer.RequestLog().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called from the test's thread, not through Run, so this also covers a cancel from outside
    // the network thread.
    EXPECT_EQ(fetcher.Fetcher().Cancel(id), FETCH_OK);
    auto record = sink.Wait();
    EXPECT_EQ(record.end, FETCH_CANCELED);
    EXPECT_EQ(record.completionResult, FETCH_CANCELED);
    // Cancelling must not let End run a second time, for instance when the connection is torn down
    // afterwards.
    EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "end"), 1);
    // Cancelling an ID that is done changes nothing; the host still serves new fetches.
    EXPECT_EQ(fetcher.Fetcher().Cancel(id), FETCH_OK);
    auto next = fetcher.Fetch(fetchtest::Get(peer.Url("/lower?size=3")));
    EXPECT_EQ(next.end, FETCH_OK);
}

TEST_F(ScriptFetch, ShutdownCancelsOutstandingFetchesAndRunsItsCompletion) {
    RecordingSink sink;
    fetcher.Start(fetchtest::Get(peer.Url("/silent")), sink);
    // As in the cancel test, the request has to reach the peer first, so that shutdown finds a
    // fetch in flight.
    for (int i = 0; i < 2000 && peer.RequestLog().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<void> done;
    EXPECT_TRUE(fetcher.Fetcher().Shutdown(Action([&] { done.set_value(); })));
    // The bounded wait turns a lost shutdown completion into a failed check instead of a hang.
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(sink.Wait().end, FETCH_CANCELED);
    // Shutdown leaves no mark: a later fetch is served.
    EXPECT_EQ(fetcher.Fetch(fetchtest::Get(peer.Url("/lower?size=3"))).end, FETCH_OK);
}

TEST_F(ScriptFetch, RejectingSinksEndWithRejected) {
    for (bool rejectBegin : {true, false}) {
        RecordingSink sink;
        sink.acceptBegin = !rejectBegin;
        // With a limit of 1, the first non-empty delivery already makes Content return false. When
        // Begin refuses, this limit is never reached.
        sink.rejectContentAfter = 1;
        fetcher.Start(fetchtest::Get(peer.Url("/chunked?size=3000&chunk=100")), sink);
        auto record = sink.Wait();
        EXPECT_EQ(record.end, FETCH_ERR_REJECTED);
        // The sink stores a delivery before it refuses it, so data is empty exactly when Begin was
        // the one to refuse.
        EXPECT_EQ(record.data.empty(), rejectBegin);
    }
}

TEST(HttpFetcherPeers, RefusedConnectsFailTheWaitingFetches) {
    const uint16_t port = testkit::FreePort();  // nothing listens there
    FetcherThread fetcher;
    auto record = fetcher.Fetch(fetchtest::Get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    EXPECT_EQ(record.end, FETCH_ERR_NETWORK);
    // No "issue" appears because no connection came up to send the request on, yet End still
    // reaches the sink.
    EXPECT_EQ(record.events, (std::vector<std::string>{"init", "end"}));
}

TEST(HttpFetcherPeers, NamesWithoutAHostAreInvalid) {
    FetcherThread fetcher;
    // The URL is a bare path, so there is no host to connect to; the error still arrives through
    // End like that of a started fetch.
    EXPECT_EQ(fetcher.Fetch(fetchtest::Get("/only/a/path")).end, FETCH_ERR_INVALID_ARGUMENT);
}

TEST(HttpFetcherPeers, StatisticsFileIsWrittenWhenTheVariableIsSet) {
    testkit::TempDir dir;
    const std::string path = dir / "http-stat.txt";
    ScriptPeer peer;
    ::setenv("DL2_HTTP_STAT_FILE", path.c_str(), 1);
    // The variable is read when Params is constructed, so it must be set before this line and can
    // be removed right after it.
    HTTPFetcher::Params params;  // reads the variable
    ::unsetenv("DL2_HTTP_STAT_FILE");
    ASSERT_NE(params.statFile, nullptr);
    {
        FetcherThread fetcher(params);
        RecordingSink sink;
        // The silent path keeps the request outstanding, so there is a connection and a waiting
        // fetch for the file to list.
        fetcher.Start(fetchtest::Get(peer.Url("/silent")), sink);
        std::string text;
        for (int i = 0; i < 5000 && text.find("recv list") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The update runs on the network thread, where the fetcher is also created and
            // released. It is repeated because the request may not have been sent yet in the first
            // rounds.
            fetcher.Run([&] { fetcher.Impl().UpdateStatFile(); });
            text = testkit::ReadFile(path);
        }
        // rfind with a start of 0 can match only at the beginning, so this checks the prefix of
        // the file.
        EXPECT_EQ(text.rfind("Iteration ", 0), 0u) << text;
        EXPECT_NE(text.find("Connections for host 127.0.0.1:" + std::to_string(peer.Port())),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("FETCH_REQ_GET"), std::string::npos) << text;
        // The peer never answers, so without the shutdown Wait would throw after its 20 seconds.
        fetcher.Fetcher().Shutdown();
        sink.Wait();
    }
    // New Params made without the variable have no file, so the setting does not leak into other
    // tests.
    EXPECT_EQ(HTTPFetcher::Params().statFile, nullptr);
}

TEST(HttpFetcherConcurrency, CancelAndShutdownFromOtherThreads) {
    ScriptPeer peer;
    FetcherThread fetcher;
    constexpr int kFetches = 8;
    // Held by pointer because a sink contains a mutex and cannot be moved, and because the fetcher
    // keeps its address while the vector grows.
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    std::vector<uint64_t> ids;
    for (int i = 0; i < kFetches; ++i) {
        sinks.push_back(std::make_unique<RecordingSink>());
        ids.push_back(fetcher.Start(fetchtest::Get(peer.Url("/silent")), *sinks.back()));
    }
    std::vector<std::thread> cancelers;
    for (int t = 0; t < 2; ++t) {
        // t is copied since the loop changes it while the threads run; the rest is shared by
        // reference and outlives the join.
        cancelers.emplace_back([&, t] {
            // One thread takes the even and the other the odd indices, so no ID is cancelled twice
            // by Cancel calls.
            for (int i = t; i < kFetches; i += 2) fetcher.Fetcher().Cancel(ids[i]);
            // This shutdown can overtake the other thread's cancels. Either way a fetch ends with
            // FETCH_CANCELED, so the check below does not depend on which came first.
            fetcher.Fetcher().Shutdown();
        });
    }
    for (auto& thread : cancelers) thread.join();
    for (auto& sink : sinks) EXPECT_EQ(sink->Wait().end, FETCH_CANCELED);
}
