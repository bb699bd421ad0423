/*
 * Drives a storage unit through reads that combine a local chunk file, a cache and a fake server,
 * and checks both the bytes returned and the ranges asked of the server. Missing data is fetched
 * in whole chunks and handed to the reader, while the tracker's worker thread normally writes it
 * to the file later, so tests wait for a chunk before relying on it being local. Separate tests
 * cover the pool of chunk buffers, the sharing of units and the throughput counters, and the last
 * one runs several readers at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "StorageTestSupport.h"
#include "archive/storage/StorageTracker.h"
#include "base/Error.h"
#include "testkit/peers.h"

namespace {

using CallList = std::vector<std::pair<uint64_t, uint64_t>>;
using namespace Quillmar::Storage;
using storagetest::ScopedStorageClock;
constexpr uint64_t C = kDefaultChunkSize;

// Stands in for the server: serves the pattern bytes and notes every range asked for.
class PatternRemote : public StorageSource {
public:
    // The list and its mutex belong to the fixture. Several reading threads may fetch at once,
    // hence the lock around the list.
    explicit PatternRemote(std::vector<std::pair<uint64_t, uint64_t>>* calls, std::mutex* lock)
        : StorageSource(SOURCE_REMOTE), m_calls(calls), m_lock(lock) {}
    bool Fetch(void* buffer, uint64_t offset, uint64_t size) override {
        {
            std::lock_guard<std::mutex> guard(*m_lock);
            m_calls->emplace_back(offset, size);
        }
        // Comes after the range is noted, so failed requests appear in the list as well.
        if (m_fail) return false;
        const std::string bytes = testkit::PatternBytes(size, offset);
        std::memcpy(buffer, bytes.data(), size);
        return true;
    }
    bool m_fail = false;

private:
    std::vector<std::pair<uint64_t, uint64_t>>* m_calls;
    std::mutex* m_lock;
};

// Holds one unit with its sources. The clock is declared first, so it is set before the tracker is
// built and stays until the tracker is gone.
class StorageUnitTest : public ::testing::Test {
protected:
    void Open(uint64_t size) {
        Quillmar::File::LayerRef stack;
        Quillmar::File::GetCurrentStack(&stack);
        m_unit = m_tracker.GetUnit(7);
        m_unit->m_size = size;
        m_unit->SetBacking(PartialFile::Open(stack, (m_dir / "data.bin").c_str(), size, 1, nullptr));
        ASSERT_NE(m_unit->m_backing, nullptr);
        m_unit->SetCache(new CacheSource());
        // The fixture keeps a plain pointer to switch failures on, and does not delete the object
        // itself.
        m_remote = new PatternRemote(&m_calls, &m_callLock);
        m_unit->SetRemote(m_remote);
    }
    // The unit is let go and the tracker stopped before the members are destroyed. The call list
    // and its mutex are declared after the tracker and would otherwise go first.
    void TearDown() override {
        m_unit.Reset();
        m_tracker.Stop();
    }
    // Returns the ranges asked for since the last call and empties the list, so each check sees
    // its own reads.
    std::vector<std::pair<uint64_t, uint64_t>> Calls() {
        std::lock_guard<std::mutex> guard(m_callLock);
        auto copy = m_calls;
        m_calls.clear();
        return copy;
    }
    // Polls for about 4 seconds of real time, as the worker writes chunks on its own thread.
    void WaitLocal(uint64_t offset, uint64_t size) {
        for (int i = 0; i < 2000 && !m_unit->IsLocal(offset, size); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(m_unit->IsLocal(offset, size));
    }
    std::string Read(uint64_t offset, uint64_t size) {
        std::string out(size, '\0');
        // Goes in as the size wanted and comes back as the size delivered, which is smaller when
        // the read passes the end of the file.
        uint64_t n = size;
        EXPECT_TRUE(m_unit->FetchData(offset, &n, out.data())) << offset << " " << size;
        out.resize(n);
        return out;
    }

    ScopedStorageClock m_clock;
    testkit::TempDir m_dir;
    StorageTracker m_tracker;
    UnitRef m_unit;
    PatternRemote* m_remote = nullptr;
    std::mutex m_callLock;
    std::vector<std::pair<uint64_t, uint64_t>> m_calls;
};

TEST_F(StorageUnitTest, ReadSplitsIntoLocalAlignedAndUnalignedStretches) {
    Open(8 * C);
    const std::string local = testkit::PatternBytes(2 * C);
    ASSERT_TRUE(m_unit->m_backing->WriteChunks(local.data(), 0, int32_t(2 * C)));
    // Chunks 0-1 local, chunk 2 missing whole, then the first half of missing chunk 3.
    EXPECT_EQ(Read(100, 3 * C + C / 2 - 100), testkit::PatternBytes(3 * C + C / 2 - 100, 100));
    // Chunk 2 is wanted whole and chunk 3 by half, which gives two requests; the second still asks
    // for the full chunk so that it can be stored.
    EXPECT_EQ(Calls(), (CallList{{2 * C, C}, {3 * C, C}}));
    WaitLocal(2 * C, 2 * C);
    // Now wholly local: the server is not asked again.
    EXPECT_EQ(Read(0, 4 * C), testkit::PatternBytes(4 * C));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(StorageUnitTest, ShortLastChunkAndEmptyRead) {
    Open(2 * C + 7);
    EXPECT_EQ(Read(2 * C + 3, 100), testkit::PatternBytes(4, 2 * C + 3));  // clipped to the file
    // Four bytes are wanted, but the whole last chunk of 7 is fetched.
    EXPECT_EQ(Calls(), (CallList{{2 * C, 7}}));
    std::string none(1, 'x');
    uint64_t n = 0;
    // An empty read succeeds without asking the server, while one byte at the very end of the file
    // fails.
    EXPECT_TRUE(m_unit->FetchData(C, &n, none.data()));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Calls().empty());
    n = 1;
    EXPECT_FALSE(m_unit->FetchData(2 * C + 7, &n, none.data()));
    WaitLocal(2 * C, 7);
    EXPECT_EQ(Read(0, 2 * C + 7), testkit::PatternBytes(2 * C + 7));
    // Chunks 0 and 1 go out as one request. The wait above matters, since the last chunk would be
    // asked for again if it were not yet written.
    EXPECT_EQ(Calls(), (CallList{{0, 2 * C}}));
}

TEST_F(StorageUnitTest, QueuedChunkCountsAsMissingUntilWritten) {
    Open(4 * C);
    m_tracker.m_lock.Enter();  // the worker cannot take a pass while the test holds the tracker
    EXPECT_EQ(Read(C, 10), testkit::PatternBytes(10, C));
    // The reader has its bytes, but the chunk is still queued, so the second read asks the server
    // for the same chunk again.
    EXPECT_FALSE(m_unit->IsLocal(C, C));
    EXPECT_EQ(Read(C + 5, 10), testkit::PatternBytes(10, C + 5));
    EXPECT_EQ(Calls(), (CallList{{C, C}, {C, C}}));
    // Must come before the wait, which could not succeed while the worker is shut out.
    m_tracker.m_lock.Leave();
    WaitLocal(C, C);
    EXPECT_EQ(Read(C, C), testkit::PatternBytes(C, C));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(StorageUnitTest, ExhaustedPoolStillServesReads) {
    Open(4 * C);
    ChunkBufferPool& pool = m_tracker.m_pool;
    // 127 + 1 takes all 128 slots, so the reads below find none free.
    const uint32_t a = pool.AcquireExact(127), b = pool.AcquireBest(1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(pool.FreeSlots(), 0u);
    EXPECT_EQ(Read(10, 20), testkit::PatternBytes(20, 10));  // through a heap buffer
    EXPECT_EQ(Read(2 * C, C), testkit::PatternBytes(C, 2 * C));
    // Checked without waiting: with no slot to queue the chunk in, the read stores it before it
    // returns.
    EXPECT_TRUE(m_unit->IsLocal(2 * C, C));  // written on the reading thread
    WaitLocal(0, C);
    pool.Release(a);
    pool.Release(b);
    EXPECT_EQ(pool.FreeSlots(), ChunkBufferPool::kSlotCount);
}

TEST_F(StorageUnitTest, FailingRemoteFailsTheRead) {
    Open(4 * C);
    m_remote->m_fail = true;
    std::string out(C, '\0');
    struct Case {
        uint64_t offset, size;
        const char* text;
    } cases[] = {
        {0, C,
         "Quillmar::Storage::StorageUnit::FetchData - fail to fetch remote aligned data: offset 0 amount "
         "16384"},
        {5, 10,
         "Quillmar::Storage::StorageUnit::FetchData - fail to fetch remote unaligned data: offset 5 amount "
         "10"},
    };
    for (const Case& c : cases) {
        uint64_t n = c.size;
        EXPECT_FALSE(m_unit->FetchData(c.offset, &n, out.data()));
        const Quillmar::Error::ErrorRecord* r = Quillmar::Error::GetRecords();
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->m_message, c.text);
        EXPECT_EQ(r->m_code, 104);
    }
    // Failed reads must give back their slots, or the pool would run dry.
    EXPECT_EQ(m_tracker.m_pool.FreeSlots(), ChunkBufferPool::kSlotCount);
}

// A cache that, the first time a read asks it, has the backing file receive the chunk the read found missing,
// as the storage thread does when it writes that chunk at that moment.
class ChunkLandsWhileLooking : public StorageSource {
public:
    explicit ChunkLandsWhileLooking(PartialFileBase* backing)
        : StorageSource(SOURCE_CACHE), m_backing(backing) {}
    bool Fetch(void*, uint64_t, uint64_t) override { return false; }
    bool SkipLocal(ChunkRun& run) override {
        // Lands one chunk only. The flag is set before the write, and later calls leave the file
        // alone.
        if (!m_landed && run.size != 0) {
            m_landed = true;
            const std::string bytes = testkit::PatternBytes(C, run.offset);
            m_backing->WriteChunks(bytes.data(), run.offset, int32_t(C));
        }
        return false;
    }

private:
    PartialFileBase* m_backing;
    bool m_landed = false;
};

TEST_F(StorageUnitTest, AChunkWrittenWhileTheReadLooksLeavesTheRestToFetch) {
    Open(4 * C);
    m_unit->SetCache(new ChunkLandsWhileLooking(m_unit->m_backing));
    EXPECT_EQ(Read(0, 3 * C), testkit::PatternBytes(3 * C, 0));
    // Chunk 0 was missing when the read began and local after the cache was asked, so only chunks
    // 1 and 2 are left, in a single request.
    EXPECT_EQ(Calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{C, 2 * C}}));
}

TEST(ChunkBufferPool, Spans) {
    ChunkBufferPool pool;
    const uint32_t a = pool.AcquireExact(3);
    // A handle is not a slot number: this one starts at slot 0, and yet 0 as a handle means that
    // nothing was acquired.
    EXPECT_EQ(ChunkBufferPool::First(a), 0u);
    EXPECT_EQ(ChunkBufferPool::Count(a), 3u);
    const uint32_t b = pool.AcquireExact(120);
    EXPECT_EQ(ChunkBufferPool::First(b), 3u);
    pool.Release(a);
    // Slots 0-2 and 123-127 are free: 4 fit only at 123; then the best stretch for 6 is the 3 at 0.
    EXPECT_EQ(ChunkBufferPool::First(pool.AcquireExact(4)), 123u);
    // Slot 127 and slots 0 to 2 are free, four in all, but a span has to be contiguous.
    EXPECT_EQ(pool.AcquireExact(4), 0u);
    const uint32_t best = pool.AcquireBest(6);
    EXPECT_EQ(ChunkBufferPool::First(best), 0u);
    EXPECT_EQ(ChunkBufferPool::Count(best), 3u);
    // The second handle covers the slots that 2 * C bytes need, the first two of the three.
    // Releasing the first handle therefore frees slot 2 alone.
    const uint32_t extra = pool.AddRef(best, 2 * C);
    EXPECT_EQ(ChunkBufferPool::Count(extra), 2u);
    pool.Release(best);
    EXPECT_EQ(ChunkBufferPool::First(pool.AcquireBest(1)), 2u);  // slots 0-1 still referenced
}

TEST(StorageTracker, UnitsAreSharedAndRemovedAtLastRelease) {
    StorageTracker tracker;
    UnitRef a = tracker.GetUnit(1);
    UnitRef b = tracker.GetUnit(1);
    EXPECT_EQ(a.Get(), b.Get());
    UnitRef c = tracker.GetUnit(2);
    EXPECT_EQ(tracker.UnitCount(), 2u);
    a.Reset();
    // Still two, because b holds unit 1.
    EXPECT_EQ(tracker.UnitCount(), 2u);
    b.Reset();
    c.Reset();
    EXPECT_EQ(tracker.UnitCount(), 0u);
}

TEST(StorageThroughput, RemoteBytesCount) {
    ScopedStorageClock clock;
    // The counters are process-wide, and reads of earlier tests may have added to them.
    InitThroughputStats();
    AddRemoteBytes(1000);
    clock.AdvanceMs(500);
    AddRemoteBytes(1000);
    EXPECT_EQ(GetRemoteBytes(), 2000u);
    // Equal to the total above by coincidence: this is a rate, and counting both additions over
    // 0.5 s would give 4000.
    EXPECT_EQ(CurrentThroughput(), 2000u);  // 1000 bytes in 0.5 s
    InitThroughputStats();
    EXPECT_EQ(GetRemoteBytes(), 0u);
}

// Adds nothing to the fixture; it gives the threaded test a suite name of its own.
class StorageConcurrency : public StorageUnitTest {};

TEST_F(StorageConcurrency, ReadersAndWorker) {
    Open(64 * C + 123);
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // A fixed seed per thread makes the offsets and sizes the same in every run, while the
            // interleaving of the threads varies.
            uint64_t seed = 1234567 + t;
            for (int i = 0; i < 60; ++i) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                const uint64_t offset = (seed >> 20) % (64 * C);
                // From 1 byte to three chunks. Offsets stay below 64 * C, so a read starts inside
                // the file but may pass its end, and the comparison uses the n returned.
                const uint64_t size = 1 + (seed >> 40) % (3 * C);
                std::string out(size, '\0');
                uint64_t n = size;
                if (!m_unit->FetchData(offset, &n, out.data()) ||
                    out.substr(0, n) != testkit::PatternBytes(n, offset))
                    ++bad;
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
