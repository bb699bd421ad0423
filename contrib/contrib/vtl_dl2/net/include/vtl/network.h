// The network as its users see it: connections, acceptors, the network thread's dispatcher, the resolver
// and the timer service. One thread drives the dispatcher (RunOne until it returns false); every
// completion of the network runs there, never inside the call that started the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action.h"
#include "vtl/dispatcher.h"
#include "vtl/net_address.h"
#include "vtl/net_error.h"
#include "vtl/resolver.h"

namespace vtl {

class SocketNetwork;
class StandardNetworkImpl;

// One TCP stream. Used on the network thread only; the caller keeps result, size and buffer valid until
// the operation's completion has run or has been dropped.
class NetworkConnection : public std::enable_shared_from_this<NetworkConnection> {
public:
    NetworkConnection(const NetAddress& address, std::string name)
        : m_address(address), m_name(std::move(name)) {}
    virtual ~NetworkConnection() = default;

    virtual void Connect(NetError* result, Action&& completion) = 0;
    // size: capacity in, bytes received out (0: the peer has closed its side).
    virtual void Recv(void* buffer, uint32_t* size, NetError* result, Action&& completion) = 0;
    // size: bytes offered in, bytes sent out (possibly fewer).
    virtual void Send(const void* data, uint32_t* size, NetError* result, Action&& completion) = 0;
    virtual NetError ShutdownRead() = 0;
    virtual NetError ShutdownWrite() = 0;
    virtual NetError Shutdown() = 0;
    virtual NetError Close() = 0;

    const NetAddress& GetAddress() const { return m_address; }
    const std::string& GetName() const { return m_name; }

protected:
    NetAddress m_address;  // the peer
    std::string m_name;    // the host name it was made for; empty for accepted connections
};

// The listening counterpart; its first Accept binds and listens, and learns the port when it was 0.
class NetworkAcceptor : public std::enable_shared_from_this<NetworkAcceptor> {
public:
    explicit NetworkAcceptor(const NetAddress& address) : m_address(address) {}
    virtual ~NetworkAcceptor() = default;

    virtual void Accept(std::shared_ptr<NetworkConnection>* connection, NetError* result,
                        Action&& completion) = 0;

    const NetAddress& GetAddress() const { return m_address; }

protected:
    NetAddress m_address;  // the local address to listen on
};

// Opens a tunnel over a connected stream to a proxy (an HTTP CONNECT exchange) on the network thread: it
// uses the stream, writes *result and then runs done (also when the stream is closed under it, with the
// failure; done may run inside the opener's call). The stream is the opener's until done runs.
using TunnelOpener =
    std::function<void(const std::shared_ptr<NetworkConnection>& stream, NetError* result, Action&& done)>;

class Network : public std::enable_shared_from_this<Network> {
public:
    virtual ~Network() = default;
    virtual NetError CreateConnection(std::shared_ptr<NetworkConnection>* connection,
                                      const NetAddress& address, const char* hostName) = 0;
    // A connection to hostName's server through the proxy at proxy: Connect connects to the proxy, runs
    // opener over that stream and starts the connection's own protocol through the tunnel once the opener
    // has succeeded (a TLS network: the handshake, with hostName as the server's name); when the opener
    // fails, so does Connect, with its error, and nothing of the connection's own has been sent.
    // NET_ERR_NOT_IMPLEMENTED for a network whose connections have no protocol of their own to tunnel.
    virtual NetError CreateTunneledConnection(std::shared_ptr<NetworkConnection>* connection,
                                              const NetAddress& proxy, const char* hostName,
                                              TunnelOpener opener) {
        (void)connection, (void)proxy, (void)hostName, (void)opener;
        return NET_ERR_NOT_IMPLEMENTED;
    }
    virtual NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* acceptor,
                                    const NetAddress& address) = 0;
    // Owned by the network; users may take their own shared references (shared_from_this).
    virtual Dispatcher* GetDispatcher() = 0;
    virtual NetworkResolver* GetResolver() = 0;
    virtual TimerService* GetTimerService() = 0;
    virtual void Stop() = 0;
    // Stop, then wait for the resolver's thread and for the network thread to see the stop; never called
    // on the network thread.
    virtual void StopAndWait() = 0;
};

class StandardNetwork : public Network {
public:
    struct Params {
        uint32_t reserved = 0;
        // Null: the network makes its own StandardSocketNetwork.
        std::shared_ptr<SocketNetwork> socketNetwork;
        // The steady clock of timers and time-outs; null: the system's steady clock.
        SteadyClock clock;
        // A connect still under way after this long fails with NET_ERR_CONNECTION_TIMED_OUT; 0: no limit.
        int64_t connectTimeout = 30'000'000'000;
    };

    static NetError Create(std::shared_ptr<Network>* network, const Params& params);

    explicit StandardNetwork(qmr::intrusive_ptr<StandardNetworkImpl> impl);
    ~StandardNetwork() override;

    NetError CreateConnection(std::shared_ptr<NetworkConnection>* connection, const NetAddress& address,
                              const char* hostName) override;
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* acceptor, const NetAddress& address) override;
    Dispatcher* GetDispatcher() override;
    NetworkResolver* GetResolver() override;
    TimerService* GetTimerService() override;
    void Stop() override;
    void StopAndWait() override;

private:
    const qmr::intrusive_ptr<StandardNetworkImpl> m_impl;
};

}  // namespace vtl
