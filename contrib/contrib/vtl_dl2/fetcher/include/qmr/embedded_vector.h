// A vector of trivially copyable elements whose first N elements live inside the object, so that the
// fetcher's connection buffers and the scheduler's short host lists need no heap in the usual case.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "vtl/assertion.h"

namespace qmr {

template <class T, size_t N>
class embedded_vector {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

public:
    embedded_vector() noexcept = default;
    embedded_vector(const embedded_vector&) = delete;
    embedded_vector& operator=(const embedded_vector&) = delete;
    ~embedded_vector() {
        if (m_begin != Inline()) ::operator delete(m_begin);
    }

    T* begin() noexcept { return m_begin; }
    T* end() noexcept { return m_end; }
    const T* begin() const noexcept { return m_begin; }
    const T* end() const noexcept { return m_end; }
    T* data() noexcept { return m_begin; }
    const T* data() const noexcept { return m_begin; }
    size_t size() const noexcept { return static_cast<size_t>(m_end - m_begin); }
    size_t capacity() const noexcept { return static_cast<size_t>(m_capacity - m_begin); }
    bool empty() const noexcept { return m_end == m_begin; }
    T& operator[](size_t i) noexcept { return m_begin[i]; }
    const T& operator[](size_t i) const noexcept { return m_begin[i]; }

    // Shrinking keeps the storage; growing leaves the new elements uninitialised.
    void resize(size_t n) {
        if (n > capacity()) grow(n);
        m_end = m_begin + n;
    }
    void push_back(const T& value) {
        if (m_end == m_capacity) grow(size() + 1);
        *m_end++ = value;
    }
    void clear() noexcept { m_end = m_begin; }

    T* erase(T* first, T* last) {
        if (!VTL_CHECK(first >= m_begin && first <= last && last <= m_end)) {
            return m_end;
        }
        std::memmove(first, last, static_cast<size_t>(m_end - last) * sizeof(T));
        m_end -= last - first;
        return first;
    }

    // At least half the capacity again, or n when that is more.
    void grow(size_t n) {
        size_t cap = capacity();
        size_t next = cap + (cap + 1) / 2;
        if (next < n) next = n;
        T* storage = static_cast<T*>(::operator new(next * sizeof(T)));
        size_t count = size();
        if (count) std::memcpy(storage, m_begin, count * sizeof(T));
        if (m_begin != Inline()) ::operator delete(m_begin);
        m_begin = storage;
        m_end = storage + count;
        m_capacity = storage + next;
    }

private:
    T* Inline() noexcept { return reinterpret_cast<T*>(m_inline); }

    T* m_begin = Inline();
    T* m_end = Inline();
    T* m_capacity = Inline() + N;
    alignas(T) unsigned char m_inline[N * sizeof(T)];
};

}  // namespace qmr
