// The byte store behind a table or file that the library reads or writes piecewise: a query asks for a span
// of one object's bytes to be copied into or out of a caller's buffer, or for the object's total size.
// Handlers are reference counted (atomically); whether one may take overlapping queries is up to it.
#pragma once

#include <atomic>
#include <cstdint>

#include "cavo/key.h"

namespace cavo {

class PageHolder;

struct QueryParams {
    static constexpr uint32_t FLAG_MAX_SIZE = 1;  // maxSize bounds the object's size
    static constexpr uint32_t FLAG_WRITE = 2;     // write buffer into the span
    static constexpr uint32_t FLAG_READ = 4;      // read the span into buffer
    static constexpr uint32_t FLAG_SIZE = 8;      // report the object's total size

    uint32_t flags = 0;
    Key key;
    Span span{0, 0};  // {0, Span::TO_END} is the whole object
    uint64_t maxSize = 0;
    void* buffer = nullptr;
    uint32_t options = 0;
    PageHolder* pageHolder = nullptr;
};

// Written whole by every Execute.
struct QueryResult {
    int32_t code = E_SUCCESS;  // a ResultCode
    uint64_t numRead = 0;      // bytes read, or written for a write
    uint64_t totalSize = 0;    // when the query reported it, else 0
    uint32_t reserved1 = 0;
    uint8_t reserved2 = 0;
};

class IRefCounted {
public:
    virtual ~IRefCounted() = default;
    virtual void AddRef() = 0;
    virtual void Release() = 0;
};

class RefCounted {
protected:
    std::atomic<uint32_t> m_refCount{0};
};

// A creator that keeps a handler on the heap calls AddRef once after construction and Release when done;
// a handler on the stack need not use the count.
class IQueryHandler : public IRefCounted, public RefCounted {
public:
    void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void Release() override {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Carries out one query; failures are reported in result->code.
    virtual void Execute(QueryResult* result, const QueryParams& params) = 0;
};

}  // namespace cavo
