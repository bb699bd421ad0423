/*
 * Checks the I/O stack from two sides: which layers a flag word turns into, and what files opened
 * on those layers do on reads, writes, size changes and close. The first tests ask the manager for
 * shared layer templates; the later ones open real, memory or patch files through handles,
 * transfer known patterns, and compare the results with the bytes on disk. Releasing a handle is
 * often part of the check, because trimming, sums and digests are finished at close. Checksums are
 * compared with those computed by a Python helper script, so that part needs a Python interpreter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/iostack/ArchiveRecord.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Using.h"
#include "platform/volume.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;
using Bytes = std::vector<uint8_t>;

// Asks the manager for the template of these flags and lists its layers from the top. The count is
// clamped to 16, the size of the local array, so a larger count from DescribeStack cannot run the
// copy past its end.
std::vector<uint32_t> Layers(uint32_t flags) {
    uint32_t layers[16];
    const uint32_t n = DescribeStack(IOStackManager::GetStack(flags), layers, 16);
    return std::vector<uint32_t>(layers, layers + std::min<uint32_t>(n, 16));
}

// Each row pairs a flag word with the chain it must give, and the rows show where the two differ.
// Of several sources only one survives: memory replaces the direct file, and the archive read
// replaces both. Write-verify brings in the unit cache above it, while the align-unit flag without
// write-verify adds no layer.
TEST(IOStackManager, LayerOrder) {
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> layers;  // from the top
    } cases[] = {
        {IOFLAG_MD5_VERIFY, {IOFLAG_MD5_VERIFY, IOFLAG_BASE_OFFSET}},
        {IOFLAG_DIRECT_FILE | IOFLAG_MEMORY, {IOFLAG_BASE_OFFSET, IOFLAG_MEMORY}},
        {IOFLAG_DIRECT_FILE | IOFLAG_MEMORY | IOFLAG_GREVO_READ, {IOFLAG_BASE_OFFSET, IOFLAG_GREVO_READ}},
        {IOFLAG_WRITE_VERIFY, {IOFLAG_ALIGN_UNIT, IOFLAG_WRITE_VERIFY, IOFLAG_BASE_OFFSET}},
        {IOFLAG_DIRECT_FILE | IOFLAG_ALIGN_UNIT, {IOFLAG_BASE_OFFSET, IOFLAG_DIRECT_FILE}},
        {IOFLAG_DIRECT_FILE | IOFLAG_BASE_OFFSET, {IOFLAG_DIRECT_FILE}},
        {IOFLAG_DIRECT_FILE | IOFLAG_ATTRIBUTES | IOFLAG_LOCK | IOFLAG_SECTOR_ALIGN | IOFLAG_WRITE_VERIFY |
             IOFLAG_METADATA | IOFLAG_DELTA | IOFLAG_MD5_VERIFY,
         {IOFLAG_LOCK, IOFLAG_MD5_VERIFY, IOFLAG_METADATA, IOFLAG_ALIGN_UNIT, IOFLAG_WRITE_VERIFY,
          IOFLAG_SECTOR_ALIGN, IOFLAG_ATTRIBUTES, IOFLAG_DELTA, IOFLAG_BASE_OFFSET, IOFLAG_DIRECT_FILE}},
    };
    for (const Case& c : cases) EXPECT_EQ(Layers(c.flags), c.layers) << std::hex << c.flags;
    // The accumulated flags hold the base offset when its layer is there, whatever was asked.
    EXPECT_EQ(IOStackManager::GetStack(IOFLAG_DIRECT_FILE)->flags, IOFLAG_DIRECT_FILE | IOFLAG_BASE_OFFSET);
    // The base offset flag works as a switch-off: asking for it removes the layer that is
    // otherwise added. Feeding a head's own flags back into GetStack would therefore give a
    // different stack unless this bit is cleared first.
    EXPECT_EQ(IOStackManager::GetStack(IOFLAG_DIRECT_FILE | IOFLAG_BASE_OFFSET)->flags, IOFLAG_DIRECT_FILE);
}

// Equal flag words must share one template, so heads can be compared by pointer; a different word
// must give a different head.
TEST(IOStackManager, SameHeadForSameFlags) {
    IOLayer* a = IOStackManager::GetStack(IOFLAG_DIRECT_FILE | IOFLAG_LOCK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(IOStackManager::GetStack(IOFLAG_DIRECT_FILE | IOFLAG_LOCK), a);
    EXPECT_NE(IOStackManager::GetStack(IOFLAG_DIRECT_FILE), a);
    // The manager is a module that uses the memory chain, so it shuts down before the memory does.
    auto* module = Quillmar::Using::FindModule("System_Grevo::IOStackManager");
    ASSERT_NE(module, nullptr);
    auto* memory = Quillmar::Using::FindModule("Quillmar::Memory");
    ASSERT_NE(memory, nullptr);
    // Walks the module's list of used modules and compares indices, because an edge stores the
    // index of the module it points to and not a pointer.
    bool usesMemory = false;
    for (auto* edge = module->m_uses; edge; edge = edge->m_next)
        usesMemory |= edge->m_module == memory->m_index;
    EXPECT_TRUE(usesMemory);
}

// Checks that template building holds up under concurrent first requests: whichever thread wins,
// all eight must end up with the same head for a word.
TEST(IOStackConcurrency, EightThreadsBuildOneTemplate) {
    // Flag words no other test asks for, so every thread races to build them.
    const uint32_t words[] = {IOFLAG_MEMORY | IOFLAG_LOCK | IOFLAG_ATTRIBUTES,
                              IOFLAG_MEMORY | IOFLAG_SECTOR_ALIGN,
                              IOFLAG_MEMORY | IOFLAG_WRITE_VERIFY | IOFLAG_LOCK};
    // Start gate: each thread counts itself in and spins until the count is 8, so that the first
    // lookups fall as close together as possible.
    std::atomic<int> ready{0};
    // One slot per thread, sized before the threads start. A thread appends only to its own inner
    // vector, so no lock is needed, and the results are read after the joins.
    std::vector<std::vector<IOLayer*>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            // Three rounds over three words give 9 entries per thread. Entry i belongs to word i %
            // 3, so entries 0, 3 and 6 must be the same pointer, which the check below relies on.
            for (int round = 0; round < 3; ++round)
                for (uint32_t w : words) seen[t].push_back(IOStackManager::GetStack(w));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        ASSERT_EQ(seen[t].size(), 9u);
        for (size_t i = 0; i < seen[t].size(); ++i) {
            EXPECT_NE(seen[t][i], nullptr);
            EXPECT_EQ(seen[t][i], seen[0][i % 3]) << "thread " << t;
        }
    }
    EXPECT_NE(seen[0][0], seen[0][1]);
}

// Fixes what a handle without a file answers: transfers and span queries fail, while flush, resize
// and release count as success because there is nothing to do. The size is all ones, which keeps
// it apart from an empty file's 0.
TEST(IOStackHandle, EmptyReference) {
    IOStackHandle empty;
    uint8_t byte;
    uint32_t read = 7;
    EXPECT_FALSE(empty.Read(&byte, 0, 1, &read));
    EXPECT_FALSE(empty.Write(&byte, 0, 1));
    EXPECT_TRUE(empty.Flush());
    EXPECT_TRUE(empty.SetSize(10));
    EXPECT_EQ(empty.GetSize(), ~uint64_t(0));
    uint64_t offset = 0;
    uint32_t size = 1;
    EXPECT_FALSE(empty.GetPhysicalAddressSpan(&offset, &size, false));
    EXPECT_EQ(empty.GetArchiveStreamRecord(), nullptr);
    EXPECT_EQ(empty.GetArchiveHandle(), 0u);
    EXPECT_TRUE(empty.Release());
}

// Makes repeatable test bytes. The term i >> 8 shifts the values by one for each 256 bytes, so
// data misplaced by 256 is noticed: with seed 1, byte 0 is 7 and byte 256 is 8. The sequence
// repeats after 65536 bytes. Different seeds tell a patch from the data under it.
Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

// Reads the file by its path, outside the handle under test, so the result shows what has reached
// the file and not what a layer still caches.
Bytes FileBytes(const std::string& path) {
    const std::string s = testkit::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// Covers the plain file stack: the rules for opening and creating, sizes, the base offset and
// shared references.
TEST(IOStackDirectFile, ReadWriteSizesAndBaseOffset) {
    testkit::TempDir dir;
    const std::string path = dir / "host.bin";
    IOStackHandle missing;
    EXPECT_FALSE(OpenFile(path.c_str(), 0, nullptr, &missing)) << "reading needs an existing file";
    EXPECT_FALSE(missing);

    IOStackHandle created;
    ASSERT_TRUE(CreateFile(path.c_str(), 0, &created));
    IOStackHandle again;
    EXPECT_FALSE(CreateFile(path.c_str(), 0, &again)) << "without create-always the file must not exist";
    const Bytes data = Pattern(3000);
    ASSERT_TRUE(created.Write(data.data(), 0, 3000));
    EXPECT_EQ(created.GetSize(), 3000u);
    created.Release();
    ASSERT_TRUE(CreateFile(path.c_str(), IOOPEN_CREATE_ALWAYS, &again));
    EXPECT_EQ(again.GetSize(), 0u) << "create-always replaces";
    ASSERT_TRUE(again.Write(data.data(), 0, 3000));
    again.Release();

    IOStackHandle file;
    ASSERT_TRUE(OpenFile("host", IOOPEN_THREAD_SAFE, path.c_str(), &file));
    // The head's flags include the base offset bit when that layer is present. It is cleared here
    // because passing it to GetStack would ask for the stack without the layer.
    EXPECT_EQ(Layers(file.Get()->stackHead->flags & ~IOFLAG_BASE_OFFSET).front(), IOFLAG_LOCK);
    EXPECT_STREQ(file.Get()->name, path.c_str()) << "the path wins over the name";
    EXPECT_EQ(uint64_t(file.Get()->entry.fileSize), 3000u);
    // Every position counts from the base offset.
    file.Get()->baseOffset = 1000;
    // The offset shortens the visible size as well as moving positions: 3000 - 1000 = 2000, and a
    // read at 10 starts at byte 1010 of the host file.
    EXPECT_EQ(file.GetSize(), 2000u);
    Bytes got(100);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data(), 10, 100, &n));
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(got, Bytes(data.begin() + 1010, data.begin() + 1110));
    // A span no layer maps comes back unchanged.
    uint64_t offset = 5;
    uint32_t size = 9;
    ASSERT_TRUE(file.GetPhysicalAddressSpan(&offset, &size, false));
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(size, 9u);
    EXPECT_FALSE(file.Write(got.data(), 0, 1)) << "opened for reading";
    // Copying a handle shares the same open file and raises its count to 2. Releasing the copy
    // only lowers the count, so the file stays open for the first handle.
    IOStackHandle second(file);
    EXPECT_EQ(file.Get()->referenceCount.load(), 2);
    second.Release();
    EXPECT_EQ(file.Get()->referenceCount.load(), 1);
}

// A file on a stack of our choosing, with the request's fields the layers open with.
IOStackHandle OpenStack(uint32_t flags, const char* path, uint32_t mode, const BlockEntry* entry = nullptr,
                        void* buffer = nullptr) {
    // Value initialization clears the fields not set here. The path doubles as the name, and it
    // may be null for a memory file. The open is checked with EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value, so callers test the handle themselves.
    IORequest request{};
    request.path = path;
    request.name = path;
    request.flags = mode;
    request.entry = entry;
    request.buffer = buffer;
    IOStackHandle out;
    EXPECT_TRUE(OpenOnStack(flags, &request, &out));
    return out;
}

TEST(IOStackOpen, FailedOpenClosesTheLayersBelow) {
    // The write-verify layer needs a file on disk; over a memory file its open fails after the memory
    // layer opened, which must be closed again (its buffer would leak otherwise).
    IORequest request{};
    IOStackHandle out;
    EXPECT_FALSE(OpenOnStack(IOFLAG_MEMORY | IOFLAG_WRITE_VERIFY, &request, &out));
    EXPECT_FALSE(out);
}

// Walks the edges of a memory file, which starts with 32768 bytes when no buffer is given. Reading
// exactly at the end succeeds with 0 bytes, while starting one byte later is an error.
TEST(IOStackMemoryFile, Bounds) {
    IOStackHandle file = OpenStack(IOFLAG_MEMORY, nullptr, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.GetSize(), 32768u);
    ASSERT_TRUE(file.SetSize(100));
    const Bytes data = Pattern(40);
    ASSERT_TRUE(file.Write(data.data(), 90, 40));
    EXPECT_EQ(file.GetSize(), 130u) << "a write grows the buffer to its end";
    Bytes got(64, 0xEE);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data(), 120, 64, &n));
    // The read is clipped at the end: 130 - 120 = 10 bytes. As the write began at 90, position 120
    // corresponds to byte 30 of the data.
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), Bytes(data.begin() + 30, data.end()));
    ASSERT_TRUE(file.Read(got.data(), 130, 10, &n));
    EXPECT_EQ(n, 0u) << "a read at the end gives nothing";
    EXPECT_FALSE(file.Read(got.data(), 131, 10, &n)) << "one byte further fails";
    // The end of this write, 0xFFFFFFF0 + 40, does not fit in 32 bits. It must be refused and not
    // wrap around to a small position; the resize to 4 GiB below is refused at the same limit.
    EXPECT_FALSE(file.Write(data.data(), 0xFFFFFFF0, 40));
    EXPECT_FALSE(file.SetSize(uint64_t(1) << 32));
    EXPECT_TRUE(file.Flush());
}

// A folder for uncached files: the temporary folder unless it is kept in memory, where uncached access
// is refused; then one under the build tree.
class DiskFolder {
public:
    // Picks the folder once, so that the tests need not know which kind they got. The temporary
    // folder is created in both cases, since it must exist before its file system can be queried.
    DiskFolder() {
        if (!platform::IsMemoryBacked(m_temp.Path().c_str())) {
            m_path = m_temp.Path();
            return;
        }
        std::printf("note: %s is memory-backed; uncached files go to a folder under the build tree\n",
                    m_temp.Path().c_str());
        // A relative path, so the folder appears under the directory the test runs in. The name is
        // fixed, which is why a file.bin left by an earlier run is removed before the folder is
        // used.
        m_path = "io_stack_uncached";
        std::remove((m_path + "/file.bin").c_str());
        testkit::Run({"mkdir", "-p", m_path});
        m_own = true;
    }
    // Removes only the fallback folder made here; the temporary one is left to its own member's
    // destructor.
    ~DiskFolder() {
        if (m_own) testkit::Run({"rm", "-rf", m_path});
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    testkit::TempDir m_temp;
    std::string m_path;
    bool m_own = false;
};

// Uncached files accept only aligned transfers, so the alignment layer has to hide that from
// callers. The test uses odd addresses, offsets and lengths, and checks the true size both while
// the file is open and after it is closed.
TEST(IOStackSectorAlign, UnalignedTransfersOnAnUncachedFile) {
    DiskFolder dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    // The file system's uncached alignment, or the layer's 64 KiB when it names none.
    uint32_t sector = 0;
    // A power of two has a single bit set, so value & (value - 1) is 0, as with 4096 & 4095. If
    // the query fails or the value is no power of two, the test expects 64 KiB.
    if (!platform::GetDirectIoAlignment(path.c_str(), &sector) || (sector & (sector - 1)) != 0)
        sector = 0x10000;
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_UNBUFFERED, nullptr, &file));
    EXPECT_EQ(Layers(file.Get()->stackHead->flags & ~IOFLAG_BASE_OFFSET).front(), IOFLAG_SECTOR_ALIGN);

    // An unaligned buffer at an unaligned offset goes through the bounce buffer.
    const Bytes data = Pattern(5000 + 1, 3);
    // The source has one spare byte in front, so starting at index 1 gives an odd address while
    // 5000 bytes remain to write.
    ASSERT_TRUE(file.Write(data.data() + 1, 0, 5000));
    // Rounds up to whole sectors: with 4096, (5000 + 4095) / 4096 = 2, so 8192 bytes are on disk.
    // With the 64 KiB fallback it is 65536. GetSize must go on reporting 5000.
    const uint64_t padded = (5000 + sector - 1) / sector * sector;
    EXPECT_EQ(FileBytes(path).size(), padded) << "padded to the sector until closed";
    EXPECT_EQ(file.GetSize(), 5000u);
    const Bytes patch = Pattern(301, 9);
    ASSERT_TRUE(file.Write(patch.data() + 1, 777, 300)) << "an unaligned offset keeps the bytes around it";
    Bytes expected(data.begin() + 1, data.end());
    std::copy(patch.begin() + 1, patch.end(), expected.begin() + 777);

    Bytes got(5000 + 3);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data() + 3, 1, 4999, &n));
    EXPECT_EQ(n, 4999u);
    EXPECT_EQ(Bytes(got.begin() + 3, got.begin() + 3 + 4999), Bytes(expected.begin() + 1, expected.end()));
    // The request reaches to 5090, inside the padding on disk, but the count has to stop at the
    // true end: 5000 - 4990 = 10.
    ASSERT_TRUE(file.Read(got.data() + 3, 4990, 100, &n));
    EXPECT_EQ(n, 10u) << "the padding past the true end is no data";
    file.Release();
    EXPECT_EQ(FileBytes(path), expected) << "closing cuts the padding";
}

// The layer keeps two sizes: the one the caller set and the rounded one on disk. While open, the
// file's length must be a multiple of 512 although 1000 is not; release cuts it to exactly 1000.
TEST(IOStackSectorAlign, SetSizeRoundsBelowAndReportsTheTrueSize) {
    DiskFolder dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, std::string(100, 'x'));
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_UNBUFFERED, nullptr, &file));
    EXPECT_EQ(file.GetSize(), 100u);
    ASSERT_TRUE(file.SetSize(1000));
    EXPECT_EQ(file.GetSize(), 1000u);
    EXPECT_EQ(FileBytes(path).size() % 512, 0u);
    EXPECT_FALSE(file.SetSize(uint64_t(1) << 32));
    file.Release();
    EXPECT_EQ(FileBytes(path).size(), 1000u);
}

// The block size, 1 MiB, in which these tests expect the unit cache to hold and pass on data.
constexpr uint32_t kUnit = 0x100000;

// Opening with verified writes puts the unit cache on top. A small write stays in memory there, so
// the file on disk remains empty while the handle already reports 5 + 3 = 8 bytes.
TEST(IOStackAlignUnit, ReadsAroundTheLogicalEnd) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_TRUE(file.Write(three, 5, 3));
    EXPECT_EQ(file.GetSize(), 8u);
    EXPECT_EQ(FileBytes(path).size(), 0u) << "cached, not yet written";

    Bytes got(10, 0xEE);
    uint32_t n = 99;
    ASSERT_TRUE(file.Read(got.data(), 8, 10, &n));
    EXPECT_EQ(n, 0u) << "a read at the logical end gives nothing";
    EXPECT_FALSE(file.Read(got.data(), 9, 10, &n));
    // The newest record comes first in the list, so this is the one left by the read just refused.
    const auto* record = Quillmar::Error::GetRecords();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_code, 10);
    EXPECT_EQ(record->m_category, 1);
    EXPECT_STREQ(record->m_message, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(Quillmar::Error::GetCode(), 10);
    // Unlike a memory file, this layer does not clip a read that starts before the logical end.
    // From position 3 it delivers all 10 bytes: two zeros, then 1, 2, 3 from positions 5 to 7,
    // then zeros past the end at 8.
    ASSERT_TRUE(file.Read(got.data(), 3, 10, &n));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(got, Bytes({0, 0, 1, 2, 3, 0, 0, 0, 0, 0})) << "never-written bytes read as zeros";
    file.Release();
    EXPECT_EQ(FileBytes(path), Bytes({0, 0, 0, 0, 0, 1, 2, 3})) << "the last unit is trimmed to the data";
}

// Follows a write of two whole units and 10 bytes through the cache, then a rewrite, a flush and a
// shrink. The handle must show the full data throughout, whichever part is on disk.
TEST(IOStackAlignUnit, WholeUnitsGoDirectAndTheTailIsCached) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    const Bytes data = Pattern(2 * kUnit + 10, 5);
    ASSERT_TRUE(file.Write(data.data(), 0, uint32_t(data.size())));
    EXPECT_EQ(FileBytes(path).size(), 2u * kUnit) << "the run went down at once, the tail waits";
    EXPECT_EQ(file.GetSize(), data.size());

    // Reads across cached and written units, and a head inside a unit.
    Bytes got(kUnit + 20);
    uint32_t n = 0;
    // The range starts 10 bytes before the end of unit 0, covers unit 1 and ends with the 10
    // cached tail bytes, so a single read joins written and unwritten data.
    ASSERT_TRUE(file.Read(got.data(), kUnit - 10, kUnit + 20, &n));
    EXPECT_EQ(got, Bytes(data.begin() + kUnit - 10, data.begin() + 2 * kUnit + 10));
    // Rewriting inside a written unit reads it in, and the flush writes it back whole.
    const Bytes patch = Pattern(100, 8);
    ASSERT_TRUE(file.Write(patch.data(), 1000, 100));
    ASSERT_TRUE(file.Flush());
    Bytes expected = data;
    std::copy(patch.begin(), patch.end(), expected.begin() + 1000);
    EXPECT_EQ(FileBytes(path), expected);
    // Shrinking to one unit and 5 bytes drops the rest of unit 1 and the tail. After release the
    // disk must hold exactly 1048581 bytes, so no cached unit may be written back at its old
    // length.
    ASSERT_TRUE(file.SetSize(kUnit + 5));
    EXPECT_EQ(file.GetSize(), kUnit + 5);
    file.Release();
    EXPECT_EQ(FileBytes(path), Bytes(expected.begin(), expected.begin() + kUnit + 5));
}

// The unit cache normally turns small writes into unit-sized ones, which would hide this rule. The
// test therefore hands requests directly to the layer beneath it.
TEST(IOStackWriteVerify, RefusesWritesOffUnitBoundaries) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    // Straight to the write-verify level, under the unit cache.
    const IOLayer* cache = file.Get()->stackHead;
    const Bytes data = Pattern(64);
    IORequest write{};
    write.operation = IOOP_WRITE;
    write.file = file.Get();
    write.buffer = const_cast<uint8_t*>(data.data());
    write.offset = 5;
    write.size = 64;
    EXPECT_FALSE(PassDown(cache, &write));
    EXPECT_EQ(FileBytes(path).size(), 0u) << "nothing was written";
    // A short write is accepted here because it starts on a unit boundary and nothing lies behind
    // it. It sets the tracked size to 64, so the 10-byte write that follows would replace only
    // part of existing data and is refused.
    write.offset = 0;
    EXPECT_TRUE(PassDown(cache, &write));
    EXPECT_EQ(FileBytes(path), data);
    // Inside the tracked size, only whole units may be written.
    write.size = 10;
    EXPECT_FALSE(PassDown(cache, &write));
}

TEST(IOStackWriteVerify, ChecksTheUnitsWhereTheBaseOffsetPutThem) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    // Set after the open and before the first write. The read-back has to apply the same shift as
    // the write, or it would compare against the wrong bytes and fail the flush.
    file.Get()->baseOffset = 1000;
    const Bytes data = Pattern(5000, 6);
    ASSERT_TRUE(file.Write(data.data(), 0, 5000));
    ASSERT_TRUE(file.Flush()) << "each unit is read back where it was written";
    const Bytes all = FileBytes(path);
    // 1000 bytes of offset plus 5000 of data. The first 1000 were never written by the test, so
    // only their presence is checked.
    ASSERT_EQ(all.size(), 6000u);
    EXPECT_EQ(Bytes(all.begin() + 1000, all.end()), data);
}

TEST(IOStackWriteVerify, ReadBackThatDiffersFailsTheWrite) {
    // The zero device takes every write and reads back zeros: each unit's check must fail.
    IOStackHandle file;
    ASSERT_TRUE(OpenFile("/dev/zero", IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    const Bytes data = Pattern(64, 4);
    IORequest write{};
    write.operation = IOOP_WRITE;
    write.file = file.Get();
    write.buffer = const_cast<uint8_t*>(data.data());
    write.size = 64;
    // Passing the request below the cache makes the verification result come back from the write
    // itself.
    EXPECT_FALSE(PassDown(file.Get()->stackHead, &write));
    const Bytes zeros(64, 0);
    write.buffer = const_cast<uint8_t*>(zeros.data());
    EXPECT_TRUE(PassDown(file.Get()->stackHead, &write)) << "zeros read back as written";
    // Through the unit cache the failure surfaces when the unit is flushed.
    ASSERT_TRUE(file.Write(data.data(), 0, 64));
    EXPECT_FALSE(file.Flush());
}

// A patch file under the metadata layer whose stored data starts with the given bytes.
struct PatchFile {
    // Members are destroyed in reverse order, so the file closes before the archive it points to
    // and before the folder that holds the host file. Keep the file last.
    testkit::TempDir dir;
    ArchiveRecord archive;
    BlockEntry entry{};
    IOStackHandle file;

    explicit PatchFile(const Bytes& stored) {
        // The filler puts the stored data at position 300, so a read that ignored the entry's file
        // position would get 0xA5 bytes instead of the metadata.
        Bytes host(300, 0xA5);
        host.insert(host.end(), stored.begin(), stored.end());
        testkit::WriteFile(dir / "host.grv", std::string(host.begin(), host.end()));
        EXPECT_TRUE(OpenFile((dir / "host.grv").c_str(), 0, nullptr, &archive.hostFile));
        entry.filePos = 300;
        entry.compressedSize = stored.size();
        entry.fileSize = 1234;
        entry.flags = BLOCK_EXISTS | BLOCK_PATCH_FILE;
        IORequest request{};
        request.name = "Data\\patched.bin";
        request.entry = &entry;
        request.blockIndex = 7;
        EXPECT_TRUE(OpenOnStack(IOFLAG_GREVO_READ | IOFLAG_METADATA, &request, &file));
        // The request above carries no archive, so it is attached once the file exists. This must
        // happen before the first read, which reaches the stored bytes through the archive's host
        // file.
        file.Get()->archive = &archive;
    }
};

TEST(IOStackMetadata, ChecksTheMetadataBlockOnTheFirstRead) {
    // A patch header announcing 100 bytes of patch data.
    Bytes valid = {28, 0, 0, 0, 0, 0, 0, 0x80, 100};
    valid.resize(256, 0);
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
        // The check runs on a file's first read, so each case needs a newly opened file. The last
        // number in the corruption texts is bytes 4 to 7 as a signed value, which is why
        // 0x80000000 prints as -2147483648.
        PatchFile patch(c.stored);
        IOStackFile* f = patch.file.Get();
        EXPECT_STREQ(f->name, "Data\\patched.bin");
        EXPECT_EQ(f->blockIndex, 7u);
        EXPECT_EQ(patch.file.GetSize(), 1234u) << "the size is the entry's";
        uint8_t byte;
        uint32_t n = 0;
        EXPECT_FALSE(patch.file.Read(&byte, 0, 1, &n)) << c.what;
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
    EXPECT_TRUE(ReadAndInitializeMetadata(patch.file.Get()));
    // The size now comes from the patch header, 100, and no longer from the entry, which says
    // 1234.
    EXPECT_EQ(patch.file.GetSize(), 100u) << "the patch data's size";
    uint32_t layers[8];
    // Described from the file's own head and not from a flag word, since the switch replaced the
    // chain of this one file. The result has neither a metadata nor a base offset layer.
    const uint32_t n = DescribeStack(patch.file.Get()->stackHead, layers, 8);
    EXPECT_EQ(std::vector<uint32_t>(layers, layers + n),
              std::vector<uint32_t>({IOFLAG_DELTA, IOFLAG_GREVO_READ}));
}

// Gets the sums of the file from the Python script as key and value pairs. Being a separate
// implementation, it can reveal an error that the C++ hash code would repeat on both sides.
std::map<std::string, std::string> PythonSums(const std::string& path) {
    auto run = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/iostack/io_peer.py", "sums", path});
    EXPECT_EQ(run.status, 0) << run.output;
    return testkit::ParseKeyValueLines(run.output);
}

// Two lowercase digits per byte, with leading zeros kept, so 10 becomes 0a. The buffer has a third
// place for the terminator that snprintf writes.
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Checks the running CRC32 and MD5 in both directions. Sums of a written file go to its block in
// the archive, while those of a read file are found in the file's own entry.
TEST(IOStackAttributes, SumsEqualPythonsOnWriteAndRead) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    const Bytes data = Pattern(70000, 11);
    ArchiveRecord archive;
    // Block index 2 is used below, so the table needs at least three entries before the file
    // closes and stores its sums.
    archive.blocks.resize(3);
    BlockEntry entry{};
    entry.fileSize = data.size();
    {
        using namespace Quillmar::File;
        // The inner scope closes the file before the archive's sums are looked at and before
        // Python reads the path.
        IOStackHandle file = OpenStack(IOFLAG_DIRECT_FILE | IOFLAG_ATTRIBUTES, path.c_str(),
                                       OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_SHARE_READ, &entry);
        ASSERT_TRUE(file);
        file.Get()->archive = &archive;
        file.Get()->blockIndex = 2;
        // In pieces, with a piece written twice: only bytes past what was summed count.
        ASSERT_TRUE(file.Write(data.data(), 0, 30000));
        // Covers positions 1000 to 6000, which the first write has already summed up to 30000.
        // Counting them again would spoil both sums.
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
    IOStackHandle file = OpenStack(IOFLAG_DIRECT_FILE | IOFLAG_ATTRIBUTES, path.c_str(),
                                   OPEN_MODE_READ | OPEN_MODE_SHARE_READ | OPEN_MODE_EXISTING, &entry);
    ASSERT_TRUE(file);
    Bytes got(70000);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data(), 0, 20000, &n));
    // Leaves out the 500 bytes from 20000 to 20500. The layer has to fetch them itself, as sums
    // over a file need its bytes in order and without holes.
    ASSERT_TRUE(file.Read(got.data() + 20500, 20500, 49500, &n));
    // The handle is still open here: on the read side the sums are ready once the last byte has
    // been read, without waiting for the close.
    std::snprintf(crc, sizeof(crc), "%08x", unsigned(file.Get()->entry.crc32));
    EXPECT_EQ(crc, sums["crc32"]);
    EXPECT_EQ(Hex(file.Get()->entry.md5, 16), sums["md5"]);
}

// A host file written by python3: filler, the stored data, and its per-chunk digests.
struct Md5Fixture {
    // The order of the members matters: the path is built from the folder, so the folder must come
    // first, and the data file comes last so that it is destroyed before the archive its pointer
    // refers to.
    testkit::TempDir dir;
    std::string path = dir / "host.grv";
    Bytes data;
    ArchiveRecord archive;
    IOStackHandle dataFile;

    // Builds a host file of prefix, data and digests, then attaches digest checking to a data file
    // that describes this region. With size 0 there is no data yet, and a writable fixture starts
    // from the prefix alone.
    Md5Fixture(uint32_t prefix, uint32_t size, uint32_t chunk, bool writable = false) {
        auto run = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/iostack/io_peer.py", "blob", path,
                                 std::to_string(prefix), std::to_string(size), std::to_string(chunk)});
        EXPECT_EQ(run.status, 0) << run.output;
        const Bytes all = FileBytes(path);
        data.assign(all.begin() + prefix, all.begin() + prefix + size);
        EXPECT_TRUE(
            OpenFile(path.c_str(), writable ? uint32_t(IOOPEN_WRITE) : 0u, nullptr, &archive.hostFile));
        archive.rawChunkSize = chunk;
        archive.name = "setup.grv";
        // This memory file only serves as the object the handler is attached to. The checked bytes
        // come from the archive's host file, at the position set in the entry.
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
    // Calls the installed read function directly, as the handler's user would. Offsets count from
    // the start of the stored data, not of the host file, and a short read counts as failure.
    bool Read(uint8_t* out, uint64_t offset, uint32_t size) {
        IOStackFile* f = dataFile.Get();
        uint32_t n = size;
        return f->readFunction(f->handler, out, offset, &n) && n == size;
    }
    bool Write(const uint8_t* in, uint64_t offset, uint32_t size) {
        IOStackFile* f = dataFile.Get();
        return f->writeFunction(f->handler, in, offset, size);
    }
    // The handle the handler keeps for its own access to the stored region. It is returned by
    // reference, so that calls act on that handle and not on a counted copy.
    IOStackHandle& Companion() { return dataFile.Get()->handler->m_inner; }
};

// With 4096-byte chunks the 10000 bytes form chunks starting at 0, 4096 and 8192, the last one
// 1808 bytes long. The cases include whole chunks, parts of one chunk, and ranges that cross a
// boundary, such as 4090 to 4110.
TEST(IOStackMD5Verify, ValidatedReads) {
    Md5Fixture f(100, 10000, 4096);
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
    // The digests follow the data directly, so the bytes from position 10000 on are the digest of
    // chunk 0. It is computed here to give the expected second half of the read.
    Quillmar::Hash::ComputeMD5(digest, f.data.data(), 4096);
    EXPECT_EQ(Bytes(got.begin() + 10, got.end()), Bytes(digest, digest + 10));
    EXPECT_FALSE(f.Read(got.data(), 10001, 20)) << "a start past the stored data";
}

TEST(IOStackMD5Verify, DamagedChunkIsRefused) {
    Md5Fixture f(100, 10000, 4096);
    // One byte of chunk 1 changes on disk after the digests were made.
    IOStackHandle raw;
    ASSERT_TRUE(OpenFile(f.path.c_str(), IOOPEN_WRITE, nullptr, &raw));
    // 5000 / 4096 puts this byte in chunk 1. Flipping all its bits guarantees that it differs from
    // the original; the raw handle has no offset, so the prefix of 100 is added when writing.
    const uint8_t bad = f.data[5000] ^ 0xFF;
    ASSERT_TRUE(raw.Write(&bad, 100 + 5000, 1));
    raw.Release();

    Bytes got(10000);
    EXPECT_TRUE(f.Read(got.data(), 0, 4096)) << "chunk 0 is intact";
    EXPECT_TRUE(f.Read(got.data(), 8192, 1808)) << "chunk 2 is intact";
    const auto* before = Quillmar::Error::GetRecords();
    // Remembers how deep the error list was, with -1 for an empty one, so that the records of
    // earlier tests are left out of the comparison.
    const int32_t depth = before ? before->m_depth : -1;
    EXPECT_FALSE(f.Read(got.data(), 4990, 20));
    // Three refused repairs, each followed by its validation record, then the read's own.
    std::vector<std::pair<int32_t, std::string>> records;
    // The list runs from newest to oldest, and inserting at the front turns it into the order in
    // which the errors happened.
    for (const auto* r = Quillmar::Error::GetRecords(); r && r->m_depth > depth; r = r->m_next)
        records.insert(records.begin(), {r->m_code, r->m_message});
    const std::string refused =
        "'Quillmar::Grevo::GrvErrorHandler::HandleMD5BlockError' error handler disabled for "
        "'setup.grv # Data\\file.bin'.";
    // The third number of the validation texts counts the tries from 1 to 3. The final record
    // names chunk 1 and the requested offset 4990.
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

// Digests cover whole chunks, so a span must be enlarged until it can be checked. The 5000 bytes
// split into 4096 and 904: a request at 4100 becomes 4096 with 904 bytes, and one of 2 bytes at
// 4095 touches both chunks and becomes the whole file.
TEST(IOStackMD5Verify, SpansWidenToWholeChunks) {
    Md5Fixture f(0, 5000, 4096);
    struct Case {
        uint64_t offset;
        uint32_t size;
        uint64_t wantOffset;
        uint32_t wantSize;
    } cases[] = {{100, 10, 0, 4096}, {4100, 10, 4096, 904}, {0, 5000, 0, 5000}, {4095, 2, 0, 5000}};
    for (const Case& c : cases) {
        uint64_t offset = c.offset;
        uint32_t size = c.size;
        ASSERT_TRUE(f.Companion().GetPhysicalAddressSpan(&offset, &size, false));
        EXPECT_EQ(offset, c.wantOffset) << c.offset;
        EXPECT_EQ(size, c.wantSize) << c.offset;
    }
}

// Covers the writing side, where digests are gathered while data arrives and are stored only at
// close. The read after the first write shows that data can be read back before any digest is on
// disk.
TEST(IOStackMD5Verify, WrittenDigestsEqualPythons) {
    // The host file holds only the filler; the data and its digests are written through the companion.
    Md5Fixture f(64, 0, 4096, true);
    const Bytes data = Pattern(10000, 21);
    ASSERT_TRUE(f.Write(data.data(), 0, 3000));
    Bytes got(3000);
    ASSERT_TRUE(f.Read(got.data(), 0, 3000));
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 3000));
    ASSERT_TRUE(f.Write(data.data() + 3000, 3000, 2000));
    // A gap before the next write is filled with zeros, which the digests cover.
    ASSERT_TRUE(f.Write(data.data() + 6000, 6000, 4000));
    // The companion has to go first, since it still appends to the host file when it closes. The
    // host file is released next, before its bytes are read from disk.
    f.dataFile.Get()->handler->m_inner.Release();  // the companion closes and appends the digests
    f.archive.hostFile.Release();

    Bytes expected = data;
    std::fill(expected.begin() + 5000, expected.begin() + 6000, 0);
    const Bytes all = FileBytes(f.path);
    // Prefix, data and one 16-byte digest per chunk: 10000 bytes in chunks of 4096 make 3 chunks,
    // the last one partial, so 64 + 10000 + 48 = 10112.
    ASSERT_EQ(all.size(), 64u + 10000 + 3 * 16);
    EXPECT_EQ(Bytes(all.begin() + 64, all.begin() + 64 + 10000), expected);
    // Python computes the digests from the data region of the finished file, zero-filled gap
    // included, and the 48 bytes behind that region must match them.
    auto run = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/iostack/io_peer.py", "digests", f.path,
                             "64", "10000", "4096"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Hex(all.data() + 64 + 10000, 48), testkit::ParseKeyValueLines(run.output)["digests"]);
}

// No data means no chunks, so closing must leave the host file at its 64 bytes of filler and not
// append a digest of nothing.
TEST(IOStackMD5Verify, EmptyFileWritesNoDigests) {
    Md5Fixture f(64, 0, 4096, true);
    f.dataFile.Get()->handler->m_inner.Release();
    f.archive.hostFile.Release();
    EXPECT_EQ(FileBytes(f.path).size(), 64u);
}

}  // namespace
