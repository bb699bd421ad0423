/*
 * Gives byte-range reads and sequential writes on top of a storage that answers queries by key.
 * Reader and writer each hold a counted reference on the storage for their whole life and pass one
 * page holder of their own with every query. A writer needs Begin first, then Write calls, then a
 * final Flush when it is buffered, because its destructor only drops the reference and writes no
 * leftover bytes.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "cavo/bspatch.h"
#include "cavo/pageholder.h"

namespace cavo {

BsPatchReader::BsPatchReader(IQueryHandler* storage, const Key& key, uint32_t options)
    : m_storage(storage), m_key(key), m_options(options | PAGE_OPTION), m_pageHolder(new PageHolder()) {
    if (m_storage != nullptr) m_storage->AddRef();
}

BsPatchReader::~BsPatchReader() {
    if (m_storage != nullptr) m_storage->Release();
}

void BsPatchReader::Read(QueryResult* out, void* buffer, uint64_t offset, uint64_t size, uint32_t flags) {
    *out = QueryResult();
    if (m_storage == nullptr) {
        out->code = E_INVALID_ARGUMENT;
        return;
    }
    QueryParams params;
    params.flags = flags;
    params.key = m_key;
    params.span = Span{offset, size};
    params.buffer = buffer;
    params.options = m_options;
    params.pageHolder = m_pageHolder.get();
    m_storage->Execute(out, params);
}

BsPatchWriter::BsPatchWriter(IQueryHandler* storage, const Key& key)
    : m_storage(storage), m_key(key), m_pageHolder(new PageHolder()) {
    if (m_storage != nullptr) m_storage->AddRef();
}

BsPatchWriter::~BsPatchWriter() {
    if (m_storage != nullptr) m_storage->Release();
}

ResultCode BsPatchWriter::Begin(uint64_t size, uint64_t bufferSize) {
    // With bufferSize 0 on a new writer there is no buffer, and Write hands its data straight to
    // the storage.
    if (bufferSize != 0) {
        m_buffer.reset(new (std::nothrow) uint8_t[bufferSize]);
        if (!m_buffer) return E_INSUFFICIENT_CAPACITY;
        m_bufferCapacity = bufferSize;
    }
    m_size = size;
    // m_position is the offset of the next byte and m_bufferStart that of the buffer's first byte,
    // so their difference is the number of bytes waiting.
    m_position = m_bufferStart = 0;
    if (m_storage == nullptr) return E_SUCCESS;
    QueryParams params;
    params.flags = QueryParams::FLAG_MAX_SIZE;
    params.key = m_key;
    params.maxSize = size;
    params.pageHolder = m_pageHolder.get();
    QueryResult result;
    m_storage->Execute(&result, params);
    return static_cast<ResultCode>(result.code);
}

ResultCode BsPatchWriter::WriteAt(const uint8_t* data, uint64_t offset, uint64_t length) {
    // Without a storage the write counts as done, so Write still advances m_position and can
    // measure the output.
    if (m_storage == nullptr) return E_SUCCESS;
    QueryParams params;
    params.flags = QueryParams::FLAG_WRITE;
    params.key = m_key;
    params.span = Span{offset, length};
    // QueryParams has one mutable buffer pointer for reads and writes, hence the cast.
    params.buffer = const_cast<uint8_t*>(data);
    params.pageHolder = m_pageHolder.get();
    QueryResult result;
    m_storage->Execute(&result, params);
    // The writer is synchronous: a storage that answers "pending" has not written the bytes.
    if (result.code == E_ASYNC) return E_FAILURE;
    return static_cast<ResultCode>(result.code);
}

ResultCode BsPatchWriter::Write(const uint8_t* data, uint64_t length) {
    if (!m_buffer) {
        const ResultCode code = WriteAt(data, m_position, length);
        if (code == E_SUCCESS) m_position += length;
        return code;
    }
    // With a capacity of 8, 5 bytes waiting and 10 to write, the first pass copies 3 and flushes,
    // and the second copies 7 that stay in the buffer.
    while (length > 0) {
        const uint64_t filled = m_position - m_bufferStart;
        const uint64_t n = std::min(length, m_bufferCapacity - filled);
        std::memcpy(m_buffer.get() + filled, data, n);
        m_position += n;
        data += n;
        length -= n;
        if (m_position - m_bufferStart == m_bufferCapacity) {
            const ResultCode code = Flush();
            if (code != E_SUCCESS) return code;
        }
    }
    return E_SUCCESS;
}

ResultCode BsPatchWriter::Flush() {
    if (!m_buffer || m_position == m_bufferStart) return E_SUCCESS;
    const ResultCode code = WriteAt(m_buffer.get(), m_bufferStart, m_position - m_bufferStart);
    // The start moves only after success, so a failed flush keeps the same bytes and range for
    // another try.
    if (code == E_SUCCESS) m_bufferStart = m_position;
    return code;
}

}  // namespace cavo
