/*
 * Holds the public faces of the plain TCP network: the network, its dispatcher and timer service,
 * its connections and its acceptors, which pass their work to a shared StandardNetworkImpl. That
 * core and its dispatcher and timer fronts refer to each other until DetachServices breaks the
 * cycle. A connection owns one socket at a time and stamps connects and receives with a generation
 * number, so that a completion which runs late cannot alter a newer socket's state. Outcomes are
 * written through the caller's result pointer, and completions are queued to run on the thread
 * that drives the dispatcher.
 */
#include "vtl/network.h"

#include "network_impl.h"
#include "vtl/dispatcher_log.h"

namespace vtl {

// --- the network front -------------------------------------------------------------------------------------

NetError StandardNetwork::Create(std::shared_ptr<Network>* network, const Params& params) {
    // The constructor reports a failure through InitError, which has to be asked before the core
    // is used, since its later members may not have been created.
    qmr::intrusive_ptr<StandardNetworkImpl> impl(new StandardNetworkImpl(params));
    NetError error = impl->InitError();
    if (error != NET_OK) {
        // The fronts hold references too; without detaching them the core would never go.
        impl->DetachServices();
        return error;
    }
    *network = std::make_shared<StandardNetwork>(std::move(impl));
    return NET_OK;
}

StandardNetwork::StandardNetwork(qmr::intrusive_ptr<StandardNetworkImpl> impl) : m_impl(std::move(impl)) {}

// Detaching does not stop the core. A dispatcher or timer front that someone still holds
// afterwards does nothing and refuses posts.
StandardNetwork::~StandardNetwork() { m_impl->DetachServices(); }

// The core takes over the socket and closes it if the connection cannot be made. The connection
// starts out unconnected; its Connect closes this socket and creates a fresh one.
NetError StandardNetwork::CreateConnection(std::shared_ptr<NetworkConnection>* connection,
                                           const NetAddress& address, const char* hostName) {
    if (m_impl->IsShutdown()) return NET_CANCELED;
    int32_t socket = NET_INVALID_SOCKET;
    NetError error = m_impl->GetSocketNetwork()->Socket(&socket, address.family);
    if (error != NET_OK) return error;
    return m_impl->CreateConnection(connection, &address, hostName, socket, false);
}

// Nothing is bound yet: the first Accept binds and listens, so an address already in use is
// reported there and not here.
NetError StandardNetwork::CreateAcceptor(std::shared_ptr<NetworkAcceptor>* acceptor,
                                         const NetAddress& address) {
    if (m_impl->IsShutdown()) return NET_CANCELED;
    int32_t socket = NET_INVALID_SOCKET;
    NetError error = m_impl->GetSocketNetwork()->Socket(&socket, address.family);
    if (error != NET_OK) return error;
    return m_impl->CreateAcceptor(acceptor, &address, socket);
}

Dispatcher* StandardNetwork::GetDispatcher() { return m_impl->GetDispatcher(); }

NetworkResolver* StandardNetwork::GetResolver() { return m_impl->GetResolver(); }

TimerService* StandardNetwork::GetTimerService() { return m_impl->GetTimerService(); }

void StandardNetwork::Stop() { m_impl->Stop(); }

void StandardNetwork::StopAndWait() { m_impl->StopAndWait(); }

// --- dispatcher and timer service fronts -------------------------------------------------------------------

qmr::intrusive_ptr<StandardNetworkImpl> StandardNetworkDispatcher::Impl() {
    // The copied reference keeps the core alive for the whole call made through it, even if Detach
    // runs on another thread meanwhile.
    std::lock_guard lock(m_mutex);
    return m_impl;
}

void StandardNetworkDispatcher::Detach() {
    // This may be the last reference, and the core's destruction drops its own pointer to this
    // front. Being declared outside the block, it is released only after the mutex is unlocked.
    qmr::intrusive_ptr<StandardNetworkImpl> impl;
    {
        std::lock_guard lock(m_mutex);
        impl.swap(m_impl);
    }
}

bool StandardNetworkDispatcher::Poll() {
    auto impl = Impl();
    return impl ? impl->Poll() : false;
}

bool StandardNetworkDispatcher::RunOne() {
    auto impl = Impl();
    return impl ? impl->RunOne() : false;
}

void StandardNetworkDispatcher::Stop() {
    if (auto impl = Impl()) impl->Stop();
}

void StandardNetworkDispatcher::StopAndWait() {
    if (auto impl = Impl()) impl->StopAndWait();
}

// False means the action was refused, after Detach or after a stop. It has not been moved from
// then and still belongs to the caller.
bool StandardNetworkDispatcher::Post(Action&& action) {
    auto impl = Impl();
    return impl ? impl->Post(std::move(action)) : false;
}

qmr::intrusive_ptr<StandardNetworkImpl> StandardNetworkTimerService::Impl() {
    std::lock_guard lock(m_mutex);
    return m_impl;
}

void StandardNetworkTimerService::Detach() {
    // Released after the unlock, for the same reason as in the dispatcher's Detach.
    qmr::intrusive_ptr<StandardNetworkImpl> impl;
    {
        std::lock_guard lock(m_mutex);
        impl.swap(m_impl);
    }
}

// After Detach the action is neither kept nor run, and the caller gets no sign of it.
void StandardNetworkTimerService::AddTimer(const int64_t& deadline, Action&& action) {
    if (auto impl = Impl()) impl->AddTimer(deadline, std::move(action));
}

void StandardNetworkTimerService::Stop() {
    if (auto impl = Impl()) impl->Stop();
}

void StandardNetworkTimerService::StopAndWait() {
    if (auto impl = Impl()) impl->StopAndWait();
}

// --- connections -------------------------------------------------------------------------------------------

// Runs after the core stored the connect's result. It acts only on the socket it was started for: the
// connection may have been closed and connected anew before a cancelled completion gets to run.
struct ConnectCompletion {
    // A strong reference: a pending connect keeps its connection alive even when the caller has
    // let go of it.
    std::shared_ptr<StandardNetworkConnection> connection;
    int32_t socket;
    // The socket number alone would not do, because the system hands out closed descriptors again.
    // Say a connect starts on socket 7 at generation 4; a close makes it 5, and the next connect
    // may get socket 7 too. The old completion still carries 4 and leaves the new socket alone.
    uint32_t generation;
    NetError* result;
    Action completion;

    void operator()() {
        StandardNetworkConnection& c = *connection;
        bool current = c.m_generation == generation && c.m_socket != NET_INVALID_SOCKET;
        if (*result == NET_OK) {
            VTL_LOG(diag::kDebug, "Network", "connection socket %d connected", socket);
            // Until this point Recv and Send answer NET_ERR_NOT_CONNECTED.
            if (current) c.m_readOpen = c.m_writeOpen = true;
        } else if (current) {
            VTL_LOG(diag::kDebug, "Network", "connection socket %d connection failed: %s", socket,
                    NetErrorToString(*result));
            c.m_network->CloseSocket(socket);
            c.m_socket = NET_INVALID_SOCKET;
        } else {
            VTL_LOG(diag::kDebug, "Network", "socket connection canceled");
        }
        // Comes last, so that the caller's code finds the connection's state settled and may read,
        // send or connect again from here.
        completion.Invoke();
    }
};

// A receive of 0 bytes means the peer closed its side; the connection may be gone by then.
struct RecvCompletion {
    // Weak, unlike in ConnectCompletion: a waiting receive does not keep the connection alive.
    // Dropping the connection closes its socket, which cancels the receive.
    std::weak_ptr<NetworkConnection> connection;
    uint32_t generation;
    uint32_t* size;
    NetError* result;
    Action completion;

    void operator()() {
        if (*size == 0) {
            if (auto c = std::static_pointer_cast<StandardNetworkConnection>(connection.lock())) {
                // An end of stream that was read from an earlier socket says nothing about the
                // present one.
                if (c->m_generation == generation) c->m_readOpen = false;
            }
        }
        completion.Invoke();
    }
};

// Accepted sockets come in with connected set, so both directions are open at once; the others
// wait for Connect.
StandardNetworkConnection::StandardNetworkConnection(StandardNetworkImpl* network, const NetAddress& address,
                                                     const char* name, int32_t socket, bool connected)
    : NetworkConnection(address, name ? name : ""),
      m_network(network),
      m_socket(socket),
      m_readOpen(connected),
      m_writeOpen(connected) {}

// Closing locks the core's mutex, so the last reference to a connection must not be dropped by a
// thread that holds it.
StandardNetworkConnection::~StandardNetworkConnection() { CloseQuietly(); }

void StandardNetworkConnection::CloseQuietly() {
    if (m_socket != NET_INVALID_SOCKET) {
        // Raised before the close, because the close queues the cancelled completions and another
        // thread may run them straight away.
        ++m_generation;
        VTL_LOG(diag::kDebug, "Network", "closing connection socket %d", m_socket);
        NetError error = m_network->CloseSocket(m_socket);
        if (error != NET_OK)
            VTL_LOG(diag::kError, "Network", "failed to close connection socket: %s",
                    NetErrorToString(error));
        m_socket = NET_INVALID_SOCKET;
    }
    m_readOpen = m_writeOpen = false;
}

// May be called again on a used connection: the old socket is closed first, which cancels what was
// waiting on it. The result pointer must stay valid until the completion has run.
void StandardNetworkConnection::Connect(NetError* result, Action&& completion) {
    CloseQuietly();
    *result = m_network->CreateSocket(&m_socket, m_address.family);
    if (*result != NET_OK) {
        VTL_LOG(diag::kError, "Network", "error creating connection socket: %s", NetErrorToString(*result));
        // Even an immediate failure is reported through the queue, so the completion does not run
        // inside this call.
        m_network->Post(std::move(completion));
        return;
    }
    VTL_CHECK(m_socket != NET_INVALID_SOCKET);
    // Needs the connection to be owned by a std::shared_ptr, as the core's CreateConnection makes
    // it.
    auto self = std::static_pointer_cast<StandardNetworkConnection>(shared_from_this());
    Action connectCompletion(
        ConnectCompletion{std::move(self), m_socket, m_generation, result, std::move(completion)});
    m_network->Connect(m_socket, &m_address, m_name.c_str(), result, std::move(connectCompletion));
}

// On entry *size is the room in the buffer, later the number of bytes received. The buffer, size
// and result are used until the completion runs and must live that long.
void StandardNetworkConnection::Recv(void* buffer, uint32_t* size, NetError* result, Action&& completion) {
    if (m_socket == NET_INVALID_SOCKET || !m_readOpen) {
        *result = NET_ERR_NOT_CONNECTED;
        m_network->Post(std::move(completion));
        return;
    }
    // A request for nothing must not reach the socket: its count of 0 would be taken by
    // RecvCompletion for the peer's close.
    if (*size == 0) {
        m_network->Post(std::move(completion));
        return;
    }
    // Created at the first receive, so a connection that only sends goes without it.
    if (!m_recvActions) m_recvActions = qmr::make_intrusive<ActionFreeList<2>>();
    Action recvCompletion = MakeAction(
        m_recvActions, RecvCompletion{weak_from_this(), m_generation, size, result, std::move(completion)});
    m_network->Recv(m_socket, buffer, size, result, std::move(recvCompletion));
}

// The data is not copied here or in the core's waiting record, so it must stay in place until the
// completion runs. That completion goes on unwrapped, since the end of a send changes no state of
// the connection.
void StandardNetworkConnection::Send(const void* data, uint32_t* size, NetError* result,
                                     Action&& completion) {
    if (m_socket == NET_INVALID_SOCKET || !m_writeOpen) {
        *result = NET_ERR_NOT_CONNECTED;
        m_network->Post(std::move(completion));
        return;
    }
    m_network->Send(m_socket, data, size, result, std::move(completion));
}

NetError StandardNetworkConnection::ShutdownRead() {
    if (m_socket == NET_INVALID_SOCKET || !m_readOpen) return NET_ERR_NOT_CONNECTED;
    VTL_LOG(diag::kDebug, "Network", "shutting down connection socket %d for read", m_socket);
    // Cleared before the system call and whatever its outcome, so a second call gives
    // NET_ERR_NOT_CONNECTED. The socket itself stays open until Close.
    m_readOpen = false;
    if (m_network->IsShutdown()) return NET_CANCELED;
    return m_network->GetSocketNetwork()->Shutdown(m_socket, 0);
}

NetError StandardNetworkConnection::ShutdownWrite() {
    if (m_socket == NET_INVALID_SOCKET || !m_writeOpen) return NET_ERR_NOT_CONNECTED;
    VTL_LOG(diag::kDebug, "Network", "shutting down connection socket %d for write", m_socket);
    m_writeOpen = false;
    if (m_network->IsShutdown()) return NET_CANCELED;
    return m_network->GetSocketNetwork()->Shutdown(m_socket, 1);
}

// One open direction is enough. The last argument picks the side: 0 for reading, 1 for writing, 2
// for both.
NetError StandardNetworkConnection::Shutdown() {
    if (m_socket == NET_INVALID_SOCKET || (!m_readOpen && !m_writeOpen)) return NET_ERR_NOT_CONNECTED;
    VTL_LOG(diag::kDebug, "Network", "shutting down connection socket %d", m_socket);
    m_readOpen = m_writeOpen = false;
    if (m_network->IsShutdown()) return NET_CANCELED;
    return m_network->GetSocketNetwork()->Shutdown(m_socket, 2);
}

// Does the work of CloseQuietly but hands the error to the caller. The socket is forgotten even
// when closing fails, so the destructor does not close it again.
NetError StandardNetworkConnection::Close() {
    NetError error = NET_OK;
    if (m_socket != NET_INVALID_SOCKET) {
        ++m_generation;
        error = m_network->CloseSocket(m_socket);
        if (error != NET_OK)
            VTL_LOG(diag::kError, "Network", "failed to close connection socket: %s",
                    NetErrorToString(error));
        m_socket = NET_INVALID_SOCKET;
    }
    m_readOpen = m_writeOpen = false;
    return error;
}

// --- acceptors ---------------------------------------------------------------------------------------------

StandardNetworkAcceptor::StandardNetworkAcceptor(StandardNetworkImpl* network, const NetAddress& address,
                                                 int32_t socket)
    : NetworkAcceptor(address), m_network(network), m_socket(socket) {}

StandardNetworkAcceptor::~StandardNetworkAcceptor() {
    if (m_socket != NET_INVALID_SOCKET) {
        NetError error = m_network->CloseSocket(m_socket);
        if (error != NET_OK)
            VTL_LOG(diag::kError, "Network", "failed to close socket: %s", NetErrorToString(error));
        m_socket = NET_INVALID_SOCKET;
    }
    m_listening = false;
}

// The first call also binds the socket and starts listening; each call yields at most one
// connection. If the setup fails, m_listening stays false and the next call tries it again.
void StandardNetworkAcceptor::Accept(std::shared_ptr<NetworkConnection>* connection, NetError* result,
                                     Action&& completion) {
    if (!m_listening) {
        SocketNetwork* sockets = m_network->GetSocketNetwork();
        NetError error = sockets->Bind(m_socket, &m_address);
        if (error == NET_OK) error = sockets->Listen(m_socket);
        // Port 0 lets the system choose a free port, so the address is read back to hold the real
        // one.
        if (error == NET_OK && m_address.port == 0) error = sockets->GetSocketAddress(m_socket, &m_address);
        *result = error;
        if (error != NET_OK) {
            m_network->Post(std::move(completion));
            return;
        }
        m_listening = true;
    }
    m_network->Accept(m_socket, connection, result, std::move(completion));
}

}  // namespace vtl
