// The bitfield logic both partial-file forms share, the lock companion, the registry of partly written
// chunks, the two header forms and the single-file "ptv3" form.
#include "archive/storage/PartialFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../format/LittleEndian.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/Memory.h"
#include "base/String.h"
#include "base/Time.h"
#include "platform/ascii.h"

namespace Quillmar::Storage {

namespace LE = System_Grevo::LittleEndian;

namespace {

// A callback left null here falls back to the real clock or sleep in the Storage* functions below.
StorageClock g_clock{};

void SystemSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

LocalBitfieldFactory g_localFactory;
IBitfieldFactory* const kDefaultFactory = &g_localFactory;
// The partial-file global pointer: the local factory until a test installs another; reset at exit.
IBitfieldFactory* g_factory = kDefaultFactory;

struct FactoryReset {
    ~FactoryReset() { g_factory = kDefaultFactory; }
} g_factoryReset;

// The registry of partly written chunks, made empty at start-up and torn down at exit; Stop of a
// tracker that runs after the teardown finds it gone.
struct ChunkRegistry {
    std::mutex lock;
    std::map<std::string, WrittenRanges> entries;
    bool alive = true;
    ~ChunkRegistry() {
        std::lock_guard<std::mutex> guard(lock);
        entries.clear();
        alive = false;
    }
} g_registry;

// The file's refreshed information, or null when it cannot be read.
const File::FileInfo* InfoOf(File::StreamRecord* file, File::FileInfo* storage) {
    // The result points into the caller's storage, so that storage must outlive every use of the
    // pointer.
    return File::GetFileInfo(file, storage) ? storage : nullptr;
}

// The path with '/' made '\\', whole: paths that share a long start are keys of their own.
std::string WithBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

void RecordError(int32_t code, int32_t category, const char* format, const char* a, const char* b = "") {
    // Formatting goes into a fixed buffer of kPrintfBufferSize characters before the text is
    // handed to SetError. The b argument is passed even when the format has one placeholder, which
    // is why it defaults to an empty string.
    char text[String::kPrintfBufferSize];
    String::Printf(text, format, a, b);
    Error::SetError(code, text, category);
}

}  // namespace

// Reads in pieces of at most 1 GiB, because the piece length handed to ReadAt is 32 bits wide
// while size is 64. A 2.5 GiB request becomes reads of 1, 1 and 0.5 GiB. On failure the buffer may
// already hold the earlier pieces. A size of 0 succeeds without touching the file.
bool ReadRange(File::StreamRecord* file, void* buffer, uint64_t offset, uint64_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        uint32_t piece = uint32_t(std::min<uint64_t>(size, 1u << 30));
        if (!File::ReadAt(file, out, offset, piece)) return false;
        out += piece;
        offset += piece;
        size -= piece;
    }
    return true;
}

// Splits the data like ReadRange, and counts a short write as a failure. Pieces written before the
// failure stay in the file, so callers must not mark chunks as present until this returns true.
bool WriteRange(File::StreamRecord* file, const void* data, uint64_t offset, uint64_t size) {
    const auto* in = static_cast<const uint8_t*>(data);
    while (size > 0) {
        uint32_t piece = uint32_t(std::min<uint64_t>(size, 1u << 30));
        uint32_t done = piece;
        if (!File::WriteAtEx(file, in, offset, &done) || done != piece) return false;
        in += piece;
        offset += piece;
        size -= piece;
    }
    return true;
}

// Replaces the whole clock at once, without a lock. Callbacks that are null in the new value
// return to the platform functions.
void SetStorageClock(const StorageClock& clock) { g_clock = clock; }
int64_t StorageNow() { return g_clock.m_now ? g_clock.m_now() : Time::Now(); }
uint64_t StorageMonotonicMs() {
    return g_clock.m_monotonicMs ? g_clock.m_monotonicMs() : Time::MonotonicMilliseconds();
}
void StorageSleep(uint32_t ms) { (g_clock.m_sleepMs ? g_clock.m_sleepMs : SystemSleep)(ms); }

// Bits are numbered from the low end of each byte: chunk 10 is bit 2 of byte 1. An index past the
// end reads as missing. The acquire load pairs with the updates in Set and Clear, which may run on
// other threads.
bool Bitfield::Test(uint64_t i) const {
    if (i >= m_bitCount) return false;
    return (__atomic_load_n(&m_bits[i / 8], __ATOMIC_ACQUIRE) >> (i % 8)) & 1;
}

// The atomic OR changes one bit without losing a neighbour in the same byte that another thread
// sets at the same moment. A plain read, change and write could drop it. An index out of range is
// ignored.
void Bitfield::Set(uint64_t i) {
    if (i < m_bitCount) __atomic_fetch_or(&m_bits[i / 8], uint8_t(1u << (i % 8)), __ATOMIC_ACQ_REL);
}

void Bitfield::Clear(uint64_t i) {
    if (i < m_bitCount) __atomic_fetch_and(&m_bits[i / 8], uint8_t(~(1u << (i % 8))), __ATOMIC_ACQ_REL);
}

// Counts whole bytes, so the unused bits after the last chunk must stay zero. Create starts them
// at zero and Set refuses indexes that would reach them. Bits changed during the loop may or may
// not be counted.
uint64_t Bitfield::CountSet() const {
    uint64_t n = 0;
    for (uint32_t i = 0; i < m_byteCount; ++i)
        n += __builtin_popcount(__atomic_load_n(&m_bits[i], __ATOMIC_ACQUIRE));
    return n;
}

// Makes a bitfield with every chunk missing, since the block is zero-filled. The bit count is
// rounded up to whole bytes: 9 bits take 2 bytes. Counts that are negative or do not fit 32 bits
// give null, as does a failed allocation.
Bitfield* LocalBitfieldFactory::Create(int64_t bitCount) {
    if (bitCount < 0 || bitCount > int64_t(UINT32_MAX)) return nullptr;
    const uint32_t bytes = uint32_t((uint64_t(bitCount) + 7) / 8);
    // Zero bits still allocate one byte, so an empty file gets a real block and null keeps meaning
    // failure.
    void* block = Memory::AllocateEx(bytes ? bytes : 1, Memory::FLAG_ZERO, "");
    if (!block) return nullptr;
    auto* bits = new (std::nothrow) Bitfield{static_cast<uint8_t*>(block), uint32_t(bitCount), bytes, block,
                                             [](void* b) { Memory::Free(b); }};
    // The block has no owner until the Bitfield exists, so it must be freed here when that
    // allocation fails.
    if (!bits) Memory::Free(block);
    return bits;
}

// Releases the block through the function stored with it, then the Bitfield itself. Null is
// accepted, which lets callers pass a bitfield that was not created.
void LocalBitfieldFactory::Destroy(Bitfield* bitfield) {
    if (!bitfield) return;
    bitfield->m_free(bitfield->m_block);
    delete bitfield;
}

IBitfieldFactory* GetBitfieldFactory() { return g_factory; }
void SetBitfieldFactory(IBitfieldFactory* factory) { g_factory = factory ? factory : kDefaultFactory; }

// Keeps the ranges of unfinished chunks after their tracker is destroyed, so a later one with the
// same key can carry on. An older entry under the key is replaced, not merged.
void StorePartialChunks(const std::string& key, const WrittenRanges& ranges) {
    std::lock_guard<std::mutex> guard(g_registry.lock);
    if (g_registry.alive) g_registry.entries[key] = ranges;
}

// Moves the entry out and erases it, so one tracker at a time owns the ranges. When the key is
// unknown, out is left as it was.
bool TakePartialChunks(const std::string& key, WrittenRanges* out) {
    std::lock_guard<std::mutex> guard(g_registry.lock);
    auto it = g_registry.entries.find(key);
    if (it == g_registry.entries.end()) return false;
    *out = std::move(it->second);
    g_registry.entries.erase(it);
    return true;
}

void ClearPartialChunkRegistry() {
    std::lock_guard<std::mutex> guard(g_registry.lock);
    if (g_registry.alive) g_registry.entries.clear();
}

// Layout, little-endian: "ptv3" at 0, version at 4, tag at 8, size at 12, chunk size at 20. A zero
// chunk size is refused because later code divides by it. The output is written only after every
// check has passed.
bool ParsePtv3Trailer(const uint8_t data[kHeaderSize], Ptv3Trailer* out) {
    if (std::memcmp(data, "ptv3", 4) != 0) return false;
    Ptv3Trailer t{LE::Get32(data + 4), int32_t(LE::Get32(data + 8)), LE::Get64(data + 12),
                  LE::Get32(data + 20)};
    if (t.version != 3 || t.chunkSize == 0) return false;
    *out = t;
    return true;
}

// Must keep the same offsets as ParsePtv3Trailer. The signed tag travels as its unsigned bit
// pattern and is cast back on reading.
void WritePtv3Trailer(const Ptv3Trailer& t, uint8_t out[kHeaderSize]) {
    std::memcpy(out, "ptv3", 4);
    LE::Put32(out + 4, t.version);
    LE::Put32(out + 8, uint32_t(t.tag));
    LE::Put64(out + 12, t.size);
    LE::Put32(out + 20, t.chunkSize);
}

// Layout, little-endian: "PARTIAL1" at 0, size at 8, tag at 16, chunk size at 20. Just the magic
// is checked here; LoadMeta compares the values with what it expects.
bool ParseMetaHeader(const uint8_t data[kHeaderSize], MetaHeader* out) {
    if (std::memcmp(data, "PARTIAL1", 8) != 0) return false;
    *out = MetaHeader{LE::Get64(data + 8), int32_t(LE::Get32(data + 16)), LE::Get32(data + 20)};
    return true;
}

void WriteMetaHeader(const MetaHeader& h, uint8_t out[kHeaderSize]) {
    std::memcpy(out, "PARTIAL1", 8);
    LE::Put64(out + 8, h.size);
    LE::Put32(out + 16, uint32_t(h.tag));
    LE::Put32(out + 20, h.chunkSize);
}

// Rounds up by adding the remainder test, not by adding chunkSize - 1 first, which could overflow
// for a size near the 64-bit limit. For 40000 bytes in 16384-byte chunks: 2 full chunks and a
// remainder give 3. A count over 32 bits is refused and count is left unset.
bool ChunkCountOf(uint64_t size, uint32_t chunkSize, uint32_t* count) {
    if (chunkSize == 0) return false;
    const uint64_t n = size / chunkSize + (size % chunkSize != 0);
    if (n > UINT32_MAX) return false;
    *count = uint32_t(n);
    return true;
}

// The single file holds the data, then one bit per chunk rounded up to bytes, then the trailer.
// For 40000 bytes in 16384-byte chunks the extra part is 1 bitfield byte plus kHeaderSize. The sum
// is tested for overflow before it is made.
bool Ptv3FileSize(uint64_t size, uint32_t chunkSize, uint64_t* fileSize) {
    uint32_t n = 0;
    if (!ChunkCountOf(size, chunkSize, &n)) return false;
    const uint64_t extra = (uint64_t(n) + 7) / 8 + kHeaderSize;
    if (size > UINT64_MAX - extra) return false;
    *fileSize = size + extra;
    return true;
}

// Lock companion.

File::StreamRecord* PartialFileBase::Locking::CreateLockFile(const char* path) {
    File::LayerRef below;
    // Lock files are handled in the layers below streaming, here and in Release and IsStale, so
    // that the three look at the same place.
    File::GetStackBelowStreaming(&below);
    File::StreamRecord* handle = nullptr;
    if (!File::OpenInStack(below, path, 0x403, 0, &handle) || !handle) {
        // Failure is recorded as an error but is not fatal by itself: the openers go on with a
        // null handle and simply do not hold the lock.
        RecordError(3, Error::CATEGORY_LOCK_FILE, "%s - Fail to create lock: %s",
                    "Quillmar::Storage::PartialFileBase::Locking::CreateLockFile", path);
        Error::StoreCode(3);
        return nullptr;
    }
    return handle;
}

// Does nothing unless this object holds the lock, so it cannot remove a lock file that another
// holder made. The handle is closed first, then the file is deleted.
void PartialFileBase::Locking::Release() {
    if (!m_handle) return;
    File::Close(m_handle);
    m_handle = nullptr;
    File::LayerRef below;
    File::GetStackBelowStreaming(&below);
    File::DeleteInStack(below, m_path.c_str());
}

// Says whether another holder's lock may be taken over. A lock held here, or one without a path,
// is not stale. Otherwise the age is the time since the file's last write, which holders renew
// with Touch. A write time in the future gives a negative age and so counts as fresh.
bool PartialFileBase::Locking::IsStale() const {
    if (m_handle || m_path.empty()) return false;
    File::LayerRef below;
    File::GetStackBelowStreaming(&below);
    File::Request request;
    request.m_op = File::OP_GET_FILE_INFO;
    request.m_path = m_path.c_str();
    request.m_info = &request.m_infoStorage;
    // A lock file that is gone has no holder left to wait for.
    if (!File::Dispatch(below, &request)) return File::GetFileTypeInStack(below, m_path.c_str()) == 0;
    const int64_t age = StorageNow() - request.m_infoStorage.m_lastWriteTime;
    return age > kStaleLockNs;
}

// Returns true at once when the lock is already held. On failure the handle stays null and a later
// call may try again.
bool PartialFileBase::Locking::TryAcquire() {
    if (!m_handle && !m_path.empty()) m_handle = CreateLockFile(m_path.c_str());
    return m_handle != nullptr;
}

// Renews the write time that IsStale measures in other holders' checks. It runs after bitfield
// writes, so a holder that writes nothing for longer than kStaleLockNs can look stale.
void PartialFileBase::Locking::Touch() {
    if (m_handle) File::SetLastWriteTime(m_handle, StorageNow());
}

// Gate for writing the bitfield to disk: true when the lock is held, or when a stale one could be
// taken over. A fresh lock of another holder gives false, and the callers then leave the disk copy
// alone.
bool PrepareBitfieldWrite(PartialFileBase::Locking* lock) {
    if (lock->IsHeld()) return true;
    if (lock->IsStale()) lock->TryAcquire();
    return lock->IsHeld();
}

// Shared bitfield logic.

PartialFileBase::PartialFileBase(uint64_t size, int32_t tag)
    : BackingStore(SOURCE_PARTIAL_FILE), m_size(size), m_tag(tag) {}

// Runs after the derived destructor. Ranges of unfinished chunks go to the registry, from where
// AddPartial of the next object with the same lock path picks them up. Without this their written
// bytes would be forgotten.
PartialFileBase::~PartialFileBase() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (m_partial) {
        if (!m_partial->m_written.empty()) StorePartialChunks(m_partial->m_key, m_partial->m_written);
        delete m_partial;
        m_partial = nullptr;
    }
}

// Compares by subtraction because offset + size could wrap round for large values. An empty range
// exactly at the end of the file is valid.
bool PartialFileBase::CheckRange(uint64_t offset, uint64_t size) const {
    return offset <= m_size && size <= m_size - offset;
}

// The last chunk may be short: for 40000 bytes in 16384-byte chunks, chunk 2 has 7232 bytes. A
// chunk past the end has 0.
uint32_t PartialFileBase::ChunkBytes(uint32_t chunk) const {
    const uint64_t start = uint64_t(chunk) * uint32_t(m_chunkSize);
    if (start >= m_size) return 0;
    return uint32_t(std::min<uint64_t>(uint32_t(m_chunkSize), m_size - start));
}

// Refreshes m_complete, the shortcut that lets readers skip the bitfield. It scans up to the first
// missing chunk. A file of zero bytes has no chunks and so counts as complete once it has a
// bitfield. Call it after setting bits, or reads keep taking the slow path.
void PartialFileBase::RecomputeComplete() {
    if (!m_bitfield) {
        m_complete = false;
        return;
    }
    uint32_t n = 0;
    ChunkCountOf(m_size, uint32_t(m_chunkSize), &n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!m_bitfield->Test(i)) {
            m_complete = false;
            return;
        }
    }
    m_complete = true;
}

// Tests each chunk the range touches, so one byte in a missing chunk makes the answer false. A
// complete file answers true even for a range past its end, so callers that care must check the
// bounds themselves.
bool PartialFileBase::IsRangeLocal(uint64_t offset, uint64_t size) const {
    if (m_complete || size == 0) return true;
    if (!m_bitfield || !CheckRange(offset, size)) return false;
    const uint64_t c = uint32_t(m_chunkSize);
    for (uint64_t i = offset / c, last = (offset + size - 1) / c; i <= last; ++i) {
        if (!m_bitfield->Test(i)) return false;
    }
    return true;
}

// Adds up the overlap of the range with each present chunk. With 16384-byte chunks, offset 10000
// and size 20000, and just chunk 1 present, the overlap runs from 16384 to 30000, which is 13616
// bytes.
uint64_t PartialFileBase::CountLocalBytes(uint64_t offset, uint64_t size) const {
    if (m_complete) return size;
    if (!m_bitfield || size == 0 || offset >= m_size) return 0;
    size = std::min(size, m_size - offset);
    const uint64_t c = uint32_t(m_chunkSize), end = offset + size;
    uint64_t local = 0;
    for (uint64_t i = offset / c; i * c < end; ++i) {
        if (!m_bitfield->Test(i)) continue;
        local += std::min(end, (i + 1) * c) - std::max(offset, i * c);
    }
    return local;
}

uint64_t PartialFileBase::GetLocalBytes() const {
    if (m_complete) return m_size;
    if (!m_bitfield) return 0;
    return m_bitfield->CountSet() * uint32_t(m_chunkSize);
}

// Moves the start of the run past chunks that are present, and returns true if something is left.
// With 16384-byte chunks, offset 10000, size 20000 and chunk 0 present, the first step is 6384
// bytes, leaving offset 16384 and size 13616. The bound on m_size stops the loop for a complete
// file, where IsRangeLocal keeps saying true.
bool PartialFileBase::SkipLocal(ChunkRun& run) {
    if (run.size == 0) return false;
    const uint64_t c = uint32_t(m_chunkSize);
    while (IsRangeLocal(run.offset, 1) && run.offset < m_size) {
        const uint64_t advance = (run.offset / c + 1) * c - run.offset;
        if (advance >= run.size) {
            run.offset += run.size;
            run.size = 0;
            return false;
        }
        run.offset += advance;
        run.size -= advance;
    }
    return true;
}

// Shapes the run to the missing stretch that begins at its offset, ending on a chunk boundary. For
// offset 10000 and size 20000 with chunks 0 and 1 missing, the size becomes 6384, then 22768,
// which reaches 32768 and passes the wanted end. A present chunk at the offset gives size 0 and
// false. The result may pass the end of a short last chunk; AlignRun cuts that off.
bool PartialFileBase::MeasureMissing(ChunkRun& run) {
    const uint64_t c = uint32_t(m_chunkSize);
    const uint64_t end = run.offset + run.size;
    run.size = 0;
    while (run.offset + run.size < m_size && !IsRangeLocal(run.offset + run.size, 1)) {
        const uint64_t at = run.offset + run.size;
        run.size = (at / c + 1) * c - run.offset;
        if (run.offset + run.size >= end) break;
    }
    return run.size != 0;
}

// Widens the run to whole chunks and cuts it at the end of the file. In a 40000-byte file, offset
// 35000 and size 1000 become offset 32768 and size 7232, one chunk.
uint32_t PartialFileBase::AlignRun(ChunkRun& run) {
    if (run.size == 0) {
        run.chunkCount = 0;
        return 0;
    }
    const uint64_t c = uint32_t(m_chunkSize);
    const uint64_t start = run.offset - run.offset % c;
    uint64_t end = run.offset + run.size;
    // Taking the larger of m_size and start keeps end from falling below start for a run beyond
    // the file, where end - start would wrap.
    end = std::min(end % c ? end + (c - end % c) : end, std::max(m_size, start));
    run.offset = start;
    run.size = end - start;
    run.chunkCount = uint32_t(run.size / c + (run.size % c != 0));
    return run.chunkCount;
}

// Finds the first missing run in the range. It returns true when the search reached the end of the
// range, with out empty if nothing is missing, and false when a present chunk ended the run. With
// chunk 0 present, 1 and 2 missing and 3 present, a search over 65536 bytes gives offset 16384,
// size 32768, 2 chunks and false.
bool PartialFileBase::FindMissingRun(uint64_t offset, uint64_t size, ChunkRun& out) const {
    out = ChunkRun{};
    if (size == 0) return true;
    const uint64_t c = uint32_t(m_chunkSize);
    const uint64_t first = offset / c, last = (offset + size - 1) / c;
    // Without a bitfield each chunk counts as missing.
    auto present = [&](uint64_t i) { return m_bitfield && m_bitfield->Test(i); };
    uint64_t i = first;
    while (i <= last && present(i)) ++i;
    if (i > last) return true;
    out.offset = i * c;
    out.chunkCount = 1;
    out.size = c;
    bool reachedEnd = true;
    for (uint64_t j = i + 1; j <= last; ++j) {
        if (present(j)) {
            reachedEnd = false;
            break;
        }
        out.size += c;
        ++out.chunkCount;
    }
    // The last chunk may be short, so the run is cut at the end of the file. A run that starts
    // past the end keeps its whole-chunk size, as the subtraction would wrap.
    if (out.offset < m_size) out.size = std::min(out.size, m_size - out.offset);
    return reachedEnd;
}

// True when this object already serves the same file: equal size and tag, and paths that differ at
// most in case and slash direction. Unlike Load, the tag must match in sign too. Once the data
// file is closed, nothing matches.
bool PartialFileBase::Matches(const char* path, uint64_t size, int32_t tag) const {
    File::StreamRecord* file = DataFile();
    if (tag != m_tag || size != m_size || !path || !file || !file->m_path) return false;
    return platform::EqualNoCase(WithBackslashes(path), WithBackslashes(file->m_path));
}

// Takes any range, not just whole chunks, and lets MarkWritten work out which chunks it completes.
// The data must be in the file first: a bit set earlier would let a reader fetch bytes not yet
// written.
bool PartialFileBase::WriteRange(const void* data, int64_t offset, int32_t size) {
    if (offset < 0 || size < 0 || !CheckRange(uint64_t(offset), uint64_t(size))) return false;
    File::StreamRecord* file = DataFile();
    {
        std::lock_guard<std::mutex> guard(m_fileLock);
        if (!file || !Storage::WriteRange(file, data, uint64_t(offset), uint64_t(size))) return false;
    }
    MarkWritten(offset, size);
    return true;
}

// Records that bytes [begin, end) of the chunk are written, and returns true once the whole chunk
// is covered. The offsets are relative to the chunk's start.
bool PartialFileBase::AddPartial(uint32_t chunk, uint32_t begin, uint32_t end) {
    const uint32_t expected = ChunkBytes(chunk);
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (!m_partial) {
        uint32_t n = 0;
        ChunkCountOf(m_size, uint32_t(m_chunkSize), &n);
        m_partial = new PartialChunks{uint32_t(m_size % uint32_t(m_chunkSize)),
                                      uint32_t(m_chunkSize),
                                      n,
                                      {},
                                      WithBackslashes(m_lock.m_path)};
        // The first use takes over ranges a former object left under this lock path, so chunks it
        // half filled can be finished here.
        TakePartialChunks(m_partial->m_key, &m_partial->m_written);
    }
    auto it = m_partial->m_written.find(int32_t(chunk));
    if (it == m_partial->m_written.end()) {
        // A chunk written whole in one go needs no entry in the map.
        if (begin == 0 && end >= expected) return true;
        it = m_partial->m_written.emplace(int32_t(chunk), std::map<uint32_t, uint32_t>{}).first;
    }
    // Merge [begin, end) into the chunk's disjoint ranges.
    auto& ranges = it->second;
    auto next = ranges.upper_bound(begin);
    if (next != ranges.begin()) {
        auto prev = std::prev(next);
        // The range before is joined when it overlaps or just touches. With 0-100 and 200-300
        // stored, adding 100-200 first joins 0-100 to give 0-200; the loop below then absorbs
        // 200-300 and leaves the single range 0-300.
        if (prev->second >= begin) {
            begin = prev->first;
            end = std::max(end, prev->second);
            ranges.erase(prev);
        }
    }
    for (next = ranges.lower_bound(begin); next != ranges.end() && next->first <= end;) {
        end = std::max(end, next->second);
        next = ranges.erase(next);
    }
    ranges[begin] = end;
    // The chunk is whole when one range starts at 0 and reaches its length, which is less than
    // m_chunkSize for a short last chunk. The entry is erased so the destructor does not hand it
    // to the registry.
    if (ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second >= expected) {
        m_partial->m_written.erase(it);
        return true;
    }
    return false;
}

// Splits the written range by chunk and sets the bit of each chunk that becomes whole. With
// 16384-byte chunks, offset 16000 and size 1000 give chunk 0 the bytes 16000 to 16384 and chunk 1
// the bytes 0 to 616. Chunks already present are skipped.
void PartialFileBase::MarkWritten(int64_t offset, int32_t size) {
    if (offset < 0 || size <= 0 || uint64_t(offset) >= m_size || !m_bitfield) return;
    const uint64_t c = uint32_t(m_chunkSize);
    const uint64_t end = std::min<uint64_t>(uint64_t(offset) + uint64_t(size), m_size);
    int64_t firstDone = -1, lastDone = -1;
    for (uint64_t i = uint64_t(offset) / c; i * c < end; ++i) {
        if (m_bitfield->Test(i)) continue;
        const uint64_t start = i * c;
        const uint32_t b = uint32_t(std::max<uint64_t>(uint64_t(offset), start) - start);
        const uint32_t e = uint32_t(std::min(end, start + c) - start);
        if (!AddPartial(uint32_t(i), b, e)) continue;
        m_bitfield->Set(i);
        if (firstDone < 0) firstDone = int64_t(i);
        lastDone = int64_t(i);
    }
    if (firstDone >= 0) {
        RecomputeComplete();
        // The completed chunks are reported as one span from first to last. It may include chunks
        // that are still missing, which does no harm because the span just tells which bits to
        // write out.
        NoteCompletedChunks(int32_t(firstDone), int32_t(lastDone));
    }
}

// Clears the bit of each chunk the range touches, even one it covers in part. The same note as for
// completed chunks is used, so the cleared bits also reach the disk at the next flush.
bool PartialFileBase::MarkMissing(uint64_t offset, uint64_t size) {
    if (!m_bitfield) return false;
    if (size == 0 || offset >= m_size) return true;
    size = std::min(size, m_size - offset);
    const uint64_t c = uint32_t(m_chunkSize);
    const uint64_t first = offset / c, last = (offset + size - 1) / c;
    for (uint64_t i = first; i <= last; ++i) m_bitfield->Clear(i);
    m_complete = false;
    NoteCompletedChunks(int32_t(first), int32_t(last));
    return true;
}

// The single-file form.

PartialFile::PartialFile(uint64_t size, int32_t tag, File::StreamRecord* file,
                         const File::PreallocateOptions& options)
    : PartialFileBase(size, tag),
      m_file(file),
      m_prealloc(options),
      m_lastFlushTick(uint32_t(StorageMonotonicMs())) {
    uint64_t onDisk = 0;
    if (Ptv3FileSize(size, kDefaultChunkSize, &onDisk)) m_prealloc.m_size = int64_t(onDisk);
}

// Close comes first, since it may still write the bitfield and needs the lock for that. The
// bitfield and the lock can go only after it.
PartialFile::~PartialFile() {
    if (m_closeOnDestroy) {
        Close();
        m_closeOnDestroy = false;
    }
    GetBitfieldFactory()->Destroy(m_bitfield);
    m_bitfield = nullptr;
    m_lock.Release();
}

// Tries up to kOpenAttempts times to open and load the file, waiting between tries. The lock is
// taken once before the loop, and a failure to get it does not end the open: a file with a valid
// trailer still loads without it, while creating or resetting one does not.
PartialFileBase* PartialFile::Open(File::LayerRef& stack, const char* path, uint64_t size, int32_t tag,
                                   File::PreallocateOptions* options) {
    if (!path || !File::CreateParentDirectory(path)) return nullptr;
    Locking lock;
    lock.m_path = std::string(path) + ".lock";
    lock.m_handle = Locking::CreateLockFile(lock.m_path.c_str());
    const File::PreallocateOptions defaults;
    const bool sparse = options && options->m_flag;
    for (uint32_t attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (options && options->m_result == File::PREALLOCATE_RESULT_CANCELLED) break;
        File::StreamRecord* file = nullptr;
        if (File::OpenInStack(stack, path, 0x620f, 0, &file) && file) {
            auto* p = new PartialFile(size, tag, file, options ? *options : defaults);
            p->m_lock = lock;
            // The lock handle now belongs to p. Clearing the local copy leaves one owner, so the
            // lock is not released twice.
            lock.m_handle = nullptr;
            if (sparse && p->m_lock.IsHeld()) {
                File::FileInfo storage;
                const File::FileInfo* info = InfoOf(file, &storage);
                if (info && info->m_sizeOnDisk == 0) File::SetSparse(file, true);
            }
            if (p->Load()) {
                p->m_loaded = true;
                if (sparse && p->m_lock.IsHeld()) p->ReleaseMissingSpace();
                return p;
            }
            if (options) options->m_result = p->m_prealloc.m_result;
            // On failure the handle moves back before p is deleted. Otherwise the destructor of p
            // would release the lock and delete its file while later attempts still count on it.
            lock.m_handle = p->m_lock.m_handle;
            p->m_lock.m_handle = nullptr;
            File::Close(p->m_file);
            p->m_closeOnDestroy = false;
            delete p;
            // An error of this category comes from a failed RebuildHeader, for example on a full
            // disk, and ends the retries.
            if (Error::HasCategory(Error::GetRecords(), Error::CATEGORY_PARTIAL_FILE)) break;
        }
        StorageSleep(kOpenWaitsMs[attempt]);
    }
    lock.Release();
    return nullptr;
}

// Picks one of three paths by the file's size and trailer: a plain finished file gets a trailer
// added, a matching partial file has its bitfield read, and anything else is reset to empty. On
// false the bitfield may already exist; the destructor frees it.
bool PartialFile::Load() {
    if (m_loaded) return false;
    File::FileInfo storage;
    const File::FileInfo* info = InfoOf(m_file, &storage);
    if (!info) return false;
    const uint64_t fileSize = info->m_size;
    IBitfieldFactory* factory = GetBitfieldFactory();
    // A file of exactly the data size has no room for a trailer, so it is taken as fully
    // downloaded data: every bit is set and the trailer is appended. Without the lock
    // RebuildHeader refuses and the load fails.
    if (fileSize == m_size) {
        uint32_t n = 0;
        if (!ChunkCountOf(m_size, uint32_t(m_chunkSize), &n) || !(m_bitfield = factory->Create(n)))
            return false;
        for (uint32_t i = 0; i < n; ++i) m_bitfield->Set(i);
        m_complete = true;
        return RebuildHeader();
    }
    Bitfield* loaded = nullptr;
    Ptv3Trailer t{};
    uint8_t raw[kHeaderSize];
    if (fileSize >= kHeaderSize && File::ReadAt(m_file, raw, fileSize - kHeaderSize, kHeaderSize) &&
        ParsePtv3Trailer(raw, &t)) {
        uint64_t expected = 0;
        uint32_t n = 0;
        // The trailer is believed only if its own size and chunk size add up to the real file
        // size. The bitfield is read from right after the data, at offset t.size.
        if (Ptv3FileSize(t.size, t.chunkSize, &expected) && expected == fileSize &&
            ChunkCountOf(t.size, t.chunkSize, &n) && (loaded = factory->Create(n)) &&
            !ReadRange(m_file, loaded->m_bits, t.size, loaded->m_byteCount)) {
            factory->Destroy(loaded);
            loaded = nullptr;
        }
    }
    // Tags that differ just in sign are treated as equal. Widening to 64 bits first keeps the
    // negation of the lowest 32-bit value from overflowing.
    auto magnitude = [](int32_t v) { return v < 0 ? -int64_t(v) : int64_t(v); };
    if (loaded && t.size == m_size && magnitude(t.tag) == magnitude(m_tag)) {
        m_bitfield = loaded;
        // Close compares against this digest to see whether the bitfield changed since it was
        // loaded.
        Hash::ComputeMD5(m_bitsDigest, loaded->m_bits, loaded->m_byteCount);
        // The chunk size stored in the file replaces the default, and must be set before
        // RecomputeComplete, which counts chunks with it.
        m_chunkSize = int32_t(t.chunkSize);
        RecomputeComplete();
        return true;
    }
    factory->Destroy(loaded);
    uint32_t n = 0;
    if (!ChunkCountOf(m_size, uint32_t(m_chunkSize), &n) || !(m_bitfield = factory->Create(n))) return false;
    // From here on the file's old content is given up, so only the lock holder may continue.
    if (!m_lock.IsHeld()) return false;
    uint64_t onDisk = 0;
    if (!Ptv3FileSize(m_size, uint32_t(m_chunkSize), &onDisk)) return false;
    m_prealloc.m_size = int64_t(onDisk);
    // With m_flag set the space is not reserved up front; RebuildHeader still sets the file's
    // length.
    if (!m_prealloc.m_flag && !File::Preallocate(m_file, &m_prealloc)) return false;
    return RebuildHeader();
}

// Writes the whole bitfield and trailer after the data, for a new file or one just found complete.
// The length is set first, then the bitfield, then the trailer, and a flush ends it. Later steps
// are skipped after a failure, but the flush still runs.
bool PartialFile::RebuildHeader() {
    if (!m_lock.IsHeld() || !m_bitfield) return false;
    uint64_t onDisk = 0;
    bool ok = Ptv3FileSize(m_size, uint32_t(m_chunkSize), &onDisk);
    File::FileInfo storage;
    const File::FileInfo* info = ok ? InfoOf(m_file, &storage) : nullptr;
    if (ok && (!info || info->m_size != onDisk)) ok = File::SetSize(m_file, onDisk);
    if (ok && m_bitfield->m_bitCount > 0) ok = FlushBits(0, int32_t(m_bitfield->m_bitCount - 1));
    if (ok) {
        uint8_t trailer[kHeaderSize];
        WritePtv3Trailer(Ptv3Trailer{3, m_tag, m_size, uint32_t(m_chunkSize)}, trailer);
        ok = Storage::WriteRange(m_file, trailer, m_size + m_bitfield->m_byteCount, kHeaderSize);
    }
    const bool flushed = File::Flush(m_file);
    ok = ok && flushed;
    if (!ok) {
        if (Error::GetCode() == Error::CODE_DISK_FULL)
            Error::SetError(11, "Failed to create data archive - Insufficient disk space",
                            Error::CATEGORY_PARTIAL_FILE);
        Error::SetError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                        Error::CATEGORY_PARTIAL_FILE);
    }
    return ok;
}

// Writes just the bytes holding bits first to last: chunks 5 to 20 are bytes 0 to 2. An empty
// range succeeds, and so does a call without the lock, which writes nothing. Callers may hold
// m_stateLock but not m_fileLock, which is taken here.
bool PartialFile::FlushBits(int32_t first, int32_t last) {
    if (!m_bitfield || first < 0 || last < first) return true;
    if (!PrepareBitfieldWrite(&m_lock)) return true;
    const uint32_t from = uint32_t(first) / 8;
    const uint32_t to = std::min(uint32_t(last) / 8, m_bitfield->m_byteCount - 1);
    if (from > to) return true;
    std::vector<uint8_t> bytes(to - from + 1);
    // The bytes are copied atomically before the write, as other threads may set bits meanwhile. A
    // bit set after the copy is noted as dirty by its writer.
    for (uint32_t i = from; i <= to; ++i)
        bytes[i - from] = __atomic_load_n(&m_bitfield->m_bits[i], __ATOMIC_ACQUIRE);
    bool ok;
    {
        std::lock_guard<std::mutex> guard(m_fileLock);
        ok = Storage::WriteRange(m_file, bytes.data(), BitfieldOffset() + from, bytes.size());
    }
    m_lock.Touch();
    return ok;
}

// Widens one dirty span; -1 means none. Noting 5 to 5 and then 9 to 9 leaves 5 to 9, so chunks
// between are written again, which costs little. It takes m_stateLock, so the caller must not hold
// it.
void PartialFile::NoteCompletedChunks(int32_t first, int32_t last) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (first >= 0 && (m_dirtyFirst < 0 || first < m_dirtyFirst)) m_dirtyFirst = first;
    if (last >= 0 && (m_dirtyLast < 0 || last > m_dirtyLast)) m_dirtyLast = last;
}

void PartialFile::GetDirtyRange(int32_t* first, int32_t* last) const {
    std::lock_guard<std::mutex> guard(m_stateLock);
    *first = m_dirtyFirst;
    *last = m_dirtyLast;
}

// Needs m_stateLock held by the caller. The span is cleared only after FlushBits succeeds, so a
// failed write is tried again at the next flush.
bool PartialFile::FlushLocked() {
    if (m_dirtyFirst < 0 || m_dirtyLast < 0) return true;
    if (!FlushBits(m_dirtyFirst, m_dirtyLast)) return false;
    m_dirtyFirst = m_dirtyLast = -1;
    m_lastFlushTick = uint32_t(StorageMonotonicMs());
    return true;
}

bool PartialFile::Flush() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return FlushLocked();
}

// Refuses a range with any missing chunk, rather than returning bytes that were not written yet.
// The bounds are checked first because a complete file skips the chunk test.
bool PartialFile::Fetch(void* buffer, uint64_t offset, uint64_t size) {
    if (!CheckRange(offset, size)) return false;
    if (!m_complete && !IsRangeLocal(offset, size)) return false;
    return ReadRange(m_file, buffer, offset, size);
}

// Takes whole chunks from a chunk boundary; a partial chunk is accepted just at the end of the
// file. Data is written before the bits are set, so a reader that sees a bit finds the bytes in
// place.
bool PartialFile::WriteChunks(const void* data, uint64_t offset, int32_t size) {
    const uint64_t c = uint32_t(m_chunkSize);
    if (size <= 0 || !m_bitfield || offset % c != 0 || !CheckRange(offset, uint64_t(size))) return false;
    if (uint64_t(size) % c != 0 && offset + uint64_t(size) != m_size) return false;
    {
        std::lock_guard<std::mutex> guard(m_fileLock);
        if (!Storage::WriteRange(m_file, data, offset, uint64_t(size))) return false;
    }
    const uint64_t first = offset / c, last = (offset + uint64_t(size) - 1) / c;
    for (uint64_t i = first; i <= last; ++i) m_bitfield->Set(i);
    RecomputeComplete();
    NoteCompletedChunks(int32_t(first), int32_t(last));
    // Taken after m_fileLock is released and after NoteCompletedChunks, which locks m_stateLock
    // itself. FlushLocked then takes m_fileLock inside it, so the order is state, then file.
    std::lock_guard<std::mutex> guard(m_stateLock);
    // The unsigned 32-bit subtraction stays right when the tick counter wraps round: a last tick
    // of 0xFFFFFFF0 and a current tick of 0x10 give 32.
    const uint32_t elapsed = uint32_t(StorageMonotonicMs()) - m_lastFlushTick;
    if (elapsed >= kFlushIntervalMs + uint32_t(offset % 4096)) FlushLocked();
    return true;
}

// Writes the bitfield out if its digest differs from the one taken at load, then closes the file.
// The whole bitfield is marked dirty, not just the noted span. A second call, or one on a file
// that did not load, does nothing.
bool PartialFile::Close() {
    if (!m_loaded) return true;
    if (m_bitfield) {
        uint8_t digest[16];
        Hash::ComputeMD5(digest, m_bitfield->m_bits, m_bitfield->m_byteCount);
        if (std::memcmp(digest, m_bitsDigest, 16) != 0 && m_bitfield->m_bitCount > 0) {
            std::lock_guard<std::mutex> guard(m_stateLock);
            m_dirtyFirst = 0;
            m_dirtyLast = int32_t(m_bitfield->m_bitCount - 1);
            FlushLocked();
        }
    }
    File::Close(m_file);
    m_file = nullptr;
    m_loaded = false;
    return true;
}

// Gives back disk space held by missing chunks. It does nothing when the file already occupies
// less than its length, or when the volume has no sparse file support.
void PartialFile::ReleaseMissingSpace() {
    File::FileInfo storage;
    const File::FileInfo* info = InfoOf(m_file, &storage);
    if (!info || (info->m_sizeOnDisk < info->m_size && info->m_size != 0)) return;
    char cwd[File::kMaxPath];
    if (!File::GetWorkingDirectory(cwd, sizeof(cwd))) return;
    const uint32_t root = File::GetRootLength(cwd);
    if (root > 0 && root < sizeof(cwd)) cwd[root] = '\0';
    if (!File::SupportsSparseFiles(cwd) || !File::SetSparse(m_file, false)) return;
    const uint64_t c = uint32_t(m_chunkSize);
    uint64_t position = 0;
    while (position < m_size) {
        ChunkRun run{};
        if (FindMissingRun(position, m_size - position, run)) break;
        File::Request request;
        request.m_op = File::OP_ZERO_RANGE;
        request.m_file = m_file;
        request.m_value = int64_t(run.offset);
        request.m_length = int64_t(run.size);
        File::LayerRef stack;
        File::GetCurrentStack(&stack);
        File::Dispatch(stack, &request);
        // The run was ended by a chunk that is present, so the search can go on one chunk after
        // it.
        position = run.offset + run.size + c;
    }
}

}  // namespace Quillmar::Storage
