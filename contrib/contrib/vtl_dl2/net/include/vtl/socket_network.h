// The network layer's only gateway to the operating system's sockets: plain socket numbers in, NetError
// codes out, one diagnostics line for every failed call.
#pragma once

#include <memory>
#include <string>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/net_address.h"
#include "vtl/net_error.h"
#include "vtl/socket.h"

namespace vtl {

class SocketPollSet;

constexpr int32_t NET_INVALID_SOCKET = -1;

// The text of a socket error code, "%s [%d]": the system's message and the code.
std::string FormatSocketError(int code);

class BasicSocketNetwork : public std::enable_shared_from_this<BasicSocketNetwork> {
public:
    virtual ~BasicSocketNetwork() = default;
};

// Every operation is one non-waiting system call; sockets are made non-blocking by the network core.
class SocketNetwork : public BasicSocketNetwork {
public:
    virtual NetError Socket(int32_t* socket, uint32_t family) = 0;
    virtual NetError Close(int32_t socket) = 0;
    // direction: 0 read, 1 write, 2 both.
    virtual NetError Shutdown(int32_t socket, uint32_t direction) = 0;
    // NET_ERR_IN_PROGRESS while the connect is under way.
    virtual NetError Connect(int32_t socket, const NetAddress* address, const char* hostName) = 0;
    virtual NetError Bind(int32_t socket, const NetAddress* address) = 0;
    virtual NetError Listen(int32_t socket) = 0;
    virtual NetError GetSocketAddress(int32_t socket, NetAddress* address) = 0;
    // NET_ERR_WOULD_BLOCK when no connection waits.
    virtual NetError Accept(int32_t socket, int32_t* accepted, NetAddress* peer) = 0;
    // NET_ERR_WOULD_BLOCK when nothing waits; NET_OK with *size 0 when the peer has closed.
    virtual NetError Recv(int32_t socket, void* buffer, uint32_t* size) = 0;
    virtual NetError Send(int32_t socket, const void* data, uint32_t* size) = 0;
    virtual NetError SetBlocking(int32_t socket, bool blocking) = 0;
    // The socket's pending error, NET_OK when there is none.
    virtual NetError GetSocketError(int32_t socket) = 0;
    virtual NetError CreatePollSet(qmr::intrusive_ptr<SocketPollSet>* pollSet) = 0;
};

class StandardSocketNetwork : public SocketNetwork {
public:
    static std::shared_ptr<StandardSocketNetwork> Create();

    NetError Socket(int32_t* socket, uint32_t family) override;
    NetError Close(int32_t socket) override;
    NetError Shutdown(int32_t socket, uint32_t direction) override;
    NetError Connect(int32_t socket, const NetAddress* address, const char* hostName) override;
    NetError Bind(int32_t socket, const NetAddress* address) override;
    NetError Listen(int32_t socket) override;
    NetError GetSocketAddress(int32_t socket, NetAddress* address) override;
    NetError Accept(int32_t socket, int32_t* accepted, NetAddress* peer) override;
    NetError Recv(int32_t socket, void* buffer, uint32_t* size) override;
    NetError Send(int32_t socket, const void* data, uint32_t* size) override;
    NetError SetBlocking(int32_t socket, bool blocking) override;
    NetError GetSocketError(int32_t socket) override;
    NetError CreatePollSet(qmr::intrusive_ptr<SocketPollSet>* pollSet) override;

private:
    SocketsResources m_resources;
};

}  // namespace vtl
