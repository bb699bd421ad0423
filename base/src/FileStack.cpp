// The layer stack, dispatch and the front-end functions of the file API.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "FileInternal.h"
#include "base/File.h"
#include "base/Path.h"
#include "base/Using.h"

namespace Quillmar::File {

LayerRef::LayerRef(StackNode* node) : m_node(node) {
    if (m_node) m_node->m_refCount.fetch_add(1, std::memory_order_relaxed);
}

LayerRef::LayerRef(const LayerRef& other) : LayerRef(other.m_node) {}

// The new node is counted before the old one is released, because the old one may hold the last
// other reference to it: when a stack moves down to its own m_next, the reverse order would free
// the node being assigned.
LayerRef& LayerRef::operator=(StackNode* node) {
    if (node == m_node) return *this;
    if (node) node->m_refCount.fetch_add(1, std::memory_order_relaxed);
    StackNode* old = m_node;
    m_node = node;
    if (old) StackNode::Release(old);
    return *this;
}

// Reads the node pointer out first, so other may itself sit inside the node that the assignment
// frees.
LayerRef& LayerRef::operator=(const LayerRef& other) { return *this = other.m_node; }

LayerRef::~LayerRef() {
    if (m_node) StackNode::Release(m_node);
}

// The count starts at zero, so the node must be put into a LayerRef to be owned and later freed.
// m_ops is a copy of the table, while m_source keeps the table's address, by which layers are
// recognised. Returns null when memory runs out.
StackNode* StackNode::Create(const LayerTable* table) {
    void* block = std::malloc(sizeof(StackNode));
    if (!block) return nullptr;
    StackNode* node = new (block) StackNode{LayerRef(), *table, table, {0}};
    return node;
}

// Memory comes from malloc with placement new, hence the explicit destructor and free. The acquire
// and release order makes the thread that reaches zero see what other threads did with the node
// before they let go.
long StackNode::Release(StackNode* node) {
    long remaining = node->m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
        // The destructor releases m_next, so a chain is freed from the top down.
        node->~StackNode();
        std::free(node);
    }
    return remaining;
}

namespace {

// Runs a request on a stack whose top the caller holds a counted reference to. Every node holds the
// one below it and a node's m_next never changes once it is on a stack, so the walk counts nothing;
// a slot sees its own node through the reference that holds it.
bool DispatchHeld(const LayerRef& held, Request* request) {
    // Operation codes are multiples of 4, so code 8 selects slot 2; a code past the table is
    // refused.
    uint32_t slot = request->m_op / 4;
    if (slot >= kSlotCount) return false;
    const LayerRef* walk = &held;
    while (StackNode* node = walk->Get()) {
        // The first layer that fills the slot answers the request, and empty slots are passed
        // over. Going further down is up to the slot, which can reach the next layer through the
        // reference it is given.
        if (LayerSlot fn = node->m_ops.m_slots[slot]) return fn(const_cast<LayerRef*>(walk), request);
        walk = &node->m_next;
    }
    return false;
}

}  // namespace

bool Dispatch(const LayerRef& stack, Request* request) {
    // The given reference may be shared (the process-wide holder): hold the top for the whole walk.
    LayerRef held(stack);
    return DispatchHeld(held, request);
}

namespace {

bool NullSlot(LayerRef*, Request*) { return false; }
// Shutdown is the one request the null layer accepts, so a shutdown that reaches the end of the
// stack counts as done.
bool NullShutdown(LayerRef*, Request*) { return true; }

// Guards the holder pointer and every change of the process-wide stack's top. Requests take a
// counted copy of the top under it and then run without it.
constinit std::mutex s_holderLock;
LayerRef* s_holder = nullptr;

// The caller must hold s_holderLock. Makes the holder on first use and again after Shutdown,
// starting with the bootstrap node alone.
LayerRef* HolderLocked() {
    if (!s_holder) {
        s_holder = new LayerRef(StackNode::Create(&FileStack_Bootstrap));
    }
    return s_holder;
}

bool IsBootstrap(const LayerRef& ref) { return ref && ref.Get()->m_source == &FileStack_Bootstrap; }

// Replaces the bootstrap node by the OS layer over the null layer. The bootstrap node is only ever
// the top: pushes build the default stack first, so no layer sits above it.
LayerRef* DefaultStackLocked() {
    LayerRef* holder = HolderLocked();
    if (IsBootstrap(*holder)) {
        // The new stack is put together in a local and then assigned in one step. A request still
        // running in the bootstrap node keeps that node alive through its own reference.
        LayerRef local(StackNode::Create(&FileStack_Null));
        PushWin32Layer(local);
        *holder = local;
    }
    return holder;
}

}  // namespace

constexpr LayerTable MakeNullTable() {
    LayerTable table{};
    for (auto& slot : table.m_slots) slot = &NullSlot;
    table.m_slots[OP_SHUTDOWN / 4] = &NullShutdown;
    return table;
}

// Every slot leads to InstallDefaultStack, so whichever request comes first builds the default
// stack and is then sent to it.
constexpr LayerTable MakeBootstrapTable() {
    LayerTable table{};
    for (auto& slot : table.m_slots) slot = &InstallDefaultStack;
    return table;
}

// Both builders are constexpr, so the tables are filled before any static constructor runs and can
// be used from one.
const LayerTable FileStack_Null = MakeNullTable();
const LayerTable FileStack_Bootstrap = MakeBootstrapTable();
// Weak, so the streaming storage's own definition replaces it.
__attribute__((weak)) extern const LayerTable FileStack_Streaming = {};

// The pointer stays valid only until Shutdown deletes the holder, and the lock is no longer held
// when the caller gets it. GetCurrentStack gives a counted copy instead.
LayerRef* GetStackHolder() {
    std::lock_guard<std::mutex> lock(s_holderLock);
    return HolderLocked();
}

// The copy has its own count, so the stack it names survives a later PopLayer or Shutdown.
void GetCurrentStack(LayerRef* out) {
    std::lock_guard<std::mutex> lock(s_holderLock);
    *out = *HolderLocked();
}

void FindStreamingLayer(LayerRef* out, const LayerRef& stack) {
    for (StackNode* node = stack.Get(); node; node = node->m_next.Get()) {
        if (node->m_source == &FileStack_Streaming) {
            *out = node;
            return;
        }
    }
    *out = nullptr;
}

// Layers above the streaming one are left out too: from A, streaming, Win32, null it gives Win32,
// null. Without a streaming layer, or with nothing below it, the whole current stack is returned.
void GetStackBelowStreaming(LayerRef* out) {
    LayerRef current;
    GetCurrentStack(&current);
    LayerRef streaming;
    FindStreamingLayer(&streaming, current);
    if (streaming && streaming.Get()->m_next) {
        *out = streaming.Get()->m_next;
    } else {
        *out = current;
    }
}

// Takes no lock, so the stack must be one that no other thread can change, or the caller must hold
// the lock. When memory runs out the stack stays as it was.
void PushWin32Layer(LayerRef& stack) {
    StackNode* node = StackNode::Create(&FileStack_Win32);
    if (!node) return;
    node->m_next = stack;
    stack = node;
}

void PushLayer(const LayerTable* table) {
    StackNode* node = StackNode::Create(table);
    if (!node) return;
    std::lock_guard<std::mutex> lock(s_holderLock);
    // The default stack has to be in place before the push; a layer put on top of the bootstrap
    // node would keep that node from being replaced.
    LayerRef* holder = DefaultStackLocked();
    // The link is set before the node becomes the top, since running requests rely on m_next not
    // changing afterwards. Requests already under way finish on the stack they hold.
    node->m_next = *holder;
    *holder = node;
}

// Removes a layer only when it is the top one; for a table further down, or absent, it returns
// false and changes nothing.
bool PopLayer(const LayerTable* table) {
    LayerRef removed;
    {
        std::lock_guard<std::mutex> lock(s_holderLock);
        LayerRef* holder = HolderLocked();
        StackNode* top = holder->Get();
        if (!top || top->m_source != table) return false;
        // Declared outside the block, this reference keeps the node until the lock is released, so
        // the node is not destroyed under the lock.
        removed = top;
        *holder = top->m_next;
    }
    // Only the leaving layer's own Shutdown runs: a fresh node of its table with nothing below.
    LayerRef alone(StackNode::Create(table));
    Request request;
    request.m_op = OP_SHUTDOWN;
    if (alone) Dispatch(alone, &request);
    return true;
}

bool InstallDefaultStack(LayerRef*, Request* request) {
    LayerRef current;
    {
        // Another thread's first request may have built the stack while this one waited.
        std::lock_guard<std::mutex> lock(s_holderLock);
        current = *DefaultStackLocked();
    }
    // Sending the request to the bootstrap node again would lead straight back into this function
    // without end.
    if (IsBootstrap(current)) return false;  // out of memory
    return Dispatch(current, request);
}

// The request goes out without the lock, because a slot that calls back into the file API would
// need it. The holder is detached under the lock and deleted after it; a later call then starts
// again from a bootstrap node.
void Shutdown() {
    Request request;
    request.m_op = OP_SHUTDOWN;
    LayerRef current;
    GetCurrentStack(&current);
    Dispatch(current, &request);
    LayerRef* holder;
    {
        std::lock_guard<std::mutex> lock(s_holderLock);
        holder = s_holder;
        s_holder = nullptr;
    }
    delete holder;
}

namespace {

// The local copy already holds the top, so DispatchHeld is called directly and the second count
// that Dispatch would take is saved.
bool Send(Request* request) {
    LayerRef stack;
    GetCurrentStack(&stack);
    return DispatchHeld(stack, request);
}

Request PathRequest(uint32_t op, const char* path) {
    Request request;
    request.m_op = op;
    request.m_path = path;
    request.m_info = &request.m_infoStorage;
    return request;
}

Request FileRequest(uint32_t op, StreamRecord* file) {
    Request request;
    request.m_op = op;
    request.m_file = file;
    return request;
}

// Stands in when a query fails, so the GetFileInfo that returns a pointer never returns null;
// PreallocateSlow reads its m_size without a check.
const FileInfo kNoInfo{};

// The file API ends (with its leak report) once nothing uses it; it needs memory and the open-file
// registry of the thread module until then.
struct FileModule {
    FileModule() : m_use("Quillmar::File", &Shutdown) {
        Using::AddDependency("Quillmar::File", "Quillmar::Memory");
        Using::AddDependency("Quillmar::File", "Quillmar::Thread");
    }
    Using::ModuleUse m_use;
};
FileModule s_module;

}  // namespace

bool SupportsSparseFiles(const char* path) {
    Request request = PathRequest(OP_GET_VOLUME_CAPABILITIES, path);
    return Send(&request) && request.m_sparseSupported;
}

bool Close(StreamRecord* file) {
    Request request = FileRequest(OP_CLOSE, file);
    return Send(&request);
}

bool CreateDirectory(const char* path, bool sharedAccess) {
    Request request = PathRequest(OP_CREATE_DIRECTORY, path);
    request.m_recursive = true;
    request.m_sharedAccess = sharedAccess;
    return Send(&request);
}

bool DeleteInStack(const LayerRef& stack, const char* path) {
    Request request = PathRequest(OP_DELETE, path);
    return Dispatch(stack, &request);
}

bool Delete(const char* path) {
    Request request = PathRequest(OP_DELETE, path);
    return Send(&request);
}

// A missing path, a null path and a failed query all give FILE_TYPE_NONE.
int GetFileTypeInStack(const LayerRef& stack, const char* path) {
    if (!path) return FILE_TYPE_NONE;
    Request request = PathRequest(OP_GET_ATTRIBUTES, path);
    if (!Dispatch(stack, &request)) return FILE_TYPE_NONE;
    return request.m_infoStorage.m_type;
}

int GetFileType(const char* path) {
    if (!path) return FILE_TYPE_NONE;
    LayerRef stack;
    GetCurrentStack(&stack);
    return GetFileTypeInStack(stack, path);
}

bool Flush(StreamRecord* file) {
    Request request = FileRequest(OP_FLUSH, file);
    return Send(&request);
}

bool GetFileInfo(const char* path, FileInfo* out) {
    Request request = PathRequest(OP_GET_FILE_INFO, path);
    if (!Send(&request)) return false;
    *out = request.m_infoStorage;
    return true;
}

const FileInfo* GetFileInfo(StreamRecord* file) {
    Request request = FileRequest(OP_GET_FILE_INFO, file);
    if (!Send(&request) || !request.m_info) return &kNoInfo;
    return request.m_info;
}

bool GetFileInfo(StreamRecord* file, FileInfo* out) {
    Request request = FileRequest(OP_GET_FILE_INFO, file);
    if (!Send(&request) || !request.m_info) return false;
    *out = *request.m_info;
    return true;
}

bool GetFreeSpace(const char* path, uint64_t* out) {
    Request request = PathRequest(OP_GET_FREE_SPACE, path);
    if (!Send(&request)) return false;
    *out = static_cast<uint64_t>(request.m_value);
    return true;
}

// A failed query and a full volume both give 0; the overload with an out parameter tells them
// apart.
uint64_t GetFreeSpace(const char* path) {
    uint64_t bytes = 0;
    return GetFreeSpace(path, &bytes) ? bytes : 0;
}

uint32_t GetRootLength(const char* path) {
    Request request = PathRequest(OP_GET_ROOT_LENGTH, path);
    if (!Send(&request)) return 0;
    return static_cast<uint32_t>(request.m_value);
}

bool GetWorkingDirectory(char* buffer, uint32_t size) {
    if (buffer && size > 0) buffer[0] = '\0';
    Request request;
    request.m_op = OP_GET_WORKING_DIRECTORY;
    request.m_outBuffer = buffer;
    // The request's size is signed, so larger values are capped: 3000000000 would otherwise turn
    // into -1294967296.
    request.m_outSize = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
    return Send(&request);
}

bool IsAbsolutePath(const char* path) {
    Request request = PathRequest(OP_IS_ABSOLUTE_PATH, path);
    return Send(&request);
}

bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize) {
    Request request = PathRequest(OP_GET_FULL_PATH, path);
    request.m_outBuffer = out;
    request.m_outSize = static_cast<int32_t>(outSize > INT32_MAX ? INT32_MAX : outSize);
    return Send(&request);
}

bool OpenInStack(const LayerRef& stack, const char* path, uint32_t mode, int, StreamRecord** out) {
    Request request = PathRequest(OP_OPEN, path);
    request.m_flags = mode;
    if (!Dispatch(stack, &request)) return false;
    *out = request.m_file;
    return true;
}

bool Open(const char* path, uint32_t mode, int unused, StreamRecord** out) {
    LayerRef stack;
    GetCurrentStack(&stack);
    return OpenInStack(stack, path, mode, unused, out);
}

bool EnumerateDirectoryInStack(const LayerRef& stack, const char* directory, void* user, DirVisitor visitor,
                               bool flag) {
    Request request = PathRequest(OP_ENUMERATE_DIRECTORY, directory);
    request.m_user = user;
    request.m_visitor = visitor;
    request.m_flags = flag ? 1 : 0;
    return Dispatch(stack, &request);
}

bool EnumerateDirectory(const char* directory, void* user, DirVisitor visitor, bool flag) {
    LayerRef stack;
    GetCurrentStack(&stack);
    return EnumerateDirectoryInStack(stack, directory, user, visitor, flag);
}

// The count is set to zero before the request, so after a failure it reads 0 and not the size
// asked for.
bool ReadAtEx(StreamRecord* file, void* buffer, uint64_t offset, uint32_t* inOutSize) {
    Request request = FileRequest(OP_READ_AT, file);
    request.m_buffer = buffer;
    request.m_size = *inOutSize;
    request.m_value = static_cast<int64_t>(offset);
    *inOutSize = 0;
    if (!Send(&request)) return false;
    *inOutSize = request.m_size;
    return true;
}

// Succeeds only for the full size: if 100 of 4096 bytes arrive the answer is false, although the
// buffer has been partly filled. Callers that accept a short read use ReadAtEx.
bool ReadAt(StreamRecord* file, void* buffer, uint64_t offset, uint32_t size) {
    uint32_t count = size;
    return ReadAtEx(file, buffer, offset, &count) && count == size;
}

bool RemoveDirectoryInStack(const LayerRef& stack, const char* path) {
    Request request = PathRequest(OP_REMOVE_DIRECTORY, path);
    return Dispatch(stack, &request);
}

bool RemoveDirectory(const char* path) {
    LayerRef stack;
    GetCurrentStack(&stack);
    return RemoveDirectoryInStack(stack, path);
}

bool SetNormalAttributes(const char* path) {
    Request request = PathRequest(OP_SET_FILE_INFO, path);
    // The mask names the fields of m_infoStorage that are to be applied, so the others need no
    // values.
    request.m_setMask = kSetAttributes;
    request.m_infoStorage.m_attributes = ATTRIBUTE_NORMAL;
    return Send(&request);
}

bool SetSize(StreamRecord* file, uint64_t size) {
    Request request = FileRequest(OP_SET_END_OF_FILE, file);
    request.m_value = static_cast<int64_t>(size);
    request.m_whence = 0;
    return Send(&request);
}

bool SetSparse(StreamRecord* file, bool releaseAll) {
    Request request = FileRequest(OP_SET_SPARSE, file);
    request.m_releaseAll = releaseAll;
    return Send(&request);
}

bool SetLastWriteTime(StreamRecord* file, int64_t time) {
    Request request = FileRequest(OP_SET_FILE_INFO, file);
    // FileRequest does not set m_info, so it is pointed at the request's own storage here.
    request.m_info = &request.m_infoStorage;
    request.m_infoStorage.m_lastWriteTime = time;
    request.m_setMask = kSetLastWriteTime;
    return Send(&request);
}

bool SetPosition(StreamRecord* file, int whence, int64_t offset) {
    Request request = FileRequest(OP_SET_POSITION, file);
    request.m_whence = whence;
    request.m_value = offset;
    return Send(&request);
}

// After a failure *inOutSize still holds the requested size, unlike in ReadAtEx, so the return
// value has to be checked first.
bool WriteAtEx(StreamRecord* file, const void* data, uint64_t offset, uint32_t* inOutSize) {
    Request request = FileRequest(OP_WRITE_AT, file);
    request.m_buffer = const_cast<void*>(data);
    request.m_size = *inOutSize;
    request.m_value = static_cast<int64_t>(offset);
    if (!Send(&request)) return false;
    *inOutSize = request.m_size;
    return true;
}

bool WriteAt(StreamRecord* file, const void* data, uint64_t offset, uint32_t size) {
    return WriteAtEx(file, data, offset, &size);
}

// Path and mode are saved before the close, as the record may not be used after it. If the copy
// cannot be allocated the file stays open and *file is unchanged; if the new open fails, *file is
// null.
bool Reopen(StreamRecord** file) {
    StreamRecord* record = *file;
    size_t length = std::strlen(record->m_path);
    char* path = static_cast<char*>(detail::AllocateZeroed(length + 1));
    if (!path) return false;
    std::memcpy(path, record->m_path, length + 1);
    uint32_t mode = record->m_mode;
    Close(record);
    *file = nullptr;
    bool ok = Open(path, mode, 0, file);
    detail::FreeBlock(path);
    return ok;
}

// Takes everything up to and including the last separator: "a/b/c.txt" gives "a/b/". A path
// without a separator has no parent to make and counts as success.
bool CreateParentDirectory(const char* path) {
    if (!path) return true;
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (Path::IsSeparator(*p)) last = p;
    }
    if (!last) return true;
    std::string dir(path, static_cast<size_t>(last - path) + 1);
    if (dir.size() >= static_cast<size_t>(kMaxPath)) dir.resize(kMaxPath - 1);
    LayerRef below;
    GetStackBelowStreaming(&below);
    if (GetFileTypeInStack(below, dir.c_str()) == FILE_TYPE_DIRECTORY) return true;
    if (CreateDirectory(dir.c_str(), true)) return true;
    // Creation can also fail because another thread made the directory since the first check, so a
    // second look decides.
    return GetFileTypeInStack(below, dir.c_str()) != FILE_TYPE_NONE;
}

namespace {

struct ForEachState {
    DirVisitor m_visitor;
    void* m_user;
    std::vector<std::string> m_directories;
};

// Sends files on at once with the caller's own user pointer and only notes directories. The name
// is copied into a string because it is needed after the enumeration has ended.
bool CollectingVisitor(const DirEntry& entry) {
    auto* state = static_cast<ForEachState*>(entry.m_user);
    if (entry.m_isDirectory) {
        state->m_directories.emplace_back(entry.m_name);
        return true;
    }
    return state->m_visitor(DirEntry{entry.m_directory, entry.m_name, state->m_user, false});
}

}  // namespace

// Directories are visited after all files, when the enumeration is over. If the enumeration fails
// they are not visited at all, and a false answer for one directory ends the loop.
bool ForEachFileWith(const LayerRef& stack, const char* directory, void* user, DirVisitor visitor) {
    ForEachState state{visitor, user, {}};
    if (!EnumerateDirectoryInStack(stack, directory, &state, &CollectingVisitor, false)) return false;
    for (const std::string& name : state.m_directories) {
        if (!visitor(DirEntry{directory, name.c_str(), user, true})) return false;
    }
    return true;
}

// Counts the root with its separator: "C:\dir" gives 3, "C:dir" 2 and "\\srv\share\x" 12.
// "\\srv\share" gives 12 as well, one more than its length, as if the separator were there, so the
// result must not be used as an index unchecked. A path with neither form gives 0.
uint32_t GetRootLengthWindows(const char* path) {
    if (!path || !*path) return 0;
    std::string copy(path);
    for (char& c : copy) {
        if (c == '\\') c = '/';
    }
    if (copy.size() >= 2 && copy[1] == ':') return copy.size() >= 3 && copy[2] == '/' ? 3 : 2;
    if (copy.size() >= 2 && copy[0] == '/' && copy[1] == '/') {
        size_t first = copy.find('/', 2);
        if (first != std::string::npos) {
            size_t second = copy.find('/', first + 1);
            if (second != std::string::npos) return static_cast<uint32_t>(second + 1);
        }
        return static_cast<uint32_t>(copy.size() + 1);
    }
    return 0;
}

// A bare root does not count: "C:\" is refused and "C:\a" accepted, and a double separator needs
// something after it. The drive test reads from left to right and stops at the first mismatch, so
// it does not read past a short string's end.
bool IsAbsolutePathWindows(const char* path) {
    if (!path) return false;
    const auto separator = Path::IsSeparator;
    if (separator(path[0]) && separator(path[1])) return path[2] != '\0';
    bool alpha = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    return alpha && path[1] == ':' && separator(path[2]) && path[3] != '\0';
}

// Converts to nanoseconds since 2000-01-01: 946684801 seconds and 5 nanoseconds give 1000000005.
// Times before 2000 are negative.
int64_t FromUnixTime(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t kEpochOffset = 946684800;  // seconds from 1970-01-01 to 2000-01-01
    int64_t shifted;
    int64_t scaled;
    int64_t result;
    if (__builtin_sub_overflow(seconds, kEpochOffset, &shifted) ||
        __builtin_mul_overflow(shifted, int64_t{1000000000}, &scaled) ||
        __builtin_add_overflow(scaled, nanoseconds, &result)) {
        // A signed 64-bit count of nanoseconds spans about 292 years each way. Times outside it
        // are held at the nearer limit instead of wrapping round, and the side of 2000 they lie on
        // picks which.
        return seconds < kEpochOffset ? INT64_MIN : INT64_MAX;
    }
    return result;
}

}  // namespace Quillmar::File
