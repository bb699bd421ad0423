/*
 * Runs archives and plain files through the streaming layer of the file stack, with an nginx peer
 * as the server. The fixture pushes the layer, generates an archive and serves it in blocked form;
 * each test then lists local paths in the context and uses the ordinary file or archive calls on
 * them. What was fetched is judged by the server's access log, the count of local bytes and the
 * files left on disk. The layer stack, the streaming flag and the context belong to the process,
 * so every test has to end with streaming shut down.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "GrvArchive.h"
#include "../storage/StorageTestSupport.h"
#include "StreamingTestSupport.h"
#include "archive/api/ZFile.h"
#include "archive/streaming/StreamingLayer.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Memory.h"
#include "platform/internet.h"
#include "testkit/peers.h"

namespace {

namespace File = Quillmar::File;
namespace Streaming = Quillmar::Streaming;
// Data bytes per block. The served copy and the AddFile calls must use the same value, or the
// digests would be looked for in the wrong places.
constexpr int32_t kBlock = 4096;

// A failed load gives a marker text, so the comparison in the caller fails with a readable
// difference. The loaded buffer belongs to the caller and is freed once its bytes are copied.
std::string Load(const char* name, ZFileArchiveHandle archive) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!ZFileLoadFile(name, &buffer, archive, &size, 0)) return "<failed>";
    std::string text(static_cast<char*>(buffer), size);
    Quillmar::Memory::Free(buffer);
    return text;
}

size_t Requests(const testkit::NginxPeer& nginx, const std::string& target) {
    size_t n = 0;
    for (const auto& e : nginx.AccessLog()) n += e.target == target;
    return n;
}

// The streaming layer on the process's file stack, a context naming the nginx peer, and a generated
// archive served by it in the blocked form.
class StreamingLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        File::PushLayer(&File::FileStack_Streaming);
        m_archive = grvtest::Generate(m_dir, "setup.grv", R"({"version": 3, "rawChunk": 4096, "files": [
            {"name": "readme.txt", "text": "streamed archive"},
            {"name": "Data\\big.bin", "form": "zlib", "size": 60000, "seed": 7},
            {"name": "Data\\raw.bin", "size": 30000, "seed": 8, "random": true}]})");
        m_image = testkit::ReadFile(m_archive);
        testkit::WriteFile(m_nginx.Root() + "/setup.grv.blocked", streamingtest::Blocked(m_image, kBlock));
    }
    // Only builds the path; a test that wants a file there beforehand has to create the folder
    // itself.
    std::string Local(const std::string& name) { return m_dir / ("local/" + name); }
    // Generate leaves the plain content of each entry beside the archive, with the entry's index
    // as suffix: 1 is the content of Data\big.bin.
    std::string Expected(int i) { return testkit::ReadFile(m_archive + "." + std::to_string(i)); }

    // The order of these members matters. The context needs the running peer for its URL, and
    // since destruction goes in reverse, streaming is shut down before the peer and the folder go
    // away.
    storagetest::ScopedStorageClock m_clock;
    testkit::TempDir m_dir;
    testkit::NginxPeer m_nginx;
    streamingtest::Context m_context{m_nginx.Url("")};
    std::string m_archive;
    std::string m_image;
};

TEST_F(StreamingLayerTest, ArchiveReadsWhileItsPartialFileFills) {
    const std::string local = Local("setup.grv");
    // The size given is that of the plain image; the served copy is longer by 32 bytes for each
    // block.
    m_context.AddFile(1, local, m_nginx.Url(""), "/setup.grv.blocked", m_image.size(), kBlock);
    EXPECT_TRUE(Streaming::IsStreamingFile(local.c_str()));
    EXPECT_EQ(File::GetFileType(local.c_str()), File::FILE_TYPE_FILE);
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(local.c_str(), 1, 0x800, &handle));
    // The archive's own record of the host file shares the unit with this one.
    File::StreamRecord* host = nullptr;
    ASSERT_TRUE(File::Open(local.c_str(), 0x1005, 0, &host));
    Quillmar::Storage::UnitRef unit(host);
    ASSERT_TRUE(unit);
    // Local bytes are written by a queue, so the count is taken only when the queue is empty, or
    // after about 4 seconds (2000 waits of 2 ms) at the latest.
    auto settled = [&] {
        for (int i = 0; i < 2000 && unit->HasQueuedWrites(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return unit->m_backing->GetLocalBytes();
    };
    const uint64_t atOpen = settled();
    EXPECT_GT(atOpen, 0u);
    // Opening must fetch only a part; otherwise the later growth of the count could not show that
    // reads bring in more data.
    EXPECT_LT(atOpen, m_image.size());
    EXPECT_EQ(Load("readme.txt", handle), Expected(0));
    EXPECT_EQ(Load("Data\\big.bin", handle), Expected(1));
    EXPECT_EQ(Load("Data\\raw.bin", handle), Expected(2));
    EXPECT_GT(settled(), atOpen);
    EXPECT_GT(Requests(m_nginx, "/setup.grv.blocked"), 0u);
    // The unit reference, the test's own open and the archive's open each have to be released
    // before the count of open records is expected to be 0.
    unit.Reset();
    EXPECT_TRUE(File::Close(host));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);
    Streaming::Shutdown();
    const std::string disk = testkit::ReadFile(local);
    // The partial file is longer than the image because it carries data of its own behind it; its
    // last 24 bytes begin with ptv3.
    ASSERT_GT(disk.size(), m_image.size() + 24);
    EXPECT_EQ(disk.substr(disk.size() - 24, 4), "ptv3");
    // Reopened, the chunks that reached the partial file are not asked for again.
    m_nginx.AccessLog();
    // Shutdown took the layer off the stack and cleared the flag, so both are set again before the
    // second round.
    File::PushLayer(&File::FileStack_Streaming);
    Quillmar::Storage::IsStreamingActive = true;
    // Both this object and m_context call Shutdown when they are destroyed, so Shutdown has to
    // bear being repeated.
    streamingtest::Context again(m_nginx.Url(""));
    again.AddFile(1, local, m_nginx.Url(""), "/setup.grv.blocked", m_image.size(), kBlock);
    const size_t before = Requests(m_nginx, "/setup.grv.blocked");
    ASSERT_TRUE(ZFileOpenArchive(local.c_str(), 1, 0x800, &handle));
    EXPECT_EQ(Load("readme.txt", handle), Expected(0));
    EXPECT_EQ(Load("Data\\big.bin", handle), Expected(1));
    EXPECT_EQ(Load("Data\\raw.bin", handle), Expected(2));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Requests(m_nginx, "/setup.grv.blocked"), before);
}

TEST_F(StreamingLayerTest, FullyLocalFileNeverTouchesTheServer) {
    const std::string local = Local("setup.grv");
    std::filesystem::create_directories(m_dir / "local");
    testkit::WriteFile(local, m_image);  // a complete plain copy
    // The file on disk has exactly the listed size and nothing behind the image, unlike the
    // partial file of the test above.
    m_context.AddFile(1, local, m_nginx.Url(""), "/setup.grv.blocked", m_image.size(), kBlock);
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(local.c_str(), 1, 0x800, &handle));
    EXPECT_EQ(Load("Data\\big.bin", handle), Expected(1));
    EXPECT_EQ(Load("Data\\raw.bin", handle), Expected(2));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // The whole log is checked, so a request for any other target would fail the test too.
    EXPECT_TRUE(m_nginx.AccessLog().empty());
}

TEST_F(StreamingLayerTest, OpensShareOneRecord) {
    const std::string local = Local("f.bin");
    testkit::WriteFile(m_nginx.Root() + "/f.bin",
                       streamingtest::Blocked(testkit::PatternBytes(50000), kBlock));
    m_context.AddFile(2, local, m_nginx.Url(""), "/f.bin", 50000, kBlock);
    File::StreamRecord* a = nullptr;
    File::StreamRecord* b = nullptr;
    ASSERT_TRUE(File::Open(local.c_str(), 0x1005, 0, &a));
    // The dot step and the upper-case name lead to the same manifest key, so the second open
    // returns the record that is already open.
    ASSERT_TRUE(File::Open((m_dir / "local/./F.BIN").c_str(), 0x1005, 0, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(File::GetFileInfo(a)->m_size, 50000u);
    // This gives up one of two opens; the record must stay usable through b.
    ASSERT_TRUE(File::Close(a));
    std::string out(100, '\0');
    // The range ends with the file and lies in the short last block, which starts at 12 * 4096 =
    // 49152 and holds 848 bytes.
    ASSERT_TRUE(File::ReadAt(b, out.data(), 49900, 100));
    EXPECT_EQ(out, testkit::PatternBytes(100, 49900));
    EXPECT_FALSE(File::WriteAt(b, "x", 0, 1));  // writes are off
    // The switch is global, so it is cleared right after the write. EXPECT does not leave the test
    // on failure, so the clearing line is reached.
    Streaming::g_streamingWrites = true;
    EXPECT_TRUE(File::WriteAt(b, out.data(), 0, 100));
    Streaming::g_streamingWrites = false;
    EXPECT_FALSE(File::Delete(local.c_str()));  // open: the delete fails
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 1u);
    ASSERT_TRUE(File::Close(b));
    EXPECT_EQ(Streaming::OpenStreamedRecordCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(local));
    EXPECT_TRUE(File::Delete(local.c_str()));  // the partial copy really goes
    EXPECT_FALSE(std::filesystem::exists(local));
}

TEST_F(StreamingLayerTest, PathsAndListings) {
    std::filesystem::create_directories(m_dir / "local/sub");
    testkit::WriteFile(Local("plain.txt"), "on disk");
    testkit::WriteFile(Local("f.bin"), "partial copy");
    m_context.AddFile(3, Local("f.bin"), m_nginx.Url(""), "/f.bin", 1000, kBlock);
    m_context.AddFile(4, Local("deep/er/g.bin"), m_nginx.Url(""), "/g.bin", 1000, kBlock);
    // A size of 0 makes this entry a directory, whatever block size is passed.
    m_context.AddFile(5, Local("folder"), m_nginx.Url(""), "/folder", 0, kBlock);
    // Unlisted paths reach the disk layers.
    File::FileInfo info;
    ASSERT_TRUE(File::GetFileInfo(Local("plain.txt").c_str(), &info));
    EXPECT_EQ(info.m_size, 7u);
    // For a listed file the manifest's size counts, not the 12 bytes lying on disk.
    ASSERT_TRUE(File::GetFileInfo(Local("f.bin").c_str(), &info));
    EXPECT_EQ(info.m_size, 1000u);
    ASSERT_TRUE(File::GetFileInfo(Local("folder").c_str(), &info));
    EXPECT_EQ(info.m_type, File::FILE_TYPE_DIRECTORY);
    EXPECT_EQ(File::GetFileType(Local("folder").c_str()), File::FILE_TYPE_DIRECTORY);
    File::StreamRecord* none = nullptr;
    EXPECT_FALSE(File::Open(Local("folder").c_str(), 0x1005, 0, &none));  // no data to stream
    // Neither the queries nor the failed open may leave anything on disk.
    EXPECT_FALSE(std::filesystem::exists(Local("folder")));
    EXPECT_EQ(File::GetFileType(Local("deep/er/g.bin").c_str()), File::FILE_TYPE_FILE);
    EXPECT_EQ(File::GetFileType(Local("nothing").c_str()), File::FILE_TYPE_NONE);

    std::map<std::string, bool> seen;
    std::vector<std::string> order;
    struct Sink {
        std::map<std::string, bool>* seen;
        std::vector<std::string>* order;
    } sink{&seen, &order};
    // The callback captures nothing and reaches its two containers through the user pointer, which
    // comes back in each entry.
    ASSERT_TRUE(File::EnumerateDirectory((m_dir / "local").c_str(), &sink,
                                         [](const File::DirEntry& e) {
                                             auto* s = static_cast<Sink*>(e.m_user);
                                             s->order->push_back(e.m_name);
                                             (*s->seen)[e.m_name] = e.m_isDirectory;
                                             return true;
                                         },
                                         false));
    // Disk and manifest are merged: f.bin is in both but appears once, sub comes from disk alone,
    // and deep\er is one entry with its whole relative path. The zero-size entry is not listed.
    EXPECT_EQ(order, (std::vector<std::string>{"deep\\er", "f.bin", "plain.txt", "sub"}));
    EXPECT_TRUE(seen["deep\\er"]);
    EXPECT_FALSE(seen["f.bin"]);
}

TEST(StreamingLayerShutdown, OffByDefaultAndRemovedFromTheStack) {
    EXPECT_FALSE(Quillmar::Storage::IsStreamingActive);
    // Without a record the range counts as local.
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(nullptr, 0, 10), 1);
    EXPECT_FALSE(Streaming::IsStreamingFile("/anything"));
    File::PushLayer(&File::FileStack_Streaming);
    Quillmar::Storage::IsStreamingActive = true;
    File::LayerRef below;
    File::GetStackBelowStreaming(&below);
    File::LayerRef top;
    File::GetCurrentStack(&top);
    EXPECT_EQ(top.Get()->m_source, &File::FileStack_Streaming);
    EXPECT_EQ(below.Get(), top.Get()->m_next.Get());
    Streaming::Shutdown();
    EXPECT_FALSE(Quillmar::Storage::IsStreamingActive);
    // The stack is fetched again because the reference taken earlier still names the old top
    // layer.
    File::GetCurrentStack(&top);
    EXPECT_NE(top.Get()->m_source, &File::FileStack_Streaming);
}

TEST(StreamingLayerTls, PlainArchiveCopyOverHttps) {
    storagetest::ScopedStorageClock clock;
    testkit::TempDir dir;
    testkit::TestPKI pki;
    testkit::NginxPeer nginx(pki.localhost);
    const std::string archive = grvtest::Generate(dir, "plain.grv", R"({"version": 3, "files": [
        {"name": "Data\\big.bin", "form": "zlib", "size": 40000, "seed": 3}]})");
    testkit::WriteFile(nginx.Root() + "/plain.grv", testkit::ReadFile(archive));
    // The peer's certificate comes from the test PKI, so its authority must be set before the
    // first request.
    platform::inet::SetCertificateAuthorities(pki.caFile);
    File::PushLayer(&File::FileStack_Streaming);
    {
        // The inner scope ends the context while the peer and the certificate setting are still in
        // place.
        streamingtest::Context context(nginx.Url(""));
        const std::string local = dir / "local/plain.grv";
        // No block size means no layout, so the copy carries no digests. The transport refuses
        // such a copy over plain http, which is why this peer speaks https.
        context.AddFile(1, local, nginx.Url(""), "/plain.grv", testkit::ReadFile(archive).size());
        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(local.c_str(), 1, 0x800, &handle));
        EXPECT_EQ(Load("Data\\big.bin", handle), testkit::ReadFile(archive + ".0"));
        EXPECT_TRUE(ZFileCloseArchive(handle));
        Streaming::Shutdown();
    }
    platform::inet::SetCertificateAuthorities("");
}

}  // namespace
