/*
 * Plays the downloader's part by hand, so that the order, offsets and sizes a sink sees can be
 * chosen exactly. A test starts a sink under a download ID, then calls Begin with the announced
 * sizes, Content for each piece and End with a result, and checks what was stored, refused, logged
 * or reported. The parameterized fixture runs the same cases with a file target and a memory
 * target. The remaining tests cover the stream queue between the network thread and a waiting
 * thread, content URLs, and how a downloader is set up and shut down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cavo/containerlessupdate_datasink.h"
#include "cavo/containerlessupdate_params.h"
#include "cavo/downloadsinkutil.h"
#include "cavo/downloadutil.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/scutellekey.h"
#include "cavo_test_support.h"
#include "download_fakes.h"
#include "vtl/net_address.h"
#include "vtltest/diag_capture.h"

namespace {

using cavo_ContainerlessUpdate::DownloadDataSink;
using cavo_test::FakeDownloader;
using vtltest::DiagCapture;

// All ones stands for an absent size. In a request it asks for everything from the offset on, and
// in an announcement it means that the size is not known.
constexpr uint64_t kNone = ~uint64_t{0};

// The offset and size describe the span being delivered, while total is the length of the whole
// resource. Info(7, 100, 10, 200) is ten bytes from position 100 of a 200-byte resource.
vtl::DownloadInfo Info(uint64_t id, uint64_t offset, uint64_t size, uint64_t total) {
    vtl::DownloadInfo info;
    info.downloadId = id;
    info.downloadOffset = offset;
    info.downloadSize = size;
    info.totalSize = total;
    return info;
}

// The content points into the given string, which must outlive the Content call. A temporary made
// in the call's own argument list does. The offset counts from the start of the resource, not of
// the requested range.
vtl::DownloadContent Piece(const std::string& bytes, uint64_t fileOffset) {
    vtl::DownloadContent content;
    content.data = bytes.data();
    content.size = static_cast<uint32_t>(bytes.size());
    content.fileOffset = fileOffset;
    content.address = vtl::MakeInet4Address(127, 0, 0, 1, 8080);
    return content;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(DownloadSink, ForeignIdsAreRefusedAndChangeNothing) {
    DiagCapture diag;
    cavo::DownloadSink sink;
    sink.Init(7, vtl::DownloadRequest());
    EXPECT_FALSE(sink.Begin(8, Info(8, 0, 10, 10)));
    EXPECT_TRUE(diag.Contains("download ID mismatch (expected 7, got 8)"));
    // The refused Begin must not have stored its total of 10, so the value from before any Begin
    // still stands.
    EXPECT_EQ(sink.GetInfo().totalSize, kNone);
    ASSERT_TRUE(sink.Begin(7, Info(7, 100, 10, 200)));
    EXPECT_FALSE(sink.Content(9, Piece("abc", 100)));
    // GetOffset counts delivered bytes from the start of the download. The piece at file offset
    // 100 therefore moves it from 0 to 3, not to 103.
    EXPECT_EQ(sink.GetOffset(), 0u);
    EXPECT_TRUE(sink.Content(7, Piece("abc", 100)));
    EXPECT_EQ(sink.GetOffset(), 3u);
    // The foreign End carries a failure, so the final DOWNLOAD_OK also shows that its result was
    // not kept.
    sink.End(9, vtl::DOWNLOAD_ERR_FAILURE);
    EXPECT_FALSE(sink.IsComplete());
    sink.End(7, vtl::DOWNLOAD_OK);
    EXPECT_TRUE(sink.IsComplete());
    EXPECT_EQ(sink.GetResult(), vtl::DOWNLOAD_OK);
}

TEST(DownloadSink, PieceBeforeTheDownloadOffsetIsRefusedNotAsserted) {
    cavo::DownloadSink sink;
    sink.Init(1, vtl::DownloadRequest());
    ASSERT_TRUE(sink.Begin(1, Info(1, 1000, 10, 2000)));
    // Position 999 lies one byte before the start at 1000. Taken as an unsigned difference it
    // would wrap to a huge offset, so the piece has to be refused by an ordinary return of false.
    EXPECT_FALSE(sink.Content(1, Piece("x", 999)));
}

TEST(DownloadBufferSink, GrowsWithoutAnnouncedSizeAndEnforcesOrderAndLimit) {
    DiagCapture diag;
    struct Case {
        const char* name;
        // Zero sets no limit of the test's own. The last case shows that an announcement of 1 <<
        // 40 bytes is refused even then.
        uint64_t limit;
        uint64_t announced;
        std::vector<std::pair<std::string, uint64_t>> pieces;
        bool beginOk;
        int refusedPiece;  // -1 none
        const char* message;
        std::string content;
    };
    const std::string hundred(100, 'a');
    // In the case past the limit, the first piece fills the 100 bytes exactly and is accepted, and
    // one more byte would make 101 and is refused, leaving the hundred in place. In the gap case,
    // three bytes have arrived, so only offset 3 fits and 4 is refused. An empty piece at the
    // right offset is no error.
    const Case cases[] = {
        {"unannounced, no limit", 0, kNone, {{"abc", 0}, {"", 3}, {"def", 3}}, true, -1, nullptr, "abcdef"},
        {"announced over limit",
         100,
         101,
         {},
         false,
         -1,
         "download size (101 bytes) exceeds size limit (100 bytes)",
         ""},
        {"unannounced past limit",
         100,
         kNone,
         {{hundred, 0}, {"b", 100}},
         true,
         1,
         "download size limit exceeded",
         hundred},
        {"gap", 0, 10, {{"abc", 0}, {"def", 4}}, true, 1, "download content delivered out-of-order", "abc"},
        {"repeat",
         0,
         10,
         {{"abc", 0}, {"abc", 0}},
         true,
         1,
         "download content delivered out-of-order",
         "abc"},
        {"hostile announcement", 0, uint64_t{1} << 40, {}, false, -1, "exceeds size limit", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag.Clear();
        cavo::DownloadBufferSink sink;
        sink.m_sizeLimit = c.limit;
        sink.Init(5, vtl::DownloadRequest());
        ASSERT_EQ(sink.Begin(5, Info(5, 0, c.announced, kNone)), c.beginOk);
        // The announced size comes from the server, so it may steer the first reservation only up
        // to this bound. The buffer grows beyond it with bytes that really arrive.
        EXPECT_LE(sink.m_buffer.capacity(), cavo::DownloadBufferSink::kMaxInitialReserve);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const bool ok = sink.Content(5, Piece(c.pieces[i].first, c.pieces[i].second));
            // An index never equals -1, so with that value every piece is expected to be accepted.
            EXPECT_EQ(ok, static_cast<int>(i) != c.refusedPiece) << i;
            if (!ok) break;
        }
        // Checked after refusals too: a refused piece must leave the bytes collected before it
        // unchanged.
        EXPECT_EQ(Bytes(sink.m_buffer), c.content);
        if (c.message) {
            EXPECT_TRUE(diag.Contains(c.message)) << diag.All();
        }
    }
}

// A Scutelle coder over a fixed 16-byte key.
std::unique_ptr<cavo::ScutelleCoder> MakeCoder() {
    const cavo::ScutelleKey key(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
    return std::make_unique<cavo::ScutelleCoder>(key);
}

// The parameter picks the target: true for a file handler, false for a block in memory. Tests call
// Start, then drive the returned sink with m_id, and the same expectations must hold in both
// modes.
class DataSinkTest : public ::testing::TestWithParam<bool> {
protected:
    bool FileMode() const { return GetParam(); }

    // A sink in the chosen mode, started through the fake downloader.
    DownloadDataSink* Start(uint64_t offset, uint64_t size, uint32_t flags = 0,
                            const cavo::ScutelleCoder* coder = nullptr) {
        // One key serves as the sink's key and as the name in the URL. Its bytes are the ASCII
        // codes 0x30, 0x31 and so on, which is why the logged path contains /30/31/3031.
        cavo::Key eKey(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
        m_sink = qmr::make_intrusive<DownloadDataSink>(coder, eKey);
        if (FileMode()) {
            m_handler = std::make_unique<cavo::FileBufferHandler>(m_dir.Path() + "/target", false, false);
            m_sink->m_file = m_handler.get();
        } else {
            m_sink->m_buffer = &m_block;
        }
        m_sink->m_reporter = &m_reporter;
        m_sink->m_progressCode = 11;
        cavo_ContainerlessUpdate::MakeContentUrl(&m_sink->m_url, "tpr/game", "data", eKey, nullptr);
        vtl::DownloadRequest request;
        request.path = m_sink->m_url;
        request.offset = offset;
        request.size = size;
        request.flags = flags;
        // The sink accepts only calls that carry this ID, so tests pass m_id to Begin, Content and
        // End. Zero would mean that the start failed.
        m_id = cavo_ContainerlessUpdate::StartDownload(&m_downloader, request, m_sink.get());
        return m_sink.get();
    }

    // Goes through Read, so tests need not know whether the bytes lie in the file or in the block.
    std::string Received() {
        std::string out(m_sink->m_written, '\0');
        EXPECT_EQ(m_sink->Read(out.data(), 0, static_cast<uint32_t>(out.size())), cavo::E_SUCCESS);
        return out;
    }

    void TearDown() override {
        // The sink holds plain pointers to the handler, the reporter and m_block, so the fixture
        // lets go of it before any of them is gone.
        m_sink.reset();
        std::free(m_block);
    }

    struct Reporter : cavo::ContainerlessReporter {
        bool OnProgress(int code, const char*, uint64_t done, uint64_t total, uint64_t, uint64_t,
                        int count) override {
            // Writes each call as code:done/total, then x and the count, so a whole run can be
            // compared as a list of strings.
            calls.push_back(std::to_string(code) + ":" + std::to_string(done) + "/" + std::to_string(total) +
                            "x" + std::to_string(count));
            // A negative stopAfter never stops the download. With 2, the first call returns true
            // and the second, and those after it, return false.
            return stopAfter < 0 || static_cast<int>(calls.size()) < stopAfter;
        }
        std::vector<std::string> calls;
        int stopAfter = -1;
    };

    testkit::TempDir m_dir;
    FakeDownloader m_downloader;
    qmr::intrusive_ptr<DownloadDataSink> m_sink;
    std::unique_ptr<cavo::FileBufferHandler> m_handler;
    uint8_t* m_block = nullptr;
    Reporter m_reporter;
    uint64_t m_id = 0;
};

TEST_P(DataSinkTest, WholeDownloadLandsAndReportsProgress) {
    DownloadDataSink* sink = Start(0, kNone);
    ASSERT_NE(m_id, 0u);
    ASSERT_TRUE(sink->Begin(m_id, Info(m_id, 0, 6, 6)));
    ASSERT_TRUE(sink->Content(m_id, Piece("abc", 0)));
    ASSERT_TRUE(sink->Content(m_id, Piece("def", 3)));
    sink->End(m_id, vtl::DOWNLOAD_OK);
    bool canceled = true;
    EXPECT_TRUE(sink->WaitForCompletion(&canceled));
    EXPECT_FALSE(canceled);
    EXPECT_EQ(sink->GetDownloadedSize(), 6u);
    EXPECT_EQ(Received(), "abcdef");
    char part[3];
    // Positions 2 to 4 cross the border between the two pieces, which must read as one run.
    EXPECT_EQ(sink->Read(part, 2, 3), cavo::E_SUCCESS);
    EXPECT_EQ(std::string(part, 3), "cde");
    // Three bytes from position 5 would end at 8, past the six received. The read is refused as a
    // whole and not shortened to one byte.
    EXPECT_EQ(sink->Read(part, 5, 3), cavo::E_INVALID_ARGUMENT);
    // Begin makes the first report with nothing done, and then each piece makes one after it has
    // been placed.
    EXPECT_EQ(m_reporter.calls, (std::vector<std::string>{"11:0/6x1", "11:3/6x1", "11:6/6x1"}));
}

TEST_P(DataSinkTest, RefusesWhatTheServerMustNotSend) {
    DiagCapture diag;
    struct Case {
        const char* name;
        uint64_t requestOffset, requestSize, total;
        std::vector<std::pair<std::string, uint64_t>> pieces;
        bool beginOk;
        int refusedPiece;
        const char* message;
    };
    // In the case beyond the expected size, 3 bytes are accepted and 2 more would make 5 of the 4
    // asked for, although the resource has 10. A piece at 2 lies before a range that starts at 4.
    // A range from 20 in a resource of 10 already fails in Begin, as does an announcement without
    // a total.
    const Case cases[] = {
        {"no total size", 0, 4, kNone, {}, false, -1, nullptr},
        {"gap", 0, kNone, 10, {{"ab", 0}, {"cd", 3}}, true, 1, "Content called out of order."},
        {"repeat", 0, kNone, 10, {{"ab", 0}, {"ab", 0}}, true, 1, "Content called out of order."},
        {"before the range", 4, 4, 10, {{"ab", 2}}, true, 0, "out-of-order"},
        {"beyond the expected size", 0, 4, 10, {{"abc", 0}, {"de", 3}}, true, 1, "Too much content"},
        {"range beyond the resource", 20, kNone, 10, {}, false, -1, "beyond its resource"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag.Clear();
        DownloadDataSink* sink = Start(c.requestOffset, c.requestSize);
        ASSERT_EQ(sink->Begin(m_id, Info(m_id, c.requestOffset, c.requestSize, c.total)), c.beginOk);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const bool ok = sink->Content(m_id, Piece(c.pieces[i].first, c.pieces[i].second));
            EXPECT_EQ(ok, static_cast<int>(i) != c.refusedPiece) << i;
            if (!ok) break;
        }
        // End follows even a refused Begin or piece, so the wait below has a finished download to
        // report on.
        sink->End(m_id, vtl::DOWNLOAD_ERR_REJECTED);
        bool canceled = false;
        EXPECT_FALSE(sink->WaitForCompletion(&canceled));
        // Pieces accepted before the refusal do not count. In the gap case two bytes were taken,
        // yet the size reads 0 once the download has failed.
        EXPECT_EQ(sink->GetDownloadedSize(), 0u);
        if (c.message) {
            EXPECT_TRUE(diag.Contains(c.message)) << diag.All();
        }
    }
}

TEST_P(DataSinkTest, ShortOkDownloadIsAFailure) {
    DownloadDataSink* sink = Start(0, kNone);
    ASSERT_TRUE(sink->Begin(m_id, Info(m_id, 0, 6, 6)));
    ASSERT_TRUE(sink->Content(m_id, Piece("abc", 0)));
    sink->End(m_id, vtl::DOWNLOAD_OK);
    bool canceled = false;
    // The downloader said OK, but only 3 of the 6 announced bytes came. The sink trusts its own
    // count over the result, so callers never take a truncated file for a whole one.
    EXPECT_FALSE(sink->WaitForCompletion(&canceled));
    EXPECT_EQ(sink->GetDownloadedSize(), 0u);
}

TEST_P(DataSinkTest, CancelAndStopByReporter) {
    DownloadDataSink* sink = Start(0, kNone);
    m_reporter.stopAfter = 2;  // the Begin report, then the first piece's
    ASSERT_TRUE(sink->Begin(m_id, Info(m_id, 0, 6, 6)));
    EXPECT_FALSE(sink->Content(m_id, Piece("abc", 0)));
    EXPECT_EQ(sink->m_written, 3u);  // the piece was placed before the reporter was asked
    sink->End(m_id, vtl::DOWNLOAD_CANCELED);
    bool canceled = false;
    // A cancellation returns true with the flag set, unlike a failure, which returns false. A
    // caller therefore has to look at the flag before it uses the data.
    EXPECT_TRUE(sink->WaitForCompletion(&canceled));
    EXPECT_TRUE(canceled);
    EXPECT_EQ(sink->GetDownloadedSize(), 0u);
}

TEST_P(DataSinkTest, RetriedRequestNamesItsServer) {
    DiagCapture diag;
    // The server's address arrives with the content. A retried request that fails before its first
    // piece has none to name and logs NET_ADDR_NONE.
    for (const bool pieces : {false, true}) {
        diag.Clear();
        DownloadDataSink* sink = Start(0, kNone, vtl::DOWNLOAD_FLAG_RETRY);
        ASSERT_TRUE(sink->Begin(m_id, Info(m_id, 0, 3, 3)));
        if (pieces) {
            ASSERT_TRUE(sink->Content(m_id, Piece("abc", 0)));
        }
        sink->End(m_id, pieces ? vtl::DOWNLOAD_OK : vtl::DOWNLOAD_ERR_FAILURE);
        const std::string from = pieces ? "127.0.0.1:8080" : "NET_ADDR_NONE";
        EXPECT_TRUE(diag.Contains(
            "A retried request is finished: /tpr/game/data/30/31/30313233343536373839616263646566 "
            "(0, ULONGLONG_MAX) from " +
            from))
            << diag.All();
    }
    // The counterpart without the retry flag: the same completion must log nothing. It also shows
    // that Begin accepts an empty resource, with size and total both 0.
    Start(0, kNone);
    diag.Clear();
    ASSERT_TRUE(m_sink->Begin(m_id, Info(m_id, 0, 0, 0)));
    m_sink->End(m_id, vtl::DOWNLOAD_OK);
    EXPECT_FALSE(diag.Contains("A retried request"));
}

TEST_P(DataSinkTest, DeciphersByPositionInTheWholeFile) {
    const std::unique_ptr<cavo::ScutelleCoder> coder = MakeCoder();
    const cavo::Key eKey(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
    std::string plain(64, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    std::string cipher = plain;
    // Enciphers the whole file from position 0, so each cipher byte depends on its place in the
    // file. A sink that began at 0 for its own range would get wrong bytes.
    coder->Apply(reinterpret_cast<uint8_t*>(cipher.data()), eKey, 0, cipher.size());
    ASSERT_NE(cipher, plain);
    DownloadDataSink* sink = Start(20, 30, 0, coder.get());
    ASSERT_TRUE(sink->Begin(m_id, Info(m_id, 20, 30, 64)));
    // The range of 30 bytes is cut into 13 and 17, so the second piece starts at 33. Its
    // deciphering has to continue from that position, not from 20 or from 0.
    ASSERT_TRUE(sink->Content(m_id, Piece(cipher.substr(20, 13), 20)));
    ASSERT_TRUE(sink->Content(m_id, Piece(cipher.substr(33, 17), 33)));
    sink->End(m_id, vtl::DOWNLOAD_OK);
    bool canceled = false;
    ASSERT_TRUE(sink->WaitForCompletion(&canceled));
    EXPECT_EQ(Received(), plain.substr(20, 30));
}

INSTANTIATE_TEST_SUITE_P(Modes, DataSinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(DataSink, HostileSizeInMemoryIsRefusedBeforeAllocating) {
    uint8_t* block = nullptr;
    auto sink = qmr::make_intrusive<DownloadDataSink>(nullptr, cavo::Key());
    sink->m_buffer = &block;
    sink->Init(1, vtl::DownloadRequest());
    // The size of the span is unknown, so only the total of 1 << 50 bytes tells how much memory
    // would be needed. Begin has to refuse before it allocates, and the null block proves it.
    EXPECT_FALSE(sink->Begin(1, Info(1, 0, kNone, uint64_t{1} << 50)));
    EXPECT_EQ(block, nullptr);
}

// A stream that falls behind holds the download instead of the network thread: the sink takes every piece
// at once, answers TakesMore false once a full queue waits, and runs the resumption when the waiting thread
// has taken the pieces.
TEST(DataSinkConcurrency, FullStreamQueueHoldsTheDownloadAndResumesIt) {
    struct Stream : cavo_ContainerlessUpdate::ContentStream {
        cavo::ResultCode Feed(const uint8_t*, size_t size, bool final) override {
            // Plain fields are enough here, because the test reads them only after it has joined
            // the waiting thread.
            fed += size;
            ended = ended || final;
            return cavo::E_SUCCESS;
        }
        size_t fed = 0;
        bool ended = false;
    } stream;
    constexpr size_t kPiece = 256 * 1024;
    // Two pieces more than fill the queue. The piece that reaches the limit and the two after it
    // are each answered with false, which gives the 3 refusals expected below.
    constexpr size_t kPieces = DownloadDataSink::kStreamQueueLimit / kPiece + 2;
    auto sink = qmr::make_intrusive<DownloadDataSink>(nullptr, cavo::Key());
    sink->m_stream = &stream;
    sink->Init(1, vtl::DownloadRequest());
    ASSERT_TRUE(sink->Begin(1, Info(1, 0, kNone, kPiece * kPieces)));
    const std::string bytes(kPiece, 'x');
    std::atomic<int> resumed{0};
    int refused = 0;
    for (size_t i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(sink->Content(1, Piece(bytes, i * kPiece)));  // returns: the network thread never waits
        if (!sink->TakesMore(1, vtl::Action([&resumed] { ++resumed; }))) ++refused;
    }
    EXPECT_EQ(refused, 3);  // from the queue's limit on, until the queue is taken
    EXPECT_EQ(resumed.load(), 0);
    bool canceled = true;
    // WaitForCompletion blocks until End, which this thread calls later, so it needs a thread of
    // its own. It is also what takes the queued pieces and thereby triggers the resumption.
    std::thread waiter([&] { EXPECT_TRUE(sink->WaitForCompletion(&canceled)); });
    while (resumed.load() == 0) std::this_thread::yield();
    // The queue has been taken, so the answer is true again and the empty action has nothing to
    // resume.
    EXPECT_TRUE(sink->TakesMore(1, vtl::Action([] {})));
    sink->End(1, vtl::DOWNLOAD_OK);
    // Joining makes the waiter's writes to canceled and to the stream's fields visible here.
    waiter.join();
    EXPECT_FALSE(canceled);
    // Three refusals handed over three actions, but the download is resumed once, not once for
    // each refusal.
    EXPECT_EQ(resumed.load(), 1);
    EXPECT_EQ(stream.fed, kPiece * kPieces);
    EXPECT_TRUE(stream.ended);
}

TEST(DataSink, ContentUrls) {
    const cavo::Key key(reinterpret_cast<const uint8_t*>("\x0a\x1b\x2c"), 3);
    vtl::URL url;
    cavo_ContainerlessUpdate::MakeContentUrl(&url, "//tpr/game", "data", key, ".index");
    // The leading slashes are dropped, the first two key bytes 0a and 1b become folders, the whole
    // key in hex is the name, and the suffix follows directly. A null suffix adds nothing.
    EXPECT_EQ(std::string(url.GetPath()), "tpr/game/data/0a/1b/0a1b2c.index");
    cavo_ContainerlessUpdate::MakeContentUrl(&url, "tpr/game", "config", key, nullptr);
    EXPECT_EQ(std::string(url.GetPath()), "tpr/game/config/0a/1b/0a1b2c");
}

TEST(DownloadSetup, GivenDownloaderMakesNoNetworkAndIsNotShutDown) {
    auto fake = std::make_shared<FakeDownloader>();
    {
        cavo::DownloadSetup::Params params;
        // A downloader from outside still belongs to the caller. The setup uses it as it is,
        // although servers are listed, and its destructor must not shut it down, which the count
        // after the inner scope checks.
        params.downloader = fake;
        params.servers = {"http://127.0.0.1:1/"};
        cavo::DownloadSetup setup(params);
        EXPECT_EQ(setup.m_downloader, fake);
        EXPECT_FALSE(setup.m_network);
        EXPECT_FALSE(setup.m_thread.joinable());
    }
    EXPECT_EQ(fake->m_shutdowns, 0);
}

TEST(DownloadSetup, CreatesItsDownloaderAndSkipsRefusedServers) {
    DiagCapture diag;
    {
        cavo::DownloadSetup::Params params;
        // The first server has a scheme that the downloader does not support. Its registration
        // fails with a log line, and the setup still comes up with the second.
        params.servers = {"nowhere://127.0.0.1:1/", "http://127.0.0.1:1/"};
        params.downloaderOption = true;
        cavo::DownloadSetup setup(params);
        ASSERT_TRUE(setup.m_downloader);
        EXPECT_TRUE(setup.m_network);
        EXPECT_TRUE(setup.m_thread.joinable());
    }
    EXPECT_TRUE(
        diag.Contains("failed to register download server 'nowhere://127.0.0.1:1/': "
                      "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED"))
        << diag.All();
    EXPECT_FALSE(diag.Contains("'http://127.0.0.1:1/'"));
}

// Goes through the outcomes in turn: completion at once gives true, while a refused request and a
// completion that stays away both give false, each with its own message.
TEST(ShutdownDownloader, CompletesRefusesAndTimesOut) {
    DiagCapture diag;
    auto fake = std::make_shared<FakeDownloader>();
    std::shared_ptr<vtl::Downloader> downloader = fake;
    EXPECT_TRUE(cavo::ShutdownDownloader(downloader));

    fake->m_refuseShutdown = true;
    EXPECT_FALSE(cavo::ShutdownDownloader(downloader));
    EXPECT_TRUE(diag.Contains("downloader shutdown requested after network shutdown"));

    fake->m_refuseShutdown = false;
    fake->m_completeShutdownAtOnce = false;
    int64_t clock = 0;
    cavo::ShutdownWait wait;
    // Each reading moves the clock on by one second, so the 30-second limit passes after some
    // thirty readings instead of in real time. The step of 1'000'000 ns is one millisecond.
    wait.now = [&clock] { return clock += 1'000'000'000; };
    wait.stepNs = 1'000'000;
    EXPECT_FALSE(cavo::ShutdownDownloader(downloader, wait));
    EXPECT_TRUE(diag.Contains("downloader shutdown timeout"));
    EXPECT_GT(clock, 30'000'000'000);
    // The completion arrives after the waiter has gone: it must find its state alive (ASan watches).
    fake->m_shutdownCompletion.Invoke();
    fake->m_shutdownCompletion.Reset();
}

TEST(ShutdownDownloaderConcurrency, CompletionFromAnotherThread) {
    auto fake = std::make_shared<FakeDownloader>();
    fake->m_completeShutdownAtOnce = false;
    std::shared_ptr<vtl::Downloader> downloader = fake;
    std::thread network;
    cavo::ShutdownWait wait;
    wait.stepNs = 1'000'000;
    bool started = false;
    // The second reading starts the thread that completes the shutdown, so the completion arrives
    // while the caller is already waiting. The clock stays at 0, so no timeout can end the wait
    // instead.
    wait.now = [&] {
        if (!started) {
            started = true;
        } else if (!network.joinable()) {
            network = std::thread([fake] { fake->m_shutdownCompletion.Invoke(); });
        }
        return int64_t{0};
    };
    EXPECT_TRUE(cavo::ShutdownDownloader(downloader, wait));
    // The thread must exist by now, since the completion that it invokes is what ended the wait.
    network.join();
}

}  // namespace
