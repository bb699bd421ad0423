// The storage units of streamed files, their tracker with its chunk buffer pool and the "Streaming Storage
// Thread" that writes fetched chunks into the partial files, and the storage's throughput statistics.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "archive/storage/PartialFile.h"
#include "base/Lock.h"
#include "base/Thread.h"

namespace Quillmar::Storage {

class StorageTracker;

// Answers Fetch with false; it holds nothing yet.
class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(SOURCE_CACHE) {}
    bool Fetch(void*, uint64_t, uint64_t) override { return false; }
};

// 128 slots of 16384 bytes in one 2 MiB block, each with a one-byte reference count (0 = free), all
// under m_lock. A span is one uint32: bits 0-6 the first slot, bits 7-13 the count; 0 = none.
class ChunkBufferPool {
public:
    static constexpr uint32_t kSlotCount = 128;
    static constexpr uint32_t kSlotSize = kDefaultChunkSize;

    ChunkBufferPool();
    ~ChunkBufferPool();
    ChunkBufferPool(const ChunkBufferPool&) = delete;
    ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

    static uint32_t First(uint32_t span) { return span & 0x7F; }
    static uint32_t Count(uint32_t span) { return (span >> 7) & 0x7F; }
    static uint32_t MakeSpan(uint32_t first, uint32_t count) { return (first & 0x7F) | (count & 0x7F) << 7; }

    uint32_t AcquireExact(uint32_t count);
    uint32_t AcquireBest(uint32_t count);
    uint32_t AddRef(uint32_t span, uint64_t size);
    void Release(uint32_t span);
    uint8_t* Data(uint32_t span) { return m_data + uint64_t(First(span)) * kSlotSize; }
    uint32_t FreeSlots();

private:
    uint32_t Acquire(uint32_t count, bool exact);

    Lock::CriticalSection m_lock;
    uint8_t* m_data;
    uint8_t m_refs[kSlotCount] = {};
};

// One streamed file: reads take local chunks from the partial file and fetch the rest from the remote
// source; fetched chunks go to the tracker's worker. The sources belong to the unit; m_queueLock guards
// m_writeQueue; the tracker's lock is taken before it.
class StorageUnit {
public:
    struct WriteRequest {
        uint32_t slots;  // 0 when the chunk lies in heapData
        uint64_t offset;
        int32_t size;
        std::unique_ptr<uint8_t[]> heapData;
    };

    StorageUnit(StorageTracker* tracker, int32_t key);
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    long AddRef() { return Lock::AtomicIncrement(&m_refCount); }
    long Release();

    bool FetchData(uint64_t offset, uint64_t* inOutSize, void* buffer);
    bool IsLocal(uint64_t offset, uint64_t size) const {
        return m_backing && m_backing->IsRangeLocal(offset, size);
    }
    bool QueueWrite(uint64_t offset, int32_t size, uint32_t slots,
                    std::unique_ptr<uint8_t[]> heapData = nullptr);
    // Writes queued requests of up to about 1 MiB; returns the bytes written in the pass.
    uint64_t WriteQueuedChunks();
    bool HasQueuedWrites();

    // Replaces a source; the unit owns the new one.
    void SetBacking(PartialFileBase* backing);
    void SetRemote(StorageSource* remote);
    void SetCache(StorageSource* cache);

    uint64_t m_size = 0;
    int32_t m_chunkSize = int32_t(kDefaultChunkSize);
    volatile long m_refCount = 0;
    PartialFileBase* m_backing = nullptr;
    StorageSource* m_cache = nullptr;
    StorageSource* m_remote = nullptr;
    std::deque<WriteRequest> m_writeQueue;
    StorageTracker* m_tracker;
    int32_t m_key;
    Lock::CriticalSection m_queueLock;

private:
    bool FetchRemoteAligned(uint8_t* buffer, uint64_t offset, uint64_t size);
    bool FetchRemoteUnaligned(uint8_t* buffer, uint64_t offset, uint64_t size);
};

// A counted pointer to a unit.
class UnitRef {
public:
    UnitRef() = default;
    // Takes a reference of its own on unit.
    explicit UnitRef(StorageUnit* unit) : m_unit(unit) {
        if (m_unit) m_unit->AddRef();
    }
    // The unit of a streamed file record, or null for a record that is not streamed.
    explicit UnitRef(File::StreamRecord* record);
    UnitRef(const UnitRef& other) : UnitRef(other.m_unit) {}
    UnitRef& operator=(const UnitRef& other);
    ~UnitRef() { Reset(); }
    void Reset();
    StorageUnit* Get() const { return m_unit; }
    StorageUnit* operator->() const { return m_unit; }
    explicit operator bool() const { return m_unit != nullptr; }

private:
    StorageUnit* m_unit = nullptr;
};

// Owns the units of one streaming context, the buffer pool and the worker. m_lock guards m_units and
// the start of the thread; m_stopping is set under it.
class StorageTracker {
public:
    StorageTracker() = default;
    virtual ~StorageTracker();
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    // The key's unit, made when missing (size 0, chunk size 16384, no sources).
    UnitRef GetUnit(int32_t key);
    void RemoveUnit(StorageUnit* unit);
    bool Start();
    void Stop();
    size_t UnitCount();

    bool m_stopping = false;
    std::map<int32_t, StorageUnit*> m_units;
    Lock::Event m_wake;
    Lock::CriticalSection m_lock;
    Thread::ThreadRecord* m_thread = nullptr;
    ChunkBufferPool m_pool;

private:
    static uint32_t WorkerMain(void* self);
    void WorkerLoop();
};

// Throughput statistics of the storage: three byte counters (only the third, remote bytes, grows), a
// ring of 51 samples and a report callback that nothing in this program sets. Guarded by one lock.
struct ThroughputSample {
    uint64_t totalBytes;
    uint32_t tick;
};
using ThroughputReport = void (*)(const uint64_t counters[3], uint64_t bytesPerSecond);
void InitThroughputStats();
void AddRemoteBytes(uint64_t bytes);
uint64_t GetRemoteBytes();
void SetThroughputReport(ThroughputReport report, bool enabled);
// Bytes per second between the oldest and the newest sample of the ring.
uint64_t CurrentThroughput();

}  // namespace Quillmar::Storage
