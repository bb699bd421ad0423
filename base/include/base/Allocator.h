// The support runtime's allocator interface and its heap-based default, through which the content
// library allocates and frees its objects with a chosen alignment.
#pragma once

#include <cstddef>

namespace qmr {

class allocator {
public:
    virtual ~allocator() = default;
    // A block of size bytes aligned to alignment (a power of two), or null.
    virtual void* allocate(size_t size, size_t alignment) = 0;
    // null block: allocate; size 0: free and null; else a new block with the old contents (null, with
    // the old block untouched, when that fails).
    virtual void* reallocate(void* block, size_t size, size_t alignment) = 0;
    // Grows a block in place to size bytes; the count it now holds, 0 when it cannot.
    virtual size_t try_expand(void* block, size_t size) = 0;
    virtual void deallocate(void* block) = 0;
    // Bytes usable from block on; 0 for null.
    virtual size_t usable_size(const void* block) = 0;
};

// Heap blocks of size + alignment + pointer-size bytes; the address handed out is aligned, has more
// than a pointer's worth of bytes before it, which hold the heap block's address, and size bytes after
// it. Alignments below a pointer's size are raised to it. Stateless, safe on any thread.
class default_allocator final : public allocator {
public:
    void* allocate(size_t size, size_t alignment) override;
    void* reallocate(void* block, size_t size, size_t alignment) override;
    size_t try_expand(void* block, size_t size) override;
    void deallocate(void* block) override;
    size_t usable_size(const void* block) override;
};

// The process-wide allocator, the default one made on first use.
allocator* get_allocator();

}  // namespace qmr
