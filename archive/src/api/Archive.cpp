/*
 * Keeps the library's open archives in a fixed table of slots and covers their life from opening
 * to the last release. Opening claims a slot, searches the host file for an archive header and
 * fills the record; a folder gets a record without any search. Callers hold a 64-bit handle that
 * names slot, serial and priority, and GetArchivePtr turns it into a counted record that
 * ReleaseArchive must give back. The release that takes the count from one to zero runs the
 * pending write, frees the record, settles the write-cache backup and frees the slot last. Tables
 * are loaded once per record, under its lock, by InitializeTables.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "../ArchiveError.h"
#include "../format/LittleEndian.h"
#include "archive/api/ZFile.h"
#include "archive/archived/FileServices.h"
#include "archive/archived/Repair.h"
#include "archive/format/GrvConstants.h"
#include "base/Debug.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Memory.h"
#include "base/Path.h"
#include "base/Process.h"
#include "base/String.h"
#include "base/Thread.h"
#include "base/Using.h"

using namespace System_Grevo;
using namespace System_Grevo::LittleEndian;
namespace Error = Quillmar::Error;
namespace String = Quillmar::String;

namespace {

constexpr int32_t kCategory = 4;
constexpr uint32_t kStateClosed = 0x80000000;
// The window is refilled when the position's header bytes no longer lie in it. Searching from 0 in
// steps of 512, one read serves positions 0 to 3584, since 3584 + 208 is 3792; position 4096 needs
// the next read.
constexpr uint32_t kWindowSize = 4096;
// The search ends when fewer bytes than this remain, even though a version 0 header takes only 32.
constexpr uint32_t kMinHeader = 44;
// Sectors of 32 MiB at most: a larger shift is damage, and its sector buffers would be gigabytes.
constexpr uint16_t kMaxSectorShift = 16;

// The count decides who owns a slot: 0 is free, a positive value counts references, and a negative
// one marks a slot being filled or torn down. ClaimSlot and ReleaseArchive take ownership by
// exchanging the count for kSlotDying, so the other fields are changed by one owner at a time.
struct ArchiveSlot {
    std::atomic<uint64_t> handle{0};
    std::atomic<ArchiveRecord*> record{nullptr};
    std::atomic<int32_t> refCount{0};
    std::atomic<uint32_t> state{0};
};

// A handle keeps its slot index in the low 8 bits, so kSlotCount must not exceed 256.
struct LibraryState {
    ArchiveSlot slots[System_ZFile::kSlotCount];
    std::atomic<uint32_t> nextSlot{0};
    // Stays empty when the executable's path cannot be found; ZFileOpenArchive then skips its
    // second lookup.
    char executableDirectory[Quillmar::File::kMaxPath] = {};
    Quillmar::Lock::CriticalSection globalLock;
};

LibraryState g_library;
Quillmar::Lock::OnceFlag g_libraryOnce;
// Serials start at the lowest int32 value and count up. ClaimSlot packs their bits unsigned, so a
// later archive of equal priority gets a larger handle until the serial wraps to 0.
std::atomic<uint32_t> g_serial{0x80000000};

// The per-thread value of the library: its first word counts the record destructions the thread is in.
struct ThreadState {
    // A depth and not a flag, because destroying one archive may release the last reference to
    // another on the same thread.
    int32_t destructionDepth;
};
// Must stay declared above s_grevoModule: objects in one source are constructed in order of
// declaration, and that constructor already uses the slot.
Quillmar::ThreadLocalStorage::TlsSlot g_threadSlot;

void* CreateThreadState(uint32_t) {
    return Quillmar::Memory::AllocateEx(sizeof(ThreadState), Quillmar::Memory::FLAG_ZERO,
                                        "Grevo::ThreadState");
}
void DestroyThreadState(void* value) { Quillmar::Memory::Free(value); }

ThreadState* GetThreadState() {
    return static_cast<ThreadState*>(
        Quillmar::ThreadLocalStorage::GetOrCreate(&g_threadSlot, CreateThreadState, DestroyThreadState));
}
// False as well when the thread's state could not be created, so such a thread is treated as one
// that destroys nothing.
bool InDestruction() {
    const ThreadState* t = GetThreadState();
    return t && t->destructionDepth > 0;
}

// Module start-up: the start-up thread's value of the slot, and the modules the library uses.
struct GrevoModule {
    // Runs during static initialization, before any archive call. Registering Shutdown here lets
    // the module system run it later.
    GrevoModule() : m_use("Quillmar::Grevo", &Quillmar::Grevo::Shutdown) {
        if (ThreadState* t = GetThreadState()) t->destructionDepth = 0;
        for (const char* used : {"Quillmar::Memory", "Quillmar::File", "Quillmar::ThreadLocalStorage",
                                 "System_Grevo::IOStackManager"})
            Quillmar::Using::AddDependency("Quillmar::Grevo", used);
        Quillmar::Using::AddDependency("Quillmar::ThreadLocalStorage", "Quillmar::Memory");
    }
    Quillmar::Using::ModuleUse m_use;
};
GrevoModule s_grevoModule;

// Runs once per library life through EnsureLibrary. The services are installed before the path is
// looked up, so a failed lookup leaves them usable.
void InitLibrary(void*) {
    // The layers that open archives reach the file API through these.
    System_Grevo::InstallFileServices({GetArchivePtr, AddRefArchive, ReleaseArchive, BeginArchiveChanges,
                                       ZFileOpenFileEx, ZFileReadFile, ZFileSetFilePointer, ZFileCloseFile,
                                       ZFileDeleteFile, ZFileGetFileEntry});
    char path[Quillmar::File::kMaxPath];
    if (!Quillmar::Process::GetExecutablePath(path, sizeof(path))) return;
    String::SplitPath(path, g_library.executableDirectory, sizeof(g_library.executableDirectory), nullptr, 0);
}

// Each entry point that may be the first one called has to come through here before it touches
// g_library. After Shutdown the next call runs InitLibrary again.
void EnsureLibrary() { Quillmar::Lock::CallOnce(&g_libraryOnce, InitLibrary, nullptr); }

// Tries each slot at most once, going round from the one after the last claimed, so a slot just
// freed is not the next to be taken. False means that no tried slot had a count of 0; the record
// is then untouched and still belongs to the caller.
bool ClaimSlot(ArchiveRecord* record) {
    for (uint32_t tries = 0; tries < System_ZFile::kSlotCount; ++tries) {
        const uint32_t index = (g_library.nextSlot.fetch_add(1) + 1) % System_ZFile::kSlotCount;
        ArchiveSlot& slot = g_library.slots[index];
        int32_t expected = 0;
        // Taking the slot from 0 straight to dying keeps other claimers out while the fields are
        // filled, and GetArchivePtr refuses the slot to outside threads until the count becomes 1.
        if (!slot.refCount.compare_exchange_strong(expected, System_ZFile::kSlotDying)) continue;
        const uint64_t serial = uint32_t(record->serial);
        const uint64_t sign = record->serial < 0 ? 0xFF : 0;
        // From the top: priority, a sign byte, the 32-bit serial, the slot index. Priority 2,
        // serial 0x80000001 and slot 5 give 0x0002FF8000000105. Comparing handles as numbers
        // therefore compares priorities first.
        record->handle = uint64_t(record->priority) << 48 | sign << 40 | serial << 8 | index;
        slot.record.store(record);
        slot.handle.store(record->handle);
        slot.state.store(0);
        // Stored last, since a positive count opens the slot to other threads. This one reference
        // belongs to the open and is given back by ZFileCloseArchive, or by the opening call when
        // it fails.
        slot.refCount.store(1);
        return true;
    }
    return false;
}

// Makes a record that has no slot or handle yet. The name must fit with its terminator, so a name
// exactly as long as the storage is refused rather than cut; a null name counts as an empty one.
ArchiveRecord* NewArchiveRecord(uint32_t priority, const char* name) {
    if (!name) name = "";
    if (std::strlen(name) >= sizeof(ArchiveRecord::nameStorage)) {
        SetArchiveError(87, "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - name too long - %s", name);
        return nullptr;
    }
    void* block =
        Quillmar::Memory::AllocateEx(sizeof(ArchiveRecord), Quillmar::Memory::FLAG_ZERO, "ArchiveRecord");
    if (!block) return nullptr;
    // The block comes from the library's own allocator, so the record has to be built in place and
    // must go through FreeArchiveRecord, not delete.
    auto* record = new (block) ArchiveRecord();
    record->priority = priority;
    record->serial = int32_t(g_serial.fetch_add(1));
    String::Copy(record->nameStorage, name, sizeof(record->nameStorage));
    return record;
}

void FreeArchiveRecord(ArchiveRecord* record) {
    record->~ArchiveRecord();
    Quillmar::Memory::Free(record);
}

// A new record in a free slot; when every slot is taken the record is freed again.
ArchiveRecord* NewClaimedRecord(uint32_t priority, const char* name) {
    ArchiveRecord* record = NewArchiveRecord(priority, name);
    if (!record || ClaimSlot(record)) return record;
    Error::StoreCode(2201);
    // The message reads the record's own name, so it has to be set before the record is freed.
    SetArchiveError(2201, "ZFileOpenArchive - Out of Archive Handles - %s", record->name);
    FreeArchiveRecord(record);
    return nullptr;
}

// Looks through the whole list of error records, not just the newest, because a lower layer may
// have added others on top of the code asked for.
bool HasErrorCode(int32_t code) {
    for (const Error::ErrorRecord* r = Error::GetRecords(); r; r = r->m_next)
        if (r->m_code == code) return true;
    return false;
}

bool CheckPriority(uint32_t priority, const char* name) {
    if (priority <= System_ZFile::kMaxPriority) return true;
    SetArchiveError(87, "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - %s", name ? name : "");
    return false;
}

}  // namespace

namespace Quillmar::Grevo {

// Clears only the directory and the once flag; the slots are left as they are, so archives still
// open keep their records.
void Shutdown() {
    // The library's lock needs no teardown; the next entry point builds the library state again.
    g_library.executableDirectory[0] = 0;
    g_libraryOnce.m_done.store(false);
    g_libraryOnce.m_count.store(0);
}

}  // namespace Quillmar::Grevo

namespace System_Grevo {

// For callers that already hold a reference: the count is raised without looking at its value, so
// a record that may be dying must be reached through GetArchivePtr instead.
bool AddRefArchive(ArchiveRecord* record) {
    if (!record) return false;
    ArchiveSlot& slot = g_library.slots[record->handle & 0xFF];
    slot.refCount.fetch_add(1);
    return true;
}

// Gives back one reference. True means that it was given back and, when it was the last, that the
// pending write succeeded too; a caller who is not last learns nothing about that write.
bool ReleaseArchive(ArchiveRecord* record) {
    if (!record) return false;
    ArchiveSlot& slot = g_library.slots[record->handle & 0xFF];
    for (;;) {
        int32_t c = slot.refCount.load();
        if (c < 0) {
            // While a record dies, the code run by onLastRelease may still fetch it by handle.
            // Those references move the count around kSlotDying and must not start a second
            // destruction.
            if (!InDestruction()) return false;
            slot.refCount.fetch_sub(1);
            return true;
        }
        if (c == 0) return false;  // no reference left to give back
        if (c > 1) {
            if (slot.refCount.compare_exchange_weak(c, c - 1)) return true;
            continue;
        }
        // Only one thread can win the step from 1 to dying. If another reference was added
        // meanwhile the exchange fails and the loop looks at the count afresh.
        if (!slot.refCount.compare_exchange_weak(c, System_ZFile::kSlotDying)) continue;
        ThreadState* t = GetThreadState();
        // Raised before onLastRelease, whose file calls go through GetArchivePtr and would
        // otherwise be refused the dying record.
        if (t) ++t->destructionDepth;
        bool result = true;
        // A changed archive's backup goes once the host file is closed: deleted after a good write,
        // put back after a failed one, so that the archive is never left half written.
        const std::string backupHost = record->hostPath;
        if (record->onLastRelease) result = record->onLastRelease(record);
        // Taken out before the record is freed, as the host path was: both are needed after the
        // host file has been closed.
        Quillmar::File::StreamRecord* backup = record->writeCacheBackup;
        slot.record.store(nullptr);
        FreeArchiveRecord(record);
        ReleaseWriteCacheBackup(backupHost.c_str(), backup, result);
        if (t) --t->destructionDepth;
        slot.state.store(0);
        slot.handle.store(0);
        // Must be last. As soon as the count is 0 ClaimSlot may take the slot, and a later store
        // to the handle or state would wipe out the new archive's values.
        slot.refCount.store(0);
        return result;
    }
}

}  // namespace System_Grevo

// Turns a handle into its record, or sets error 6 and returns null. A zero handle returns null
// without an error. Without addRef the pointer is good only while the caller knows of another
// reference that keeps the record alive.
ArchiveRecord* System_Grevo::GetArchivePtr(bool addRef, uint64_t handle) {
    EnsureLibrary();
    if (!handle) return nullptr;
    ArchiveSlot& slot = g_library.slots[handle & 0xFF];
    if (slot.handle.load() == handle) {
        if (!addRef) return slot.record.load();
        int32_t c = slot.refCount.load();
        for (;;) {
            if (c < 0) {
                // A dying record serves only the thread that destroys it.
                if (!InDestruction()) break;
                slot.refCount.fetch_add(1);
                return slot.record.load();
            }
            if (c == 0) break;
            // The count is raised only from the positive value that was seen, so a slot that went
            // free or dying in between is not brought back to life.
            if (slot.refCount.compare_exchange_weak(c, c + 1)) {
                ArchiveRecord* record = slot.record.load();
                // The first handle test was made without a reference, so it must be repeated now
                // that the count holds the slot in place.
                if (slot.handle.load() == handle && record) return record;
                // The slot was reused meanwhile: give the reference back to its new record.
                if (record)
                    ReleaseArchive(record);
                else
                    slot.refCount.fetch_sub(1);
                break;
            }
        }
    }
    Error::SetError(6, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE", kCategory);
    return nullptr;
}

namespace {

// The search of a host file for its archive header: from the archive base on, in steps of 512 bytes, a
// user-data header sending it on; with ZFILE_ARCHIVE_LAST the last valid header of a chain of archives.
// The host is read through a window of 4 KiB.
class HeaderSearch {
public:
    HeaderSearch(ArchiveRecord* record, uint32_t flags, uint64_t hostSize)
        : m_record(record),
          m_host(record->hostFile),
          m_flags(flags),
          m_hostSize(hostSize),
          m_window(kWindowSize),
          m_position(record->archiveBase),
          m_takeLast((flags & ZFILE_ARCHIVE_LAST) != 0) {}

    // True with the header in the record and its position in Position(); false after setting the error.
    bool Run() {
        // Each round loads the bytes at the position and looks at them; a step that moved is
        // looked at again without the 512-byte advance.
        for (;;) {
            const Window window = LoadWindow();
            if (window == Window::FAILED) return false;
            if (window == Window::ENDED) {
                if (!m_takeLast || !m_seenValid) return NotArchive();
                // The end of the host was reached with a valid header behind it. The search goes
                // back there, and with m_takeLast cleared Examine now returns FOUND instead of
                // moving past the archive.
                m_position = m_lastValid;
                m_takeLast = false;
                m_windowLength = 0;
                continue;
            }
            const Step step = Examine();
            if (step == Step::FOUND) return true;
            if (step == Step::MOVED) continue;
            // The repair handler could fetch the window again; without repair the header is missing.
            if (m_flags & ZFILE_ARCHIVE_NO_SEARCH) return NotArchive();
            m_position += 512;
        }
    }
    uint64_t Position() const { return m_position; }

private:
    enum class Window { READY, ENDED, FAILED };
    enum class Step { FOUND, MOVED, NONE };

    bool NotArchive() {
        SetArchiveError(108, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", m_record->name);
        return false;
    }

    // Makes the window hold the position's header bytes; ENDED when the host has no header's room left.
    Window LoadWindow() {
        const uint64_t p = m_position;
        if (p >= m_hostSize || m_hostSize - p < kMinHeader) return Window::ENDED;
        // Near the end of the host a full image may not be available. Asking only for what exists
        // keeps a short last window from being read again and again.
        const uint64_t need = std::min<uint64_t>(kHeaderImageSize, m_hostSize - p);
        if (!m_windowLength || p < m_windowPosition || p + need > m_windowPosition + m_windowLength) {
            if ((m_flags & ZFILE_ARCHIVE_REQUIRE_LOCAL) && IsArchiveRangeLocal(m_host, p, kWindowSize) != 1) {
                Error::SetError(2100, "OpenArchive - not local", kCategory);
                return Window::FAILED;
            }
            uint32_t got = 0;
            // A failed read ends the search with an error only when code 21 is among the error
            // records; otherwise the bytes that did arrive decide whether there is room for a
            // header.
            if (!m_host.Read(m_window.data(), p, kWindowSize, &got) && HasErrorCode(21)) {
                SetArchiveError(2100, "OpenArchive - HTTP error - %s", m_record->name);
                return Window::FAILED;
            }
            m_windowPosition = p;
            m_windowLength = std::min<uint32_t>(got, kWindowSize);
        }
        const bool room = m_windowLength >= kMinHeader && p + kMinHeader <= m_windowPosition + m_windowLength;
        return room ? Window::READY : Window::ENDED;
    }

    // What the bytes at the position are: a user-data header moves the search, an archive header is taken.
    Step Examine() {
        const uint8_t* at = m_window.data() + (m_position - m_windowPosition);
        const uint32_t avail = uint32_t(m_windowPosition + m_windowLength - m_position);
        const uint32_t magic = Get32(at);
        if (magic == kUserDataMagic) {
            UserDataHeader user;
            // An offset of 0 would keep the search in place: it counts as no header.
            if (!ReadUserDataHeader(at, avail, &user) || user.headerOffset == 0) return Step::NONE;
            m_record->userDataPos = m_position + kUserDataHeaderSize;
            m_record->userDataSize = user.userDataSize;
            // The offset counts from the user-data header, not from the host's start: a header at
            // 512 with offset 1024 sends the search to 1536.
            m_position += user.headerOffset;
            return Step::MOVED;
        }
        if (magic != kArchiveMagic) return Step::NONE;
        uint8_t image[kHeaderImageSize] = {};
        // The image is zeroed first, so a short header at the end of the host leaves its missing
        // fields at 0 instead of reading past the window.
        std::memcpy(image, at, std::min<uint32_t>(avail, kHeaderImageSize));
        const uint16_t version = Get16(image + 0x0C);
        const uint32_t headerSize = Get32(image + 0x04);
        // The digest is checked before the fields are, because a damaged version 3 header may be
        // repairable even when its fields make no sense.
        if (version >= 3 && headerSize >= kHeaderImageSize && avail >= kHeaderImageSize &&
            !HeaderDigestMatches(image))
            return RepairHeader(image);
        ArchiveHeader header;
        if (!ReadHeader(image, avail, &header) || header.sectorShift > kMaxSectorShift ||
            !IsValidHeader(header, m_hostSize - m_position))
            return Step::NONE;
        // The record is filled even when the search goes on, so each valid header replaces the one
        // before it.
        std::memcpy(m_record->headerImage, image, sizeof(image));
        m_record->header = header;
        m_seenValid = true;
        m_lastValid = m_position;
        if (!m_takeLast) return Step::FOUND;
        // The next archive of a chain is looked for at the next multiple of 512 behind this one:
        // position 0 with size 1000 gives 1511 / 512 * 512 = 1024. If the size is 0 or the sum
        // wraps, the search still moves on by 512.
        const uint64_t next = (m_position + header.archiveSize64 + 511) / 512 * 512;
        m_position = next > m_position ? next : m_position + 512;
        return Step::MOVED;
    }

    // A version 3 header whose digest does not match: repair on demand fetches it again, once per
    // position; without it the position holds no header.
    Step RepairHeader(uint8_t (&image)[kHeaderImageSize]) {
        SetArchiveError(108, "%s - Failed to validate archive header hash - %s",
                        "System_ZFile::s_OpenArchive", m_record->name);
        if (IsRepairDisabled() || m_repairedAt == m_position) return Step::NONE;
        m_repairedAt = m_position;
        if (!Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleGRVHeaderV3Error(
                m_host.Get(), image, int64_t(m_position), kHeaderImageSize))
            return Step::NONE;
        // The window still holds the damaged bytes. Emptying it makes the next round read the host
        // again at the same position, and MOVED keeps Run from stepping past it.
        m_windowLength = 0;
        return Step::MOVED;
    }

    ArchiveRecord* const m_record;
    IOStackHandle& m_host;
    const uint32_t m_flags;
    const uint64_t m_hostSize;
    std::vector<uint8_t> m_window;
    uint64_t m_windowPosition = 0;
    uint32_t m_windowLength = 0;  // 0: the window must be read
    uint64_t m_position;
    bool m_takeLast;
    bool m_seenValid = false;
    uint64_t m_lastValid = 0;
    // Starts as a value that no header position can have, so the first repair at position 0 is
    // allowed.
    uint64_t m_repairedAt = ~uint64_t{0};
};

// The record of an archive found at position: its extent and sector layout, and its tables when asked.
bool SetUpFoundArchive(ArchiveRecord* record, uint32_t flags, uint64_t position) {
    record->archiveBase = position;
    record->archiveEnd = position + record->header.archiveSize64;
    record->sectorSize = uint32_t(record->header.SectorSize());
    // Zero turns off the digest checks of tables, so archives below version 3 are read without
    // them.
    record->rawChunkSize = record->header.formatVersion >= 3 ? record->header.rawChunkSize : 0;
    if (flags & ZFILE_ARCHIVE_NO_SET_SIZE) record->setSizeOnWrite = false;
    record->sectorCompression.assign(1, 0x0002);
    if (record->hostFile.Get()) record->hostFile.Get()->baseOffset = position;
    if ((flags & ZFILE_ARCHIVE_LOAD_TABLES) && !InitializeTables(record)) {
        SetArchiveError(2200, "OpenArchive - INIT TABLE ERROR - %s", record->name);
        return false;
    }
    return true;
}

}  // namespace

namespace System_ZFile {

// Expects a record that is claimed and has its host file and flags. On failure it leaves the
// record to the caller, who has to release it.
bool s_OpenArchive(ArchiveRecord* record, uint32_t flags, ZFileArchiveHandle* out) {
    const uint64_t hostSize = record->hostFile.GetSize();
    if (hostSize == ~uint64_t(0)) {
        SetArchiveError(108, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", record->name);
        return false;
    }
    HeaderSearch search(record, flags, hostSize);
    if (!search.Run() || !SetUpFoundArchive(record, flags, search.Position())) return false;
    *out = record->handle;
    // Cleared only after a successful open, so the demand covers the header search and the tables
    // loaded with it. Tables loaded later, on first use, are no longer held to it.
    record->flags &= ~uint32_t(ZFILE_ARCHIVE_REQUIRE_LOCAL);
    return true;
}

}  // namespace System_ZFile

// The record takes its own copy of the file handle, so the caller releases the one passed in
// whether or not the open succeeds.
bool ZFileOpenArchiveFromFile(IOStackHandle* file, const char* name, uint32_t priority, uint32_t flags,
                              ZFileArchiveHandle* out) {
    EnsureLibrary();
    if (out) *out = 0;
    if (!out || !file || !*file || !CheckPriority(priority, name)) return false;
    ArchiveRecord* record = NewClaimedRecord(priority, name);
    if (!record) return false;
    record->flags = flags;
    record->hostFile = *file;
    if (!System_ZFile::s_OpenArchive(record, flags, out)) {
        // Gives back the reference from ClaimSlot. It is the last one, so the record is destroyed
        // and the slot is free again.
        ReleaseArchive(record);
        *out = 0;
        return false;
    }
    record->openCount.fetch_add(1);
    return true;
}

// Looks for the name as given first and, if nothing is there and the name has no root, in the
// executable's folder. A folder becomes a record with a directoryPath and no host file; a file
// goes through ZFileOpenArchiveFromFile.
bool ZFileOpenArchive(const char* name, uint32_t priority, uint32_t flags, ZFileArchiveHandle* out) {
    EnsureLibrary();
    if (out) *out = 0;
    if (!out || !name || !CheckPriority(priority, name)) return false;
    namespace File = Quillmar::File;
    std::string path = name;
    int type = File::GetFileType(path.c_str());
    if (type == File::FILE_TYPE_NONE && File::GetRootLength(name) == 0 && g_library.executableDirectory[0]) {
        std::string joined;
        {
            Quillmar::Lock::SectionGuard guard(g_library.globalLock);
            joined = Quillmar::Path::Join(g_library.executableDirectory, name);
        }
        // Whole: a path too long for the file layer names nothing.
        const int joinedType = File::GetFileType(joined.c_str());
        if (joinedType != File::FILE_TYPE_NONE) {
            path = joined;
            type = joinedType;
        }
    }
    if (type == File::FILE_TYPE_DIRECTORY) {
        ArchiveRecord* record = NewClaimedRecord(priority, name);
        if (!record) return false;
        record->flags = flags;
        char absolute[File::kMaxPath];
        record->directoryPath =
            File::MakeAbsolutePath(path.c_str(), absolute, sizeof(absolute)) ? absolute : path;
        String::RemoveTrailingSeparator(record->directoryPath.data());
        // The separator is removed by ending the text earlier inside the string's buffer, so the
        // string's length has to be brought back in line with it.
        record->directoryPath.resize(std::strlen(record->directoryPath.c_str()));
        record->openCount.fetch_add(1);
        *out = record->handle;
        return true;
    }
    if (type != File::FILE_TYPE_FILE) {
        SetArchiveError(2, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", name);
        return false;
    }
    uint32_t openFlags = 0x9;
    // Files of a writable archive are written from any thread: its host file takes one at a time.
    if (flags & ZFILE_ARCHIVE_WRITE) openFlags |= IOOPEN_WRITE | IOOPEN_THREAD_SAFE;
    if (flags & ZFILE_ARCHIVE_SHARE_WRITE) openFlags |= IOOPEN_SHARE_WRITE;
    // Has to come before the host is opened: a write that was cut off is undone first, and the
    // header search then sees the restored header and tables.
    RestoreWriteCacheBackup(path.c_str());
    IOStackHandle host;
    if (!OpenFile(name, openFlags, path.c_str(), &host)) {
        // Tells a file that exists but would not open (2012) from one that is missing (2).
        if (Error::HasOpenFailure(Error::GetRecords()))
            SetArchiveError(2012, "ZFileOpenArchive - Open Failed - %s", name);
        else
            SetArchiveError(2, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", name);
        return false;
    }
    const bool ok = ZFileOpenArchiveFromFile(&host, name, priority, flags, out);
    host.Release();
    // Set only here, so an archive opened from a ready file handle has an empty hostPath and
    // CreateWriteCacheBackup makes no backup for it.
    if (ok) GetArchivePtr(false, *out)->hostPath = path;
    return ok;
}

// Closes the handle once. The record lives on while other references remain, and the write of its
// changes then waits for the last of them.
bool ZFileCloseArchive(ZFileArchiveHandle handle) {
    ArchiveRecord* record = GetArchivePtr(true, handle);
    if (!record) return false;
    ArchiveSlot& slot = g_library.slots[handle & 0xFF];
    uint32_t state = slot.state.load();
    // The exchange lets one of two simultaneous closes through; the loser gives back only its own
    // reference and reports a stale handle.
    if (state & kStateClosed || !slot.state.compare_exchange_strong(state, state | kStateClosed)) {
        Error::StoreCode(6);
        SetArchiveError(6, "ZFileCloseArchive - Stale Archive Handle - %s", record->name);
        ReleaseArchive(record);
        return false;
    }
    record->openCount.fetch_sub(1);
    // Two references go: the one taken above and the one that the open left. A failed final write
    // shows up in the second result.
    const bool first = ReleaseArchive(record);
    const bool second = ReleaseArchive(record);
    return first && second;
}

bool GetArchiveName(char* out, uint32_t outSize, ZFileArchiveHandle handle) {
    ArchiveRecord* record = GetArchivePtr(true, handle);
    if (!record) return false;
    String::Copy(out, record->name, outSize);
    ReleaseArchive(record);
    return true;
}

// An archive without a host file is a folder. Name "data" in folder "/srv/data" is shown as
// "data#/srv/data"; with an empty name the folder's path stands alone.
bool GetArchiveDisplayName(char* out, uint32_t outSize, ZFileArchiveHandle handle) {
    ArchiveRecord* record = GetArchivePtr(true, handle);
    if (!record) return false;
    if (!record->hostFile && record->name[0])
        String::Printf(out, outSize, "%s#%s", record->name, record->directoryPath.c_str());
    else if (!record->hostFile)
        String::Copy(out, record->directoryPath.c_str(), outSize);
    else
        String::Copy(out, record->name, outSize);
    ReleaseArchive(record);
    return true;
}

// Gives a snapshot without references: a handle in it may be stale by the time it is used, and
// GetArchivePtr then returns null. Archives that are closed but still referenced are listed too.
uint32_t GetOpenArchiveHandles(ZFileArchiveHandle out[System_ZFile::kSlotCount]) {
    EnsureLibrary();
    uint32_t count = 0;
    for (ArchiveSlot& slot : g_library.slots) {
        const uint64_t h = slot.handle.load();
        if (h && slot.refCount.load() > 0) out[count++] = h;
    }
    // Descending handles put the highest priority first and, among equals, the one with the larger
    // serial.
    std::sort(out, out + count, [](uint64_t a, uint64_t b) { return a > b; });
    return count;
}

// ---------------------------------------------------------------------------------------------------------
// Table loading.

namespace {

// Reads a table's stored bytes whole or fails. The digest covers the bytes as they lie in the
// file, so it is compared before anything is deciphered or unpacked.
bool ReadTableChecked(ArchiveRecord* record, void* destination, uint64_t position, uint32_t size,
                      const uint8_t expectedMd5[16]) {
    static const uint8_t kZero[16] = {};
    if (size == 0 && std::memcmp(expectedMd5, kZero, 16) == 0) return false;
    uint32_t got = 0;
    if (!record->hostFile.Read(destination, position, size, &got) || got != size) return false;
    if (record->rawChunkSize == 0) return true;
    uint8_t digest[16];
    Quillmar::Hash::ComputeMD5(digest, destination, size);
    if (std::memcmp(digest, expectedMd5, 16) == 0) return true;
    // Repair on demand fetches the table again from a streamed host and checks it once more.
    return !IsRepairDisabled() && Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleLoadAndVerify(
                                      record->hostFile.Get(), static_cast<uint8_t*>(destination),
                                      int64_t(position), size, expectedMd5);
}

// Stored sizes are bounded by the archive; what the stored bytes can expand to is the decoder's to judge.
bool TableSizesFit(const ArchiveRecord* record, uint64_t stored, uint64_t full) {
    // Sizes come from the header and are checked here before they are used to allocate or are cast
    // to 32 bits. 134217728 entries of 16 bytes make 0x80000000 and are refused.
    const uint64_t limit = record->archiveEnd - record->archiveBase;
    return stored <= limit && stored <= 0x7FFFFFFF && full <= 0x7FFFFFFF;
}

bool ReadClassicTable(ArchiveRecord* record, std::vector<uint8_t>* plain, uint64_t storedSize, uint32_t count,
                      uint64_t position, uint32_t key, const uint8_t md5[16]) {
    const uint64_t full = uint64_t(count) * kTableEntrySize;
    if (!TableSizesFit(record, storedSize, full)) return false;
    std::vector<uint8_t> stored(static_cast<size_t>(storedSize));
    if (!ReadTableChecked(record, stored.data(), position, uint32_t(storedSize), md5)) return false;
    return DecodeClassicTable(stored.data(), uint32_t(storedSize), count, key, plain);
}

bool ReadExtendedTable(ArchiveRecord* record, uint64_t position, uint64_t storedSize, uint32_t key,
                       uint32_t signature, const uint8_t md5[16], std::vector<uint8_t>* plain) {
    if (storedSize < kExtendedWrapperSize || !TableSizesFit(record, storedSize, storedSize)) return false;
    std::vector<uint8_t> stored(static_cast<size_t>(storedSize));
    if (!ReadTableChecked(record, stored.data(), position, uint32_t(storedSize), md5)) return false;
    return DecodeExtendedTable(stored.data(), storedSize, signature, key, plain);
}

// Both tables are parsed into locals and handed to the record together, so a failure in the second
// leaves no lone first one behind.
bool LoadExtended(ArchiveRecord* record) {
    const ArchiveHeader& h = record->header;
    std::vector<uint8_t> plain;
    auto bet = std::make_unique<BetTable>();
    auto het = std::make_unique<HetTable>();
    if (!h.betTablePos || !h.hetTablePos) return false;
    if (!ReadExtendedTable(record, h.betTablePos, uint32_t(h.betTableSize64), kBlockTableKey, kBetSignature,
                           h.betTableMD5, &plain) ||
        !ParseBetTable(plain.data(), plain.size(), bet.get(), record->flags))
        return false;
    if (!ReadExtendedTable(record, h.hetTablePos, h.hetTableSize64, kHashTableKey, kHetSignature,
                           h.hetTableMD5, &plain) ||
        !ParseHetTable(plain.data(), plain.size(), het.get()))
        return false;
    // A decoded length that differs from the stored body means the table was compressed. The
    // writer goes by this flag and compresses its tables again.
    if (plain.size() != h.hetTableSize64 - kExtendedWrapperSize) record->compressedTables = true;
    record->betTable = std::move(bet);
    record->hetTable = std::move(het);
    return true;
}

bool LoadClassic(ArchiveRecord* record) {
    const ArchiveHeader& h = record->header;
    const uint64_t hashPos = h.HashTablePos();
    const uint64_t blockPos = h.BlockTablePos();
    std::vector<uint8_t> plain;
    // The hash table's stored size is taken as the distance to the block table: 1024 entries need
    // 16384 bytes, so a distance of 10000 means compressed. If the block table lies in front, the
    // subtraction wraps to a huge number that TableSizesFit refuses.
    const uint64_t hashStored = blockPos - hashPos;
    if (hashStored != uint64_t(h.hashTableCount) * kTableEntrySize) record->compressedTables = true;
    if (!ReadClassicTable(record, &plain, hashStored, h.hashTableCount, hashPos, kHashTableKey,
                          h.hashTableMD5) ||
        !ParseHashTable(plain.data(), h.hashTableCount, h.blockTableCount, &record->hashTable)) {
        ArchiveDebugLine("Unable to read archive hash table: \"%s\"\n", record->name);
        return false;
    }
    // A v3 header names the block table's stored size; the extended tables may follow it.
    const uint64_t blockEnd = h.hiBlockTablePos                            ? h.hiBlockTablePos
                              : h.formatVersion >= 3 && h.blockTableSize64 ? blockPos + h.blockTableSize64
                                                                           : h.archiveSize64;
    // Tested before the subtraction, which would wrap for an end in front of the table.
    if (blockEnd < blockPos || !ReadClassicTable(record, &plain, blockEnd - blockPos, h.blockTableCount,
                                                 blockPos, kBlockTableKey, h.blockTableMD5)) {
        ArchiveDebugLine("Unable to read archive block table: \"%s\"\n", record->name);
        return false;
    }
    std::vector<uint8_t> hi;
    if (h.hiBlockTablePos) {
        // Two bytes for each entry, the upper 16 bits of its 48-bit file position.
        hi.resize(size_t(h.blockTableCount) * 2);
        if (!ReadTableChecked(record, hi.data(), h.hiBlockTablePos, uint32_t(hi.size()), h.hiBlockTableMD5)) {
            ArchiveDebugLine("Unable to read extended block table: \"%s\"\n", record->name);
            return false;
        }
    }
    ParseBlockTable(plain.data(), h.blockTableCount, hi.empty() ? nullptr : hi.data(), &record->blocks);
    return true;
}

}  // namespace

// Leaves an archive with no files that can still be searched: one free hash slot and a matching
// count of 1. Setting tablesLoaded means that a failed load is not tried again.
void ResetTables(ArchiveRecord* record) {
    record->blocks.clear();
    record->betTable.reset();
    record->hetTable.reset();
    record->header.blockTableCount = 0;
    record->hashTable.assign(1, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, 0xFFFFFFFF});
    record->header.hashTableCount = 1;
    record->tablesLoaded.store(true);
}

bool InitializeTables(ArchiveRecord* record) {
    if (record->tablesLoaded.load()) return true;
    Quillmar::Lock::SectionGuard guard(record->lock);
    // Tested again under the lock, since another thread may have finished loading while this one
    // waited.
    if (!record->hashTable.empty() || record->betTable || record->tablesLoaded.load()) return true;
    const ArchiveHeader& h = record->header;
    if (h.hashTableCount == 0 || h.blockTableCount == 0) {
        ArchiveDebugLine("Unable to read archive hash/block table: \"%s\"\n", record->name);
        ResetTables(record);
        return false;
    }
    const bool requireLocal = (record->flags & ZFILE_ARCHIVE_REQUIRE_LOCAL) != 0;
    if (requireLocal &&
        IsArchiveRangeLocal(record->hostFile, h.HashTablePos(),
                            h.archiveSize64 - std::min(h.archiveSize64, h.HashTablePos())) != 1) {
        ResetTables(record);
        Error::SetError(2100, "InitializeTables - not local", kCategory);
        return false;
    }
    // Changing an archive works on the classic hash and block tables, so a writable one keeps them
    // and gets no extended ones.
    const bool buildExtended =
        (record->flags & ZFILE_ARCHIVE_EXTENDED) && !(record->flags & ZFILE_ARCHIVE_WRITE);
    const bool extended = h.formatVersion >= 2 && buildExtended;
    if (!(extended && LoadExtended(record))) {
        record->betTable.reset();
        record->hetTable.reset();
        if (!LoadClassic(record)) {
            ResetTables(record);
            return false;
        }
        // Extended tables asked for but not stored: built from the classic ones. Without a HET the
        // names are still found through the hash table, their entries through the BET.
        if (buildExtended && BuildBetFromBlocks(record, true)) {
            // With a HET built the names no longer need the hash table; swapping with an empty
            // vector frees its memory, which clear would keep.
            if (BuildHetFromListfile(record, nullptr, 0))
                std::vector<HashEntry>().swap(record->hashTable);
            else
                record->hetTable.reset();
        }
    }
    if (!LoadAttributes(record, requireLocal))
        ArchiveDebugLine("Unable to read extra attributes: \"%s\"\n", record->name);
    // Stored last, because the test at the top reads it without the lock and must not let a caller
    // in before the tables are complete.
    record->tablesLoaded.store(true);
    return true;
}

namespace System_Grevo {


}  // namespace System_Grevo
