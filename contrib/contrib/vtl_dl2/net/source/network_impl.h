// The engine behind StandardNetwork: the action queue, the timer queue and the pending socket operations
// of one network, and the loop steps the network thread runs. Internal to the network library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action_free_list.h"
#include "vtl/network.h"
#include "vtl/poll_set.h"
#include "vtl/socket_network.h"

namespace vtl {

class StandardNetworkDispatcher;
class StandardNetworkTimerService;

// First in, first out over a ring of slots that only grows, so that steady traffic allocates nothing.
class ActionQueue {
public:
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    void push(Action&& action);
    Action pop();
    // Moves every entry out, oldest first.
    std::vector<Action> take_all();

private:
    std::vector<Action> m_slots;
    size_t m_head = 0;
    size_t m_size = 0;
};

class StandardNetworkImpl : public qmr::atomic_ref_count_base<StandardNetworkImpl> {
public:
    struct TimerEntry {
        Action action;
        int64_t deadline;
    };
    struct PendingConnect {
        int32_t socket;
        NetError* result;
        Action completion;
        int64_t deadline;  // 0: no time limit
    };
    struct PendingAccept {
        int32_t socket;
        std::shared_ptr<NetworkConnection>* connection;
        NetError* result;
        Action completion;
    };
    struct PendingTransfer {
        int32_t socket;
        void* buffer;
        uint32_t* size;
        NetError* result;
        Action completion;
    };

    explicit StandardNetworkImpl(const StandardNetwork::Params& params);
    ~StandardNetworkImpl() override;
    StandardNetworkImpl(const StandardNetworkImpl&) = delete;
    StandardNetworkImpl& operator=(const StandardNetworkImpl&) = delete;

    NetError InitError() const { return m_initError; }

    bool Post(Action&& action);
    bool Poll();
    bool RunOne();
    void Stop();
    void StopAndWait();
    void DetachServices();

    void AddTimer(const int64_t& deadline, Action&& action);
    void Connect(int32_t socket, const NetAddress* address, const char* hostName, NetError* result,
                 Action&& completion);
    void Accept(int32_t socket, std::shared_ptr<NetworkConnection>* connection, NetError* result,
                Action&& completion);
    void Recv(int32_t socket, void* buffer, uint32_t* size, NetError* result, Action&& completion);
    void Send(int32_t socket, const void* data, uint32_t* size, NetError* result, Action&& completion);
    NetError CloseSocket(int32_t socket);
    NetError CreateSocket(int32_t* socket, uint32_t family);
    NetError CreateConnection(std::shared_ptr<NetworkConnection>* connection, const NetAddress* address,
                              const char* hostName, int32_t socket, bool connected);
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>* acceptor, const NetAddress* address,
                            int32_t socket);

    bool IsShutdown() const { return m_shutdown.load(std::memory_order_acquire); }
    SocketNetwork* GetSocketNetwork() const { return m_socketNetwork.get(); }
    Dispatcher* GetDispatcher() const;
    NetworkResolver* GetResolver() const { return m_resolver.get(); }
    TimerService* GetTimerService() const;
    int64_t Now() const { return m_clock(); }

private:
    bool EnqueueAction(Action& action);
    // The shared part of the two loop steps: a queued action, a due timer or an expired connect, run or
    // queued with the lock released; false when there is none.
    bool RunReadyWork(std::unique_lock<std::mutex>& lock);
    bool CheckShutdown();
    void LogPolling();
    int64_t EarliestDeadline() const;
    bool HandleEvent(int32_t socket, uint32_t events);
    // Drops m_replaced with the lock released (the lock stays released when there was something).
    void ReleaseReplaced(std::unique_lock<std::mutex>& lock);
    bool CompleteConnect(PendingConnect& record);
    bool CompleteAccept(PendingAccept& record);
    bool CompleteRecv(PendingTransfer& record);
    bool CompleteSend(PendingTransfer& record);
    bool CompleteTransfer(PendingTransfer& record, bool send);
    // Logs a failure ("failed to set socket to non-blocking").
    NetError MakeNonBlocking(int32_t socket);
    // Attempts an operation once on the caller's thread and registers it when it cannot finish yet.
    template <class Attempt, class Finish, class Register>
    void Start(const char* title, const char* call, int32_t socket, NetError* result, Action& completion,
               NetError notYet, uint32_t interest, Attempt&& attempt, Finish&& finish,
               Register&& registerRecord);

    // Set during construction and not changed afterwards (DetachServices only clears the fronts' side).
    StandardNetwork::Params m_params;
    NetError m_initError = NET_OK;
    std::shared_ptr<SocketNetwork> m_socketNetwork;
    std::shared_ptr<StandardNetworkDispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<StandardNetworkTimerService> m_timerService;
    qmr::intrusive_ptr<SocketPollSet> m_pollSet;
    SteadyClock m_clock;

    // m_mutex guards everything below (m_shutdown is also read without it, hence atomic).
    std::mutex m_mutex;
    std::condition_variable m_condition;
    ActionQueue m_dispatcherQueue;
    std::vector<TimerEntry> m_timerQueue;
    std::vector<PendingConnect> m_pendingConnect;
    std::vector<PendingAccept> m_pendingAccept;
    std::vector<PendingTransfer> m_pendingRecv;
    std::vector<PendingTransfer> m_pendingSend;
    // Sockets that Stop closed while their owners still hold the numbers: their owners' later close must
    // not close a descriptor that the process may have reused meanwhile.
    std::set<int32_t> m_closedByStop;
    // Connections that accepted ones replaced in the callers' pointers, dropped once the lock is released.
    std::vector<std::shared_ptr<NetworkConnection>> m_replaced;
    int64_t m_pollDeadline = 0;
    uint32_t m_pollErrorCount = 0;
    // For the poll set's hint: the bytes received since the last wait (receives may start on any thread),
    // and the larger of that and half the figure at the wait before, which below kStreamBytes makes the
    // traffic small: an answer or two, not a stream (a TLS record is twice as large).
    static constexpr uint64_t kStreamBytes = 8 * 1024;
    std::atomic<uint64_t> m_receivedSincePoll{0};
    uint64_t m_recentTraffic = 0;  // network thread
    bool m_polling = false;
    std::atomic<bool> m_shutdown{false};
    bool m_loopStopped = false;
};

// The network's dispatcher: forwards to the core while attached. m_mutex guards m_impl, which
// DetachServices clears while other threads may be calling.
class StandardNetworkDispatcher : public Dispatcher {
public:
    explicit StandardNetworkDispatcher(StandardNetworkImpl* impl) : m_impl(impl) {}
    bool Poll() override;
    bool RunOne() override;
    void Stop() override;
    void StopAndWait() override;
    bool Post(Action&& action) override;
    void Detach();

private:
    qmr::intrusive_ptr<StandardNetworkImpl> Impl();

    std::mutex m_mutex;
    qmr::intrusive_ptr<StandardNetworkImpl> m_impl;
};

class StandardNetworkTimerService : public TimerService {
public:
    explicit StandardNetworkTimerService(StandardNetworkImpl* impl) : m_impl(impl) {}
    void AddTimer(const int64_t& deadline, Action&& action) override;
    void Stop() override;
    void StopAndWait() override;
    void Detach();

private:
    qmr::intrusive_ptr<StandardNetworkImpl> Impl();

    std::mutex m_mutex;
    qmr::intrusive_ptr<StandardNetworkImpl> m_impl;
};

// A TCP stream over the core; used on the network thread only, so its fields have no lock.
class StandardNetworkConnection : public NetworkConnection {
public:
    StandardNetworkConnection(StandardNetworkImpl* network, const NetAddress& address, const char* name,
                              int32_t socket, bool connected);
    ~StandardNetworkConnection() override;

    void Connect(NetError* result, Action&& completion) override;
    void Recv(void* buffer, uint32_t* size, NetError* result, Action&& completion) override;
    void Send(const void* data, uint32_t* size, NetError* result, Action&& completion) override;
    NetError ShutdownRead() override;
    NetError ShutdownWrite() override;
    NetError Shutdown() override;
    NetError Close() override;

    int32_t Socket() const { return m_socket; }

private:
    friend struct ConnectCompletion;
    friend struct RecvCompletion;
    void CloseQuietly();

    qmr::intrusive_ptr<StandardNetworkImpl> m_network;
    int32_t m_socket;
    bool m_readOpen;
    bool m_writeOpen;
    // Counts the sockets this connection has had; a completion acts on the connection only while it is
    // unchanged, since a closed socket's number may come back for the next connect.
    uint32_t m_generation = 0;
    // Storage of the receive completions, so that steady receiving does not allocate.
    qmr::intrusive_ptr<ActionFreeList<2>> m_recvActions;
};

class StandardNetworkAcceptor : public NetworkAcceptor {
public:
    StandardNetworkAcceptor(StandardNetworkImpl* network, const NetAddress& address, int32_t socket);
    ~StandardNetworkAcceptor() override;

    void Accept(std::shared_ptr<NetworkConnection>* connection, NetError* result,
                Action&& completion) override;

private:
    qmr::intrusive_ptr<StandardNetworkImpl> m_network;
    int32_t m_socket;
    bool m_listening = false;
};

}  // namespace vtl
