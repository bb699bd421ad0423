// The content library's view of local storage: a tree of files named by cavo::Path relative to its root,
// an open file, and a running directory listing. All three are reference counted (RefCountBase) and handed
// out through a counted reference (cavo::Ref); failures are result codes, most also logged. They live on the
// heap: a listing or proxy takes a reference to its tree, and the last reference deletes it.
// Trees and files take no lock: one thread uses a given file at a time. A listing locks itself.
#pragma once

#include <cstdint>
#include <utility>

#include "cavo/fileoptions.h"
#include "cavo/key.h"
#include "cavo/path.h"
#include "vtl/ref_ptr.h"
#include "vtl/util.h"

namespace cavo {

// A counted reference to a RefCountBase object: holds one reference while it points at it.
template <class T>
using Ref = vtl::RefPtr<T>;

// Bits of an open mode. OPEN_EXCLUSIVE applies to folders only.
using OpenMode = uint32_t;
enum : OpenMode {
    OPEN_READ = 1,
    OPEN_WRITE = 2,
    OPEN_CREATE = 4,
    OPEN_EXCLUSIVE = 8,
};

// Origins of IFile::Seek.
enum SeekOrigin : int { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

// What a Stat fills; callers set the defaults below before asking.
struct FileStat {
    static constexpr uint32_t VALID_TIME = 1;
    static constexpr uint32_t VALID_SIZE = 2;

    uint32_t validMask = 0;
    bool isDirectory = false;
    uint64_t time = 0;  // last modification, microseconds since 1970-01-01 UTC
    uint64_t size = 0;
    uint32_t reserved1[3] = {};
    uint32_t reserved2 = 0;
    uint64_t reserved3 = 0;
    uint64_t reserved4 = ~uint64_t{0};
    uint64_t reserved5 = 0;
};

class IFile;
class IFileIterator;

class IFileTree : public vtl::RefCountBase<IFileTree> {
public:
    ~IFileTree() override = default;

    virtual bool IsWritable() = 0;
    // A tree for the folder at path. The default stats it and gives a proxy of this tree.
    virtual ResultCode OpenSubTree(Ref<IFileTree>& out, const Path& path, OpenMode mode);
    // Parses the text and opens that path.
    virtual ResultCode OpenFile(Ref<IFile>& out, const char* path, OpenMode mode);
    virtual ResultCode OpenFile(Ref<IFile>& out, const Path& path, OpenMode mode) = 0;
    virtual ResultCode OpenDirectory(Ref<IFileIterator>& out, const Path& path, uint32_t flags) = 0;
    // The default opens the path for reading; a folder gives E_SUCCESS with isDirectory and validMask 0.
    virtual ResultCode Stat(FileStat* out, const Path& path);
    virtual ResultCode Delete(const Path& path, uint32_t flags) = 0;
    virtual ResultCode Query(const Path& path, void* query) = 0;
    virtual ResultCode Rename(const Path& from, const Path& to, uint32_t flags) = 0;
    // One read of up to *inOutSize bytes from the start of the file; *inOutSize becomes the count read.
    virtual ResultCode ReadFile(const Path& path, void* buffer, uint32_t* inOutSize);
    virtual bool SupportsOptions(const Path& path, const FileOptions& options);
    virtual const char* GetDescription();
};

class IFile : public vtl::RefCountBase<IFile> {
public:
    ~IFile() override = default;

    virtual bool Capability1() = 0;
    virtual bool IsWritable() = 0;
    virtual bool Capability3() = 0;
    virtual bool SupportsOptions(const FileOptions& options) = 0;
    virtual bool Capability5() { return true; }
    virtual uint32_t QueryValue() { return 0; }
    virtual void Notify(uint32_t) {}
    struct Pair {
        uint32_t first = 0;
        uint32_t second = 0;
    };
    virtual Pair QueryPair() { return {}; }
    // Reads up to *inOutSize bytes at the position; *inOutSize becomes the count read (0 at the end).
    virtual ResultCode Read(void* buffer, uint32_t* inOutSize) = 0;
    virtual ResultCode Write(const void* data, uint32_t size) = 0;
    virtual uint64_t Tell() = 0;
    // Moves by *inOutOffset from origin (SeekOrigin) and writes the new position back.
    virtual ResultCode Seek(int64_t* inOutOffset, int origin) = 0;
    virtual ResultCode Stat(FileStat* out) = 0;
    virtual ResultCode Flush() = 0;
    virtual ResultCode Query(void*, void*) { return E_UNSUPPORTED_QUERY_TYPE; }
    virtual ResultCode Close() = 0;
    virtual const char* GetPath() { return ""; }

    // The size from Stat; E_INVALID_ARGUMENT when Stat gives none.
    ResultCode GetSize(uint64_t* out);
};

class IFileIterator : public vtl::RefCountBase<IFileIterator> {
public:
    ~IFileIterator() override = default;

    virtual bool IsEnd() = 0;
    virtual ResultCode GetName(Path* out) = 0;
    virtual bool IsDirectory() = 0;
    virtual bool Capability4() = 0;
    virtual bool Capability5(uint32_t) = 0;
    virtual ResultCode Stat(FileStat* out) = 0;
    virtual ResultCode GetError() = 0;
    virtual ResultCode Next() = 0;
};

}  // namespace cavo
