// The key service through which enciphered frames ask for their keys, and the key ring that serves them
// from a key-ring text handed to the update at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cavo/key.h"

namespace cavo {

class IKeyService {
public:
    virtual ~IKeyService() = default;
    // Copies up to bufferSize bytes of the key named keyId into buffer (when not null) and answers the key's
    // full length; 0 for an unknown key. context comes unchanged from the decoder.
    virtual size_t GetKey(const uint8_t* keyId, size_t keyIdSize, uint8_t* buffer, size_t bufferSize,
                          void* context) = 0;
    // A further query that no key service of this library answers.
    virtual ResultCode Query(uint32_t type, const void* in, void* out, void* context);
};

// Zeros that the compiler may not drop.
void SecureWipe(void* data, size_t size);

// Allocator whose storage is overwritten with zeros before it goes back to the heap, so that no key byte
// stays behind in freed memory, also when a vector grows.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: rebinding
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

// Key identifiers (4 to 16 bytes) and values (1 to 16 bytes), in the order added; linear lookups.
// Filled once by its owner's thread before any decoder reads it; no lock. Entries are wiped when freed.
class KeyRing : public IKeyService {
public:
    KeyRing() = default;
    ~KeyRing() override;
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    // Adds the entries of a key-ring text; E_DATA_ERROR at the first bad line (earlier entries stay).
    ResultCode Parse(const char* buffer, size_t size);
    bool Add(const Key& keyId, const Key& keyValue);
    size_t GetKey(const uint8_t* keyId, size_t keyIdSize, uint8_t* buffer, size_t bufferSize,
                  void* context) override;
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        Key id;
        Key value;
    };
    std::vector<Entry, WipingAllocator<Entry>> m_entries;
};

}  // namespace cavo
