// The layers of the stacks of archived files on their own: their place in the stack, the metadata layer of
// a patch file, the attributes layer and the MD5-verify layer, with python3's zlib and hashlib as the peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../iostack/IOStackTestSupport.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Hash.h"
#include "testkit/testkit.h"

namespace {

using namespace iostacktest;

// Layers turns a flag mask into the list of layers that really get built, top first. The cases pin
// that this list is not just the mask: MD5 verify alone still gets a base offset layer under it,
// direct file and memory given together with the Grevo read layer both drop out, and the long mask
// gains an align unit layer it never named.
TEST(ArchivedLayers, PlaceInTheStack) {
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> layers;  // from the top
    } cases[] = {
        {IOFLAG_MD5_VERIFY, {IOFLAG_MD5_VERIFY, IOFLAG_BASE_OFFSET}},
        {IOFLAG_DIRECT_FILE | IOFLAG_MEMORY | IOFLAG_GREVO_READ, {IOFLAG_BASE_OFFSET, IOFLAG_GREVO_READ}},
        {IOFLAG_DIRECT_FILE | IOFLAG_ATTRIBUTES | IOFLAG_LOCK | IOFLAG_SECTOR_ALIGN | IOFLAG_WRITE_VERIFY |
             IOFLAG_METADATA | IOFLAG_DELTA | IOFLAG_MD5_VERIFY,
         {IOFLAG_LOCK, IOFLAG_MD5_VERIFY, IOFLAG_METADATA, IOFLAG_ALIGN_UNIT, IOFLAG_WRITE_VERIFY,
          IOFLAG_SECTOR_ALIGN, IOFLAG_ATTRIBUTES, IOFLAG_DELTA, IOFLAG_BASE_OFFSET, IOFLAG_DIRECT_FILE}},
    };
    // Each test or fixture that builds its stack from these layers registers them itself, so it
    // can run alone or in any order. Registration therefore has to bear being repeated within one
    // process.
    RegisterArchiveLayers();
    for (const Case& c : cases) EXPECT_EQ(Layers(c.flags), c.layers) << std::hex << c.flags;
    // A handle that holds no file must give the null record and the zero archive handle, not be
    // dereferenced.
    IOStackHandle empty;
    EXPECT_EQ(GetArchiveStreamRecord(empty), nullptr);
    EXPECT_EQ(GetArchiveHandle(empty), 0u);
}

// A patch file under the metadata layer whose stored data starts with the given bytes.
struct PatchFile {
    // Members are destroyed in reverse order, so the patch file closes first, while the archive
    // and entry it was opened with still exist, and the directory goes last. Keep this order when
    // adding members.
    testkit::TempDir dir;
    ArchiveRecord archive;
    BlockEntry entry{};
    IOStackHandle file;

    // The stored bytes sit behind 300 bytes of filler, matching entry.filePos, so a read that
    // ignored the file's position would meet 0xA5 instead of the metadata. The checks are EXPECT
    // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
    explicit PatchFile(const Bytes& stored) {
        Bytes host(300, 0xA5);
        host.insert(host.end(), stored.begin(), stored.end());
        testkit::WriteFile(dir / "host.grv", std::string(host.begin(), host.end()));
        EXPECT_TRUE(OpenFile((dir / "host.grv").c_str(), 0, nullptr, &archive.hostFile));
        entry.filePos = 300;
        entry.compressedSize = stored.size();
        // Unlike both the stored size and the patch data's size, so a size check shows which of
        // the three was reported.
        entry.fileSize = 1234;
        entry.flags = BLOCK_EXISTS | BLOCK_PATCH_FILE;
        IORequest request{};
        request.name = "Data\\patched.bin";
        request.entry = &entry;
        request.blockIndex = 7;
        RegisterArchiveLayers();
        EXPECT_TRUE(OpenOnStack(IOFLAG_GREVO_READ | IOFLAG_METADATA, &request, &file));
        // The file keeps a pointer to this object's own archive member, so a PatchFile must stay
        // where it was built; a copy would still point into the original.
        file.Get()->archive = &archive;
    }
};

TEST(ArchivedMetadata, ChecksTheMetadataBlockOnTheFirstRead) {
    // A patch header announcing 100 bytes of patch data.
    Bytes valid = {28, 0, 0, 0, 0, 0, 0, 0x80, 100};
    valid.resize(256, 0);
    // The number after "read incomplete" equals the 5 bytes stored. The two after "meta corrupted"
    // match byte 2 and the last four bytes read as a signed little-endian word: 0, 0, 0, 0x80
    // gives -2147483648, and 1, 0, 0, 0 gives 1.
    struct Case {
        const char* what;
        Bytes stored;
        int32_t code;
        const char* text;
    } cases[] = {
        {"shorter than 8 bytes",
         {1, 0, 0, 0, 0},
         104,
         "System_Grevo::ReadAndInitializeMetadata - read incomplete 5"},
        {"byte 2 set",
         {1, 0, 1, 0, 0, 0, 0, 0x80},
         131,
         "System_Grevo::ReadAndInitializeMetadata - meta corrupted 1 -2147483648"},
        {"no marker word",
         {1, 0, 0, 0, 1, 0, 0, 0},
         131,
         "System_Grevo::ReadAndInitializeMetadata - meta corrupted 0 1"},
    };
    for (const Case& c : cases) {
        // A new file for each case, because the check belongs to the first read and an earlier
        // case must not have used it up.
        PatchFile patch(c.stored);
        IOStackFile* f = patch.file.Get();
        EXPECT_STREQ(f->name, "Data\\patched.bin");
        EXPECT_EQ(f->blockIndex, 7u);
        EXPECT_EQ(patch.file.GetSize(), 1234u) << "the size is the entry's";
        uint8_t byte;
        uint32_t n = 0;
        EXPECT_FALSE(patch.file.Read(&byte, 0, 1, &n)) << c.what;
        // The head of the list is the newest record, here the one left by the failed read.
        const auto* record = Quillmar::Error::GetRecords();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->m_code, c.code) << c.what;
        EXPECT_STREQ(record->m_message, c.text) << c.what;
        EXPECT_TRUE(f->stackHead->flags & IOFLAG_METADATA) << "the stack stays as it was";
    }
    // Valid metadata moves the file onto the delta stack, built over the layers below the metadata layer;
    // the archive reads its patches as stored, so that no base is looked for.
    PatchFile patch(valid);
    patch.archive.flags = 0x2000;
    // Called directly instead of through a read, so the switch of stacks is seen without any patch
    // data being decoded. The archive flags must be set before this call.
    EXPECT_TRUE(ReadAndInitializeMetadata(patch.file.Get()));
    EXPECT_EQ(patch.file.GetSize(), 100u) << "the patch data's size";
    uint32_t layers[8];
    // The return value marks the end of the filled part of the array, so the capacity passed must
    // match the array's length.
    const uint32_t n = DescribeStack(patch.file.Get()->stackHead, layers, 8);
    EXPECT_EQ(std::vector<uint32_t>(layers, layers + n),
              std::vector<uint32_t>({IOFLAG_DELTA, IOFLAG_GREVO_READ}));
}

// A failed run is reported but its output is still parsed. A key that is missing then reads as an
// empty string through the map's operator[], so the caller's comparison fails instead of crashing.
std::map<std::string, std::string> PythonSums(const std::string& path) {
    auto run = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/archived/io_peer.py", "sums", path});
    EXPECT_EQ(run.status, 0) << run.output;
    return testkit::ParseKeyValueLines(run.output);
}

// Two lowercase digits per byte with leading zeros kept, so 0x0a gives "0a"; the peer's digests
// are compared as text in this same form.
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(ArchivedAttributes, SumsEqualPythonsOnWriteAndRead) {
    RegisterArchiveLayers();
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    const Bytes data = Pattern(70000, 11);
    ArchiveRecord archive;
    archive.blocks.resize(3);
    BlockEntry entry{};
    entry.fileSize = data.size();
    {
        using namespace Quillmar::File;
        // The inner block ends the handle's life before python3 reads the file and before the sums
        // are looked up in the archive's block 2, the index set on the file below.
        IOStackHandle file = OpenStack(IOFLAG_DIRECT_FILE | IOFLAG_ATTRIBUTES, path.c_str(),
                                       OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_SHARE_READ, &entry);
        ASSERT_TRUE(file);
        file.Get()->archive = &archive;
        file.Get()->blockIndex = 2;
        // In pieces, with a piece written twice: only bytes past what was summed count.
        ASSERT_TRUE(file.Write(data.data(), 0, 30000));
        // This rewrites bytes 1000 to 5999 with what they already hold. The summed position stays
        // at 30000, exactly where the next write starts, so the sums cover 0 to 69999 once each.
        ASSERT_TRUE(file.Write(data.data() + 1000, 1000, 5000));
        ASSERT_TRUE(file.Write(data.data() + 30000, 30000, 40000));
    }
    auto sums = PythonSums(path);
    char crc[9];
    std::snprintf(crc, sizeof(crc), "%08x", unsigned(archive.blocks[2].crc32));
    EXPECT_EQ(crc, sums["crc32"]);
    EXPECT_EQ(Hex(archive.blocks[2].md5, 16), sums["md5"]);

    // Reading: a small gap is caught up, so the sums still complete.
    using namespace Quillmar::File;
    // No archive is attached this time, so the sums are taken from the file's own entry instead of
    // an archive block.
    IOStackHandle file = OpenStack(IOFLAG_DIRECT_FILE | IOFLAG_ATTRIBUTES, path.c_str(),
                                   OPEN_MODE_READ | OPEN_MODE_SHARE_READ | OPEN_MODE_EXISTING, &entry);
    ASSERT_TRUE(file);
    Bytes got(70000);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data(), 0, 20000, &n));
    // Skips bytes 20000 to 20499. The layer has to fetch those 500 bytes itself, as a sum over
    // only the requested ranges would differ from python3's. The buffer keeps zeros there, which
    // is why only the sums are compared.
    ASSERT_TRUE(file.Read(got.data() + 20500, 20500, 49500, &n));
    std::snprintf(crc, sizeof(crc), "%08x", unsigned(file.Get()->entry.crc32));
    EXPECT_EQ(crc, sums["crc32"]);
    EXPECT_EQ(Hex(file.Get()->entry.md5, 16), sums["md5"]);
}

// A host file written by python3: filler, the stored data, and its per-chunk digests.
struct Md5Fixture {
    // The path is built from the directory, so the directory must be declared first. The data file
    // comes last and is destroyed first, while the archive and its host file are still there for
    // the handler.
    testkit::TempDir dir;
    std::string path = dir / "host.grv";
    Bytes data;
    ArchiveRecord archive;
    IOStackHandle dataFile;

    // With prefix 100, size 10000 and chunk 4096 the host file holds 100 bytes of filler, chunks
    // of 4096, 4096 and 1808 bytes, then three 16-byte digests. A size of 0 leaves only the
    // filler.
    Md5Fixture(uint32_t prefix, uint32_t size, uint32_t chunk, bool writable = false) {
        auto run = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/archived/io_peer.py", "blob", path,
                                 std::to_string(prefix), std::to_string(size), std::to_string(chunk)});
        EXPECT_EQ(run.status, 0) << run.output;
        const Bytes all = FileBytes(path);
        // Cuts away the filler in front and the digests behind, leaving the bytes that reads are
        // compared with.
        data.assign(all.begin() + prefix, all.begin() + prefix + size);
        EXPECT_TRUE(
            OpenFile(path.c_str(), writable ? uint32_t(IOOPEN_WRITE) : 0u, nullptr, &archive.hostFile));
        archive.rawChunkSize = chunk;
        archive.name = "setup.grv";
        // The data file itself is only a memory stack; the entry fields set below tell where its
        // data lies in the host file. The archive's and the file's names both turn up in the error
        // text that the damage test expects.
        dataFile = OpenStack(IOFLAG_MEMORY, nullptr, 0);
        IOStackFile* f = dataFile.Get();
        f->archive = &archive;
        f->name = "Data\\file.bin";
        f->entry.filePos = prefix;
        f->entry.compressedSize = size;
        f->entry.fileSize = size;
        IOStackFile* owner = nullptr;
        EXPECT_TRUE(AttachMD5Verify(f, chunk, writable ? uint32_t(IOOPEN_WRITE) : 0u, &owner));
        EXPECT_EQ(owner, f) << "the file had no handler and got one";
    }
    // Calls the attached handler's function directly. The count goes in as the wanted size and
    // comes back as the delivered one, so a short read counts as a failure.
    bool Read(uint8_t* out, uint64_t offset, uint32_t size) {
        IOStackFile* f = dataFile.Get();
        uint32_t n = size;
        return f->readFunction(f->handler, out, offset, &n) && n == size;
    }
    bool Write(const uint8_t* in, uint64_t offset, uint32_t size) {
        IOStackFile* f = dataFile.Get();
        return f->writeFunction(f->handler, in, offset, size);
    }
    IOStackHandle& Companion() { return dataFile.Get()->handler->m_inner; }
};

TEST(ArchivedMD5Verify, ValidatedReads) {
    Md5Fixture f(100, 10000, 4096);
    // The cases meet the chunk borders at 4096 and 8192 in different ways: 4090 with 20 bytes
    // takes 6 from chunk 0 and 14 from chunk 1, 8192 with 1808 is exactly the short last chunk,
    // and 1 with 9998 touches all three chunks while starting and ending inside one.
    struct Case {
        uint64_t offset;
        uint32_t size;
    } cases[] = {{0, 10000}, {100, 10},    {0, 4096}, {4090, 20},   {4096, 4096},
                 {9990, 10}, {5000, 5000}, {1, 9998}, {8192, 1808}, {3000, 6000}};
    for (const Case& c : cases) {
        Bytes got(c.size, 0xEE);
        ASSERT_TRUE(f.Read(got.data(), c.offset, c.size)) << c.offset << " " << c.size;
        EXPECT_EQ(got, Bytes(f.data.begin() + c.offset, f.data.begin() + c.offset + c.size)) << c.offset;
    }
    // A request that runs past the stored data checks its stored part and reads what lies behind as it
    // is (here the first digest); one that starts past it is refused.
    Bytes got(20);
    ASSERT_TRUE(f.Read(got.data(), 9990, 20)) << "past the stored data";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), Bytes(f.data.begin() + 9990, f.data.end()));
    uint8_t digest[16];
    // The digests follow the data directly, so offsets 10000 to 10009 hold the first ten bytes of
    // chunk 0's digest.
    Quillmar::Hash::ComputeMD5(digest, f.data.data(), 4096);
    EXPECT_EQ(Bytes(got.begin() + 10, got.end()), Bytes(digest, digest + 10));
    EXPECT_FALSE(f.Read(got.data(), 10001, 20)) << "a start past the stored data";
}

TEST(ArchivedMD5Verify, DamagedChunkIsRefused) {
    Md5Fixture f(100, 10000, 4096);
    // One byte of chunk 1 changes on disk after the digests were made.
    IOStackHandle raw;
    ASSERT_TRUE(OpenFile(f.path.c_str(), IOOPEN_WRITE, nullptr, &raw));
    // Flipping all bits guarantees a different byte whatever the data holds. Offset 5000 lies in
    // chunk 1, which spans 4096 to 8191; the raw handle sees the whole host file, so the 100 bytes
    // of filler are added when writing.
    const uint8_t bad = f.data[5000] ^ 0xFF;
    ASSERT_TRUE(raw.Write(&bad, 100 + 5000, 1));
    raw.Release();

    Bytes got(10000);
    EXPECT_TRUE(f.Read(got.data(), 0, 4096)) << "chunk 0 is intact";
    EXPECT_TRUE(f.Read(got.data(), 8192, 1808)) << "chunk 2 is intact";
    const auto* before = Quillmar::Error::GetRecords();
    // Remembers how deep the record list already was, so that only records added by the next read
    // are compared. With no records the mark is -1, which lets a record of depth 0 count as new.
    const int32_t depth = before ? before->m_depth : -1;
    EXPECT_FALSE(f.Read(got.data(), 4990, 20));
    // Three refused repairs, each followed by its validation record, then the read's own.
    std::vector<std::pair<int32_t, std::string>> records;
    // The list runs from newest to oldest; inserting at the front restores the order in which the
    // records were made.
    for (const auto* r = Quillmar::Error::GetRecords(); r && r->m_depth > depth; r = r->m_next)
        records.insert(records.begin(), {r->m_code, r->m_message});
    const std::string refused =
        "'Quillmar::Grevo::GrvErrorHandler::HandleMD5BlockError' error handler disabled for "
        "'setup.grv # Data\\file.bin'.";
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {104, refused},
        {1006, "System_Grevo::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 4096 1 0"},
        {104, refused},
        {1006, "System_Grevo::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 4096 2 0"},
        {104, refused},
        {1006, "System_Grevo::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 4096 3 0"},
        {1006, "System_Grevo::MD5VerifyData::ValidateRead - InitializeMD5Buffer fail 1 4990"},
    };
    EXPECT_EQ(records, expected);
    EXPECT_FALSE(f.Read(got.data(), 0, 10000)) << "nothing of a damaged file is delivered whole";
    EXPECT_TRUE(f.Read(got.data(), 0, 4096)) << "the digests are read again after a failure";
}

TEST(ArchivedMD5Verify, SpansWidenToWholeChunks) {
    Md5Fixture f(0, 5000, 4096);
    struct Case {
        uint64_t offset;
        uint32_t size;
        uint64_t wantOffset;
        uint32_t wantSize;
    } cases[] = {{100, 10, 0, 4096}, {4100, 10, 4096, 904}, {0, 5000, 0, 5000}, {4095, 2, 0, 5000}};
    // The start is rounded down and the end up to a chunk border, but never past the data. For
    // 4100 with 10 bytes the end would be 8192 and is cut to 5000, leaving 904; 4095 with 2 bytes
    // crosses a border and needs both chunks.
    for (const Case& c : cases) {
        uint64_t offset = c.offset;
        uint32_t size = c.size;
        ASSERT_TRUE(f.Companion().GetPhysicalAddressSpan(&offset, &size, false));
        EXPECT_EQ(offset, c.wantOffset) << c.offset;
        EXPECT_EQ(size, c.wantSize) << c.offset;
    }
}

TEST(ArchivedMD5Verify, WrittenDigestsEqualPythons) {
    // The host file holds only the filler; the data and its digests are written through the companion.
    Md5Fixture f(64, 0, 4096, true);
    const Bytes data = Pattern(10000, 21);
    ASSERT_TRUE(f.Write(data.data(), 0, 3000));
    Bytes got(3000);
    // Reads back a chunk that is still incomplete, 3000 of 4096 bytes, at a time when its digest
    // has not been appended to the host file.
    ASSERT_TRUE(f.Read(got.data(), 0, 3000));
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 3000));
    ASSERT_TRUE(f.Write(data.data() + 3000, 3000, 2000));
    // A gap before the next write is filled with zeros, which the digests cover.
    ASSERT_TRUE(f.Write(data.data() + 6000, 6000, 4000));
    // The companion must go before the host file, since closing it still writes there. Both are
    // closed before the file is read back.
    f.dataFile.Get()->handler->m_inner.Release();  // the companion closes and appends the digests
    f.archive.hostFile.Release();

    Bytes expected = data;
    std::fill(expected.begin() + 5000, expected.begin() + 6000, 0);
    const Bytes all = FileBytes(f.path);
    // 10000 bytes in chunks of 4096 make three digests, the last over 1808 bytes, so the file is
    // 64 + 10000 + 48 = 10112 bytes long.
    ASSERT_EQ(all.size(), 64u + 10000 + 3 * 16);
    EXPECT_EQ(Bytes(all.begin() + 64, all.begin() + 64 + 10000), expected);
    auto run = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/archived/io_peer.py", "digests", f.path,
                             "64", "10000", "4096"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Hex(all.data() + 64 + 10000, 48), testkit::ParseKeyValueLines(run.output)["digests"]);
}

// Closing a companion that was never written to must leave the 64 bytes of filler alone, without
// even a digest of empty data.
TEST(ArchivedMD5Verify, EmptyFileWritesNoDigests) {
    Md5Fixture f(64, 0, 4096, true);
    f.dataFile.Get()->handler->m_inner.Release();
    f.archive.hostFile.Release();
    EXPECT_EQ(FileBytes(f.path).size(), 64u);
}

}  // namespace
