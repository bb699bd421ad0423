// Readiness of the network thread's sockets: the core registers interest for the sockets of its pending
// operations and polls; any thread that adds work calls Notify so that a poll in progress returns at once.
#pragma once

#include <mutex>
#include <vector>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/net_error.h"
#include "vtl/unique_fd.h"

struct pollfd;

namespace vtl {

enum PollEventBits : uint32_t {
    POLL_READ = 1,
    POLL_WRITE = 2,
    POLL_EXCEPTION = 4,  // a failed non-blocking connect is reported through this bit
};

struct PollEvent {
    int32_t socket;
    uint32_t events;  // registered bits that are ready
};

class SocketPollSet : public qmr::atomic_ref_count_base<SocketPollSet> {
public:
    virtual NetError Add(int32_t socket, uint32_t events) = 0;
    // NET_ERR_NOT_FOUND for a socket that is not registered.
    virtual NetError Remove(int32_t socket, uint32_t events) = 0;
    // timeout in ns: 0 does not wait, negative waits without a limit. *events stays valid until the next
    // Poll.
    virtual NetError Poll(const PollEvent** events, uint32_t* count, const int64_t* timeout) = 0;
    virtual void Notify() = 0;
    // The polling thread's hint for its next Poll: whether what it received lately came as small answers
    // (where the next one follows a round trip later) rather than as a stream.
    virtual void SetSmallTraffic(bool) {}
};

// Built on poll(2) with an eventfd wake-up, so any number of sockets can be watched. A notification that
// arrives while no poll runs is remembered and ends the next poll at once, so no wake-up is lost. An error
// or hang-up on a socket is reported with every bit registered for it, so the retried call sees the error.
class SelectSocketPollSet : public SocketPollSet {
public:
    SelectSocketPollSet();
    ~SelectSocketPollSet() override;
    SelectSocketPollSet(const SelectSocketPollSet&) = delete;
    SelectSocketPollSet& operator=(const SelectSocketPollSet&) = delete;

    NetError Add(int32_t socket, uint32_t events) override;
    NetError Remove(int32_t socket, uint32_t events) override;
    NetError Poll(const PollEvent** events, uint32_t* count, const int64_t* timeout) override;
    void Notify() override;
    void SetSmallTraffic(bool small) override { m_smallTraffic = small; }

    // For tests: the registered bits of a socket, 0 when it is not registered.
    uint32_t RegisteredEvents(int32_t socket);

    struct Registration {
        uint32_t events;
        int32_t socket;
    };

private:
    // Amid small traffic a wait that would sleep first polls without sleeping, for up to kSpinNs: the next
    // answer comes within microseconds, and a thread put to sleep and woken again costs more than that on
    // each side (on a loopback server, a third of the round trip). A stream is waited for asleep: its bytes
    // gather meanwhile and come in larger reads. An event that came more than kLullNs after the wait began
    // stops the spinning until one comes sooner, so a slow link pays one spin per lull, not one per event.
    // ppoll's result; never longer than timeout (ns, negative without limit).
    int Wait(int64_t timeout);
    static constexpr int64_t kSpinNs = 50'000;
    static constexpr int64_t kLullNs = 1'000'000;
    bool m_spin = true;           // polling thread only
    bool m_smallTraffic = false;  // polling thread only

    UniqueFd m_wakeFd;                       // eventfd; set at construction, read by Poll, written by Notify
    std::mutex m_mutex;                      // guards everything below
    std::vector<Registration> m_registered;  // in the order the sockets were first added
    std::vector<PollEvent> m_ready;          // results of the last poll
    bool m_notified = false;                 // a notification came while no poll was in progress
    bool m_polling = false;                  // a poll is waiting
    // Poll's own scratch, touched only by the polling thread.
    std::vector<::pollfd> m_fds;
};

}  // namespace vtl
