// Named pipes in message mode: a pipe is a local stream socket of the same name in the user's runtime
// folder, and every message travels as a 4-byte little-endian length followed by that many bytes.
// Statuses are 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// $XDG_RUNTIME_DIR when it is set and absolute, else a folder "quillmar-<uid>" under the temporary folder.
std::string PipeFolder();
// Makes sure PipeFolder exists as a folder of the current user with mode 0700 (creating it so); servers
// call it before they bind. 0, or an errno value (EPERM when the folder belongs to someone else or
// others may enter it).
int PreparePipeFolder();
// The socket file of a pipe: its name without the "\\.\pipe\" prefix, in PipeFolder. False for a name
// that is empty, ".", "..", holds a '/', or does not fit a socket address.
bool PipeSocketPath(const std::string& pipeName, std::string* path);

// The client end of one pipe connection. Not thread-safe.
class PipeClient {
public:
    PipeClient() = default;
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Connects to the pipe's server and checks who it is: a server of another user is refused (EACCES),
    // and so, when serverPid is above 0, is one whose process is not serverPid, or whose accepted end of
    // the connection is not held by serverPid (or a child of it of this user) alone; a connection that
    // serverPid has not accepted within a few seconds fails with ETIMEDOUT. waitMs 0 fails at once with
    // EAGAIN when every connection the server would take is pending; above 0 it waits that long for
    // room, then fails with ETIMEDOUT.
    int Connect(const std::string& pipeName, uint32_t waitMs, int serverPid);
    // Writes one whole message.
    int WriteMessage(const void* data, size_t size);
    // Reads the next piece of the current reply, at most size bytes, into buffer; *more is true while the
    // message goes on. A trailing NUL of a message is dropped, unless the replies are kept whole. EPIPE when
    // the server closed the connection before a reply, ECONNRESET when it did so inside one.
    int ReadMessage(void* buffer, size_t size, size_t* got, bool* more);
    void Close();
    // For replies whose last byte is data (a binary status word): the reader judges a NUL itself.
    void KeepWholeReplies(bool keep) { m_keepWhole = keep; }
    // From now on, writes and reads fail with ETIMEDOUT once timeoutMs have passed, and a reply longer
    // than maxMessage bytes with EMSGSIZE before any of it is read; 0 leaves either without limit.
    void SetLimits(uint32_t timeoutMs, uint32_t maxMessage);

private:
    int ReadExactly(void* buffer, size_t size);
    int SendAll(const void* data, size_t size);
    // 0 once the socket is ready for events, ETIMEDOUT when the deadline passed first.
    int WaitReady(short events);

    UniqueFd m_fd;
    uint64_t m_left = 0;  // bytes of the current reply still to read
    bool m_inReply = false;
    bool m_keepWhole = false;
    uint64_t m_deadlineNs = 0;  // steady clock; 0 none
    uint32_t m_maxMessage = 0;
};

}  // namespace platform
