/*
 * Implements file trees, files and directory listing on POSIX calls, with a file held in memory
 * and a proxy tree beside them. FileTree joins its root and a tree path in MakeNativePath, makes
 * the system call and maps errno to a result code. File owns a descriptor, and FileIterator owns
 * an open directory and keeps the current entry, guarded by a mutex. ProxyFileTree sends each path
 * through Full to an inner tree and limits what may be done by m_mode.
 */
#include "cavo/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "cavo/log.h"

namespace cavo {
namespace {

constexpr const char* kTreeCategory = "FileTree";
constexpr const char* kFileCategory = "File";
constexpr uint64_t kMicrosPerSecond = 1000000;

// A mode with neither read nor write opens for reading. O_TRUNC is not set, so writing to an
// existing file keeps whatever lies beyond the written bytes. O_CLOEXEC keeps the descriptor out
// of programs started by exec.
int RuntimeFlags(OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode & (OPEN_READ | OPEN_WRITE)) {
        case OPEN_WRITE:
            flags |= O_WRONLY;
            break;
        case OPEN_READ | OPEN_WRITE:
            flags |= O_RDWR;
            break;
        default:
            flags |= O_RDONLY;
            break;
    }
    if (mode & OPEN_CREATE) flags |= O_CREAT;
    return flags;
}

ResultCode StatErrorCode(int error) {
    if (error == EPERM || error == EACCES) return E_ACCESS_DENIED;
    if (error == ENOENT) return E_NOT_FOUND;
    return E_IO_ERROR;
}

void FillStat(FileStat* out, const struct stat& record) {
    out->isDirectory = S_ISDIR(record.st_mode);
    // Whole seconds scaled to microseconds: an st_mtime of 5 becomes 5000000.
    out->time = static_cast<uint64_t>(record.st_mtime) * kMicrosPerSecond;
    out->size = static_cast<uint64_t>(record.st_size);
    out->validMask = FileStat::VALID_TIME | FileStat::VALID_SIZE;
}

// Matches exactly "." and ".."; names such as ".a" or "..." are ordinary.
bool IsDotComponent(const Path& path, uint32_t index) {
    const uint8_t* data = path.ComponentData(index);
    const uint32_t length = path.ComponentLength(index);
    return (length == 1 && data[0] == '.') || (length == 2 && data[0] == '.' && data[1] == '.');
}

}  // namespace

// ---- FileTree

FileTree::FileTree(const char* root)
    : m_root(root != nullptr ? root : ""), m_readOnly(true), m_confined(m_root) {}

// m_confined is built from m_root, so m_root has to be declared before it in the class.
FileTree::FileTree(const std::string& root, bool readOnly)
    : m_root(root), m_readOnly(readOnly), m_confined(m_root) {}

// Root "/data" with path "a/b" gives "/data/a/b". On false the content of out must not be used.
bool FileTree::MakeNativePath(char (&out)[kNativePathSize], const std::string& root, const Path& path) {
    if (!path.IsValid()) return false;
    // "." and ".." would let a tree path leave the tree's root.
    for (uint32_t i = 0; i < path.NumComponents(); ++i) {
        if (IsDotComponent(path, i)) return false;
    }
    const uint32_t textLength = path.ToString(nullptr, 0);
    // The 1 is for the slash, counted even when none is inserted below.
    if (root.size() + 1 + textLength > vtl::kMaxPath) {
        CAVO_LOG(LOG_ERROR, kFileCategory, "path too long on Open()");
        return false;
    }
    size_t length = root.size();
    std::memcpy(out, root.data(), length);
    // An empty path names the root itself and gets no slash. An empty root gets none either, since
    // that would turn a relative path into an absolute one.
    if (path.NumComponents() != 0 && length != 0 && root.back() != '/') out[length++] = '/';
    path.ToString(out + length, static_cast<uint32_t>(kNativePathSize - length));
    out[length + textLength] = '\0';
    return true;
}

ResultCode FileTree::OpenFile(Ref<IFile>& out, const char* path, OpenMode mode) {
    // With an empty root the text goes to File::Open as given, without passing through
    // MakeNativePath; the Path serves as the file's stored name.
    if (m_root.empty()) return File::Open(out, path, Path(path), mode);
    return OpenFile(out, Path(path), mode);
}

ResultCode FileTree::OpenFile(Ref<IFile>& out, const Path& path, OpenMode mode) {
    char native[kNativePathSize];
    if (!MakeNativePath(native, m_root, path)) return E_INVALID_ARGUMENT;
    // The native path is what gets opened, while the tree path is the name the file keeps.
    return File::Open(out, native, path, mode);
}

// Opens a folder below the root as a tree of its own, creating it first when OPEN_CREATE is set.
// The mode must ask for reading or writing; creation alone is refused.
ResultCode FileTree::OpenSubTree(Ref<IFileTree>& out, const Path& path, OpenMode mode) {
    if ((mode & (OPEN_READ | OPEN_WRITE)) == 0) return E_INVALID_ARGUMENT;
    char native[kNativePathSize];
    if (!MakeNativePath(native, m_root, path)) return E_INVALID_ARGUMENT;
    if (mode & OPEN_CREATE) {
        if (m_readOnly) {
            CAVO_LOG(LOG_ERROR, kTreeCategory,
                     "failed attempt to create a subdirectory '%s' in a read-only file tree '%s'", path,
                     m_root.c_str());
            return E_ACCESS_DENIED;
        }
        // Creation is tried without looking first, so a folder made by someone else in between
        // shows up as EEXIST. That counts as success unless OPEN_EXCLUSIVE asks for a new one.
        if (vtl_mkdir(native) != 0) {
            // Copied at once, because logging may change errno.
            const int error = errno;
            if (error == EEXIST) {
                if (mode & OPEN_EXCLUSIVE) {
                    CAVO_LOG(LOG_ERROR, kTreeCategory,
                             "exclusive creation of directory '%s' failed for file tree '%s'", path,
                             m_root.c_str());
                    return E_EXISTS;
                }
            } else {
                CAVO_LOG(LOG_ERROR, kTreeCategory,
                         "failed to create subdirectory '%s' of file tree '%s': %s [errno %d]", path,
                         m_root.c_str(), std::strerror(error), error);
                return error == EACCES ? E_ACCESS_DENIED : E_IO_ERROR;
            }
        }
    }
    FileStat stat;
    // Needed after a creation attempt too: EEXIST is also what a plain file of that name gives.
    ResultCode code = Stat(&stat, path);
    if (code != E_SUCCESS) return code;
    if (!stat.isDirectory) {
        CAVO_LOG(LOG_ERROR, kTreeCategory, "subpath '%s' of file tree '%s' is not a directory", path,
                 m_root.c_str());
        return E_NOT_DIRECTORY;
    }
    // The new tree has the joined path as its root and is read-only unless writing was asked for.
    out.Reset(new FileTree(std::string(native), (mode & OPEN_WRITE) == 0));
    return E_SUCCESS;
}

ResultCode FileTree::OpenDirectory(Ref<IFileIterator>& out, const Path& path, uint32_t) {
    char native[kNativePathSize];
    if (!MakeNativePath(native, m_root, path)) return E_INVALID_ARGUMENT;
    vtl_DIR* dir = vtl_opendir(native);
    if (dir == nullptr) {
        const int error = errno;
        CAVO_LOG(LOG_ERROR, kFileCategory, "error listing directory '%s': %s [errno %d]", native,
                 std::strerror(error), error);
        if (error == EPERM || error == EACCES) return E_ACCESS_DENIED;
        if (error == ENOENT) return E_NOT_FOUND;
        if (error == ENOTDIR) return E_NOT_DIRECTORY;
        return E_IO_ERROR;
    }
    // The iterator takes over dir and closes it in its destructor. It also holds a reference to
    // this tree.
    out.Reset(new FileIterator(Ref<IFileTree>(this), dir, std::string(native)));
    return E_SUCCESS;
}

ResultCode FileTree::Stat(FileStat* out, const Path& path) {
    char native[kNativePathSize];
    if (!MakeNativePath(native, m_root, path)) return E_INVALID_ARGUMENT;
    struct stat record;
    if (vtl_stat(native, &record) != 0) {
        const int error = errno;
        // A missing file is an ordinary answer to this question, so it is returned without a log
        // line.
        if (error != ENOENT) {
            CAVO_LOG(LOG_ERROR, kTreeCategory, "error accessing file '%s': %s [errno %d]", native,
                     std::strerror(error), error);
        }
        return StatErrorCode(error);
    }
    FillStat(out, record);
    return E_SUCCESS;
}

ResultCode FileTree::Delete(const Path& path, uint32_t) {
    char native[kNativePathSize];
    if (!MakeNativePath(native, m_root, path)) return E_INVALID_ARGUMENT;
    if (vtl_unlink(native) != 0) {
        const int error = errno;
        // Reported without a log line, so a caller that only wants the file gone can accept
        // E_NOT_FOUND quietly.
        if (error == ENOENT) return E_NOT_FOUND;
        CAVO_LOG(LOG_ERROR, kFileCategory, "error deleting file '%s': %s [errno %d]", native,
                 std::strerror(error), error);
        return error == EACCES || error == EPERM ? E_ACCESS_DENIED : E_IO_ERROR;
    }
    return E_SUCCESS;
}

// No query type is supported, so neither argument is looked at.
ResultCode FileTree::Query(const Path&, void*) { return E_UNSUPPORTED_QUERY_TYPE; }

ResultCode FileTree::Rename(const Path& from, const Path& to, uint32_t) {
    char nativeFrom[kNativePathSize];
    char nativeTo[kNativePathSize];
    // Both names are resolved before anything is touched, so a bad target leaves the source in
    // place.
    if (!MakeNativePath(nativeFrom, m_root, from) || !MakeNativePath(nativeTo, m_root, to)) {
        return E_INVALID_ARGUMENT;
    }
    if (vtl_rename(nativeFrom, nativeTo) != 0) {
        const int error = errno;
        CAVO_LOG(LOG_ERROR, kFileCategory, "failed to rename file '%s' to '%s': %s [errno %d]", nativeFrom,
                 nativeTo, std::strerror(error), error);
        // A missing source gives E_NOT_FOUND, and unlike in Stat it has been logged.
        return StatErrorCode(error);
    }
    return E_SUCCESS;
}

bool FileTree::SupportsOptions(const Path&, const FileOptions&) { return true; }

// ---- File

ResultCode File::Open(Ref<IFile>& out, const char* nativePath, const Path& path, OpenMode mode) {
    const int flags = RuntimeFlags(mode);
    // 0666 matters only when O_CREAT makes a new file, and the process umask narrows it. The
    // descriptor is owned from here on, so each early return below closes it.
    vtl::UniqueFd descriptor(vtl_open(nativePath, flags, 0666));
    if (!descriptor) {
        const int error = errno;
        if (error != ENOENT) {
            CAVO_LOG(LOG_ERROR, kFileCategory, "Open fail for %s (%x): %s ErrorCode: %d", nativePath, flags,
                     std::strerror(error), error);
        }
        switch (error) {
            case EPERM:
            case EACCES:
                return E_ACCESS_DENIED;
            case ENOENT:
                return E_NOT_FOUND;
            case ENOSPC:
                return E_INSUFFICIENT_CAPACITY;
            case EISDIR:
                return E_IS_DIRECTORY;
            default:
                return E_IO_ERROR;
        }
    }
    // A folder opens for reading here; it is no file.
    struct stat record;
    // A failing fstat is not an error here; the file is then opened without this check.
    if (::fstat(descriptor.Get(), &record) == 0 && S_ISDIR(record.st_mode)) return E_IS_DIRECTORY;
    // An invalid path is stored as an empty name. Ownership of the descriptor moves into the File.
    out.Reset(new File(path.IsValid() ? path.ToString() : std::string(), std::move(descriptor)));
    return E_SUCCESS;
}

// Makes one successful read, which may deliver fewer bytes than asked. The end of the file is
// E_SUCCESS with a size of 0, so a caller that needs a full buffer has to loop until then.
ResultCode File::Read(void* buffer, uint32_t* inOutSize) {
    if (!m_descriptor) return E_INVALID_ARGUMENT;
    ssize_t got;
    do {
        got = ::read(m_descriptor.Get(), buffer, *inOutSize);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        *inOutSize = 0;
        return E_IO_ERROR;
    }
    *inOutSize = static_cast<uint32_t>(got);
    return E_SUCCESS;
}

// Loops until all bytes are out: if 60 of 100 are taken, the next round offers the other 40. After
// an error some of the data may already be in the file.
ResultCode File::Write(const void* data, uint32_t size) {
    if (!m_descriptor) return E_INVALID_ARGUMENT;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const int wrote = vtl_write(m_descriptor.Get(), bytes, size);
        // Has to come before the next test, which would report an interrupted call as an I/O
        // error.
        if (wrote < 0 && errno == EINTR) continue;
        // Zero is refused as well, because a call that makes no progress would keep the loop
        // running forever.
        if (wrote <= 0) return E_IO_ERROR;
        bytes += wrote;
        size -= static_cast<uint32_t>(wrote);
    }
    return E_SUCCESS;
}

// 0 also stands for a closed file or a failed lseek, so it does not prove that the file is at its
// start.
uint64_t File::Tell() {
    if (!m_descriptor) return 0;
    const off_t position = ::lseek(m_descriptor.Get(), 0, SEEK_CUR);
    return position < 0 ? 0 : static_cast<uint64_t>(position);
}

// On success the offset is replaced by the new position from the start of the file; on failure it
// keeps the caller's value.
ResultCode File::Seek(int64_t* inOutOffset, int origin) {
    if (!m_descriptor) return E_INVALID_ARGUMENT;
    int whence;
    switch (origin) {
        case SEEK_FROM_START:
            whence = SEEK_SET;
            break;
        case SEEK_FROM_CURRENT:
            whence = SEEK_CUR;
            break;
        case SEEK_FROM_END:
            whence = SEEK_END;
            break;
        default:
            return E_INVALID_ARGUMENT;
    }
    const off_t position = ::lseek(m_descriptor.Get(), static_cast<off_t>(*inOutOffset), whence);
    if (position < 0) return E_IO_ERROR;
    *inOutOffset = position;
    return E_SUCCESS;
}

ResultCode File::Stat(FileStat* out) {
    struct stat record;
    if (!m_descriptor || ::fstat(m_descriptor.Get(), &record) != 0) {
        // Without a descriptor no system call was made and errno says nothing, so EBADF is
        // supplied for the log line.
        const int error = !m_descriptor ? EBADF : errno;
        CAVO_LOG(LOG_ERROR, kFileCategory, "failed to stat file '%s': %s", GetPath(), std::strerror(error));
        return E_IO_ERROR;
    }
    *out = FileStat();
    FillStat(out, record);
    // Open has already turned folders away.
    out->isDirectory = false;
    return E_SUCCESS;
}

ResultCode File::Close() {
    // Close gives the error number itself, with 0 for success. A full disk may show up only now,
    // when delayed writes are flushed, so the result matters after writing.
    if (const int error = m_descriptor.Close()) {
        CAVO_LOG(LOG_ERROR, kFileCategory, "failed to close file '%s': %s", GetPath(), std::strerror(error));
        return error == ENOSPC ? E_INSUFFICIENT_CAPACITY : E_IO_ERROR;
    }
    return E_SUCCESS;
}

// ---- MemoryFile

MemoryFile::MemoryFile(uint8_t* data, uint64_t size, bool readOnly, bool fixedSize, bool ownsData)
    : m_data(data), m_size(size), m_readOnly(readOnly), m_fixedSize(fixedSize), m_ownsData(ownsData) {}

MemoryFile::~MemoryFile() {
    // An owned buffer is released with free, so it has to come from malloc.
    if (m_ownsData) std::free(m_data);
}

ResultCode MemoryFile::Read(void* buffer, uint32_t* inOutSize) {
    // A seek may leave the position beyond the end. Reading there gives 0 bytes and success, and
    // the subtraction below cannot wrap.
    if (m_position >= m_size) {
        *inOutSize = 0;
        return E_SUCCESS;
    }
    const uint64_t left = m_size - m_position;
    // Compared in 64 bits before narrowing, so that more than 4 GiB left is not cut to a small
    // number.
    const uint32_t n = left < *inOutSize ? static_cast<uint32_t>(left) : *inOutSize;
    if (n != 0) std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    *inOutSize = n;
    return E_SUCCESS;
}

// Writes all of the data or none of it. A write that ends past the current size moves the content
// to a new buffer of exactly the needed size, so each growing write copies everything again. data
// must not point into the file's own buffer, which may be freed before the final copy.
ResultCode MemoryFile::Write(const void* data, uint32_t size) {
    if (m_readOnly) return E_INVALID_ARGUMENT;
    if (size == 0) return E_SUCCESS;
    // Keeps the sum on the next line from wrapping.
    if (m_position > ~uint64_t{0} - size) return E_INSUFFICIENT_CAPACITY;
    const uint64_t end = m_position + size;
    if (end > m_size) {
        if (m_fixedSize || end > SIZE_MAX) return E_INSUFFICIENT_CAPACITY;
        // A new block rather than realloc, since the old one may belong to the caller. With size
        // 10, position 12 and 4 bytes to write, end is 16: 10 bytes are copied, 2 are zeroed and
        // bytes 12 to 15 are written below.
        auto* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(end)));
        if (grown == nullptr) return E_INSUFFICIENT_CAPACITY;
        if (m_size != 0) std::memcpy(grown, m_data, m_size);
        // A seek past the end leaves a gap that reads as zeros, as a file's would.
        if (m_position > m_size) std::memset(grown + m_size, 0, m_position - m_size);
        // A buffer owned by the caller is left as it is; from here on writes go to the new block
        // and no longer reach it.
        if (m_ownsData) std::free(m_data);
        m_data = grown;
        m_ownsData = true;
        m_size = end;
    }
    std::memcpy(m_data + m_position, data, size);
    m_position = end;
    return E_SUCCESS;
}

// Clamps instead of failing: a target before the start becomes 0, and one beyond 64 bits becomes
// the largest value. Positions past the end are allowed, and Read and Write handle them.
ResultCode MemoryFile::Seek(int64_t* inOutOffset, int origin) {
    uint64_t base;
    switch (origin) {
        case SEEK_FROM_START:
            m_position = *inOutOffset < 0 ? 0 : static_cast<uint64_t>(*inOutOffset);
            return E_SUCCESS;
        case SEEK_FROM_CURRENT:
            base = m_position;
            break;
        case SEEK_FROM_END:
            base = m_size;
            break;
        default:
            return E_INVALID_ARGUMENT;
    }
    const int64_t offset = *inOutOffset;
    if (offset < 0) {
        // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
        // after it: -5 gives 4, then 5.
        const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
        m_position = back > base ? 0 : base - back;
    } else {
        const uint64_t forward = static_cast<uint64_t>(offset);
        m_position = forward > ~uint64_t{0} - base ? ~uint64_t{0} : base + forward;
    }
    *inOutOffset = static_cast<int64_t>(m_position);
    return E_SUCCESS;
}

ResultCode MemoryFile::Stat(FileStat* out) {
    *out = FileStat();
    out->size = m_size;
    // Memory has no modification time, so only the size is marked valid.
    out->validMask = FileStat::VALID_SIZE;
    return E_SUCCESS;
}

// ---- FileIterator

FileIterator::FileIterator(Ref<IFileTree> tree, vtl_DIR* dir, std::string folder)
    : m_tree(std::move(tree)), m_dir(dir), m_folder(std::move(folder)) {
    // Loads the first entry, so a new iterator already stands on an entry, at the end or on an
    // error. No lock is needed while no other thread can know the object.
    NextLocked();
}

FileIterator::~FileIterator() {
    if (m_dir != nullptr) vtl_closedir(m_dir);
}

// An error ends the iteration too, so a loop that stops here has to ask GetError whether the
// listing was complete.
bool FileIterator::IsEnd() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_end || m_error != E_SUCCESS;
}

ResultCode FileIterator::GetError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

ResultCode FileIterator::GetName(Path* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error != E_SUCCESS) return m_error;
    if (m_end) return E_END;
    const size_t length = ::strnlen(m_entry.d_name, sizeof(m_entry.d_name));
    // This failure is not kept in m_error, so the caller can skip the entry with Next.
    if (length > PathComponent::MAX_LENGTH) return E_INSUFFICIENT_CAPACITY;
    *out = Path(PathComponent(m_entry.d_name, static_cast<uint32_t>(length), Path::SEP_NONE));
    return E_SUCCESS;
}

bool FileIterator::IsDirectory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_end || m_error != E_SUCCESS) return false;
    if (m_entry.d_type == DT_DIR) return true;
    // 0 means that the file system did not report a type, and only then is a stat needed. Another
    // known type, such as a symbolic link, is answered with false without following it.
    if (m_entry.d_type != 0) return false;
    FileStat stat;
    // A failed stat is kept in m_error, which ends the whole iteration and not just this entry.
    m_error = StatLocked(&stat);
    if (m_error != E_SUCCESS) return false;
    // Remembered in the entry, so asking again costs no further stat.
    m_entry.d_type = stat.isDirectory ? DT_DIR : DT_REG;
    return stat.isDirectory;
}

ResultCode FileIterator::Stat(FileStat* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error != E_SUCCESS) return m_error;
    if (m_end) return E_END;
    // As in IsDirectory, a failure here stops the iteration for good.
    m_error = StatLocked(out);
    if (m_error == E_SUCCESS && m_entry.d_type == 0) m_entry.d_type = out->isDirectory ? DT_DIR : DT_REG;
    return m_error;
}

// The entry is stat-ed by its name as listed, inside the listed folder.
ResultCode FileIterator::StatLocked(FileStat* out) {
    const size_t nameLength = ::strnlen(m_entry.d_name, sizeof(m_entry.d_name));
    const bool slash = !m_folder.empty() && m_folder.back() != '/';
    // Counts the folder, the slash if one is needed, the name and the closing NUL.
    if (m_folder.size() + (slash ? 1 : 0) + nameLength + 1 > vtl::kMaxPath) return E_INVALID_ARGUMENT;
    std::string native = m_folder;
    if (slash) native += '/';
    native.append(m_entry.d_name, nameLength);
    struct stat record;
    if (vtl_stat(native.c_str(), &record) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            CAVO_LOG(LOG_ERROR, kFileCategory,
                     "error accessing file '%s' while iterating directory: %s [errno %d]", native.c_str(),
                     std::strerror(error), error);
        }
        return StatErrorCode(error);
    }
    FillStat(out, record);
    return E_SUCCESS;
}

ResultCode FileIterator::Next() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NextLocked();
}

// The caller holds m_mutex, except in the constructor. The end returns E_SUCCESS like any other
// step, so it has to be detected with IsEnd. Once ended or failed, the iterator stays so.
ResultCode FileIterator::NextLocked() {
    if (m_error != E_SUCCESS || m_end) return m_error;
    // A null from reading the directory means either the end or an error, and only errno tells
    // them apart, so it must be 0 beforehand.
    errno = 0;
    vtl_dirent* entry = vtl_readdir(m_dir);
    if (entry == nullptr) {
        const int error = errno;
        if (error != 0) {
            CAVO_LOG(LOG_ERROR, kFileCategory, "error iterating directory: %s [errno %d]",
                     std::strerror(error), error);
            m_error = E_IO_ERROR;
            return m_error;
        }
        m_end = true;
        return E_SUCCESS;
    }
    // Copied, because the returned record may be overwritten by the next read or freed when the
    // directory is closed.
    m_entry = *entry;
    return E_SUCCESS;
}

// ---- ProxyFileTree

ResultCode ProxyFileTree::OpenSubTree(Ref<IFileTree>& out, const Path& path, OpenMode mode) {
    // Rights that m_mode lacks are dropped from the request without an error here: with m_mode at
    // OPEN_READ, a request for reading and writing reaches the inner tree as reading.
    return m_inner->OpenSubTree(out, Full(path), mode & m_mode);
}

ResultCode ProxyFileTree::OpenFile(Ref<IFile>& out, const char* path, OpenMode mode) {
    // The text becomes a Path first, so that Full applies to it as in the other overload.
    return m_inner->OpenFile(out, Full(Path(path)), mode & m_mode);
}

ResultCode ProxyFileTree::OpenFile(Ref<IFile>& out, const Path& path, OpenMode mode) {
    return m_inner->OpenFile(out, Full(path), mode & m_mode);
}

ResultCode ProxyFileTree::OpenDirectory(Ref<IFileIterator>& out, const Path& path, uint32_t flags) {
    return m_inner->OpenDirectory(out, Full(path), flags);
}

ResultCode ProxyFileTree::Stat(FileStat* out, const Path& path) { return m_inner->Stat(out, Full(path)); }

ResultCode ProxyFileTree::Delete(const Path& path, uint32_t flags) {
    // There is no open mode to mask in this call, so the write right is checked directly, before
    // the inner tree is touched.
    if ((m_mode & OPEN_WRITE) == 0) return E_ACCESS_DENIED;
    return m_inner->Delete(Full(path), flags);
}

ResultCode ProxyFileTree::Query(const Path& path, void* query) {
    // The query is opaque here, so it is treated like a change and needs the write right.
    if ((m_mode & OPEN_WRITE) == 0) return E_ACCESS_DENIED;
    return m_inner->Query(Full(path), query);
}

ResultCode ProxyFileTree::Rename(const Path& from, const Path& to, uint32_t flags) {
    if ((m_mode & OPEN_WRITE) == 0) return E_ACCESS_DENIED;
    return m_inner->Rename(Full(from), Full(to), flags);
}

ResultCode ProxyFileTree::ReadFile(const Path& path, void* buffer, uint32_t* inOutSize) {
    // Forwarded without looking at m_mode, as is Stat.
    return m_inner->ReadFile(Full(path), buffer, inOutSize);
}

bool ProxyFileTree::SupportsOptions(const Path& path, const FileOptions& options) {
    return m_inner->SupportsOptions(Full(path), options);
}

}  // namespace cavo
