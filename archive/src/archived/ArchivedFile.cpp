// Opening archived files: the stack each one gets, its MD5 companion, the references it holds on its
// archives, and the layers of this level that the I/O stack builds on request.
#include <atomic>
#include <cstring>

#include "archive/archived/ArchiveRecord.h"
#include "archive/archived/FileServices.h"
#include "archive/archived/Repair.h"
#include "base/Lock.h"

namespace System_Grevo {

namespace {

// Opens and creates files inside an archive, choosing the layers of each stack from the block
// entry, the archive and the open flags. When the archive keeps chunk digests, AttachMD5Verify
// then puts a companion stack between the file's handler and the host file, so that stored bytes
// pass through it. Archive lookups and references go through g_files, whose defaults find and open
// nothing until InstallFileServices replaces them. References taken by ReferenceArchives are given
// back by ReleaseArchives, while ArchiveLock holds one for a scope.
Quillmar::Lock::OnceFlag g_layersOnce;

void Register(void*) {
    for (const IOLayer* layer :
         {&kGrevoReadLayer, &kDeltaLayer, &kAttributesLayer, &kMetadataLayer, &kMD5VerifyLayer})
        IOStackManager::RegisterLayer(*layer);
}

std::atomic<bool> g_repairDisabled{true};

ArchiveRecord* NoArchive(bool, uint64_t) { return nullptr; }
bool NoRecord(ArchiveRecord*) { return false; }
// The default open clears the handle, so a caller that looks there finds null as well as the 0
// result.
int NoOpen(const char*, const uint8_t*, uint64_t, uint32_t, ZFileFileHandle* out) {
    if (out) *out = nullptr;
    return 0;
}
bool NoRead(ZFileFileHandle, void*, uint32_t, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    return false;
}
int64_t NoSeek(ZFileFileHandle, int64_t) { return 0; }
bool NoClose(ZFileFileHandle file) { return file == nullptr; }
int NoDelete(const char*, uint64_t) { return 0; }
bool NoEntry(const char*, const uint8_t*, uint64_t, uint32_t, uint64_t*, ArchiveRecord** record,
             BlockEntry*) {
    if (record) *record = nullptr;
    return false;
}

// Installed once, before any file of an archive is open, and only read afterwards.
FileServices g_files = {NoArchive, NoRecord, NoRecord, NoRecord, NoOpen,
                        NoRead,    NoSeek,   NoClose,  NoDelete, NoEntry};

}  // namespace

void InstallFileServices(const FileServices& services) { g_files = services; }
const FileServices& Files() { return g_files; }

bool GetBlockEntry(const ArchiveRecord* record, BlockEntry* out, uint32_t index) {
    // Fields the table doesn't carry, such as those of an absent digest list, then read as zero.
    std::memset(out, 0, sizeof(*out));
    if (const BetTable* bet = record->betTable.get()) {
        if (index >= bet->entryCount || !bet->GetEntry(index, out)) return false;
        if (!bet->crcs.empty()) out->crc32 = bet->crcs[index];
        if (!bet->md5s.empty()) std::memcpy(out->md5, &bet->md5s[16 * size_t(index)], 16);
        if (!bet->fileTimes.empty()) out->fileTime = bet->fileTimes[index];
        // Flags are packed eight to a byte, lowest bit first: index 10 is bit 2 of byte 1. The
        // shift binds tighter than the &.
        if (!bet->deltaFlags.empty()) out->deltaFlag = uint8_t(bet->deltaFlags[index / 8] >> (index % 8) & 1);
        return true;
    }
    if (index >= record->blocks.size()) return false;
    *out = record->blocks[index];
    return true;
}

void RegisterArchiveLayers() { Quillmar::Lock::CallOnce(&g_layersOnce, Register, nullptr); }

bool IsRepairDisabled() { return g_repairDisabled.load(); }
void SetRepairDisabled(bool disabled) { g_repairDisabled.store(disabled); }

bool ReferenceArchives(IOStackFile* file) {
    ArchiveRecord* archive = file->archive;
    // A holder archive is looked up only when the file lies in an archive other than the one it
    // was opened through. This comes before the other reference so that a failure leaves nothing
    // to give back.
    if (file->holderArchiveHandle && file->holderArchiveHandle != archive->handle) {
        file->holderArchive = Files().getArchive(true, file->holderArchiveHandle);
        if (!file->holderArchive) return false;
    }
    Files().addRefArchive(archive);
    file->archiveReferenced = true;
    return true;
}

// Clearing both fields makes a second call do nothing. DeltaOpen relies on the same fields: it
// blanks them around its close request so that the references survive a failed open.
void ReleaseArchives(IOStackFile* file) {
    if (file->holderArchive) Files().releaseArchive(file->holderArchive);
    file->holderArchive = nullptr;
    if (file->archiveReferenced) Files().releaseArchive(file->archive);
    file->archiveReferenced = false;
}

Quillmar::File::StreamRecord* GetArchiveStreamRecord(const IOStackHandle& handle) {
    const IOStackFile* file = handle.Get();
    if (!file || !file->archive || !file->archive->hostFile) return nullptr;
    return file->archive->hostFile.Get()->stream;
}

uint64_t GetOpeningArchiveHandle(const IOStackHandle& handle) {
    const IOStackFile* file = handle.Get();
    return file && file->archive ? file->archive->handle : 0;
}

uint64_t GetArchiveHandle(const IOStackHandle& handle) {
    const IOStackFile* file = handle.Get();
    if (!file) return 0;
    return file->holderArchiveHandle ? file->holderArchiveHandle : GetOpeningArchiveHandle(handle);
}

bool OpenArchivedFile(const char* name, ArchiveRecord* record, uint64_t holderArchiveHandle,
                      const BlockEntry* entry, uint32_t blockIndex, uint32_t openFlags, IOStackHandle* out) {
    RegisterArchiveLayers();
    uint32_t flags = IOFLAG_GREVO_READ;
    if (openFlags & IOOPEN_THREAD_SAFE) flags |= IOFLAG_LOCK;
    // Sums are computed here only for in-place opens; a plain read of an existing file leaves its
    // entry as it is.
    if ((openFlags & IOOPEN_IN_PLACE) && (record->attributeComputeMask & 0x5)) flags |= IOFLAG_ATTRIBUTES;
    // An existing patch starts on the metadata layer, to which DeltaOpen also returns a file when
    // its open fails; a patch being created gets the delta layer directly.
    if (entry->flags & BLOCK_PATCH_MASK) flags |= IOFLAG_METADATA;
    if (openFlags & IOOPEN_IN_PLACE) Files().beginChanges(record);
    IOStackFile* file = NewStackFile();
    if (!file) return false;
    file->archive = record;
    file->holderArchiveHandle = holderArchiveHandle;
    IORequest request{};
    request.name = name;
    request.entry = entry;
    request.blockIndex = blockIndex;
    request.flags = openFlags;
    if (!OpenOnStack(file, flags, &request, out)) return false;
    // A patch gets no companion here. When attaching fails, the stack is already open, so it is
    // released rather than handed out without its digest check.
    if (!(entry->flags & BLOCK_PATCH_MASK) && record->rawChunkSize > 0 &&
        !AttachMD5Verify(out->Get(), record->rawChunkSize, openFlags, nullptr)) {
        out->Release();
        return false;
    }
    return true;
}

bool CreateArchivedFile(const char* name, ArchiveRecord* record, const BlockEntry* entry, uint32_t blockIndex,
                        uint32_t openFlags, IOStackHandle* out) {
    RegisterArchiveLayers();
    uint32_t flags = IOFLAG_GREVO_READ;
    if ((record->attributeComputeMask & 0x5) && !(openFlags & IOOPEN_RAW)) flags |= IOFLAG_ATTRIBUTES;
    if (openFlags & IOOPEN_THREAD_SAFE) flags |= IOFLAG_LOCK;
    // Creating a patch needs the delta layer at once: its first write takes the sizes and digests
    // from the patch data, and its close writes the patch header.
    if (entry->flags & BLOCK_PATCH_FILE) flags |= IOFLAG_DELTA;
    IOStackFile* file = NewStackFile();
    if (!file) return false;
    file->archive = record;
    IORequest request{};
    request.name = name;
    request.entry = entry;
    request.blockIndex = blockIndex;
    request.flags = openFlags | IOOPEN_WRITE;
    if (!OpenOnStack(file, flags, &request, out)) return false;
    // An entry with both sizes 0 declares no data and so has no chunk to digest.
    if (record->rawChunkSize > 0 && (entry->compressedSize || entry->fileSize) &&
        !AttachMD5Verify(out->Get(), record->rawChunkSize, openFlags, nullptr)) {
        out->Release();
        return false;
    }
    return true;
}

bool OpenMD5VerifyStack(IOStackFile* dataFile, uint32_t chunkSize, uint32_t openFlags, IOStackHandle* out) {
    IOStackFile* file = NewStackFile();
    if (!file) return false;
    IORequest request{};
    request.entry = &dataFile->entry;
    request.buffer = dataFile;
    request.size = chunkSize;
    request.flags = openFlags;
    RegisterArchiveLayers();
    return OpenOnStack(file, IOFLAG_MD5_VERIFY, &request, out);
}

// Afterwards reads go from the file's handler to the companion, and from there through the
// companion's own handler to whatever the first one read before. Both handlers start from the same
// base position.
bool AttachMD5Verify(IOStackFile* file, uint32_t chunkSize, uint32_t openFlags, IOStackFile** handlerOwner) {
    IOStackHandle companion;
    if (!OpenMD5VerifyStack(file, chunkSize, openFlags, &companion)) return false;
    if (!file->handler) {
        if (!file->archive || !file->archive->hostFile) return false;
        (new IOHandler(file, file->archive->hostFile, file->entry.filePos))->Install();
        if (handlerOwner) *handlerOwner = file;
    }
    // The companion has to copy the current inner reader before the Assign below replaces it; the
    // other way round it would read from itself.
    IOStackFile* m = companion.Get();
    (new IOHandler(m, file->handler->m_inner, file->handler->m_basePosition))->Install();
    m->errorHandler = Quillmar::Grevo::CreateCompanionErrorHandler();
    if (!m->archive) m->archive = file->archive;
    if (!m->name) m->name = file->name;
    if (file->handler->m_inner) m->stream = file->handler->m_inner.Get()->stream;
    file->handler->m_inner.Assign(companion);
    SetMD5BaseOffset(file->handler->m_inner, file->entry.filePos);
    return true;
}

}  // namespace System_Grevo

namespace System_ZFile {

ArchiveLock::ArchiveLock(uint64_t handle, bool lock) : m_wantLock(lock) { Reset(handle); }

ArchiveLock::~ArchiveLock() { Reset(0); }

void ArchiveLock::Reset(uint64_t handle) {
    // The old record's lock is left before its reference goes, since the record may not outlive
    // that reference; the new one is referenced before it is locked. Handle 0 only lets go, which
    // is how the destructor uses it.
    if (m_record) {
        if (m_locked) m_record->lock.Leave();
        System_Grevo::Files().releaseArchive(m_record);
    }
    m_record = handle ? System_Grevo::Files().getArchive(true, handle) : nullptr;
    m_locked = m_record && m_wantLock;
    if (m_locked) m_record->lock.Enter();
}

}  // namespace System_ZFile
