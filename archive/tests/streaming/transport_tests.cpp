/*
 * Tests how a byte range of a file is turned into server requests and how the answers are checked.
 * The first tests work on the pure mapping functions, for blocked copies and for copies split into
 * pieces. The fixture then serves good, damaged, short and split copies of the same 5000 bytes and
 * fetches ranges through DownloadByScheme, looking at the data, the request count, the error
 * records and the log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../storage/StorageTestSupport.h"
#include "StreamingTestSupport.h"
#include "archive/streaming/Transport.h"
#include "base/Error.h"
#include "platform/internet.h"
#include "testkit/peers.h"

namespace {

using namespace Quillmar::Streaming::Transport;
using streamingtest::Blocked;
// On the server a full block takes 1032 bytes, digest included; the server offsets in these tests
// follow from that.
constexpr int32_t B = 1000;

size_t Requests(const testkit::NginxPeer& nginx, const std::string& target) {
    size_t n = 0;
    for (const auto& e : nginx.AccessLog()) n += e.target == target;
    return n;
}

TEST(StreamingTransport, BlockedRangeMapping) {
    struct Case {
        uint64_t first, last, size;
        uint64_t serverFirst, serverLast, skip;
    } cases[] = {
        {1100, 1199, 5000, 1032, 2063, 100},  // 100 bytes inside the second block: that block and its digest
        {0, 0, 5000, 0, 1031, 0},
        {999, 1000, 5000, 0, 2063, 999},
        {4500, 4599, 4600, 4128, 4759, 500},  // the short last block
    };
    for (const Case& c : cases) {
        uint64_t f = 0, l = 0, s = 0;
        // Whole blocks are requested, since a digest covers a whole block. For 4500 to 4599 of
        // 4600 bytes, block 4 starts at 4 * 1032 = 4128 and has 600 data bytes and 32 digest
        // characters, so it ends at 4759; the wanted data starts 500 bytes into it.
        MapToBlockedRange(c.first, c.last, B, c.size, &f, &l, &s);
        EXPECT_EQ(f, c.serverFirst) << c.first;
        EXPECT_EQ(l, c.serverLast) << c.first;
        EXPECT_EQ(s, c.skip) << c.first;
    }
    std::string data = testkit::PatternBytes(2500);
    std::string server = Blocked(data, B);
    ASSERT_TRUE(VerifyAndStrip(server, B));
    // The data is moved together in place and the string keeps its length, so only the first 2500
    // bytes are meaningful afterwards.
    EXPECT_EQ(server.size(), 2500u + 3 * 32);
    EXPECT_EQ(server.substr(0, 2500), data);
    std::string bad = Blocked(data, B);
    bad[1500] ^= 1;
    EXPECT_FALSE(VerifyAndStrip(bad, B));
    // The cut leaves 988 data bytes of the second block and none of its digest.
    std::string truncated = Blocked(data, B).substr(0, 2020);
    EXPECT_FALSE(VerifyAndStrip(truncated, B));
}

TEST(StreamingTransport, SplitParts) {
    // Pieces of 2000 data bytes (2064 server bytes); bytes 1500-4499 touch pieces 0, 1 and 2.
    const auto parts = BuildSplitParts("/f", 1500, 3000, B, 2000, 5000);
    ASSERT_EQ(parts.size(), 3u);
    // Bytes 1500 to 1999 lie in the second block of piece 0, so that block is requested and its
    // first 500 bytes are skipped.
    EXPECT_EQ(parts[0].url, "/f.0");
    EXPECT_EQ(parts[0].first, 1032u);
    EXPECT_EQ(parts[0].last, 2063u);
    EXPECT_EQ(parts[0].skip, 500u);
    EXPECT_EQ(parts[0].size, 500);
    EXPECT_EQ(parts[1].url, "/f.1");
    EXPECT_EQ(parts[1].first, 0u);
    EXPECT_EQ(parts[1].last, 2063u);
    EXPECT_EQ(parts[1].size, 2000);
    EXPECT_EQ(parts[2].url, "/f.2");
    // Bytes 4000 to 4499 need only the first block of piece 2. The three sizes, 500, 2000 and 500,
    // add up to the 3000 bytes asked for.
    EXPECT_EQ(parts[2].last, 1031u);
    EXPECT_EQ(parts[2].size, 500);
}

class TransportPeer : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::WriteFile(m_nginx.Root() + "/plain.bin", m_data);
        testkit::WriteFile(m_nginx.Root() + "/blocked.bin", Blocked(m_data, B));
        std::string bad = Blocked(m_data, B);
        // One changed bit in the second block breaks its digest, while the first block stays good.
        bad[1032 + 5] ^= 0x40;
        testkit::WriteFile(m_nginx.Root() + "/corrupt.bin", bad);
        testkit::WriteFile(m_nginx.Root() + "/short.bin", m_data.substr(0, 3000));
        for (int n = 0; n < 3; ++n)
            testkit::WriteFile(m_nginx.Root() + "/split.bin." + std::to_string(n),
                               Blocked(m_data.substr(n * 2000, 2000), B));
    }
    // The result keeps pointers to the layout and to m_roots. The layout must outlive it, and a
    // later change of m_roots is seen by it.
    RemoteFile File(const std::string& name, const BlockLayout* layout) {
        RemoteFile f;
        f.url = f.path = m_nginx.Url(name);
        f.layout = layout;
        f.maxRetry = 3;
        f.fileRoots = &m_roots;
        return f;
    }
    // The total size passed is always 5000, whatever the server holds. The buffer gets its full
    // length first because the download writes through a raw pointer.
    bool Fetch(RemoteFile& f, uint64_t offset, int32_t size, std::string* out) {
        out->assign(size_t(size), '\0');
        return DownloadByScheme(f, out->data(), m_data.size(), offset, size);
    }
    // The tests rely on the head of the list being the newest record.
    const Quillmar::Error::ErrorRecord* Last() { return Quillmar::Error::GetRecords(); }

    storagetest::ScopedStorageClock m_clock;
    testkit::TempDir m_dir;
    // Declared after m_dir because it needs the folder, and so destroyed before it, which puts the
    // old log directory back first.
    streamingtest::LogDir m_log{m_dir.Path()};
    testkit::NginxPeer m_nginx;
    std::string m_data = testkit::PatternBytes(5000);
    std::vector<std::string> m_roots;
};

TEST_F(TransportPeer, BlockedAndSplitCopies) {
    const BlockLayout blocked{B, 0}, split{B, 2000};
    RemoteFile f = File("/blocked.bin", &blocked);
    std::string out;
    ASSERT_TRUE(Fetch(f, 1100, 100, &out));
    EXPECT_EQ(out, m_data.substr(1100, 100));
    ASSERT_TRUE(Fetch(f, 0, 5000, &out));
    EXPECT_EQ(out, m_data);
    RemoteFile s = File("/split.bin", &split);
    ASSERT_TRUE(Fetch(s, 1500, 3000, &out));
    EXPECT_EQ(out, m_data.substr(1500, 3000));
    // One request for each piece touched, with no retries.
    EXPECT_EQ(Requests(m_nginx, "/split.bin.0") + Requests(m_nginx, "/split.bin.1") +
                  Requests(m_nginx, "/split.bin.2"),
              3u);
}

TEST_F(TransportPeer, FailuresAreRetriedLoggedAndRecorded) {
    const BlockLayout blocked{B, 0};
    // For short.bin the range maps to server bytes 2064 to 4127, but the file ends at 3000, so
    // only 936 bytes arrive. The expected message shows that the length is checked before the
    // digests.
    struct Case {
        const char* name;
        bool layout;
        uint64_t offset;
        int32_t size;
        const char* message;
        uint64_t sleptMs;  // 10 ms only after failed requests, none after bad bodies
    } cases[] = {
        {"/corrupt.bin", true, 1100, 100, "MD5 check failed", 0},
        {"/short.bin", true, 2000, 2000, "Downloaded smaller than expected", 0},
        {"/missing.bin", true, 0, 10, "DownloadURL failed - File not found", 30},
    };
    for (const Case& c : cases) {
        const uint64_t slept = m_clock.SleptMs();
        RemoteFile f = File(c.name, c.layout ? &blocked : nullptr);
        std::string out;
        EXPECT_FALSE(Fetch(f, c.offset, c.size, &out)) << c.name;
        // maxRetry counts all attempts, the first included: 3 gives three requests, and for the
        // missing file three waits of 10 ms.
        EXPECT_EQ(Requests(m_nginx, c.name), 3u) << c.name;
        EXPECT_EQ(m_clock.SleptMs() - slept, c.sleptMs) << c.name;
        ASSERT_NE(Last(), nullptr);
        EXPECT_EQ(Last()->m_category, Quillmar::Error::CATEGORY_URL_CLIENT);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(std::string(Last()->m_message).rfind(std::string(c.message) + " - " + f.url, 0), 0u)
            << Last()->m_message;
        EXPECT_NE(m_log.Read("Logs/Streaming.log").find(std::string(c.message) + " - " + f.url + "\n"),
                  std::string::npos);
    }
    EXPECT_NE(
        m_log.Read("Logs/Streaming.log").find("    ERROR: 3 (404) - DownloadURL failed - File not found"),
        std::string::npos);
    // The transport switch refuses everything.
    Quillmar::Streaming::g_transportRefuses = true;
    RemoteFile f = File("/blocked.bin", &blocked);
    std::string out;
    // The same file downloads in the test above, so the refusal comes from the switch. It is
    // global and has to be cleared again for later tests.
    EXPECT_FALSE(Fetch(f, 0, 10, &out));
    Quillmar::Streaming::g_transportRefuses = false;
}

TEST_F(TransportPeer, SchemesAndTheirLimits) {
    std::string out;
    // Plain http without digests is refused before any request.
    RemoteFile plain = File("/plain.bin", nullptr);
    EXPECT_FALSE(Fetch(plain, 0, 10, &out));
    EXPECT_EQ(Requests(m_nginx, "/plain.bin"), 0u);
    RemoteFile ftp = File("/plain.bin", nullptr);
    ftp.url = "ftp://127.0.0.1/plain.bin";
    EXPECT_FALSE(Fetch(ftp, 0, 10, &out));

    const std::string local = m_dir / "root/file.bin";
    testkit::WriteFile(m_dir / "secret.bin", m_data);
    std::filesystem::create_directories(m_dir / "root");
    testkit::WriteFile(local, m_data);
    RemoteFile file = File("/x", nullptr);
    file.url = "file://" + local;
    EXPECT_FALSE(Fetch(file, 10, 20, &out));  // no roots configured
    // file already points to m_roots, so the new root takes effect without building it again.
    m_roots = {m_dir / "root"};
    ASSERT_TRUE(Fetch(file, 10, 20, &out));
    EXPECT_EQ(out, m_data.substr(10, 20));
    // The first two paths name an existing file next to the root, once through a ".." step; rootx
    // begins with the root's text but does not lie below it.
    for (const std::string& outside : {m_dir / "root/../secret.bin", m_dir / "secret.bin", m_dir / "rootx"}) {
        file.url = "file://" + outside;
        EXPECT_FALSE(Fetch(file, 0, 10, &out)) << outside;
    }
}

TEST(StreamingTransportTls, PlainCopyOverHttps) {
    storagetest::ScopedStorageClock clock;
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    const std::string data = testkit::PatternBytes(3000);
    testkit::WriteFile(nginx.Root() + "/plain.bin", data);
    platform::inet::SetCertificateAuthorities(pki.caFile);
    RemoteFile f;
    f.url = f.path = nginx.Url("/plain.bin");
    // Without a layout the download would be refused over plain http, so the scheme is checked
    // first.
    ASSERT_EQ(f.url.rfind("https://", 0), 0u);
    std::string out(100, '\0');
    // The range covers the last 100 of 3000 bytes, up to the very end of the file.
    EXPECT_TRUE(DownloadByScheme(f, out.data(), data.size(), 2900, 100));
    EXPECT_EQ(out, data.substr(2900));
    platform::inet::SetCertificateAuthorities("");
}

}  // namespace
