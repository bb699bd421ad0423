// Intrusive reference counting for the downloader's shared objects (sinks, free lists, implementation
// objects): the base with an atomic count and the one-pointer handle that holds it.
#pragma once

#include <cstddef>
#include <utility>

#include "vtl/util.h"

namespace qmr {

// The base of the library's reference-counted objects: the count right after the virtual table, starting at
// 0; release() returns the count before the decrement and destroys the object when it was the last reference.
template <class T>
using atomic_ref_count_base = vtl::RefCountBase<T>;

// Holds one reference to a T that has add_ref() and release(); copying adds one, destruction and reset drop
// it.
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

    friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) noexcept {
        return a.m_ptr == b.m_ptr;
    }
    friend bool operator==(const intrusive_ptr& a, std::nullptr_t) noexcept { return a.m_ptr == nullptr; }

private:
    T* m_ptr = nullptr;
};

template <class T, class... Args>
intrusive_ptr<T> make_intrusive(Args&&... args) {
    return intrusive_ptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qmr
