/*
 * Keeps a list of sockets with the events wanted on each, and waits on them with ppoll. Poll
 * copies the list into m_fds under the lock and waits with the lock released, so that Add, Remove
 * and Notify can run on other threads meanwhile. It then takes the lock again and checks the
 * results against the list as it now stands. One extra descriptor, an eventfd, lets Notify end a
 * wait early, and Wait may spin briefly before it blocks.
 */
#include "vtl/poll_set.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "vtl/dispatcher_log.h"
#include "vtl/socket_network.h"

namespace vtl {

namespace {

constexpr uint32_t kAllEvents = POLL_READ | POLL_WRITE | POLL_EXCEPTION;

uint32_t ReadyBits(short revents) {
    // An error or hang-up ends every kind of wait: the retried call reports what happened.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return kAllEvents;
    uint32_t bits = 0;
    if (revents & POLLIN) bits |= POLL_READ;
    if (revents & POLLOUT) bits |= POLL_WRITE;
    return bits;
}

}  // namespace

SelectSocketPollSet::SelectSocketPollSet() {
    m_wakeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wakeFd) {
        int code = errno;
        VTL_LOG(diag::kError, "Network", "failed to create the poll set's wake-up eventfd: %s",
                FormatSocketError(code).c_str());
    }
}

SelectSocketPollSet::~SelectSocketPollSet() = default;

// Merges the bits into the socket's existing entry, so a socket has at most one registration:
// adding POLL_READ and later POLL_WRITE leaves one entry with both. A wait already in progress
// uses its own copy of the list and sees the change only at the next Poll.
NetError SelectSocketPollSet::Add(int32_t socket, uint32_t events) {
    if (events == 0) return NET_OK;
    std::lock_guard lock(m_mutex);
    for (Registration& r : m_registered) {
        if (r.socket == socket) {
            r.events |= events;
            return NET_OK;
        }
    }
    m_registered.push_back({events, socket});
    return NET_OK;
}

NetError SelectSocketPollSet::Remove(int32_t socket, uint32_t events) {
    if (events == 0) return NET_OK;
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_registered.begin(), m_registered.end(),
                           [socket](const Registration& r) { return r.socket == socket; });
    if (it == m_registered.end()) return NET_ERR_NOT_FOUND;
    // Clears only the given bits, and the entry goes when none are left. Removing bits that were
    // not set still returns NET_OK as long as the socket is registered.
    it->events &= ~events;
    if (it->events == 0) m_registered.erase(it);
    return NET_OK;
}

uint32_t SelectSocketPollSet::RegisteredEvents(int32_t socket) {
    std::lock_guard lock(m_mutex);
    for (const Registration& r : m_registered)
        if (r.socket == socket) return r.events;
    return 0;
}

NetError SelectSocketPollSet::Poll(const PollEvent** events, uint32_t* count, const int64_t* timeout) {
    *count = 0;
    int rd = 0, wr = 0, ex = 0;
    {
        std::lock_guard lock(m_mutex);
        VTL_CHECK(!m_polling);
        // A Notify that came between two waits is used up here: this call returns at once with no
        // events instead of blocking.
        if (m_notified) {
            m_notified = false;
            return NET_OK;
        }
        m_fds.clear();
        for (const Registration& r : m_registered) {
            short wanted = 0;
            if (r.events & POLL_READ) wanted |= POLLIN, ++rd;
            if (r.events & POLL_WRITE) wanted |= POLLOUT, ++wr;
            if (r.events & POLL_EXCEPTION) ++ex;  // errors and hang-ups are always reported
            m_fds.push_back({r.socket, wanted, 0});
        }
        // The wake-up descriptor goes last, behind the sockets. The code after the wait relies on
        // that position.
        m_fds.push_back({m_wakeFd.Get(), POLLIN, 0});
        ++rd;
        // From here until the lock is retaken, m_fds belongs to the waiting thread, and Notify
        // must write to the eventfd to be noticed.
        m_polling = true;
    }

    if (*timeout >= 0) {
        VTL_LOG(diag::kDebug, "Network", "select(): #rd=%d #wr=%d #ex=%d tv=%s", rd, wr, ex,
                detail::Duration{*timeout});
    } else {
        VTL_LOG(diag::kDebug, "Network", "select(): #rd=%d #wr=%d #ex=%d", rd, wr, ex);
    }

    int result;
    int code = 0;
    if (!m_wakeFd) {
        // Without a wake-up the loop cannot be trusted to wait; fail as a poll over a broken set does.
        result = -1;
        code = EBADF;
    } else {
        result = Wait(*timeout);
        code = result < 0 ? errno : 0;
    }
    VTL_LOG(diag::kDebug, "Network", "select() -> %d", result);

    std::lock_guard lock(m_mutex);
    VTL_CHECK(m_polling);
    m_polling = false;
    m_notified = false;
    if (result < 0) {
        // A signal ended the wait. This counts as a wait without events, and the caller can simply
        // poll again.
        if (code == EINTR) {
            *events = nullptr;
            return NET_OK;
        }
        VTL_LOG(diag::kError, "Network", "error in select() call: %s", FormatSocketError(code).c_str());
        return NET_ERR_FAILURE;
    }

    m_ready.clear();
    const size_t watched = m_fds.size() - 1;
    for (size_t i = 0; i < watched && result > 0; ++i) {
        const pollfd& fd = m_fds[i];
        if (fd.revents == 0) continue;
        // Bits removed during the wait are not reported; a socket removed meanwhile is skipped.
        uint32_t current = 0;
        for (const Registration& r : m_registered) {
            if (r.socket == fd.fd) {
                current = r.events;
                break;
            }
        }
        // ReadyBits may return all kinds for a hang-up, so the mask keeps the report to what is
        // registered: a socket waiting only for POLL_READ gets just POLL_READ.
        uint32_t ready = ReadyBits(fd.revents) & current;
        if (ready) m_ready.push_back({fd.fd, ready});
    }
    *events = m_ready.empty() ? nullptr : m_ready.data();
    *count = static_cast<uint32_t>(m_ready.size());

    // One read sets the eventfd's counter back to zero, however many notifications were added to
    // it. Left unread, it would make every later wait return at once.
    if (m_fds.back().revents & POLLIN) {
        uint64_t value;
        if (read(m_wakeFd.Get(), &value, sizeof value) < 0 && errno != EAGAIN) {
            VTL_LOG(diag::kError, "Network", "error reading from notification pipe: %s",
                    FormatSocketError(errno).c_str());
            return NET_ERR_FAILURE;
        }
    }
    return NET_OK;
}

// Returns ppoll's result with errno intact for the caller. A negative timeout waits without limit,
// zero only checks, and a positive one is in nanoseconds.
int SelectSocketPollSet::Wait(int64_t timeout) {
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto start = now();
    int64_t left = timeout;
    if (m_spin && m_smallTraffic && timeout != 0) {
        const auto spinEnd =
            start + std::chrono::nanoseconds(timeout < 0 ? kSpinNs : std::min(timeout, kSpinNs));
        const timespec zero{};
        for (;;) {
            // Checks without blocking, so an event that arrives during the spin is picked up
            // without putting the thread to sleep.
            const int result = ppoll(m_fds.data(), m_fds.size(), &zero, nullptr);
            if (result != 0) return result;
            if (now() >= spinEnd) break;
        }
        if (timeout > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start).count();
            // The time spent spinning comes off the caller's limit, so the spin does not lengthen
            // the total wait.
            left = std::max<int64_t>(0, timeout - spent);
        }
    }
    timespec limit{};
    const timespec* limitPtr = nullptr;
    if (left >= 0) {
        // Rounds down to whole microseconds: 2500000700 ns becomes 2 s and 500000000 ns, and
        // anything under 1000 ns becomes a plain check. A negative value leaves limitPtr null,
        // which makes ppoll block until an event.
        const int64_t micros = left / 1000;
        limit.tv_sec = static_cast<time_t>(micros / 1000000);
        limit.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
        limitPtr = &limit;
    }
    const int result = ppoll(m_fds.data(), m_fds.size(), limitPtr, nullptr);
    // The next wait spins while events come less than kLullNs apart.
    if (result > 0) m_spin = now() - start < std::chrono::nanoseconds(kLullNs);
    return result;
}

void SelectSocketPollSet::Notify() {
    std::lock_guard lock(m_mutex);
    if (!m_polling) {
        m_notified = true;
        return;
    }
    uint64_t one = 1;
    if (write(m_wakeFd.Get(), &one, sizeof one) < 0) {
        VTL_LOG(diag::kError, "Network", "error sending poll notification: %s",
                FormatSocketError(errno).c_str());
    }
}

}  // namespace vtl
