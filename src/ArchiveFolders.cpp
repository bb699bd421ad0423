/*
 * Maps archive handles to folders on disk and answers opens, reads and enumerations from what lies
 * below them. Opening an archive stores its folder path in one locked table; later calls copy the
 * path out under the lock and do the disk work without it, so closing an archive does not disturb
 * a file or enumerator already made from it. Entry names given by callers pass EntryPath before
 * they are joined to a folder. Loading opens, reads and closes within one call, while an
 * enumerator scans a folder only when its turn comes.
 */
#include "ArchiveFolders.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/Error.h"
#include "base/File.h"
#include "base/Memory.h"
#include "base/Process.h"
#include "base/String.h"

namespace File = Quillmar::File;

// Created by ZFileOpenFileEx and deleted by ZFileCloseFile. The path is kept so that a folder
// entry can itself be opened as an archive.
struct ZFileFileCell {
    std::string path;
    File::StreamRecord* file = nullptr;  // null for a folder entry
};

namespace {

constexpr int32_t kArchiveCategory = 4;

struct ArchiveTable {
    std::mutex lock;
    std::map<ZFileArchiveHandle, std::string> folders;  // by handle: priority, then serial
    uint64_t serial = 0;
};

ArchiveTable& Archives() {
    static ArchiveTable table;
    return table;
}

std::atomic<bool> g_repairDisabled{false};

void Fail(int32_t code, const std::string& text) {
    Quillmar::Error::SetError(code, text.c_str(), kArchiveCategory);
}

ZFileArchiveHandle AddFolder(const std::string& folder, uint32_t priority) {
    ArchiveTable& table = Archives();
    std::lock_guard<std::mutex> hold(table.lock);
    // The mask holds the serial to 40 bits so that the shift cannot reach the priority. Priority 5
    // with serial 3 gives 0x0005000000000303: priority on top, then the serial, then its low byte
    // again. Key order is therefore priority first, then age.
    const uint64_t serial = ++table.serial & 0xFFFFFFFFFFull;
    const ZFileArchiveHandle handle =
        (static_cast<uint64_t>(priority & 0xFFFF) << 48) | (serial << 8) | (serial & 0xFF);
    table.folders[handle] = folder;
    return handle;
}

// Copies the path out, so the caller can use it after the lock is released and even after the
// archive is closed.
bool FindFolder(ZFileArchiveHandle handle, std::string& folder) {
    ArchiveTable& table = Archives();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.folders.find(handle);
    if (found == table.folders.end()) return false;
    folder = found->second;
    return true;
}

// The archive folders to search for a name: the one of handle, or every one, highest handle first.
std::vector<std::string> SearchFolders(ZFileArchiveHandle handle) {
    std::vector<std::string> folders;
    // FindFolder takes the table's lock itself, so this branch must return before the lock below;
    // one thread may not lock a std::mutex twice. An unknown handle gives an empty list.
    if (handle != 0) {
        std::string folder;
        if (FindFolder(handle, folder)) folders.push_back(folder);
        return folders;
    }
    ArchiveTable& table = Archives();
    std::lock_guard<std::mutex> hold(table.lock);
    for (auto it = table.folders.rbegin(); it != table.folders.rend(); ++it) folders.push_back(it->second);
    return folders;
}

// The name as a path below folder; false for a name that is empty, absolute or climbs out.
bool EntryPath(const std::string& folder, const char* name, std::string& path) {
    if (!name || !*name) return false;
    std::string relative(name);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative[0] == '/' || (relative.size() >= 2 && relative[1] == ':')) return false;
    // Compares whole components: "data\..\x" has become "data/../x" and fails at its second part,
    // while "a..b" passes. On failure path is left unchanged.
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    path = folder + "/" + relative;
    return true;
}

}  // namespace

bool ZFileOpenArchive(const char* name, uint32_t priority, uint32_t flags, ZFileArchiveHandle* out) {
    (void)flags;
    if (out) *out = 0;
    if (!name || !out) return false;
    std::string path(name);
    int type = File::GetFileType(path.c_str());
    // Only a relative name that was not found from the current directory is tried again beside the
    // program.
    if (type == File::FILE_TYPE_NONE && !path.empty() && File::GetRootLength(path.c_str()) == 0) {
        char program[File::kMaxPath];
        if (Quillmar::Process::GetExecutableDirectory(program, sizeof program)) {
            // No separator is added, so the program's directory has to end in one.
            std::string beside = std::string(program) + path;
            if (File::GetFileType(beside.c_str()) != File::FILE_TYPE_NONE) {
                path = beside;
                type = File::GetFileType(path.c_str());
            }
        }
    }
    if (type == File::FILE_TYPE_DIRECTORY) {
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        *out = AddFolder(path, priority);
        return true;
    }
    if (type == File::FILE_TYPE_FILE) {
        Fail(2012, std::string("ZFileOpenArchive - Open Failed - ") + name);
        return false;
    }
    Fail(2, std::string("ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - ") + name);
    return false;
}

bool ZFileOpenArchiveFromFile(ZFileFileHandle file, const char* name, uint32_t priority, uint32_t flags,
                              ZFileArchiveHandle* out) {
    (void)flags;
    if (out) *out = 0;
    if (!out) return false;
    // An open stream marks a regular file, which cannot serve as a folder archive.
    if (!file || file->file) {
        Fail(2012, std::string("ZFileOpenArchive - Open Failed - ") + (name ? name : ""));
        return false;
    }
    *out = AddFolder(file->path, priority);
    return true;
}

bool ZFileCloseArchive(ZFileArchiveHandle handle) {
    ArchiveTable& table = Archives();
    std::lock_guard<std::mutex> hold(table.lock);
    // Serials count upwards, so a closed handle does not match an archive opened soon after it.
    if (table.folders.erase(handle) == 0) {
        Quillmar::Error::StoreCode(6);
        Fail(6, "ZFileCloseArchive - Stale Archive Handle - " + std::to_string(handle));
        return false;
    }
    return true;
}

int ZFileOpenFileEx(const char* name, uint32_t openFlags, ZFileArchiveHandle archive, ZFileFileHandle* out) {
    (void)openFlags;
    if (out) *out = nullptr;
    if (!out) return 0;
    for (const std::string& folder : SearchFolders(archive)) {
        std::string path;
        // The check depends on the name alone, so no other folder could accept it either.
        if (!EntryPath(folder, name, path)) break;
        const int type = File::GetFileType(path.c_str());
        if (type == File::FILE_TYPE_DIRECTORY) {
            *out = new ZFileFileCell{path, nullptr};
            return 2;
        }
        if (type != File::FILE_TYPE_FILE) continue;
        File::StreamRecord* record = nullptr;
        // A file that exists but cannot be opened ends the search; a copy in a lower archive is
        // not used in its place.
        if (!File::Open(path.c_str(), File::OPEN_MODE_READ | File::OPEN_MODE_SHARE_READ, 0, &record)) break;
        *out = new ZFileFileCell{path, record};
        return 2;
    }
    if (name && *name) Fail(104, std::string("ZFileOpenFileEx - ") + name);
    return 0;
}

bool ZFileCloseFile(ZFileFileHandle file) {
    if (!file) return true;
    // The cell is deleted even when closing the stream fails, so the handle must not be used again
    // after either result.
    const bool closed = !file->file || File::Close(file->file);
    delete file;
    return closed;
}

bool ZFileLoadFile(const char* name, void** buffer, ZFileArchiveHandle archive, uint32_t* size,
                   uint32_t extraBytes) {
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (!buffer) return false;
    ZFileFileHandle file = nullptr;
    if (ZFileOpenFileEx(name, 0, archive, &file) == 0) return false;
    bool loaded = false;
    File::FileInfo info;
    // A folder entry has no stream and loads nothing. The limit includes the extra bytes, so the
    // length fits the 32-bit size.
    if (file->file && File::GetFileInfo(file->file, &info) && info.m_size + extraBytes <= UINT32_MAX) {
        const uint32_t length = static_cast<uint32_t>(info.m_size);
        uint8_t* block = static_cast<uint8_t*>(Quillmar::Memory::Allocate(uint64_t{length} + extraBytes));
        uint32_t done = 0;
        // A read may deliver less than asked, so the loop continues at done; a read of zero bytes
        // ends it and the load fails.
        while (block && done < length) {
            uint32_t chunk = length - done;
            if (!File::ReadAtEx(file->file, block + done, done, &chunk) || chunk == 0) break;
            done += chunk;
        }
        if (block && done == length) {
            // A 10-byte file with 2 extra bytes fills a 12-byte block: bytes 10 and 11 are zero
            // and *size is 10.
            std::memset(block + length, 0, extraBytes);
            *buffer = block;
            if (size) *size = length;
            loaded = true;
        } else if (block) {
            Quillmar::Memory::Free(block);
        }
    }
    ZFileCloseFile(file);
    return loaded;
}

namespace Quillmar::Grevo {

OnDiskEnumerator::OnDiskEnumerator(const std::string& root, uint32_t flags) : m_root(root), m_flags(flags) {}

namespace {

struct ScanState {
    std::vector<std::string> files;
    std::vector<std::string> directories;
};

bool CollectEntry(const File::DirEntry& entry) {
    ScanState* state = static_cast<ScanState*>(entry.m_user);
    std::string path = std::string(entry.m_directory) + "/" + entry.m_name;
    (entry.m_isDirectory ? state->directories : state->files).push_back(path);
    return true;
}

}  // namespace

// Adds one folder's entries to the queues. All waiting folders are sorted again, so new subfolders
// take their place among those still to be visited.
bool OnDiskEnumerator::Scan(const std::string& directory) {
    ScanState state;
    if (!File::EnumerateDirectory(directory.c_str(), &state, &CollectEntry, false)) return false;
    // The file API's order is the system's; sorted, every run reports the same order.
    std::sort(state.files.begin(), state.files.end());
    m_files.insert(m_files.end(), state.files.begin(), state.files.end());
    m_directories.insert(m_directories.end(), state.directories.begin(), state.directories.end());
    std::sort(m_directories.begin(), m_directories.end());
    return true;
}

bool OnDiskEnumerator::Init() {
    return File::GetFileType(m_root.c_str()) == File::FILE_TYPE_DIRECTORY && Scan(m_root);
}

bool OnDiskEnumerator::Emit(const std::string& path, char* name, uint32_t size) {
    // Removes the root and the separator after it, which is why the root must carry no trailing
    // slash. The minimum keeps substr from throwing on a shorter path.
    std::string relative = path.substr(std::min(path.size(), m_root.size() + 1));
    std::replace(relative.begin(), relative.end(), '/', '\\');
    // The NUL needs room too: "a\b.txt" has 7 characters and needs size 8. Emptying both queues
    // makes the next call return ENUM_END.
    if (!name || relative.size() >= size) {
        m_files.clear();
        m_directories.clear();
        return false;
    }
    std::memcpy(name, relative.c_str(), relative.size() + 1);
    return true;
}

int OnDiskEnumerator::Next(char* name, uint32_t size) {
    for (;;) {
        while (!m_files.empty()) {
            const std::string path = m_files.front();
            if (!(m_flags & ENUM_FILES)) {
                m_files.pop_front();
                continue;
            }
            if (!Emit(path, name, size)) return ENUM_NAME_TOO_LONG;
            m_files.pop_front();
            return ENUM_FILE;
        }
        if (m_directories.empty()) return ENUM_END;
        // A copy is needed, because the pop destroys the element and Scan reorders the queue.
        const std::string path = m_directories.front();
        m_directories.pop_front();
        // The result is ignored: a folder that cannot be read is still reported by name, without
        // contents, and the walk goes on.
        if (m_flags & ENUM_RECURSIVE) Scan(path);
        if (m_flags & ENUM_DIRECTORIES) {
            if (!Emit(path, name, size)) return ENUM_NAME_TOO_LONG;
            return ENUM_DIRECTORY;
        }
    }
}

void DisableRepairOnDemand() { g_repairDisabled = true; }

bool IsRepairOnDemandDisabled() { return g_repairDisabled; }

}  // namespace Quillmar::Grevo

bool ZFileOpenArchiveEnumerator(const char* path, uint32_t flags, ZFileArchiveHandle archive,
                                Quillmar::Grevo::Enumerator** out) {
    if (out) *out = nullptr;
    if (!out) return false;
    std::string folder;
    // Handle 0 does not mean every archive here, as it does when opening a file; it is not in the
    // table and gives error 6.
    if (!FindFolder(archive, folder)) {
        Fail(6, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    if (!(flags & (Quillmar::Grevo::ENUM_FILES | Quillmar::Grevo::ENUM_DIRECTORIES))) {
        Fail(87, "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    std::string root = folder;
    // A refused path returns false without setting an error; an absent one starts at the archive's
    // folder.
    if (path && *path && !EntryPath(folder, path, root)) return false;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    auto* enumerator = new Quillmar::Grevo::OnDiskEnumerator(root, flags);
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
