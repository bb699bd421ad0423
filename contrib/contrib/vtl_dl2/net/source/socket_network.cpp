/*
 * Thin layer over Linux TCP sockets that turns each system call's outcome into a NetError. A
 * failing call saves errno, logs it as text through FormatSocketError, then translates it with
 * MapError, whose answer depends on the operation as well as the code. Would-block and in-progress
 * results are ordinary for non-blocking sockets, so they are returned without a log line. A
 * non-blocking Connect that reports NET_ERR_IN_PROGRESS gets its outcome later from
 * GetSocketError. Descriptors are passed as plain integers and stay open until the caller hands
 * them to Close.
 */
#include "vtl/socket_network.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vtl/dispatcher_log.h"
#include "vtl/net_address_text.h"
#include "vtl/poll_set.h"
#include "vtl/unique_fd.h"

namespace vtl {

namespace {

// The operations whose error codes are mapped differently.
enum class Op {
    Socket,
    Close,
    Shutdown,
    Connect,
    Bind,
    Listen,
    Accept,
    Recv,
    Send,
    SetBlocking,
    PendingError
};

// errno onto NetError, one row per code, one column per operation; anything unnamed is a plain failure.
NetError MapError(Op op, int code) {
    // The same code can mean different things by operation: ETIMEDOUT from Connect gives
    // NET_ERR_CONNECTION_TIMED_OUT, but from Recv it falls back to NET_ERR_FAILURE. A new Op
    // therefore has to be added to each row where it needs a specific result.
    switch (code) {
        case EBADF:
            return op == Op::Socket ? NET_ERR_FAILURE : NET_ERR_INVALID_ARGUMENT;
        case EACCES:
        case EPERM:
            return op == Op::Connect ? NET_ERR_ACCESS_DENIED : NET_ERR_FAILURE;
        case EINVAL:
            return (op == Op::Accept || op == Op::Recv || op == Op::Send || op == Op::SetBlocking)
                       ? NET_ERR_INVALID_ARGUMENT
                       : NET_ERR_FAILURE;
        case EMFILE:
        case ENFILE:
            return (op == Op::Socket || op == Op::Accept) ? NET_ERR_INSUFFICIENT_CAPACITY : NET_ERR_FAILURE;
        // Only a connect can be left running in the background; callers must treat this result as
        // "wait", not as a failed attempt.
        case EINPROGRESS:
            return op == Op::Connect ? NET_ERR_IN_PROGRESS : NET_ERR_FAILURE;
#if EAGAIN != EWOULDBLOCK
        // Where the two constants are equal, as on Linux, a second label with the same value would
        // not compile.
        case EWOULDBLOCK:
#endif
        case EAGAIN:
            return (op == Op::Accept || op == Op::Recv || op == Op::Send) ? NET_ERR_WOULD_BLOCK
                                                                          : NET_ERR_FAILURE;
        // Running out of local addresses or ports counts as a capacity problem, the same result as
        // running out of descriptors or buffers.
        case EADDRINUSE:
            return (op == Op::Connect || op == Op::Bind || op == Op::Listen || op == Op::PendingError)
                       ? NET_ERR_INSUFFICIENT_CAPACITY
                       : NET_ERR_FAILURE;
        case EADDRNOTAVAIL:
            return (op == Op::Connect || op == Op::Bind || op == Op::PendingError)
                       ? NET_ERR_INSUFFICIENT_CAPACITY
                       : NET_ERR_FAILURE;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return (op == Op::Connect || op == Op::PendingError) ? NET_ERR_UNREACHABLE : NET_ERR_FAILURE;
        case ECONNABORTED:
            return (op == Op::Accept || op == Op::Recv) ? NET_ERR_CONNECTION_ABORTED : NET_ERR_FAILURE;
        case ECONNRESET:
            return (op == Op::Recv || op == Op::Send) ? NET_ERR_CONNECTION_RESET : NET_ERR_FAILURE;
        case EPIPE:
            // A send to a peer that has reset the connection; with MSG_NOSIGNAL it comes back as this code.
            return op == Op::Send ? NET_ERR_CONNECTION_RESET : NET_ERR_FAILURE;
        case ENOBUFS:
            return (op == Op::Socket || op == Op::Accept || op == Op::Send) ? NET_ERR_INSUFFICIENT_CAPACITY
                                                                            : NET_ERR_FAILURE;
        case EISCONN:
            return (op == Op::Connect || op == Op::PendingError) ? NET_ERR_CONNECTED : NET_ERR_FAILURE;
        case ENOTCONN:
            return (op == Op::Shutdown || op == Op::Recv || op == Op::Send) ? NET_ERR_NOT_CONNECTED
                                                                            : NET_ERR_FAILURE;
        case ETIMEDOUT:
            return (op == Op::Connect || op == Op::PendingError) ? NET_ERR_CONNECTION_TIMED_OUT
                                                                 : NET_ERR_FAILURE;
        case ECONNREFUSED:
            return (op == Op::Connect || op == Op::Recv || op == Op::PendingError)
                       ? NET_ERR_CONNECTION_REFUSED
                       : NET_ERR_FAILURE;
        default:
            return NET_ERR_FAILURE;
    }
}

// Lists exactly the codes for which MapError has a specific result under Op::PendingError, so the
// two must change together. It only decides whether GetSocketError logs the code as unexpected:
// ECONNRESET, for instance, is logged and becomes NET_ERR_FAILURE.
bool IsKnownPendingError(int code) {
    switch (code) {
        case EBADF:
        case EADDRINUSE:
        case EADDRNOTAVAIL:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EISCONN:
        case ETIMEDOUT:
        case ECONNREFUSED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Gives the message followed by the number, such as "Connection refused [111]" on Linux. The
// message is cut to 63 characters, so with the brackets and the longest int it always fits in the
// 128-byte line.
std::string FormatSocketError(int code) {
    char text[64] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* message = strerror_r(code, text, sizeof text);
    // Copy only when the message lies outside the buffer, because snprintf must not read from the
    // array it writes to. A null message becomes an empty text.
    if (message != text) std::snprintf(text, sizeof text, "%s", message ? message : "");
    text[sizeof text - 1] = '\0';
    char line[128];
    std::snprintf(line, sizeof line, "%s [%d]", text, code);
    return line;
}

std::shared_ptr<StandardSocketNetwork> StandardSocketNetwork::Create() {
    return std::make_shared<StandardSocketNetwork>();
}

NetError StandardSocketNetwork::Socket(int32_t* s, uint32_t family) {
    int af;
    if (family == NET_ADDR_INET4) {
        af = AF_INET;
    } else if (family == NET_ADDR_INET6) {
        af = AF_INET6;
    } else {
        // An unsupported family is refused before any system call, and *s is left as it was.
        return NET_ERR_INVALID_ARGUMENT;
    }
    // SOCK_CLOEXEC sets the flag in the same step as the creation, so a fork and exec on another
    // thread cannot inherit the descriptor. The socket starts out blocking; SetBlocking changes
    // that.
    int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Taken at once, since logging and formatting may make calls that overwrite errno. The
        // other methods do the same.
        int code = errno;
        *s = NET_INVALID_SOCKET;
        VTL_LOG(diag::kError, "Downloader", "error creating socket for address family %s: %s",
                NetAddressFamilyToString(family), FormatSocketError(code).c_str());
        return MapError(Op::Socket, code);
    }
    *s = fd;
    return NET_OK;
}

// An interrupted close counts as success and must not be retried: the number may already belong to
// a descriptor opened by another thread. A negative handle skips the system call and ends as
// NET_ERR_INVALID_ARGUMENT through the EBADF row.
NetError StandardSocketNetwork::Close(int32_t s) {
    // The handle's owner gives the descriptor up here; a handle that holds none is refused as by close.
    const int code = s < 0 ? EBADF : UniqueFd(s).Close();
    // Linux releases the descriptor even when close is interrupted.
    if (code == 0 || code == EINTR) return NET_OK;
    VTL_LOG(diag::kError, "Downloader", "error closing socket decriptor %d: %s", s,
            FormatSocketError(code).c_str());
    return MapError(Op::Close, code);
}

NetError StandardSocketNetwork::Shutdown(int32_t s, uint32_t direction) {
    // Indexed by direction: 0 stops receiving, 1 stops sending, 2 stops both. The check below
    // keeps the index inside the table, and being unsigned it needs no lower bound.
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (direction > 2) return NET_ERR_INVALID_ARGUMENT;
    if (::shutdown(s, kHow[direction]) != 0) {
        int code = errno;
        VTL_LOG(diag::kError, "Downloader", "error shutting down socket descriptor %d: %s", s,
                FormatSocketError(code).c_str());
        return MapError(Op::Shutdown, code);
    }
    return NET_OK;
}

// On a blocking socket this returns once the attempt has finished. On a non-blocking one it
// usually gives NET_ERR_IN_PROGRESS; the caller then waits until the socket is writable and asks
// GetSocketError how it went. The host name plays no part here.
NetError StandardSocketNetwork::Connect(int32_t s, const NetAddress* address, const char* /*hostName*/) {
    if (address->family != NET_ADDR_INET4 && address->family != NET_ADDR_INET6)
        return NET_ERR_INVALID_ARGUMENT;
    sockaddr_storage storage;
    NetAddressToSockaddr(*address, &storage);
    if (::connect(s, reinterpret_cast<sockaddr*>(&storage), sizeof storage) != 0) {
        int code = errno;
        NetError error = MapError(Op::Connect, code);
        if (error != NET_ERR_IN_PROGRESS) {
            VTL_LOG(diag::kError, "Downloader", "error connecting socket descriptor %d: %s", s,
                    FormatSocketError(code).c_str());
        }
        return error;
    }
    return NET_OK;
}

NetError StandardSocketNetwork::Bind(int32_t s, const NetAddress* address) {
    if (address->family != NET_ADDR_INET4 && address->family != NET_ADDR_INET6)
        return NET_ERR_INVALID_ARGUMENT;
    sockaddr_storage storage;
    // The length depends on the family, so bind is given the size of the address actually filled
    // in.
    size_t length = NetAddressToSockaddr(*address, &storage);
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) != 0) {
        int code = errno;
        char text[128];
        NetAddressToString(*address, text, sizeof text);
        VTL_LOG(diag::kError, "Downloader", "error binding socket descriptor %d to address %s: %s", s, text,
                FormatSocketError(code).c_str());
        return MapError(Op::Bind, code);
    }
    return NET_OK;
}

NetError StandardSocketNetwork::Listen(int32_t s) {
    // The 5 is the backlog, the kernel's limit on finished connections waiting for Accept.
    if (::listen(s, 5) != 0) {
        int code = errno;
        VTL_LOG(diag::kError, "Downloader", "error listening to socket descriptor %d: %s", s,
                FormatSocketError(code).c_str());
        return MapError(Op::Listen, code);
    }
    return NET_OK;
}

// After a Bind to port 0 this is how the port picked by the kernel is learned.
NetError StandardSocketNetwork::GetSocketAddress(int32_t s, NetAddress* address) {
    sockaddr_storage storage{};
    // On input the room offered, enough for either family; on return the size of the address
    // written, which the conversion below checks against. An IPv4 address brings it down from 28
    // to 16.
    socklen_t length = sizeof(sockaddr_in6);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        int code = errno;
        VTL_LOG(diag::kError, "Downloader", "error getting socket address for descriptor %d: %s", s,
                FormatSocketError(code).c_str());
        // Borrows the Listen column: EBADF becomes NET_ERR_INVALID_ARGUMENT, while ENOBUFS and
        // ENOTSOCK become NET_ERR_FAILURE.
        return MapError(Op::Listen, code);
    }
    if (!SockaddrToNetAddressChecked(reinterpret_cast<sockaddr*>(&storage), length, address))
        return NET_ERR_FAILURE;
    return NET_OK;
}

NetError StandardSocketNetwork::Accept(int32_t s, int32_t* accepted, NetAddress* peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(sockaddr_in6);
    // On Linux the new socket does not inherit the listener's non-blocking mode, so it starts out
    // blocking whatever the listener's setting.
    int fd = ::accept4(s, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        NetError error = MapError(Op::Accept, code);
        if (error != NET_ERR_WOULD_BLOCK) {
            VTL_LOG(diag::kError, "Downloader", "error accepting connection from socket descriptor %d: %s", s,
                    FormatSocketError(code).c_str());
        }
        return error;
    }
    if (!SockaddrToNetAddressChecked(reinterpret_cast<sockaddr*>(&storage), length, peer)) {
        // The caller has not been given this descriptor yet, so it would leak if it were not
        // closed here.
        UniqueFd(fd).Close();
        VTL_LOG(diag::kError, "Downloader",
                "failed to convert accepted socket address for socket descriptor %d", s);
        return NET_ERR_FAILURE;
    }
    *accepted = fd;
    return NET_OK;
}

// *size is the room on entry and the byte count on success; an error leaves it unchanged. Success
// with a count of 0 for a non-empty buffer means the peer has ended its side.
NetError StandardSocketNetwork::Recv(int32_t s, void* buffer, uint32_t* size) {
    ssize_t r = ::recv(s, buffer, *size, 0);
    if (r < 0) {
        int code = errno;
        // EFAULT means the buffer pointer itself was bad, a mistake in the calling program rather
        // than a network condition.
        VTL_CHECK(code != EFAULT);
        NetError error = MapError(Op::Recv, code);
        if (error != NET_ERR_WOULD_BLOCK) {
            VTL_LOG(diag::kError, "Downloader", "error receiving data from socket descriptor %d: %s", s,
                    FormatSocketError(code).c_str());
        }
        return error;
    }
    *size = static_cast<uint32_t>(r);
    return NET_OK;
}

// The kernel may take only part of the data: *size can go in as 1000 and come back as 400, and the
// caller must send the other 600 itself. On an error *size is unchanged.
NetError StandardSocketNetwork::Send(int32_t s, const void* data, uint32_t* size) {
    // MSG_NOSIGNAL: a peer that has gone away must show up as an error code, never as SIGPIPE.
    ssize_t w = ::send(s, data, *size, MSG_NOSIGNAL);
    if (w < 0) {
        int code = errno;
        VTL_CHECK(code != EFAULT);
        NetError error = MapError(Op::Send, code);
        if (error != NET_ERR_WOULD_BLOCK) {
            VTL_LOG(diag::kError, "Downloader", "error sending data to socket descriptor %d: %s", s,
                    FormatSocketError(code).c_str());
        }
        return error;
    }
    *size = static_cast<uint32_t>(w);
    return NET_OK;
}

NetError StandardSocketNetwork::SetBlocking(int32_t s, bool blocking) {
    // FIONBIO switches non-blocking mode on with a non-zero value, hence the inversion.
    int value = blocking ? 0 : 1;
    if (::ioctl(s, FIONBIO, &value) != 0) {
        int code = errno;
        VTL_LOG(diag::kError, "Network", "error setting socket blocking flag: %s",
                FormatSocketError(code).c_str());
        return MapError(Op::SetBlocking, code);
    }
    return NET_OK;
}

// Reading SO_ERROR also clears it, so an error is reported once and a second call can return
// NET_OK. Callers must keep the first answer.
NetError StandardSocketNetwork::GetSocketError(int32_t s) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        int code = errno;
        VTL_LOG(diag::kError, "Network", "failed to get socket option SO_ERROR: %s",
                FormatSocketError(code).c_str());
        // This code is getsockopt's own failure, not the connection's, so it does not go through
        // the PendingError column.
        return (code == EBADF || code == EINVAL) ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
    }
    if (pending == 0) return NET_OK;
    if (!IsKnownPendingError(pending))
        VTL_LOG(diag::kError, "Network", "unexpected socket error %d", pending);
    return MapError(Op::PendingError, pending);
}

NetError StandardSocketNetwork::CreatePollSet(qmr::intrusive_ptr<SocketPollSet>* pollSet) {
    *pollSet = qmr::intrusive_ptr<SocketPollSet>(new SelectSocketPollSet());
    return NET_OK;
}

}  // namespace vtl
