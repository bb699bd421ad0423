// The memory allocator chain: every request passes from the head layer down (lock, fill, size header,
// heap), each layer doing its part. Blocks from the chain go back to the chain, never to free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace Quillmar::Memory {

// Operation codes; each names the position of its handler in a layer record.
enum : uint32_t {
    OP_ALLOCATE = 8,
    OP_GET_SIZE = 12,
    OP_FREE = 16,
    OP_REALLOCATE = 20,
    OP_SHUTDOWN = 24,
};

// Request flags.
enum : uint32_t {
    FLAG_ZERO = 1,     // zero new memory
    FLAG_ARCHIVE = 2,  // passed by the archive code; no effect here
    FLAG_FILL = 4,     // 0xDD into new memory, 0xBB over freed memory
};

constexpr uint64_t kUnknownSize = ~uint64_t{0};

// Filled in by the caller, updated by the layers.
struct Request {
    uint32_t m_op = 0;
    uint64_t m_size = 0;    // allocate/reallocate: requested bytes; get size: the answer
    void* m_ptr = nullptr;  // allocate/reallocate: result; free/get size/reallocate: the block
    uint32_t m_flags = 0;
    const char* m_file = "";
    uint32_t m_line = 0;
    const char* m_tag = "";
    int64_t m_oldSize = -1;    // reallocate: the block's previous size, -1 when unknown
    void* m_oldPtr = nullptr;  // reallocate: the block before the move, as the caller knew it
};

struct Layer;
using Handler = bool (*)(Layer* layer, Request* request);

constexpr int kHandlerCount = 5;

// One layer record; a null handler means the layer takes no part in that operation.
struct Layer {
    const void* m_id = nullptr;  // the layer's template
    Layer* m_next = nullptr;     // the layer below; null at the bottom
    Handler m_handlers[kHandlerCount] = {};

    Handler& HandlerFor(uint32_t op) { return m_handlers[(op - OP_ALLOCATE) / 4]; }
    Handler HandlerFor(uint32_t op) const { return m_handlers[(op - OP_ALLOCATE) / 4]; }
};

// True when op is one of the five operation codes.
bool IsValidOp(uint32_t op);

// The chain head (the bootstrap record before the first request, null after shutdown).
// Direct callers hand their request to GetHead()->HandlerFor(op)(head, request).
Layer* GetHead();

// Sends the request to the head; false when the head is null or no layer succeeded.
bool Send(Request* request);

// Passes the request on to the next layer below that takes part in its operation (a record takes part
// when its template, m_id, has a handler there).
bool PassOn(Layer* layer, Request* request);
// Runs the request on the first layer from top down that takes part in its operation.
bool Dispatch(Layer* top, Request* request);

// Links a copy of the layer template above top (malloc'd) and inherits the missing handlers.
Layer* PushLayer(Layer* top, const Layer& layerTemplate);

// After linking record above others: takes the nearest lower handler for a missing one at op.
void InheritLayerHandler(Layer* record, uint32_t op);

void* Allocate(uint64_t size);
// Allocate with request flags (FLAG_ZERO, FLAG_FILL) and a tag.
void* AllocateEx(uint64_t size, uint32_t flags, const char* tag);
void* Reallocate(void* block, uint64_t size);
// The size a block was allocated with; kUnknownSize when the chain cannot tell.
uint64_t GetSize(const void* block);
void Free(void* block, uint32_t flags = 0, const char* file = "", uint32_t line = 0, const char* tag = "");
void FreeDefault(void* block);

// The module's shutdown: the chain is torn down and every later Allocate answers null.
void Shutdown();

// Standard-library allocator over the chain; throws std::bad_alloc rather than handing out null.
template <typename T>
class AllocSTL {
public:
    using value_type = T;

    AllocSTL() noexcept = default;
    template <typename U>
    AllocSTL(const AllocSTL<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<uint64_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* block = Allocate(static_cast<uint64_t>(count) * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { Free(block, 0, "", 0, ""); }

    template <typename U>
    bool operator==(const AllocSTL<U>&) const noexcept {
        return true;
    }
};

}  // namespace Quillmar::Memory
