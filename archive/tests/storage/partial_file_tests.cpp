/*
 * Exercises files that are filled chunk by chunk and remember on disk which chunks are present.
 * OpenSingle gives the form that keeps a bitfield and a trailer behind the data, OpenSplit the
 * form that keeps them in a companion file. A test writes ranges, queries them, closes and reopens
 * the file, and compares the raw bytes on disk. The flush interval, lock takeover and retry waits
 * run on ScopedStorageClock, which is declared before the files so that it outlives them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "StorageTestSupport.h"
#include "archive/storage/PartialFile.h"
#include "base/Error.h"
#include "base/File.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::Storage;
using storagetest::ScopedStorageClock;
// 16384 bytes, held in 32 bits. Products such as 256 * C (4 MiB) still fit, and the int32_t casts
// below are there because the write calls take a signed size.
constexpr uint32_t C = kDefaultChunkSize;

// The result owns the file, so resetting it or leaving its scope closes it. A failed open gives an
// empty pointer, which the tests check as false.
std::unique_ptr<PartialFileBase> OpenSingle(const std::string& path, uint64_t size, int32_t tag,
                                            Quillmar::File::PreallocateOptions* options = nullptr) {
    Quillmar::File::LayerRef stack;
    Quillmar::File::GetCurrentStack(&stack);
    return std::unique_ptr<PartialFileBase>(PartialFile::Open(stack, path.c_str(), size, tag, options));
}

std::unique_ptr<PartialFileBase> OpenSplit(const std::string& path, uint64_t size, int32_t tag) {
    Quillmar::File::LayerRef stack;
    Quillmar::File::GetCurrentStack(&stack);
    return std::unique_ptr<PartialFileBase>(SplitPartialFile::Open(stack, path.c_str(), size, tag, nullptr));
}

// The cast is unchecked, so it may be used only on what OpenSingle returned. It gives access to
// Flush and GetDirtyRange.
PartialFile* Single(const std::unique_ptr<PartialFileBase>& p) { return static_cast<PartialFile*>(p.get()); }

std::string Chunks(uint32_t count, char fill) { return std::string(size_t(count) * C, fill); }

// Writes each header, reads it back, then damages one field at a time to show that the parser
// refuses it.
TEST(PartialFileFormats, HeadersRoundTripAndRejects) {
    uint8_t raw[kHeaderSize];
    WritePtv3Trailer({3, -7, 123456789012ull, 4096}, raw);
    Ptv3Trailer t{};
    ASSERT_TRUE(ParsePtv3Trailer(raw, &t));
    EXPECT_EQ(t.tag, -7);
    EXPECT_EQ(t.size, 123456789012ull);
    EXPECT_EQ(t.chunkSize, 4096u);
    struct Case {
        size_t at;
        // The damaged fields are the first letter of the magic "ptv3", the version (3 becomes 2)
        // and the chunk size.
        uint8_t value;
    } broken[] = {{0, 'P'}, {4, 2}, {20, 0}};
    for (const Case& c : broken) {
        uint8_t copy[kHeaderSize];
        std::memcpy(copy, raw, sizeof(raw));
        copy[c.at] = c.value;
        // The chunk size 4096 is 0x1000, so its byte at 20 is zero already and changing that one
        // byte would alter nothing. Clearing all four makes the chunk size zero, which must be
        // refused.
        if (c.at == 20) std::memset(copy + 20, 0, 4);
        EXPECT_FALSE(ParsePtv3Trailer(copy, &t)) << c.at;
    }
    WriteMetaHeader({5, 9, C}, raw);
    MetaHeader h{};
    ASSERT_TRUE(ParseMetaHeader(raw, &h));
    EXPECT_EQ(h.size, 5u);
    EXPECT_EQ(h.tag, 9);
    // Turns the magic "PARTIAL1" into "PARTIAL2".
    raw[7] = '2';
    EXPECT_FALSE(ParseMetaHeader(raw, &h));
    uint64_t fileSize = 0;
    // With one-byte chunks, the data size plus the bitfield and trailer exceeds 64 bits, so the
    // call has to report failure instead of a wrapped size.
    EXPECT_FALSE(Ptv3FileSize(~0ull, 1, &fileSize));
    ASSERT_TRUE(Ptv3FileSize(3 * C + 1, C, &fileSize));
    // 3 * C + 1 bytes make four chunks, whose bits fit in one byte; the trailer adds 24.
    EXPECT_EQ(fileSize, 3 * C + 1 + 1 + 24);
}

// A file of exactly the expected size without a trailer is taken as complete: all its chunks count
// as present, and the bitfield and trailer are appended behind the data.
TEST(PartialFile, PlainCompleteCopyGainsBitfieldAndTrailer) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    const std::string content = testkit::PatternBytes(3 * C + 100);
    testkit::WriteFile(path, content);
    {
        auto p = OpenSingle(path, content.size(), 5);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->HasAllChunks());
        EXPECT_FALSE(p->IsReadOnly());
        EXPECT_EQ(p->GetLocalBytes(), content.size());
        std::string got(200, '\0');
        // Crosses a chunk boundary, with 50 bytes from chunk 2 and 100 from the short chunk 3, and
        // ends exactly at the end of the data.
        ASSERT_TRUE(p->Fetch(got.data(), 3 * C - 50, 150));
        EXPECT_EQ(got.substr(0, 150), content.substr(3 * C - 50, 150));
        // One byte more than the data holds: the whole fetch fails instead of being shortened.
        EXPECT_FALSE(p->Fetch(got.data(), content.size() - 10, 11));
    }
    const std::string disk = testkit::ReadFile(path);
    ASSERT_EQ(disk.size(), content.size() + 1 + 24);
    EXPECT_EQ(disk.substr(0, content.size()), content);
    // Four chunks, the last one short, set the bits 0 to 3.
    EXPECT_EQ(uint8_t(disk[content.size()]), 0x0F);
    EXPECT_EQ(disk.substr(content.size() + 1, 4), "ptv3");
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST(PartialFile, TrailerAcceptance) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    {
        auto p = OpenSingle(path, 4 * C, 11);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->HasAllChunks());
        // Chunk 1 is the marker: whether a later open still finds it tells if the trailer was
        // accepted.
        ASSERT_TRUE(p->WriteChunks(Chunks(1, 'a').data(), C, C));
    }
    struct Case {
        uint64_t size;
        int32_t tag;
        bool keepsChunk;
    } cases[] = {{4 * C, -11, true}, {4 * C, 11, true}, {4 * C, 12, false}};
    for (const Case& c : cases) {
        auto p = OpenSingle(path, c.size, c.tag);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->IsRangeLocal(C, C), c.keepsChunk) << c.tag;
        if (c.keepsChunk) {
            ASSERT_TRUE(p->WriteChunks(Chunks(1, 'a').data(), C, C));
        }
    }
    // A different size starts over with an empty bitfield of the new size.
    auto p = OpenSingle(path, 2 * C, 11);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->IsRangeLocal(C, 1));
    EXPECT_EQ(testkit::ReadFile(path).size(), 2 * C + 1 + 24);
}

// A write must start on a chunk boundary and end on another one or exactly at the end of the file,
// here 3 * C + 10.
TEST(PartialFile, WriteChunksAcceptsOnlyWholeChunks) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const uint64_t size = 3 * C + 10;
    auto p = OpenSingle(dir / "data.bin", size, 1);
    ASSERT_TRUE(p);
    const std::string data = Chunks(4, 'x');
    struct Case {
        uint64_t offset;
        int32_t size;
        bool ok;
    } cases[] = {
        {1, int32_t(C), false},          // misaligned start
        {0, int32_t(C) - 1, false},      // not whole, not the end
        {3 * C, 9, false},               // short of the end
        {3 * C, 11, false},              // past the end
        {2 * C, int32_t(2 * C), false},  // past the end
        {3 * C, 10, true},               // the short last chunk
        {0, int32_t(2 * C), true},       // two whole chunks
    };
    for (const Case& c : cases) EXPECT_EQ(p->WriteChunks(data.data(), c.offset, c.size), c.ok) << c.offset;
    EXPECT_TRUE(p->IsRangeLocal(0, 2 * C));
    // The refused write of two chunks at 2 * C would have covered this one, so a refused write
    // marks nothing, not even the part that lies within the file.
    EXPECT_FALSE(p->IsRangeLocal(2 * C, 1));
    EXPECT_TRUE(p->IsRangeLocal(3 * C, 10));
    EXPECT_FALSE(p->HasAllChunks());
    ASSERT_TRUE(p->WriteChunks(data.data(), 2 * C, int32_t(C)));
    EXPECT_TRUE(p->HasAllChunks());
}

TEST(PartialFile, WrittenBytesAreTrackedByRange) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    const std::string data = testkit::PatternBytes(4 * C);
    {
        auto p = OpenSingle(path, 4 * C, 3);
        ASSERT_TRUE(p);
        // WriteRange takes any piece, but a chunk becomes local once its bytes are all covered.
        // Here 10000 of 16384 are written.
        ASSERT_TRUE(p->WriteRange(data.data(), 0, 10000));
        // The same bytes twice add up to more than a chunk, yet leave its tail unwritten.
        ASSERT_TRUE(p->WriteRange(data.data(), 0, 10000));
        EXPECT_FALSE(p->IsRangeLocal(0, 1));
        // A write ending exactly on a boundary completes the chunks it covers, and only those.
        int32_t first = 0, last = 0;
        // Clears the changed range, so that the one read below comes from the next write alone.
        Single(p)->Flush();
        ASSERT_TRUE(p->WriteRange(data.data() + 2 * C, 2 * C, int32_t(C)));
        // Both ends are chunk numbers and inclusive, so one changed chunk gives 2 and 2.
        Single(p)->GetDirtyRange(&first, &last);
        EXPECT_EQ(first, 2);
        EXPECT_EQ(last, 2);
        EXPECT_FALSE(p->IsRangeLocal(3 * C, 1));
    }
    // The partial count survives the close; the second piece completes the chunk.
    auto p = OpenSingle(path, 4 * C, 3);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->IsRangeLocal(0, 1));
    // 10000 + 6384 = 16384. Without the count kept from the first opening, this piece would leave
    // chunk 0 missing.
    ASSERT_TRUE(p->WriteRange(data.data() + 10000, 10000, 6384));
    EXPECT_TRUE(p->IsRangeLocal(0, C));
    EXPECT_TRUE(p->IsRangeLocal(2 * C, C));
    std::string got(C, '\0');
    ASSERT_TRUE(p->Fetch(got.data(), 0, C));
    EXPECT_EQ(got, data.substr(0, C));
    // Starts on the last byte and asks for two, one past the end.
    EXPECT_FALSE(p->WriteRange(data.data(), 4 * C - 1, 2));
}

// Two paths of 300 bytes that share their first 259 are two files: neither matches the other, and one does
// not take the chunks the other left partly written.
TEST(PartialFile, LongPathsThatShareTheirStartAreTwoFiles) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    // The length is spread over folders because a single file name may not exceed 255 bytes on the
    // usual file systems.
    const std::string folder = testkit::DeepPath(dir.Path(), 250);
    std::filesystem::create_directories(folder);
    const std::string shared = folder + "/" + std::string(259 - folder.size() - 1, 'n');
    const std::string a = shared + "a" + std::string(40, 'x'), b = shared + "b" + std::string(40, 'x');
    // 259 shared bytes, one that differs and 40 more. Should the folder length change, this guards
    // the position of the difference.
    ASSERT_EQ(a.size(), 300u);
    const std::string data = testkit::PatternBytes(2 * C);
    {
        auto p = OpenSingle(a, 2 * C, 3);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->Matches(a.c_str(), 2 * C, 3));
        EXPECT_FALSE(p->Matches(b.c_str(), 2 * C, 3));
        ASSERT_TRUE(p->WriteRange(data.data(), 0, 10000));
    }
    auto p = OpenSingle(b, 2 * C, 3);
    ASSERT_TRUE(p);
    // Bytes 10000 to 16383 would complete chunk 0 if they were added to the first 10000 written to
    // the other path.
    ASSERT_TRUE(p->WriteRange(data.data() + 10000, 10000, int32_t(C) - 10000));
    EXPECT_FALSE(p->IsRangeLocal(0, C)) << "the other file's first piece was counted";
}

TEST(PartialFile, RangeQueries) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const uint64_t size = 6 * C + 100;  // chunks 0..6, the last one short
    auto p = OpenSingle(dir / "data.bin", size, 1);
    ASSERT_TRUE(p);
    const std::string data = Chunks(7, 'q');
    ASSERT_TRUE(p->WriteChunks(data.data(), 1 * C, int32_t(2 * C)));  // chunks 1, 2
    ASSERT_TRUE(p->WriteChunks(data.data(), 4 * C, int32_t(C)));      // chunk 4
    EXPECT_EQ(p->CountLocalBytes(C + 10, 2 * C - 10), 2 * C - 10);    // ends on a boundary: whole last chunk
    // The range runs from C / 2 to 2.5 * C. Its first half chunk lies in missing chunk 0 and does
    // not count, which leaves 1.5 * C.
    EXPECT_EQ(p->CountLocalBytes(C / 2, 2 * C), 2 * C - C / 2);
    EXPECT_EQ(p->GetLocalBytes(), 3 * C);

    ChunkRun run{};
    // False means that the run stops before the end of the range asked for, as local data follows
    // it; true means that nothing but the run is left.
    EXPECT_FALSE(p->FindMissingRun(0, 5 * C, run));  // chunk 0 missing, then chunk 1 present
    EXPECT_EQ(run.offset, 0u);
    EXPECT_EQ(run.chunkCount, 1u);
    EXPECT_TRUE(p->FindMissingRun(5 * C, size - 5 * C, run));  // the final run reaches the end
    EXPECT_EQ(run.offset, 5 * C);
    EXPECT_EQ(run.size, C + 100);
    // A range without a missing chunk gives an empty run, and counts as reaching the end.
    EXPECT_TRUE(p->FindMissingRun(C, 2 * C, run));
    EXPECT_EQ(run.size, 0u);

    // The run covers C + 5 to 4 * C + 5. Passing over chunks 1 and 2 moves its start to 3 * C and
    // leaves C + 5 bytes.
    run = ChunkRun{C + 5, 3 * C, 0, false};
    EXPECT_TRUE(p->SkipLocal(run));  // stops on chunk 3
    EXPECT_EQ(run.offset, 3 * C);
    EXPECT_EQ(run.size, C + 5);
    // Cuts the run where the missing stretch ends, so the 5 bytes in chunk 4 are dropped.
    EXPECT_TRUE(p->MeasureMissing(run));
    EXPECT_EQ(run.size, C);  // chunk 4 is present
    // Widens 3 bytes inside chunk 5 to the whole chunk and returns the number of chunks covered.
    run = ChunkRun{5 * C + 7, 3, 0, false};
    EXPECT_EQ(p->AlignRun(run), 1u);
    EXPECT_EQ(run.offset, 5 * C);
    EXPECT_EQ(run.size, C);
    run = ChunkRun{6 * C + 1, 2, 0, false};
    EXPECT_EQ(p->AlignRun(run), 1u);
    EXPECT_EQ(run.size, 100u);  // limited to the file

    // One byte marked missing drops its whole chunk, since a bit stands for a chunk; chunk 2
    // beside it stays.
    EXPECT_TRUE(p->MarkMissing(C + 1, 1));
    EXPECT_FALSE(p->IsRangeLocal(C, 1));
    EXPECT_TRUE(p->IsRangeLocal(2 * C, C));
}

TEST(PartialFile, BitfieldReachesDiskOnFlushInterval) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    const uint64_t size = 20 * C;
    auto p = OpenSingle(path, size, 1);
    ASSERT_TRUE(p);
    const std::string data = Chunks(1, 'z');
    // The bitfield starts right behind the data, so its first byte, for chunks 0 to 7, lies at
    // offset size.
    auto diskBits = [&] { return uint8_t(testkit::ReadFile(path)[size]); };
    ASSERT_TRUE(p->WriteChunks(data.data(), 0, int32_t(C)));
    EXPECT_EQ(diskBits(), 0);
    // The interval is looked at during a write, so time passing alone stores nothing. The second
    // write then stores the bits of both chunks, and the third waits for the next interval.
    clock.AdvanceMs(kFlushIntervalMs);
    ASSERT_TRUE(p->WriteChunks(data.data(), C, int32_t(C)));
    EXPECT_EQ(diskBits(), 0x03);
    ASSERT_TRUE(p->WriteChunks(data.data(), 2 * C, int32_t(C)));
    EXPECT_EQ(diskBits(), 0x03);
    p.reset();  // closing writes the changed bitfield
    EXPECT_EQ(uint8_t(testkit::ReadFile(path)[size]), 0x07);
}

TEST(PartialFile, SecondProcessHoldsTheLock) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    const uint64_t size = 8 * C;
    OpenSingle(path, size, 4).reset();  // a valid partial file, no chunk present
    const std::string ready = dir / "ready";
    // A real second process holds the lock. After locking the file it merely sleeps, so nothing
    // renews the heartbeat. The "ready" file appears after the lock is held, which keeps the open
    // below from coming first.
    auto holder = std::make_unique<testkit::Process>(std::vector<std::string>{
        testkit::Python(), "-c",
        "import fcntl,sys,time\nf=open(sys.argv[1],'w')\nfcntl.flock(f,fcntl.LOCK_EX)\n"
        "open(sys.argv[2],'w').close()\ntime.sleep(120)\n",
        path + ".lock", ready});
    // Waits up to 10 seconds of real time, as the test clock does not drive the child process.
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready));

    auto p = OpenSingle(path, size, 4);
    ASSERT_TRUE(p);
    // A lock held elsewhere does not fail the open: chunks can be written and read, while the
    // bitfield on disk is left to the holder.
    EXPECT_TRUE(p->IsReadOnly());
    const std::string data = Chunks(1, 'k');
    auto diskBits = [&] { return uint8_t(testkit::ReadFile(path)[size]); };
    ASSERT_TRUE(p->WriteChunks(data.data(), 0, int32_t(C)));
    EXPECT_TRUE(Single(p)->Flush());  // skipped, and still a success
    EXPECT_TRUE(p->IsRangeLocal(0, C));
    EXPECT_EQ(diskBits(), 0);
    // Stale, but the holder still holds it: the write is skipped again.
    clock.AdvanceWallSeconds(51);
    p->NoteCompletedChunks(0, 0);
    EXPECT_TRUE(Single(p)->Flush());
    EXPECT_TRUE(p->IsReadOnly());
    EXPECT_EQ(diskBits(), 0);

    holder->Stop();
    holder.reset();
    // Takes the offset back to zero, so that the heartbeat looks recent again and the age limit is
    // tested apart from the lock itself.
    clock.AdvanceWallSeconds(-51);
    p->NoteCompletedChunks(0, 0);
    EXPECT_TRUE(Single(p)->Flush());  // the holder is gone but its heartbeat is fresh
    EXPECT_TRUE(p->IsReadOnly());
    // The offset is now 49 s, and 51 s after the next step. Time the test itself takes adds to
    // both, because wall time follows the system's clock.
    clock.AdvanceWallSeconds(49);
    p->NoteCompletedChunks(0, 0);
    EXPECT_TRUE(Single(p)->Flush());
    EXPECT_TRUE(p->IsReadOnly());
    clock.AdvanceWallSeconds(2);
    p->NoteCompletedChunks(0, 0);
    EXPECT_TRUE(Single(p)->Flush());  // 51 s without a heartbeat: taken over
    EXPECT_FALSE(p->IsReadOnly());
    EXPECT_EQ(diskBits(), 0x01);
    p.reset();
    // After the takeover this object owns the lock file, and deletes it on closing.
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST(PartialFile, LockReleasedByItsHolderIsTakenAtOnce) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    const uint64_t size = 8 * C;
    auto holder = OpenSingle(path, size, 4);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(holder->IsReadOnly());
    auto other = OpenSingle(path, size, 4);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->IsReadOnly());
    ASSERT_TRUE(other->WriteChunks(Chunks(1, 'r').data(), C, int32_t(C)));
    // Differs from the test above in that no time is advanced: with the lock file gone, the next
    // flush takes the lock without waiting for a heartbeat to age.
    holder.reset();  // closes and deletes its lock file: nobody is left to wait for
    EXPECT_TRUE(Single(other)->Flush());
    EXPECT_FALSE(other->IsReadOnly());
    EXPECT_EQ(uint8_t(testkit::ReadFile(path)[size]), 0x02);
}

TEST(PartialFile, SparseFileShowsHoles) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    if (!Quillmar::File::SupportsSparseFiles(dir.Path().c_str())) GTEST_SKIP() << "no sparse files here";
    const std::string path = dir / "data.bin";
    const uint64_t size = 256 * C;  // 4 MiB
    auto blocks = [&] {
        struct stat st {};
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size is.
        return uint64_t(st.st_blocks) * 512;
    };
    Quillmar::File::PreallocateOptions sparse;
    sparse.m_flag = true;
    {
        auto p = OpenSingle(path, size, 2, &sparse);
        ASSERT_TRUE(p);
        EXPECT_LT(blocks(), size / 8);
        // 64 chunks are 1 MiB of the 4 MiB, so the allocated size must lie between 1 and 2 MiB.
        ASSERT_TRUE(p->WriteChunks(Chunks(64, 'w').data(), 0, int32_t(64 * C)));
        EXPECT_GE(blocks(), 64 * C);
        EXPECT_LT(blocks(), size / 2);
    }
    // A preallocated copy reopened with the sparse switch releases its missing runs before the tail.
    const std::string full = dir / "full.bin";
    {
        auto p = OpenSingle(full, size, 2);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->WriteChunks(Chunks(1, 'w').data(), 200 * C, int32_t(C)));
    }
    struct stat before {};
    ASSERT_EQ(stat(full.c_str(), &before), 0);
    // Makes sure that the file really was allocated in full; otherwise the drop measured below
    // would prove nothing.
    ASSERT_GE(uint64_t(before.st_blocks) * 512, size);
    auto p = OpenSingle(full, size, 2, &sparse);
    ASSERT_TRUE(p);
    struct stat after {};
    ASSERT_EQ(stat(full.c_str(), &after), 0);
    const uint64_t allocated = uint64_t(after.st_blocks) * 512;
    // About 56 chunks remain, from 200 to 255. The bounds of 55 and 106 chunks leave room for the
    // file system's own rounding.
    EXPECT_LT(allocated, size - 150 * C);  // chunks 0..199 released
    EXPECT_GE(allocated, 55 * C);          // chunks 201.. stay, as the final run
    EXPECT_TRUE(p->IsRangeLocal(200 * C, C));
}

TEST(PartialFile, ElevenFailedOpensWaitAndGiveUp) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "busy";
    std::filesystem::create_directory(path);  // a folder cannot be opened as the data file
    EXPECT_FALSE(OpenSingle(path, C, 1));
    // The sum of the waits between the attempts, which the test clock adds up without sleeping.
    EXPECT_EQ(clock.SleptMs(), 55601u);
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    // A cancelled preallocation stops at once.
    Quillmar::File::PreallocateOptions cancelled;
    cancelled.m_result = Quillmar::File::PREALLOCATE_RESULT_CANCELLED;
    EXPECT_FALSE(OpenSingle(dir / "other", C, 1, &cancelled));
    // The sum is unchanged, so the cancelled open did not wait once.
    EXPECT_EQ(clock.SleptMs(), 55601u);
}

// Stands in for memory running out: no bitfield can be had.
class NoBitfields : public IBitfieldFactory {
public:
    Bitfield* Create(int64_t) override { return nullptr; }
    void Destroy(Bitfield*) override {}  // it never made one
};

TEST(PartialFile, NoBitfieldFailsTheOpenCleanly) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    IBitfieldFactory* local = GetBitfieldFactory();
    NoBitfields none;
    // The factory is process-wide and points at a local object, so it must be put back before this
    // test ends. The checks in between are EXPECTs, which do not return early.
    SetBitfieldFactory(&none);
    EXPECT_FALSE(OpenSingle(dir / "data.bin", 4 * C, 1));
    // The same sum as for a file that cannot be opened: a missing bitfield goes through the same
    // retries.
    EXPECT_EQ(clock.SleptMs(), 55601u);
    SetBitfieldFactory(nullptr);  // back to the process's own
    EXPECT_EQ(GetBitfieldFactory(), local);
    EXPECT_FALSE(std::filesystem::exists(dir / "data.bin.lock"));
    EXPECT_TRUE(OpenSingle(dir / "data.bin", 4 * C, 1));
}

TEST(SplitPartialFile, MetaCompanionKeepsTheBitfield) {
    ScopedStorageClock clock;
    testkit::TempDir dir;
    const std::string path = dir / "data.bin";
    const uint64_t size = 2 * C + 7;
    const std::string data = testkit::PatternBytes(size);
    {
        auto p = OpenSplit(path, size, 9);
        ASSERT_TRUE(p);
        // The data file has exactly the size of the data, with no bitfield or trailer behind it.
        EXPECT_EQ(testkit::ReadFile(path).size(), size);
        ASSERT_TRUE(p->WriteChunks(data.data() + 2 * C, 2 * C, 7));
        EXPECT_FALSE(p->WriteChunks(data.data(), 1, int32_t(C)));
        // Read while the file is still open and the clock has not moved: here the bit is on disk
        // right after the write, without a flush interval.
        const std::string meta = testkit::ReadFile(path + ".meta");
        // A header of 24 bytes and one byte of bits for three chunks.
        ASSERT_EQ(meta.size(), 25u);
        EXPECT_EQ(meta.substr(0, 8), "PARTIAL1");
        EXPECT_EQ(uint8_t(meta[24]), 0x04);
    }
    {
        auto p = OpenSplit(path, size, -9);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->IsRangeLocal(2 * C, 7));
        EXPECT_FALSE(p->IsRangeLocal(0, 1));
        ASSERT_TRUE(p->WriteChunks(data.data(), 0, int32_t(2 * C)));
        EXPECT_TRUE(p->HasAllChunks());
        std::string got(size, '\0');
        ASSERT_TRUE(p->Fetch(got.data(), 0, size));
        EXPECT_EQ(got, data);
    }
    // A header with another chunk size would not fit the bitfield: it is not taken.
    std::string meta = testkit::ReadFile(path + ".meta");
    // The chunk size is stored low byte first, so 16384 (00 40) becomes 1 (01 00). Every chunk was
    // present before this, so a missing chunk 0 below shows that the old bitfield was dropped.
    meta[20] = 1;
    meta[21] = 0;
    testkit::WriteFile(path + ".meta", meta);
    auto p = OpenSplit(path, size, 9);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->IsRangeLocal(0, 1));
    EXPECT_EQ(p->GetChunkSize(), int32_t(C));
}

}  // namespace
