/*
 * Drives the network's loop: posted actions, timers and socket operations, all advanced by
 * whichever thread calls Poll or RunOne. Start tries an operation at once; if it cannot finish
 * yet, a record joins a pending list and the poll set watches its socket until HandleEvent tries
 * again. Finished operations put their completions into the dispatcher queue, so these run on a
 * later step without the lock. m_mutex guards the queue, the timers and the pending lists, and is
 * released while actions run or a poll waits. Stop empties them all, and the next loop call
 * confirms the shutdown to StopAndWait.
 */
#include "network_impl.h"

#include <algorithm>

#include "vtl/dispatcher_log.h"

namespace vtl {

namespace {

// 10 ms: an attempt on a socket should return at once, so a longer one is logged as having blocked
// its thread.
constexpr int64_t kBlockingWarningNs = 10'000'000;
// Stands for a wait without a deadline. Computed timeouts are clamped to 0 or more, so they cannot
// be mistaken for it.
constexpr int64_t kUnlimitedPollNs = -1'000'000'000;
// Counts failures in a row: the 1001st makes RunOne give up, and one successful poll starts the
// count again.
constexpr uint32_t kMaxPollErrors = 1000;

template <class Record>
bool Waits(const std::vector<Record>& records, int32_t socket) {
    // Several records may name the same socket, for instance two queued sends, so interest in an
    // event is given up only when no record needs it.
    return std::any_of(records.begin(), records.end(),
                       [socket](const Record& r) { return r.socket == socket; });
}

}  // namespace

// --- ActionQueue -------------------------------------------------------------------------------------------

void ActionQueue::push(Action&& action) {
    // Also true for a new queue with no slots, which gets 16 here, so the modulo below does not
    // divide by zero. Growing unrolls the ring: with 16 full slots and the head at 5, slot 5 moves
    // to 0 and slot 4, the newest, to 15.
    if (m_size == m_slots.size()) {
        std::vector<Action> grown(std::max<size_t>(16, m_slots.size() * 2));
        for (size_t i = 0; i < m_size; ++i) grown[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
        m_slots.swap(grown);
        m_head = 0;
    }
    // With 16 slots, the head at 14 and 3 entries, the new one goes to slot (14 + 3) % 16 = 1.
    m_slots[(m_head + m_size) % m_slots.size()] = std::move(action);
    ++m_size;
}

// The queue must not be empty: one that has never grown has no slot to read.
Action ActionQueue::pop() {
    Action action = std::move(m_slots[m_head]);
    m_head = (m_head + 1) % m_slots.size();
    --m_size;
    return action;
}

std::vector<Action> ActionQueue::take_all() {
    // Ends up oldest first, with the queue empty but its slots kept.
    std::vector<Action> all;
    all.reserve(m_size);
    while (!empty()) all.push_back(pop());
    return all;
}

// --- creation ----------------------------------------------------------------------------------------------

StandardNetworkImpl::StandardNetworkImpl(const StandardNetwork::Params& params)
    : m_params(params), m_clock(params.clock ? params.clock : SteadyClock(SteadyClockNow)) {
    // A socket network given in the parameters takes the place of the system's.
    m_socketNetwork = m_params.socketNetwork ? m_params.socketNetwork : StandardSocketNetwork::Create();

    VTL_CHECK(!m_dispatcher);
    // The front gets a reference to this object, which in turn owns the front; only DetachServices
    // undoes this.
    m_dispatcher = std::make_shared<StandardNetworkDispatcher>(this);

    NetError error = SimpleNetworkResolver::Create(&m_resolver);
    if (error != NET_OK) {
        VTL_LOG(diag::kError, "Network", "failed to create network resolver: %s", NetErrorToString(error));
        // Returning here leaves the timer service and the poll set null, so the object must not be
        // used; DetachServices allows for the missing front.
        m_initError = error;
        return;
    }
    VTL_CHECK(m_resolver && m_dispatcher);
    m_resolver->SetDispatcher(m_dispatcher);

    VTL_CHECK(!m_timerService);
    m_timerService = std::make_shared<StandardNetworkTimerService>(this);

    error = m_socketNetwork->CreatePollSet(&m_pollSet);
    if (error != NET_OK) {
        VTL_LOG(diag::kError, "Network", "error creating socket poll set: %s", NetErrorToString(error));
        m_initError = error;
    }
}

StandardNetworkImpl::~StandardNetworkImpl() = default;

void StandardNetworkImpl::DetachServices() {
    if (m_dispatcher) m_dispatcher->Detach();
    if (m_timerService) m_timerService->Detach();
}

Dispatcher* StandardNetworkImpl::GetDispatcher() const { return m_dispatcher.get(); }

TimerService* StandardNetworkImpl::GetTimerService() const { return m_timerService.get(); }

// --- posting and the loop ----------------------------------------------------------------------------------

bool StandardNetworkImpl::EnqueueAction(Action& action) {
    // The caller holds m_mutex. The action is moved from only on success; a refused one stays with
    // the caller, who can destroy it after unlocking, when its destructor may lock the mutex
    // again.
    if (IsShutdown()) {
        VTL_LOG(diag::kError, "Network", "network dispatcher: action posted after shutdown");
        return false;
    }
    bool wasEmpty = m_dispatcherQueue.empty();
    m_dispatcherQueue.push(std::move(action));
    if (wasEmpty) m_condition.notify_all();
    return true;
}

bool StandardNetworkImpl::Post(Action&& action) {
    std::lock_guard lock(m_mutex);
    bool queued = EnqueueAction(action);
    // RunOne looks at the queue and sets m_polling under the same lock. An action is therefore
    // either found by that look or sees the flag and wakes the wait.
    if (queued && m_polling) m_pollSet->Notify();
    return queued;
}

// Needs the lock. The first loop call after Stop sets m_loopStopped, which StopAndWait waits for.
// The lists must be empty: Stop took their contents in the same locked section that set the flag,
// and nothing is added after that.
bool StandardNetworkImpl::CheckShutdown() {
    if (!IsShutdown()) return false;
    VTL_CHECK(m_dispatcherQueue.empty());
    VTL_CHECK(m_timerQueue.empty());
    VTL_CHECK(m_pendingConnect.empty());
    VTL_CHECK(m_pendingAccept.empty());
    VTL_CHECK(m_pendingRecv.empty());
    VTL_CHECK(m_pendingSend.empty());
    if (!m_loopStopped) {
        m_loopStopped = true;
        m_condition.notify_all();
    }
    return true;
}

// Does at most one kind of work: one posted action, else one due timer, else all expired connects.
// On true the lock has been released; on false it is still held, and the callers rely on this.
bool StandardNetworkImpl::RunReadyWork(std::unique_lock<std::mutex>& lock) {
    if (!m_dispatcherQueue.empty()) {
        Action action = m_dispatcherQueue.pop();
        if (m_dispatcherQueue.empty()) m_condition.notify_all();
        // The action may post, add timers or start socket operations, which lock the same mutex.
        lock.unlock();
        action.Invoke();
        return true;
    }
    if (m_timerQueue.empty() && m_pendingConnect.empty()) return false;
    int64_t now = m_clock();
    // AddTimer keeps the list sorted, so the front entry is the only one that needs a look.
    if (!m_timerQueue.empty() && m_timerQueue.front().deadline <= now) {
        Action action = std::move(m_timerQueue.front().action);
        m_timerQueue.erase(m_timerQueue.begin());
        lock.unlock();
        action.Invoke();
        return true;
    }
    // Connects past their time limit fail as network errors; their completions run on later steps.
    bool expired = false;
    // The index moves on only past records that stay, because erasing one shifts the next into its
    // place.
    for (size_t i = 0; i < m_pendingConnect.size();) {
        PendingConnect& record = m_pendingConnect[i];
        // A deadline of 0 means no limit. With a limit of 5 s, a connect begun at 100 s expires at
        // the first step at or after 105 s.
        if (record.deadline == 0 || record.deadline > now) {
            ++i;
            continue;
        }
        int32_t socket = record.socket;
        Action completion = std::move(record.completion);
        *record.result = NET_ERR_CONNECTION_TIMED_OUT;
        m_pendingConnect.erase(m_pendingConnect.begin() + static_cast<ptrdiff_t>(i));
        VTL_LOG(diag::kInfo, "Network", "asynchronous connect() on socket %d timed out", socket);
        // Only connects ask for POLL_EXCEPTION, but sends want POLL_WRITE as well, so that
        // interest stays while a send waits on the socket.
        if (!Waits(m_pendingConnect, socket)) {
            m_pollSet->Remove(socket, POLL_EXCEPTION);
            if (!Waits(m_pendingSend, socket)) m_pollSet->Remove(socket, POLL_WRITE);
        }
        // The socket is left open here; for a connection, ConnectCompletion closes it when it runs
        // with this result.
        EnqueueAction(completion);
        expired = true;
    }
    // Keeps the rule that a step which did something returns unlocked.
    if (expired) lock.unlock();
    return expired;
}

// Returns 0 when nothing has a deadline. A timer at 500 with connects at 0 and 300 gives 300,
// since the 0 is a connect without a limit.
int64_t StandardNetworkImpl::EarliestDeadline() const {
    int64_t earliest = m_timerQueue.empty() ? 0 : m_timerQueue.front().deadline;
    for (const PendingConnect& record : m_pendingConnect) {
        if (record.deadline != 0 && (earliest == 0 || record.deadline < earliest)) earliest = record.deadline;
    }
    return earliest;
}

void StandardNetworkImpl::LogPolling() {
    int connects = static_cast<int>(m_pendingConnect.size());
    int accepts = static_cast<int>(m_pendingAccept.size());
    int recvs = static_cast<int>(m_pendingRecv.size());
    int sends = static_cast<int>(m_pendingSend.size());
    VTL_LOG(diag::kDebug, "Network", "polling for %d events: #connect=%d #accept=%d #recv=%d #send=%d",
            connects + accepts + recvs + sends, connects, accepts, recvs, sends);
}

// One step without waiting. True means that something ran or that an operation finished; in the
// second case its completion is only queued, and the next call runs it.
bool StandardNetworkImpl::Poll() {
    std::unique_lock lock(m_mutex);
    if (CheckShutdown()) return false;
    if (RunReadyWork(lock)) return true;
    if (m_pendingConnect.empty() && m_pendingAccept.empty() && m_pendingRecv.empty() && m_pendingSend.empty())
        return false;
    LogPolling();
    // Other threads can post and start operations during the poll. m_polling stays unset because a
    // poll with timeout 0 needs no wake-up.
    lock.unlock();
    const PollEvent* events = nullptr;
    uint32_t count = 0;
    const int64_t timeout = 0;
    NetError error = m_pollSet->Poll(&events, &count, &timeout);
    lock.lock();
    if (error != NET_OK) {
        VTL_LOG(diag::kError, "Network", "poll error: %s", NetErrorToString(error));
        ++m_pollErrorCount;
        return false;
    }
    m_pollErrorCount = 0;
    bool finished = false;
    // The sockets of later events stay ready and are reported again.
    for (uint32_t i = 0; i < count && !finished; ++i)
        finished = HandleEvent(events[i].socket, events[i].events);
    ReleaseReplaced(lock);
    return finished;
}

// The swapped-out connections are destroyed on return, after the unlock, because a connection's
// destructor calls CloseSocket, which locks the mutex. The callers touch no guarded state after
// this.
void StandardNetworkImpl::ReleaseReplaced(std::unique_lock<std::mutex>& lock) {
    if (m_replaced.empty()) return;
    std::vector<std::shared_ptr<NetworkConnection>> replaced;
    replaced.swap(m_replaced);
    lock.unlock();
}

// One step that waits if nothing is ready. True asks the caller to go on, even if the wait was
// merely interrupted; false means shutdown or a poll that keeps failing.
bool StandardNetworkImpl::RunOne() {
    std::unique_lock lock(m_mutex);
    if (CheckShutdown()) return false;
    if (RunReadyWork(lock)) return true;
    int64_t timeout = kUnlimitedPollNs;
    // Kept for AddTimer, which wakes the wait only for a deadline earlier than this one.
    m_pollDeadline = EarliestDeadline();
    // The clock has moved on since the ready work was checked. A deadline of 900 at time 1000
    // would give -100, and a negative value must not reach the poll, where it would look like no
    // limit.
    if (m_pollDeadline != 0) timeout = std::max<int64_t>(0, m_pollDeadline - m_clock());
    LogPolling();
    // Only one thread at a time may wait here.
    VTL_CHECK(!m_polling);
    m_polling = true;
    // A stream's reads come between waits unevenly (a full buffer, then a few bytes): the figure halves at
    // each wait, so that one short read amid a stream does not count as small traffic.
    m_recentTraffic =
        std::max(m_receivedSincePoll.exchange(0, std::memory_order_relaxed), m_recentTraffic / 2);
    // After 64000 bytes before one wait and 100 before the next, the figure is max(100, 32000) =
    // 32000.
    m_pollSet->SetSmallTraffic(m_recentTraffic < kStreamBytes);
    lock.unlock();
    const PollEvent* events = nullptr;
    uint32_t count = 0;
    NetError error = m_pollSet->Poll(&events, &count, &timeout);
    lock.lock();
    VTL_CHECK(m_polling);
    m_pollDeadline = 0;
    m_polling = false;
    if (error != NET_OK) {
        VTL_LOG(diag::kError, "Network", "poll error: %s", NetErrorToString(error));
        if (++m_pollErrorCount > kMaxPollErrors) {
            VTL_LOG(diag::kError, "Network", "poll calls keep failing, terminating network thread");
            return false;
        }
        // A single failure does not end the loop; the caller just comes back for another try.
        return true;
    }
    m_pollErrorCount = 0;
    // Unlike Poll, this goes through every reported event before returning.
    for (uint32_t i = 0; i < count; ++i) HandleEvent(events[i].socket, events[i].events);
    ReleaseReplaced(lock);
    return true;
}

// --- shutdown ----------------------------------------------------------------------------------------------

void StandardNetworkImpl::Stop() {
    // Declared outside the locked block, so that the actions are destroyed after the unlock. They
    // may hold the last reference to a connection, whose destructor locks the mutex.
    std::vector<Action> actions;
    std::vector<TimerEntry> timers;
    std::vector<PendingConnect> connects;
    std::vector<PendingAccept> accepts;
    std::vector<PendingTransfer> recvs, sends;
    std::set<int32_t> sockets;
    bool polling;
    {
        std::lock_guard lock(m_mutex);
        if (IsShutdown()) return;
        // Set in the same locked section that empties the lists, so no record can slip in
        // afterwards. A second Stop finds it set and returns.
        m_shutdown.store(true, std::memory_order_release);
        actions = m_dispatcherQueue.take_all();
        timers.swap(m_timerQueue);
        connects.swap(m_pendingConnect);
        accepts.swap(m_pendingAccept);
        recvs.swap(m_pendingRecv);
        sends.swap(m_pendingSend);
        for (const auto& r : connects) sockets.insert(r.socket);
        for (const auto& r : accepts) sockets.insert(r.socket);
        for (const auto& r : recvs) sockets.insert(r.socket);
        for (const auto& r : sends) sockets.insert(r.socket);
        // Remembers what is closed below, so that an owner's later CloseSocket does not close the
        // same number again.
        m_closedByStop.insert(sockets.begin(), sockets.end());
        polling = m_polling;
    }
    actions.clear();
    timers.clear();
    // Each socket once: a second close could hit a descriptor that another thread has just been given.
    for (int32_t socket : sockets) m_socketNetwork->Close(socket);
    // Callers can read the outcome here, although their completions will not run.
    for (auto& r : connects) *r.result = NET_CANCELED;
    for (auto& r : accepts) *r.result = NET_CANCELED;
    for (auto& r : recvs) *r.result = NET_CANCELED;
    for (auto& r : sends) *r.result = NET_CANCELED;
    // A loop thread in its wait would otherwise notice the shutdown only at its next event or
    // deadline.
    if (polling) m_pollSet->Notify();
    m_resolver->Stop();
    {
        std::lock_guard lock(m_mutex);
        m_condition.notify_all();
    }
    // The completions go last, without running.
}

// Some thread must still call Poll or RunOne after the stop for the wait to end. It must therefore
// not be called from an action on the loop's own thread, which would wait for itself.
void StandardNetworkImpl::StopAndWait() {
    Stop();
    m_resolver->StopAndWait();
    std::unique_lock lock(m_mutex);
    m_condition.wait(lock, [this] { return m_loopStopped; });
}

// --- timers ------------------------------------------------------------------------------------------------

void StandardNetworkImpl::AddTimer(const int64_t& deadline, Action&& action) {
    // The deadline is a point in time on m_clock, not a delay.
    std::lock_guard lock(m_mutex);
    int64_t now = m_clock();
    if (IsShutdown()) {
        VTL_LOG(diag::kError, "Network", "network dispatched: timer action posted after shutdown");
        return;
    }
    // Already due, so it joins the posted actions and runs in their order.
    if (deadline <= now) {
        if (EnqueueAction(action) && m_polling) m_pollSet->Notify();
        return;
    }
    if (m_timerQueue.empty() || deadline < m_timerQueue.front().deadline) {
        m_timerQueue.insert(m_timerQueue.begin(), TimerEntry{std::move(action), deadline});
        // A poll waiting without a limit must learn of its first deadline too.
        if (m_polling && (m_pollDeadline == 0 || deadline < m_pollDeadline)) m_pollSet->Notify();
        return;
    }
    // An equal deadline goes behind those already there, so such timers run in the order they were
    // added: a new 20 among 10, 20, 20, 30 lands at index 3. The earliest deadline does not
    // change, so a waiting poll need not be woken.
    auto at = std::upper_bound(m_timerQueue.begin(), m_timerQueue.end(), deadline,
                               [](int64_t d, const TimerEntry& entry) { return d < entry.deadline; });
    m_timerQueue.insert(at, TimerEntry{std::move(action), deadline});
}

// --- socket operations -------------------------------------------------------------------------------------

template <class Attempt, class Finish, class Register>
void StandardNetworkImpl::Start(const char* title, const char* call, int32_t socket, NetError* result,
                                Action& completion, NetError notYet, uint32_t interest, Attempt&& attempt,
                                Finish&& finish, Register&& registerRecord) {
    // After shutdown only the result is set; the completion is neither queued nor run.
    if (IsShutdown()) {
        *result = NET_CANCELED;
        VTL_LOG(diag::kError, "Network", "%s(1) called after shutdown", title);
        return;
    }
    // The attempt is made without the lock, so a slow system call does not hold up the other
    // threads.
    int64_t start = m_clock();
    *result = attempt();
    int64_t took = m_clock() - start;
    if (took > kBlockingWarningNs) {
        VTL_LOG(diag::kWarning, "Network", "asynchronous %s() on socket %d blocked for %s", call, socket,
                detail::Duration{took});
    }
    if (*result == notYet) {
        std::lock_guard lock(m_mutex);
        // Stop may have run since the first check. A record added now would be missed by it and
        // never complete.
        if (IsShutdown()) {
            *result = NET_CANCELED;
            VTL_LOG(diag::kError, "Network", "%s(2) called after shutdown", title);
            return;
        }
        // The record and the poll interest are added under one lock, so HandleEvent cannot meet
        // the event before the record exists.
        registerRecord(std::move(completion));
        m_pollSet->Add(socket, interest);
        // Wakes a wait that began before this socket was added.
        m_pollSet->Notify();
        return;
    }
    // Runs only after immediate success and may replace the result with an error of its own. The
    // lock must be free here, because Post takes it.
    if (*result == NET_OK) finish();
    Post(std::move(completion));
}

void StandardNetworkImpl::Connect(int32_t socket, const NetAddress* address, const char* hostName,
                                  NetError* result, Action&& completion) {
    Start(
        "Connect", "connect", socket, result, completion, NET_ERR_IN_PROGRESS, POLL_WRITE | POLL_EXCEPTION,
        [&] { return m_socketNetwork->Connect(socket, address, hostName); },
        [&] { *result = MakeNonBlocking(socket); },
        [&](Action&& c) {
            // The limit counts from the moment the connect was found to be pending. Without a
            // positive connectTimeout the deadline is 0, which the loop reads as no limit.
            int64_t deadline = m_params.connectTimeout > 0 ? m_clock() + m_params.connectTimeout : 0;
            m_pendingConnect.push_back({socket, result, std::move(c), deadline});
        });
}

void StandardNetworkImpl::Accept(int32_t socket, std::shared_ptr<NetworkConnection>* connection,
                                 NetError* result, Action&& completion) {
    // These locals serve only the immediate attempt; the waiting record does not refer to them,
    // and CompleteAccept uses its own.
    int32_t accepted = NET_INVALID_SOCKET;
    NetAddress peer;
    Start(
        "Accept", "accept", socket, result, completion, NET_ERR_WOULD_BLOCK, POLL_READ,
        [&] { return m_socketNetwork->Accept(socket, &accepted, &peer); },
        [&] { *result = CreateConnection(connection, &peer, "", accepted, true); },
        [&](Action&& c) {
            m_pendingAccept.push_back({socket, connection, result, std::move(c)});
        });
}

void StandardNetworkImpl::Recv(int32_t socket, void* buffer, uint32_t* size, NetError* result,
                               Action&& completion) {
    Start(
        "Recv", "recv", socket, result, completion, NET_ERR_WOULD_BLOCK, POLL_READ,
        [&] {
            const NetError error = m_socketNetwork->Recv(socket, buffer, size);
            // Feeds RunOne's traffic figure. It is atomic because this attempt runs without the
            // lock.
            if (error == NET_OK) m_receivedSincePoll.fetch_add(*size, std::memory_order_relaxed);
            return error;
        },
        [] {},
        [&](Action&& c) {
            m_pendingRecv.push_back({socket, buffer, size, result, std::move(c)});
        });
}

void StandardNetworkImpl::Send(int32_t socket, const void* data, uint32_t* size, NetError* result,
                               Action&& completion) {
    Start(
        "Send", "send", socket, result, completion, NET_ERR_WOULD_BLOCK, POLL_WRITE,
        [&] { return m_socketNetwork->Send(socket, data, size); }, [] {},
        [&](Action&& c) {
            // The cast only lets sends share a record type with receives; CompleteTransfer passes
            // the pointer of a send on to Send, which takes const data.
            m_pendingSend.push_back({socket, const_cast<void*>(data), size, result, std::move(c)});
        });
}

// --- poll events -------------------------------------------------------------------------------------------

template <class Record, class Complete>
static bool OfferRecords(std::vector<Record>& records, int32_t socket, bool& waiting, Complete&& complete) {
    // Tries the socket's records in the order they were added. complete answers false if the
    // operation would still block; the record then stays, and waiting tells the caller to keep
    // watching the socket.
    bool finished = false;
    for (size_t i = 0; i < records.size();) {
        if (records[i].socket != socket) {
            ++i;
        } else if (complete(records[i])) {
            records.erase(records.begin() + static_cast<ptrdiff_t>(i));
            finished = true;
        } else {
            waiting = true;
            ++i;
        }
    }
    return finished;
}

// Needs the lock. Readiness to read may serve accepts and receives, readiness to write connects
// and sends, so each interest is dropped only when neither list still waits for it.
bool StandardNetworkImpl::HandleEvent(int32_t socket, uint32_t events) {
    bool finished = false;
    if (events & POLL_READ) {
        bool waiting = false;
        finished |= OfferRecords(m_pendingAccept, socket, waiting,
                                 [this](PendingAccept& r) { return CompleteAccept(r); });
        finished |= OfferRecords(m_pendingRecv, socket, waiting,
                                 [this](PendingTransfer& r) { return CompleteRecv(r); });
        // A socket that stays ready with nobody to take its data would otherwise end every wait at
        // once.
        if (!waiting) m_pollSet->Remove(socket, POLL_READ);
    }
    if (events & POLL_WRITE) {
        bool waiting = false;
        finished |= OfferRecords(m_pendingConnect, socket, waiting,
                                 [this](PendingConnect& r) { return CompleteConnect(r); });
        finished |= OfferRecords(m_pendingSend, socket, waiting,
                                 [this](PendingTransfer& r) { return CompleteSend(r); });
        if (!waiting) m_pollSet->Remove(socket, POLL_WRITE);
    }
    if (events & POLL_EXCEPTION) {
        bool waiting = false;
        // A connect already finished by the write event above has left the list, so it is not
        // completed twice.
        finished |= OfferRecords(m_pendingConnect, socket, waiting,
                                 [this](PendingConnect& r) { return CompleteConnect(r); });
        if (!waiting) m_pollSet->Remove(socket, POLL_EXCEPTION);
    }
    return finished;
}

// A writable socket only shows that the connect has ended; whether it succeeded is read from the
// socket's error.
bool StandardNetworkImpl::CompleteConnect(PendingConnect& record) {
    *record.result = m_socketNetwork->GetSocketError(record.socket);
    if (*record.result == NET_OK) *record.result = MakeNonBlocking(record.socket);
    m_pollSet->Remove(record.socket, POLL_EXCEPTION);
    EnqueueAction(record.completion);
    return true;
}

bool StandardNetworkImpl::CompleteAccept(PendingAccept& record) {
    int32_t accepted = NET_INVALID_SOCKET;
    NetAddress peer;
    NetError error = m_socketNetwork->Accept(record.socket, &accepted, &peer);
    // The connection that raised the event may be gone already, so the record goes on waiting.
    if (error == NET_ERR_WOULD_BLOCK) return false;
    if (error == NET_OK) {
        std::shared_ptr<NetworkConnection> fresh;
        *record.result = CreateConnection(&fresh, &peer, "", accepted, true);
        // If no connection could be made, the caller's pointer keeps what it held and the result
        // carries the error.
        if (fresh) {
            // What the caller's pointer held may be its last reference: released after the unlock, since a
            // connection's destructor closes its socket through this object.
            m_replaced.push_back(std::move(*record.connection));
            *record.connection = std::move(fresh);
        }
    } else {
        VTL_LOG(diag::kError, "Network", "failed to accept connection: %s", NetErrorToString(error));
        *record.result = error;
    }
    EnqueueAction(record.completion);
    return true;
}

bool StandardNetworkImpl::CompleteRecv(PendingTransfer& record) { return CompleteTransfer(record, false); }

bool StandardNetworkImpl::CompleteSend(PendingTransfer& record) { return CompleteTransfer(record, true); }

// Repeats the call with the caller's own pointers, which is why these must stay valid while the
// operation waits. Any outcome but NET_ERR_WOULD_BLOCK ends it, errors included.
bool StandardNetworkImpl::CompleteTransfer(PendingTransfer& record, bool send) {
    NetError error = send ? m_socketNetwork->Send(record.socket, record.buffer, record.size)
                          : m_socketNetwork->Recv(record.socket, record.buffer, record.size);
    if (error == NET_ERR_WOULD_BLOCK) return false;
    if (error == NET_OK && !send) m_receivedSincePoll.fetch_add(*record.size, std::memory_order_relaxed);
    if (error != NET_OK) {
        VTL_LOG(diag::kError, "Network",
                send ? "error sending data to socket: %s" : "failed to receive data from socket: %s",
                NetErrorToString(error));
    }
    *record.result = error;
    EnqueueAction(record.completion);
    return true;
}

// --- closing and creating ----------------------------------------------------------------------------------

template <class Record>
static void CancelRecords(std::vector<Record>& records, int32_t socket, std::vector<Action>& cancelled) {
    // Sets the results at once but only gathers the completions, since they must not run or be
    // destroyed under the caller's lock.
    for (size_t i = 0; i < records.size();) {
        if (records[i].socket != socket) {
            ++i;
            continue;
        }
        *records[i].result = NET_CANCELED;
        cancelled.push_back(std::move(records[i].completion));
        records.erase(records.begin() + static_cast<ptrdiff_t>(i));
    }
}

// Cancels all that waits on the socket, then closes it. Takes m_mutex, so it must not be called
// with the lock held.
NetError StandardNetworkImpl::CloseSocket(int32_t socket) {
    std::vector<Action> cancelled;  // refused ones are dropped after the unlock
    std::lock_guard lock(m_mutex);
    CancelRecords(m_pendingAccept, socket, cancelled);
    CancelRecords(m_pendingConnect, socket, cancelled);
    CancelRecords(m_pendingRecv, socket, cancelled);
    CancelRecords(m_pendingSend, socket, cancelled);
    for (Action& completion : cancelled) EnqueueAction(completion);
    // Done before the close: the system may give the number to a new socket right away, and the
    // old interest must not carry over to it.
    m_pollSet->Remove(socket, POLL_READ | POLL_WRITE | POLL_EXCEPTION);
    // Stop has closed this socket already. The entry is used up, so a later socket with the same
    // number is closed normally.
    if (m_closedByStop.erase(socket)) return NET_OK;
    return m_socketNetwork->Close(socket);
}

// The loop depends on this: a blocking call on a socket would hold up every other operation, and
// in HandleEvent it would do so with the lock held.
NetError StandardNetworkImpl::MakeNonBlocking(int32_t socket) {
    NetError error = m_socketNetwork->SetBlocking(socket, false);
    if (error != NET_OK)
        VTL_LOG(diag::kError, "Network", "failed to set socket to non-blocking: %s", NetErrorToString(error));
    return error;
}

NetError StandardNetworkImpl::CreateSocket(int32_t* socket, uint32_t family) {
    if (IsShutdown()) return NET_CANCELED;
    NetError error = m_socketNetwork->Socket(socket, family);
    if (error != NET_OK) return error;
    // On failure the socket stays in *socket for the caller to close.
    return MakeNonBlocking(*socket);
}

// Takes over the socket and closes it on failure, leaving *connection as it was. CompleteAccept
// calls this with the lock held, so the close goes straight to the socket network; CloseSocket
// would lock the mutex again.
NetError StandardNetworkImpl::CreateConnection(std::shared_ptr<NetworkConnection>* connection,
                                               const NetAddress* address, const char* hostName,
                                               int32_t socket, bool connected) {
    if (NetError error = MakeNonBlocking(socket); error != NET_OK) {
        m_socketNetwork->Close(socket);
        return error;
    }
    *connection = std::make_shared<StandardNetworkConnection>(this, *address, hostName, socket, connected);
    return NET_OK;
}

// Owns the socket from here on, like CreateConnection. It is not listening yet; the acceptor's
// first Accept sees to that.
NetError StandardNetworkImpl::CreateAcceptor(std::shared_ptr<NetworkAcceptor>* acceptor,
                                             const NetAddress* address, int32_t socket) {
    if (NetError error = MakeNonBlocking(socket); error != NET_OK) {
        m_socketNetwork->Close(socket);
        return error;
    }
    *acceptor = std::make_shared<StandardNetworkAcceptor>(this, *address, socket);
    return NET_OK;
}

}  // namespace vtl
