// The I/O stack every archive file goes through: a stack of layers chosen by a flag word, each doing
// some of eleven operations and passing the rest down; the open file object with its counted handle;
// the process-wide manager that builds one stack per flag word; and the functions that open files.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/format/GrvFormat.h"

namespace Quillmar::File {
struct StreamRecord;
}
namespace Quillmar::Lock {
class CriticalSection;
}
namespace Quillmar::Grevo {
class GrvErrorHandler;
}

namespace System_Grevo {

struct ArchiveRecord;
struct IOStackFile;
class IOHandler;
struct MD5VerifyData;
struct AttributesState;
struct MemoryFileState;
struct SectorAlignState;
struct AlignUnitState;
struct WriteVerifyState;

enum IOOperation : uint32_t {
    IOOP_OPEN = 0,
    IOOP_CLOSE = 1,
    IOOP_READ = 2,
    IOOP_WRITE = 3,
    IOOP_FLUSH = 4,
    IOOP_GET_SIZE = 5,
    IOOP_SET_SIZE = 6,
    IOOP_SET_POSITION = 7,
    IOOP_REOPEN = 8,
    IOOP_RELEASE_BUFFERS = 9,
    IOOP_GET_PHYSICAL_ADDRESS_SPAN = 10,
    IOOP_COUNT = 11,
};

// Layer flags; each names one layer.
enum : uint32_t {
    IOFLAG_DIRECT_FILE = 0x1,
    IOFLAG_GREVO_READ = 0x2,
    IOFLAG_MEMORY = 0x4,
    IOFLAG_ATTRIBUTES = 0x8,
    IOFLAG_LOCK = 0x10,
    IOFLAG_SECTOR_ALIGN = 0x40,
    IOFLAG_ALIGN_UNIT = 0x80,
    IOFLAG_WRITE_VERIFY = 0x100,
    IOFLAG_METADATA = 0x200,
    IOFLAG_DELTA = 0x400,
    IOFLAG_MD5_VERIFY = 0x4000,
    IOFLAG_BASE_OFFSET = 0x8000,
};

// Open flags.
enum : uint32_t {
    IOOPEN_CREATE_ALWAYS = 0x1,
    IOOPEN_WRITE = 0x4,
    IOOPEN_THREAD_SAFE = 0x20,
    IOOPEN_UNBUFFERED = 0x40,
    IOOPEN_VERIFY_WRITES = 0x80,
    IOOPEN_IN_PLACE = 0x200,
    IOOPEN_RAW = 0x400,
    IOOPEN_STANDALONE_REPAIR = 0x800,
    IOOPEN_READ_METADATA = 0x2000,
    IOOPEN_SHARE_WRITE = 0x8000,
    IOOPEN_REOPEN = 0x10000,
    IOOPEN_NO_INLINE_SECTOR_TABLE = 0x20000,
    IOOPEN_BELOW_STREAMING = 0x40000000,
};

struct IORequest {
    uint32_t operation;
    IOStackFile* file;
    const char* name;
    const char* path;
    uint32_t flags;  // open flags, the OpenMode of a direct open, or (span) the localOnly bool
    const BlockEntry* entry;
    uint32_t blockIndex;
    void* buffer;
    uint64_t offset;
    uint32_t size;
    bool belowStreaming;
};

struct IOLayer;
using IOLayerOp = bool (*)(const IOLayer* self, IORequest* request);

// A layer descriptor, or one level of a built stack. In a built stack every slot names the topmost
// implementation at or below its level; flags accumulate the flags of the levels below.
struct IOLayer {
    uint32_t flags;
    IOLayer* next;
    IOLayerOp ops[IOOP_COUNT];
};

// Sends the request to the next lower implementation of its operation; false at the bottom.
bool PassDown(const IOLayer* self, IORequest* request);
// The same for a request of another operation than the one the layer was called for: where the
// layer (its descriptor) does not implement that operation, self's own slot already names the next one.
bool PassDownFrom(const IOLayer* self, const IOLayer& layer, IORequest* request);

// The descriptors of the plain layers. The layers that read archives (archived file, metadata, delta,
// attributes, MD5 verify) are defined above the stack and registered with the manager.
extern const IOLayer kDirectFileLayer;
extern const IOLayer kMemoryLayer;
extern const IOLayer kBaseOffsetLayer;
extern const IOLayer kLockLayer;
extern const IOLayer kSectorAlignLayer;
extern const IOLayer kAlignUnitLayer;
extern const IOLayer kWriteVerifyLayer;

// A counted reference to an open file; an empty one answers every operation as documented.
class IOStackHandle {
public:
    IOStackHandle() = default;
    // Takes a new reference on file (null: empty).
    explicit IOStackHandle(IOStackFile* file);
    IOStackHandle(const IOStackHandle& other);
    IOStackHandle& operator=(const IOStackHandle& other);
    ~IOStackHandle();

    IOStackFile* Get() const { return m_file; }
    explicit operator bool() const { return m_file != nullptr; }

    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead);
    bool Write(const void* data, uint64_t offset, uint32_t size);
    bool Flush();
    uint64_t GetSize();  // all ones on failure
    bool SetSize(uint64_t size);
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* size, bool localOnly);
    // Drops the reference; the last one closes and frees the file, whatever its Close answered.
    bool Release();
    void Assign(const IOStackHandle& other);

private:
    IOStackFile* m_file = nullptr;
};

using ReadFunction = bool (*)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* size);
using WriteFunction = bool (*)(IOHandler* handler, const void* data, uint64_t offset, uint32_t size);

// One open file. Its layers' states hang off it; it is freed with its handlers once unreferenced.
struct IOStackFile {
    BlockEntry entry;
    uint32_t blockIndex;
    uint64_t position;
    Quillmar::File::StreamRecord* stream;
    const char* name;
    AttributesState* attributes;
    Quillmar::Lock::CriticalSection* lock;
    MemoryFileState* memory;
    SectorAlignState* sectorAlign;
    AlignUnitState* alignUnit;
    WriteVerifyState* writeVerify;
    void* delta;
    MD5VerifyData* md5Verify;
    IOHandler* handler;
    Quillmar::Grevo::GrvErrorHandler* errorHandler;
    ReadFunction readFunction;
    WriteFunction writeFunction;
    IOLayer* stackHead;
    ArchiveRecord* archive;
    uint64_t holderArchiveHandle;
    ArchiveRecord* holderArchive;  // the counted record of holderArchiveHandle, when another one
    bool archiveReferenced;        // the archived-file layer holds a reference on archive
    std::atomic<long> referenceCount;
    uint64_t baseOffset;
    bool repairing;
    bool deltaReady;
    char* ownedName;  // the direct-file layer's copy of the path
};

// The stored-byte reader of a file: reads and writes its inner file at basePosition + offset. The
// archived-file layer's sector handlers derive from it.
class IOHandler {
public:
    IOHandler(IOStackFile* file, const IOStackHandle& inner, uint64_t basePosition);
    virtual ~IOHandler() = default;
    virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* size);
    virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* size);
    virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* size, bool localOnly);
    virtual bool WriteData(const void* data, uint64_t offset, uint32_t size);
    virtual bool Finish() { return true; }
    virtual uint32_t ClampReadSize(uint32_t size, IOStackFile* file, uint64_t offset);
    virtual void RefreshPosition() {}
    virtual bool Resize() { return true; }
    virtual void SetPatchDataSize(uint64_t) {}

    // Installs the handler's read and write functions on its file.
    void Install();

    IOStackFile* m_file;
    IOStackHandle m_inner;
    uint64_t m_basePosition;
};

namespace IOStackManager {
// The head of the stack for the flag word, built on first use and kept until the module shuts down; null
// when the word names a layer that no one registered.
IOLayer* GetStack(uint32_t requestedFlags);
// Names the descriptor of a layer defined above the plain stack (its flags hold its one flag).
void RegisterLayer(const IOLayer& layer);
// The module's shutdown: frees every template (also run by the module registry).
void Shutdown();
}  // namespace IOStackManager

// The layers of a stack from the top, each by its own flag (the bottom, flags 0, is not listed).
uint32_t DescribeStack(const IOLayer* head, uint32_t* layers, uint32_t maxLayers);

// Allocates a file, puts it on the stack for stackFlags and sends it the Open request (operation and
// file are filled in); on failure the file is freed and out is empty.
bool OpenOnStack(uint32_t stackFlags, IORequest* request, IOStackHandle* out);
// The same for a file the caller made with NewStackFile and filled in; it is freed on failure.
IOStackFile* NewStackFile();
bool OpenOnStack(IOStackFile* file, uint32_t stackFlags, IORequest* request, IOStackHandle* out);

// Opens the file at path (name when path is null) on the base library's file API.
bool OpenFile(const char* name, uint32_t openFlags, const char* path, IOStackHandle* out);
bool CreateFile(const char* name, uint32_t createFlags, IOStackHandle* out);
// Gives the file its own copy of name (freed with the file); false when memory ran out.
bool SetOwnedName(IOStackFile* file, const char* name);

// Sends one request to a file's stack head; false for a file without one.
bool SendRequest(IOStackFile* file, IORequest* request);

}  // namespace System_Grevo
