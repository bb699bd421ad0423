/*
 * Asks whether archive data is held locally, by byte range, by open file and by entry name, first
 * for a plain archive and then for one whose host file is registered with a streaming context. The
 * streamed case starts from a complete local copy, so the answers begin at 1 and drop to 0 as
 * ranges of the host are marked missing. The layer is pushed and the file registered before the
 * archive is opened, and the marks add up through the test, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "GrvArchive.h"
#include "../storage/StorageTestSupport.h"
#include "../streaming/StreamingTestSupport.h"
#include "archive/api/ZFile.h"
#include "archive/archived/Locality.h"
#include "archive/streaming/StreamingLayer.h"
#include "base/File.h"
#include "testkit/testkit.h"

namespace {

namespace File = Quillmar::File;
using namespace System_Grevo;

const char* kArchive = R"({"version": 3, "rawChunk": 4096, "files": [
    {"name": "Data\\raw.bin", "size": 200000, "seed": 8, "random": true},
    {"name": "Data\\packed.bin", "form": "zlib", "size": 90000, "seed": 2},
    {"name": "readme.txt", "text": "local"}]})";

// Holds an archive file open for one scope. File and Entry read through the handle, so the name
// must exist in the archive.
struct OpenFile {
    ZFileFileHandle handle = nullptr;
    OpenFile(const char* name, ZFileArchiveHandle archive) {
        EXPECT_TRUE(ZFileOpenFileEx(name, 0u, archive, &handle));
    }
    ~OpenFile() { ZFileCloseFile(handle); }
    const IOStackHandle& File() const { return handle->file; }
    const BlockEntry& Entry() const { return handle->file.Get()->entry; }
};

TEST(ArchiveLocality, AlwaysLocalWithoutStreaming) {
    testkit::TempDir dir;
    const std::string path = grvtest::Generate(dir, "a.grv", kArchive);
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0x800, &archive));
    {
        // The inner block closes the file before its archive is closed below.
        OpenFile raw("Data\\raw.bin", archive);
        EXPECT_EQ(IsArchiveRangeLocal(raw.File(), 0, 10), 1);
        EXPECT_EQ(IsArchiveRangeLocal(raw.File(), 0, raw.Entry().fileSize), 1);
        EXPECT_EQ(IsArchiveFileLocal(raw.File().Get()), 1);
        EXPECT_EQ(IsEntryLocal("Data\\raw.bin", archive), 1);
    }
    // An unknown name gives -1, which keeps it apart from an entry that is present but not local.
    EXPECT_EQ(IsEntryLocal("Data\\none.bin", archive), -1);
    EXPECT_EQ(IsArchiveFileLocal(nullptr), 1);
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

// A complete local copy of a streamed archive, with ranges of its host marked missing by the test.
TEST(ArchiveLocality, StreamedHostRanges) {
    storagetest::ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string image = testkit::ReadFile(grvtest::Generate(dir, "a.grv", kArchive));
    const std::string local = dir / "local/a.grv";
    std::filesystem::create_directories(dir / "local");
    testkit::WriteFile(local, image);
    File::PushLayer(&File::FileStack_Streaming);
    streamingtest::Context context("https://127.0.0.1:1");
    context.AddFile(1, local, "https://127.0.0.1:1", "/a.grv", image.size());
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(local.c_str(), 1, 0x800, &archive));
    // A second handle on the same host file, used to mark ranges missing beneath the open archive.
    File::StreamRecord* host = nullptr;
    ASSERT_TRUE(File::Open(local.c_str(), 0x1005, 0, &host));
    {
        OpenFile raw("Data\\raw.bin", archive);
        OpenFile packed("Data\\packed.bin", archive);
        const BlockEntry e = raw.Entry();
        ASSERT_EQ(e.compressedSize, 200000u);
        EXPECT_EQ(IsEntryLocal("Data\\raw.bin", archive), 1);
        EXPECT_EQ(IsArchiveRangeLocal(raw.File(), 100000, 10), 1);
        // 200000 bytes in chunks of 4096 make 48 full chunks and a partial one, so 49 digests of
        // 16 bytes.
        EXPECT_EQ(MD5TableSize(GetArchivePtr(false, archive), e.compressedSize), 49u * 16);
        const BlockEntry p = packed.Entry();
        ASSERT_NE(p.flags & 0xFF00, 0u);
        EXPECT_EQ(IsArchiveRangeLocal(packed.File(), 0, 100), 1);

        // The digests after the data: every range needs its digest entries, the last bytes all of them.
        const uint64_t digests = e.filePos + e.compressedSize;
        // Drops only the digest of chunk 48, the last one, at 48 * 16 = 768 bytes into the table.
        // The file's data stays present, so the zeros below come from the digest alone.
        ASSERT_TRUE(Quillmar::Streaming::MarkStreamedRangeMissing(host, digests + 48 * 16, 16));
        EXPECT_EQ(IsArchiveRangeLocal(raw.File(), e.compressedSize - 10, 10), 0);
        EXPECT_EQ(IsEntryLocal("Data\\raw.bin", archive), 0);
        EXPECT_EQ(IsArchiveFileLocal(raw.File().Get()), 0);
        EXPECT_EQ(IsArchiveRangeLocal(raw.File(), 0, 10), 0);  // entry 0 shares the missing chunk

        // A compressed file's logical range is tested as the sectors that hold it.
        ASSERT_TRUE(Quillmar::Streaming::MarkStreamedRangeMissing(host, p.filePos, 1));
        // One missing byte at the start of the packed data is enough to make the first 100 logical
        // bytes unavailable.
        EXPECT_EQ(IsArchiveRangeLocal(packed.File(), 0, 100), 0);
        EXPECT_EQ(IsEntryLocal("Data\\packed.bin", archive), 0);
    }
    EXPECT_TRUE(File::Close(host));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
