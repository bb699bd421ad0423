// Storage units, their tracker, the chunk buffer pool and the storage worker; the throughput statistics.
#include "archive/storage/StorageTracker.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/Error.h"
#include "base/String.h"

namespace Quillmar::Storage {

namespace {

// WriteQueuedChunks tests its byte count against this before each request, so a pass may overshoot
// it by up to one request.
constexpr uint64_t kPassBytes = 1048576;

// The format has to take a string and two %lld values, in the order name, offset, size; the casts
// make the arguments fit.
void FetchError(const char* format, uint64_t offset, uint64_t size) {
    char text[String::kPrintfBufferSize];
    String::Printf(text, format, "Quillmar::Storage::StorageUnit::FetchData", (long long)offset,
                   (long long)size);
    Error::SetError(104, text, Error::CATEGORY_ARCHIVE);
}

}  // namespace

// Chunk buffer pool.

ChunkBufferPool::ChunkBufferPool() : m_data(new uint8_t[uint64_t(kSlotCount) * kSlotSize]) {}

ChunkBufferPool::~ChunkBufferPool() { delete[] m_data; }

// First-fit scan for count free slots in a row. Without exact it also remembers the longest
// shorter run and settles for that: with free runs of 2 and 3 slots and a count of 4, AcquireExact
// gets 0 and AcquireBest gets the run of 3. The slots start with one reference, which the caller
// gives back through Release; 0 means no span.
uint32_t ChunkBufferPool::Acquire(uint32_t count, bool exact) {
    // The whole pool cannot be taken at once: the longest span is kSlotCount - 1 slots.
    if (count == 0 || count >= kSlotCount) return 0;
    Lock::SectionGuard guard(m_lock);
    uint32_t bestFirst = 0, bestLength = 0;
    for (uint32_t i = 0; i < kSlotCount;) {
        if (m_refs[i]) {
            ++i;
            continue;
        }
        uint32_t length = 0;
        while (i + length < kSlotCount && !m_refs[i + length] && length < count) ++length;
        if (length == count) {
            bestFirst = i;
            bestLength = length;
            break;
        }
        if (!exact && length > bestLength) {
            bestFirst = i;
            bestLength = length;
        }
        // Only kSlotCount - i slots remain from here, so once the best run is at least that long
        // no later one can beat it.
        if (!exact && i + bestLength >= kSlotCount) break;
        i += length;
    }
    if (bestLength == 0 || (exact && bestLength < count)) return 0;
    for (uint32_t i = 0; i < bestLength; ++i) m_refs[bestFirst + i] = 1;
    return MakeSpan(bestFirst, bestLength);
}

uint32_t ChunkBufferPool::AcquireExact(uint32_t count) { return Acquire(count, true); }
uint32_t ChunkBufferPool::AcquireBest(uint32_t count) { return Acquire(count, false); }

// Adds a reference to just the slots that size needs, rounded up and capped at the span. If a slot
// held 100 bytes, a size of 250 on a span of 5 slots would reference the first 3. The returned
// span covers exactly those slots and is the one to hand to Release for this reference.
uint32_t ChunkBufferPool::AddRef(uint32_t span, uint64_t size) {
    const uint32_t count = uint32_t(std::min<uint64_t>((size + kSlotSize - 1) / kSlotSize, Count(span)));
    Lock::SectionGuard guard(m_lock);
    for (uint32_t i = 0; i < count; ++i) ++m_refs[First(span) + i];
    return MakeSpan(First(span), count);
}

// A slot is free again once its count reaches zero. A count already at zero stays there, because
// wrapping to 255 would make the slot look taken.
void ChunkBufferPool::Release(uint32_t span) {
    Lock::SectionGuard guard(m_lock);
    for (uint32_t i = 0; i < Count(span); ++i) {
        uint8_t& ref = m_refs[First(span) + i];
        if (ref) --ref;
    }
}

// A snapshot: other threads may take or free slots as soon as the lock is left.
uint32_t ChunkBufferPool::FreeSlots() {
    Lock::SectionGuard guard(m_lock);
    return uint32_t(std::count(m_refs, m_refs + kSlotCount, 0));
}

// Storage unit.

StorageUnit::StorageUnit(StorageTracker* tracker, int32_t key) : m_tracker(tracker), m_key(key) {}

// Runs after RemoveUnit has taken the unit out of the map, so the worker can no longer find it.
// Writes still queued are dropped, not carried out; their pool slots must be given back by hand,
// while heap copies go with the requests.
StorageUnit::~StorageUnit() {
    {
        Lock::SectionGuard guard(m_queueLock);
        for (WriteRequest& r : m_writeQueue)
            if (r.slots) m_tracker->m_pool.Release(r.slots);
        m_writeQueue.clear();
    }
    delete m_backing;
    delete m_cache;
    delete m_remote;
}

long StorageUnit::Release() {
    // Under the tracker's lock, so that GetUnit never hands out a unit that is going away.
    StorageTracker* tracker = m_tracker;
    // RemoveUnit enters this same lock again on this thread, so it has to be re-entrant.
    tracker->m_lock.Enter();
    const long left = Lock::AtomicDecrement(&m_refCount);
    if (left == 0) tracker->RemoveUnit(this);
    tracker->m_lock.Leave();
    // Deleting after the lock is left keeps other users of the tracker from waiting while the
    // sources close.
    if (left == 0) delete this;
    return left;
}

// The unit owns what it is given and deletes the previous object. The equality test matters:
// without it, setting the current pointer again would delete it and keep it. SetRemote and
// SetCache follow the same rule.
void StorageUnit::SetBacking(PartialFileBase* backing) {
    if (backing == m_backing) return;
    delete m_backing;
    m_backing = backing;
}

void StorageUnit::SetRemote(StorageSource* remote) {
    if (remote == m_remote) return;
    delete m_remote;
    m_remote = remote;
}

void StorageUnit::SetCache(StorageSource* cache) {
    if (cache == m_cache) return;
    delete m_cache;
    m_cache = cache;
}

// Walks the range in stretches that are either local or missing. The run describes the next
// missing chunks: bytes before it come from the backing file, bytes inside it from the remote,
// which also queues them for storing. A failure ends the read with false, though earlier stretches
// are already in the buffer.
bool StorageUnit::FetchData(uint64_t offset, uint64_t* inOutSize, void* buffer) {
    if (!buffer || !inOutSize || offset >= m_size) return false;
    // The size is cut at the end of the unit and reported back: with 1000 bytes in the unit, 300
    // asked at offset 900 become 100.
    const uint64_t size = std::min(*inOutSize, m_size - offset);
    *inOutSize = size;
    auto* out = static_cast<uint8_t*>(buffer);
    // With no backing file there are no chunks to look up or store, so the whole range comes
    // straight from the remote.
    if (!m_backing) return m_remote && m_remote->Fetch(out, offset, size);
    const uint64_t c = uint32_t(m_backing->GetChunkSize());
    // An empty run at the start offset makes the first pass of the loop measure a real one.
    ChunkRun run{offset, 0, 0, false};
    uint64_t pos = offset, remaining = size;
    while (remaining > 0) {
        if (run.offset + run.size <= pos) {
            const uint64_t end = pos + remaining;
            run = ChunkRun{pos, remaining, 0, false};
            for (;;) {
                // The skips move the start of the run past data the backing or the cache holds;
                // the measures then cut its length to what is really missing. A length of zero
                // after the skips means the rest of the range is local.
                m_backing->SkipLocal(run);
                if (m_cache)
                    while (m_cache->SkipLocal(run)) {
                    }
                if (run.size == 0) break;
                m_backing->MeasureMissing(run);
                if (m_cache) m_cache->MeasureMissing(run);
                if (run.size != 0) break;
                // The chunk found missing became local meanwhile (the storage thread wrote it): nothing
                // missing here does not mean nothing missing further on, so look again from it.
                run.size = end - run.offset;
            }
            m_backing->AlignRun(run);
            run.reachesEnd = run.offset + run.size >= pos + remaining;
        }
        uint64_t stretch;
        bool ok;
        const char* failure;
        // Local stretch: up to the start of the run, or everything left when nothing is missing.
        if (pos < run.offset || run.size == 0) {
            stretch = run.size == 0 ? remaining : std::min(run.offset - pos, remaining);
            ok = m_backing->Fetch(out, pos, stretch);
            failure = "%s - fail to fetch local data: offset %lld amount %lld";
        } else if (pos < run.offset + run.size) {
            stretch = std::min(run.offset + run.size - pos, remaining);
            // Whole chunks go directly into the caller's buffer; partial ones at either end take
            // the unaligned path. With a chunk size of 100 and bytes 250 to 650 all missing, the
            // stretches are 50 bytes unaligned, 300 aligned from offset 300, then 50 unaligned
            // from 600.
            if (pos % c == 0 && stretch >= c) {
                stretch -= stretch % c;
                ok = FetchRemoteAligned(out, pos, stretch);
                failure = "%s - fail to fetch remote aligned data: offset %lld amount %lld";
            } else {
                // Limits the stretch to the chunk that holds pos, since FetchRemoteUnaligned loads
                // it through a single chunk buffer.
                stretch = std::min(stretch, (pos / c + 1) * c - pos);
                ok = FetchRemoteUnaligned(out, pos, stretch);
                failure = "%s - fail to fetch remote unaligned data: offset %lld amount %lld";
            }
        } else {
            char text[String::kPrintfBufferSize];
            String::Printf(text, "%s - invalid chunk state", "Quillmar::Storage::StorageUnit::FetchData");
            Error::SetError(104, text, Error::CATEGORY_ARCHIVE);
            return false;
        }
        if (!ok) {
            FetchError(failure, pos, stretch);
            return false;
        }
        out += stretch;
        pos += stretch;
        remaining -= stretch;
    }
    return true;
}

// Fetches into the caller's buffer first and then arranges the storing, so the read has its data
// whatever becomes of the write. Needs a backing file, which FetchData has checked.
bool StorageUnit::FetchRemoteAligned(uint8_t* buffer, uint64_t offset, uint64_t size) {
    if (!m_remote || !m_remote->Fetch(buffer, offset, size)) return false;
    const uint64_t c = ChunkBufferPool::kSlotSize;
    const uint64_t slots = (size + c - 1) / c;
    ChunkBufferPool& pool = m_tracker->m_pool;
    // The comparison comes before the cast, so a huge slot count cannot be narrowed into a small
    // one.
    const uint32_t span = slots < ChunkBufferPool::kSlotCount ? pool.AcquireExact(uint32_t(slots)) : 0;
    if (!span) {
        // No room in the pool: the reading thread writes the chunks itself.
        m_backing->WriteChunks(buffer, offset, int32_t(size));
        return true;
    }
    // The worker writes after this read has returned, when the caller may have reused its buffer,
    // hence the copy.
    std::memcpy(pool.Data(span), buffer, size);
    QueueWrite(offset, int32_t(size), span);
    // The references of a slot go 1 at AcquireExact, 2 at QueueWrite, 1 here and 0 once the worker
    // has written it.
    pool.Release(span);
    return true;
}

// Loads the whole chunk around the wanted bytes, so that it can be stored as a unit. With a chunk
// size of 100, 30 bytes at offset 250 fetch 200 to 300 and copy from position 50 of the chunk.
bool StorageUnit::FetchRemoteUnaligned(uint8_t* buffer, uint64_t offset, uint64_t size) {
    if (!m_remote) return false;
    ChunkRun run{offset, size, 0, false};
    m_backing->AlignRun(run);
    ChunkBufferPool& pool = m_tracker->m_pool;
    const uint32_t span = pool.AcquireBest(1);
    // An exhausted pool does not fail the read: the chunk waits for the worker on the heap instead.
    std::unique_ptr<uint8_t[]> heap;
    if (!span) heap.reset(new uint8_t[run.size]);
    uint8_t* chunk = span ? pool.Data(span) : heap.get();
    if (!m_remote->Fetch(chunk, run.offset, run.size)) {
        if (span) pool.Release(span);
        return false;
    }
    // Must come before QueueWrite: that call takes over the heap buffer, and the worker may write
    // and free it at once.
    std::memcpy(buffer, chunk + (offset - run.offset), size);
    AddRemoteBytes(run.size);
    QueueWrite(run.offset, int32_t(run.size), span, std::move(heap));
    if (span) pool.Release(span);
    return true;
}

// Takes its own reference on the slots, so the caller can release its span straight away. The
// queue lock is left before Start enters the tracker's lock; the worker takes these two in the
// opposite order, and holding both here could deadlock. A false result means no worker is running,
// but the request stays queued.
bool StorageUnit::QueueWrite(uint64_t offset, int32_t size, uint32_t slots,
                             std::unique_ptr<uint8_t[]> heapData) {
    const uint32_t held = slots ? m_tracker->m_pool.AddRef(slots, uint64_t(size)) : 0;
    {
        Lock::SectionGuard guard(m_queueLock);
        m_writeQueue.push_back(WriteRequest{held, offset, size, std::move(heapData)});
    }
    m_tracker->m_wake.Set();
    return m_tracker->Start();
}

bool StorageUnit::HasQueuedWrites() {
    Lock::SectionGuard guard(m_queueLock);
    return !m_writeQueue.empty();
}

// Stores requests in the order they were queued, until the queue is empty or the pass limit is
// exceeded. Three requests of 524288 bytes all go in one pass, since the total after two equals
// the limit and the test still lets the third through.
uint64_t StorageUnit::WriteQueuedChunks() {
    Lock::SectionGuard guard(m_queueLock);
    uint64_t written = 0;
    while (!m_writeQueue.empty() && written <= kPassBytes) {
        WriteRequest& r = m_writeQueue.front();
        const uint8_t* data = r.slots ? m_tracker->m_pool.Data(r.slots) : r.heapData.get();
        // A failed write leaves the chunks missing; a later read fetches them again.
        if (m_backing && data) m_backing->WriteChunks(data, r.offset, r.size);
        // The slots go back whether or not the data was written; otherwise failed writes would
        // drain the pool.
        if (r.slots) m_tracker->m_pool.Release(r.slots);
        written += uint64_t(r.size);
        m_writeQueue.pop_front();
    }
    return written;
}

// The new reference is taken before the old one is dropped, so assigning a reference to itself
// cannot destroy the unit in between.
UnitRef& UnitRef::operator=(const UnitRef& other) {
    if (other.m_unit) other.m_unit->AddRef();
    Reset();
    m_unit = other.m_unit;
    return *this;
}

void UnitRef::Reset() {
    if (m_unit) m_unit->Release();
    m_unit = nullptr;
}

// Tracker.

StorageTracker::~StorageTracker() { Stop(); }

// Creates the unit on first use; later calls with the same key share it. The returned reference is
// built while the lock is still held, which keeps Release from removing the unit first.
UnitRef StorageTracker::GetUnit(int32_t key) {
    Lock::SectionGuard guard(m_lock);
    auto it = m_units.find(key);
    if (it == m_units.end()) it = m_units.emplace(key, new StorageUnit(this, key)).first;
    return UnitRef(it->second);
}

void StorageTracker::RemoveUnit(StorageUnit* unit) {
    Lock::SectionGuard guard(m_lock);
    for (auto it = m_units.begin(); it != m_units.end(); ++it) {
        if (it->second == unit) {
            m_units.erase(it);
            return;
        }
    }
}

size_t StorageTracker::UnitCount() {
    Lock::SectionGuard guard(m_lock);
    return m_units.size();
}

// Starts the worker on the first queued write. Once Stop has set m_stopping no new thread is made,
// and the result is then false.
bool StorageTracker::Start() {
    Lock::SectionGuard guard(m_lock);
    if (!m_thread && !m_stopping) Thread::Create(&WorkerMain, this, &m_thread, "Streaming Storage Thread", 0);
    return m_thread != nullptr;
}

// May be called repeatedly: the thread pointer is taken and cleared under the lock, so only one
// call waits for the thread and releases it. The chunk registry is cleared after the worker has
// ended.
void StorageTracker::Stop() {
    Thread::ThreadRecord* thread;
    {
        Lock::SectionGuard guard(m_lock);
        m_stopping = true;
        m_wake.Set();
        thread = m_thread;
        m_thread = nullptr;
    }
    if (thread) {
        // Waiting has to happen outside the lock, because the worker needs it to see m_stopping.
        Thread::Wait(thread);
        Thread::Release(thread);
    }
    ClearPartialChunkRegistry();
}

uint32_t StorageTracker::WorkerMain(void* self) {
    static_cast<StorageTracker*>(self)->WorkerLoop();
    return 0;
}

void StorageTracker::WorkerLoop() {
    for (;;) {
        m_wake.Wait(Lock::kInfinite);
        for (;;) {
            // Held for one pass and then taken anew. While it is held Release cannot remove the
            // unit being written; between passes GetUnit and Start get their turn.
            Lock::SectionGuard guard(m_lock);
            if (m_stopping) return;
            StorageUnit* busy = nullptr;
            for (auto& [key, unit] : m_units) {
                if (unit->HasQueuedWrites()) {
                    busy = unit;
                    break;
                }
            }
            if (!busy) break;
            // The scan restarts from the first unit after each pass, so a unit with more than one
            // pass of data is continued before those behind it.
            busy->WriteQueuedChunks();
        }
    }
}

// Throughput statistics.

namespace {

struct ThroughputStats {
    std::mutex lock;
    uint64_t counters[3];
    ThroughputSample ring[51];
    uint32_t index;
    uint32_t startTick;
    ThroughputReport report;
    bool reportEnabled;
    ~ThroughputStats() {
        std::lock_guard<std::mutex> guard(lock);
        startTick = 0;
        report = nullptr;
        std::memset(ring, 0, sizeof(ring));
    }
};
ThroughputStats g_stats;

// Built at start-up with the other storage globals.
struct ThroughputStart {
    // g_stats is defined above this object, so it is already constructed here and is destroyed
    // after it.
    ThroughputStart() { InitThroughputStats(); }
} g_throughputStart;

// Average rate in bytes per second between the oldest and the newest sample in the ring. The
// caller holds the lock. Totals of 200000 at tick 1000 and 1200000 at tick 3000 give 1000000 *
// 1000 / 2000 = 500000.
uint64_t RateLocked() {
    const ThroughputSample* oldest = nullptr;
    const ThroughputSample* newest = nullptr;
    for (uint32_t k = 1; k <= 51; ++k) {
        // The slot after index is the oldest and k = 51 comes back to index itself, so the samples
        // are visited in time order. Slots not yet filled are all zero and are passed over.
        const ThroughputSample& s = g_stats.ring[(g_stats.index + k) % 51];
        if (s.tick == 0 && s.totalBytes == 0) continue;
        if (!oldest) oldest = &s;
        newest = &s;
    }
    // With no sample, a single one, or equal ticks there is no time span to divide by.
    if (!oldest || newest->tick == oldest->tick) return 0;
    return (newest->totalBytes - oldest->totalBytes) * 1000 / uint32_t(newest->tick - oldest->tick);
}

}  // namespace

void InitThroughputStats() {
    std::lock_guard<std::mutex> guard(g_stats.lock);
    std::memset(g_stats.counters, 0, sizeof(g_stats.counters));
    std::memset(g_stats.ring, 0, sizeof(g_stats.ring));
    g_stats.index = 0;
    g_stats.reportEnabled = false;
    g_stats.report = nullptr;
    g_stats.startTick = uint32_t(StorageMonotonicMs());
}

// Counts every byte but samples the total at most once per 101 ms, so a full ring spans at least
// 50 * 101 = 5050 ms. The report goes out only with a new sample, and not in the first 5000 ms
// after the start tick.
void AddRemoteBytes(uint64_t bytes) {
    ThroughputReport report = nullptr;
    uint64_t counters[3];
    uint64_t rate = 0;
    {
        std::lock_guard<std::mutex> guard(g_stats.lock);
        g_stats.counters[2] += bytes;
        const uint32_t now = uint32_t(StorageMonotonicMs());
        const ThroughputSample& newest = g_stats.ring[g_stats.index];
        // Unsigned subtraction keeps the age right when the 32-bit tick wraps. A zero tick marks
        // an empty slot, so the first call takes a sample at once.
        if (uint32_t(now - newest.tick) < 101 && newest.tick != 0) return;
        g_stats.index = (g_stats.index + 1) % 51;
        g_stats.ring[g_stats.index] = ThroughputSample{g_stats.counters[2], now};
        if (!g_stats.reportEnabled || !g_stats.report || uint32_t(now - g_stats.startTick) < 5000) return;
        report = g_stats.report;
        std::memcpy(counters, g_stats.counters, sizeof(counters));
        rate = RateLocked();
    }
    // Called on copies after the lock is left: the mutex is not recursive, and a report that calls
    // GetRemoteBytes or CurrentThroughput would otherwise block itself.
    report(counters, rate);
}

uint64_t GetRemoteBytes() {
    std::lock_guard<std::mutex> guard(g_stats.lock);
    return g_stats.counters[2];
}

// Both values change under one lock, so AddRemoteBytes sees a matching pair. A report it has
// already copied may still be called once after this returns.
void SetThroughputReport(ThroughputReport report, bool enabled) {
    std::lock_guard<std::mutex> guard(g_stats.lock);
    g_stats.report = report;
    g_stats.reportEnabled = enabled;
}

uint64_t CurrentThroughput() {
    std::lock_guard<std::mutex> guard(g_stats.lock);
    return RateLocked();
}

}  // namespace Quillmar::Storage
