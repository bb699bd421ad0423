// An array of trivially copyable elements whose first N live inside the object and that moves to a
// heap block above that; the byte buffers of the archive and Agent code and the wide path buffer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace Quillmar::Util {

template <typename T, uint32_t N>
class InlineArray_T {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

public:
    // Starts full: N elements in the inline buffer (none for N = 0).
    InlineArray_T() : m_count(N), m_data(N ? m_inline : nullptr) {}
    ~InlineArray_T() { FreeHeap(); }
    InlineArray_T(const InlineArray_T&) = delete;
    InlineArray_T& operator=(const InlineArray_T&) = delete;

    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    uint32_t Count() const { return m_count; }
    T& operator[](uint32_t i) { return m_data[i]; }
    const T& operator[](uint32_t i) const { return m_data[i]; }
    bool OnHeap() const { return m_data && m_data != m_inline; }

    // Keeps the first min(old, new) elements. Up to N elements live inline (a heap block is freed);
    // above N a heap block of exactly count elements is made, unless the count is unchanged. With
    // N = 0, a count of 0 frees the block and leaves m_data null. False, with nothing changed, when
    // the heap has no block to give.
    bool Resize(uint32_t count) {
        if (count == m_count && (count > N || m_data == InlineData())) return true;
        if (count <= N && N > 0) {
            if (OnHeap()) {
                std::memcpy(m_inline, m_data, sizeof(T) * (count < m_count ? count : m_count));
                std::free(m_data);
                m_data = InlineData();
            }
            m_count = count;
            return true;
        }
        if (count == 0) {
            FreeHeap();
            m_data = nullptr;
            m_count = 0;
            return true;
        }
        T* block = static_cast<T*>(std::malloc(sizeof(T) * size_t(count)));
        if (!block) return false;
        if (m_data) std::memcpy(block, m_data, sizeof(T) * (count < m_count ? count : m_count));
        FreeHeap();
        m_data = block;
        m_count = count;
        return true;
    }

    // The alignment layer's four-element heap block.
    bool Resize4() { return Resize(4); }

    uint32_t m_count;
    T* m_data;
    T m_inline[N ? N : 1];

private:
    T* InlineData() { return N ? m_inline : nullptr; }
    void FreeHeap() {
        if (OnHeap()) std::free(m_data);
    }
};

}  // namespace Quillmar::Util
