// vtl::ActionFreeList: a tiny cache of N equally sized blocks from which the most frequently posted actions
// take their storage, so that after warm-up building and releasing them does not touch the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action.h"

namespace vtl {

// Serves one block size, fixed by its first request. blocks[0, numUsed) are handed out; blocks from numUsed
// on are free and kept for reuse, or null. Any other size, and any request while N blocks are out, goes to
// the heap. All fields are guarded by m_mutex: blocks are taken on the posting thread and returned on the
// running one.
template <uint32_t N>
class ActionFreeList : public qmr::atomic_ref_count_base<ActionFreeList<N>> {
    static_assert(N > 0, "a free list needs at least one block");

public:
    ActionFreeList() = default;
    ActionFreeList(const ActionFreeList&) = delete;
    ActionFreeList& operator=(const ActionFreeList&) = delete;

    ~ActionFreeList() override {
        for (void*& block : m_blocks) Action::FreeImpl(std::exchange(block, nullptr));
    }

    void* Allocate(std::size_t size) {
        {
            std::lock_guard lock(m_mutex);
            if ((m_blockSize == 0 || m_blockSize == size) && size <= UINT32_MAX && m_numUsed < N) {
                m_blockSize = static_cast<uint32_t>(size);
                void*& block = m_blocks[m_numUsed];
                if (!block) block = Action::AllocateImpl(size);
                ++m_numUsed;
                return block;
            }
        }
        return Action::AllocateImpl(size);
    }

    void Free(void* block) noexcept {
        if (!block) return;
        {
            std::lock_guard lock(m_mutex);
            for (uint32_t i = 0; i < m_numUsed; ++i) {
                if (m_blocks[i] != block) continue;
                // Keep the handed-out blocks in front; the freed one becomes the first free slot.
                std::swap(m_blocks[i], m_blocks[m_numUsed - 1]);
                --m_numUsed;
                return;
            }
        }
        Action::FreeImpl(block);
    }

    // For tests and statistics.
    uint32_t BlockSize() const {
        std::lock_guard lock(m_mutex);
        return m_blockSize;
    }
    uint32_t NumUsed() const {
        std::lock_guard lock(m_mutex);
        return m_numUsed;
    }

private:
    mutable std::mutex m_mutex;
    uint32_t m_blockSize = 0;
    uint32_t m_numUsed = 0;
    void* m_blocks[N] = {};
};

// The allocator of actions built from a free list. It holds a reference to the list, so the list lives until
// the last action drawn from it has returned its storage, even after the list's owner has dropped it.
template <uint32_t N>
class ActionFreeListAllocator {
public:
    explicit ActionFreeListAllocator(qmr::intrusive_ptr<ActionFreeList<N>> freeList) noexcept
        : m_freeList(std::move(freeList)) {}

    void* allocate(std::size_t size) {
        if (!VTL_CHECK(m_freeList != nullptr)) {
            throw std::bad_alloc();
        }
        return m_freeList->Allocate(size);
    }

    // Returns the block and drops this allocator's reference; the allocator is empty afterwards.
    void deallocate(void* block, std::size_t) noexcept {
        qmr::intrusive_ptr<ActionFreeList<N>> freeList = std::move(m_freeList);
        // Nothing safe to return the block to; leaking it beats freeing it into the wrong heap.
        if (!VTL_CHECK(freeList != nullptr)) {
            return;
        }
        freeList->Free(block);
    }

private:
    qmr::intrusive_ptr<ActionFreeList<N>> m_freeList;
};

// Builds an action whose storage comes from freeList.
template <uint32_t N, class F>
Action MakeAction(const qmr::intrusive_ptr<ActionFreeList<N>>& freeList, F&& fn) {
    return Action(std::allocator_arg, ActionFreeListAllocator<N>(freeList), std::forward<F>(fn));
}

}  // namespace vtl
