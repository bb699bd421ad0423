// Per-class object pools: N objects in static storage, growing by heap blocks of N when all are in use and
// giving a block back as soon as none of its objects is in use. A pooled class declares CAVO_FREELIST(T, N)
// in its body, so that new and delete of T go through the process-wide pool GlobalFreeList<T, N>().
// Every operation of a free list runs under its own mutex; any thread may allocate and free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "cavo/contract.h"

namespace cavo {

// What a free list holds right now; for tests and diagnostics.
struct FreeListCounters {
    size_t heapBlocks = 0;    // heap blocks of N elements
    size_t freeElements = 0;  // elements on the free chain (static and heap)
    size_t freeStatic = 0;    // static elements on the free chain
};

template <class T, size_t N>
class FreeList {
    static_assert(N > 0, "a free list holds at least one element");

public:
    FreeList() {
        for (size_t i = 0; i < N; ++i) {
            m_static[i].m_block = nullptr;
            m_static[i].SetLink(i + 1 < N ? &m_static[i + 1] : nullptr);
        }
        m_head = &m_static[0];
    }
    // Destroys the mutex only: objects still alive at exit keep their storage, and heap blocks go with the
    // process.
    ~FreeList() = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    // Storage for one T; throws std::bad_alloc when a new heap block cannot be had.
    void* Allocate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_head == nullptr) Grow();
        Element* element = m_head;
        m_head = element->Link();
        if (element->m_block != nullptr) ++element->m_block->m_use;
        return element->m_storage;
    }

    // Gives back storage taken from this list; null is ignored.
    void Free(void* storage) {
        if (storage == nullptr) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        Element* element = reinterpret_cast<Element*>(storage);
        Block* block = element->m_block;
        if (block != nullptr) {
            if (!CAVO_CHECK(block->m_use > 0)) return;
            if (--block->m_use == 0) {
                ReleaseBlock(block);
                return;
            }
        }
        element->SetLink(m_head);
        m_head = element;
    }

    FreeListCounters Counters() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        FreeListCounters counters;
        for (Block* block = m_blocks; block != nullptr; block = block->next) ++counters.heapBlocks;
        for (Element* element = m_head; element != nullptr; element = element->Link()) {
            ++counters.freeElements;
            if (element->m_block == nullptr) ++counters.freeStatic;
        }
        return counters;
    }

    // True when storage is one of the N static elements.
    bool IsStatic(const void* storage) const {
        auto* element = reinterpret_cast<const Element*>(storage);
        return element >= &m_static[0] && element < &m_static[N];
    }

private:
    struct Block;
    struct Element {
        // The link of a free element lives in the first word of its storage.
        alignas(alignof(T) > alignof(void*)
                    ? alignof(T)
                    : alignof(void*)) unsigned char m_storage[sizeof(T) > sizeof(void*) ? sizeof(T)
                                                                                        : sizeof(void*)];
        Block* m_block;

        Element* Link() const {
            Element* link;
            __builtin_memcpy(&link, m_storage, sizeof(link));
            return link;
        }
        void SetLink(Element* link) { __builtin_memcpy(m_storage, &link, sizeof(link)); }
    };
    struct Block {
        Element elements[N];
        Block* next;
        uint32_t m_use;
    };

    void Grow() {
        Block* block = new Block;
        for (size_t i = 0; i < N; ++i) {
            block->elements[i].m_block = block;
            block->elements[i].SetLink(i + 1 < N ? &block->elements[i + 1] : m_head);
        }
        block->m_use = 0;
        block->next = m_blocks;
        m_blocks = block;
        m_head = &block->elements[0];
    }

    void ReleaseBlock(Block* block) {
        Block** link = &m_blocks;
        while (*link != nullptr && *link != block) link = &(*link)->next;
        if (!CAVO_CHECK(*link == block)) return;
        *link = block->next;
        Element* previous = nullptr;
        for (Element* element = m_head; element != nullptr;) {
            Element* next = element->Link();
            if (element->m_block == block) {
                if (previous != nullptr)
                    previous->SetLink(next);
                else
                    m_head = next;
            } else {
                previous = element;
            }
            element = next;
        }
        delete block;
    }

    Element* m_head = nullptr;
    Element m_static[N];
    Block* m_blocks = nullptr;
    mutable std::mutex m_mutex;
};

// The process-wide pool of T, built on first use (so in a defined order, whatever the link order).
template <class T, size_t N>
FreeList<T, N>& GlobalFreeList() {
    static FreeList<T, N> list;
    return list;
}

}  // namespace cavo

// Class-level new and delete through the class's pool. A derived class of another size falls back to the
// global heap, told apart by the size the virtual destructor passes to delete.
#define CAVO_FREELIST(T, N)                                                                          \
public:                                                                                              \
    static void* operator new(std::size_t size) {                                                    \
        return size == sizeof(T) ? ::cavo::GlobalFreeList<T, N>().Allocate() : ::operator new(size); \
    }                                                                                                \
    static void operator delete(void* storage, std::size_t size) noexcept {                          \
        if (size == sizeof(T))                                                                       \
            ::cavo::GlobalFreeList<T, N>().Free(storage);                                            \
        else                                                                                         \
            ::operator delete(storage);                                                              \
    }                                                                                                \
    static ::cavo::FreeList<T, N>& Pool() { return ::cavo::GlobalFreeList<T, N>(); }
