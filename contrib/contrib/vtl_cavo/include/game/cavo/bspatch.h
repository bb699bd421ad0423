// Binary patches in the zlib-block form ("ZBSDIFF1": control triplets, diff block and extra block as zlib
// streams) applied while streaming: the base is read through a window and a small page cache, the blocks are
// inflated in pieces and the new file is written through a buffered writer, all over query handlers.
// One application runs on one thread; readers and writers are not shared.
#pragma once

#include <cstdint>
#include <memory>

#include "cavo/key.h"
#include "cavo/queryhandler.h"

namespace cavo {

class PageHolder;

struct BsPatchInfo {
    uint64_t newSize = 0;
    Span control{0, 0};
    Span diff{0, 0};
    Span extra{0, 0};
};

// Reads one stored object; holds a reference on the storage.
class BsPatchReader {
public:
    static constexpr uint32_t PAGE_OPTION = 0x80;

    BsPatchReader(IQueryHandler* storage, const Key& key, uint32_t options);
    ~BsPatchReader();
    BsPatchReader(const BsPatchReader&) = delete;
    BsPatchReader& operator=(const BsPatchReader&) = delete;

    void Read(QueryResult* out, void* buffer, uint64_t offset, uint64_t size, uint32_t flags);

private:
    IQueryHandler* m_storage;
    Key m_key;
    uint32_t m_options;
    std::unique_ptr<PageHolder> m_pageHolder;
};

// Writes one stored object, gathering bytes into one query per full buffer; holds a reference on the storage.
class BsPatchWriter {
public:
    BsPatchWriter(IQueryHandler* storage, const Key& key);
    ~BsPatchWriter();
    BsPatchWriter(const BsPatchWriter&) = delete;
    BsPatchWriter& operator=(const BsPatchWriter&) = delete;

    // Announces the object's size to the storage; a non-zero bufferSize buffers the writes.
    ResultCode Begin(uint64_t size, uint64_t bufferSize);
    ResultCode Write(const uint8_t* data, uint64_t length);
    ResultCode Flush();

private:
    ResultCode WriteAt(const uint8_t* data, uint64_t offset, uint64_t length);

    IQueryHandler* m_storage;
    Key m_key;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
    uint64_t m_bufferCapacity = 0;
    uint64_t m_bufferStart = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    std::unique_ptr<PageHolder> m_pageHolder;
};

// bsdiff's sign-magnitude integer: the low 63 bits little-endian, bit 7 of the last byte the sign.
int64_t ReadOffset(const uint8_t bytes[8]);
// The header of a patch, checked against the patch's size.
QueryResult ReadPatchInfo(BsPatchReader& patch, BsPatchInfo* out);
// Rebuilds the new file from base and patch into output; out->code is E_SUCCESS or the first failure.
void BsPatch(QueryResult* out, BsPatchReader& base, BsPatchReader& patch, BsPatchWriter& output,
             uint64_t chunkSize, uint64_t baseWindowSize);

}  // namespace cavo
