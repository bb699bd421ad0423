/*
 * Answers lookups in a paged table read through a query handler: content key to encoded keys and
 * content size, and encoded key to E-Spec text and encoded size. Creation reads the header,
 * derives the section offsets from it and loads the content key page index; the encoded key index
 * and the E-Spec texts are loaded by the first lookup that needs them. A lookup searches the index
 * for the one page that can hold its key, reads that page, checks its MD5 if needed and scans its
 * entries. Batched lookups are sorted by key first, so that one page read serves a whole group.
 */
#include "cavo/encodingtable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cavo/byteorder.h"
#include "cavo/inparallel.h"
#include "cavo/keyref.h"
#include "cavo/log.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/pageholder.h"
#include "cavo/queryhandler.h"
#include "vtl/md5.h"

namespace cavo {
namespace {

constexpr const char* kCategory = "EncodingTable";
// The header's fields add up to this: two magic bytes, a version, two key sizes, two 2-byte page
// sizes, two 4-byte page counts, a zero byte and the 4-byte size of the E-Spec table, so
// 2+1+2+4+8+1+4 = 22.
constexpr uint32_t kHeaderSize = 22;
constexpr uint32_t kHashSize = 16;
constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kCacheEntries = 4;
constexpr uint32_t kCacheEKeys = 4;
constexpr uint32_t kKnownEntries = 2;
// An encoded key page entry with this E-Spec number ends the page's scan; the bytes after it are
// not looked at.
constexpr uint32_t kNoESpec = 0xFFFFFFFFu;

// Options by the kind of query: the header, indexes and E-Spec texts; the size of the encoded
// table; a page; the dropping of a bad page. Query joins them with m_queryOptions.
constexpr uint32_t kOptionsTable = 0x800;
constexpr uint32_t kOptionsEncodedSize = 0x0C;
constexpr uint32_t kOptionsPage = 0x80;
constexpr uint32_t kOptionsNonResident = 0x200;

struct PageRecord {
    KeyRef firstKey;
    uint8_t hash[kHashSize];
};

// One page index: the first keys packed in one buffer, then the records pointing into it.
struct PageIndex {
    // The records hold references into this buffer, so the two must live and move together. Moving
    // a PageIndex keeps the heap address, which is why a finished index can be moved into a
    // member.
    std::unique_ptr<uint8_t[]> keys;
    std::unique_ptr<PageRecord[]> records;
    uint32_t count = 0;
};

// An empty cKey marks a free entry. The stamp is set when the entry is filled and not on a hit, so
// it gives the order of filling and not of last use.
struct CacheEntry {
    Key cKey;
    uint64_t contentSize = 0;
    Key eKeys[kCacheEKeys];
    uint32_t eKeyCount = 0;
    uint64_t stamp = 0;
};

// What is known about the table's own key pair without reading a page. A null eSpec means that the
// text has not been loaded, which GetESpec answers with E_NOT_AVAILABLE.
struct KnownEntry {
    Key cKey;
    Key eKey;
    std::unique_ptr<char[]> eSpec;
    uint64_t contentSize = 0;
    uint64_t encodedSize = 0;
};

// A page buffer kept between lookups, under its own mutex.
struct SparePage {
    std::mutex mutex;
    std::unique_ptr<uint8_t[]> buffer;  // guarded by mutex

    // The size matters only when no buffer is kept, so one SparePage must be used with a single
    // page size. The result is null when memory runs out, and its bytes are not initialised.
    std::unique_ptr<uint8_t[]> Take(uint32_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (buffer) return std::move(buffer);
        }
        return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
    }
    // Only one buffer is kept. When two lookups overlapped and both bring one back, the second is
    // freed with the parameter.
    void Put(std::unique_ptr<uint8_t[]> page) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!buffer) buffer = std::move(page);
    }
};

char* CopyText(const char* text) {
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Writes two lowercase digits per byte and a terminator, so out needs 2 * n + 1 characters. The
// byte 0xA5 becomes "a5": the high half 10 picks 'a', the low half 5 picks '5'.
void HexText(char* out, const uint8_t* bytes, uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * n] = 0;
}

}  // namespace

// The state behind an EncodingTable. Everything from the header to the CKey index is written during creation
// on one thread and read-only afterwards; the mutable parts each name their mutex.

// One bit per page, set once and read by any thread; sized during creation (empty: nothing is remembered).
class PageBits {
public:
    void Size(uint32_t pages) {
        // Rounds up to whole 64-bit words: 65 pages take (65 + 63) / 64 = 2 words.
        m_words = (size_t{pages} + 63) / 64;
        m_bits.reset(new (std::nothrow) std::atomic<uint64_t>[m_words == 0 ? 1 : m_words]);
        // Without memory for the bits Has stays false and Add does nothing, so pages are simply
        // verified on every read and no lookup fails for it.
        if (!m_bits) m_words = 0;
        for (size_t i = 0; i < m_words; ++i) m_bits[i].store(0, std::memory_order_relaxed);
    }
    bool Has(uint32_t page) const {
        // Page 130 is bit 2 of word 2. A page beyond the words counts as not yet checked, which
        // covers the set that was not sized at all.
        return page / 64 < m_words &&
               (m_bits[page / 64].load(std::memory_order_acquire) & (uint64_t{1} << (page % 64))) != 0;
    }
    void Add(uint32_t page) {
        // The atomic or keeps the bits that other threads set in the same word at the same time; a
        // separate load and store could lose them.
        if (page / 64 < m_words)
            m_bits[page / 64].fetch_or(uint64_t{1} << (page % 64), std::memory_order_acq_rel);
    }

private:
    std::unique_ptr<std::atomic<uint64_t>[]> m_bits;
    size_t m_words = 0;
};

class EncodingTableImpl {
public:
    explicit EncodingTableImpl(IQueryHandler* handler) : m_handler(handler) {}

    ResultCode Init(const Key& cKey, const Key& eKey);

    ResultCode GetEKeys(const Key& cKey, uint64_t* contentSize, Key* eKeys, uint32_t maxEKeys,
                        uint32_t* eKeyCount);
    ResultCode GetESpec(const Key& eKey, char* eSpec, uint32_t capacity, uint32_t* eSpecLength,
                        uint64_t* encodedSize);
    void GetEncodedOfMany(EncodingTable::EncodedOf* lookups, size_t count);

private:
    // The slot whose mutex this lookup holds, or a private holder when all are busy.
    struct HeldPageHolder {
        // Unlocks the slot when the HeldPageHolder goes out of scope, so the object must live
        // until the query that uses the holder has returned.
        std::unique_lock<std::mutex> lock;
        std::unique_ptr<PageHolder> temporary;
        PageHolder* holder = nullptr;
    };

    bool AddKnownEntry(const Key& cKey, const Key& eKey, uint64_t contentSize, uint64_t encodedSize,
                       const char* eSpec);
    ResultCode LoadHeader();
    ResultCode UpdateSizes();
    ResultCode LoadCKeyPageIndex();
    ResultCode LoadOwnESpec();
    ResultCode LoadEKeyTables();
    ResultCode LoadPageIndex(PageIndex* index, uint32_t offset, uint32_t count, uint32_t keySize,
                             const char* shortMessage, const char* longMessage);
    static const PageRecord* FindPage(const PageIndex& index, const Key& key, uint32_t* pageNumber);
    // Reads and, the first time, verifies a page for a lookup of many keys; null for no page (-1, before
    // the first) or one that does not read or verify.
    std::unique_ptr<uint8_t[]> ReadPageOnce(const PageIndex& index, PageBits& checked, uint32_t pagesOffset,
                                            uint32_t pageSize, int64_t pageNumber, const char* shortMessage,
                                            const char* longMessage);
    ResultCode VerifyPage(const uint8_t* page, uint32_t pageSize, const uint8_t* expected, const Span& span);
    // The two steps of GetEncodedOfMany: content keys to encoded keys, then the encoded keys found to
    // their encoded sizes, each page by page.
    void FindEKeysOfMany(EncodingTable::EncodedOf* lookups, size_t count);
    void FindSizesOfMany(EncodingTable::EncodedOf* lookups, size_t count);
    // A lookup the batch cannot answer as a page's reader, asked alone.
    void FindEKeyAlone(EncodingTable::EncodedOf& lookup);
    void FindSizeAlone(EncodingTable::EncodedOf& lookup);
    void AcquirePageHolder(HeldPageHolder* held);
    void ReleaseIdlePageHolders();
    bool FindCachedEKeys(const Key& cKey, uint64_t* contentSize, Key* eKeys, uint32_t maxEKeys,
                         uint32_t* count);
    void CacheEKeys(const Key& cKey, uint64_t contentSize, const Key* eKeys, uint32_t count);

    // One query; fills result. flags and options as the caller's table row says.
    void Query(QueryResult* result, const Key& key, uint32_t flags, uint32_t options, const Span& span,
               void* buffer);
    // Reads a section or page: E_DATA_ERROR and E_CANCEL pass, any other failure or a short read is
    // E_FAILURE. Logs with the short (span, code) or long (span, read, expected, code) message.
    ResultCode ReadSpan(const Span& span, void* buffer, uint32_t options, const char* shortMessage,
                        const char* longMessage);
    const KnownEntry* FindKnownByCKey(const Key& cKey) const;
    const KnownEntry* FindKnownByEKey(const Key& eKey) const;
    static ResultCode AnswerESpec(const char* text, char* eSpec, uint32_t capacity, uint32_t* eSpecLength);

    // The handler must outlive the table, as every read goes through it.
    IQueryHandler* m_handler;  // borrowed
    Key m_cKey;
    Key m_eKey;
    uint32_t m_queryOptions = 0;
    struct Slot {
        std::unique_ptr<PageHolder> holder;  // guarded by mutex
        std::mutex mutex;
    };
    Slot m_slots[kSlotCount];

    // The table's content size as the header query reported it; LoadHeader makes sure that all the
    // pages end within it.
    uint64_t m_totalSize = 0;
    uint64_t m_encodedSize = 0;
    uint32_t m_cKeySize = 0;
    uint32_t m_eKeySize = 0;
    uint32_t m_cKeyPageSize = 0;
    uint32_t m_eKeyPageSize = 0;
    uint32_t m_cKeyPageCount = 0;
    uint32_t m_eKeyPageCount = 0;
    uint32_t m_eSpecTableSize = 0;

    uint32_t m_eSpecTableOffset = 0;
    uint32_t m_cKeyIndexOffset = 0;
    uint32_t m_cKeyIndexRecordSize = 0;
    uint32_t m_cKeyPagesOffset = 0;
    uint32_t m_eKeyIndexOffset = 0;
    uint32_t m_eKeyIndexRecordSize = 0;
    uint32_t m_eKeyPagesOffset = 0;
    uint32_t m_ownESpecOffset = 0;

    // Written under m_eKeyIndexMutex before m_eKeyIndexLoaded is set; read-only once it is.
    std::unique_ptr<char[]> m_eSpecBlock;
    // Pointers into m_eSpecBlock, indexed by the E-Spec number that stands in an encoded key page
    // entry.
    std::unique_ptr<const char*[]> m_eSpecList;
    uint32_t m_eSpecCount = 0;
    PageIndex m_cKeyIndex;
    SparePage m_spareCKeyPage;
    PageIndex m_eKeyIndex;
    // Set last in LoadEKeyTables. A thread that reads 1 with acquire order may use the E-Spec list
    // and the encoded key index without the mutex.
    std::atomic<uint32_t> m_eKeyIndexLoaded{0};
    std::mutex m_eKeyIndexMutex;
    SparePage m_spareEKeyPage;
    // The table's own E-Spec, taken from the bytes behind the last page. It becomes the text of
    // the known entry.
    std::unique_ptr<char[]> m_eSpec;

    CacheEntry m_cache[kCacheEntries];  // guarded by m_cacheMutex
    uint64_t m_cacheStamp = 0;          // guarded by m_cacheMutex
    std::mutex m_cacheMutex;

    KnownEntry m_known[kKnownEntries];  // written during creation only
    uint32_t m_knownCount = 0;
    PageBits m_cKeyPagesChecked;  // pages whose MD5 matched, for a table whose bytes cannot change
    PageBits m_eKeyPagesChecked;
};

// ---- creation

ResultCode EncodingTable::Create(EncodingTable** out, IQueryHandler* handler, const Key& cKey,
                                 const Key& eKey) {
    if (out != nullptr) *out = nullptr;
    if (handler == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "The input handler is missing for creating EncodingTable");
        return E_INVALID_ARGUMENT;
    }
    std::unique_ptr<EncodingTable> table(new EncodingTable());
    table->m_impl = new EncodingTableImpl(handler);
    const ResultCode code = table->m_impl->Init(cKey, eKey);
    // On failure the unique_ptr destroys the handle and the implementation with it, and *out stays
    // null. With a null out a good table is built and then destroyed too, so the call only tests
    // whether it loads.
    if (code != E_SUCCESS) return code;
    if (out != nullptr) *out = table.release();
    return E_SUCCESS;
}

EncodingTable::~EncodingTable() { delete m_impl; }

ResultCode EncodingTableImpl::Init(const Key& cKey, const Key& eKey) {
    m_cKey = cKey;
    m_eKey = eKey;
    // A table without a content key reads nothing and has no index. The lookups test m_cKey.size
    // again before they go near one.
    if (cKey.size == 0) return E_SUCCESS;
    // The pair is entered before its sizes are known, with all ones as content size and 0 as
    // encoded size. UpdateSizes and the last step of Init overwrite the same entry with the real
    // values.
    if (eKey.size != 0) AddKnownEntry(cKey, eKey, ~uint64_t{0}, 0, nullptr);
    ResultCode code = LoadHeader();
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to load the header of the encoding table");
        return code;
    }
    m_encodedSize = 0;
    code = UpdateSizes();
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to update the C-size and E-size information");
        return code;
    }
    code = LoadCKeyPageIndex();
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to load the C/E page table");
        return code;
    }
    code = LoadOwnESpec();
    if (code != E_SUCCESS) return code;
    // This needs m_totalSize from LoadHeader, m_encodedSize from UpdateSizes and the text from
    // LoadOwnESpec, so it can only come after all three.
    if (eKey.size != 0) AddKnownEntry(cKey, eKey, m_totalSize, m_encodedSize, m_eSpec.get());
    return E_SUCCESS;
}

bool EncodingTableImpl::AddKnownEntry(const Key& cKey, const Key& eKey, uint64_t contentSize,
                                      uint64_t encodedSize, const char* eSpec) {
    // The first encoded key sets the width if no header has done so yet; a key of another width is
    // refused afterwards.
    if (m_eKeySize == 0) m_eKeySize = eKey.size;
    if (eKey.size != m_eKeySize) return false;
    KnownEntry* entry = nullptr;
    // An entry with the same content key is overwritten, so repeated calls for one pair use a
    // single place. Only a new key can find the array full.
    for (uint32_t i = 0; i < m_knownCount; ++i) {
        if (m_known[i].cKey == cKey) entry = &m_known[i];
    }
    if (entry == nullptr) {
        if (m_knownCount == kKnownEntries) return false;
        entry = &m_known[m_knownCount++];
        entry->cKey = cKey;
    }
    entry->eKey = eKey;
    entry->eSpec.reset(eSpec != nullptr ? CopyText(eSpec) : nullptr);
    entry->contentSize = contentSize;
    entry->encodedSize = encodedSize;
    return true;
}

void EncodingTableImpl::Query(QueryResult* result, const Key& key, uint32_t flags, uint32_t options,
                              const Span& span, void* buffer) {
    // The holder stays locked for the whole Execute call, which keeps other queries from using it
    // at the same time.
    HeldPageHolder held;
    AcquirePageHolder(&held);
    QueryParams params;
    params.flags = flags;
    params.key = key;
    params.span = span;
    params.buffer = buffer;
    params.options = m_queryOptions | options;
    params.pageHolder = held.holder;
    m_handler->Execute(result, params);
}

ResultCode EncodingTableImpl::ReadSpan(const Span& span, void* buffer, uint32_t options,
                                       const char* shortMessage, const char* longMessage) {
    QueryResult result;
    Query(&result, m_cKey, QueryParams::FLAG_READ, options, span, buffer);
    const ResultCode code = static_cast<ResultCode>(result.code);
    if (code == E_DATA_ERROR || code == E_CANCEL) {
        CAVO_LOG(LOG_ERROR, kCategory, shortMessage, span, GetResultCodeName(code));
        return code;
    }
    // A short read fails even when the handler reports success. The buffers come uninitialised, so
    // the missing part would otherwise be parsed as table data.
    if (code != E_SUCCESS || result.numRead != span.size) {
        CAVO_LOG(LOG_ERROR, kCategory, longMessage, span, result.numRead, span.size, GetResultCodeName(code));
        return E_FAILURE;
    }
    return E_SUCCESS;
}

ResultCode EncodingTableImpl::LoadHeader() {
    uint8_t header[kHeaderSize] = {};
    QueryResult result;
    // Asks for the bytes and the object's total size in one query, since the layout below is
    // checked against that size. This is also why ReadSpan, which hands no size back, is not used.
    Query(&result, m_cKey, QueryParams::FLAG_READ | QueryParams::FLAG_SIZE, kOptionsTable,
          Span{0, kHeaderSize}, header);
    const ResultCode code = static_cast<ResultCode>(result.code);
    // These codes reach the caller of Create unchanged, so that a table that is absent can be told
    // from one that is broken; other failures become E_FAILURE.
    if (code == E_NOT_FOUND || code == E_NOT_AVAILABLE || code == E_DATA_ERROR || code == E_CANCEL)
        return code;
    if (code != E_SUCCESS) return E_FAILURE;
    if (result.numRead != kHeaderSize || header[0] != 'E' || header[1] != 'N' || header[2] != 1 ||
        header[17] != 0)
        return E_INTERNAL_DATA_ERROR;
    // Numbers wider than a byte are big-endian, and page sizes are given in units of 1024 bytes:
    // the bytes 00 04 mean pages of 4096 bytes.
    const uint32_t cKeySize = header[3];
    const uint32_t eKeySize = header[4];
    const uint32_t cPageKb = static_cast<uint32_t>(ReadBigEndian(header + 5, 2));
    const uint32_t ePageKb = static_cast<uint32_t>(ReadBigEndian(header + 7, 2));
    const uint32_t cPages = static_cast<uint32_t>(ReadBigEndian(header + 9, 4));
    const uint32_t ePages = static_cast<uint32_t>(ReadBigEndian(header + 13, 4));
    const uint32_t eSpecSize = static_cast<uint32_t>(ReadBigEndian(header + 18, 4));
    // Keys are held in cavo::Key, so widths the format allows beyond its capacity are refused here.
    if (cKeySize < 1 || cKeySize > Key::MAX_SIZE || eKeySize < 1 || eKeySize > Key::MAX_SIZE ||
        cPageKb == 0 || ePageKb == 0 || cPages == 0 || ePages == 0 || eSpecSize == 0)
        return E_INTERNAL_DATA_ERROR;
    // The layout in 64 bits: a table whose sections do not fit in 32 bits is malformed.
    const uint64_t cPageSize = uint64_t{cPageKb} * 1024;
    const uint64_t ePageSize = uint64_t{ePageKb} * 1024;
    // The sections lie end to end. With 100 bytes of E-Specs, 16-byte keys, 4 KB pages, two
    // content key pages and one encoded key page, the content index starts at 122, its pages at
    // 186, the encoded index at 8378, its page at 8410, and the pages end at 12506.
    const uint64_t eSpecOffset = kHeaderSize;
    const uint64_t cIndexOffset = eSpecOffset + eSpecSize;
    const uint64_t cPagesOffset = cIndexOffset + uint64_t{cPages} * (cKeySize + kHashSize);
    const uint64_t eIndexOffset = cPagesOffset + uint64_t{cPages} * cPageSize;
    const uint64_t ePagesOffset = eIndexOffset + uint64_t{ePages} * (eKeySize + kHashSize);
    const uint64_t end = ePagesOffset + uint64_t{ePages} * ePageSize;
    // This check makes the narrowing casts below exact. The sums themselves cannot wrap: a page is
    // under 2^26 bytes and a count under 2^32, so each product is under 2^58.
    if (end > 0xFFFFFFFFu) return E_INTERNAL_DATA_ERROR;
    // A table is smaller than 4 GiB; a larger object is not one.
    if (result.totalSize > 0xFFFFFFFFu || end > result.totalSize) return E_INTERNAL_DATA_ERROR;
    // Members are set only after every check has passed. The key width from the header replaces
    // the one that AddKnownEntry took from the caller's encoded key.
    m_totalSize = result.totalSize;
    m_cKeySize = cKeySize;
    m_eKeySize = eKeySize;
    m_cKeyPageSize = static_cast<uint32_t>(cPageSize);
    m_eKeyPageSize = static_cast<uint32_t>(ePageSize);
    m_cKeyPageCount = cPages;
    m_eKeyPageCount = ePages;
    // A table in memory is the only reader of its bytes: each page is checked once, the first time a
    // lookup reads it.
    if (dynamic_cast<MemoryBufferHandler*>(m_handler) != nullptr) {
        // With other handlers the bits are not sized, so Has stays false and a page is verified
        // each time it is read from the handler.
        m_cKeyPagesChecked.Size(cPages);
        m_eKeyPagesChecked.Size(ePages);
    }
    m_eSpecTableSize = eSpecSize;
    m_eSpecTableOffset = static_cast<uint32_t>(eSpecOffset);
    m_cKeyIndexOffset = static_cast<uint32_t>(cIndexOffset);
    m_cKeyIndexRecordSize = cKeySize + kHashSize;
    m_cKeyPagesOffset = static_cast<uint32_t>(cPagesOffset);
    m_eKeyIndexOffset = static_cast<uint32_t>(eIndexOffset);
    m_eKeyIndexRecordSize = eKeySize + kHashSize;
    m_eKeyPagesOffset = static_cast<uint32_t>(ePagesOffset);
    m_ownESpecOffset = static_cast<uint32_t>(end);
    return E_SUCCESS;
}

ResultCode EncodingTableImpl::UpdateSizes() {
    // Without an encoded key there is no encoded size to ask for, and Init then adds no known
    // entry either.
    if (m_eKey.size == 0) return E_SUCCESS;
    if (m_encodedSize == 0) {
        QueryResult result;
        Query(&result, m_eKey, QueryParams::FLAG_SIZE, kOptionsEncodedSize, Span{0, 0}, nullptr);
        if (result.code != E_SUCCESS) {
            CAVO_LOG(LOG_ERROR, kCategory, "failed to check the maxSize of the encoding table");
            return static_cast<ResultCode>(result.code);
        }
        m_encodedSize = result.totalSize;
        // Finds the entry that Init made by its content key and fills in both sizes; the E-Spec is
        // still missing at this point.
        AddKnownEntry(m_cKey, m_eKey, m_totalSize, m_encodedSize, nullptr);
    }
    // Drops the holders kept in the slots, so that the header read below starts with a new one and
    // not with what the earlier queries left.
    ReleaseIdlePageHolders();
    uint8_t header[kHeaderSize];
    QueryResult result;
    Query(&result, m_cKey, QueryParams::FLAG_READ, kOptionsTable, Span{0, kHeaderSize}, header);
    if (result.code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to verify the header of the encoding table");
        return static_cast<ResultCode>(result.code);
    }
    return E_SUCCESS;
}

ResultCode EncodingTableImpl::LoadPageIndex(PageIndex* index, uint32_t offset, uint32_t count,
                                            uint32_t keySize, const char* shortMessage,
                                            const char* longMessage) {
    const uint32_t recordSize = keySize + kHashSize;
    // Computed in 64 bits, which also widens the sum with offset in the check below.
    const uint64_t size = uint64_t{count} * recordSize;
    if (offset + size > m_totalSize) return E_INTERNAL_DATA_ERROR;
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[size]);
    if (!raw) return E_FAILURE;
    const ResultCode code = ReadSpan(Span{offset, size}, raw.get(), kOptionsTable, shortMessage, longMessage);
    if (code != E_SUCCESS) return code;
    // The index is built aside and moved out only when complete; a failure leaves the caller's
    // index as it was.
    PageIndex built;
    built.keys.reset(new uint8_t[uint64_t{count} * keySize]);
    built.records.reset(new PageRecord[count]);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = raw.get() + uint64_t{i} * recordSize;
        uint8_t* key = built.keys.get() + uint64_t{i} * keySize;
        std::memcpy(key, record, keySize);
        built.records[i].firstKey = KeyRef(key, keySize);
        std::memcpy(built.records[i].hash, record + keySize, kHashSize);
        // First keys must rise strictly, so equal neighbours are refused as well. FindPage's
        // binary search and the forward walk of ForEachPageGroup both depend on this order.
        if (i > 0 && !(built.records[i - 1].firstKey < built.records[i].firstKey))
            return E_INTERNAL_DATA_ERROR;
    }
    built.count = count;
    *index = std::move(built);
    return E_SUCCESS;
}

ResultCode EncodingTableImpl::LoadCKeyPageIndex() {
    return LoadPageIndex(&m_cKeyIndex, m_cKeyIndexOffset, m_cKeyPageCount, m_cKeySize,
                         "failed to load the C/E page table, span=%s: %s",
                         "failed to load the C/E page table, span=%s, read=%d, expected=%d: %s");
}

ResultCode EncodingTableImpl::LoadOwnESpec() {
    // Cannot go below zero, as LoadHeader refused a table whose pages end beyond its total size.
    // If nothing follows the pages the result is an empty text, not a null one, so the own E-Spec
    // still counts as loaded.
    const uint64_t size = m_totalSize - m_ownESpecOffset;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1]);
    if (!text) return E_FAILURE;
    if (size > 0) {
        const ResultCode code = ReadSpan(Span{m_ownESpecOffset, size}, text.get(), kOptionsTable,
                                         "failed to load the E-Spec, span=%s: %s",
                                         "failed to load the E-Spec, span=%s, read=%d, expected=%d: %s");
        if (code != E_SUCCESS) return code;
    }
    text[size] = 0;
    m_eSpec = std::move(text);
    return E_SUCCESS;
}

ResultCode EncodingTableImpl::LoadEKeyTables() {
    // Most calls end here without taking the mutex. The test is repeated under it because another
    // thread may have finished loading while this one waited.
    if (m_eKeyIndexLoaded.load(std::memory_order_acquire) != 0) return E_SUCCESS;
    std::lock_guard<std::mutex> lock(m_eKeyIndexMutex);
    if (m_eKeyIndexLoaded.load(std::memory_order_acquire) != 0) return E_SUCCESS;
    if (uint64_t{m_eSpecTableOffset} + m_eSpecTableSize > m_totalSize) return E_INTERNAL_DATA_ERROR;
    std::unique_ptr<char[]> block(new (std::nothrow) char[m_eSpecTableSize]);
    if (!block) return E_FAILURE;
    ResultCode code = ReadSpan(Span{m_eSpecTableOffset, m_eSpecTableSize}, block.get(), kOptionsTable,
                               "failed to load the E-Spec table, span=%s: %s",
                               "failed to load the E-Spec table, span=%s, read=%d, expected=%d: %s");
    if (code != E_SUCCESS) return code;
    // The closing zero lets strlen on the last text stop inside the block. The size is at least 1
    // here, since LoadHeader refuses 0.
    if (block[m_eSpecTableSize - 1] != 0) return E_INTERNAL_DATA_ERROR;
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_eSpecTableSize; ++i) {
        if (block[i] != 0) continue;
        // A zero at the very start or right behind another zero would be an empty text, which
        // makes the table malformed.
        if (i == 0 || block[i - 1] == 0) return E_INTERNAL_DATA_ERROR;
        ++count;
    }
    std::unique_ptr<const char*[]> list(new const char*[count]);
    // Each text starts behind the zero of the one before: the five bytes 'a', 'b', 0, 'c', 0 give
    // two texts, at offsets 0 and 3.
    for (uint32_t i = 0, start = 0, n = 0; i < m_eSpecTableSize; ++i) {
        if (block[i] != 0) continue;
        list[n++] = block.get() + start;
        start = i + 1;
    }
    PageIndex index;
    code = LoadPageIndex(&index, m_eKeyIndexOffset, m_eKeyPageCount, m_eKeySize,
                         "failed to load the E-Key/E-Spec page table, span=%s: %s",
                         "failed to load the E-Key/E-Spec page table, span=%s, read=%d, expected=%d: %s");
    if (code != E_SUCCESS) return code;
    // Only now are the members written, so a failed load leaves them empty and the flag at 0, and
    // the next lookup tries again. Moving the block does not change its address, so the pointers
    // in the list stay good.
    m_eSpecBlock = std::move(block);
    m_eSpecList = std::move(list);
    m_eSpecCount = count;
    m_eKeyIndex = std::move(index);
    // Must stay the last store: its release order publishes the members written above to threads
    // that skip the mutex.
    m_eKeyIndexLoaded.store(1, std::memory_order_release);
    return E_SUCCESS;
}

// ---- pages

const PageRecord* EncodingTableImpl::FindPage(const PageIndex& index, const Key& key, uint32_t* pageNumber) {
    // Finds the last record whose first key is not above the wanted one. With first keys 10, 20
    // and 30 and 25 wanted, the middle record 20 is taken as found, then 30 is too high and the
    // search ends at page 1. For a key below 10 it returns null and leaves *pageNumber alone.
    const KeyRef wanted(key);
    uint32_t base = 0;
    uint32_t n = index.count;
    const PageRecord* found = nullptr;
    while (n > 0) {
        const uint32_t h = n / 2;
        if (wanted < index.records[base + h].firstKey) {
            n = h;
        } else {
            found = &index.records[base + h];
            *pageNumber = base + h;
            base += h + 1;
            n -= h + 1;
        }
    }
    return found;
}

ResultCode EncodingTableImpl::VerifyPage(const uint8_t* page, uint32_t pageSize, const uint8_t* expected,
                                         const Span& span) {
    uint8_t actual[kHashSize];
    vtl::MD5::Compute(actual, page, pageSize);
    // On a mismatch the handler is asked to drop the span and both hashes are reported. The caller
    // gets E_DATA_ERROR whether or not the drop worked; reading the page again is left to a later
    // lookup.
    if (std::memcmp(actual, expected, kHashSize) == 0) return E_SUCCESS;
    QueryResult result;
    // A write query with a null buffer carries no data; together with the option it asks only that
    // the span be invalidated.
    Query(&result, m_cKey, QueryParams::FLAG_WRITE, kOptionsNonResident, span, nullptr);
    if (result.code != E_SUCCESS)
        CAVO_LOG(LOG_ERROR, kCategory, "failed to invalidate bad page %s: %s", span,
                 GetResultCodeName(static_cast<ResultCode>(result.code)));
    char keyText[KEY_DIAG_TEXT_SIZE];
    char spanText[SPAN_DIAG_TEXT_SIZE];
    char hash1[2 * kHashSize + 1];
    char hash2[2 * kHashSize + 1];
    HexText(hash1, expected, kHashSize);
    HexText(hash2, actual, kHashSize);
    VTL_ANALYTIC(vtl::diag::kInfo, kCategory, "|action=make_non_resident%s%s%s%s")
        .PutStringField({"key", FormatDiagArg(keyText, KeyRef(m_cKey))})
        .PutStringField({"span", FormatDiagArg(spanText, span)})
        .PutStringField({"hash1", hash1})
        .PutStringField({"hash2", hash2});
    return E_DATA_ERROR;
}

void EncodingTableImpl::AcquirePageHolder(HeldPageHolder* held) {
    for (Slot& slot : m_slots) {
        // Trying the locks without waiting means that a query is not held up by others: the first
        // free slot is used, and when all four are busy a private holder is made.
        std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        if (!slot.holder) slot.holder = std::make_unique<PageHolder>();
        held->holder = slot.holder.get();
        // Hands the lock to the caller's object, so the slot stays taken after this function
        // returns.
        held->lock = std::move(lock);
        return;
    }
    held->temporary = std::make_unique<PageHolder>();
    held->holder = held->temporary.get();
}

void EncodingTableImpl::ReleaseIdlePageHolders() {
    for (Slot& slot : m_slots) {
        std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
        // A slot whose mutex is taken is in use by a running query, so its holder is left alone.
        if (lock.owns_lock()) slot.holder.reset();
    }
}

// ---- CKey lookups

bool EncodingTableImpl::FindCachedEKeys(const Key& cKey, uint64_t* contentSize, Key* eKeys, uint32_t maxEKeys,
                                        uint32_t* count) {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    for (const CacheEntry& entry : m_cache) {
        // Free entries are skipped first, or a lookup with an empty key would match one of them.
        if (entry.cKey.size == 0 || !(entry.cKey == cKey)) continue;
        if (contentSize != nullptr) *contentSize = entry.contentSize;
        // Copies what the caller has room for but reports the full number: an entry with three
        // keys and maxEKeys of 1 gives one key and a count of 3.
        for (uint32_t i = 0; i < entry.eKeyCount && i < maxEKeys; ++i) eKeys[i] = entry.eKeys[i];
        if (count != nullptr) *count = entry.eKeyCount;
        return true;
    }
    return false;
}

void EncodingTableImpl::CacheEKeys(const Key& cKey, uint64_t contentSize, const Key* eKeys, uint32_t count) {
    // An entry keeps at most four EKeys: caching one with more would answer later hits with a wrong count.
    if (count > kCacheEKeys) return;
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const uint64_t stamp = ++m_cacheStamp;
    CacheEntry* target = nullptr;
    for (CacheEntry& entry : m_cache) {
        // Another thread may have stored the same key since this lookup missed the cache. Keeping
        // its entry avoids having one key in two places.
        if (entry.cKey.size != 0 && entry.cKey == cKey) return;
    }
    for (CacheEntry& entry : m_cache) {
        if (entry.cKey.size == 0) {
            target = &entry;
            break;
        }
    }
    // With no free entry the lowest stamp gives way, which is the entry filled longest ago,
    // however often it was hit. With stamps 1 to 4 in the cache, the fifth key replaces the one
    // stamped 1.
    if (target == nullptr) {
        target = &m_cache[0];
        for (CacheEntry& entry : m_cache) {
            if (entry.stamp < target->stamp) target = &entry;
        }
    }
    target->cKey = cKey;
    target->contentSize = contentSize;
    for (uint32_t i = 0; i < count; ++i) target->eKeys[i] = eKeys[i];
    target->eKeyCount = count;
    target->stamp = stamp;
}

// Needs no lock, as the known entries are written during creation only. The same holds for
// FindKnownByEKey.
const KnownEntry* EncodingTableImpl::FindKnownByCKey(const Key& cKey) const {
    for (uint32_t i = 0; i < m_knownCount; ++i) {
        if (m_known[i].cKey == cKey) return &m_known[i];
    }
    return nullptr;
}

const KnownEntry* EncodingTableImpl::FindKnownByEKey(const Key& eKey) const {
    for (uint32_t i = 0; i < m_knownCount; ++i) {
        if (m_known[i].eKey == eKey) return &m_known[i];
    }
    return nullptr;
}

ResultCode EncodingTableImpl::GetEKeys(const Key& cKey, uint64_t* contentSize, Key* eKeys, uint32_t maxEKeys,
                                       uint32_t* eKeyCount) {
    if (maxEKeys > 0 && eKeys == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't support the Null eKeys");
        return E_INVALID_ARGUMENT;
    }
    // The table's own key is answered before any other check or read, and with exactly one encoded
    // key.
    if (const KnownEntry* known = FindKnownByCKey(cKey)) {
        if (eKeyCount != nullptr) *eKeyCount = 1;
        if (maxEKeys > 0) eKeys[0] = known->eKey;
        if (contentSize != nullptr) *contentSize = known->contentSize;
        return E_SUCCESS;
    }
    // The page scan compares m_cKeySize bytes of the key, so a key of another size must not get
    // that far.
    if (cKey.size != m_cKeySize) {
        CAVO_LOG(LOG_ERROR, kCategory, "Key size is mismatched for getting eKeys: %d!=%d(CKey: %s)",
                 cKey.size, m_cKeySize, cKey);
        return E_INVALID_ARGUMENT;
    }
    if (m_cKey.size == 0) {
        if (eKeyCount != nullptr) *eKeyCount = 0;
        return E_NOT_FOUND;
    }
    if (FindCachedEKeys(cKey, contentSize, eKeys, maxEKeys, eKeyCount)) return E_SUCCESS;
    uint32_t pageNumber = 0;
    const PageRecord* record = FindPage(m_cKeyIndex, cKey, &pageNumber);
    // The key sorts before the first key of the first page, so no page can hold it and nothing is
    // read.
    if (record == nullptr) {
        if (eKeyCount != nullptr) *eKeyCount = 0;
        return E_NOT_FOUND;
    }
    std::unique_ptr<uint8_t[]> page = m_spareCKeyPage.Take(m_cKeyPageSize);
    if (!page) return E_FAILURE;
    const Span span{m_cKeyPagesOffset + uint64_t{pageNumber} * m_cKeyPageSize, m_cKeyPageSize};
    ResultCode code = ReadSpan(span, page.get(), kOptionsPage, "failed to load the C/E page, span=%s: %s",
                               "failed to load the C/E page, span=%s, read=%d, expected=%d: %s");
    // A page whose bit is set skips the MD5 but is still read. The bit is set only after a match,
    // so a bad page is checked again next time.
    if (code == E_SUCCESS && !m_cKeyPagesChecked.Has(pageNumber)) {
        code = VerifyPage(page.get(), m_cKeyPageSize, record->hash, span);
        if (code == E_SUCCESS) m_cKeyPagesChecked.Add(pageNumber);
    }
    bool found = false;
    uint64_t size = 0;
    uint32_t count = 0;
    Key cached[kCacheEKeys];
    if (code == E_SUCCESS) {
        const uint8_t* p = page.get();
        const uint8_t* end = p + m_cKeyPageSize;
        // An entry is a count byte, a 5-byte content size, the content key and that many encoded
        // keys. A zero count, or the end of the page, ends the scan.
        while (p < end && *p != 0) {
            // With 16-byte keys and one encoded key this is 1 + 5 + 16 + 16 = 38 bytes. An entry
            // that would run past the page is refused before its key is compared.
            const uint64_t entrySize = 1 + 5 + m_cKeySize + uint64_t{*p} * m_eKeySize;
            if (entrySize > static_cast<uint64_t>(end - p)) {
                code = E_INTERNAL_DATA_ERROR;
                break;
            }
            if (std::memcmp(p + 6, cKey.data, m_cKeySize) == 0) {
                found = true;
                count = *p;
                size = ReadBigEndian(p + 1, 5);
                const uint8_t* keys = p + 6 + m_cKeySize;
                for (uint32_t i = 0; i < count && i < maxEKeys; ++i)
                    eKeys[i] = Key(keys + uint64_t{i} * m_eKeySize, m_eKeySize);
                // A separate copy for the cache, limited by the size of a cache entry and not by
                // the caller's array.
                for (uint32_t i = 0; i < count && i < kCacheEKeys; ++i)
                    cached[i] = Key(keys + uint64_t{i} * m_eKeySize, m_eKeySize);
                break;
            }
            p += entrySize;
        }
    }
    // Comes before the error return, so that the buffer is kept for the next lookup after a failed
    // read as well.
    m_spareCKeyPage.Put(std::move(page));
    if (code != E_SUCCESS) return code;
    if (eKeyCount != nullptr) *eKeyCount = count;
    if (!found) return E_NOT_FOUND;
    if (contentSize != nullptr) *contentSize = size;
    // Stored only when the caller had room for all the keys, and CacheEKeys refuses more than
    // four. With maxEKeys of 1, a key that has two encoded keys is thus read from its page each
    // time.
    if (count <= maxEKeys) CacheEKeys(cKey, size, cached, count);
    return E_SUCCESS;
}

// ---- EKey lookups

ResultCode EncodingTableImpl::AnswerESpec(const char* text, char* eSpec, uint32_t capacity,
                                          uint32_t* eSpecLength) {
    const size_t length = std::strlen(text);
    // The length leaves out the terminator and is set even when the room is too small: a text of 5
    // characters with a capacity of 5 gives E_INSUFFICIENT_CAPACITY and a length of 5, so the
    // caller can come back with 6.
    if (eSpecLength != nullptr) *eSpecLength = static_cast<uint32_t>(length);
    // A capacity of 0 fails even for an empty text, so a null eSpec, allowed only with capacity 0,
    // does not reach the copy.
    if (uint64_t{capacity} < length + 1) return E_INSUFFICIENT_CAPACITY;
    std::memcpy(eSpec, text, length + 1);
    return E_SUCCESS;
}

ResultCode EncodingTableImpl::GetESpec(const Key& eKey, char* eSpec, uint32_t capacity, uint32_t* eSpecLength,
                                       uint64_t* encodedSize) {
    if (capacity > 0 && eSpec == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "eSpec is Null");
        return E_INVALID_ARGUMENT;
    }
    if (m_eKeySize == 0) return E_NOT_AVAILABLE;
    if (eKey.size != m_eKeySize) {
        CAVO_LOG(LOG_ERROR, kCategory, "Key size is mismatched for getting eSpec - %d!=%d", eKey.size,
                 m_eKeySize);
        return E_INVALID_ARGUMENT;
    }
    if (const KnownEntry* known = FindKnownByEKey(eKey)) {
        // The size is set before the text is looked at, so callers that want only the size have it
        // even when the answer is E_NOT_AVAILABLE.
        if (encodedSize != nullptr) *encodedSize = known->encodedSize;
        if (!known->eSpec) return E_NOT_AVAILABLE;
        return AnswerESpec(known->eSpec.get(), eSpec, capacity, eSpecLength);
    }
    if (m_cKey.size == 0) return E_NOT_FOUND;
    ResultCode code = LoadEKeyTables();
    if (code != E_SUCCESS) return code;
    uint32_t pageNumber = 0;
    const PageRecord* record = FindPage(m_eKeyIndex, eKey, &pageNumber);
    if (record == nullptr) return E_NOT_FOUND;
    std::unique_ptr<uint8_t[]> page = m_spareEKeyPage.Take(m_eKeyPageSize);
    if (!page) return E_FAILURE;
    const Span span{m_eKeyPagesOffset + uint64_t{pageNumber} * m_eKeyPageSize, m_eKeyPageSize};
    code = ReadSpan(span, page.get(), kOptionsPage, "failed to load the E-Key/E-Spec page, span=%s: %s",
                    "failed to load the E-Key/E-Spec page, span=%s, read=%d, expected=%d: %s");
    if (code == E_SUCCESS && !m_eKeyPagesChecked.Has(pageNumber)) {
        code = VerifyPage(page.get(), m_eKeyPageSize, record->hash, span);
        if (code == E_SUCCESS) m_eKeyPagesChecked.Add(pageNumber);
    }
    bool found = false;
    if (code == E_SUCCESS) {
        // An entry is the encoded key, a 4-byte E-Spec number and a 5-byte encoded size. With
        // 16-byte keys that is 25 bytes, so a 4096-byte page holds 163 entries and its last 21
        // bytes are not used.
        const uint32_t entrySize = m_eKeySize + 9;
        for (uint32_t at = 0; at + entrySize <= m_eKeyPageSize; at += entrySize) {
            const uint8_t* p = page.get() + at;
            const uint32_t number = static_cast<uint32_t>(ReadBigEndian(p + m_eKeySize, 4));
            if (number == kNoESpec) break;
            // The number is checked before the key is compared, so a number outside the list that
            // stands ahead of the wanted entry fails the lookup too.
            if (number >= m_eSpecCount) {
                code = E_INTERNAL_DATA_ERROR;
                break;
            }
            if (std::memcmp(p, eKey.data, m_eKeySize) == 0) {
                found = true;
                // Written before the text is answered: with capacity 0 the lookup ends in
                // E_INSUFFICIENT_CAPACITY, yet the size is there. GetEncodedSize and FindSizeAlone
                // rely on this.
                if (encodedSize != nullptr) *encodedSize = ReadBigEndian(p + m_eKeySize + 4, 5);
                code = AnswerESpec(m_eSpecList[number], eSpec, capacity, eSpecLength);
                break;
            }
        }
    }
    m_spareEKeyPage.Put(std::move(page));
    if (code != E_SUCCESS) return code;
    return found ? E_SUCCESS : E_NOT_FOUND;
}

// ---- many lookups at once

namespace {

// The threads a many-key lookup takes at most, and the pages or parts each must have at least.
size_t LookupThreads(size_t count, size_t perThread) {
    constexpr size_t kMaxThreads = 4;
    // hardware_concurrency may return 0, hence the floor of 1. The last term rounds up: 130 groups
    // at 64 per thread allow 3 threads, and 64 groups or fewer stay on one.
    return std::min({kMaxThreads, size_t{std::max(1u, std::thread::hardware_concurrency())},
                     (count + perThread - 1) / perThread});
}

// The lookups of order, sorted by key, in groups of the page that FindPage gives each key (the last page
// whose first key is not above it; the first keys rise, as LoadPageIndex requires): visit(page number or -1
// before the first page, first, end), for the groups on several threads at once.
template <class KeyOf, class Visit>
void ForEachPageGroup(const PageIndex& index, const std::vector<uint32_t>& order, KeyOf keyOf, Visit visit) {
    struct Group {
        int64_t page;
        size_t first, end;
    };
    std::vector<Group> groups;
    size_t at = 0;
    int64_t page = -1;
    // Keys and first keys both rise, so page only moves forward. With first keys 10 and 20 and the
    // keys 5, 12, 15 and 25, the groups are page -1 with 5, page 0 with 12 and 15, and page 1 with
    // 25.
    while (at < order.size()) {
        const KeyRef key(keyOf(order[at]));
        while (page + 1 < int64_t{index.count} && !(key < index.records[page + 1].firstKey)) ++page;
        // The last page has no following first key to bound it, so it takes all the keys that
        // remain.
        const bool last = page + 1 >= int64_t{index.count};
        size_t end = at + 1;
        while (end < order.size() && (last || KeyRef(keyOf(order[end])) < index.records[page + 1].firstKey))
            ++end;
        groups.push_back({page, at, end});
        at = end;
    }
    // The groups share no position of order, so visits running at the same time work on different
    // lookups. Whatever else visit touches must stand use by several threads.
    InParallel(groups.size(), LookupThreads(groups.size(), 64),
               [&](size_t g) { visit(groups[g].page, groups[g].first, groups[g].end); });
}

// Sorts lookups by their keys as KeyRef orders them; the first sixteen bytes, read big-endian, settle nearly
// every comparison without a call.
template <class KeyOf>
void SortByKey(std::vector<uint32_t>& order, KeyOf keyOf) {
    struct Item {
        uint64_t high;
        uint64_t low;
        uint32_t index;
    };
    std::vector<Item> items;
    items.reserve(order.size());
    for (const uint32_t i : order) {
        const Key& key = keyOf(i);
        uint8_t bytes[16] = {};
        // A shorter key is padded with zeros and a longer one cut at sixteen bytes; when both
        // halves are equal, before falls back to comparing the whole keys.
        std::memcpy(bytes, key.data, std::min<uint32_t>(key.size, sizeof bytes));
        items.push_back({ReadBigEndian(bytes, 8), ReadBigEndian(bytes + 8, 8), i});
    }
    const auto before = [&](const Item& a, const Item& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return KeyRef(keyOf(a.index)) < KeyRef(keyOf(b.index));
    };
    // Four parts sorted at once, then merged.
    constexpr size_t kParts = 4;
    // Rounded up, so four parts cover everything: 10 items give parts of 3, 3, 3 and 1. With 2
    // items the part size is 1, and bound stops at the end, which leaves the last two parts empty.
    const size_t part = (items.size() + kParts - 1) / kParts;
    const auto bound = [&](size_t k) {
        return items.begin() + static_cast<ptrdiff_t>(std::min(k * part, items.size()));
    };
    InParallel(kParts, LookupThreads(kParts, 1),
               [&](size_t k) { std::sort(bound(k), bound(k + 1), before); });
    // Each merge needs two sorted neighbours, so the quarters are joined into halves before the
    // halves are joined.
    std::inplace_merge(bound(0), bound(1), bound(2), before);
    std::inplace_merge(bound(2), bound(3), bound(4), before);
    std::inplace_merge(bound(0), bound(2), bound(4), before);
    for (size_t k = 0; k < items.size(); ++k) order[k] = items[k].index;
}

// The lookups of order[first, end) whose key this page entry holds and which have no answer yet: each is
// marked answered and handed to answer (the first entry of a key answers it, as a scan from the page's
// start would).
template <class KeyOf, class Answer>
void AnswerMatches(const std::vector<uint32_t>& order, size_t first, size_t end, const KeyRef& key,
                   KeyOf keyOf, std::vector<uint8_t>& answered, Answer answer) {
    const auto groupEnd = order.begin() + static_cast<ptrdiff_t>(end);
    // The group is sorted by key, so a binary search finds the first lookup for this entry's key,
    // and any others for the same key stand right behind it.
    const auto lower = std::lower_bound(order.begin() + static_cast<ptrdiff_t>(first), groupEnd, key,
                                        [&](uint32_t i, const KeyRef& k) { return KeyRef(keyOf(i)) < k; });
    for (auto it = lower; it != groupEnd && keyOf(*it) == key; ++it) {
        // A key that stands twice in a page keeps the answer of its first entry.
        if (answered[*it] != 0) continue;
        answered[*it] = 1;
        answer(*it);
    }
}

// The lookups of a group left without an answer: absent when their page was read whole, asked alone when
// it was not.
template <class Absent, class Alone>
void SettleGroup(const std::vector<uint32_t>& order, size_t first, size_t end, bool whole,
                 const std::vector<uint8_t>& answered, Absent absent, Alone alone) {
    for (size_t k = first; k < end; ++k) {
        const uint32_t i = order[k];
        if (answered[i] != 0) continue;
        // A key can be called absent only when the whole page was scanned; after an early stop it
        // might stand in the part not seen.
        if (whole)
            absent(i);
        else
            alone(i);
    }
}

}  // namespace

std::unique_ptr<uint8_t[]> EncodingTableImpl::ReadPageOnce(const PageIndex& index, PageBits& checked,
                                                           uint32_t pagesOffset, uint32_t pageSize,
                                                           int64_t pageNumber, const char* shortMessage,
                                                           const char* longMessage) {
    // Each call allocates its own buffer, because several threads hold pages at the same time and
    // the spare keeps just one.
    std::unique_ptr<uint8_t[]> page(new (std::nothrow) uint8_t[pageSize]);
    if (!page || pageNumber < 0) return nullptr;
    const uint32_t number = static_cast<uint32_t>(pageNumber);
    const Span span{pagesOffset + uint64_t{number} * pageSize, pageSize};
    ResultCode code = ReadSpan(span, page.get(), kOptionsPage, shortMessage, longMessage);
    if (code == E_SUCCESS && !checked.Has(number)) {
        code = VerifyPage(page.get(), pageSize, index.records[number].hash, span);
        if (code == E_SUCCESS) checked.Add(number);
    }
    // The reason is not passed on: the lookups of this page are then asked alone, and each of
    // those gets its own result code.
    if (code != E_SUCCESS) return nullptr;
    return page;
}

// A lookup the batch cannot answer as a page's reader (a known key, a key of the wrong size, a page that
// does not read, verify or parse) is asked alone, which answers, logs and heals exactly as it would.
void EncodingTableImpl::GetEncodedOfMany(EncodingTable::EncodedOf* lookups, size_t count) {
    // The second step works on the encoded keys and codes that the first one leaves in lookups, so
    // the order is fixed.
    FindEKeysOfMany(lookups, count);
    FindSizesOfMany(lookups, count);
}

void EncodingTableImpl::FindEKeyAlone(EncodingTable::EncodedOf& lookup) {
    uint32_t n = 0;
    lookup.code = GetEKeys(lookup.cKey, nullptr, &lookup.eKey, 1, &n);
    // Success without an encoded key would send an unset eKey into the second step, so it is
    // turned into not found.
    if (lookup.code == E_SUCCESS && n == 0) lookup.code = E_NOT_FOUND;
}

void EncodingTableImpl::FindSizeAlone(EncodingTable::EncodedOf& lookup) {
    lookup.encodedSize = 0;
    const ResultCode code = GetESpec(lookup.eKey, nullptr, 0, nullptr, &lookup.encodedSize);
    // With no room for the text, a page entry that is found ends in E_INSUFFICIENT_CAPACITY, and a
    // known entry without text in E_NOT_AVAILABLE. In both cases the size has been written, so
    // they count as success here.
    lookup.code = code == E_INSUFFICIENT_CAPACITY || code == E_NOT_AVAILABLE ? E_SUCCESS : code;
}

void EncodingTableImpl::FindEKeysOfMany(EncodingTable::EncodedOf* lookups, size_t count) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < count; ++i) {
        const Key& key = lookups[i].cKey;
        // The index is usable only with a content key and with keys of the table's width, and
        // known keys are not looked up in pages. These lookups are settled here, on the calling
        // thread.
        if (m_cKey.size == 0 || key.size != m_cKeySize || FindKnownByCKey(key) != nullptr)
            FindEKeyAlone(lookups[i]);
        else
            order.push_back(i);
    }
    // Must return a reference: the KeyRef objects made from the result point at the key's bytes,
    // which have to stay in lookups.
    const auto cKeyOf = [lookups](uint32_t i) -> const Key& { return lookups[i].cKey; };
    SortByKey(order, cKeyOf);
    // One byte per lookup, because threads mark different lookups at the same time. The packed
    // bits of a vector<bool> would make neighbours share a byte and race.
    std::vector<uint8_t> answered(count, 0);
    ForEachPageGroup(m_cKeyIndex, order, cKeyOf, [&](int64_t pageNumber, size_t first, size_t end) {
        const std::unique_ptr<uint8_t[]> page =
            ReadPageOnce(m_cKeyIndex, m_cKeyPagesChecked, m_cKeyPagesOffset, m_cKeyPageSize, pageNumber,
                         "failed to load the C/E page, span=%s: %s",
                         "failed to load the C/E page, span=%s, read=%d, expected=%d: %s");
        bool whole = page != nullptr;
        const uint8_t* p = page.get();
        const uint8_t* pageEnd = whole ? p + m_cKeyPageSize : p;
        while (whole && p < pageEnd && *p != 0) {
            const uint64_t entrySize = 1 + 5 + m_cKeySize + uint64_t{*p} * m_eKeySize;
            if (entrySize > static_cast<uint64_t>(pageEnd - p)) {
                // Answers taken from the entries before this one stand, as a single lookup would
                // have stopped at them too; the rest of the group is asked alone.
                whole = false;
                break;
            }
            AnswerMatches(order, first, end, KeyRef(p + 6, m_cKeySize), cKeyOf, answered, [&](uint32_t i) {
                // Takes the first encoded key of the entry, the one GetEKey would return. The
                // count byte is not zero here, so there is one.
                lookups[i].eKey = Key(p + 6 + m_cKeySize, m_eKeySize);
                lookups[i].code = E_SUCCESS;
            });
            p += entrySize;
        }
        SettleGroup(
            order, first, end, pageNumber < 0 || whole, answered,
            [&](uint32_t i) { lookups[i].code = E_NOT_FOUND; },
            [&](uint32_t i) { FindEKeyAlone(lookups[i]); });
    });
}

void EncodingTableImpl::FindSizesOfMany(EncodingTable::EncodedOf* lookups, size_t count) {
    std::vector<uint32_t> order;
    // Loaded before any thread starts. If it fails, every lookup goes through FindSizeAlone, which
    // tries the load again and reports its own code.
    const bool eKeysReady = m_cKey.size != 0 && m_eKeySize != 0 && LoadEKeyTables() == E_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        // The first step found no encoded key for this lookup; its code is kept as the final
        // answer.
        if (lookups[i].code != E_SUCCESS) continue;
        const Key& key = lookups[i].eKey;
        if (!eKeysReady || key.size != m_eKeySize || FindKnownByEKey(key) != nullptr)
            FindSizeAlone(lookups[i]);
        else
            order.push_back(i);
    }
    const auto eKeyOf = [lookups](uint32_t i) -> const Key& { return lookups[i].eKey; };
    SortByKey(order, eKeyOf);
    std::vector<uint8_t> answered(count, 0);
    ForEachPageGroup(m_eKeyIndex, order, eKeyOf, [&](int64_t pageNumber, size_t first, size_t end) {
        const std::unique_ptr<uint8_t[]> page =
            ReadPageOnce(m_eKeyIndex, m_eKeyPagesChecked, m_eKeyPagesOffset, m_eKeyPageSize, pageNumber,
                         "failed to load the E-Key/E-Spec page, span=%s: %s",
                         "failed to load the E-Key/E-Spec page, span=%s, read=%d, expected=%d: %s");
        bool whole = page != nullptr;
        const uint32_t entrySize = m_eKeySize + 9;
        for (uint32_t at = 0; whole && at + entrySize <= m_eKeyPageSize; at += entrySize) {
            const uint8_t* p = page.get() + at;
            const uint32_t number = static_cast<uint32_t>(ReadBigEndian(p + m_eKeySize, 4));
            // The marker is the regular end of a page, so whole stays true and keys not met so far
            // are absent.
            if (number == kNoESpec) break;
            if (number >= m_eSpecCount) {
                whole = false;
                break;
            }
            // Only the size is written, since the code is still E_SUCCESS from the first step.
            AnswerMatches(order, first, end, KeyRef(p, m_eKeySize), eKeyOf, answered,
                          [&](uint32_t i) { lookups[i].encodedSize = ReadBigEndian(p + m_eKeySize + 4, 5); });
        }
        SettleGroup(
            order, first, end, pageNumber < 0 || whole, answered,
            [&](uint32_t i) {
                // Clears a size the caller may have left in the lookup, so that a key without an
                // entry does not come back with a stale number.
                lookups[i].encodedSize = 0;
                lookups[i].code = E_NOT_FOUND;
            },
            [&](uint32_t i) { FindSizeAlone(lookups[i]); });
    });
}

// ---- the handle

ResultCode EncodingTable::GetEKeys(const Key& cKey, uint64_t* contentSize, Key* eKeys, uint32_t maxEKeys,
                                   uint32_t* eKeyCount) {
    return m_impl->GetEKeys(cKey, contentSize, eKeys, maxEKeys, eKeyCount);
}

ResultCode EncodingTable::GetESpec(const Key& eKey, char* eSpec, uint32_t capacity, uint32_t* eSpecLength,
                                   uint64_t* encodedSize) {
    return m_impl->GetESpec(eKey, eSpec, capacity, eSpecLength, encodedSize);
}

void EncodingTable::GetEncodedOfMany(EncodedOf* lookups, size_t count) {
    m_impl->GetEncodedOfMany(lookups, count);
}

ResultCode EncodingTable::GetEKey(const Key& cKey, Key* eKey) {
    uint32_t count = 0;
    // Room for one key returns the first encoded key even when the entry lists several; the count
    // is dropped.
    return m_impl->GetEKeys(cKey, nullptr, eKey, 1, &count);
}

ResultCode EncodingTable::GetEncodedSize(const Key& eKey, uint64_t* size) {
    *size = 0;
    // Asks with no room for the text, so a found entry comes back as E_INSUFFICIENT_CAPACITY with
    // its size set. That code and a known entry's missing text are turned into success below.
    const ResultCode code = m_impl->GetESpec(eKey, nullptr, 0, nullptr, size);
    if (code == E_INSUFFICIENT_CAPACITY || code == E_NOT_AVAILABLE) return E_SUCCESS;
    return code;
}

}  // namespace cavo
