/*
 * Turns sets of layer flags into chains of operation tables, and runs file I/O through them by
 * reference-counted handles. GetStack keeps one chain per flag value, so files opened with equal
 * flags share it. A handle call fills an IORequest, SendRequest gives it to the head's function
 * for that operation, and layers hand it on with PassDown or PassDownFrom; results return in the
 * same request. Releasing the last handle sends the close and frees the file. Layers fetched by
 * Registered must have gone through RegisterLayer before a stack with their flag can be built.
 */
#include "archive/iostack/IOStack.h"

#include <bit>
#include <cstring>
#include <new>

#include "base/File.h"
#include "base/Lock.h"
#include "base/Memory.h"
#include "base/Using.h"

namespace System_Grevo {
namespace {

bool BottomFalse(const IOLayer*, IORequest*) { return false; }
bool BottomTrue(const IOLayer*, IORequest*) { return true; }

// The bottom of every stack: nothing is implemented, and an unmapped span stays as it is.
constexpr IOLayer kBottom = {0,
                             nullptr,
                             {BottomFalse, BottomFalse, BottomFalse, BottomFalse, BottomFalse, BottomFalse,
                              BottomFalse, BottomFalse, BottomFalse, BottomFalse, BottomTrue}};

struct TemplateNode {
    // The key that GetStack compares. It is kept apart from head.flags, which holds what the
    // pushed descriptors carry.
    uint32_t requestedFlags;
    // The top level lives inside the node while the levels under it are blocks of their own, so
    // FreeNode starts at head.next.
    IOLayer head;
    std::atomic<TemplateNode*> next;
};

// The manager: templates are only appended, so lookups walk the list without the lock.
struct Manager {
    std::atomic<TemplateNode*> first{nullptr};
    // Held while appending, so that two threads cannot store into the same link and lose a node.
    Quillmar::Lock::CriticalSection lock;
};

Quillmar::Lock::OnceFlag g_managerOnce;
Manager* g_manager = nullptr;

struct ManagerModule {
    ManagerModule() : m_use("System_Grevo::IOStackManager", &IOStackManager::Shutdown) {
        // Shutdown frees its blocks through Quillmar::Memory, hence the declared dependency.
        Quillmar::Using::AddDependency("System_Grevo::IOStackManager", "Quillmar::Memory");
    }
    Quillmar::Using::ModuleUse m_use;
};
ManagerModule s_module;

void CreateManager(void*) {
    void* block =
        Quillmar::Memory::AllocateEx(sizeof(Manager), Quillmar::Memory::FLAG_ZERO, "IOStackManager");
    // Stays null when memory ran out, and GetStack then returns null.
    g_manager = block ? new (block) Manager() : nullptr;
}

IOLayer* AllocateLevel() {
    void* block = Quillmar::Memory::AllocateEx(sizeof(IOLayer), Quillmar::Memory::FLAG_ZERO, "IOLayer");
    return static_cast<IOLayer*>(block);
}

// Pushes descriptor d onto the stack whose head record is head; false when memory ran out.
bool Push(IOLayer* head, const IOLayer& d) {
    // Allocated before head is changed, so a failed push leaves the stack as it was.
    IOLayer* below = AllocateLevel();
    if (!below) return false;
    *below = *head;
    *head = d;
    head->next = below;
    // Flags add up from the bottom, so the head carries those of the whole stack and DescribeStack
    // can recover a level's own share.
    head->flags |= below->flags;
    // An empty slot in d must not hide the layers below. Say d has no read and lies over level L,
    // which has one, over the bottom: the head takes L's read, L's level takes BottomFalse and the
    // bottom's slot becomes null. The implementations of one operation therefore follow each other
    // without gaps, and a function may run with a self that is another layer's level.
    for (uint32_t slot = 0; slot < IOOP_COUNT; ++slot) {
        if (d.ops[slot]) continue;
        // The chain of implementations moves up one level; the bottom's slot becomes empty.
        for (IOLayer* level = head; level; level = level->next)
            level->ops[slot] = level->next ? level->next->ops[slot] : nullptr;
    }
    return true;
}

void FreeLevels(IOLayer* level) {
    while (level) {
        // Read before the block is freed. A null level, as when only kBottom was copied, frees
        // nothing.
        IOLayer* next = level->next;
        Quillmar::Memory::Free(level);
        level = next;
    }
}

// The descriptors of the layers that the code above the plain stack defines, by the bit of their flag.
std::atomic<const IOLayer*> g_registered[32];

// The flag must have exactly one bit, since its position is the index: 0x8 reads entry 3. Null
// means that no layer was registered for it.
const IOLayer* Registered(uint32_t flag) {
    return g_registered[std::countr_zero(flag)].load(std::memory_order_acquire);
}

// The layers of F in their order, from the bottom up; false when one of them is not known.
bool Build(uint32_t f, IOLayer* head) {
    *head = kBottom;
    bool ok = true;
    // The first failure clears ok and the short circuit skips the later pushes. Levels already
    // pushed stay on head, for the caller to free.
    auto push = [&](const IOLayer* d) { ok = ok && d && Push(head, *d); };
    // At most one of these three goes in: IOFLAG_GREVO_READ wins over IOFLAG_MEMORY, and that over
    // IOFLAG_DIRECT_FILE.
    if (f & (IOFLAG_DIRECT_FILE | IOFLAG_GREVO_READ | IOFLAG_MEMORY))
        push(f & IOFLAG_GREVO_READ ? Registered(IOFLAG_GREVO_READ)
             : f & IOFLAG_MEMORY   ? &kMemoryLayer
                                   : &kDirectFileLayer);
    // Reversed against the other tests: a clear flag adds the layer and a set one leaves it out.
    if (!(f & IOFLAG_BASE_OFFSET)) push(&kBaseOffsetLayer);
    if (f & IOFLAG_DELTA) push(Registered(IOFLAG_DELTA));
    if (f & IOFLAG_ATTRIBUTES) push(Registered(IOFLAG_ATTRIBUTES));
    if (f & IOFLAG_SECTOR_ALIGN) push(&kSectorAlignLayer);
    if (f & IOFLAG_WRITE_VERIFY) {
        push(&kWriteVerifyLayer);
        // The later push lies nearer the top, so an operation that both layers implement reaches
        // kAlignUnitLayer before kWriteVerifyLayer.
        push(&kAlignUnitLayer);
    }
    if (f & IOFLAG_METADATA) push(Registered(IOFLAG_METADATA));
    if (f & IOFLAG_MD5_VERIFY) push(Registered(IOFLAG_MD5_VERIFY));
    // Pushed last and so on top: what kLockLayer implements gets to it before the layers it lies
    // over.
    if (f & IOFLAG_LOCK) push(&kLockLayer);
    return ok;
}

void FreeNode(TemplateNode* node) {
    FreeLevels(node->head.next);
    Quillmar::Memory::Free(node);
}

// The reference count starts at zero because constructing the first IOStackHandle on the file
// raises it to one.
IOStackFile* AllocateFile() {
    void* block =
        Quillmar::Memory::AllocateEx(sizeof(IOStackFile), Quillmar::Memory::FLAG_ZERO, "IOStackFile");
    if (!block) return nullptr;
    auto* file = new (block) IOStackFile();
    std::memset(&file->entry, 0, sizeof(file->entry));
    file->blockIndex = 0xFFFFFFFF;
    file->referenceCount = 0;
    file->baseOffset = 0;
    file->repairing = false;
    file->deltaReady = true;
    return file;
}

// Sends no close; Release does that first. The file was built by placement new, so its destructor
// is called by hand before the block is freed.
void FreeFile(IOStackFile* file) {
    Quillmar::Memory::Free(file->ownedName);
    delete file->handler;
    file->~IOStackFile();
    Quillmar::Memory::Free(file);
}

// Opens file on the stack for flags; on success out holds the one reference.
bool OpenOn(IOStackFile* file, uint32_t flags, IORequest* request, IOStackHandle* out) {
    // From here on the file belongs to this call: a failed open frees it, and the caller must not
    // use it again. Whatever out held before is released in both outcomes.
    file->stackHead = IOStackManager::GetStack(flags);
    request->operation = IOOP_OPEN;
    request->file = file;
    if (!file->stackHead || !file->stackHead->ops[IOOP_OPEN](file->stackHead, request)) {
        FreeFile(file);
        *out = IOStackHandle();
        return false;
    }
    *out = IOStackHandle(file);
    return true;
}

bool HandlerRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* size) {
    return handler->ReadData(buffer, offset, size);
}
bool HandlerWrite(IOHandler* handler, const void* data, uint64_t offset, uint32_t size) {
    return handler->WriteData(data, offset, size);
}

}  // namespace

// Because Push closes the gaps, the next level's slot holds the next implementation of the
// operation. A null slot or level means that the chain has ended, and the request fails.
bool PassDown(const IOLayer* self, IORequest* request) {
    const IOLayer* next = self->next;
    if (!next || request->operation >= IOOP_COUNT || !next->ops[request->operation]) return false;
    return next->ops[request->operation](next, request);
}

// For a layer function that needs some operation its own layer may not implement; layer is the
// original descriptor and shows which slots it filled itself.
bool PassDownFrom(const IOLayer* self, const IOLayer& layer, IORequest* request) {
    if (request->operation >= IOOP_COUNT) return false;
    if (layer.ops[request->operation]) return PassDown(self, request);
    // Push filled this empty slot from below, so the function at self's own level is already a
    // lower layer's. Going to self->next would skip it.
    const IOLayerOp op = self->ops[request->operation];
    return op && op(self, request);
}

IOLayer* IOStackManager::GetStack(uint32_t requestedFlags) {
    Quillmar::Lock::CallOnce(&g_managerOnce, CreateManager, nullptr);
    Manager* manager = g_manager;
    if (!manager) return nullptr;
    TemplateNode* last = nullptr;
    for (TemplateNode* node = manager->first.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire)) {
        if (node->requestedFlags == requestedFlags) return &node->head;
        // The search under the lock resumes after this node; the earlier ones were compared
        // already, and none is removed before Shutdown.
        last = node;
    }
    // Built outside the lock; whoever appends first wins and the other copy is dropped.
    void* block =
        Quillmar::Memory::AllocateEx(sizeof(TemplateNode), Quillmar::Memory::FLAG_ZERO, "IOStackTemplate");
    if (!block) return nullptr;
    auto* fresh = new (block) TemplateNode();
    fresh->requestedFlags = requestedFlags;
    // A failed build is not stored, so a later call can succeed once the missing layer is
    // registered.
    if (!Build(requestedFlags, &fresh->head)) {
        FreeNode(fresh);
        return nullptr;
    }
    // Other threads may have appended since the first walk, so the rest of the list is searched
    // again before linking.
    Quillmar::Lock::SectionGuard guard(manager->lock);
    std::atomic<TemplateNode*>* link = last ? &last->next : &manager->first;
    for (TemplateNode* node = link->load(std::memory_order_acquire); node; node = node->next.load()) {
        if (node->requestedFlags == requestedFlags) {
            FreeNode(fresh);
            return &node->head;
        }
        link = &node->next;
    }
    // The release store pairs with the acquire loads of the unlocked walk, so a reader that sees
    // the node also sees its finished levels.
    link->store(fresh, std::memory_order_release);
    return &fresh->head;
}

// Keeps the address, so the descriptor must outlive its use here. Flags with no bit or several
// give no single index and are ignored. Stacks built earlier hold their own copies and do not
// change.
void IOStackManager::RegisterLayer(const IOLayer& layer) {
    if (std::has_single_bit(layer.flags))
        g_registered[std::countr_zero(layer.flags)].store(&layer, std::memory_order_release);
}

// Frees the levels that stackHead points to in open files, so all handles must be released first.
// The list is walked without the lock, so no GetStack call may run meanwhile.
void IOStackManager::Shutdown() {
    Manager* manager = g_manager;
    if (!manager) return;
    g_manager = nullptr;
    for (TemplateNode* node = manager->first.load(); node;) {
        TemplateNode* next = node->next.load();
        FreeNode(node);
        node = next;
    }
    manager->~Manager();
    Quillmar::Memory::Free(manager);
    // Lets the next GetStack create a new manager; registered layers are kept.
    Quillmar::Lock::ResetOnce(&g_managerOnce);
}

// Lists the layers from the top down without the bottom. A level with flags 0x5 over one with 0x4
// reports 0x1. The return value counts them all, even those past maxLayers, so a caller can tell
// that its array was too short.
uint32_t DescribeStack(const IOLayer* head, uint32_t* layers, uint32_t maxLayers) {
    uint32_t count = 0;
    for (const IOLayer* level = head; level && level->next; level = level->next) {
        if (count < maxLayers) layers[count] = level->flags & ~level->next->flags;
        ++count;
    }
    return count;
}

bool SetOwnedName(IOStackFile* file, const char* name) {
    const size_t length = std::strlen(name) + 1;
    // The old copy goes first, so name must not point into it. If the new allocation fails, both
    // name fields end up null.
    Quillmar::Memory::Free(file->ownedName);
    file->ownedName = static_cast<char*>(Quillmar::Memory::AllocateEx(length, 0, "String::Duplicate"));
    if (file->ownedName) std::memcpy(file->ownedName, name, length);
    file->name = file->ownedName;
    return file->ownedName != nullptr;
}

// Entry point for handle calls: the top implementation runs with the head as its self. An empty
// handle's null file fails here.
bool SendRequest(IOStackFile* file, IORequest* request) {
    if (!file || !file->stackHead || request->operation >= IOOP_COUNT) return false;
    request->file = file;
    IOLayerOp op = file->stackHead->ops[request->operation];
    return op && op(file->stackHead, request);
}

IOStackHandle::IOStackHandle(IOStackFile* file) : m_file(file) {
    if (m_file) m_file->referenceCount.fetch_add(1);
}

IOStackHandle::IOStackHandle(const IOStackHandle& other) : IOStackHandle(other.m_file) {}

IOStackHandle& IOStackHandle::operator=(const IOStackHandle& other) {
    Assign(other);
    return *this;
}

IOStackHandle::~IOStackHandle() { Release(); }

void IOStackHandle::Assign(const IOStackHandle& other) {
    IOStackFile* file = other.m_file;
    // Counted before Release, so assigning a handle to itself cannot drop the count to zero and
    // close the file.
    if (file) file->referenceCount.fetch_add(1);
    Release();
    m_file = file;
}

bool IOStackHandle::Release() {
    IOStackFile* file = m_file;
    // Cleared first, so a second Release or the destructor finds nothing to do.
    m_file = nullptr;
    // fetch_sub returns the count before the subtraction, so 1 marks the last reference. The close
    // needs the file intact and therefore precedes FreeFile; its result is not reported.
    if (file && file->referenceCount.fetch_sub(1) == 1) {
        IORequest close{};
        close.operation = IOOP_CLOSE;
        SendRequest(file, &close);
        FreeFile(file);
    }
    return true;
}

bool IOStackHandle::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) {
    IORequest request{};
    request.operation = IOOP_READ;
    request.buffer = buffer;
    request.offset = offset;
    request.size = size;
    if (!SendRequest(m_file, &request)) return false;
    // The size field carries the wanted count down and the count read back up. On failure
    // bytesRead is left alone.
    if (bytesRead) *bytesRead = request.size;
    return true;
}

bool IOStackHandle::Write(const void* data, uint64_t offset, uint32_t size) {
    IORequest request{};
    request.operation = IOOP_WRITE;
    request.buffer = const_cast<void*>(data);
    request.offset = offset;
    request.size = size;
    return SendRequest(m_file, &request);
}

bool IOStackHandle::Flush() {
    // Flush and SetSize on an empty handle succeed without doing anything, whereas Read, Write and
    // GetSize fail.
    if (!m_file) return true;
    IORequest request{};
    request.operation = IOOP_FLUSH;
    return SendRequest(m_file, &request);
}

uint64_t IOStackHandle::GetSize() {
    IORequest request{};
    request.operation = IOOP_GET_SIZE;
    // The size comes back in the offset field; all bits set stands for failure.
    return SendRequest(m_file, &request) ? request.offset : ~uint64_t(0);
}

bool IOStackHandle::SetSize(uint64_t size) {
    if (!m_file) return true;
    IORequest request{};
    request.operation = IOOP_SET_SIZE;
    request.offset = size;
    return SendRequest(m_file, &request);
}

// Both values go in and out, and change only on success.
bool IOStackHandle::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* size, bool localOnly) {
    IORequest request{};
    request.operation = IOOP_GET_PHYSICAL_ADDRESS_SPAN;
    request.offset = *offset;
    request.size = *size;
    request.flags = localOnly;
    if (!SendRequest(m_file, &request)) return false;
    *offset = request.offset;
    *size = request.size;
    return true;
}

IOHandler::IOHandler(IOStackFile* file, const IOStackHandle& inner, uint64_t basePosition)
    : m_file(file), m_inner(inner), m_basePosition(basePosition) {}

// Hands this handler to the file, whose FreeFile deletes it, so it must come from new.
void IOHandler::Install() {
    m_file->handler = this;
    m_file->readFunction = HandlerRead;
    m_file->writeFunction = HandlerWrite;
}

bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* size) {
    // Offsets count from m_basePosition: with a base of 0x100, offset 0x20 reads the inner file at
    // 0x120.
    return m_inner.Read(buffer, m_basePosition + offset, *size, size);
}

bool IOHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* size) {
    // Later calls through readFunction go straight to ReadData.
    m_file->readFunction = HandlerRead;
    return ReadData(buffer, offset, size);
}

bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* size, bool) {
    const uint64_t fileSize = m_file->entry.fileSize;
    // The span is cut at the end of the file: with 1000 bytes, offset 900 and size 200 become size
    // 100, while offset 1200 becomes 1000 with size 0.
    if (*offset >= fileSize) {
        *offset = fileSize;
        *size = 0;
    } else if (*size > fileSize - *offset) {
        *size = uint32_t(fileSize - *offset);
    }
    return true;
}

bool IOHandler::WriteData(const void* data, uint64_t offset, uint32_t size) {
    return m_inner.Write(data, m_basePosition + offset, size);
}

uint32_t IOHandler::ClampReadSize(uint32_t size, IOStackFile* file, uint64_t offset) {
    const uint64_t fileSize = file->entry.fileSize;
    if (offset >= fileSize) return 0;
    // Subtracting instead of adding avoids overflow, and the cast fits because the rest is no
    // larger than size.
    return size < fileSize - offset ? size : uint32_t(fileSize - offset);
}

bool OpenOnStack(uint32_t stackFlags, IORequest* request, IOStackHandle* out) {
    IOStackFile* file = AllocateFile();
    if (!file) return false;
    return OpenOn(file, stackFlags, request, out);
}

// No handle counts this file yet; pass it to OpenOnStack, which takes it over.
IOStackFile* NewStackFile() { return AllocateFile(); }

bool OpenOnStack(IOStackFile* file, uint32_t stackFlags, IORequest* request, IOStackHandle* out) {
    return OpenOn(file, stackFlags, request, out);
}

bool OpenFile(const char* name, uint32_t openFlags, const char* path, IOStackHandle* out) {
    uint32_t flags = IOFLAG_DIRECT_FILE;
    if (openFlags & IOOPEN_THREAD_SAFE) flags |= IOFLAG_LOCK;
    if (openFlags & IOOPEN_UNBUFFERED) flags |= IOFLAG_SECTOR_ALIGN | IOFLAG_ALIGN_UNIT;
    if (openFlags & IOOPEN_VERIFY_WRITES) flags |= IOFLAG_WRITE_VERIFY;
    using namespace Quillmar::File;
    uint32_t mode = OPEN_MODE_READ | OPEN_MODE_SHARE_READ;
    if (openFlags & IOOPEN_SHARE_WRITE) mode |= OPEN_MODE_SHARE_WRITE;
    // Writers ask for append as well, and readers for an existing file.
    mode |= openFlags & IOOPEN_WRITE ? OPEN_MODE_WRITE | OPEN_MODE_APPEND : OPEN_MODE_EXISTING;
    if (openFlags & IOOPEN_UNBUFFERED) mode |= OPEN_MODE_WRITE_THROUGH;
    IOStackFile* file = AllocateFile();
    if (!file) return false;
    IORequest request{};
    request.name = name;
    request.path = path;
    request.flags = mode;
    request.belowStreaming = (openFlags & IOOPEN_BELOW_STREAMING) != 0;
    return OpenOn(file, flags, &request, out);
}

bool CreateFile(const char* name, uint32_t createFlags, IOStackHandle* out) {
    uint32_t flags = IOFLAG_DIRECT_FILE;
    if (createFlags & IOOPEN_THREAD_SAFE) flags |= IOFLAG_LOCK;
    using namespace Quillmar::File;
    uint32_t mode = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_SHARE_READ | OPEN_MODE_TRUNCATE;
    // Without IOOPEN_CREATE_ALWAYS the mode also carries OPEN_MODE_CREATE_NEW; truncation is
    // requested in both cases.
    if (!(createFlags & IOOPEN_CREATE_ALWAYS)) mode |= OPEN_MODE_CREATE_NEW;
    IOStackFile* file = AllocateFile();
    if (!file) return false;
    IORequest request{};
    request.name = name;
    request.flags = mode;
    request.belowStreaming = (createFlags & IOOPEN_BELOW_STREAMING) != 0;
    return OpenOn(file, flags, &request, out);
}

}  // namespace System_Grevo
