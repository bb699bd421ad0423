// Start-up and clean-up of the system's socket library for the socket network, which holds one of these.
#pragma once

namespace vtl {

// BSD sockets need no start-up (sends use MSG_NOSIGNAL, so no signal disposition is changed): the object
// only records that sockets are ready.
class SocketsResources {
public:
    SocketsResources();
    ~SocketsResources();
    SocketsResources(const SocketsResources&) = delete;
    SocketsResources& operator=(const SocketsResources&) = delete;

    bool IsInitialized() const { return m_initialized; }

private:
    bool m_initialized = false;
};

}  // namespace vtl
