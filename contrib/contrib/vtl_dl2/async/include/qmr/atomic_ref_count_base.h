// Intrusive reference counting for the downloader's shared objects (sinks, free lists, implementation
// objects): a base with an atomic count and the one-pointer handle that holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qmr {

// The count starts at 0; the holder that drops it back to 0 destroys the object through its virtual
// destructor. Every operation is a full-barrier atomic, so references may be taken and dropped on any thread.
template <class T>
class atomic_ref_count_base {
public:
    virtual ~atomic_ref_count_base() = default;

    void add_ref() const noexcept { m_refCount.fetch_add(1, std::memory_order_seq_cst); }

    // Returns the count before the decrement (1 means this call destroyed the object).
    int32_t release() const noexcept {
        int32_t old = m_refCount.fetch_sub(1, std::memory_order_seq_cst);
        if (old == 1) delete this;
        return old;
    }

    int32_t use_count() const noexcept { return m_refCount.load(std::memory_order_acquire); }

protected:
    atomic_ref_count_base() = default;
    // A copy is a new object with references of its own.
    atomic_ref_count_base(const atomic_ref_count_base&) noexcept {}
    atomic_ref_count_base& operator=(const atomic_ref_count_base&) noexcept { return *this; }

private:
    mutable std::atomic<int32_t> m_refCount{0};
};

// Holds one reference to a T that has add_ref() and release(); copying adds one, destruction and reset drop it.
template <class T>
class intrusive_ptr {
public:
    intrusive_ptr() noexcept = default;
    intrusive_ptr(std::nullptr_t) noexcept {}
    explicit intrusive_ptr(T* p) noexcept : m_ptr(p) {
        if (m_ptr) m_ptr->add_ref();
    }
    intrusive_ptr(const intrusive_ptr& other) noexcept : intrusive_ptr(other.m_ptr) {}
    intrusive_ptr(intrusive_ptr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    template <class U>
    intrusive_ptr(const intrusive_ptr<U>& other) noexcept : intrusive_ptr(other.get()) {}
    ~intrusive_ptr() { reset(); }

    intrusive_ptr& operator=(const intrusive_ptr& other) noexcept {
        intrusive_ptr(other).swap(*this);
        return *this;
    }
    intrusive_ptr& operator=(intrusive_ptr&& other) noexcept {
        intrusive_ptr(std::move(other)).swap(*this);
        return *this;
    }

    void reset() noexcept {
        if (T* p = std::exchange(m_ptr, nullptr)) p->release();
    }
    void reset(T* p) noexcept { intrusive_ptr(p).swap(*this); }
    void swap(intrusive_ptr& other) noexcept { std::swap(m_ptr, other.m_ptr); }
    // Gives up the reference without dropping it.
    T* detach() noexcept { return std::exchange(m_ptr, nullptr); }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) noexcept { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const intrusive_ptr& a, std::nullptr_t) noexcept { return a.m_ptr == nullptr; }

private:
    T* m_ptr = nullptr;
};

template <class T, class... Args>
intrusive_ptr<T> make_intrusive(Args&&... args) {
    return intrusive_ptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qmr
