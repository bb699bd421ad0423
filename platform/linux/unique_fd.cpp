/*
 * Gives an owned descriptor its move, replace and close operations, dropping ownership before the
 * close and returning errno when it fails.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

void UniqueFd::Reset(int fd) noexcept {
    Close();
    m_fd = fd;
}

int UniqueFd::Close() noexcept {
    if (m_fd < 0) return 0;
    const int fd = Release();
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace platform
