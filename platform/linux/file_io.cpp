/*
 * Fills a buffer from a given file offset by repeating pread, so short reads and interrupting
 * signals stay hidden from callers and the descriptor's own position does not move.
 */
#include "file_io.h"

#include <unistd.h>

#include <cerrno>

namespace platform::detail {

bool ReadFullyAt(int fd, void* buffer, size_t size, uint64_t offset) {
    char* out = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace platform::detail
