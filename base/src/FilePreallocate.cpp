// Preallocation of files: the fast way asks the file system for zeroed blocks at once (so no stale
// disk content ever shows), the slow way writes zero chunks and reports progress.
#include "base/FilePreallocate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "FileInternal.h"
#include "base/Error.h"

namespace Quillmar::File {
namespace {

using detail::Fail;

// The fast way shares the end-of-file code for a failed size change.
constexpr int32_t kCodeFastStepFailed = Error::CODE_END_OF_FILE;
constexpr uint32_t kPreallocateBits = OPEN_MODE_PREALLOCATE_FAST | OPEN_MODE_PREALLOCATE_SLOW;

// Fast preallocations of the process run one at a time: two large reservations on one volume at once
// could each take part of the free space and both fail, where one after the other the first succeeds.
constinit std::mutex s_preallocateLock;

// Sets the size of an open file with allocated, zero-reading blocks.
bool SetSizeFast(StreamRecord* file, int64_t size, const char* name) {
    int fd = file->m_handle;
    struct stat st;
    if (fd == kInvalidHandle || fstat(fd, &st) != 0) {
        Fail(kCodeFastStepFailed, "PreallocateFast/Win - SetFilePointerEx - err %d - %s", errno, name);
        return false;
    }
    int rc = 0;
    // A longer file is cut; otherwise blocks are reserved from offset 0, which also fills holes in
    // the part that exists and extends the file to size. An empty file with size 0 needs neither
    // call, and fallocate would reject a length of zero.
    if (st.st_size > size) {
        rc = ftruncate(fd, size);
    } else if (size > 0) {
        rc = fallocate(fd, 0, 0, size);
    }
    // The size may have changed, so the cached file info is dropped, before the result is looked
    // at.
    file->m_infoValid = false;
    if (rc != 0) {
        Fail(kCodeFastStepFailed, "PreallocateFast/Win - SetEndOfFile - err %d - %s", errno, name);
        return false;
    }
    return true;
}

}  // namespace

PreallocateOptions::PreallocateOptions()
    : m_size(0),
      m_result(PREALLOCATE_RESULT_NONE),
      m_progress(nullptr),
      m_user(nullptr),
      m_chunkSize(kMinPreallocateChunk),
      m_flag(false) {}

bool PreallocateFast(StreamRecord* file, PreallocateOptions* options) {
    if (!file || !options) return false;
    std::lock_guard<std::mutex> lock(s_preallocateLock);
    bool ok = SetSizeFast(file, options->m_size, file->m_path);
    options->m_result = ok ? PREALLOCATE_RESULT_FAST_DONE : PREALLOCATE_RESULT_FAST_FAILED;
    return ok;
}

bool PreallocateFastByPath(const char* path, uint32_t mode, PreallocateOptions* options) {
    if (!path || !*path || !options) return false;
    // Held from the open to the close. The lock is not recursive, so the work goes to SetSizeFast
    // directly; calling PreallocateFast here would deadlock.
    std::lock_guard<std::mutex> lock(s_preallocateLock);
    StreamRecord* file = nullptr;
    if (!CreateParentDirectory(path) || !Open(path, mode, 0, &file)) {
        Fail(Error::CODE_OPEN, "PreallocateFast/Win - Open - %s", path);
        options->m_result = PREALLOCATE_RESULT_FAST_FAILED;
        return false;
    }
    bool ok = SetSizeFast(file, options->m_size, file->m_path);
    Close(file);
    options->m_result = ok ? PREALLOCATE_RESULT_FAST_DONE : PREALLOCATE_RESULT_FAST_FAILED;
    return ok;
}

// Writes only the part beyond the current end, so existing content up to m_size is kept. The chunk
// size is forced into the range from kMinPreallocateChunk to kMaxPreallocateChunk.
bool PreallocateSlow(StreamRecord* file, PreallocateOptions* options) {
    if (!file || !options) return false;
    int64_t chunk = options->m_chunkSize;
    if (chunk < kMinPreallocateChunk) chunk = kMinPreallocateChunk;
    if (chunk > kMaxPreallocateChunk) chunk = kMaxPreallocateChunk;
    void* zeros = detail::AllocateZeroed(static_cast<uint64_t>(chunk));
    if (!zeros) {
        Fail(Error::CODE_PREALLOCATE, "PreallocateSlow - memory - %s", file->m_path);
        return false;
    }
    bool ok = true;
    int64_t current = static_cast<int64_t>(GetFileInfo(file)->m_size);
    if (current > options->m_size) {
        ok = SetSize(file, static_cast<uint64_t>(options->m_size));
        current = options->m_size;
    }
    // The last write is shortened to what is left: with a 4 MB chunk and a 10 MB target, an empty
    // file gets writes of 4, 4 and 2 MB. A file already at the target size gets none.
    while (ok && current < options->m_size) {
        int64_t left = options->m_size - current;
        uint32_t count = static_cast<uint32_t>(left < chunk ? left : chunk);
        if (!WriteAt(file, zeros, static_cast<uint64_t>(current), count)) {
            Fail(Error::CODE_PREALLOCATE, "PreallocateSlow - filewrite - %s", file->m_path);
            ok = false;
            break;
        }
        current += count;
        // Called after each chunk with the size reached so far. A false answer cancels even after
        // the last chunk, and the zeros written until then stay in the file.
        if (options->m_progress && !options->m_progress(current, options->m_user)) {
            options->m_result = PREALLOCATE_RESULT_CANCELLED;
            Fail(Error::CODE_PREALLOCATE, "PreallocateSlow - canceled - %s", file->m_path);
            ok = false;
        }
    }
    // A failed write leaves m_result as it was, so after a fast attempt in Preallocate it still
    // reads PREALLOCATE_RESULT_FAST_FAILED.
    if (ok) options->m_result = PREALLOCATE_RESULT_SLOW_DONE;
    detail::FreeBlock(zeros);
    return ok;
}

bool PreallocateSlowByPath(const char* path, uint32_t mode, PreallocateOptions* options) {
    if (!path || !*path || !options) return false;
    LayerRef below;
    // The file is opened below the streaming layer, so that layer and those above it see neither
    // the open nor its path.
    GetStackBelowStreaming(&below);
    StreamRecord* file = nullptr;
    if (!CreateParentDirectory(path) || !OpenInStack(below, path, mode, 0, &file)) return false;
    bool ok = PreallocateSlow(file, options);
    Close(file);
    return ok;
}

bool Preallocate(StreamRecord* file, PreallocateOptions* options) {
    if (!file || !options) return false;
    uint32_t mode = file->m_mode;
    if (!(mode & kPreallocateBits)) return false;
    // With both bits set, the slow way runs only after the fast one failed; with the fast bit
    // alone, that failure is final.
    if ((mode & OPEN_MODE_PREALLOCATE_FAST) && PreallocateFast(file, options)) return true;
    if (mode & OPEN_MODE_PREALLOCATE_SLOW) return PreallocateSlow(file, options);
    return false;
}

bool PreallocateAtOpen(const char* path, uint32_t mode, PreallocateOptions* options) {
    if (!options || !(mode & kPreallocateBits)) return false;
    // The preallocate bits are taken out of the mode used for the open, so the file opened for
    // this work does not ask for preallocation itself.
    uint32_t workMode = mode & ~kPreallocateBits;
    if ((mode & OPEN_MODE_PREALLOCATE_FAST) && PreallocateFastByPath(path, workMode, options)) return true;
    if (mode & OPEN_MODE_PREALLOCATE_SLOW) return PreallocateSlowByPath(path, workMode, options);
    return false;
}

}  // namespace Quillmar::File
