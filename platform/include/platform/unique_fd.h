// The one owner of an operating-system descriptor (file or socket): move-only, closes what it holds exactly
// once. Not thread-safe; one owner at a time, like the descriptor it holds.
#pragma once

namespace platform {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes ownership of fd; a negative value holds nothing.
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }

    // Gives up ownership without closing.
    int Release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes what it holds (if anything) and takes fd.
    void Reset(int fd = -1) noexcept;
    // Closes what it holds; returns the close's errno (0: success or nothing held). Holds nothing afterwards,
    // whatever the result, since a failed close has released the descriptor as well.
    int Close() noexcept;

private:
    int m_fd = -1;
};

}  // namespace platform
