// Where a download's bytes go: the buffer interface the URL client writes into, and the buffer that
// collects them in a string.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "base/Memory.h"

namespace Quillmar::URL {

class IDownloadBuffer {
public:
    virtual ~IDownloadBuffer() = default;
    virtual uint64_t GetSize() = 0;
    // A hint of the size to come.
    virtual void Reserve(uint64_t size) = 0;
    // False when the bytes could not be kept.
    virtual bool Append(const void* data, uint32_t size) = 0;
    virtual void Finish() = 0;
    virtual void Clear() = 0;
};

// Collects the bytes in a string; m_target starts at m_data. The size hint comes from the server, so a
// hint the heap cannot meet is dropped, and an append the heap cannot hold reports false.
template <typename StringT>
class StringBuffer_T : public IDownloadBuffer {
public:
    StringBuffer_T() : m_target(&m_data) {}
    StringBuffer_T(const StringBuffer_T&) = delete;
    StringBuffer_T& operator=(const StringBuffer_T&) = delete;

    uint64_t GetSize() override { return m_target->size(); }
    void Reserve(uint64_t size) override {
        if (size > m_target->max_size()) return;
        try {
            m_target->reserve(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    bool Append(const void* data, uint32_t size) override {
        try {
            m_target->append(static_cast<const char*>(data), size);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    }
    void Finish() override {}
    void Clear() override { m_target->clear(); }

    StringT m_data;
    StringT* m_target;
};

using DownloadString = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;
using StringBuffer = StringBuffer_T<DownloadString>;

}  // namespace Quillmar::URL
