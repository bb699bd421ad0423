/*
 * Exercises the layered file I/O stack from the flag words that select layers up to complete files
 * opened, written, resized and closed through handles. A flag word is turned into a shared chain
 * of layers. A handle then owns a counted reference to a file that points at such a chain, and
 * requests travel from its head downwards. The file tests write through the handle and then look
 * at the bytes on disk, so they see what each layer holds back, pads or trims. The write-verify
 * tests also send requests in below the head, to reach that layer without the unit cache. Release
 * comes before the last look at the disk wherever closing does part of the work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "IOStackTestSupport.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Using.h"
#include "platform/volume.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;
using namespace iostacktest;

// Layers gives the chain a flag word yields, top first. The cases pin the rules that are easy to
// break: the memory layer displaces the direct file, write-verify brings the unit cache in above
// it, and a unit cache asked for without write-verify is dropped. The base-offset flag works
// backwards: its layer is there by default, and asking for it leaves it out.
TEST(IOStackManager, LayerOrder) {
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> layers;  // from the top
    } cases[] = {
        {IOFLAG_DIRECT_FILE | IOFLAG_MEMORY, {IOFLAG_BASE_OFFSET, IOFLAG_MEMORY}},
        {IOFLAG_WRITE_VERIFY, {IOFLAG_ALIGN_UNIT, IOFLAG_WRITE_VERIFY, IOFLAG_BASE_OFFSET}},
        {IOFLAG_DIRECT_FILE | IOFLAG_ALIGN_UNIT, {IOFLAG_BASE_OFFSET, IOFLAG_DIRECT_FILE}},
        {IOFLAG_DIRECT_FILE | IOFLAG_BASE_OFFSET, {IOFLAG_DIRECT_FILE}},
        {IOFLAG_DIRECT_FILE | IOFLAG_LOCK | IOFLAG_SECTOR_ALIGN | IOFLAG_WRITE_VERIFY,
         {IOFLAG_LOCK, IOFLAG_ALIGN_UNIT, IOFLAG_WRITE_VERIFY, IOFLAG_SECTOR_ALIGN, IOFLAG_BASE_OFFSET,
          IOFLAG_DIRECT_FILE}},
    };
    for (const Case& c : cases) EXPECT_EQ(Layers(c.flags), c.layers) << std::hex << c.flags;
    // The accumulated flags hold the base offset when its layer is there, whatever was asked.
    EXPECT_EQ(IOStackManager::GetStack(IOFLAG_DIRECT_FILE)->flags, IOFLAG_DIRECT_FILE | IOFLAG_BASE_OFFSET);
    EXPECT_EQ(IOStackManager::GetStack(IOFLAG_DIRECT_FILE | IOFLAG_BASE_OFFSET)->flags, IOFLAG_DIRECT_FILE);
}

// The comparisons are of pointers, since a flag word has one shared chain that many files may use.
// State that belongs to one file must therefore stay out of the layers.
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
    // Walks the module's linked list of uses and matches by module index, so the place of the
    // memory module in that list does not matter.
    bool usesMemory = false;
    for (auto* edge = module->m_uses; edge; edge = edge->m_next)
        usesMemory |= edge->m_module == memory->m_index;
    EXPECT_TRUE(usesMemory);
}

TEST(IOStackConcurrency, EightThreadsBuildOneTemplate) {
    // Flag words no other test asks for, so every thread races to build them.
    const uint32_t words[] = {IOFLAG_MEMORY | IOFLAG_LOCK | IOFLAG_SECTOR_ALIGN,
                              IOFLAG_MEMORY | IOFLAG_SECTOR_ALIGN,
                              IOFLAG_MEMORY | IOFLAG_WRITE_VERIFY | IOFLAG_LOCK};
    // A start gate: each thread counts itself in and spins until all eight have arrived, so that
    // the first GetStack calls overlap as closely as possible.
    std::atomic<int> ready{0};
    // Sized before the threads start, because each thread appends to its own inner vector and the
    // outer one must not reallocate meanwhile. That is why no lock is needed here.
    std::vector<std::vector<IOLayer*>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The index t is captured by value, as the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            for (int round = 0; round < 3; ++round)
                for (uint32_t w : words) seen[t].push_back(IOStackManager::GetStack(w));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        // Three rounds of three words make nine entries. Entry i belongs to word i % 3, so entry 7
        // is word 1 in the third round and must equal thread 0's entry 1.
        ASSERT_EQ(seen[t].size(), 9u);
        for (size_t i = 0; i < seen[t].size(); ++i) {
            EXPECT_NE(seen[t][i], nullptr);
            EXPECT_EQ(seen[t][i], seen[0][i % 3]) << "thread " << t;
        }
    }
    EXPECT_NE(seen[0][0], seen[0][1]);
}

// Calls on a handle without a file must not crash, and they split in two: those that would have to
// deliver or store data fail, while Flush, SetSize and Release succeed because there is nothing to
// do.
TEST(IOStackHandle, EmptyReference) {
    IOStackHandle empty;
    uint8_t byte;
    uint32_t read = 7;
    EXPECT_FALSE(empty.Read(&byte, 0, 1, &read));
    EXPECT_FALSE(empty.Write(&byte, 0, 1));
    EXPECT_TRUE(empty.Flush());
    EXPECT_TRUE(empty.SetSize(10));
    // All bits set stands for no file, which keeps it apart from the size 0 of an empty file.
    EXPECT_EQ(empty.GetSize(), ~uint64_t(0));
    uint64_t offset = 0;
    uint32_t size = 1;
    EXPECT_FALSE(empty.GetPhysicalAddressSpan(&offset, &size, false));
    EXPECT_TRUE(empty.Release());
}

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
    // The handle is let go before the file is replaced, so the next size seen belongs to a fresh
    // open and not to state kept by this one.
    created.Release();
    ASSERT_TRUE(CreateFile(path.c_str(), IOOPEN_CREATE_ALWAYS, &again));
    EXPECT_EQ(again.GetSize(), 0u) << "create-always replaces";
    ASSERT_TRUE(again.Write(data.data(), 0, 3000));
    again.Release();

    IOStackHandle file;
    // Here the first argument is only a name and the third is the path to open. With a null path,
    // as in the other calls, the first argument is the path itself.
    ASSERT_TRUE(OpenFile("host", IOOPEN_THREAD_SAFE, path.c_str(), &file));
    // The stack's accumulated flags include the base offset, and passing that flag back in would
    // leave its layer out. It is masked off so that Layers describes the same chain the file uses.
    EXPECT_EQ(Layers(file.Get()->stackHead->flags & ~IOFLAG_BASE_OFFSET).front(), IOFLAG_LOCK);
    EXPECT_STREQ(file.Get()->name, path.c_str()) << "the path wins over the name";
    EXPECT_EQ(uint64_t(file.Get()->entry.fileSize), 3000u);
    // Every position counts from the base offset.
    file.Get()->baseOffset = 1000;
    // The size shrinks with the base as well: 3000 bytes on disk less the base of 1000 leaves
    // 2000. The read below at offset 10 lands on byte 1010 of the disk file in the same way.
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
    // Copying a handle shares the open file and raises its count to 2. Releasing one copy only
    // lowers the count, and the file stays open for the other.
    IOStackHandle second(file);
    EXPECT_EQ(file.Get()->referenceCount.load(), 2);
    second.Release();
    EXPECT_EQ(file.Get()->referenceCount.load(), 1);
}

// A file on a stack of our choosing, with the request's fields the layers open with.
TEST(IOStackOpen, FailedOpenClosesTheLayersBelow) {
    // The write-verify layer needs a file on disk; over a memory file its open fails after the memory
    // layer opened, which must be closed again (its buffer would leak otherwise).
    IORequest request{};
    IOStackHandle out;
    EXPECT_FALSE(OpenOnStack(IOFLAG_MEMORY | IOFLAG_WRITE_VERIFY, &request, &out));
    EXPECT_FALSE(out);
}

// The memory file clips a read at its end but refuses one that starts past it, and it grows on
// writes. Sizes and write ends must fit in 32 bits.
TEST(IOStackMemoryFile, Bounds) {
    IOStackHandle file = OpenStack(IOFLAG_MEMORY, nullptr, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.GetSize(), 32768u);
    // A new memory file reports 32768 bytes, so it is cut to 100 first to bring its end within
    // reach of the small writes below.
    ASSERT_TRUE(file.SetSize(100));
    const Bytes data = Pattern(40);
    ASSERT_TRUE(file.Write(data.data(), 90, 40));
    EXPECT_EQ(file.GetSize(), 130u) << "a write grows the buffer to its end";
    Bytes got(64, 0xEE);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data(), 120, 64, &n));
    // Offset 120 is 10 bytes before the end at 130. The write began at 90, so these bytes are
    // data[30] to data[39].
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), Bytes(data.begin() + 30, data.end()));
    ASSERT_TRUE(file.Read(got.data(), 130, 10, &n));
    EXPECT_EQ(n, 0u) << "a read at the end gives nothing";
    EXPECT_FALSE(file.Read(got.data(), 131, 10, &n)) << "one byte further fails";
    // 0xFFFFFFF0 + 40 is 0x100000018. In 32-bit arithmetic that wraps to 24 and would look like a
    // small write inside the buffer, so the end has to be checked without wrapping.
    EXPECT_FALSE(file.Write(data.data(), 0xFFFFFFF0, 40));
    EXPECT_FALSE(file.SetSize(uint64_t(1) << 32));
    EXPECT_TRUE(file.Flush());
}

// A folder for uncached files: the temporary folder unless it is kept in memory, where uncached access
// is refused; then one under the build tree.
class DiskFolder {
public:
    // Decides once where the files go; operator/ then builds paths the same way for either folder.
    // m_temp is created in both cases, since its path is what gets tested.
    DiskFolder() {
        if (!platform::IsMemoryBacked(m_temp.Path().c_str())) {
            m_path = m_temp.Path();
            return;
        }
        std::printf("note: %s is memory-backed; uncached files go to a folder under the build tree\n",
                    m_temp.Path().c_str());
        m_path = "io_stack_uncached";
        // The fallback folder has a fixed name, so a file left by an interrupted run could still
        // be there. It is removed so that a test starts without old contents.
        std::remove((m_path + "/file.bin").c_str());
        testkit::Run({"mkdir", "-p", m_path});
        m_own = true;
    }
    // Only the fallback folder is deleted here. Without the m_own check this would run rm -rf on
    // the temporary folder that m_temp holds.
    ~DiskFolder() {
        if (m_own) testkit::Run({"rm", "-rf", m_path});
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    testkit::TempDir m_temp;
    std::string m_path;
    bool m_own = false;
};

TEST(IOStackSectorAlign, UnalignedTransfersOnAnUncachedFile) {
    DiskFolder dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    // The file system's uncached alignment, or the layer's 64 KiB when it names none.
    uint32_t sector = 0;
    // The second condition tests for a power of two: 4096 & 4095 is 0 and is kept, while 1536 &
    // 1535 is 1024 and falls back to 64 KiB. The padded size below depends on using the same
    // alignment as the layer.
    if (!platform::GetDirectIoAlignment(path.c_str(), &sector) || (sector & (sector - 1)) != 0)
        sector = 0x10000;
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_UNBUFFERED, nullptr, &file));
    EXPECT_EQ(Layers(file.Get()->stackHead->flags & ~IOFLAG_BASE_OFFSET).front(), IOFLAG_SECTOR_ALIGN);

    // An unaligned buffer at an unaligned offset goes through the bounce buffer.
    const Bytes data = Pattern(5000 + 1, 3);
    // Starting at data + 1 puts the buffer off any alignment the allocator gave it, which is why
    // the pattern is one byte longer than the write.
    ASSERT_TRUE(file.Write(data.data() + 1, 0, 5000));
    // Rounds up to whole sectors. With 512-byte sectors, (5000 + 511) / 512 is 10, so 5120 bytes;
    // with 4096-byte sectors it is 2, so 8192.
    const uint64_t padded = (5000 + sector - 1) / sector * sector;
    EXPECT_EQ(FileBytes(path).size(), padded) << "padded to the sector until closed";
    EXPECT_EQ(file.GetSize(), 5000u);
    const Bytes patch = Pattern(301, 9);
    // Bytes 777 to 1076 cover no whole sector range, so the layer has to read the sectors, change
    // these bytes and write the sectors back. The full comparison below shows whether neighbours
    // survived.
    ASSERT_TRUE(file.Write(patch.data() + 1, 777, 300)) << "an unaligned offset keeps the bytes around it";
    Bytes expected(data.begin() + 1, data.end());
    std::copy(patch.begin() + 1, patch.end(), expected.begin() + 777);

    Bytes got(5000 + 3);
    uint32_t n = 0;
    ASSERT_TRUE(file.Read(got.data() + 3, 1, 4999, &n));
    EXPECT_EQ(n, 4999u);
    EXPECT_EQ(Bytes(got.begin() + 3, got.begin() + 3 + 4999), Bytes(expected.begin() + 1, expected.end()));
    ASSERT_TRUE(file.Read(got.data() + 3, 4990, 100, &n));
    // The disk file does hold bytes past 5000 at this point. The count must come from the true
    // size: 5000 - 4990 is 10.
    EXPECT_EQ(n, 10u) << "the padding past the true end is no data";
    file.Release();
    EXPECT_EQ(FileBytes(path), expected) << "closing cuts the padding";
}

TEST(IOStackSectorAlign, SetSizeRoundsBelowAndReportsTheTrueSize) {
    DiskFolder dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, std::string(100, 'x'));
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_UNBUFFERED, nullptr, &file));
    EXPECT_EQ(file.GetSize(), 100u);
    ASSERT_TRUE(file.SetSize(1000));
    EXPECT_EQ(file.GetSize(), 1000u);
    // Checks against 512 and not the real sector, which holds for larger power-of-two sectors too,
    // since their multiples are also multiples of 512.
    EXPECT_EQ(FileBytes(path).size() % 512, 0u);
    EXPECT_FALSE(file.SetSize(uint64_t(1) << 32));
    file.Release();
    EXPECT_EQ(FileBytes(path).size(), 1000u);
}

// Must match the unit the cache layer works with: the tests below expect exactly two of these on
// disk after a write of two and a bit.
constexpr uint32_t kUnit = 0x100000;

TEST(IOStackAlignUnit, ReadsAroundTheLogicalEnd) {
    testkit::TempDir dir;
    const std::string path = dir / "file.bin";
    testkit::WriteFile(path, "");
    IOStackHandle file;
    ASSERT_TRUE(OpenFile(path.c_str(), IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    const uint8_t three[3] = {1, 2, 3};
    // Starts at 5 on purpose: bytes 0 to 4 are never written, and the logical size becomes 5 + 3 =
    // 8.
    ASSERT_TRUE(file.Write(three, 5, 3));
    EXPECT_EQ(file.GetSize(), 8u);
    EXPECT_EQ(FileBytes(path).size(), 0u) << "cached, not yet written";

    Bytes got(10, 0xEE);
    // Any value but 0 will do here, so that the 0 below proves the read stored its count.
    uint32_t n = 99;
    ASSERT_TRUE(file.Read(got.data(), 8, 10, &n));
    EXPECT_EQ(n, 0u) << "a read at the logical end gives nothing";
    EXPECT_FALSE(file.Read(got.data(), 9, 10, &n));
    const auto* record = Quillmar::Error::GetRecords();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_code, 10);
    EXPECT_EQ(record->m_category, 1);
    EXPECT_STREQ(record->m_message, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(Quillmar::Error::GetCode(), 10);
    // Only the start of a read is checked against the size. This one starts at 3, inside the 8
    // bytes, and runs to 13, yet all 10 bytes are delivered: two from the gap, the three written,
    // and five zeros past the end. The memory file would clip instead.
    ASSERT_TRUE(file.Read(got.data(), 3, 10, &n));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(got, Bytes({0, 0, 1, 2, 3, 0, 0, 0, 0, 0})) << "never-written bytes read as zeros";
    file.Release();
    EXPECT_EQ(FileBytes(path), Bytes({0, 0, 0, 0, 0, 1, 2, 3})) << "the last unit is trimmed to the data";
}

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
    // Runs from 10 bytes before the second unit to the exact end of the data, so a single read
    // joins the end of unit 0, the whole of unit 1 and the 10 bytes still in the cache.
    ASSERT_TRUE(file.Read(got.data(), kUnit - 10, kUnit + 20, &n));
    EXPECT_EQ(got, Bytes(data.begin() + kUnit - 10, data.begin() + 2 * kUnit + 10));
    // Rewriting inside a written unit reads it in, and the flush writes it back whole.
    const Bytes patch = Pattern(100, 8);
    ASSERT_TRUE(file.Write(patch.data(), 1000, 100));
    ASSERT_TRUE(file.Flush());
    Bytes expected = data;
    std::copy(patch.begin(), patch.end(), expected.begin() + 1000);
    // After the flush the tail is on disk too, and at its true length: 2 * kUnit + 10 bytes with
    // no padding up to a full unit.
    EXPECT_EQ(FileBytes(path), expected);
    ASSERT_TRUE(file.SetSize(kUnit + 5));
    EXPECT_EQ(file.GetSize(), kUnit + 5);
    file.Release();
    EXPECT_EQ(FileBytes(path), Bytes(expected.begin(), expected.begin() + kUnit + 5));
}

// PassDown hands a request to the layer below the one given. Given the head, which is the unit
// cache here, it delivers to write-verify requests that the cache would not send, such as one at
// offset 5.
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
    // The request has one buffer field for reads and writes, so it is not const. A write only
    // reads from it, hence the cast.
    write.buffer = const_cast<uint8_t*>(data.data());
    write.offset = 5;
    write.size = 64;
    EXPECT_FALSE(PassDown(cache, &write));
    EXPECT_EQ(FileBytes(path).size(), 0u) << "nothing was written";
    write.offset = 0;
    // A short write is accepted here because the file is still empty: it starts on a unit boundary
    // and extends the size to 64. The 10-byte write below falls inside those 64 bytes and is
    // refused.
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
    // Set before the first write, so that every unit is placed from the same base. Logical bytes 0
    // to 4999 then land at 1000 to 5999, which gives the 6000 bytes checked below.
    file.Get()->baseOffset = 1000;
    const Bytes data = Pattern(5000, 6);
    ASSERT_TRUE(file.Write(data.data(), 0, 5000));
    ASSERT_TRUE(file.Flush()) << "each unit is read back where it was written";
    const Bytes all = FileBytes(path);
    ASSERT_EQ(all.size(), 6000u);
    EXPECT_EQ(Bytes(all.begin() + 1000, all.end()), data);
}

TEST(IOStackWriteVerify, ReadBackThatDiffersFailsTheWrite) {
    // The zero device takes every write and reads back zeros: each unit's check must fail.
    IOStackHandle file;
    ASSERT_TRUE(OpenFile("/dev/zero", IOOPEN_WRITE | IOOPEN_VERIFY_WRITES, nullptr, &file));
    const Bytes data = Pattern(64, 4);
    // Zero-initialised, so the offset is 0 and the write passes the boundary rule. What fails is
    // then the comparison and not the position.
    IORequest write{};
    write.operation = IOOP_WRITE;
    write.file = file.Get();
    write.buffer = const_cast<uint8_t*>(data.data());
    write.size = 64;
    EXPECT_FALSE(PassDown(file.Get()->stackHead, &write));
    // The same request with matching contents succeeds, which shows that the device can be written
    // and read through this stack and that an earlier mismatch does not block later writes.
    const Bytes zeros(64, 0);
    write.buffer = const_cast<uint8_t*>(zeros.data());
    EXPECT_TRUE(PassDown(file.Get()->stackHead, &write)) << "zeros read back as written";
    // Through the unit cache the failure surfaces when the unit is flushed.
    ASSERT_TRUE(file.Write(data.data(), 0, 64));
    EXPECT_FALSE(file.Flush());
}

}  // namespace
