// What the layers of the I/O stack share in their sources: their states' allocation and requests to the
// layers below them.
#pragma once

#include <new>

#include "archive/iostack/IOStack.h"
#include "base/Memory.h"

namespace System_Grevo::LayerSupport {

template <typename T>
T* New() {
    void* block = Quillmar::Memory::AllocateEx(sizeof(T), Quillmar::Memory::FLAG_ZERO, "IOLayerState");
    return block ? new (block) T() : nullptr;
}

template <typename T>
void Delete(T*& p) {
    if (!p) return;
    p->~T();
    Quillmar::Memory::Free(p);
    p = nullptr;
}

// A request of any operation to the layers below self (a level of the layer described by layer).
inline bool Below(const IOLayer* self, const IOLayer& layer, IOStackFile* file, uint32_t op,
                  void* buffer = nullptr, uint64_t offset = 0, uint32_t* size = nullptr) {
    IORequest request{};
    request.operation = op;
    request.file = file;
    request.buffer = buffer;
    request.offset = offset;
    request.size = size ? *size : 0;
    const bool ok = PassDownFrom(self, layer, &request);
    if (size) *size = request.size;
    if (op == IOOP_GET_SIZE && ok && buffer) *static_cast<uint64_t*>(buffer) = request.offset;
    return ok;
}

// After a layer's own set-up failed, the layers below that opened are closed again.
inline bool FailOpen(const IOLayer* self, const IOLayer& layer, IOStackFile* file) {
    Below(self, layer, file, IOOP_CLOSE);
    return false;
}

inline bool ReadBelow(const IOLayer* self, const IOLayer& layer, IOStackFile* file, void* buffer,
                      uint64_t offset, uint32_t* size) {
    return Below(self, layer, file, IOOP_READ, buffer, offset, size);
}

inline bool WriteBelow(const IOLayer* self, const IOLayer& layer, IOStackFile* file, const void* data,
                       uint64_t offset, uint32_t size) {
    uint32_t n = size;
    return Below(self, layer, file, IOOP_WRITE, const_cast<void*>(data), offset, &n);
}

}  // namespace System_Grevo::LayerSupport
