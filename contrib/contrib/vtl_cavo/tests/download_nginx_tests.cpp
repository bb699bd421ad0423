// The content library's downloads through the standard downloader against nginx on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "cavo/containerlessupdate_datasink.h"
#include "cavo/containerlessupdate_params.h"
#include "cavo/downloadsinkutil.h"
#include "cavo/downloadutil.h"
#include "cavo/memorybufferhandler.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "vtltest/diag_capture.h"

namespace {

using cavo_ContainerlessUpdate::DownloadDataSink;

// nginx serving a folder; a failed start fails the test with its log.
class Nginx {
public:
    // ADD_FAILURE records the exception text without ending the test, and m_peer stays null, which
    // Up reports.
    Nginx() {
        try {
            m_peer = std::make_unique<testkit::NginxPeer>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    // False after a failed start. SetUp asserts it before it builds a downloader from Server(),
    // which goes through m_peer.
    bool Up() const { return m_peer != nullptr; }
    std::string Root() const { return m_peer->Root(); }
    std::string Server() const { return m_peer->Url("/"); }
    uint16_t Port() const { return m_peer->Port(); }

private:
    std::unique_ptr<testkit::NginxPeer> m_peer;
};

// Shares one nginx and one 200 MiB pattern across the suite, since both are costly, and gives each
// test its own DownloadSetup, so that no downloader state passes from one test to the next.
class DownloadNginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_nginx = new Nginx();
        s_big = new std::string(testkit::PatternBytes(200u << 20));
        testkit::WriteFile(s_nginx->Root() + "/big.bin", *s_big);
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        delete s_big;
    }

    void SetUp() override {
        ASSERT_TRUE(s_nginx->Up());
        cavo::DownloadSetup::Params params;
        params.servers = {s_nginx->Server()};
        m_setup = std::make_unique<cavo::DownloadSetup>(params);
        // With no downloader given in the params, the setup has to make its own and run a network
        // thread for it. Without that thread, the wait in Fetch would have nothing to end it.
        ASSERT_TRUE(m_setup->m_downloader);
        ASSERT_TRUE(m_setup->m_thread.joinable());
    }

    // Downloads big.bin [offset, offset + size) into a data sink; file mode with a handler.
    qmr::intrusive_ptr<DownloadDataSink> Fetch(uint64_t offset, uint64_t size, cavo::FileBufferHandler* file,
                                               uint32_t flags = 0,
                                               cavo::ContainerlessReporter* reporter = nullptr) {
        // The null coder and the empty key leave the bytes as nginx sent them, so they can be
        // compared with s_big directly.
        auto sink = qmr::make_intrusive<DownloadDataSink>(nullptr, cavo::Key());
        sink->m_file = file;
        sink->m_reporter = reporter;
        // Memory mode hands over the address of the null m_block. The sink allocates the block,
        // and the fixture frees it.
        if (!file) sink->m_buffer = &m_block;
        sink->m_url = vtl::URL::FromPath("big.bin");
        vtl::DownloadRequest request;
        request.path = sink->m_url;
        request.offset = offset;
        request.size = size;
        request.flags = flags;
        EXPECT_NE(cavo_ContainerlessUpdate::StartDownload(m_setup->m_downloader.get(), request, sink.get()),
                  0u);
        // Starts as the opposite of the expected answer, so the check below also proves that
        // WaitForCompletion wrote it.
        bool canceled = true;
        EXPECT_TRUE(sink->WaitForCompletion(&canceled));
        EXPECT_FALSE(canceled);
        return sink;
    }

    // The downloader goes before the block that a memory sink wrote to. Each test fetches into
    // memory at most once, so a single free is enough, and free accepts the null left when no test
    // step used memory.
    void TearDown() override {
        m_setup.reset();
        std::free(m_block);
    }

    static Nginx* s_nginx;
    static std::string* s_big;
    std::unique_ptr<cavo::DownloadSetup> m_setup;
    uint8_t* m_block = nullptr;
    testkit::TempDir m_dir;
};

Nginx* DownloadNginxTest::s_nginx = nullptr;
std::string* DownloadNginxTest::s_big = nullptr;

TEST_F(DownloadNginxTest, LargeObjectLandsInAFileAndInMemory) {
    const std::string want = testkit::Md5Hex(s_big->data(), s_big->size());
    cavo::FileBufferHandler file(m_dir.Path() + "/big", false, false);
    // A size of all ones asks for everything from the offset on, here 209715200 bytes.
    auto toFile = Fetch(0, ~uint64_t{0}, &file);
    EXPECT_EQ(toFile->GetDownloadedSize(), s_big->size());
    EXPECT_EQ(testkit::Md5Hex(testkit::ReadFile(m_dir.Path() + "/big").data(), s_big->size()), want);
    auto toMemory = Fetch(0, ~uint64_t{0}, nullptr);
    // Has to stop the test on a mismatch, because the next line reads that many bytes from
    // m_block.
    ASSERT_EQ(toMemory->GetDownloadedSize(), s_big->size());
    EXPECT_EQ(testkit::Md5Hex(m_block, s_big->size()), want);
}

// Progress comes on the network thread while the test thread waits.
struct LastProgress : cavo::ContainerlessReporter {
    // Each report overwrites the last, so the final one remains once the download has completed.
    // Returning true lets the download go on.
    bool OnProgress(int, const char*, uint64_t done, uint64_t total, uint64_t, uint64_t, int) override {
        m_done = done;
        m_total = total;
        return true;
    }
    std::atomic<uint64_t> m_done{0}, m_total{0};
};

TEST_F(DownloadNginxTest, RangeDeliversItsSpan) {
    // The span runs from 123457 up to, but not including, 777778, well inside the file, so neither
    // end coincides with an end of the resource.
    const uint64_t offset = 123457, size = 654321;
    for (const bool toFile : {false, true}) {
        cavo::FileBufferHandler file(m_dir.Path() + "/range", false, false);
        LastProgress progress;
        auto sink = Fetch(offset, size, toFile ? &file : nullptr, 0, &progress);
        EXPECT_EQ(progress.m_done.load(), size);
        // The total is that of the range, 654321, and not the 209715200 bytes of the whole file.
        EXPECT_EQ(progress.m_total.load(), size);
        ASSERT_EQ(sink->GetDownloadedSize(), size);
        std::string got(size, '\0');
        // Read counts from the start of the range, so position 0 here is byte 123457 of big.bin.
        ASSERT_EQ(sink->Read(got.data(), 0, static_cast<uint32_t>(size)), cavo::E_SUCCESS);
        EXPECT_TRUE(got == s_big->substr(offset, size)) << (toFile ? "file" : "memory");
    }
}

TEST_F(DownloadNginxTest, RetriedRequestNamesTheServer) {
    vtltest::DiagCapture diag;
    Fetch(0, 1000, nullptr, vtl::DOWNLOAD_FLAG_RETRY);
    EXPECT_TRUE(diag.Contains("A retried request is finished: /big.bin (0, 1000) from 127.0.0.1:" +
                              std::to_string(s_nginx->Port())))
        << diag.All();
}

TEST_F(DownloadNginxTest, BufferSinkCollectsAndShutdownCompletes) {
    auto sink = qmr::make_intrusive<cavo::DownloadBufferSink>();
    vtl::DownloadRequest request;
    request.path = vtl::URL::FromPath("big.bin");
    request.size = 4096;
    std::promise<void> ended;
    // The downloader gets only a raw pointer to the result. The copy captured by the completion
    // keeps it alive until that has run.
    auto result = std::make_shared<vtl::DownloadResult>();
    m_setup->m_downloader->Download(request, sink.get(), result.get(),
                                    vtl::Action([&ended, result] { ended.set_value(); }));
    // The completion refers to the local promise, so the test must not leave this scope before it
    // has run.
    ended.get_future().wait();
    EXPECT_EQ(sink->GetResult(), vtl::DOWNLOAD_OK);
    EXPECT_TRUE(std::string(sink->m_buffer.begin(), sink->m_buffer.end()) == s_big->substr(0, 4096));
    EXPECT_TRUE(cavo::ShutdownDownloader(m_setup->m_downloader));
}

}  // namespace
