// The fetcher against a server that misbehaves on purpose (fault_server.py): what each fetch ends with, and
// that a fault never hangs a fetch or spills into the next request on the connection.
#include <gtest/gtest.h>

#include "fetcher_test_util.h"
#include "script_peer.h"
#include "testkit/peers.h"
#include "vtltest/diag_capture.h"

using namespace vtl;
using fetchtest::FetcherThread;
using testkit::FaultPeer;
using testkit::PatternBytes;

namespace {

constexpr uint64_t kSize = 20000;

struct FaultFetch : ::testing::Test {
    testkit::FaultPeer peer{kSize};
    FetcherThread fetcher;
};

}  // namespace

TEST_F(FaultFetch, BodyFaultsEndWithWhatTheServerDid) {
    struct Case {
        const char* fault;
        uint64_t offset;
        FetchResult end;
        uint64_t begunOffset;  // what Begin told
        uint64_t dataOffset;   // the delivered bytes are the pattern from here
        uint64_t dataSize;
    } cases[] = {
        // The fetcher reports the range the server sent; judging it is the downloader's task.
        {"wrong-offset", 1000, FETCH_OK, 1010, 1010, kSize - 1010},
        {"short", 0, FETCH_ERR_NETWORK, 0, 0, kSize / 2},
        {"reset", 2000, FETCH_ERR_NETWORK, 2000, 2000, (kSize - 2000) / 2},
        {"interim", 0, FETCH_OK, 0, 0, kSize},
        {"interim", 3000, FETCH_OK, 3000, 3000, kSize - 3000},
        {"trickle", 18000, FETCH_OK, 18000, 18000, kSize - 18000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " from " + std::to_string(c.offset));
        auto record = fetcher.Fetch(fetchtest::Get(peer.Url(c.fault, "f.bin"), c.offset));
        EXPECT_EQ(record.end, c.end);
        EXPECT_EQ(record.begun.offset, c.begunOffset);
        EXPECT_TRUE(record.contiguous);
        EXPECT_TRUE(record.data == PatternBytes(c.dataSize, c.dataOffset)) << record.data.size() << " bytes";
    }
}

TEST_F(FaultFetch, RangedFetchAfterAFailureMayGetTheWholeBody) {
    auto first = fetcher.Fetch(fetchtest::Get(peer.Url("full-after-fail", "f.bin")));
    EXPECT_EQ(first.end, FETCH_ERR_NETWORK);
    EXPECT_EQ(first.data.size(), kSize / 2);
    auto resumed = fetcher.Fetch(fetchtest::Get(peer.Url("full-after-fail", "f.bin"), kSize / 2));
    EXPECT_EQ(resumed.end, FETCH_OK);
    EXPECT_EQ(resumed.begun.offset, 0u);
    EXPECT_TRUE(resumed.data == PatternBytes(kSize));
}

TEST_F(FaultFetch, RefusedHeadsEndWithProtocolErrorAndOneWarningThatSaysWhy) {
    struct Case {
        const char* fault;
        const char* why;
    } cases[] = {
        {"switch", "unrequested protocol switch"},
        {"two-lengths", "conflicting Content-Length fields"},
        {"signed-length", "invalid Content-Length"},
        {"bad-location", "unfollowable Location"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        vtltest::DiagCapture capture("Downloader");
        const std::string url = peer.Url(c.fault, "f.bin");
        auto record = fetcher.Fetch(fetchtest::Get(url));
        EXPECT_EQ(record.end, FETCH_ERR_PROTOCOL);
        EXPECT_TRUE(record.data.empty());
        auto refused = capture.Matching("protocol error in response");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].find(c.why), std::string::npos) << refused[0];
        EXPECT_NE(refused[0].find(url), std::string::npos) << refused[0];
    }
    // A head that never ends, from the other python3 peer.
    fetchpeers::ScriptPeer script;
    vtltest::DiagCapture capture("Downloader");
    auto endless = fetcher.Fetch(fetchtest::Get(script.Url("/endless")));
    EXPECT_EQ(endless.end, FETCH_ERR_PROTOCOL);
    auto refused = capture.Matching("protocol error in response");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("head too long"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find(script.Url("/endless")), std::string::npos) << refused[0];
}

// Bytes past a body while nothing else was asked on the connection: the connection goes, and the next
// request gets a fresh one instead of reading those bytes as its answer.
TEST_F(FaultFetch, ExcessBytesRetireTheConnection) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto record = fetcher.Fetch(fetchtest::Get(peer.Url("excess", "small.bin"), 0, 1000));
        EXPECT_EQ(record.end, FETCH_OK);
        EXPECT_TRUE(record.data == PatternBytes(1000));
    }
    auto log = peer.RequestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].connection, log[1].connection);
    EXPECT_NE(log[1].connection, log[2].connection);
}

// Unasked bytes behind a body too large to arrive with the head stay in the socket until the next request
// reads them as its answer: that request is asked once more on a new connection.
TEST_F(FaultFetch, UnaskedBytesInTheSocketCostTheNextRequestNothing) {
    vtltest::DiagCapture capture("Downloader");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto record = fetcher.Fetch(fetchtest::Get(peer.Url("excess", "large.bin")));
        EXPECT_EQ(record.end, FETCH_OK);
        EXPECT_TRUE(record.data == PatternBytes(kSize));
    }
    EXPECT_EQ(capture.Count("asking again on a new connection"), 2);
    // The later answers came on new connections. (A request on a connection the client dropped may go
    // unlogged: the server can meet a reset first, so how many lines each connection has varies.)
    const auto log = peer.RequestLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_GT(log.back().connection, log.front().connection);
}
