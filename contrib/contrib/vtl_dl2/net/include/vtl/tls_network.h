// A network whose connections speak TLS over the TCP connections of another network: the downloader
// builds one for "https"; through an HTTP proxy its connections run TLS in a tunnel. Acceptors are not
// offered; the dispatcher, resolver and timers are the wrapped network's.
#pragma once

#include <memory>
#include <string>

#include "vtl/network.h"

namespace vtl {

class TLSNetworkImpl;

class TLSNetwork : public Network {
public:
    struct Params {
        // The network to wrap (NET_ERR_INVALID_ARGUMENT without one); it must be owned by a std::shared_ptr
        // (std::bad_weak_ptr is thrown otherwise).
        Network* network = nullptr;
        // Trusted roots for the server certificates: a PEM file and/or a hashed folder; both empty: the
        // system's store.
        std::string caFile;
        std::string caDir;
    };

    static NetError Create(std::shared_ptr<Network>* network, const Params& params);

    explicit TLSNetwork(qmr::intrusive_ptr<TLSNetworkImpl> impl);
    ~TLSNetwork() override;

    NetError CreateConnection(std::shared_ptr<NetworkConnection>* connection, const NetAddress& address,
                              const char* hostName) override;
    // The TLS handshake, with hostName as the server's name (SNI and the certificate's check), runs through
    // the tunnel that opener opened over the stream to the proxy.
    NetError CreateTunneledConnection(std::shared_ptr<NetworkConnection>* connection, const NetAddress& proxy,
                                      const char* hostName, TunnelOpener opener) override;
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* acceptor, const NetAddress& address) override;
    Dispatcher* GetDispatcher() override;
    NetworkResolver* GetResolver() override;
    TimerService* GetTimerService() override;
    // Both let go of the wrapped network without stopping it.
    void Stop() override;
    void StopAndWait() override;

private:
    const qmr::intrusive_ptr<TLSNetworkImpl> m_impl;
};

}  // namespace vtl
