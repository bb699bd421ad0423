// Reserving a file's full size on disk before it is filled piece by piece: the fast way allocates
// zeroed blocks at once, the slow way writes zeros in chunks and reports progress so it can be cancelled.
#pragma once

#include <cstdint>

#include "base/File.h"

namespace Quillmar::File {

enum PreallocateResult : int32_t {
    PREALLOCATE_RESULT_NONE = 1,  // nothing done yet
    PREALLOCATE_RESULT_FAST_FAILED = 2,
    PREALLOCATE_RESULT_SLOW_DONE = 3,
    PREALLOCATE_RESULT_FAST_DONE = 4,
    PREALLOCATE_RESULT_CANCELLED = 5,
};

constexpr int32_t kMinPreallocateChunk = 1000000;
constexpr int32_t kMaxPreallocateChunk = 100000000;

// Owned by the caller; carries the outcome back in m_result.
struct PreallocateOptions {
    PreallocateOptions();

    int64_t m_size;
    int32_t m_result;
    // Called on the caller's thread after each zero chunk of the slow way with the size reached; false
    // cancels.
    bool (*m_progress)(int64_t done, void* user);
    void* m_user;
    int32_t m_chunkSize;  // clamped to kMinPreallocateChunk … kMaxPreallocateChunk
    bool m_flag;          // not read by the file API
};

// Chooses by the mode bits the file was opened with: fast with OPEN_MODE_PREALLOCATE_FAST, slow with
// OPEN_MODE_PREALLOCATE_SLOW when fast was not asked for or failed. False when neither bit is set.
bool Preallocate(StreamRecord* file, PreallocateOptions* options);
// The same choice for a file about to be opened, made from the two bits of mode; the file is opened
// for the work with mode less those bits.
bool PreallocateAtOpen(const char* path, uint32_t mode, PreallocateOptions* options);
bool PreallocateFast(StreamRecord* file, PreallocateOptions* options);
bool PreallocateFastByPath(const char* path, uint32_t mode, PreallocateOptions* options);
bool PreallocateSlow(StreamRecord* file, PreallocateOptions* options);
bool PreallocateSlowByPath(const char* path, uint32_t mode, PreallocateOptions* options);

}  // namespace Quillmar::File
