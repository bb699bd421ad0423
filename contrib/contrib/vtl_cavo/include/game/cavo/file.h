// The native file classes over the vtl file functions (FileTree, File, FileIterator), a memory block served
// as a file (MemoryFile), and a tree confined to a sub-folder of another with narrowed access
// (ProxyFileTree). Each class takes its objects from a pool of its own.
// Positions and sizes are 64-bit. Tree paths never reach the disk with a "." or ".." component, and a tree
// with a root confines it (vtl::ConfinedFolder): no link below the root is followed.
#pragma once

#include <mutex>
#include <string>

#include "cavo/freelist.h"
#include "cavo/ifile.h"
#include "vtl/file.h"
#include "vtl/unique_fd.h"

namespace cavo {

class FileTree : public IFileTree {
public:
    CAVO_FREELIST(FileTree, 4)

    // A read-only tree; an empty (or null) root uses the texts given to OpenFile as native paths unchanged.
    explicit FileTree(const char* root);
    FileTree(const std::string& root, bool readOnly);

    // Longest native path, NUL included.
    static constexpr size_t kNativePathSize = vtl::kMaxPath + 1;
    // root + "/" + the path's text form. False for an invalid path, a "." or ".." component, or a result
    // of more than kMaxPath characters ("path too long on Open()").
    static bool MakeNativePath(char (&out)[kNativePathSize], const std::string& root, const Path& path);

    bool IsWritable() override { return !m_readOnly; }
    ResultCode OpenSubTree(Ref<IFileTree>& out, const Path& path, OpenMode mode) override;
    ResultCode OpenFile(Ref<IFile>& out, const char* path, OpenMode mode) override;
    ResultCode OpenFile(Ref<IFile>& out, const Path& path, OpenMode mode) override;
    ResultCode OpenDirectory(Ref<IFileIterator>& out, const Path& path, uint32_t flags) override;
    ResultCode Stat(FileStat* out, const Path& path) override;
    ResultCode Delete(const Path& path, uint32_t flags) override;
    ResultCode Query(const Path& path, void* query) override;
    ResultCode Rename(const Path& from, const Path& to, uint32_t flags) override;
    bool SupportsOptions(const Path& path, const FileOptions& options) override;

    const std::string& GetRoot() const { return m_root; }

private:
    std::string m_root;
    bool m_readOnly;
    vtl::ConfinedFolder m_confined;  // m_root, while the tree lives
};

class File : public IFile {
public:
    CAVO_FREELIST(File, 8)

    // Opens nativePath (OPEN_READ/OPEN_WRITE/OPEN_CREATE; never truncates) and hands out a File whose
    // GetPath is path's text form.
    static ResultCode Open(Ref<IFile>& out, const char* nativePath, const Path& path, OpenMode mode);

    // Closes the descriptor if still open.
    ~File() override = default;

    bool Capability1() override { return true; }
    bool IsWritable() override { return !m_readOnly; }
    bool Capability3() override { return true; }
    bool SupportsOptions(const FileOptions&) override { return true; }
    ResultCode Read(void* buffer, uint32_t* inOutSize) override;
    // All of data or E_IO_ERROR.
    ResultCode Write(const void* data, uint32_t size) override;
    uint64_t Tell() override;
    ResultCode Seek(int64_t* inOutOffset, int origin) override;
    ResultCode Stat(FileStat* out) override;
    ResultCode Flush() override { return E_SUCCESS; }
    ResultCode Close() override;
    const char* GetPath() override { return m_path.c_str(); }

private:
    File(std::string path, vtl::UniqueFd descriptor)
        : m_path(std::move(path)), m_descriptor(std::move(descriptor)) {}

    std::string m_path;
    bool m_readOnly = true;
    vtl::UniqueFd m_descriptor;  // holds none once closed
};

class MemoryFile : public IFile {
public:
    CAVO_FREELIST(MemoryFile, 8)

    // Serves data[0, size). An owned block was taken with std::malloc and is freed with the file or when a
    // write replaces it; a fixed-size file never grows.
    MemoryFile(uint8_t* data, uint64_t size, bool readOnly, bool fixedSize, bool ownsData);
    ~MemoryFile() override;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool Capability1() override { return true; }
    bool IsWritable() override { return !m_readOnly; }
    bool Capability3() override { return true; }
    bool SupportsOptions(const FileOptions&) override { return true; }
    ResultCode Read(void* buffer, uint32_t* inOutSize) override;
    // A write past the end grows the block (zero-filling any gap after a seek past the end).
    ResultCode Write(const void* data, uint32_t size) override;
    uint64_t Tell() override { return m_position; }
    ResultCode Seek(int64_t* inOutOffset, int origin) override;
    ResultCode Stat(FileStat* out) override;
    ResultCode Flush() override { return E_SUCCESS; }
    ResultCode Close() override { return E_SUCCESS; }

    const uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
    bool m_readOnly;
    bool m_fixedSize;
    bool m_ownsData;
};

// A listing; GetName, IsDirectory, Stat and Next hold m_mutex, so threads may share one.
class FileIterator : public IFileIterator {
public:
    CAVO_FREELIST(FileIterator, 4)

    // Takes over dir (closed on destruction); folder is the listed folder's native path. Reads the first
    // entry at once.
    FileIterator(Ref<IFileTree> tree, vtl_DIR* dir, std::string folder);
    ~FileIterator() override;
    FileIterator(const FileIterator&) = delete;
    FileIterator& operator=(const FileIterator&) = delete;

    bool IsEnd() override;
    ResultCode GetName(Path* out) override;
    bool IsDirectory() override;
    bool Capability4() override { return false; }
    bool Capability5(uint32_t) override { return true; }
    ResultCode Stat(FileStat* out) override;
    ResultCode GetError() override;
    ResultCode Next() override;

private:
    ResultCode NextLocked();
    ResultCode StatLocked(FileStat* out);

    std::mutex m_mutex;
    Ref<IFileTree> m_tree;
    vtl_DIR* m_dir;
    std::string m_folder;
    vtl_dirent m_entry = {};
    bool m_end = false;
    ResultCode m_error = E_SUCCESS;
};

// Forwards every call to inner with prefix joined before each path; grants at most mode.
class ProxyFileTree : public IFileTree {
public:
    CAVO_FREELIST(ProxyFileTree, 4)

    ProxyFileTree(Ref<IFileTree> inner, Path prefix, OpenMode mode)
        : m_inner(std::move(inner)), m_prefix(std::move(prefix)), m_mode(mode) {}

    bool IsWritable() override { return (m_mode & OPEN_WRITE) != 0; }
    ResultCode OpenSubTree(Ref<IFileTree>& out, const Path& path, OpenMode mode) override;
    ResultCode OpenFile(Ref<IFile>& out, const char* path, OpenMode mode) override;
    ResultCode OpenFile(Ref<IFile>& out, const Path& path, OpenMode mode) override;
    ResultCode OpenDirectory(Ref<IFileIterator>& out, const Path& path, uint32_t flags) override;
    ResultCode Stat(FileStat* out, const Path& path) override;
    ResultCode Delete(const Path& path, uint32_t flags) override;
    ResultCode Query(const Path& path, void* query) override;
    ResultCode Rename(const Path& from, const Path& to, uint32_t flags) override;
    ResultCode ReadFile(const Path& path, void* buffer, uint32_t* inOutSize) override;
    bool SupportsOptions(const Path& path, const FileOptions& options) override;
    const char* GetDescription() override { return m_inner->GetDescription(); }

private:
    Path Full(const Path& path) const { return Path::Join(m_prefix, path); }

    Ref<IFileTree> m_inner;
    Path m_prefix;
    OpenMode m_mode;
};

}  // namespace cavo
