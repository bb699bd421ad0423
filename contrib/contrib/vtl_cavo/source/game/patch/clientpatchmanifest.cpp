/*
 * Loads a patch manifest from a storage and walks its records block by block. Load fetches a
 * bounded head, checks the header, its MD5 against the key, and the order of the block table, and
 * asks the storage to invalidate a manifest whose content is refused. A RecordSet then reads one
 * block at a time through the offsets in that table and compares each page with the hash stored
 * there. The key thus vouches for the head, and the head for the pages.
 */
#include "cavo/clientpatchmanifest.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cavo/byteorder.h"
#include "cavo/keyref.h"
#include "cavo/log.h"
#include "cavo/queryhandler.h"
#include "vtl/md5.h"

namespace cavo {
namespace {

constexpr const char* kCategory = "ClientPatchManifest";
// Two magic bytes, the version, three key sizes (bytes 3 to 5), the block size exponent (6), a
// big-endian block count (7 and 8) and the flags (9).
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kInvalidateOptions = 0x1200;

// Reads the head of the manifest: false after logging the failure.
bool FetchHead(IQueryHandler* storage, const Key& key, uint8_t* head, uint64_t* got, uint64_t* totalSize) {
    QueryParams params;
    // The size is asked for along with the bytes because Load passes it to Invalidate as the span
    // to cover.
    params.flags = QueryParams::FLAG_READ | QueryParams::FLAG_SIZE;
    params.key = key;
    params.span = Span{0, ClientPatchManifest::MAX_HEAD_SIZE};
    params.buffer = head;
    QueryResult result;
    storage->Execute(&result, params);
    *totalSize = result.totalSize;
    if (result.code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "error fetching patch manifest '%s': %s", key,
                 GetResultCodeName(static_cast<ResultCode>(result.code)));
        return false;
    }
    *got = std::min<uint64_t>(result.numRead, ClientPatchManifest::MAX_HEAD_SIZE);
    return true;
}

// The fixed header: magic, version, key sizes and block size.
bool CheckFixedHeader(const uint8_t* h, uint64_t got, const Key& key) {
    if (got < kHeaderSize) {
        CAVO_LOG(LOG_ERROR, kCategory, "short read on patch manifest '%s'", key);
        return false;
    }
    if (h[0] != 'P' || h[1] != 'A') {
        CAVO_LOG(LOG_ERROR, kCategory, "not a patch manifest: '%s'", key);
        return false;
    }
    if (h[2] != 1 && h[2] != 2) {
        CAVO_LOG(LOG_WARNING, kCategory, "unsupported patch manifest version %d for '%s'", h[2], key);
        return false;
    }
    const uint32_t c = h[3], o = h[4], p = h[5];
    if (c < 1 || c > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid C-key size %d for patch manifest '%s'", c, key);
        return false;
    }
    if (o < 1 || o > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid O-key size %d for patch manifest '%s'", o, key);
        return false;
    }
    if (p < 1 || p > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid patch key size %d for patch manifest '%s'", p, key);
        return false;
    }
    // This byte is an exponent: 12 means blocks of 4096 bytes and 24 blocks of 16 MiB, which keeps
    // the shift in ReadHead within 32 bits.
    if (h[6] < 12 || h[6] > 24) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid block size for patch manifest '%s'", key);
        return false;
    }
    return true;
}

// The head (header, extended header and block table, headSize bytes) is all there and its MD5 is the key.
bool CheckHeadDigest(const uint8_t* h, uint64_t got, uint64_t headSize, const Key& key) {
    // FetchHead caps got at MAX_HEAD_SIZE, so such a head would fail the next test too; this one
    // gives the more exact message.
    if (headSize > ClientPatchManifest::MAX_HEAD_SIZE) {
        CAVO_LOG(LOG_ERROR, kCategory, "header too large in patch manifest '%s'", key);
        return false;
    }
    if (headSize > got) {
        CAVO_LOG(LOG_ERROR, kCategory, "truncated patch manifest '%s'", key);
        return false;
    }
    uint8_t digest[16];
    // Only the head is hashed here. The blocks are covered one by one by the hashes in the table,
    // which LoadPage checks.
    vtl::MD5::Compute(digest, h, headSize);
    const Key actual(digest, 16);
    if (!(actual == key)) {
        CAVO_LOG(LOG_ERROR, kCategory, "key mismatch for patch manifest '%s' (header hash '%s')", key,
                 actual);
        return false;
    }
    return true;
}

}  // namespace

// Sends a write query over the whole manifest with no buffer set and the invalidate options. A
// failure is only logged, since Load returns null in either case.
void ClientPatchManifest::Invalidate(IQueryHandler* storage, const Key& key, uint64_t totalSize) {
    QueryParams params;
    params.flags = QueryParams::FLAG_WRITE;
    params.key = key;
    params.span = Span{0, totalSize};
    params.options = kInvalidateOptions;
    QueryResult result;
    storage->Execute(&result, params);
    if (result.code != E_SUCCESS)
        CAVO_LOG(LOG_ERROR, kCategory, "error invalidating patch manifest '%s': %s", key,
                 GetResultCodeName(static_cast<ResultCode>(result.code)));
}

// The caller owns the returned object. A failed fetch returns null without invalidating anything;
// only content that was read and then refused leads to Invalidate.
ClientPatchManifest* ClientPatchManifest::Load(IQueryHandler* storage, const Key& key) {
    if (storage == nullptr) return nullptr;
    std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[MAX_HEAD_SIZE]);
    if (!head) return nullptr;
    uint64_t got = 0, totalSize = 0;
    if (!FetchHead(storage, key, head.get(), &got, &totalSize)) return nullptr;
    std::unique_ptr<ClientPatchManifest> manifest(new ClientPatchManifest());
    if (!manifest->ReadHead(head.get(), got, key)) {
        Invalidate(storage, key, totalSize);
        return nullptr;
    }
    manifest->m_storage = storage;
    manifest->m_key = key;
    return manifest.release();
}

// Works out the head's length from its own fields, checks the digest over exactly that length, and
// only then reads the block table. Fields may already be set when it returns false, so the object
// must be dropped, as Load does.
bool ClientPatchManifest::ReadHead(const uint8_t* h, uint64_t got, const Key& key) {
    if (!CheckFixedHeader(h, got, key)) return false;
    m_cKeySize = h[3];
    m_patchKeySize = h[5];
    m_blockSize = uint32_t{1} << h[6];
    if (h[9] & 1) {
        CAVO_LOG(LOG_INFO, kCategory, "plain-data mode patch manifest '%s'", key);
        m_plainData = true;
    }
    const uint32_t blockCount = static_cast<uint32_t>(ReadBigEndian(h + 7, 2));
    if (blockCount == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid empty patch manifest '%s'", key);
        return false;
    }
    uint64_t extendedSize = 0;
    if ((h[9] & 2) && !ReadExtendedHeader(h, got, key, &extendedSize)) return false;
    // A table entry is a C-key, a 16-byte hash and a 4-byte offset. With 16-byte C-keys, 3 blocks
    // and no extended header the head is 10 + 3 * 36 = 118 bytes.
    const uint64_t headSize = kHeaderSize + extendedSize + uint64_t{blockCount} * (m_cKeySize + 20);
    return CheckHeadDigest(h, got, headSize, key) &&
           ReadBlockTable(h + kHeaderSize + extendedSize, blockCount, key);
}

// The C-key and O-key of the extended header, two numbers and a text of at most 255 bytes.
bool ClientPatchManifest::ReadExtendedHeader(const uint8_t* h, uint64_t got, const Key& key, uint64_t* size) {
    const uint32_t c = h[3], o = h[4];
    // The 9 bytes are two 4-byte numbers and the text's length byte. They must be present before
    // that length is read below; the second check then covers the text itself. This runs before
    // the digest check, so nothing here may rely on the digest.
    if (got < kHeaderSize + c + o + 9) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid extended header in patch manifest '%s'", key);
        return false;
    }
    const uint8_t* e = h + kHeaderSize;
    *size = c + o + 9 + e[c + o + 8];
    if (kHeaderSize + *size > got) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid extended header in patch manifest '%s'", key);
        return false;
    }
    m_extCKey = Key(e, c);
    m_extOKey = Key(e + c, o);
    m_number1 = static_cast<uint32_t>(ReadBigEndian(e + c + o, 4));
    m_number2 = static_cast<uint32_t>(ReadBigEndian(e + c + o + 4, 4));
    const uint32_t length = e[c + o + 8];
    // The stored text has no terminator, so one byte is added for it.
    m_text.reset(new char[length + 1]);
    std::memcpy(m_text.get(), e + c + o + 9, length);
    m_text[length] = 0;
    return true;
}

// Each block's last key, page hash and offset; the last keys rise.
bool ClientPatchManifest::ReadBlockTable(const uint8_t* table, uint32_t blockCount, const Key& key) {
    // CheckHeadDigest has already shown that the whole table lies within the bytes read, so the
    // entries need no bounds checks here.
    const uint32_t c = m_cKeySize;
    m_blocks.reset(new Block[blockCount]);
    for (uint32_t i = 0; i < blockCount; ++i) {
        const uint8_t* entry = table + uint64_t{i} * (c + 20);
        Block& block = m_blocks[i];
        block.lastKey = Key(entry, c);
        std::memcpy(block.hash, entry + c, 16);
        block.offset = static_cast<uint32_t>(ReadBigEndian(entry + c + 16, 4));
        // Only a falling key is refused; equal neighbours pass.
        if (i > 0 && KeyRef(block.lastKey) < KeyRef(m_blocks[i - 1].lastKey)) {
            CAVO_LOG(LOG_ERROR, kCategory, "block table not sorted for patch manifest '%s'", key);
            return false;
        }
    }
    m_blockCount = blockCount;
    return true;
}

// An entry is the base C-key, a 5-byte size, the patch key, a 4-byte size and the ordinal byte: c
// + p + 10 bytes, or 42 when both keys have 16. The caller must pass an entry inside a loaded
// page, as no bounds are checked.
void ClientPatchManifest::ParsePatchEntry(const uint8_t* entry, PatchEntry* out) const {
    const uint32_t c = m_cKeySize, p = m_patchKeySize;
    out->baseKey = Key(entry, c);
    out->baseSize = ReadBigEndian(entry + c, 5);
    out->patchKey = Key(entry + c + 5, p);
    out->patchSize = ReadBigEndian(entry + c + 5 + p, 4);
    out->ordinal = entry[c + 9 + p];
}

// ---- record sets

ClientPatchManifest::RecordSet::RecordSet(const ClientPatchManifest* manifest, uint32_t blockIndex)
    : m_block(blockIndex), m_patchManifest(manifest) {
    // Reading at once leaves a new set either on its first record or at the end, so AtEnd can be
    // asked before the first Next.
    Read();
}

bool ClientPatchManifest::RecordSet::AtEnd() const { return m_block >= m_patchManifest->m_blockCount; }

// Moves to the block index that AtEnd tests for. Read comes here after the last block and also
// when a page fails to load, so both look the same to the caller.
void ClientPatchManifest::RecordSet::End() {
    m_block = m_patchManifest->m_blockCount;
    m_entriesOffset = 0;
    m_nextOffset = 0;
    m_pageLoaded = false;
}

// Reads the current block's page and checks it whole: its records must lead to a zero byte or exactly to
// the block's end, and the bytes up to there must match the table's hash. Only then are records handed out.
bool ClientPatchManifest::RecordSet::LoadPage() {
    const ClientPatchManifest& m = *m_patchManifest;
    const Block& block = m.m_blocks[m_block];
    // The page buffer is allocated once and reused for each later block of this set.
    if (!m_page) {
        m_page.reset(new (std::nothrow) uint8_t[m.m_blockSize]);
        if (!m_page) return false;
    }
    QueryParams params;
    params.flags = QueryParams::FLAG_READ;
    params.key = m.m_key;
    params.span = Span{block.offset, m.m_blockSize};
    params.buffer = m_page.get();
    QueryResult result;
    m.m_storage->Execute(&result, params);
    if (result.code != E_SUCCESS) return false;
    // A read may return less than a block, so the walk below is bounded by the bytes that really
    // arrived.
    m_validEnd = static_cast<uint32_t>(result.numRead < m.m_blockSize ? result.numRead : m.m_blockSize);
    // The patch count byte, the target's C-key and its 5-byte size; 22 bytes with 16-byte C-keys.
    const uint64_t recordHead = 1 + m.m_cKeySize + 5;
    uint64_t position = 0;
    uint64_t hashed = m.m_blockSize;
    while (position < m.m_blockSize) {
        // A short page must contain its closing zero byte. Records that run right up to the end of
        // a short read are refused; only a full block may end without one.
        if (position >= m_validEnd) return false;
        const uint8_t count = m_page[position];
        if (count == 0) {
            // The zero byte belongs to the hashed bytes but not to the records: if they end at
            // 106, 107 bytes are hashed and m_recordsEnd is 106.
            hashed = position + 1;
            break;
        }
        if (count > MAX_PATCHES) return false;
        const uint64_t size = recordHead + uint64_t{count} * m.PatchEntrySize();
        if (position + size > m_validEnd) return false;
        position += size;
    }
    uint8_t digest[16];
    vtl::MD5::Compute(digest, m_page.get(), hashed);
    if (std::memcmp(digest, block.hash, 16) != 0) return false;
    m_recordsEnd = static_cast<uint32_t>(position);
    m_position = 0;
    m_pageLoaded = true;
    return true;
}

void ClientPatchManifest::RecordSet::Read() {
    const ClientPatchManifest& m = *m_patchManifest;
    // Loops rather than testing once, because a page may start with the zero byte and hold no
    // record; such a block is skipped.
    for (;;) {
        if (m_block >= m.m_blockCount) return End();
        if (!m_pageLoaded && !LoadPage()) return End();
        if (m_position < m_recordsEnd) break;
        ++m_block;
        m_pageLoaded = false;
    }
    const uint8_t* record = m_page.get() + m_position;
    m_targetKey = Key(record + 1, m.m_cKeySize);
    m_targetSize = ReadBigEndian(record + 1 + m.m_cKeySize, 5);
    m_entriesOffset = m_position + 1 + m.m_cKeySize + 5;
    // The count needs no check here, as LoadPage has already bounded it and the record's extent.
    m_nextOffset = m_entriesOffset + record[0] * m.PatchEntrySize();
}

void ClientPatchManifest::RecordSet::Next() {
    if (AtEnd()) return;
    // After a block's last record this equals m_recordsEnd, which sends Read on to the next block.
    m_position = m_nextOffset;
    Read();
}

}  // namespace cavo
