/*
 * Serves memory requests through a chain of layers: lock, fill, size header and, at the bottom,
 * the C heap. The public functions fill in a Request and send it to the head of the chain; each
 * handler does its part and passes the same Request down, then adjusts the result on the way back
 * up. At first the head is a static bootstrap record, whose handlers build the real chain and then
 * serve the request through it. Shutdown leaves the head null, after which allocations return null
 * and Free does nothing.
 */
#include "base/Memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Lock.h"
#include "base/Using.h"

namespace Quillmar::Memory {

namespace {

// The header in front of every block: 16 bytes keep the block as aligned as malloc's own.
constexpr uint64_t kHeader = 16;
static_assert(kHeader >= sizeof(uint64_t) && kHeader % alignof(std::max_align_t) == 0);

// Must be re-entrant: FillFree sends a size request from the head while its own request already
// holds this lock.
constinit Lock::CriticalSection s_chainLock;
// Held while s_head is switched from the bootstrap to the real chain, and while Shutdown takes the
// chain away.
constinit std::mutex s_buildLock;

bool BuildChain(Layer* layer, Request* request);

// Constant initialization makes this usable before any static constructor runs, so even an
// allocation made during start-up finds a head.
constinit Layer s_bootstrap{
    &s_bootstrap, nullptr, {BuildChain, BuildChain, BuildChain, BuildChain, BuildChain}};
constinit std::atomic<Layer*> s_head{&s_bootstrap};

// Lock layer: one re-entrant lock around every request, so a lower layer may ask the head again.
bool LockPass(Layer* layer, Request* request) {
    Lock::SectionGuard guard(s_chainLock);
    return PassOn(layer, request);
}

// Goes down without taking s_chainLock. The fill and size layers have no handler for this
// operation, so the heap layer is next.
bool LockShutdown(Layer* layer, Request* request) { return PassOn(layer, request); }

// Fill layer.
bool FillAllocate(Layer* layer, Request* request) {
    // Once this returns, m_ptr is already past the size header and m_size is the caller's size
    // again, so the fill covers the caller's bytes alone. Zeroing wins when both flags are set.
    if (!PassOn(layer, request)) return false;
    if (request->m_flags & FLAG_ZERO) {
        std::memset(request->m_ptr, 0, request->m_size);
    } else if (request->m_flags & FLAG_FILL) {
        std::memset(request->m_ptr, 0xDD, request->m_size);
    }
    return true;
}

bool FillFree(Layer* layer, Request* request) {
    // The size is asked only when it is needed for the fill.
    if (request->m_flags & FLAG_FILL) {
        Request size;
        size.m_op = OP_GET_SIZE;
        size.m_ptr = request->m_ptr;
        // The fill has to come before the request is passed on, since the block belongs to the
        // heap again afterwards.
        if (Send(&size) && size.m_size != kUnknownSize) std::memset(request->m_ptr, 0xBB, size.m_size);
    }
    return PassOn(layer, request);
}

bool FillReallocate(Layer* layer, Request* request) {
    if (!PassOn(layer, request)) return false;
    // The size layer supplies the old size on the way back up; -1 means there was no earlier
    // block, and nothing is filled. Growing from 100 to 160 bytes fills bytes 100 to 159 and
    // leaves the kept contents alone.
    const int64_t oldSize = request->m_oldSize;
    if (oldSize >= 0 && request->m_size > static_cast<uint64_t>(oldSize)) {
        char* grown = static_cast<char*>(request->m_ptr) + oldSize;
        const uint64_t count = request->m_size - static_cast<uint64_t>(oldSize);
        if (request->m_flags & FLAG_ZERO) {
            std::memset(grown, 0, count);
        } else if (request->m_flags & FLAG_FILL) {
            std::memset(grown, 0xDD, count);
        }
    }
    return true;
}

// Size-header layer.
char* HeaderOf(void* block) { return static_cast<char*>(block) - kHeader; }

bool SizeAllocate(Layer* layer, Request* request) {
    const uint64_t size = request->m_size;
    // Without this check the sum would wrap for sizes near the top of the range and a tiny block
    // would be returned.
    if (size > ~uint64_t{0} - kHeader) return false;
    request->m_size = size + kHeader;
    const bool ok = PassOn(layer, request);
    // The layers above must see the size they asked for. For 100 bytes the heap is asked for 116,
    // 100 is stored at the start, and the caller gets the address 16 bytes in.
    request->m_size = size;
    if (!ok) return false;
    std::memcpy(request->m_ptr, &size, sizeof size);
    request->m_ptr = static_cast<char*>(request->m_ptr) + kHeader;
    return true;
}

// Answers from the header and goes no further down, as the heap layer knows no sizes. The block
// must have come from this chain, or the bytes in front of it are not a header.
bool SizeGetSize(Layer*, Request* request) {
    uint64_t size;
    std::memcpy(&size, HeaderOf(request->m_ptr), sizeof size);
    request->m_size = size;
    return true;
}

bool SizeFree(Layer* layer, Request* request) {
    void* block = request->m_ptr;
    // The heap must get the address that malloc returned, which is 16 bytes before the caller's.
    // The caller's address is put back afterwards for the layers above.
    request->m_ptr = HeaderOf(block);
    const bool ok = PassOn(layer, request);
    request->m_ptr = block;
    return ok;
}

bool SizeReallocate(Layer* layer, Request* request) {
    void* block = request->m_ptr;
    int64_t oldSize = -1;
    if (block) {
        uint64_t stored;
        // Read before passing on, because a successful realloc may already have released the old
        // header.
        std::memcpy(&stored, HeaderOf(block), sizeof stored);
        oldSize = static_cast<int64_t>(stored);
        request->m_ptr = HeaderOf(block);
    }
    const uint64_t size = request->m_size;
    if (size > ~uint64_t{0} - kHeader) {
        request->m_ptr = nullptr;
        return false;
    }
    // At least 16 bytes are always requested, so even a size of 0 never becomes realloc's special
    // case of zero.
    request->m_size = size + kHeader;
    const bool ok = PassOn(layer, request);
    request->m_size = size;
    // Set after the call, since the heap handler overwrites m_oldSize with -1. m_oldPtr comes back
    // as the heap's address and is moved to the caller's.
    request->m_oldSize = oldSize;
    if (request->m_oldPtr) request->m_oldPtr = static_cast<char*>(request->m_oldPtr) + kHeader;
    if (!ok) return false;
    std::memcpy(request->m_ptr, &size, sizeof size);
    request->m_ptr = static_cast<char*>(request->m_ptr) + kHeader;
    return true;
}

// Heap layer.
bool HeapAllocate(Layer*, Request* request) {
    if (request->m_size > SIZE_MAX) return false;
    request->m_ptr = std::malloc(static_cast<size_t>(request->m_size));
    return request->m_ptr != nullptr;
}

bool HeapGetSize(Layer*, Request* request) {
    request->m_size = kUnknownSize;
    return true;
}

bool HeapFree(Layer*, Request* request) {
    request->m_oldSize = -1;
    if (!request->m_ptr) return false;
    std::free(request->m_ptr);
    return true;
}

bool HeapReallocate(Layer*, Request* request) {
    request->m_oldSize = -1;
    // On failure realloc leaves the old block allocated, and this field still tells where it is
    // while m_ptr turns null.
    request->m_oldPtr = request->m_ptr;
    void* moved = request->m_size > SIZE_MAX ? nullptr : std::realloc(request->m_ptr, request->m_size);
    request->m_ptr = moved;
    return moved != nullptr;
}

bool HeapShutdown(Layer*, Request*) { return true; }

constinit Layer s_heapTemplate{
    &s_heapTemplate, nullptr, {HeapAllocate, HeapGetSize, HeapFree, HeapReallocate, HeapShutdown}};
constinit Layer s_sizeTemplate{
    &s_sizeTemplate, nullptr, {SizeAllocate, SizeGetSize, SizeFree, SizeReallocate, nullptr}};
// A null slot means the layer takes no part in that operation. PushLayer fills the slot in the
// copied record from below, but the template keeps its null for TakesPart to read.
constinit Layer s_fillTemplate{
    &s_fillTemplate, nullptr, {FillAllocate, nullptr, FillFree, FillReallocate, nullptr}};
constinit Layer s_lockTemplate{
    &s_lockTemplate, nullptr, {LockPass, LockPass, LockPass, LockPass, LockShutdown}};

constexpr uint32_t kOps[kHandlerCount] = {OP_ALLOCATE, OP_GET_SIZE, OP_FREE, OP_REALLOCATE, OP_SHUTDOWN};

// A record takes part in op when its own template has a handler there.
bool TakesPart(const Layer* layer, uint32_t op) {
    // An inherited handler must not run with the wrong record. The fill record holds the size
    // layer's handler for OP_GET_SIZE, but its template has none, so Dispatch moves on to the size
    // record itself.
    const Layer* own = static_cast<const Layer*>(layer->m_id);
    return !own || own->HandlerFor(op) != nullptr;
}

bool BuildChain(Layer*, Request* request) {
    {
        std::lock_guard<std::mutex> guard(s_buildLock);
        // Checked under the lock: of several threads arriving through the bootstrap, the first
        // builds the chain and the others find it in place and only dispatch.
        if (s_head.load(std::memory_order_acquire) == &s_bootstrap) {
            static const bool s_used = [] {
                Using::AddGlobalUse("Quillmar::Memory");
                std::atexit([] { Using::ReleaseGlobalUse("Quillmar::Memory"); });
                return true;
            }();
            (void)s_used;
            Layer* top = nullptr;
            // Built from the bottom up, because each push copies missing handlers from the records
            // already below it.
            for (const Layer* layerTemplate :
                 {&s_heapTemplate, &s_sizeTemplate, &s_fillTemplate, &s_lockTemplate}) {
                Layer* pushed = PushLayer(top, *layerTemplate);
                if (!pushed) break;
                top = pushed;
            }
            if (!top || top->m_id != &s_lockTemplate) {
                // Out of memory for the records themselves: nothing can be served.
                while (top) {
                    Layer* next = top->m_next;
                    std::free(top);
                    top = next;
                }
                // The head is still the bootstrap, so the next request tries to build again.
                return false;
            }
            // The release store pairs with the acquire loads, so a thread that sees the new head
            // also sees its finished records.
            s_head.store(top, std::memory_order_release);
        }
    }
    Layer* head = s_head.load(std::memory_order_acquire);
    return head && Dispatch(head, request);
}

}  // namespace

bool IsValidOp(uint32_t op) { return op >= OP_ALLOCATE && op <= OP_SHUTDOWN && op % 4 == 0; }

Layer* GetHead() { return s_head.load(std::memory_order_acquire); }

bool Dispatch(Layer* top, Request* request) {
    if (!IsValidOp(request->m_op)) return false;
    for (Layer* layer = top; layer; layer = layer->m_next) {
        Handler handler = layer->HandlerFor(request->m_op);
        // Inheritance has filled every slot that some lower layer could serve, so an empty one
        // means that nothing below can serve it either.
        if (!handler) return false;
        if (TakesPart(layer, request->m_op)) return handler(layer, request);
    }
    return false;
}

bool PassOn(Layer* layer, Request* request) { return Dispatch(layer->m_next, request); }

bool Send(Request* request) {
    Layer* head = GetHead();
    return head && Dispatch(head, request);
}

// Takes the handler of the nearest lower record that has one. m_next must be set first, and a
// handler of the record's own is left as it is.
void InheritLayerHandler(Layer* record, uint32_t op) {
    if (record->HandlerFor(op)) return;
    for (Layer* below = record->m_next; below; below = below->m_next) {
        if (Handler handler = below->HandlerFor(op)) {
            record->HandlerFor(op) = handler;
            return;
        }
    }
}

Layer* PushLayer(Layer* top, const Layer& layerTemplate) {
    // Records come straight from malloc, as the chain cannot serve requests while it is being
    // built; they are released with std::free. On failure top is left untouched.
    Layer* record = static_cast<Layer*>(std::malloc(sizeof(Layer)));
    if (!record) return nullptr;
    *record = layerTemplate;
    record->m_next = top;
    for (uint32_t op : kOps) InheritLayerHandler(record, op);
    return record;
}

void* AllocateEx(uint64_t size, uint32_t flags, const char* tag) {
    Request request;
    request.m_op = OP_ALLOCATE;
    request.m_size = size;
    request.m_flags = flags;
    request.m_tag = tag ? tag : "";
    return Send(&request) ? request.m_ptr : nullptr;
}

void* Allocate(uint64_t size) { return AllocateEx(size, 0, ""); }

void* Reallocate(void* block, uint64_t size) {
    Request request;
    request.m_op = OP_REALLOCATE;
    request.m_size = size;
    request.m_ptr = block;
    return Send(&request) ? request.m_ptr : nullptr;
}

uint64_t GetSize(const void* block) {
    if (!block) return kUnknownSize;
    Request request;
    request.m_op = OP_GET_SIZE;
    request.m_ptr = const_cast<void*>(block);
    return Send(&request) ? request.m_size : kUnknownSize;
}

void Free(void* block, uint32_t flags, const char*, uint32_t, const char* tag) {
    if (!block) return;
    Request request;
    request.m_op = OP_FREE;
    request.m_ptr = block;
    request.m_flags = flags;
    request.m_tag = tag ? tag : "";
    Send(&request);
}

void FreeDefault(void* block) { Free(block, 0, "", 0, ""); }

void Shutdown() {
    Request request;
    request.m_op = OP_SHUTDOWN;
    // Sent before s_buildLock is taken: if the bootstrap is still the head, this request goes
    // through BuildChain, which locks the same non-recursive mutex.
    Send(&request);
    std::lock_guard<std::mutex> guard(s_buildLock);
    Layer* layer = s_head.exchange(nullptr, std::memory_order_acq_rel);
    // The bootstrap is still here only if the chain could not be built. It is a static record and
    // must not be passed to free.
    if (layer == &s_bootstrap) return;
    while (layer) {
        Layer* next = layer->m_next;
        std::free(layer);
        layer = next;
    }
}

namespace {
// Static start-up: the module's global use with its shutdown, and the allocator stacks that use it.
const Using::ModuleUse s_memoryModule("Quillmar::Memory", Shutdown);
const Using::ModuleUse s_allocatorStacks("Quillmar::AllocatorStacks", nullptr);
// The comma expression gives the call a value, so that it runs during static initialization.
const bool s_stacksUseMemory = (Using::AddDependency("Quillmar::AllocatorStacks", "Quillmar::Memory"), true);
}  // namespace

}  // namespace Quillmar::Memory
