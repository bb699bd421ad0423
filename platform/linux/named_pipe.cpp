// Named pipes over local stream sockets in the user's runtime folder.
#include "platform/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// Holds nine characters once the escapes are read, so sizeof minus one is the length that
// PipeSocketPath compares and strips.
constexpr const char kPipePrefix[] = "\\\\.\\pipe\\";
// How long a server may take to accept a connection before its other end is judged.
constexpr uint32_t kAcceptWaitMs = 5000;

// The monotonic clock is not moved by changes to the wall clock, so a deadline made from it keeps
// its length.
uint64_t SteadyNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

// The deadline is one absolute moment shared by all later sends and reads, not a fresh allowance
// for each. Connect starts with Close, which clears both limits, so they have to be set after
// connecting. Zero turns either limit off.
void PipeClient::SetLimits(uint32_t timeoutMs, uint32_t maxMessage) {
    m_deadlineNs = timeoutMs ? SteadyNs() + uint64_t{timeoutMs} * 1000000u : 0;
    m_maxMessage = maxMessage;
}

// Returns 0 at once when no deadline is set, leaving the blocking to send or recv. A hang-up also
// counts as ready, so the following call on the socket reports it.
int PipeClient::WaitReady(short events) {
    if (m_deadlineNs == 0) return 0;
    for (;;) {
        const uint64_t now = SteadyNs();
        if (now >= m_deadlineNs) return ETIMEDOUT;
        // Rounds up, so 400000 ns left gives 1 ms. Rounding down would give poll a zero wait and
        // spin until the deadline.
        const uint64_t leftMs = (m_deadlineNs - now + 999999u) / 1000000u;
        pollfd entry{m_fd.Get(), events, 0};
        const int ready = poll(&entry, 1, leftMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(leftMs));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return errno;
    }
}

int PipeClient::SendAll(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (int error = WaitReady(POLLOUT)) return error;
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end
        // the process. With a deadline the call must not block, since poll promises some room but
        // not room for all of size.
        ssize_t put = send(m_fd.Get(), bytes, size, MSG_NOSIGNAL | (m_deadlineNs ? MSG_DONTWAIT : 0));
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_deadlineNs) continue;
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return 0;
}

// Relative values are passed over because they would depend on the current directory. The fallback
// carries the effective user id, so user 1000 with neither variable set gets /tmp/quillmar-1000.
std::string PipeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary && temporary[0] == '/' ? temporary : "/tmp";
    return base + "/quillmar-" + std::to_string(geteuid());
}

int PreparePipeFolder() {
    std::string folder = PipeFolder();
    // An existing folder is no error here, because the checks below decide whether it may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st;
    // lstat does not follow a symbolic link, so a link put in the folder's place fails as ENOTDIR
    // even when it leads to a directory.
    if (lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A folder that someone else made, or that others may enter, could hand our pipes to them.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
    return 0;
}

bool PipeSocketPath(const std::string& pipeName, std::string* path) {
    std::string name = pipeName;
    if (name.compare(0, sizeof kPipePrefix - 1, kPipePrefix) == 0) name.erase(0, sizeof kPipePrefix - 1);
    // The name must stay a single entry directly inside the folder. A NUL would cut the path short
    // once it is used as a C string.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    std::string full = PipeFolder() + "/" + name;
    // Strictly less, because Connect copies the terminating NUL into sun_path as well.
    if (full.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
    *path = full;
    return true;
}

PipeClient::~PipeClient() { Close(); }

// Also drops the limits and any half-read message, so nothing carries over to the next connection.
void PipeClient::Close() {
    m_fd.Close();
    m_left = 0;
    m_inReply = false;
    m_deadlineNs = 0;
    m_maxMessage = 0;
}

int PipeClient::Connect(const std::string& pipeName, uint32_t waitMs, int serverPid) {
    Close();
    std::string path;
    if (!PipeSocketPath(pipeName, &path)) return ENOENT;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A zero send time-out would mean waiting without end, so a waitMs of 0 uses a non-blocking
    // socket instead and fails at once when the queue is full.
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waitMs ? 0 : SOCK_NONBLOCK), 0));
    if (!socketFd) return errno;
    const int fd = socketFd.Get();
    if (waitMs) {
        // A blocking connect waits for room in the server's queue, up to the send time-out.
        timeval timeout{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000) * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return errno;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    int error = rc == 0 ? 0 : errno;
    // A blocking connect whose send time-out ran out reports EAGAIN, which is turned into the
    // clearer time-out code.
    if (error == EAGAIN && waitMs) error = ETIMEDOUT;
    if (!error) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            error = errno;
        } else if (peer.uid != geteuid() || (serverPid > 0 && peer.pid != serverPid)) {
            error = EACCES;
        } else if (serverPid > 0) {
            // The credentials are the listener's: whoever shares the listening socket may have taken the
            // connection, so it is the accepted end that must be the server's. A busy server that has not
            // taken it yet is no impostor: that attempt only timed out.
            switch (CheckLocalPeer(fd, serverPid, static_cast<uint32_t>(geteuid()), kAcceptWaitMs)) {
                case PEER_SERVED:
                    break;
                case PEER_NOT_ACCEPTED:
                    error = ETIMEDOUT;
                    break;
                default:
                    error = EACCES;
                    break;
            }
        }
    }
    if (!error && waitMs) {
        // The wait was for the connection only: later writes block as long as the server needs.
        timeval none{};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) error = errno;
    } else if (!error) {
        // Without a deadline, SendAll and ReadExactly rely on a blocking socket and would hand
        // EAGAIN back as an error.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error) return error;
    // The member takes the socket only after every check has passed, so a failed Connect leaves
    // the client closed.
    m_fd = std::move(socketFd);
    return 0;
}

int PipeClient::WriteMessage(const void* data, size_t size) {
    if (!m_fd) return EBADF;
    if (size > UINT32_MAX) return EMSGSIZE;
    uint8_t header[4];
    // The length goes out low byte first: 300 is 0x12C and becomes 2C 01 00 00. ReadMessage puts
    // it together in the same order.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(size >> (8 * i));
    if (int error = SendAll(header, sizeof header)) return error;
    return SendAll(data, size);
}

// 0 when all of buffer was filled; EPIPE when the peer closed before the first byte, ECONNRESET after it.
int PipeClient::ReadExactly(void* buffer, size_t size) {
    char* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        if (int error = WaitReady(POLLIN)) return error;
        ssize_t got = recv(m_fd.Get(), bytes + done, size - done, m_deadlineNs ? MSG_DONTWAIT : 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_deadlineNs) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return done == 0 ? EPIPE : ECONNRESET;
        done += static_cast<size_t>(got);
    }
    return 0;
}

// Hands out one message in pieces: m_left and m_inReply remember the position between calls. A
// 10-byte message read with a 4-byte buffer gives 4, 4 and 2 bytes, with more true for the first
// two.
int PipeClient::ReadMessage(void* buffer, size_t size, size_t* got, bool* more) {
    *got = 0;
    *more = false;
    if (!m_fd) return EBADF;
    if (!m_inReply) {
        uint8_t header[4];
        if (int error = ReadExactly(header, sizeof header)) return error;
        m_left = uint64_t{header[0]} | uint64_t{header[1]} << 8 | uint64_t{header[2]} << 16 |
                 uint64_t{header[3]} << 24;
        if (m_maxMessage && m_left > m_maxMessage) return EMSGSIZE;
        m_inReply = true;
    }
    size_t piece = m_left < size ? static_cast<size_t>(m_left) : size;
    // The header has already arrived, so a close before the first byte of this piece still cuts a
    // message in half and is reported as a reset.
    if (int error = ReadExactly(buffer, piece)) return error == EPIPE ? ECONNRESET : error;
    m_left -= piece;
    *got = piece;
    *more = m_left > 0;
    if (!*more) {
        m_inReply = false;
        // Only the last piece loses a closing NUL, and just one: a final piece of "abc" plus NUL
        // reports 3 bytes. The NUL itself stays in the buffer.
        if (!m_keepWhole && piece > 0 && static_cast<char*>(buffer)[piece - 1] == '\0') --*got;
    }
    return 0;
}

}  // namespace platform
