/*
 * Finds files by name on disk or in the open archives, opens and reads them, and walks the names
 * an archive holds. Opens, existence checks and entry lookups share one search, GetFileBlockEntry,
 * which tries loose files before archives. A record it hands back carries a reference that must be
 * given up with ReleaseArchive. The listfile and the attributes are read through the same open and
 * read calls. The name list built from the listfile is counted and points into the record's text,
 * so an enumerator that walks it keeps it acquired until destroyed.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "../ArchiveError.h"
#include "../format/LittleEndian.h"
#include "ApiInternal.h"
#include "archive/api/ZFile.h"
#include "archive/archived/Repair.h"
#include "base/Debug.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Memory.h"
#include "base/Path.h"
#include "base/String.h"
#include "platform/ascii.h"

using namespace System_Grevo;
using namespace System_Grevo::LittleEndian;
namespace Error = Quillmar::Error;
namespace String = Quillmar::String;
namespace File = Quillmar::File;

namespace {

constexpr int32_t kCategory = 4;
// Serves both as "no hash slot" and as "no block index", so a failed lookup can be passed on as an
// index without translation.
constexpr uint32_t kNone = 0xFFFFFFFF;
// AcquireNameList tries these against the hash table itself, so an archive whose listfile leaves
// them out can still count as complete.
constexpr const char* kSpecialNames[] = {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"};

// path (kMaxPath) receives the loose file's path; a path that does not fit is no loose file.
bool FindLoose(const char* name, uint32_t openFlags, char* path) {
    // Without ZFILE_OPEN_LOOSE_PATH the folders in the name are dropped: "Units\a.txt" is looked
    // for as plain "a.txt", made absolute by MakeAbsolutePath. With the flag a relative name keeps
    // its folders, and a rooted one skips this branch and is used as given.
    const char* candidate = name;
    if (!(openFlags & ZFILE_OPEN_LOOSE_PATH) || File::GetRootLength(name) == 0) {
        if (!(openFlags & ZFILE_OPEN_LOOSE_PATH)) {
            candidate = String::FindFileName(name);
            while (*candidate == '/' || *candidate == '\\') ++candidate;
        }
        char absolute[File::kMaxPath];
        if (!File::MakeAbsolutePath(candidate, absolute, sizeof(absolute))) return false;
        if (File::GetFileType(absolute) != File::FILE_TYPE_FILE) return false;
        String::Copy(path, absolute, File::kMaxPath);
        return true;
    }
    // The length must stay below kMaxPath, not equal it, because the copy needs room for the
    // terminating zero.
    if (std::strlen(name) >= size_t(File::kMaxPath) || File::GetFileType(name) != File::FILE_TYPE_FILE)
        return false;
    String::Copy(path, name, File::kMaxPath);
    return true;
}

// Looks in one archive and tells what kind of match it is. path is written for a directory archive
// and blockIndex for a packed one, so the caller has to pick by the result. The caller must hold a
// reference to the record throughout.
int SearchArchive(ArchiveRecord* record, const char* name, const uint8_t key[16], uint32_t openFlags,
                  int64_t storedSize, uint32_t* blockIndex, char* path) {
    // An archive whose open count is zero is passed over unless the caller asks for closed ones
    // too, as the listfile and attributes loaders do.
    if (!(openFlags & ZFILE_OPEN_CLOSED_ARCHIVES) && record->openCount.load() == 0) return ZFILE_FOUND_NONE;
    if (!record->hostFile) {
        std::string joined;
        if (!System_Grevo::Api::DirectoryFilePath(record->directoryPath, name, &joined) ||
            File::GetFileType(joined.c_str()) != File::FILE_TYPE_FILE)
            return ZFILE_FOUND_NONE;
        String::Copy(path, joined.c_str(), File::kMaxPath);
        return ZFILE_FOUND_DIRECTORY_FILE;
    }
    InitializeTables(record);
    // A writable archive's tables change under its lock; lookups in it take the lock too.
    std::optional<Quillmar::Lock::SectionGuard> changing;
    if (record->flags & ZFILE_ARCHIVE_WRITE) changing.emplace(record->lock);
    uint32_t index = kNone;
    // The HET and BET pair is consulted when there is no classic hash table; an archive with both
    // is searched by the classic one. The HET yields a block index directly, while the hash table
    // yields a slot that holds the index.
    if (record->hashTable.empty() && record->hetTable && record->betTable) {
        const int64_t found = FindHetEntry(*record->hetTable, *record->betTable, name);
        if (found >= 0) index = uint32_t(found);
    } else {
        const uint32_t slot = FindHashEntry(record, name, true);
        if (slot != kNone) index = record->hashTable[slot].blockIndex;
    }
    BlockEntry entry;
    if (index == kNone || !GetBlockEntry(record, &entry, index)) return ZFILE_FOUND_NONE;
    static const uint8_t kZero[16] = {};
    // The key narrows the search by content: an entry of the right name with another MD5 counts as
    // not found, and the walk goes on to the next archive. A null key skips the comparison.
    if (key && std::memcmp(key, kZero, 16) != 0 && std::memcmp(key, entry.md5, 16) != 0)
        return ZFILE_FOUND_NONE;
    if (!(entry.flags & BLOCK_EXISTS)) return ZFILE_FOUND_NONE;
    // A negative storedSize means any size will do; otherwise it is compared with the packed size,
    // not the unpacked one.
    if (storedSize >= 0 && uint64_t(storedSize) != entry.compressedSize) return ZFILE_FOUND_NONE;
    *blockIndex = index;
    // A delete marker is an answer of its own, not a miss. It stops the walk in GetFileBlockEntry
    // and so hides a file of that name in the archives that come later.
    return entry.flags & BLOCK_DELETE_MARKER ? ZFILE_FOUND_DELETED : ZFILE_FOUND_ENTRY;
}

}  // namespace

namespace System_Grevo {

namespace Api {

// Tells whether a name stays below the folder it will be joined to. Rooted names and names with a
// ".." part are refused. Only a whole part counts: "a/../b" fails when the second slash closes a
// part of two dots, while "a..b" is one part of four characters and passes.
bool StaysInside(const char* name) {
    if (File::GetRootLength(name) != 0 || name[0] == '/' || name[0] == '\\') return false;
    const char* part = name;
    for (const char* p = name;; ++p) {
        // The terminating zero closes a part like a separator does, so a ".." at the very end is
        // caught before the function returns true.
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
            if (!*p) return true;
            part = p + 1;
        }
    }
}

// path is left untouched on failure. Backslashes become slashes after the join, since archive
// names use backslashes, and the limit leaves room for the zero in the kMaxPath buffer that
// SearchArchive copies into.
bool DirectoryFilePath(const std::string& folder, const char* name, std::string* path) {
    if (!StaysInside(name)) return false;
    std::string joined = Quillmar::Path::Join(folder, name);
    std::replace(joined.begin(), joined.end(), '\\', '/');
    if (joined.size() >= size_t(File::kMaxPath)) return false;
    *path = std::move(joined);
    return true;
}

}  // namespace Api

// The lookup on the bare table reports a miss as a negative slot; here that becomes kNone. An
// empty table answers kNone without a search. The record's locale and platform take part in
// choosing the slot.
uint32_t FindHashEntry(const ArchiveRecord* record, const char* name, bool allowFallback) {
    if (record->hashTable.empty()) return kNone;
    const int64_t slot = ::System_Grevo::FindHashEntry(record->hashTable, name, record->locale,
                                                       record->platform, allowFallback);
    return slot < 0 ? kNone : uint32_t(slot);
}

}  // namespace System_Grevo

// The common search behind opening, existence checks and entry lookups. For an entry, a delete
// marker or a directory file, *foundRecord comes back with a reference the caller must release;
// for a loose file or no match it is null. *blockIndex is set for a live entry alone, and the path
// buffer matters for loose and directory files.
int GetFileBlockEntry(const char* name, const uint8_t key[16], ZFileArchiveHandle archive, uint32_t openFlags,
                      ZFileArchiveHandle* foundArchive, ArchiveRecord** foundRecord, uint32_t* blockIndex,
                      char* loosePath, int64_t storedSize) {
    *foundArchive = 0;
    *foundRecord = nullptr;
    *blockIndex = kNone;
    // Callers that don't want the path may pass null, yet the helpers write one without asking, so
    // they get this buffer instead.
    char own[File::kMaxPath];
    char* path = loosePath ? loosePath : own;
    path[0] = 0;
    // A bad handle fails here with an error before the disk is even tried. The reference is
    // dropped at once because the loop below takes its own.
    if (archive) {
        ArchiveRecord* record = GetArchivePtr(true, archive);
        if (!record) {
            SetArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return ZFILE_FOUND_NONE;
        }
        ReleaseArchive(record);
    }
    // Loose files are tried before the archives, so a file on disk takes precedence over an
    // archived one when the flags allow it.
    if ((openFlags & (ZFILE_OPEN_LOOSE_PATH | ZFILE_OPEN_LOOSE_NAME)) && FindLoose(name, openFlags, path))
        return ZFILE_FOUND_LOOSE;
    if (openFlags & ZFILE_OPEN_LOOSE_ONLY) return ZFILE_FOUND_NONE;
    ZFileArchiveHandle handles[System_ZFile::kSlotCount];
    uint32_t count = 0;
    // A given archive is searched alone. With no archive, or with ZFILE_OPEN_BELOW, the candidates
    // come from the list of open archives in the order GetOpenArchiveHandles returns them.
    if (archive && !(openFlags & ZFILE_OPEN_BELOW)) {
        handles[count++] = archive;
    } else {
        count = GetOpenArchiveHandles(handles);
        if (openFlags & ZFILE_OPEN_BELOW) {
            const auto at = std::find(handles, handles + count, archive);
            // Keeps what follows the given archive in the list. With handles A, B, C, D and
            // archive B, start is 2, C and D move to the front and count becomes 2. An archive
            // that isn't in the list leaves nothing to search.
            const uint32_t start = at == handles + count ? count : uint32_t(at - handles) + 1;
            std::copy(handles + start, handles + count, handles);
            count -= start;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        ArchiveRecord* record = GetArchivePtr(true, handles[i]);
        // The handles were copied earlier, so one may no longer resolve by now; it is skipped, not
        // treated as an error.
        if (!record) continue;
        uint32_t index = kNone;
        const int result = SearchArchive(record, name, key, openFlags, storedSize, &index, path);
        if (result == ZFILE_FOUND_NONE) {
            ReleaseArchive(record);
            continue;
        }
        *foundArchive = handles[i];
        *foundRecord = record;
        // The reference taken in this round is passed to the caller here. For a deleted entry the
        // index stays kNone, so it can't be opened by mistake.
        if (result == ZFILE_FOUND_ENTRY) *blockIndex = index;
        return result;
    }
    return ZFILE_FOUND_NONE;
}

// Answers 1 for a file opened from an archive, 2 for one opened from disk and 0 for failure. The
// difference matters to the listfile and attributes loaders, which accept 1 alone. *out is null
// unless the open succeeds.
int ZFileOpenFileEx(const char* name, const uint8_t key[16], ZFileArchiveHandle archive, uint32_t openFlags,
                    ZFileFileHandle* out) {
    if (out) *out = nullptr;
    if (!out || !name || !*name) return 0;
    // This code stands when something was found but could not be opened; the branches below
    // replace it for an entry that is refused and for a name that isn't found.
    int32_t code = 104;
    int result = 0;
    ZFileArchiveHandle found = 0;
    ArchiveRecord* record = nullptr;
    uint32_t index = kNone;
    char path[File::kMaxPath];
    IOStackHandle file;
    const int search = GetFileBlockEntry(name, key, archive, openFlags, &found, &record, &index, path, -1);
    if (search == ZFILE_FOUND_ENTRY) {
        BlockEntry entry;
        GetBlockEntry(record, &entry, index);
        // Enciphered data is only ever stored in sectors; an enciphered plain entry cannot be read as it is.
        const bool cipherOnly = (entry.flags & BLOCK_CIPHER_MASK) &&
                                !(entry.flags & BLOCK_COMPRESSION_MASK) && !(openFlags & IOOPEN_RAW);
        // An entry with none of the masked flags is plain stored data, so its packed and unpacked
        // sizes have to agree; otherwise it is refused before any open is tried.
        if ((entry.flags & BLOCK_EXISTS) && !cipherOnly &&
            ((entry.flags & 0x001FFF00) || entry.compressedSize == entry.fileSize)) {
            if (OpenArchivedFile(name, record, found, &entry, index, openFlags, &file)) result = 1;
        } else {
            code = 1006;
        }
    } else if (search == ZFILE_FOUND_DIRECTORY_FILE || search == ZFILE_FOUND_LOOSE) {
        if (OpenFile(name, openFlags & ~uint32_t(0x101B), path, &file)) result = 2;
    } else {
        code = 2;
    }
    // The reference from the search is kept until the open is done. If giving it up fails, the
    // open counts as failed too, and the file is released below.
    if (record && !ReleaseArchive(record)) result = 0;
    if (!result) {
        SetArchiveError(code, "ZFileOpenFileEx - %s", name);
        file.Release();
        return 0;
    }
    *out = new ZFileFileCell{file};
    return result;
}

// Mind the argument order: the flags come before the archive here, the reverse of the overload
// that takes a key.
int ZFileOpenFileEx(const char* name, uint32_t openFlags, ZFileArchiveHandle archive, ZFileFileHandle* out) {
    static const uint8_t kZero[16] = {};
    return ZFileOpenFileEx(name, kZero, archive, openFlags, out);
}

// Reads from the handle's own position and moves it by the bytes actually read. A failed read
// leaves the position where it was and reports zero bytes, so the caller can try again from the
// same place.
bool ZFileReadFile(ZFileFileHandle handle, void* buffer, uint32_t size, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!handle || !handle->file) return false;
    IOStackHandle& file = handle->file;
    IOStackFile* f = file.Get();
    const uint64_t position = f->position;
    // At or past the end nothing is read. That is a success if the caller can see the zero count
    // through bytesRead, and a failure if no count was asked for.
    if (position >= file.GetSize()) return bytesRead != nullptr;
    uint32_t got = 0;
    bool ok = file.Read(buffer, position, size, &got);
    // Repair on read fetches the bytes again; whatever it answers, one more read is made.
    if (!ok) {
        TryRepairOnRead(handle);
        // The file pointer is taken again after the repair instead of being carried across it; the
        // position used for the retry is the one saved before the first read.
        f = file.Get();
        ok = file.Read(buffer, position, size, &got);
    }
    if (ok) {
        f->position = position + got;
        if (bytesRead) *bytesRead = got;
        return true;
    }
    // The message names the holder archive when there is one, else the file's own archive, else
    // neither.
    const ArchiveRecord* archive = f->holderArchive ? f->holderArchive : f->archive;
    const char* name = f->name ? f->name : "";
    if (archive)
        SetArchiveError(0, "ZFileReadFile - %s - %s", name, archive->name);
    else
        SetArchiveError(0, "ZFileReadFile - %s", name);
    return false;
}

// A negative position becomes 0. There is no upper check: a position past the end is stored as it
// is and dealt with by the next ZFileReadFile. The clamped value is returned even for an unusable
// handle.
int64_t ZFileSetFilePointer(ZFileFileHandle handle, int64_t position) {
    if (position < 0) position = 0;
    if (handle && handle->file) handle->file.Get()->position = uint64_t(position);
    return position;
}

// An unusable handle gives the largest 64-bit value, not 0, so it can't pass for an empty file;
// the size limits in ZFileLoadFile and ReadWhole both reject it.
uint64_t ZFileGetFileSize(ZFileFileHandle handle) {
    return handle && handle->file ? handle->file.GetSize() : ~uint64_t(0);
}

// A null handle closes successfully, which lets callers close after a failed open. The handle is
// deleted even when the release reports failure, so it must not be used again whatever the answer.
bool ZFileCloseFile(ZFileFileHandle handle) {
    if (!handle) return true;
    const bool ok = handle->file.Release();
    delete handle;
    return ok;
}

namespace {
// For callers that need the kind of match and nothing else: the record's reference is given back
// at once.
int Search(const char* name, uint32_t openFlags, ZFileArchiveHandle archive) {
    ZFileArchiveHandle found = 0;
    ArchiveRecord* record = nullptr;
    uint32_t index = kNone;
    const int result =
        GetFileBlockEntry(name, nullptr, archive, openFlags, &found, &record, &index, nullptr, -1);
    if (record) ReleaseArchive(record);
    return result;
}
}  // namespace

// Closed archives count here. A delete marker is turned into 0, while other results pass through,
// so the caller also learns where the file was found.
int ZFileExists(const char* name, ZFileArchiveHandle archive) {
    const int result = Search(name, ZFILE_OPEN_CLOSED_ARCHIVES, archive);
    return result == ZFILE_FOUND_DELETED ? 0 : result;
}

bool ZFileIsDeleted(const char* name, uint32_t openFlags, ZFileArchiveHandle archive) {
    return Search(name, openFlags, archive) == ZFILE_FOUND_DELETED;
}

// On true the caller owns a reference in *foundRecord and must release it. On false it has been
// released and nulled. Loose and directory files answer false as they have no block entry.
// *foundArchive may still be set on false, for example when a delete marker ended the search.
bool ZFileGetFileEntry(const char* name, const uint8_t key[16], ZFileArchiveHandle archive,
                       uint32_t openFlags, ZFileArchiveHandle* foundArchive, ArchiveRecord** foundRecord,
                       BlockEntry* out) {
    uint32_t index = kNone;
    const int result =
        GetFileBlockEntry(name, key, archive, openFlags, foundArchive, foundRecord, &index, nullptr, -1);
    if (result == ZFILE_FOUND_ENTRY && GetBlockEntry(*foundRecord, out, index)) return true;
    if (*foundRecord) ReleaseArchive(*foundRecord);
    *foundRecord = nullptr;
    return false;
}

// The buffer comes from Quillmar::Memory and belongs to the caller. *size is the file's length
// without the extra bytes: a file of 5 bytes loaded with one extra gives size 5 and a zero at
// offset 5, handy for text.
bool ZFileLoadFile(const char* name, void** buffer, ZFileArchiveHandle archive, uint32_t* size,
                   uint32_t extraBytes) {
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (!buffer) return false;
    ZFileFileHandle file = nullptr;
    if (!ZFileOpenFileEx(name, 0u, archive, &file)) return false;
    const uint64_t length = ZFileGetFileSize(file);
    // Written as a subtraction so that it can't wrap: with 2 extra bytes the longest file allowed
    // is 0xFFFFFFFD. It also makes the narrowing of length to 32 bits below lossless.
    if (length > 0xFFFFFFFFull - extraBytes) {
        SetArchiveError(87, "ZFileLoadFile - %s", name);
        ZFileCloseFile(file);
        return false;
    }
    auto* data = static_cast<uint8_t*>(Quillmar::Memory::AllocateEx(length + extraBytes, 0, "ZFileLoadFile"));
    uint32_t got = 0;
    // An empty file is not read at all. For the others a short read is a failure, even when the
    // read itself reports success.
    if (!data || (length && (!ZFileReadFile(file, data, uint32_t(length), &got) || got != length))) {
        Quillmar::Memory::Free(data);
        ZFileCloseFile(file);
        return false;
    }
    std::memset(data + length, 0, extraBytes);
    *buffer = data;
    if (size) *size = uint32_t(length);
    ZFileCloseFile(file);
    return *buffer != nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// The listfile, the name list and the attributes.

namespace {

// Reads a file whole, growing the buffer as the bytes arrive, so that a damaged size costs no memory.
template <typename T>
bool ReadWhole(ZFileFileHandle file, std::vector<T>* out) {
    const uint64_t length = ZFileGetFileSize(file);
    // Besides huge files this turns away the all-ones size of an unusable handle.
    if (length >= 0x7FFFFFFF) return false;
    constexpr uint32_t kChunk = 1 << 20;
    out->clear();
    // A file of 2.5 MiB takes three rounds: two of 1 MiB and one of half that. On failure the
    // vector keeps the chunks so far, including the unread one, so callers must discard it.
    while (out->size() < length) {
        const size_t at = out->size();
        const uint32_t want = uint32_t(std::min<uint64_t>(kChunk, length - at));
        out->resize(at + want);
        uint32_t got = 0;
        if (!ZFileReadFile(file, out->data() + at, want, &got) || got != want) return false;
    }
    return true;
}

}  // namespace

namespace System_Grevo {

// Cuts the text in place: breaks are overwritten with zeros and the results point into text. The
// text must therefore outlive the lines and must not be reallocated. It also needs a zero at
// text[size], since start can reach size; that is why callers keep one extra byte and pass the
// size without it.
std::vector<const char*> SplitListfileLines(char* text, size_t size) {
    std::vector<const char*> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < size) {
        if (text[i] != '\r' && text[i] != '\n') {
            ++i;
            continue;
        }
        text[i] = 0;
        // A break may be one character or two. In "a\r\nb\n" the break at 1 takes the '\n' at 2
        // with it, "a" is kept and the next line starts at 3. Empty lines are dropped by the test
        // that follows.
        if (i + 1 < size && text[i + 1] == '\n') text[++i] = 0;
        if (text[start]) lines.push_back(text + start);
        // The character after a break starts the next line, whatever it is.
        start = ++i;
        if (i < size) ++i;
    }
    return lines;
}

namespace {
// The position in this table is also the position in m_met, so both have to keep the same order
// and length.
constexpr const char* kIteratorSpecials[] = {"(listfile)", "(attributes)", "(signature)"};
}

// Returns true at the end, not while names remain, so loops run on !it.Next(). The listfile's
// lines come first, then the special names they did not mention.
bool ListfileNameIterator::Next() {
    if (m_cursor < m_lines.size()) {
        m_name = m_lines[m_cursor++];
        // "(patch_metadata)" is recognised in whatever folder it lies, while the other special
        // names must match the whole line.
        m_special = std::strcmp(String::FindFileName(m_name), "(patch_metadata)") == 0;
        for (int i = 0; i < 3; ++i) {
            if (std::strcmp(m_name, kIteratorSpecials[i]) != 0) continue;
            m_met[i] = m_special = true;
        }
        return false;
    }
    // If the lines held "(attributes)", this part yields "(listfile)" and "(signature)" and then
    // ends.
    while (m_tail < 3) {
        const int i = m_tail++;
        if (m_met[i]) continue;
        m_name = kIteratorSpecials[i];
        m_special = true;
        return false;
    }
    m_name = nullptr;
    return true;
}

// Replaces the record's listfile text, which invalidates names pointing into the old one. On
// success the text ends in an added zero, so its length is size() - 1 and an empty listfile still
// leaves one byte. On failure the vector is empty, which is how AcquireNameList tells the two
// apart.
bool LoadListfile(ArchiveRecord* record) {
    record->listFile.clear();
    ZFileFileHandle file = nullptr;
    if (ZFileOpenFileEx("(listfile)", ZFILE_OPEN_CLOSED_ARCHIVES, record->handle, &file) != 1) {
        ZFileCloseFile(file);
        return false;
    }
    const bool ok = ReadWhole(file, &record->listFile);
    ZFileCloseFile(file);
    if (!ok) record->listFile.clear();
    if (ok) record->listFile.push_back(0);
    return ok;
}

// Builds the name list for the first user and answers from it for later ones. The result tells
// whether the listfile is complete, not whether the call worked: the count goes up even on false,
// so each call needs its ReleaseNameList.
bool AcquireNameList(ArchiveRecord* record) {
    Quillmar::Lock::SectionGuard guard(record->lock);
    if (record->nameListCount++ > 0) return record->listfileComplete;
    InitializeTables(record);
    // A failed load is tolerated. There are then no lines, and with a hash table the special names
    // are still tried.
    LoadListfile(record);
    std::vector<const char*> lines;
    if (!record->listFile.empty())
        lines = SplitListfileLines(record->listFile.data(), record->listFile.size() - 1);
    record->names.clear();
    if (!record->hashTable.empty()) {
        std::vector<std::pair<uint64_t, bool>> used;  // (hashA, hashB) and whether named
        for (const HashEntry& e : record->hashTable)
            if (e.blockIndex < record->BlockCount())
                used.push_back({uint64_t(e.hashA) << 32 | e.hashB, false});
        // Sorting puts slots with equal hashes side by side, as happens when one name is stored
        // for several locales, so mark can find them by binary search and flag them together. Hash
        // A fills the upper half of the key: 0x12 and 0x34 give 0x1200000034.
        std::sort(used.begin(), used.end());
        auto mark = [&](const char* name) {
            const uint64_t key =
                uint64_t(HashString(name, HASH_NAME_A)) << 32 | HashString(name, HASH_NAME_B);
            // Searching with false finds the start of a run whether or not it is marked already,
            // because false sorts before true. Marking sets a whole run, so the order stays valid
            // for later searches.
            auto at = std::lower_bound(used.begin(), used.end(), std::make_pair(key, false));
            bool any = false;
            for (; at != used.end() && at->first == key; ++at) any = at->second = true;
            return any;
        };
        // These go in without a block index, which makes the enumerators skip them. One that the
        // listfile names itself is added again below with its index.
        for (const char* special : kSpecialNames)
            if (mark(special)) record->names.push_back({special, kNone});
        for (const char* line : lines) {
            if (!mark(line)) {
                ArchiveDebugLine("Listfile references unknown file \"%s\"!\n", line);
                continue;
            }
            // mark ignores the locale, but this lookup goes by the record's locale and platform. A
            // name can thus be known and still get no block index.
            const uint32_t slot = FindHashEntry(record, line, true);
            record->names.push_back({line, slot == kNone ? kNone : record->hashTable[slot].blockIndex});
        }
        // Complete means that each slot in use has a name: with ten slots and nine of them named
        // the answer is false. With no slots in use it is true.
        record->listfileComplete =
            std::all_of(used.begin(), used.end(), [](const auto& u) { return u.second; });
        if (!record->listfileComplete)
            ArchiveDebugLine("Archive \"%s\" has an incomplete listfile!\n", record->name);
    } else if (record->hetTable && record->betTable) {
        // Special names are left out here, and a name the HET doesn't know stays in the list
        // without an index. No entries are counted against the names, so this branch reports the
        // list as complete.
        for (ListfileNameIterator it(lines); !it.Next();) {
            if (it.IsSpecial()) continue;
            const int64_t index = FindHetEntry(*record->hetTable, *record->betTable, it.Name());
            record->names.push_back({it.Name(), index < 0 ? kNone : uint32_t(index)});
        }
        record->listfileComplete = true;
    }
    return record->listfileComplete;
}

// The last release drops the names but leaves the listfile text in place. A release beyond the
// count is ignored.
void ReleaseNameList(ArchiveRecord* record) {
    Quillmar::Lock::SectionGuard guard(record->lock);
    if (record->nameListCount > 0 && --record->nameListCount == 0) {
        record->names.clear();
        record->listfileComplete = false;
    }
}

}  // namespace System_Grevo

// Reads the per-block attributes: a mask at offset 4 and then one column for each bit set, from
// offset 8 on. The columns follow each other in the order of the loops below, so the three loops
// must visit the bits in the same order.
bool LoadAttributes(ArchiveRecord* record, bool) {
    ZFileFileHandle file = nullptr;
    if (ZFileOpenFileEx("(attributes)", ZFILE_OPEN_CLOSED_ARCHIVES, record->handle, &file) != 1) {
        // Absent is fine; present but unopenable is a failure.
        ZFileCloseFile(file);
        return FindHashEntry(record, "(attributes)", true) == kNone &&
               !(record->hetTable && record->betTable &&
                 FindHetEntry(*record->hetTable, *record->betTable, "(attributes)") >= 0);
    }
    const uint32_t n = record->BlockCount();
    const uint64_t s = ZFileGetFileSize(file);
    std::vector<uint8_t> data;
    // The size must cover the 8 bytes of header and is capped at 512 bytes a block: for 10 blocks
    // at most 5128. The check comes before the read, so an absurd size is turned away unread.
    const bool ok = s >= 8 && s <= uint64_t(n) * 512 + 8 && ReadWhole(file, &data);
    ZFileCloseFile(file);
    if (!ok) return false;
    const uint32_t mask = Get32(data.data() + 4);
    const uint8_t* at = data.data() + 8;
    const uint64_t columns = s - 8;
    uint64_t expected = 0;
    uint32_t unknown = mask;
    uint64_t deltaSize = 0;
    record->attributeMask = 0;
    for (uint32_t bit : {ATTRIBUTE_CRC32, ATTRIBUTE_FILETIME, ATTRIBUTE_MD5, ATTRIBUTE_DELTA}) {
        if (!(mask & bit)) continue;
        uint64_t size = AttributesColumnsSize(bit, n);
        if (bit == ATTRIBUTE_DELTA) {
            // The delta column has two forms. As bits it covers all blocks but the last, rounded
            // up to bytes: 9 blocks take 1 byte and 10 take 2. If the columns don't add up to
            // that, it is taken as 4 bytes a block, 36 for 9 blocks. Delta comes last in the loop
            // because expected must already hold the other columns.
            deltaSize = (uint64_t(n) + 6) / 8;
            if (columns != expected + deltaSize) deltaSize = uint64_t(n) * 4;
            size = deltaSize;
        }
        expected += size;
        record->attributeMask |= bit;
        unknown &= ~bit;
    }
    // Surplus bytes are accepted when the mask has bits this code doesn't know, as they may belong
    // to those columns. With known bits alone the size must match exactly.
    if (columns < expected || (unknown == 0 && columns != expected)) return false;
    // The columns go into the classic block entries, or into the BET's columns that the flags keep.
    if (BetTable* bet = record->betTable.get()) {
        for (uint32_t bit : {ATTRIBUTE_CRC32, ATTRIBUTE_FILETIME, ATTRIBUTE_MD5, ATTRIBUTE_DELTA}) {
            if (!(mask & bit)) continue;
            for (uint32_t i = 0; i < n && i < bet->entryCount; ++i) {
                if (bit == ATTRIBUTE_CRC32 && !bet->crcs.empty()) bet->crcs[i] = Get32(at + 4 * i);
                if (bit == ATTRIBUTE_FILETIME && !bet->fileTimes.empty())
                    bet->fileTimes[i] = Get64(at + 8 * i);
                if (bit == ATTRIBUTE_MD5 && !bet->md5s.empty())
                    std::memcpy(&bet->md5s[16 * size_t(i)], at + 16 * size_t(i), 16);
                // The last block is left out in both forms, since the bit form has no room for it.
                // In the bit form block 10 is bit 2 of byte 1.
                const bool delta =
                    bit == ATTRIBUTE_DELTA && i + 1 < n &&
                    (deltaSize == uint64_t(n) * 4 ? Get32(at + 4 * i) != 0 : (at[i / 8] >> (i % 8) & 1));
                if (delta && !bet->deltaFlags.empty()) bet->deltaFlags[i / 8] |= uint8_t(1 << (i % 8));
            }
            // The step is taken even if the BET keeps no such column; otherwise the next column
            // would be read from the wrong offset.
            at += bit == ATTRIBUTE_DELTA ? deltaSize : AttributesColumnsSize(bit, n);
        }
        std::fill(bet->reservedBits.begin(), bet->reservedBits.end(), uint8_t(0));
    } else if (!record->blocks.empty()) {
        for (uint32_t bit : {ATTRIBUTE_CRC32, ATTRIBUTE_FILETIME, ATTRIBUTE_MD5, ATTRIBUTE_DELTA}) {
            if (!(mask & bit)) continue;
            for (uint32_t i = 0; i < n && i < record->blocks.size(); ++i) {
                BlockEntry& e = record->blocks[i];
                if (bit == ATTRIBUTE_CRC32) e.crc32 = Get32(at + 4 * i);
                if (bit == ATTRIBUTE_FILETIME) e.fileTime = Get64(at + 8 * i);
                if (bit == ATTRIBUTE_MD5) std::memcpy(e.md5, at + 16 * size_t(i), 16);
                if (bit == ATTRIBUTE_DELTA && i + 1 < n)
                    e.deltaFlag = deltaSize == uint64_t(n) * 4 ? uint8_t(Get32(at + 4 * i) != 0)
                                                               : uint8_t(at[i / 8] >> (i % 8) & 1);
            }
            at += bit == ATTRIBUTE_DELTA ? deltaSize : AttributesColumnsSize(bit, n);
        }
    }
    for (BlockEntry& e : record->blocks) e.reserved = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Enumerators.

namespace Quillmar::Grevo {

// Takes a reference of its own, so the enumerator stays valid after whoever created it has
// released theirs.
Enumerator::Enumerator(ArchiveRecord* record, uint32_t flags, const char* path)
    : m_record(record), m_flags(flags) {
    AddRefArchive(record);
    SetPath(path);
}

Enumerator::~Enumerator() { ReleaseArchive(m_record); }

// Gives the path the form of archive names: "a/b" becomes "a\b\". The closing backslash keeps
// "Data" from matching "Database" as a prefix. An empty path stays empty and matches all names.
void Enumerator::SetPath(const char* path) {
    m_path = path ? path : "";
    std::replace(m_path.begin(), m_path.end(), '/', '\\');
    if (!m_path.empty() && m_path.back() != '\\') m_path += '\\';
}

namespace {

// Walks a copy of the record's name list. Archives store no folders as such, so they are derived
// from the names: a name first yields those of its folders not reported yet and then itself. The
// set of reported folders is kept in lower case, so spellings that differ in case count as one
// folder.
class GRVEnumerator : public Enumerator {
public:
    GRVEnumerator(ArchiveRecord* record, uint32_t flags, const char* path) : Enumerator(record, flags, path) {
        MarkStart();
    }
    // Runs before the base destructor, so the name list is given back while the archive's
    // reference is still held.
    ~GRVEnumerator() override {
        if (m_acquired) ReleaseNameList(m_record);
    }
    // Fails when the listfile is incomplete, though the list is filled all the same; the block
    // order variant relies on that. The lock is taken again inside AcquireNameList, so it has to
    // be one that its holder can re-enter.
    bool Init() override {
        Quillmar::Lock::SectionGuard guard(m_record->lock);
        m_complete = AcquireNameList(m_record);
        m_acquired = true;
        // The entries are copied but their names still point into the record's text. Holding the
        // acquired list keeps another AcquireNameList from reloading that text under them.
        m_list = m_record->names;
        m_cursor = 0;
        return m_complete;
    }
    bool Restart(const char* path) override {
        m_reported.clear();
        m_cursor = 0;
        std::string p = path ? path : "";
        std::replace(p.begin(), p.end(), '/', '\\');
        if (!p.empty() && p.back() == '\\') p.pop_back();
        m_reported.insert(platform::LowerAscii(p));
        return true;
    }
    int Next(char* out, uint32_t size) override {
        while (m_cursor < m_list.size()) {
            const NameEntry& e = m_list[m_cursor];
            if (e.blockIndex == 0xFFFFFFFF || !platform::StartsWithNoCase(e.name, m_path)) {
                ++m_cursor;
                continue;
            }
            const char* rel = e.name + m_path.size();
            if (m_flags & ENUM_DIRECTORIES) {
                const std::string full = e.name;
                std::string candidate;
                // Goes from the deepest folder up to the start path and stops at the first new
                // one. For "a\b\c.txt" with an empty path, a recursive walk gives "a\b" on the
                // first call, "a" on the second and the file on the third.
                for (size_t cut = full.rfind('\\'); cut != std::string::npos && cut >= m_path.size();
                     cut = cut ? full.rfind('\\', cut - 1) : std::string::npos) {
                    const std::string dir = full.substr(0, cut);
                    if (m_reported.insert(platform::LowerAscii(dir)).second) {
                        candidate = dir;
                        break;
                    }
                }
                if (!candidate.empty()) {
                    const std::string relDir = candidate.substr(m_path.size());
                    if (relDir.size() >= size) {
                        // A name that doesn't fit ends the enumeration: the next call reports the
                        // end instead of trying the same name again.
                        m_cursor = m_list.size();
                        return ENUM_TOO_LONG;
                    }
                    if ((m_flags & ENUM_RECURSIVE) || relDir.find('\\') == std::string::npos) {
                        // The cursor stays on this name, so the next call looks for further new
                        // folders in it and then comes to the file.
                        std::memcpy(out, relDir.c_str(), relDir.size() + 1);
                        return ENUM_DIRECTORY;
                    }
                    ++m_cursor;
                    continue;
                }
            }
            if (m_flags & (ENUM_FILES | ENUM_DELETED)) {
                if (!(m_flags & ENUM_RECURSIVE) && std::strchr(rel, '\\')) {
                    ++m_cursor;
                    continue;
                }
                // Whether a name is deleted is asked of this archive alone at the time of the
                // call, not taken from the copied list, so later changes show.
                const bool deleted = ZFileIsDeleted(e.name, 0, m_record->handle);
                int result = 0;
                if (!deleted && (m_flags & ENUM_FILES)) result = ENUM_FILE;
                if (deleted && (m_flags & ENUM_DELETED)) result = ENUM_DELETED_FILE;
                if (result) {
                    const size_t length = std::strlen(rel);
                    if (length >= size) {
                        m_cursor = m_list.size();
                        return ENUM_TOO_LONG;
                    }
                    std::memcpy(out, rel, length + 1);
                    ++m_cursor;
                    return result;
                }
            }
            ++m_cursor;
        }
        return m_complete ? ENUM_END : ENUM_END_INCOMPLETE;
    }

protected:
    // Counts the start folder as reported already. With an empty path that is the empty string,
    // which keeps a name with a leading backslash from yielding a folder without a name.
    void MarkStart() {
        std::string start = m_path;
        if (!start.empty()) start.pop_back();
        m_reported.insert(platform::LowerAscii(start));
    }

    bool m_complete = false;
    bool m_acquired = false;
    std::vector<NameEntry> m_list;
    size_t m_cursor = 0;
    std::unordered_set<std::string> m_reported;
};

// Yields the names in the order of their blocks. Names that share a block keep their listfile
// order because the sort is stable.
class GRVEnumeratorBlockOrder : public GRVEnumerator {
public:
    using GRVEnumerator::GRVEnumerator;
    bool Init() override {
        // The result is dropped on purpose of this order's contract: an incomplete listfile still
        // opens, and Next says so at the end with ENUM_END_INCOMPLETE.
        GRVEnumerator::Init();
        std::vector<NameEntry> kept;
        for (const NameEntry& e : m_list)
            if (e.blockIndex != 0xFFFFFFFF) kept.push_back(e);
        std::stable_sort(kept.begin(), kept.end(),
                         [](const NameEntry& a, const NameEntry& b) { return a.blockIndex < b.blockIndex; });
        m_list = std::move(kept);
        return true;
    }
};

// A directory opened as an archive: its files and folders from the file API.
class OnDiskEnumerator : public Enumerator {
public:
    // m_start is the prefix that Relative cuts off. With root "/data" and path "a" it becomes
    // "/data/a/", so "/data/a/b/c" is reported as "b\c".
    OnDiskEnumerator(ArchiveRecord* record, uint32_t flags, const char* path)
        : Enumerator(record, flags, path) {
        m_root = record->directoryPath;
        if (!m_root.empty() && m_root.back() != '/') m_root += '/';
        std::string sub = m_path;
        std::replace(sub.begin(), sub.end(), '\\', '/');
        m_start = m_root + sub;
    }
    bool Init() override {
        std::string dir = m_start;
        // The closing slash is removed for the directory test and the listing, but a lone "/" is
        // kept, since it would become empty.
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return File::GetFileType(dir.c_str()) == File::FILE_TYPE_DIRECTORY && List(dir);
    }
    bool Restart(const char*) override { return false; }
    // Empties the file queue before taking the next folder. A folder is listed as it is taken out,
    // so in a recursive walk its files follow right after the folder itself.
    int Next(char* out, uint32_t size) override {
        for (;;) {
            while (!m_files.empty()) {
                const std::string rel = Relative(m_files.front());
                if (m_flags & ENUM_FILES) {
                    if (rel.size() >= size) return TooLong();
                    std::memcpy(out, rel.c_str(), rel.size() + 1);
                    m_files.pop_front();
                    return ENUM_FILE;
                }
                // When files aren't wanted the queue is still drained, or the folders behind it
                // would not be reached.
                m_files.pop_front();
            }
            if (m_dirs.empty()) return ENUM_END;
            // A copy, because pop_front destroys the element before the listing and the report use
            // it.
            const std::string dir = m_dirs.front();
            const size_t filesBefore = m_files.size();
            const size_t dirsBefore = m_dirs.size();
            m_dirs.pop_front();
            if (m_flags & ENUM_RECURSIVE) List(dir);
            const std::string rel = Relative(dir);
            if ((m_flags & ENUM_DIRECTORIES) && rel.size() >= size) return TooLong();
            // Sorts when the listing added folders; the 1 makes up for the one just removed. From
            // x and y, taking x and finding x/s leaves x/s and y, so the subfolder comes before y.
            if (m_dirs.size() + 1 > dirsBefore) std::sort(m_dirs.begin(), m_dirs.end());
            if (m_flags & ENUM_DIRECTORIES) {
                std::memcpy(out, rel.c_str(), rel.size() + 1);
                return ENUM_DIRECTORY;
            }
            (void)filesBefore;
        }
    }

private:
    // Clearing both queues makes the next call report the end.
    int TooLong() {
        m_files.clear();
        m_dirs.clear();
        return ENUM_TOO_LONG;
    }
    std::string Relative(const std::string& full) const {
        // The minimum keeps substr within the string, as a start beyond its end would throw; a
        // path shorter than the prefix gives an empty name.
        std::string rel = full.substr(std::min(full.size(), m_start.size()));
        std::replace(rel.begin(), rel.end(), '/', '\\');
        return rel;
    }
    // Called for each directory entry, with m_user being the enumerator that List passed in. Full
    // paths are queued, so a folder can be listed later without knowing its parent.
    static bool Visit(const File::DirEntry& entry) {
        auto* self = static_cast<OnDiskEnumerator*>(entry.m_user);
        std::string full = std::string(entry.m_directory);
        if (!full.empty() && full.back() != '/') full += '/';
        full += entry.m_name;
        (entry.m_isDirectory ? self->m_dirs : self->m_files).push_back(full);
        return true;
    }
    bool List(const std::string& dir) { return File::EnumerateDirectory(dir.c_str(), this, Visit, false); }

    std::string m_root;
    std::string m_start;
    std::deque<std::string> m_files;
    std::deque<std::string> m_dirs;
};

}  // namespace
}  // namespace Quillmar::Grevo

bool ZFileOpenArchiveEnumerator(const char* path, uint32_t flags, ZFileArchiveHandle archive,
                                Quillmar::Grevo::Enumerator** out) {
    using namespace Quillmar::Grevo;
    if (out) *out = nullptr;
    if (!out) return false;
    ArchiveRecord* record = GetArchivePtr(true, archive);
    if (!record) return false;
    // Asking for deleted files alone is not enough; files or directories must be requested as
    // well.
    if (!(flags & (ENUM_FILES | ENUM_DIRECTORIES))) {
        ReleaseArchive(record);
        Error::SetError(87, "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER", kCategory);
        return false;
    }
    if (path && std::strlen(path) >= size_t(File::kMaxPath)) {
        ReleaseArchive(record);
        return false;
    }
    // A record without a host file is a directory on disk, for which ENUM_BLOCK_ORDER has no
    // effect.
    Enumerator* enumerator;
    if (!record->hostFile)
        enumerator = new OnDiskEnumerator(record, flags, path);
    else if (flags & ENUM_BLOCK_ORDER)
        enumerator = new GRVEnumeratorBlockOrder(record, flags, path);
    else
        enumerator = new GRVEnumerator(record, flags, path);
    // The enumerator has its own reference by now, so this one can go before Init runs.
    ReleaseArchive(record);
    // For a packed archive in list order this is also where an incomplete listfile ends the
    // attempt; asking for block order gets past it.
    if (!enumerator->Init()) {
        delete enumerator;
        return false;
    }
    *out = enumerator;
    return true;
}

bool ZFileCloseArchiveEnumerator(Quillmar::Grevo::Enumerator* enumerator) {
    delete enumerator;
    return true;
}
