/*
 * Opens an index of fixed-size blocks, from disk or from a buffer in memory, and finds the size
 * and offset stored for a key. The data blocks come first, then a table with one key and one hash
 * per block, then the hash of that table and the footer. ReadFooter works backwards from the
 * footer and accepts the index only when each hash, the key and the file size agree. Lookups then
 * pick a block through the table and get it from BlockFor, which checks it against its hash. Block
 * reads from the file share one file position, guarded by the mutex.
 */
#include "cavo/staticarchiveindex.h"

#include <cstring>
#include <new>

#include "cavo/byteorder.h"
#include "cavo/file.h"
#include "cavo/log.h"
#include "cavo/pathops.h"
#include "vtl/md5.h"

namespace cavo {
namespace {

constexpr const char* kCategory = "StaticArchiveIndex";
constexpr uint32_t kTailSize = 36;  // up to 16 bytes of table-of-contents hash and the footer
constexpr uint32_t kMaxFieldBytes = 8;

// Reads exactly size bytes at the file's position.
bool ReadFull(IFile* file, uint8_t* buffer, uint64_t size, uint64_t* got = nullptr) {
    uint64_t done = 0;
    while (done < size) {
        const uint64_t left = size - done;
        // Read takes a 32-bit count, so larger requests go out in pieces of at most 1 GiB.
        uint32_t n = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        // A read of zero bytes ends the loop, which would otherwise spin forever at the end of the
        // file.
        if (file->Read(buffer + done, &n) != E_SUCCESS || n == 0) break;
        done += n;
    }
    // The count is handed back for short reads too, so that LoadBlock can log how far it got.
    if (got != nullptr) *got = done;
    return done == size;
}

bool SeekTo(IFile* file, uint64_t offset) {
    int64_t position = static_cast<int64_t>(offset);
    return file->Seek(&position, SEEK_FROM_START) == E_SUCCESS && static_cast<uint64_t>(position) == offset;
}

}  // namespace

void StoreLE32(uint8_t* out, uint32_t value) {
    // Shifting makes the result independent of the host's byte order: 0x11223344 is stored as 44
    // 33 22 11.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes the first n bytes of the MD5. If n is above the digest size, only the digest is copied
// and the rest of out keeps its old contents.
void TruncatedDigest(uint8_t* out, uint32_t n, const void* data, size_t size) {
    uint8_t digest[vtl::MD5::kDigestSize];
    vtl::MD5::Compute(digest, data, size);
    std::memcpy(out, digest, n < sizeof digest ? n : sizeof digest);
}

// The checksum covers the footer with its own 8 bytes at offset 12 taken as zero, so the same
// function serves to fill a new footer and to check a stored one. Working on a copy leaves the
// input alone and lets out point into footer.
void FooterChecksum(uint8_t out[8], const uint8_t footer[StaticArchiveIndexFooter::SIZE]) {
    uint8_t copy[StaticArchiveIndexFooter::SIZE];
    std::memcpy(copy, footer, sizeof copy);
    std::memset(copy + 12, 0, 8);
    TruncatedDigest(out, 8, copy, sizeof copy);
}

// Computes the block layout from the stored widths and refuses those that cannot work. With 4 KB
// blocks, 16-byte keys, 4-byte sizes and 5-byte offsets an entry takes 25 bytes, a block holds
// 4096 / 25 = 163 entries, and 1000 elements need 7 blocks.
bool StaticArchiveIndexFooter::Derive() {
    // Sizes and offsets decode into 64 bits and keys into cavo::Key; a zero-width entry or block would
    // leave the divisions below undefined.
    if (offsetBytes > kMaxFieldBytes || sizeBytes > kMaxFieldBytes || keySize > Key::MAX_SIZE) return false;
    blockBytes = blockSizeKb * 1024;
    entryBytes = offsetBytes + sizeBytes + keySize;
    if (blockBytes == 0 || entryBytes == 0) return false;
    entriesPerBlock = blockBytes / entryBytes;
    if (entriesPerBlock == 0) return false;
    // Rounds up, in 64 bits because the sum can pass the 32-bit range when elementCount is near
    // its limit.
    blockCount = static_cast<uint32_t>((uint64_t{elementCount} + entriesPerBlock - 1) / entriesPerBlock);
    return true;
}

// All blocks but the last are full. With 1000 elements at 163 per block, block 6 holds 1000 - 978
// = 22 entries, and block 7 or above holds 0.
uint32_t StaticArchiveIndexFooter::EntriesIn(uint32_t block) const {
    const uint64_t before = uint64_t{entriesPerBlock} * block;
    if (before >= elementCount) return 0;
    const uint64_t left = elementCount - before;
    return left < entriesPerBlock ? static_cast<uint32_t>(left) : entriesPerBlock;
}

StaticArchiveIndex::~StaticArchiveIndex() { Reset(); }

void StaticArchiveIndex::Reset() {
    m_footer = StaticArchiveIndexFooter();
    m_toc.reset();
    // These point into the table just freed, so they must not outlive it.
    m_blockKeys = m_blockHashes = nullptr;
    m_memoryBlocks = nullptr;
    m_verified.reset();
    if (m_file) m_file->Close();
    m_file.Reset();
}

bool StaticArchiveIndex::MakeIndexPath(char* out, const char* directory, const Key& key) {
    if (key.size == 0 || key.size > 16) return false;
    // The 8 extra characters hold ".index" and the terminating zero after two hex digits per key
    // byte.
    char name[2 * Key::MAX_SIZE + 8];
    key.ToHex(name);
    std::strcat(name, ".index");
    return PathOps::Combine(out, directory, name) != nullptr;
}

ResultCode StaticArchiveIndex::Open(const char* directory, const Key& indexKey) {
    Reset();
    if (indexKey.size != 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to load the index file - %s", indexKey);
        return E_INVALID_ARGUMENT;
    }
    char path[PathOps::kMaxPath];
    if (!MakeIndexPath(path, directory, indexKey)) {
        char name[2 * Key::MAX_SIZE + 8];
        indexKey.ToHex(name);
        std::strcat(name, ".index");
        CAVO_LOG(LOG_ERROR, kCategory, "The path concatenation failed - %s + %s", directory, name);
        return E_INVALID_ARGUMENT;
    }
    Ref<IFileTree> tree(new FileTree(""));
    Ref<IFile> file;
    const ResultCode code = tree->OpenFile(file, path, OPEN_READ);
    // Only E_NOT_FOUND keeps its meaning; other failures become E_IO_ERROR. The group merge relies
    // on this to tell a missing source from a broken one.
    if (code != E_SUCCESS) return code == E_NOT_FOUND ? E_NOT_FOUND : E_IO_ERROR;
    // ReadFooter reads through m_file, so the file is set first and dropped again by Reset if the
    // footer is refused.
    m_file = file;
    const ResultCode read = ReadFooter(indexKey);
    if (read != E_SUCCESS) Reset();
    return read;
}

ResultCode StaticArchiveIndex::OpenFromMemory(std::unique_ptr<uint8_t[]> buffer, uint64_t size,
                                              const Key& indexKey) {
    // The old file must be closed before m_buffer is replaced, because a memory file reads from
    // that buffer.
    Reset();
    m_buffer = std::move(buffer);
    if (indexKey.size != 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to load the index file - %s", indexKey);
        return E_INVALID_ARGUMENT;
    }
    m_file.Reset(new MemoryFile(m_buffer.get(), m_buffer ? (size & 0xFFFFFFFFu) : 0, true, true, false));
    const ResultCode read = ReadFooter(indexKey);
    if (read != E_SUCCESS) {
        Reset();
        return read;
    }
    // The blocks are ours and never change: each is checked the first time a lookup reads it.
    const size_t words = (size_t{m_footer.blockCount} + 63) / 64;
    // One bit per block, 64 to a word: 130 blocks take 3 words. If the allocation fails,
    // m_memoryBlocks stays null and lookups go through LoadBlock, which hashes the block on each
    // read.
    m_verified.reset(new (std::nothrow) std::atomic<uint64_t>[words == 0 ? 1 : words]);
    if (m_verified) {
        for (size_t i = 0; i < words; ++i) m_verified[i].store(0, std::memory_order_relaxed);
        m_memoryBlocks = m_buffer.get();
    }
    return E_SUCCESS;
}

// Checks the footer first, then the key, the file size and the table, and sets the members only
// when all of them pass. A refused index therefore leaves no half-filled footer or table behind.
ResultCode StaticArchiveIndex::ReadFooter(const Key& indexKey) {
    uint64_t fileSize = 0;
    if (m_file->GetSize(&fileSize) != E_SUCCESS) return E_NOT_AVAILABLE;
    // The last 36 bytes, or the whole of a shorter file, end where the footer ends.
    uint8_t tail[kTailSize] = {};
    uint32_t before = 16;
    uint8_t* start = tail;
    if (fileSize >= kTailSize) {
        if (!SeekTo(m_file.Get(), fileSize - kTailSize) || !ReadFull(m_file.Get(), tail, kTailSize))
            return E_NOT_AVAILABLE;
    } else {
        if (fileSize < StaticArchiveIndexFooter::SIZE + 4) return E_NOT_AVAILABLE;
        before = static_cast<uint32_t>(fileSize - StaticArchiveIndexFooter::SIZE);
        // A short file is placed so that the footer still ends the array. With a 20-byte footer, a
        // 30-byte file starts at tail + 6 and leaves before = 10 bytes for the hash.
        start = tail + (kTailSize - fileSize);
        if (!SeekTo(m_file.Get(), 0) || !ReadFull(m_file.Get(), start, fileSize)) return E_NOT_AVAILABLE;
    }
    uint8_t* footer = tail + kTailSize - StaticArchiveIndexFooter::SIZE;
    if (footer[0] != 1) return E_NOT_AVAILABLE;
    uint8_t checksum[8];
    FooterChecksum(checksum, footer);
    if (std::memcmp(checksum, footer + 12, 8) != 0) return E_NOT_AVAILABLE;
    StaticArchiveIndexFooter record;
    record.blockSizeKb = footer[3];
    record.offsetBytes = footer[4];
    record.sizeBytes = footer[5];
    record.keySize = footer[6];
    record.hashSize = footer[7];
    record.elementCount = static_cast<uint32_t>(footer[8]) | static_cast<uint32_t>(footer[9]) << 8 |
                          static_cast<uint32_t>(footer[10]) << 16 | static_cast<uint32_t>(footer[11]) << 24;
    // The hash must lie within the bytes read ahead of the footer. As before is at most 16, this
    // also keeps the hash within the 16-byte digest arrays used for the table and the blocks.
    if (record.hashSize > before) return E_NOT_AVAILABLE;
    if (indexKey.size >= 1 && indexKey.size <= 16) {
        uint8_t digest[16];
        // The index key is the MD5 of the table hash and the footer together. Since the table hash
        // covers the block hashes, the key ties down the whole index.
        TruncatedDigest(digest, 16, footer - record.hashSize,
                        record.hashSize + StaticArchiveIndexFooter::SIZE);
        if (std::memcmp(digest, indexKey.data, indexKey.size) != 0) return E_NOT_AVAILABLE;
    }
    // Derive goes first because the size of the file follows from the counts it computes. An exact
    // match also keeps the table allocation below within the real file size.
    if (!record.Derive() || record.FileSize() != fileSize) return E_NOT_AVAILABLE;
    if (!SeekTo(m_file.Get(), record.DataSize())) return E_NOT_AVAILABLE;
    const uint64_t tocSize = record.TocSize() + record.hashSize;
    std::unique_ptr<uint8_t[]> toc(new (std::nothrow) uint8_t[tocSize + 1]);
    if (!toc || !ReadFull(m_file.Get(), toc.get(), tocSize)) return E_IO_ERROR;
    uint8_t tocHash[16];
    TruncatedDigest(tocHash, record.hashSize, toc.get(), record.TocSize());
    if (std::memcmp(tocHash, toc.get() + record.TocSize(), record.hashSize) != 0) return E_NOT_AVAILABLE;
    m_footer = record;
    m_toc = std::move(toc);
    m_blockKeys = m_toc.get();
    // The table holds all block keys first and then all block hashes, so the hashes start after
    // blockCount keys.
    m_blockHashes = m_toc.get() + uint64_t{record.blockCount} * record.keySize;
    return E_SUCCESS;
}

// The buffer must have room for blockBytes, as a whole block is read even when few of its entries
// are used.
ResultCode StaticArchiveIndex::LoadBlock(uint32_t blockIndex, uint8_t* buffer) {
    if (!m_file || blockIndex >= m_footer.blockCount) return E_NOT_AVAILABLE;
    const uint64_t blockOffset = uint64_t{blockIndex} * m_footer.blockBytes;
    {
        // Seek and read form one step, since another thread moving the file position between them
        // would yield the wrong block. Hashing needs only the caller's buffer and runs outside the
        // lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!SeekTo(m_file.Get(), blockOffset)) {
            FileStat stat;
            stat.size = ~uint64_t{0};
            m_file->Stat(&stat);
            CAVO_LOG(LOG_ERROR, kCategory, "LoadBlock: Seek failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d",
                     m_file->GetPath(), GetResultCodeName(E_IO_ERROR), stat.size, blockOffset, blockIndex,
                     m_footer.blockBytes);
            return E_IO_ERROR;
        }
        uint64_t got = 0;
        if (!ReadFull(m_file.Get(), buffer, m_footer.blockBytes, &got)) {
            FileStat stat;
            stat.size = ~uint64_t{0};
            m_file->Stat(&stat);
            CAVO_LOG(LOG_ERROR, kCategory,
                     "LoadBlock: Read failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d, rs:%d",
                     m_file->GetPath(), GetResultCodeName(E_IO_ERROR), stat.size, blockOffset, blockIndex,
                     m_footer.blockBytes, got);
            return E_IO_ERROR;
        }
    }
    uint8_t digest[16];
    TruncatedDigest(digest, m_footer.hashSize, buffer, m_footer.blockBytes);
    if (std::memcmp(digest, m_blockHashes + uint64_t{blockIndex} * m_footer.hashSize, m_footer.hashSize) != 0)
        return E_DATA_ERROR;
    return E_SUCCESS;
}

bool StaticArchiveIndex::CheckHeldBlock(uint32_t blockIndex, const uint8_t* block) {
    // Block 130 uses bit 2 of word 2.
    std::atomic<uint64_t>& word = m_verified[blockIndex / 64];
    const uint64_t bit = uint64_t{1} << (blockIndex % 64);
    if (word.load(std::memory_order_acquire) & bit) return true;
    uint8_t digest[16];
    TruncatedDigest(digest, m_footer.hashSize, block, m_footer.blockBytes);
    if (std::memcmp(digest, m_blockHashes + uint64_t{blockIndex} * m_footer.hashSize, m_footer.hashSize) != 0)
        return false;
    // An atomic OR keeps the bits that other threads set in the same word. Two threads may hash
    // the same block at once, which costs time but gives the same bit. A block that fails is not
    // marked and is hashed again next time.
    word.fetch_or(bit, std::memory_order_acq_rel);
    return true;
}

// Returns the block in place when it is held in memory, or else a copy owned by scratch, so
// scratch must live as long as the pointer is used. On null, code holds the reason.
const uint8_t* StaticArchiveIndex::BlockFor(uint32_t blockIndex, std::unique_ptr<uint8_t[]>* scratch,
                                            ResultCode* code) {
    if (m_memoryBlocks != nullptr) {
        const uint8_t* block = m_memoryBlocks + uint64_t{blockIndex} * m_footer.blockBytes;
        *code = CheckHeldBlock(blockIndex, block) ? E_SUCCESS : E_DATA_ERROR;
        return *code == E_SUCCESS ? block : nullptr;
    }
    scratch->reset(new (std::nothrow) uint8_t[m_footer.blockBytes]);
    if (!*scratch) {
        *code = E_FAILURE;
        return nullptr;
    }
    *code = LoadBlock(blockIndex, scratch->get());
    return *code == E_SUCCESS ? scratch->get() : nullptr;
}

ResultCode StaticArchiveIndex::Find(Span* out, const Key& key, Key* storedKey) {
    if (key.size < 9) return E_INVALID_KEY_FORMAT;
    if (!m_file) return E_NOT_AVAILABLE;
    const StaticArchiveIndexFooter& f = m_footer;
    // Only the length common to both keys is compared, so a key shorter than the stored ones
    // matches by its leading bytes.
    const uint32_t n = key.size < f.keySize ? key.size : f.keySize;
    uint32_t low = 0, high = f.blockCount;
    // Each block key is the last key in its block, so the search looks for the first block whose
    // key is not below the wanted one. With block keys 20, 50 and 90, key 35 tries 50, then 20,
    // and ends on block 1.
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const int order = std::memcmp(m_blockKeys + uint64_t{mid} * f.keySize, key.data, n);
        if (order == 0) {
            low = mid;
            break;
        }
        if (order > 0)
            high = mid;
        else
            low = mid + 1;
    }
    // The key is above the last key of the last block, or the index has no blocks.
    if (low >= f.blockCount) return E_NOT_FOUND;
    std::unique_ptr<uint8_t[]> scratch;
    ResultCode code = E_SUCCESS;
    const uint8_t* block = BlockFor(low, &scratch, &code);
    if (block == nullptr) return code;
    const uint32_t count = f.EntriesIn(low);
    // When 8 bytes or more are compared, the first 8 sort most entries out without a call.
    uint64_t head = 0;
    const bool quick = n >= sizeof head;
    if (quick) std::memcpy(&head, key.data, sizeof head);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = block + uint64_t{i} * f.entryBytes;
        if (quick) {
            uint64_t entryHead;
            std::memcpy(&entryHead, entry, sizeof entryHead);
            // Only equality is tested here, so the byte order of the loaded numbers does not
            // matter.
            if (entryHead != head) continue;
        }
        if (std::memcmp(entry, key.data, n) != 0) continue;
        // An entry is the key, then the size, then the offset, the last two big-endian.
        out->size = ReadBigEndian(entry + f.keySize, f.sizeBytes);
        out->offset = ReadBigEndian(entry + f.keySize + f.sizeBytes, f.offsetBytes);
        if (storedKey != nullptr) *storedKey = Key(entry, f.keySize);
        return E_SUCCESS;
    }
    return E_NOT_FOUND;
}

// Both arrays need room for entriesPerBlock items. The return value 0 covers an index that is not
// open, a block out of range and a block that could not be read or checked.
uint32_t StaticArchiveIndex::ReadBlock(uint32_t blockIndex, Span* spans, Key* keys) {
    const StaticArchiveIndexFooter& f = m_footer;
    if (!m_file || blockIndex >= f.blockCount) return 0;
    std::unique_ptr<uint8_t[]> scratch;
    ResultCode code = E_SUCCESS;
    const uint8_t* block = BlockFor(blockIndex, &scratch, &code);
    if (block == nullptr) return 0;
    const uint32_t count = f.EntriesIn(blockIndex);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = block + uint64_t{i} * f.entryBytes;
        keys[i] = Key(entry, f.keySize);
        spans[i].size = ReadBigEndian(entry + f.keySize, f.sizeBytes);
        spans[i].offset = ReadBigEndian(entry + f.keySize + f.sizeBytes, f.offsetBytes);
    }
    return count;
}

}  // namespace cavo
