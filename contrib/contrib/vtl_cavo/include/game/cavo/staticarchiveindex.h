// The ".index" file of a content archive (or of a merged group of archives): tells for an encoded key where
// its data lies in the archive. An index on disk keeps only the table of contents in memory and reads one
// verified block per lookup; an index opened from memory reads its blocks in place and checks each one the
// first time a lookup reads it (one bit per block remembers it). Find and ReadBlock may run on several
// threads at once; m_mutex serialises the block reads. Open, OpenFromMemory and Reset must not run
// concurrently with lookups.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cavo/ifile.h"
#include "cavo/key.h"
#include "vtl/util.h"

namespace cavo {

// The footer fields and what follows from them.
struct StaticArchiveIndexFooter {
    static constexpr uint32_t SIZE = 20;

    uint32_t offsetBytes = 0;
    uint32_t sizeBytes = 0;
    uint32_t keySize = 0;
    uint32_t hashSize = 0;
    uint32_t blockSizeKb = 0;
    uint32_t elementCount = 0;
    uint32_t blockBytes = 0;
    uint32_t entryBytes = 0;
    uint32_t entriesPerBlock = 0;
    uint32_t blockCount = 0;

    // Derives the last four fields; false when a width is zero or too wide for the 64-bit values and keys
    // the reader decodes into, or an entry does not fit a block.
    bool Derive();
    uint64_t DataSize() const { return uint64_t{blockCount} * blockBytes; }
    uint64_t TocSize() const { return uint64_t{blockCount} * keySize + uint64_t{blockCount} * hashSize; }
    uint64_t FileSize() const { return hashSize + TocSize() + DataSize() + SIZE; }
    // The entries that block i holds.
    uint32_t EntriesIn(uint32_t block) const;
};

class StaticArchiveIndex : public vtl::RefCountBase<StaticArchiveIndex> {
public:
    StaticArchiveIndex() = default;
    ~StaticArchiveIndex() override;
    StaticArchiveIndex(const StaticArchiveIndex&) = delete;
    StaticArchiveIndex& operator=(const StaticArchiveIndex&) = delete;

    // Opens directory/<hex of indexKey>.index; indexKey is 16 bytes.
    ResultCode Open(const char* directory, const Key& indexKey);
    // Takes over the downloaded bytes.
    ResultCode OpenFromMemory(std::unique_ptr<uint8_t[]> buffer, uint64_t size, const Key& indexKey);
    // The span of the first entry matching key over min(key size, index key size) bytes.
    ResultCode Find(Span* out, const Key& key, Key* storedKey);
    // Every entry of a block into spans and keys (entriesPerBlock elements each); 0 when unreadable.
    uint32_t ReadBlock(uint32_t blockIndex, Span* spans, Key* keys);
    // Reads and checks one block into buffer (blockBytes bytes).
    ResultCode LoadBlock(uint32_t blockIndex, uint8_t* buffer);
    void Reset();
    bool IsOpen() const { return static_cast<bool>(m_file); }
    const StaticArchiveIndexFooter& Footer() const { return m_footer; }

    // directory joined with the key's hex and ".index"; false for an empty key, one over 16 bytes, or a path
    // over PathOps::kMaxPath.
    static bool MakeIndexPath(char* out, const char* directory, const Key& key);

private:
    ResultCode ReadFooter(const Key& indexKey);
    // The checked bytes of a block: in place for an index in memory, else read into *scratch; null with
    // *code on failure.
    const uint8_t* BlockFor(uint32_t blockIndex, std::unique_ptr<uint8_t[]>* scratch, ResultCode* code);
    // A block held in memory matches its hash: computed once, remembered after a match.
    bool CheckHeldBlock(uint32_t blockIndex, const uint8_t* block);

    std::unique_ptr<uint8_t[]> m_buffer;  // the bytes of an index opened from memory
    Ref<IFile> m_file;                    // null while closed
    StaticArchiveIndexFooter m_footer;
    std::mutex m_mutex;  // guards m_file's position from the seek to the end of a block read
    std::unique_ptr<uint8_t[]> m_toc;
    const uint8_t* m_blockKeys = nullptr;
    const uint8_t* m_blockHashes = nullptr;
    const uint8_t* m_memoryBlocks = nullptr;  // m_buffer's blocks, for an index opened from memory
    std::unique_ptr<std::atomic<uint64_t>[]> m_verified;  // one bit per block held in memory: checked
};

// Little-endian store of a 32-bit number.
void StoreLE32(uint8_t* out, uint32_t value);
// The first n (at most 16) bytes of the MD5 of data.
void TruncatedDigest(uint8_t* out, uint32_t n, const void* data, size_t size);
// The footer checksum: the first 8 bytes of the MD5 of the footer with its checksum field zeroed.
void FooterChecksum(uint8_t out[8], const uint8_t footer[StaticArchiveIndexFooter::SIZE]);

}  // namespace cavo
