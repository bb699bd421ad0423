/*
 * Builds file tree operations on top of OpenFile, so reads, option queries, stats and subtree
 * views all come down to opening a path. Stat opens the path for reading and asks the resulting
 * file, and OpenSubTree relies on Stat to tell directories from files. Failures come back as
 * result codes, except in SupportsOptions, which answers false.
 */
#include "cavo/ifile.h"

#include "cavo/file.h"
#include "cavo/log.h"

namespace cavo {
namespace {
constexpr const char* kCategory = "IFileTree";
}

// Leaves out untouched unless path proves to be a directory; the new view receives a Ref to this
// tree.
ResultCode IFileTree::OpenSubTree(Ref<IFileTree>& out, const Path& path, OpenMode mode) {
    FileStat stat;
    ResultCode code = Stat(&stat, path);
    if (code != E_SUCCESS) return code;
    if (!stat.isDirectory) return E_NOT_DIRECTORY;
    out.Reset(new ProxyFileTree(Ref<IFileTree>(this), path, mode));
    return E_SUCCESS;
}

ResultCode IFileTree::OpenFile(Ref<IFile>& out, const char* path, OpenMode mode) {
    return OpenFile(out, Path(path), mode);
}

// A directory is recognised by the E_IS_DIRECTORY that opening it returns, which becomes success
// with isDirectory set and no field marked valid. An OpenFile that called this body would recurse.
ResultCode IFileTree::Stat(FileStat* out, const Path& path) {
    Ref<IFile> file;
    ResultCode code = OpenFile(file, path, OPEN_READ);
    if (code == E_IS_DIRECTORY) {
        out->validMask = 0;
        out->isDirectory = true;
        return E_SUCCESS;
    }
    if (code != E_SUCCESS) return code;
    return file->Stat(out);
}

ResultCode IFileTree::ReadFile(const Path& path, void* buffer, uint32_t* inOutSize) {
    Ref<IFile> file;
    ResultCode code = OpenFile(file, path, OPEN_READ);
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "error opening file '%s' for reading: %s", path,
                 GetResultCodeName(code));
        return code;
    }
    code = file->Read(buffer, inOutSize);
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "error reading file '%s': %s", path, GetResultCodeName(code));
    }
    return code;
}

bool IFileTree::SupportsOptions(const Path& path, const FileOptions& options) {
    Ref<IFile> file;
    if (OpenFile(file, path, OPEN_READ) != E_SUCCESS) return false;
    return file->SupportsOptions(options);
}

const char* IFileTree::GetDescription() { return ""; }

// A successful Stat may still carry no size, so the VALID_SIZE bit decides; without it out is not
// written.
ResultCode IFile::GetSize(uint64_t* out) {
    FileStat stat;
    ResultCode code = Stat(&stat);
    if (code != E_SUCCESS) return code;
    if ((stat.validMask & FileStat::VALID_SIZE) == 0) return E_INVALID_ARGUMENT;
    *out = stat.size;
    return E_SUCCESS;
}

}  // namespace cavo
