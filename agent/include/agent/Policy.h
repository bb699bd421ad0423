// Everything the client repeats or polls is a policy: a message paired with an interval. The handler
// keeps the policies of one manager, tells its thread which are due and how long it may sleep, and
// wakes it when one becomes due sooner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/AgentInterfaces.h"
#include "base/Lock.h"

namespace Agent {

class BaseMessage;

// Monotonic microseconds; injectable so that timing is tested on a fake clock.
using MonotonicClock = std::function<uint64_t()>;
MonotonicClock SystemMonotonicClock();

// The key of game resources and policies: ordered by the case-insensitive 64-bit FNV-1a hash of the
// text (as a signed number) and, among equal hashes, by the text without regard to ASCII case, so two
// texts that merely collide never share an entry.
struct HashedKey {
    HashedKey() = default;
    explicit HashedKey(const std::string& text);

    bool operator<(const HashedKey& other) const;
    bool operator==(const HashedKey& other) const { return !(*this < other) && !(other < *this); }
    bool Empty() const { return m_text.empty() && m_hash == 0; }

    uint64_t m_hash = 0;
    std::string m_text;
    bool m_flag = false;
};

// Intervals are given in milliseconds and kept in microseconds, at least 100 ms.
constexpr uint32_t kMinPolicyIntervalMs = 100;
constexpr uint32_t kNeverMs = 0xFFFFFFFFu;

// The key text of the manager's games-list policy, which an operation triggers when the games change.
extern const char kGamesListPolicy[];

class Policy : public Quillmar::Lock::RefCounted {
public:
    Policy(BaseMessage* message, uint32_t intervalMs, MonotonicClock clock = SystemMonotonicClock());
    ~Policy() override;

    // Whether the policy is due at nowUs; waitMs receives how long it may still wait.
    bool CheckDue(uint64_t nowUs, uint32_t* waitMs);
    void MakeDue();
    // True when running or run within ms; otherwise makes the policy due and returns false.
    bool RanWithin(uint32_t ms);
    // After a run: last run is now, the flags are cleared.
    void Stamp();
    uint64_t NextDue() const { return m_lastRun + m_interval; }

    // Atomic: the application's thread may trigger or re-time a policy (through the handler) while the
    // policy thread collects or stamps it.
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_triggered{true};
    std::atomic<uint64_t> m_lastRun;
    std::atomic<uint64_t> m_interval;
    Scoped<BaseMessage> m_message;

private:
    MonotonicClock m_clock;
};

bool PolicyDueBefore(const Scoped<Policy>& a, const Scoped<Policy>& b);

class PolicyHandler : public Quillmar::Lock::RefCounted {
public:
    explicit PolicyHandler(MonotonicClock clock = SystemMonotonicClock());
    ~PolicyHandler() override;

    void AddPolicy(const HashedKey& key, Policy* policy);
    // The entry for key, created empty when missing; the caller tests it.
    Scoped<Policy>& FindPolicy(const HashedKey& key);
    void SetInterval(const HashedKey& key, uint32_t intervalMs);
    void Trigger(const HashedKey& key);
    // Appends the due policies and recomputes the wait time.
    void CollectDuePolicies(std::vector<Scoped<Policy>>& due);

    // Releases every policy (and through them their messages).
    void Clear();

    uint32_t GetWaitTime() const { return m_waitTime; }
    Quillmar::Lock::Event& GetWakeEvent() { return m_wake; }
    const MonotonicClock& Clock() const { return m_clock; }

private:
    // A reference to the entry's policy taken under the lock (creating the empty entry).
    Scoped<Policy> Lookup(const HashedKey& key);

    std::atomic<uint32_t> m_waitTime{100};
    std::map<HashedKey, Scoped<Policy>> m_policies;
    Quillmar::Lock::Event m_wake;
    Quillmar::Lock::CriticalSection m_lock;
    MonotonicClock m_clock;
};

}  // namespace Agent
