// What the file system holding a path tells about unbuffered transfers: the alignment that uncached
// reads and writes need, and whether its data lives in memory only.
#pragma once

#include <cstdint>

namespace platform {

// The offset and buffer alignment that uncached transfers on path's file system need (the volume's
// sector size); false when the system does not tell.
bool GetDirectIoAlignment(const char* path, uint32_t* alignment);

// True when path lies on a file system kept in memory (tmpfs, ramfs), where uncached access is refused.
bool IsMemoryBacked(const char* path);

}  // namespace platform
