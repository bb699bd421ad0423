// The default aligned allocator over malloc.
#include "base/Allocator.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qmr {

namespace {

// The heap pointer sits in the bytes just before the block, where allocate put it, so only blocks
// from this allocator may come here.
void* HeapOf(const void* block) {
    void* heap;
    std::memcpy(&heap, static_cast<const char*>(block) - sizeof(void*), sizeof(void*));
    return heap;
}

}  // namespace

void* default_allocator::allocate(size_t size, size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (alignment & (alignment - 1)) return nullptr;
    if (size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
    void* heap = std::malloc(size + alignment + sizeof(void*));
    if (!heap) return nullptr;
    // Rounding down after adding the pointer size and a whole alignment leaves room for the stored
    // pointer in front: heap 0x1010 with alignment 32 gives 0x1038, rounded to 0x1020, and the
    // pointer goes at 0x1018.
    uintptr_t at =
        (reinterpret_cast<uintptr_t>(heap) + sizeof(void*) + alignment) & ~(uintptr_t(alignment) - 1);
    void* block = reinterpret_cast<void*>(at);
    std::memcpy(static_cast<char*>(block) - sizeof(void*), &heap, sizeof(void*));
    return block;
}

void* default_allocator::reallocate(void* block, size_t size, size_t alignment) {
    if (!block) return allocate(size, alignment);
    if (size == 0) {
        deallocate(block);
        return nullptr;
    }
    // The old block is freed only after the copy, so a failed allocation returns null and leaves
    // it intact.
    void* fresh = allocate(size, alignment);
    if (!fresh) return nullptr;
    size_t keep = usable_size(block);
    std::memcpy(fresh, block, keep < size ? keep : size);
    deallocate(block);
    return fresh;
}

size_t default_allocator::try_expand(void*, size_t) { return 0; }

void default_allocator::deallocate(void* block) {
    if (block) std::free(HeapOf(block));
}

size_t default_allocator::usable_size(const void* block) {
    if (!block) return 0;
    void* heap = HeapOf(block);
    // The bytes skipped for alignment and the stored pointer don't belong to the caller.
    return malloc_usable_size(heap) - (static_cast<const char*>(block) - static_cast<char*>(heap));
}

allocator* get_allocator() {
    static default_allocator instance;
    static allocator* current = &instance;
    return current;
}

}  // namespace qmr
