// Partial files: a streamed file of its full logical size on disk whose content is known chunk by chunk,
// with a residency bitfield saying which chunks are present. The single-file form keeps bitfield and a
// "ptv3" trailer after the data; the split form keeps them in a ".meta" companion ("PARTIAL1"). A
// ".lock" companion decides which process writes the on-disk bitfield.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/File.h"
#include "base/FilePreallocate.h"

namespace Quillmar::Storage {

constexpr uint32_t kDefaultChunkSize = 16384;
constexpr uint32_t kHeaderSize = 24;  // the "ptv3" trailer and the "PARTIAL1" header alike
constexpr int64_t kStaleLockNs = 50'000'000'000;
constexpr uint32_t kFlushIntervalMs = 28000;
// Waits after each failed open attempt of either form; the last failure ends the open.
inline constexpr uint32_t kOpenWaitsMs[] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
inline constexpr uint32_t kOpenAttempts = sizeof(kOpenWaitsMs) / sizeof(kOpenWaitsMs[0]);

// The clocks and the sleep the storage uses; tests replace them (null fields: the system's).
struct StorageClock {
    int64_t (*m_now)();           // wall clock, nanoseconds since 2000-01-01 UTC
    uint64_t (*m_monotonicMs)();  // monotonic milliseconds
    void (*m_sleepMs)(uint32_t ms);
};
void SetStorageClock(const StorageClock& clock);
int64_t StorageNow();
uint64_t StorageMonotonicMs();
void StorageSleep(uint32_t ms);

// The residency bitfield: bit i (LSB first in byte i / 8) set = chunk i present. Bits change with atomic
// byte-wide operations, since the worker and readers use the field at once; indexes out of range read
// as missing and are not written.
struct Bitfield {
    uint8_t* m_bits;
    uint32_t m_bitCount;
    uint32_t m_byteCount;
    void* m_block;
    void (*m_free)(void*);

    bool Test(uint64_t i) const;
    void Set(uint64_t i);
    void Clear(uint64_t i);
    uint64_t CountSet() const;
};

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    virtual void* Forward(void*, void*, void*, void* fourth) { return fourth; }
    // Null when bitCount does not fit 32 bits or memory ran out.
    virtual Bitfield* Create(int64_t bitCount) = 0;
    virtual void Destroy(Bitfield* bitfield) = 0;
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Bitfield* Create(int64_t bitCount) override;
    void Destroy(Bitfield* bitfield) override;
};

// The process-wide factory: the local one unless a test installs another (null puts the local one back).
IBitfieldFactory* GetBitfieldFactory();
void SetBitfieldFactory(IBitfieldFactory* factory);

struct ChunkRun {
    uint64_t offset;
    uint64_t size;
    uint32_t chunkCount;
    bool reachesEnd;
};

enum SourceKind : uint8_t { SOURCE_REMOTE = 0, SOURCE_PARTIAL_FILE = 3, SOURCE_CACHE = 4 };

// The abstract source of chunk data.
class StorageSource {
public:
    explicit StorageSource(uint8_t kind) : m_kind(kind) {}
    virtual ~StorageSource() = default;
    virtual bool Fetch(void* buffer, uint64_t offset, uint64_t size) = 0;
    virtual bool SkipLocal(ChunkRun&) { return false; }
    virtual bool MeasureMissing(ChunkRun&) { return false; }
    virtual uint32_t AlignRun(ChunkRun&) { return 0; }

    uint8_t m_kind;
};

class BackingStore : public StorageSource {
public:
    using StorageSource::StorageSource;
};

// The byte ranges [begin, end) written so far inside each incomplete chunk, by chunk index.
using WrittenRanges = std::map<int32_t, std::map<uint32_t, uint32_t>>;

// Counts of partly written chunks survive one open of a file to the next in the process, keyed by the
// lock path with '\' separators. Guarded by its own lock; emptied whenever a storage tracker stops.
void StorePartialChunks(const std::string& key, const WrittenRanges& ranges);
bool TakePartialChunks(const std::string& key, WrittenRanges* out);
void ClearPartialChunkRegistry();

// Pure forms of the two headers, for the files and their tests.
struct Ptv3Trailer {
    uint32_t version;
    int32_t tag;
    uint64_t size;
    uint32_t chunkSize;
};
// False unless "ptv3", version 3 and a chunk size other than 0.
bool ParsePtv3Trailer(const uint8_t data[kHeaderSize], Ptv3Trailer* out);
void WritePtv3Trailer(const Ptv3Trailer& trailer, uint8_t out[kHeaderSize]);
struct MetaHeader {
    uint64_t size;
    int32_t tag;
    uint32_t chunkSize;
};
bool ParseMetaHeader(const uint8_t data[kHeaderSize], MetaHeader* out);
void WriteMetaHeader(const MetaHeader& header, uint8_t out[kHeaderSize]);
// ceil(size / chunkSize); false when chunkSize is 0 or the count does not fit 32 bits.
bool ChunkCountOf(uint64_t size, uint32_t chunkSize, uint32_t* count);
// The single-file form's on-disk size S + B + 24; false on overflow.
bool Ptv3FileSize(uint64_t size, uint32_t chunkSize, uint64_t* fileSize);

class PartialFileBase : public BackingStore {
public:
    // The ".lock" companion; m_handle null while not held.
    struct Locking {
        File::StreamRecord* m_handle = nullptr;
        std::string m_path;

        static File::StreamRecord* CreateLockFile(const char* path);
        void Release();
        bool IsStale() const;
        bool TryAcquire();
        bool IsHeld() const { return m_handle != nullptr; }
        // Heartbeat of the holder after each bitfield write.
        void Touch();
    };

    struct PartialChunks {
        uint32_t m_lastChunkBytes;
        uint32_t m_chunkSize;
        uint32_t m_chunkCount;
        WrittenRanges m_written;
        std::string m_key;
    };

    PartialFileBase(uint64_t size, int32_t tag);
    ~PartialFileBase() override;

    bool SkipLocal(ChunkRun& run) override;
    bool MeasureMissing(ChunkRun& run) override;
    uint32_t AlignRun(ChunkRun& run) override;
    virtual int32_t GetChunkSize() const { return m_chunkSize; }
    virtual uint64_t GetLocalBytes() const;
    virtual bool WriteChunks(const void* data, uint64_t offset, int32_t size) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    virtual bool WriteRange(const void* data, int64_t offset, int32_t size);
    virtual void MarkWritten(int64_t offset, int32_t size);
    virtual bool IsRangeLocal(uint64_t offset, uint64_t size) const;
    virtual uint64_t CountLocalBytes(uint64_t offset, uint64_t size) const;
    virtual bool MarkMissing(uint64_t offset, uint64_t size);
    virtual bool HasAllChunks() const { return m_complete; }
    virtual bool IsReadOnly() const { return !m_lock.IsHeld(); }
    virtual bool FindMissingRun(uint64_t offset, uint64_t size, ChunkRun& out) const;
    virtual bool Matches(const char* path, uint64_t size, int32_t tag) const;
    virtual bool HasTag(int32_t tag) const { return tag == m_tag; }
    virtual void NoteCompletedChunks(int32_t, int32_t) {}

    uint64_t Size() const { return m_size; }
    const Bitfield* GetBitfield() const { return m_bitfield; }

protected:
    // The open data file, for the shared operations.
    virtual File::StreamRecord* DataFile() const = 0;
    bool CheckRange(uint64_t offset, uint64_t size) const;
    uint32_t ChunkBytes(uint32_t chunk) const;
    // Adds [begin, end) of the chunk to its written ranges; true when the chunk became complete.
    bool AddPartial(uint32_t chunk, uint32_t begin, uint32_t end);
    void RecomputeComplete();

public:
    uint64_t m_size;
    int32_t m_chunkSize = int32_t(kDefaultChunkSize);
    int32_t m_tag;
    Bitfield* m_bitfield = nullptr;
    std::atomic<bool> m_complete{false};  // read by every reader while the worker writes chunks
    Locking m_lock;
    PartialChunks* m_partial = nullptr;  // under m_stateLock

protected:
    // Guards m_partial, and in the single-file form the dirty range and the flush time; taken before
    // m_fileLock.
    mutable std::mutex m_stateLock;
    // Serialises writes into the files: the worker and a reader's fallback may write at once, and an
    // open file record takes one write at a time.
    std::mutex m_fileLock;
};

class PartialFile : public PartialFileBase {
public:
    static PartialFileBase* Open(File::LayerRef& stack, const char* path, uint64_t size, int32_t tag,
                                 File::PreallocateOptions* options);

    PartialFile(uint64_t size, int32_t tag, File::StreamRecord* file,
                const File::PreallocateOptions& options);
    ~PartialFile() override;

    bool Fetch(void* buffer, uint64_t offset, uint64_t size) override;
    bool WriteChunks(const void* data, uint64_t offset, int32_t size) override;
    bool Flush() override;
    bool Close() override;
    void NoteCompletedChunks(int32_t first, int32_t last) override;

    bool Load();
    bool RebuildHeader();
    bool FlushBits(int32_t first, int32_t last);
    void ReleaseMissingSpace();
    // The dirty chunk range (-1, -1: none).
    void GetDirtyRange(int32_t* first, int32_t* last) const;

    File::StreamRecord* m_file;
    File::PreallocateOptions m_prealloc;
    int32_t m_dirtyFirst = -1;
    int32_t m_dirtyLast = -1;
    uint32_t m_lastFlushTick;
    uint8_t m_bitsDigest[16] = {};
    bool m_loaded = false;
    bool m_closeOnDestroy = true;

protected:
    File::StreamRecord* DataFile() const override { return m_file; }

private:
    bool FlushLocked();
    uint64_t BitfieldOffset() const { return m_size; }
};

class SplitPartialFile : public PartialFileBase {
public:
    static PartialFileBase* Open(File::LayerRef& stack, const char* path, uint64_t size, int32_t tag,
                                 File::PreallocateOptions* options);

    SplitPartialFile(uint64_t size, int32_t tag, File::StreamRecord* file, File::StreamRecord* metaFile);
    ~SplitPartialFile() override;

    bool Fetch(void* buffer, uint64_t offset, uint64_t size) override;
    bool WriteChunks(const void* data, uint64_t offset, int32_t size) override;
    bool Flush() override;
    bool Close() override;

    // Header at 0, bitfield at 24, size 24 + B, then the heartbeat; skipped (true) without the lock.
    static bool WriteMetaFile(File::StreamRecord* meta, Locking* lock, uint64_t size, uint32_t chunkSize,
                              int32_t tag, const Bitfield* bits);

    File::StreamRecord* m_file;
    File::StreamRecord* m_metaFile;

protected:
    File::StreamRecord* DataFile() const override { return m_file; }

private:
    void LoadMeta();
};

// Positioned read and write of size bytes (any size), false when short.
bool ReadRange(File::StreamRecord* file, void* buffer, uint64_t offset, uint64_t size);
bool WriteRange(File::StreamRecord* file, const void* data, uint64_t offset, uint64_t size);

// Lock step before a bitfield write: takes over a stale lock; true when the write may go ahead.
bool PrepareBitfieldWrite(PartialFileBase::Locking* lock);

}  // namespace Quillmar::Storage
