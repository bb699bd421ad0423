// Dispatchers run posted vtl::Action objects one at a time on the one thread that drives them, so that
// every completion of the network layer runs on a known thread; timer services run actions at deadlines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "vtl/action.h"

namespace vtl {

// The steady clock in signed nanoseconds; components that time things take one of these (tests pass a fake).
using SteadyClock = std::function<int64_t()>;
int64_t SteadyClockNow();

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    virtual ~Dispatcher() = default;
    // One step without waiting: whether work was done.
    virtual bool Poll() = 0;
    // One step, waiting for work: false once the dispatcher has shut down.
    virtual bool RunOne() = 0;
    // Shuts down and drops queued actions without running them.
    virtual void Stop() = 0;
    // Stop, then wait until the driving thread has seen the shutdown; never called on that thread.
    virtual void StopAndWait() = 0;
    // False after shutdown; the action then stays with the caller, untouched.
    virtual bool Post(Action&& action) = 0;
};

class TimerService : public std::enable_shared_from_this<TimerService> {
public:
    virtual ~TimerService() = default;
    // Kept for the interface's shape; no implementation uses it.
    virtual void Reserved(void*) {}
    // Runs the action once the steady clock (ns) reaches the absolute deadline.
    virtual void AddTimer(const int64_t& deadline, Action&& action) = 0;
    // Both stop the whole network the service belongs to, not only its timers.
    virtual void Stop() = 0;
    virtual void StopAndWait() = 0;
};

// A queue under a mutex and a condition variable; the resolver's thread runs its loop on one.
// m_mutex guards m_queue and both flags; actions run outside it, so an action may post to its own
// dispatcher (but an action's destructor must not, since Stop drops actions under the lock).
class StandardDispatcher : public Dispatcher {
public:
    explicit StandardDispatcher(SteadyClock clock = nullptr);
    ~StandardDispatcher() override;

    bool Poll() override;
    bool RunOne() override;
    void Stop() override;
    void StopAndWait() override;
    bool Post(Action&& action) override;

private:
    bool Step(bool wait);

    std::deque<Action> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_shutdown = false;
    bool m_loopStopped = false;
    const SteadyClock m_clock;  // immutable after construction
};

}  // namespace vtl
