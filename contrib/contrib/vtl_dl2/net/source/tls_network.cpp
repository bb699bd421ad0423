// TLS connections over the TCP connections of a wrapped network: each owns one inner connection and, once
// that is connected, one TLS filter; its pump carries encrypted bytes between the two and plaintext between
// the filter and the caller's buffers.
#include "vtl/tls_network.h"

#include <deque>
#include <mutex>
#include <utility>

#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/tls_filter.h"

namespace vtl {

class TLSNetworkImpl : public qmr::atomic_ref_count_base<TLSNetworkImpl> {
public:
    TLSNetworkImpl(std::shared_ptr<Network> network, std::string caFile, std::string caDir)
        : m_caFile(std::move(caFile)), m_caDir(std::move(caDir)), m_network(std::move(network)) {}
    // Each TLS network that goes away reports the process-wide TLS failures.
    ~TLSNetworkImpl() override { ReportTLSErrors(); }

    // With an opener, address is the proxy's and the opener runs before the handshake.
    NetError CreateConnection(std::shared_ptr<NetworkConnection>* connection, const NetAddress& address,
                              const char* name, TunnelOpener opener = nullptr);

    std::shared_ptr<Network> GetNetwork() {
        std::lock_guard lock(m_mutex);
        return m_network;
    }
    void Stop() {
        std::lock_guard lock(m_mutex);
        m_network.reset();
    }

    const std::string m_caFile;  // immutable
    const std::string m_caDir;   // immutable

private:
    std::mutex m_mutex;  // guards m_network against Stop
    std::shared_ptr<Network> m_network;
};

namespace {

// The result storage of one inner operation; shared with its completion so that it outlives both the
// connection and a cancelled operation.
struct InnerResult {
    NetError error = NET_OK;
    uint32_t size = 0;
};

class TLSNetworkConnection final : public NetworkConnection {
public:
    struct PendingTransfer {
        void* buffer;
        uint32_t* size;  // in: the room or the length; out: the bytes transferred
        NetError* error;
        Action done;
    };

    TLSNetworkConnection(const NetAddress& address, const char* name, qmr::intrusive_ptr<TLSNetworkImpl> impl,
                         std::shared_ptr<NetworkConnection> inner, std::shared_ptr<Dispatcher> dispatcher,
                         TunnelOpener tunnel)
        : NetworkConnection(address, name ? name : ""),
          m_impl(std::move(impl)),
          m_dispatcher(std::move(dispatcher)),
          m_conn(std::move(inner)),
          m_tunnel(std::move(tunnel)) {}

    ~TLSNetworkConnection() override {
        std::lock_guard lock(m_mutex);
        FailAll(NET_CANCELED);
        // The socket goes first, so that nothing more is written into the filter's buffers.
        if (m_conn) m_conn->Close();
        m_conn.reset();
        m_filter.reset();
    }

    void Connect(NetError* error, Action&& done) override {
        std::lock_guard lock(m_mutex);
        if (m_connect || m_filter || m_closed) {
            *error = NET_ERR_IN_PROGRESS;
            Post(std::move(done));
            return;
        }
        *error = m_conn->Close();
        if (*error != NET_OK) {
            Post(std::move(done));
            return;
        }
        m_connect = true;
        m_connectResult = error;
        m_connectDone = std::move(done);
        auto result = std::make_shared<InnerResult>();
        m_conn->Connect(&result->error, Action([weak = Weak(), result] {
            if (auto self = Lock(weak)) self->OnConnect(result->error);
        }));
    }

    void Recv(void* buffer, uint32_t* size, NetError* error, Action&& done) override {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            *error = NET_ERR_NOT_CONNECTED;
            Post(std::move(done));
            return;
        }
        m_recvQueue.push_back({buffer, size, error, std::move(done)});
        // A running inner operation's completion runs the pump anyway.
        if (!m_send && !m_recv && !m_connect) SchedulePump();
    }

    void Send(const void* buffer, uint32_t* size, NetError* error, Action&& done) override {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            *error = NET_ERR_NOT_CONNECTED;
            Post(std::move(done));
            return;
        }
        m_sendQueue.push_back({const_cast<void*>(buffer), size, error, std::move(done)});
        // Not held back by an inner receive in flight: on a reused connection that receive waits for the
        // answer to exactly these bytes.
        if (!m_send && !m_connect) SchedulePump();
    }

    // None of them shuts the inner connection down or sends anything to the peer.
    NetError ShutdownRead() override { return Cancel(false, true); }
    NetError ShutdownWrite() override { return Cancel(true, false); }
    NetError Shutdown() override { return Cancel(true, true); }

    NetError Close() override {
        std::lock_guard lock(m_mutex);
        if (m_closed) return NET_ERR_NOT_CONNECTED;
        FailAll(NET_CANCELED);
        m_closed = true;
        // The inner close cancels its operations before the buffers lent to them go away with the filter.
        const NetError error = m_conn->Close();
        m_filter.reset();
        return error;
    }

private:
    using WeakSelf = std::weak_ptr<NetworkConnection>;
    WeakSelf Weak() { return weak_from_this(); }
    static std::shared_ptr<TLSNetworkConnection> Lock(const WeakSelf& weak) {
        return std::static_pointer_cast<TLSNetworkConnection>(weak.lock());
    }

    // Every completion goes through the dispatcher, never runs under the lock.
    NetError Cancel(bool sends, bool receives) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return NET_ERR_NOT_CONNECTED;
        FailConnect(NET_CANCELED);
        if (sends) FailQueue(m_sendQueue, NET_CANCELED);
        if (receives) FailQueue(m_recvQueue, NET_CANCELED);
        return NET_OK;
    }

    bool Post(Action&& action) { return m_dispatcher->Post(std::move(action)); }

    void SchedulePump() {
        if (m_pumpPosted) return;
        m_pumpPosted = Post(Action([weak = Weak()] {
            if (auto self = Lock(weak)) {
                std::lock_guard lock(self->m_mutex);
                self->m_pumpPosted = false;
                self->Pump();
            }
        }));
    }

    void OnConnect(NetError error) {
        std::lock_guard lock(m_mutex);
        // Close or a shutdown has settled the connect already.
        if (m_closed || !m_connect) return;
        if (!VTL_CHECK(m_filter == nullptr)) {
            return;
        }
        if (error != NET_OK) return FailAll(error);
        if (m_tunnel && !m_tunnelOpen) {
            // The opener only uses the inner stream; its end comes back through the dispatcher, so that it
            // may come inside the opener's call, under this lock.
            auto result = std::make_shared<InnerResult>();
            m_tunnel(m_conn, &result->error, Action([weak = Weak(), dispatcher = m_dispatcher, result] {
                         dispatcher->Post(Action([weak, result] {
                             if (auto self = Lock(weak)) self->OnTunnel(result->error);
                         }));
                     }));
            return;
        }
        StartHandshake();
    }

    void OnTunnel(NetError error) {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_connect || m_filter) return;
        if (error != NET_OK) return FailAll(error);
        m_tunnelOpen = true;
        StartHandshake();
    }

    // Under m_mutex, once the stream reaches the server.
    void StartHandshake() {
        TLSNetworkFilter::Params params;
        params.mode = TLSNetworkFilter::TLS_FILTER_CLIENT;
        params.hostName = m_name;
        params.caFile = m_impl->m_caFile;
        params.caDir = m_impl->m_caDir;
        const NetError created = TLSNetworkFilter::Create(&m_filter, std::move(params));
        if (created != NET_OK) {
            VTL_LOG(diag::kError, "Network", "failed to initialize TLS filter");
            return FailAll(created);
        }
        Pump();
    }

    void OnSend(NetError error, uint32_t count) {
        std::lock_guard lock(m_mutex);
        VTL_CHECK(m_send);
        m_send = false;
        if (m_closed) return FailAll(NET_CANCELED);
        if (error != NET_OK) return FailAll(error);
        if (!m_filter) return;
        m_filter->SendComplete(count);
        Pump();
    }

    void OnRecv(NetError error, uint32_t count) {
        std::lock_guard lock(m_mutex);
        VTL_CHECK(m_recv);
        m_recv = false;
        if (m_closed) return FailAll(NET_CANCELED);
        if (error == NET_OK && m_filter) error = m_filter->RecvComplete(count);
        if (error != NET_OK) return FailAll(error);
        Pump();
    }

    // Under m_mutex.
    void Pump() {
        if (!m_filter) return;
        for (;;) {
            if (m_filter->GetState() == NetworkFilter::FILTER_FAILED) return FailAll(m_filter->GetError());
            if (m_connect && m_filter->GetState() == NetworkFilter::FILTER_IDLE) {
                // The handshake is complete and its last records are out.
                m_connect = false;
                if (m_connectResult) *m_connectResult = NET_OK;
                m_connectResult = nullptr;
                Post(std::move(m_connectDone));
            }
            if (!ServeReceives() || !ServeSends()) return;
            StartInner();
            const NetworkFilter::State state = m_filter->GetState();
            if (state == NetworkFilter::FILTER_FAILED) continue;
            if (m_connect && state == NetworkFilter::FILTER_IDLE) continue;
            return;
        }
    }

    // Both directions at once: the inner send and the inner receive are independent.
    void StartInner() {
        if (!m_send && m_filter->GetSendSize() > 0) {
            m_send = true;
            auto result = std::make_shared<InnerResult>();
            result->size = m_filter->GetSendSize();
            m_conn->Send(m_filter->GetSendData(), &result->size, &result->error,
                         Action([weak = Weak(), result] {
                             if (auto self = Lock(weak))
                                 self->OnSend(result->error, result->error == NET_OK ? result->size : 0);
                         }));
        }
        if (!m_recv && m_filter->GetRecvSize() > 0) {
            m_recv = true;
            auto result = std::make_shared<InnerResult>();
            result->size = m_filter->GetRecvSize();
            m_conn->Recv(m_filter->GetRecvData(), &result->size, &result->error,
                         Action([weak = Weak(), result] {
                             if (auto self = Lock(weak))
                                 self->OnRecv(result->error, result->error == NET_OK ? result->size : 0);
                         }));
        }
    }

    // False when the filter failed (everything has been failed then).
    bool ServeReceives() {
        while (!m_recvQueue.empty()) {
            PendingTransfer& transfer = m_recvQueue.front();
            uint32_t count = *transfer.size;
            const NetError error = m_filter->Read(transfer.buffer, &count);
            if (error != NET_OK) {
                FailAll(error);
                return false;
            }
            // After the peer's close_notify every waiting receive ends like a plain stream's: 0 bytes.
            if (count == 0 && !m_filter->AtEnd()) break;
            Finish(transfer, NET_OK, count);
            m_recvQueue.pop_front();
        }
        return true;
    }

    bool ServeSends() {
        while (!m_sendQueue.empty()) {
            PendingTransfer& transfer = m_sendQueue.front();
            const uint32_t length = *transfer.size;
            uint32_t count = length;
            const NetError error = m_filter->Write(transfer.buffer, &count);
            if (error != NET_OK) {
                FailAll(error);
                return false;
            }
            if (count == 0 && length > 0) break;
            Finish(transfer, NET_OK, count);
            m_sendQueue.pop_front();
            if (count < length) break;
        }
        return true;
    }

    void Finish(PendingTransfer& transfer, NetError error, uint32_t count) {
        *transfer.size = count;
        *transfer.error = error;
        Post(std::move(transfer.done));
    }

    static NetError Failure(NetError error) {
        if (VTL_CHECK(error != NET_OK)) return error;
        return NET_ERR_FAILURE;
    }

    void FailConnect(NetError error) {
        if (!m_connect) return;
        m_connect = false;
        if (m_connectResult) *m_connectResult = Failure(error);
        m_connectResult = nullptr;
        Post(std::move(m_connectDone));
    }

    void FailQueue(std::deque<PendingTransfer>& queue, NetError error) {
        std::deque<PendingTransfer> failed;
        failed.swap(queue);
        for (PendingTransfer& transfer : failed) {
            *transfer.error = Failure(error);
            Post(std::move(transfer.done));
        }
    }

    void FailAll(NetError error) {
        FailConnect(error);
        FailQueue(m_sendQueue, error);
        FailQueue(m_recvQueue, error);
    }

    std::mutex m_mutex;  // guards every field below; held by every operation, completion and the pump
    const qmr::intrusive_ptr<TLSNetworkImpl> m_impl;
    // The wrapped network's dispatcher, kept so that completions can still be offered after Stop.
    const std::shared_ptr<Dispatcher> m_dispatcher;
    std::shared_ptr<NetworkConnection> m_conn;   // the inner plain connection
    const TunnelOpener m_tunnel;                 // through a proxy: opens the tunnel before the handshake
    bool m_tunnelOpen = false;                   // the tunnel is open: the stream reaches the server
    qmr::intrusive_ptr<NetworkFilter> m_filter;  // from the inner connect's success until Close
    bool m_recv = false;                         // an inner receive is in flight
    bool m_send = false;                         // an inner send is in flight
    bool m_connect = false;                      // a Connect is in progress (TCP or handshake)
    bool m_closed = false;                       // Close has run; never cleared
    bool m_pumpPosted = false;                   // a posted pump has not run yet
    NetError* m_connectResult = nullptr;
    Action m_connectDone;
    std::deque<PendingTransfer> m_recvQueue;  // oldest first
    std::deque<PendingTransfer> m_sendQueue;  // oldest first
};

}  // namespace

NetError TLSNetworkImpl::CreateConnection(std::shared_ptr<NetworkConnection>* connection,
                                          const NetAddress& address, const char* name, TunnelOpener opener) {
    std::shared_ptr<Network> network = GetNetwork();
    if (!VTL_CHECK(network != nullptr)) {
        return NET_CANCELED;
    }
    std::shared_ptr<NetworkConnection> inner;
    const NetError error = network->CreateConnection(&inner, address, name);
    if (error != NET_OK) return error;
    if (!VTL_CHECK(inner != nullptr)) {
        return NET_ERR_FAILURE;
    }
    *connection = std::make_shared<TLSNetworkConnection>(
        address, name, qmr::intrusive_ptr<TLSNetworkImpl>(this), std::move(inner),
        network->GetDispatcher()->shared_from_this(), std::move(opener));
    return NET_OK;
}

NetError TLSNetwork::Create(std::shared_ptr<Network>* network, const Params& params) {
    if (!params.network) return NET_ERR_INVALID_ARGUMENT;
    std::shared_ptr<Network> wrapped = params.network->shared_from_this();  // throws std::bad_weak_ptr
    auto impl = qmr::make_intrusive<TLSNetworkImpl>(std::move(wrapped), params.caFile, params.caDir);
    *network = std::make_shared<TLSNetwork>(std::move(impl));
    return NET_OK;
}

TLSNetwork::TLSNetwork(qmr::intrusive_ptr<TLSNetworkImpl> impl) : m_impl(std::move(impl)) {}
TLSNetwork::~TLSNetwork() = default;

NetError TLSNetwork::CreateConnection(std::shared_ptr<NetworkConnection>* connection,
                                      const NetAddress& address, const char* hostName) {
    return m_impl->CreateConnection(connection, address, hostName);
}

NetError TLSNetwork::CreateTunneledConnection(std::shared_ptr<NetworkConnection>* connection,
                                              const NetAddress& proxy, const char* hostName,
                                              TunnelOpener opener) {
    if (!opener) return NET_ERR_INVALID_ARGUMENT;
    return m_impl->CreateConnection(connection, proxy, hostName, std::move(opener));
}

NetError TLSNetwork::CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetAddress&) {
    return NET_ERR_NOT_IMPLEMENTED;
}

Dispatcher* TLSNetwork::GetDispatcher() {
    auto network = m_impl->GetNetwork();
    return network ? network->GetDispatcher() : nullptr;
}

NetworkResolver* TLSNetwork::GetResolver() {
    auto network = m_impl->GetNetwork();
    return network ? network->GetResolver() : nullptr;
}

TimerService* TLSNetwork::GetTimerService() {
    auto network = m_impl->GetNetwork();
    return network ? network->GetTimerService() : nullptr;
}

void TLSNetwork::Stop() { m_impl->Stop(); }
void TLSNetwork::StopAndWait() { m_impl->Stop(); }

}  // namespace vtl
