// The state of one open archive: its host file, the header found in it, the tables loaded from it and
// the names known from its listfile, reached through its handle; and the opening of its files: the stacks
// they get, the layers of those stacks that read archives, and the references each file holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/format/GrvFormat.h"
#include "archive/iostack/IOStack.h"
#include "base/File.h"
#include "base/Lock.h"

namespace System_Grevo {

// One name of the name list; the text lives in the record's listfile or is a literal.
struct NameEntry {
    const char* name;
    uint32_t blockIndex;  // all ones: a special file, or a name the tables lack
};

struct ArchiveRecord {
    ArchiveRecord() = default;
    ArchiveRecord(const ArchiveRecord&) = delete;
    ArchiveRecord& operator=(const ArchiveRecord&) = delete;

    Quillmar::Lock::CriticalSection lock;
    uint64_t handle = 0;     // the ZFileArchiveHandle of the record
    IOStackHandle hostFile;  // empty for a directory archive
    uint32_t priority = 0;
    int32_t serial = 0;
    uint8_t headerImage[kHeaderImageSize] = {};
    ArchiveHeader header = {};
    uint64_t archiveBase = 0;  // the header's position in the host file
    uint64_t archiveEnd = 0;
    uint64_t userDataPos = 0;
    uint32_t userDataSize = 0;
    uint32_t flags = 0;  // the open flags
    uint32_t sectorSize = 0x4000;
    uint32_t rawChunkSize = 0;
    bool compressedTables = false;
    bool setSizeOnWrite = true;
    char nameStorage[Quillmar::File::kMaxPath] = {};  // the name as given at open
    const char* name = nameStorage;
    std::string directoryPath;
    uint32_t attributeMask = 0;
    uint32_t attributeComputeMask = 0x5;  // 0x1 CRC32, 0x4 MD5
    std::vector<uint16_t> sectorCompression;
    std::unique_ptr<HetTable> hetTable;
    std::unique_ptr<BetTable> betTable;
    std::vector<BlockEntry> blocks;
    std::vector<HashEntry> hashTable;
    std::atomic<bool> tablesLoaded{false};
    uint16_t locale = 0;
    uint8_t platform = 0;
    std::vector<NameEntry> names;
    std::vector<char> listFile;
    bool (*onLastRelease)(ArchiveRecord* record) = nullptr;  // set once the archive is changed
    std::atomic<int32_t> openCount{0};
    int32_t nameListCount = 0;
    bool listfileComplete = false;
    std::vector<std::unique_ptr<char[]>> namePool;  // names of created files, in 260000-byte blocks
    uint32_t namePoolFree = 0;                      // free bytes of the last block
    std::string hostPath;                           // the host file's path when opened by path
    Quillmar::File::StreamRecord* writeCacheBackup = nullptr;  // held while the archive is changed

    // Space accounting of a writable archive, archive-relative, under spaceMutex. The right to append
    // at usedEnd is a token: a sector writer holds it from its first write until its file is complete
    // and gives it back itself, from whatever thread finishes or destroys it.
    std::mutex spaceMutex;
    std::condition_variable appendReleased;
    int64_t usedEnd = -1;
    int64_t reservedBytes = 0;
    std::multimap<int64_t, uint32_t> freeSpace;  // expanded size of a free span -> its block index
    const void* appendOwner = nullptr;
    std::thread::id appendThread;

    uint32_t BlockCount() const { return betTable ? betTable->entryCount : uint32_t(blocks.size()); }
};

// The library-wide switch that turns repair on demand off (on in this system, as the locator sets it).
bool IsRepairDisabled();
void SetRepairDisabled(bool disabled);

// Block entry index of the record, from its block vector or its BET table; false when out of range.
bool GetBlockEntry(const ArchiveRecord* record, BlockEntry* out, uint32_t index);

// The layers of the stacks of archived files, registered with the I/O stack's manager before the first
// such stack is built (the openers below do it).
extern const IOLayer kGrevoReadLayer;
extern const IOLayer kMetadataLayer;
extern const IOLayer kDeltaLayer;
extern const IOLayer kAttributesLayer;
extern const IOLayer kMD5VerifyLayer;
void RegisterArchiveLayers();

// Opens an archived file on the archived-file layer's stack (see the layer flags of the I/O stack).
bool OpenArchivedFile(const char* name, ArchiveRecord* record, uint64_t holderArchiveHandle,
                      const BlockEntry* entry, uint32_t blockIndex, uint32_t openFlags, IOStackHandle* out);

// Opens a new archived file for writing (its stack as OpenArchivedFile's, with IOOPEN_WRITE).
bool CreateArchivedFile(const char* name, ArchiveRecord* record, const BlockEntry* entry, uint32_t blockIndex,
                        uint32_t openFlags, IOStackHandle* out);

// The MD5 companion of a data file (Open carries the data file and the chunk size).
bool OpenMD5VerifyStack(IOStackFile* dataFile, uint32_t chunkSize, uint32_t openFlags, IOStackHandle* out);
// Puts an MD5 companion between a file's handler and the stored bytes; see the archive's rawChunkSize.
bool AttachMD5Verify(IOStackFile* file, uint32_t chunkSize, uint32_t openFlags, IOStackFile** handlerOwner);
// The data file's position in the host file, where the companion's digests are counted from.
void SetMD5BaseOffset(const IOStackHandle& companion, uint64_t base);

// For a patch file under the metadata layer: checks the metadata block at the start of its stored data
// and moves the file onto the stack with the delta layer; true at once when that was done before.
bool ReadAndInitializeMetadata(IOStackFile* file);

// References the file's archive, and the archive it was found in when that is another one, for as long as
// the file is open (the archived-file layer's Close gives them back); false when the holder is gone.
bool ReferenceArchives(IOStackFile* file);
void ReleaseArchives(IOStackFile* file);

// The host file's record of the archive that opened the file; that archive's handle; the handle of the
// archive the file was found in (the opening one unless another holds it). Null and 0 for no file.
Quillmar::File::StreamRecord* GetArchiveStreamRecord(const IOStackHandle& file);
uint64_t GetOpeningArchiveHandle(const IOStackHandle& file);
uint64_t GetArchiveHandle(const IOStackHandle& file);

// Space inside a writable archive. Sizes are stored sizes; the expanded size adds the per-chunk digests
// that follow stored data (unless raw). Positions are archive-relative; all ones is a failure.
uint64_t ExpandedSize(const ArchiveRecord* record, uint64_t size);
uint64_t GetFreeSpace(ArchiveRecord* record);
bool ReserveSpace(ArchiveRecord* record, uint64_t size);
uint64_t AllocateSpace(ArchiveRecord* record, uint64_t size, bool useFreeMap, bool raw);
void ReturnSpace(ArchiveRecord* record, uint64_t position, uint64_t oldSize, uint64_t newSize, bool raw);
// Takes the append token for owner and gives the end of used space; false when another writer of the
// calling thread holds it (waiting would never end). Other threads' writers are waited for.
bool BeginAppend(ArchiveRecord* record, const void* owner, uint64_t* position);
// The owner's appended file is complete: the end grows by the expanded written size, the reservation
// shrinks by the expanded reserved size, and the token is given back.
void CommitAppendedSpace(ArchiveRecord* record, const void* owner, uint64_t written, uint64_t reserved);
// The end of the furthest stored file, or extra when that is further: where new data goes first.
uint64_t EndOfStoredFiles(const ArchiveRecord* record, uint64_t extra);
void InitializeSpace(ArchiveRecord* record, uint64_t extra);
void RebuildFreeSpaceMap(ArchiveRecord* record);
// Locality of archive bytes: 1 local, 0 not, -1 or 2 undetermined. Without streaming, always local.
int IsArchiveRangeLocal(const IOStackHandle& file, uint64_t offset, uint64_t size);

}  // namespace System_Grevo

namespace System_ZFile {
// Holds a counted reference to a handle's record and, in its locking form, the record's lock.
class ArchiveLock {
public:
    ArchiveLock(uint64_t handle, bool lock);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;
    void Reset(uint64_t handle);
    System_Grevo::ArchiveRecord* Get() const { return m_record; }

private:
    System_Grevo::ArchiveRecord* m_record = nullptr;
    bool m_locked = false;
    bool m_wantLock;
};
}  // namespace System_ZFile

// The cell of one open file of the file API.
struct ZFileFileCell {
    System_Grevo::IOStackHandle file;
};
using ZFileFileHandle = ZFileFileCell*;
