/*
 * Runs posted actions in first-in, first-out order on the thread that calls Poll or RunOne, both
 * of which go through Step. Shutdown takes two stages: a stop sets m_shutdown and empties the
 * queue, then the driver's next Step sets m_loopStopped. StopAndWait blocks until that second
 * flag, so the driver must keep stepping until it gets false.
 */
#include "vtl/dispatcher.h"

#include <chrono>

#include "vtl/dispatcher_log.h"

namespace vtl {

namespace {
// A slower action is reported; it is never interrupted.
constexpr int64_t kSlowActionNs = 250'000'000;
}  // namespace

int64_t SteadyClockNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

StandardDispatcher::StandardDispatcher(SteadyClock clock)
    : m_clock(clock ? std::move(clock) : SteadyClockNow) {}

StandardDispatcher::~StandardDispatcher() = default;

bool StandardDispatcher::Post(Action&& action) {
    std::lock_guard lock(m_mutex);
    if (m_shutdown) return false;
    bool wasEmpty = m_queue.empty();
    m_queue.push_back(std::move(action));
    // Step sleeps only while the queue is empty, so only the push that ends emptiness has to wake
    // it.
    if (wasEmpty) m_condition.notify_all();
    return true;
}

bool StandardDispatcher::Poll() { return Step(false); }

bool StandardDispatcher::RunOne() { return Step(true); }

bool StandardDispatcher::Step(bool wait) {
    Action action;
    {
        std::unique_lock lock(m_mutex);
        if (wait) {
            m_condition.wait(lock, [this] { return !m_queue.empty() || m_shutdown; });
        } else if (m_queue.empty() && !m_shutdown) {
            return false;
        }
        if (m_shutdown) {
            VTL_CHECK(m_queue.empty());
            if (!m_loopStopped) {
                m_loopStopped = true;
                // Wakes StopAndWait, which sleeps on this same condition variable.
                m_condition.notify_all();
            }
            return false;
        }
        // Moved out so that the action runs and is released after the lock is gone; Post from
        // inside it would otherwise deadlock.
        action = std::move(m_queue.front());
        m_queue.pop_front();
    }
    int64_t start = m_clock();
    action.Invoke();
    int64_t took = m_clock() - start;
    if (took > kSlowActionNs) {
        VTL_LOG(diag::kWarning, "Async", "dispatched action took %s to complete", detail::Duration{took});
    }
    return true;
}

void StandardDispatcher::Stop() {
    std::lock_guard lock(m_mutex);
    m_shutdown = true;
    // Released under the lock, as documented: the actions' destructors must not post here.
    m_queue.clear();
    m_condition.notify_all();
}

void StandardDispatcher::StopAndWait() {
    std::unique_lock lock(m_mutex);
    m_shutdown = true;
    m_queue.clear();
    m_condition.notify_all();
    // m_loopStopped is never cleared, so a repeated call returns at once.
    m_condition.wait(lock, [this] { return m_loopStopped; });
}

}  // namespace vtl
