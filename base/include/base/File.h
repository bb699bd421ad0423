// The file API of the whole program: requests dispatched through a reference-counted stack of
// file-system layers, the process-wide stack (the OS layer over the null layer) and its front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace Quillmar::File {

// Longest path the layers accept, terminator included.
constexpr int kMaxPath = 4096;

// An operating-system file descriptor; kInvalidHandle marks a record without a usable one.
using Handle = int;
constexpr Handle kInvalidHandle = -1;

enum OpenMode : uint32_t {
    OPEN_MODE_READ = 0x0001,
    OPEN_MODE_WRITE = 0x0002,
    // An open with neither share bit holds the file alone; opens with either share it with each other.
    OPEN_MODE_SHARE_READ = 0x0004,
    OPEN_MODE_SHARE_WRITE = 0x0008,
    OPEN_MODE_WRITE_THROUGH = 0x0040,  // no caching: buffers and offsets must then be block-aligned
    OPEN_MODE_TEMPORARY = 0x0080,
    OPEN_MODE_CREATE = 0x0100,    // create or truncate
    OPEN_MODE_APPEND = 0x0200,    // position at the end after opening
    OPEN_MODE_TRUNCATE = 0x0400,  // create or truncate
    OPEN_MODE_CREATE_NEW = 0x0800,
    OPEN_MODE_EXISTING = 0x1000,
    OPEN_MODE_PREALLOCATE_FAST = 0x2000,
    OPEN_MODE_PREALLOCATE_SLOW = 0x4000,
    OPEN_MODE_STREAMING_READ_ONLY = 0x8000,
};

enum Attributes : uint32_t {
    ATTRIBUTE_READONLY = 0x01,
    ATTRIBUTE_HIDDEN = 0x02,
    ATTRIBUTE_SYSTEM = 0x04,
    ATTRIBUTE_ARCHIVE = 0x08,
    ATTRIBUTE_TEMPORARY = 0x10,
    ATTRIBUTE_NORMAL = 0x20,
    ATTRIBUTE_DIRECTORY = 0x40,
};

enum FileType : int32_t {
    FILE_TYPE_NONE = 0,
    FILE_TYPE_FILE = 1,
    FILE_TYPE_DIRECTORY = 2,
};

// Operation codes: the slot number times 4.
enum Operation : uint32_t {
    OP_GET_VOLUME_CAPABILITIES = 0,
    OP_SET_WORKING_DIRECTORY = 4,
    OP_CLOSE = 8,
    OP_NONE = 12,
    OP_GET_WORKING_DIRECTORY = 16,
    OP_ENUMERATE_DIRECTORY = 20,
    OP_GET_ATTRIBUTES = 24,
    OP_FLUSH = 28,
    OP_GET_FILE_INFO = 32,
    OP_GET_FREE_SPACE = 36,
    OP_GET_POSITION = 40,
    OP_GET_ROOT_LENGTH = 44,
    OP_IS_ABSOLUTE_PATH = 48,
    OP_IS_READ_ONLY = 52,
    OP_GET_FULL_PATH = 56,
    OP_CREATE_DIRECTORY = 60,
    OP_MOVE = 64,
    OP_COPY = 68,
    OP_OPEN = 72,
    OP_READ = 76,
    OP_READ_AT = 80,
    OP_REMOVE_DIRECTORY = 84,
    OP_REOPEN = 88,
    OP_SET_END_OF_FILE = 92,
    OP_SET_FILE_INFO = 96,
    OP_SET_POSITION = 100,
    OP_SET_SPARSE = 104,
    OP_ZERO_RANGE = 108,
    OP_DELETE = 112,
    OP_WRITE = 116,
    OP_WRITE_AT = 120,
    OP_SHUTDOWN = 124,
};
constexpr int kSlotCount = 32;

// SetFileInfo mask bits.
constexpr uint32_t kSetAttributes = 0x04;
constexpr uint32_t kSetLastWriteTime = 0x10;

// Times are nanoseconds since 2000-01-01 00:00:00 UTC.
struct FileInfo {
    const char* m_path = nullptr;  // set for open files, null after a path query
    uint64_t m_size = 0;
    uint64_t m_sizeOnDisk = 0;  // allocated bytes; smaller than m_size for sparse files
    uint32_t m_attributes = 0;  // Attributes bits
    int64_t m_creationTime = 0;
    int64_t m_lastWriteTime = 0;
    int64_t m_lastAccessTime = 0;
    int32_t m_type = FILE_TYPE_NONE;
    bool m_isNormal = false;
};

// The open-file record, made by a layer's Open and freed by its Close. The path follows the record
// in the same block. A record is not locked: one open file is used by one thread at a time.
struct StreamRecord {
    Handle m_handle = kInvalidHandle;
    uint32_t m_mode = 0;
    bool m_infoValid = false;  // cleared by every write and size change
    FileInfo m_info;
    void* m_layerData = nullptr;   // owned by the layer that opened the file; null for the OS layer
    const char* m_path = nullptr;  // points at Name()
    bool m_sparse = false;         // set by SetSparse; ranges of a sparse file can be released

    char* Name() { return reinterpret_cast<char*>(this + 1); }
};

struct DirEntry {
    const char* m_directory;  // exactly as the caller passed it
    const char* m_name;       // UTF-8, at most 1023 bytes
    void* m_user;
    bool m_isDirectory;  // false for a symbolic link, even to a directory
};
using DirVisitor = bool (*)(const DirEntry& entry);

struct PreallocateOptions;
class LayerRef;
struct Request;

using LayerSlot = bool (*)(LayerRef* self, Request* request);
struct LayerTable {
    LayerSlot m_slots[kSlotCount];
};

// One request, built on the sender's stack; a layer reads only the fields of its operation.
struct Request {
    uint32_t m_op = 0;
    const char* m_path = nullptr;
    const char* m_destination = nullptr;
    StreamRecord* m_file = nullptr;
    FileInfo* m_info = nullptr;
    FileInfo m_infoStorage;
    uint32_t m_setMask = 0;
    uint32_t m_flags = 0;
    void* m_buffer = nullptr;
    uint32_t m_size = 0;
    int64_t m_value = 0;
    int64_t m_length = 0;
    int32_t m_whence = 0;
    char* m_outBuffer = nullptr;
    int32_t m_outSize = 0;
    bool m_recursive = false;
    void* m_user = nullptr;
    DirVisitor m_visitor = nullptr;
    PreallocateOptions* m_preallocate = nullptr;
    bool m_overwrite = false;
    bool m_sharedAccess = false;
    bool m_releaseAll = false;
    bool m_sparseSupported = false;
};

struct StackNode;

// A counted pointer to a stack node. Not itself thread-safe: each thread holds its own copies.
class LayerRef {
public:
    LayerRef() = default;
    explicit LayerRef(StackNode* node);
    LayerRef(const LayerRef& other);
    LayerRef& operator=(const LayerRef& other);
    LayerRef& operator=(StackNode* node);
    ~LayerRef();

    StackNode* Get() const { return m_node; }
    explicit operator bool() const { return m_node != nullptr; }

private:
    StackNode* m_node = nullptr;
};

// One node of a stack: the layer below first, so a node can serve as the stack below itself.
struct StackNode {
    LayerRef m_next;
    LayerTable m_ops;
    const LayerTable* m_source;
    std::atomic<long> m_refCount;

    static StackNode* Create(const LayerTable* table);
    static long Release(StackNode* node);
};

extern const LayerTable FileStack_Null;
extern const LayerTable FileStack_Bootstrap;
extern const LayerTable FileStack_Win32;
// Partial-file storage's layer, recognised on a stack by this table's address. The base library's own
// definition forwards every request; the streaming storage defines the real table, which then takes
// its place at link time.
extern const LayerTable FileStack_Streaming;

// Stack and dispatch.
bool Dispatch(const LayerRef& stack, Request* request);
LayerRef* GetStackHolder();
void GetCurrentStack(LayerRef* out);
void GetStackBelowStreaming(LayerRef* out);
void FindStreamingLayer(LayerRef* out, const LayerRef& stack);
void PushWin32Layer(LayerRef& stack);
// Makes a node of table the top of the process-wide stack.
void PushLayer(const LayerTable* table);
// Removes the top of the process-wide stack when it was made from table; false otherwise.
bool PopLayer(const LayerTable* table);
bool InstallDefaultStack(LayerRef* self, Request* request);
void Shutdown();

// Front end: each call fills one request and dispatches it on the current stack (or the one given). The
// Win32 layer resolves a path below a confined folder (platform/confined_folder.h) beneath the folder's held
// descriptor: no link there is followed (a link is an entry of its own), and the folder's own path names the
// held folder.
bool SupportsSparseFiles(const char* path);
bool Close(StreamRecord* file);
bool CreateDirectory(const char* path, bool sharedAccess);
bool Delete(const char* path);
bool DeleteInStack(const LayerRef& stack, const char* path);
int GetFileType(const char* path);
int GetFileTypeInStack(const LayerRef& stack, const char* path);
bool Flush(StreamRecord* file);
bool GetFileInfo(const char* path, FileInfo* out);
const FileInfo* GetFileInfo(StreamRecord* file);  // never null: all zero on failure
bool GetFileInfo(StreamRecord* file, FileInfo* out);
uint64_t GetFreeSpace(const char* path);  // 0 also when the volume cannot be asked
// False, out untouched, when the volume cannot be asked.
bool GetFreeSpace(const char* path, uint64_t* out);
uint32_t GetRootLength(const char* path);
bool GetWorkingDirectory(char* buffer, uint32_t size);
bool IsAbsolutePath(const char* path);
bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize);
bool Open(const char* path, uint32_t mode, int unused, StreamRecord** out);
// A stdio stream on path in fopen's mode ("r", "w" or "a", with "+" and "b"), straight from the operating
// system: a file it makes is 0644 whatever the umask, and a link at path is never written through (null,
// errno ELOOP).
FILE* OpenStream(const char* path, const char* mode);
bool OpenInStack(const LayerRef& stack, const char* path, uint32_t mode, int unused, StreamRecord** out);
bool EnumerateDirectory(const char* directory, void* user, DirVisitor visitor, bool flag);
bool EnumerateDirectoryInStack(const LayerRef& stack, const char* directory, void* user, DirVisitor visitor,
                               bool flag);
bool ReadAtEx(StreamRecord* file, void* buffer, uint64_t offset, uint32_t* inOutSize);
bool ReadAt(StreamRecord* file, void* buffer, uint64_t offset, uint32_t size);
bool RemoveDirectory(const char* path);
bool RemoveDirectoryInStack(const LayerRef& stack, const char* path);
bool SetNormalAttributes(const char* path);
bool SetSize(StreamRecord* file, uint64_t size);
bool SetSparse(StreamRecord* file, bool releaseAll);
bool SetLastWriteTime(StreamRecord* file, int64_t time);
bool SetPosition(StreamRecord* file, int whence, int64_t offset);
bool WriteAtEx(StreamRecord* file, const void* data, uint64_t offset, uint32_t* inOutSize);
bool WriteAt(StreamRecord* file, const void* data, uint64_t offset, uint32_t size);
bool Reopen(StreamRecord** file);
bool CreateParentDirectory(const char* path);

// Visits every file of directory, then every subdirectory (not recursively), each with Visitor.
template <DirVisitor Visitor>
bool ForEachFile(const LayerRef& stack, const char* directory, void* user);
bool ForEachFileWith(const LayerRef& stack, const char* directory, void* user, DirVisitor visitor);

template <DirVisitor Visitor>
bool ForEachFile(const LayerRef& stack, const char* directory, void* user) {
    return ForEachFileWith(stack, directory, user, Visitor);
}

// Windows path-text rules, kept as pure helpers; the OS layer itself answers with POSIX rules.
//   GetRootLengthWindows("C:") => 2, ("C:/x") => 3, ("//srv/share/dir") => 12, ("//srv") => 6
//   IsAbsolutePathWindows("C:/a") => true, ("C:/") => false, ("//a") => true, ("/a") => false
uint32_t GetRootLengthWindows(const char* path);
bool IsAbsolutePathWindows(const char* path);

// Nanoseconds since 2000-01-01 UTC from POSIX seconds and nanoseconds, saturating at the int64 limits.
int64_t FromUnixTime(int64_t seconds, int64_t nanoseconds);

}  // namespace Quillmar::File
