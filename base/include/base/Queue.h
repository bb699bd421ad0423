// Thread-safe queues: ThreadSafeQueue for any producers and consumers, BlockingQueue for one consumer
// that waits for items. Every operation but TryPopUnlocked holds m_lock, which guards m_items.
#pragma once

#include <deque>
#include <functional>
#include <utility>

#include "base/Lock.h"

namespace Quillmar::Util {

template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;
    virtual ~ThreadSafeQueue() = default;

    virtual void Push(const T& item) {
        Lock::SectionGuard guard(m_lock);
        m_items.push_back(item);
    }

    // The queue must not be empty.
    virtual T& Front() {
        Lock::SectionGuard guard(m_lock);
        return m_items.front();
    }

    virtual bool Pop() {
        Lock::SectionGuard guard(m_lock);
        if (m_items.empty()) return false;
        m_items.pop_front();
        return true;
    }

    virtual bool TryPop(T& out) {
        Lock::SectionGuard guard(m_lock);
        return TryPopUnlocked(out);
    }

    // Exchanges the whole content with other, so a consumer takes every pending item at once.
    void Swap(std::deque<T>& other) {
        Lock::SectionGuard guard(m_lock);
        m_items.swap(other);
    }

    // TryPop for a caller that already holds the lock (see GetLock).
    bool TryPopUnlocked(T& out) {
        if (m_items.empty()) return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    bool Empty() {
        Lock::SectionGuard guard(m_lock);
        return m_items.empty();
    }

    Lock::CriticalSection& GetLock() { return m_lock; }

protected:
    Lock::CriticalSection m_lock;
    std::deque<T> m_items;
};

template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    // Sets the event when the queue goes from empty to one item.
    void Push(const T& item) override {
        Lock::SectionGuard guard(this->m_lock);
        this->m_items.push_back(item);
        if (this->m_items.size() == 1) m_event.Set();
    }

    // Waits for the event while the queue is empty; a wake-up may still find it empty (false), so a
    // consumer that must not stop loops.
    bool TryPop(T& out) override {
        if (this->Empty()) m_event.Wait(Lock::kInfinite);
        Lock::SectionGuard guard(this->m_lock);
        return this->TryPopUnlocked(out);
    }

    // Wakes the consumer without an item (used to stop it).
    void Wake() { m_event.Set(); }

private:
    Lock::Event m_event;
};

}  // namespace Quillmar::Util
