/*
 * Provides the program's locking tools: a re-entrant lock, an event that resets itself, one-time
 * initialisation and reference counting. The lock keeps its state in one atomic word on which
 * blocked threads wait, with an owner id and depth beside it for re-entry. The event rests on a
 * mutex and a condition variable, while one-time initialisation uses two atomics and polling.
 */
#include "base/Lock.h"

#include <chrono>
#include <thread>

namespace Quillmar::Lock {

long AtomicIncrement(volatile long* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
long AtomicDecrement(volatile long* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

namespace {
// The address of a thread-local marks its thread; never 0.
thread_local char t_marker;
uint64_t SelfId() { return reinterpret_cast<uintptr_t>(&t_marker); }
}  // namespace

// m_state is 0 when free, 1 when held and 2 when held with possible waiters.
bool CriticalSection::EnterIfFree() {
    uint32_t expected = 0;
    return m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void CriticalSection::Enter() {
    const uint64_t self = SelfId();
    // Only this thread can have stored its own id, so a relaxed read suffices.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
    }
    if (!EnterIfFree()) {
        // Writing 2 makes the holder's Leave wake someone. The winner also keeps 2, as others may
        // still be asleep; at worst that costs one needless wake-up.
        while (m_state.exchange(2, std::memory_order_acquire) != 0)
            m_state.wait(2, std::memory_order_relaxed);
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

bool CriticalSection::TryEnter() {
    const uint64_t self = SelfId();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return true;
    }
    if (!EnterIfFree()) return false;
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
}

// Call it from the owning thread, once per successful Enter or TryEnter. The owner is cleared
// before the state is released, or the 0 could overwrite the next owner's id.
void CriticalSection::Leave() {
    if (--m_depth > 0) return;
    m_owner.store(0, std::memory_order_relaxed);
    if (m_state.exchange(0, std::memory_order_release) == 2) m_state.notify_one();
}

CriticalSection* TryEnterCriticalSection(CriticalSection* section) {
    return section->TryEnter() ? section : nullptr;
}

void Event::Set() {
    // Notified under the mutex: a waiter may destroy the event as soon as its wait returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    m_cond.notify_one();
}

// A successful wait consumes the signal, so several Set calls before it release one waiter. A
// timeout of 0 just polls.
bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs == kInfinite) {
        m_cond.wait(lock, [this] { return m_signalled; });
    } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; })) {
        return false;
    }
    m_signalled = false;
    return true;
}

Event* WaitForEvent(uint32_t timeoutMs, Event* event) {
    return event && event->Wait(timeoutMs) ? event : nullptr;
}

// The first caller to raise m_count runs init, and the others sleep until m_done. init must not
// use the same flag again, as it would wait for itself.
void CallOnce(OnceFlag* flag, void (*init)(void*), void* arg) {
    if (flag->m_done.load(std::memory_order_acquire)) return;
    if (flag->m_count.fetch_add(1, std::memory_order_acq_rel) == 0) {
        init(arg);
        flag->m_done.store(true, std::memory_order_release);
        return;
    }
    while (!flag->m_done.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Use only while no thread is inside CallOnce for this flag.
void ResetOnce(OnceFlag* flag) {
    flag->m_done.store(false, std::memory_order_relaxed);
    flag->m_count.store(0, std::memory_order_relaxed);
}

long RefCounted::Release() {
    // Kept in a local because the members are gone after the delete.
    const long count = AtomicDecrement(&m_refCount);
    if (count == 0) delete this;
    return count;
}

}  // namespace Quillmar::Lock
