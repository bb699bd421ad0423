/*
 * Decides when recurring messages are due and how long a scheduler may sleep in between.
 * PolicyHandler keeps policies in a map under m_lock; CollectDuePolicies gathers the due ones,
 * which count as running until Stamp records the run. Trigger and SetInterval can bring a policy
 * forward and set m_wake to cut a wait short. Times are in microseconds, while intervals and waits
 * are passed in milliseconds.
 */
#include "agent/Policy.h"

#include <algorithm>

#include "agent/Messages.h"
#include "base/Hash.h"
#include "base/Time.h"
#include "platform/ascii.h"

namespace Agent {

const char kGamesListPolicy[] = "games list policy";

MonotonicClock SystemMonotonicClock() {
    return [] { return Quillmar::Time::MonotonicMicroseconds(); };
}

HashedKey::HashedKey(const std::string& text)
    : m_hash(Quillmar::Hash::FNV1a64NoCase(text.data(), text.size())), m_text(text) {}

// Orders by hash first, which is cheap, and compares the text only when hashes are equal. Both
// steps ignore case, so keys that differ only in case are the same map entry.
bool HashedKey::operator<(const HashedKey& other) const {
    const int64_t a = static_cast<int64_t>(m_hash), b = static_cast<int64_t>(other.m_hash);
    if (a != b) return a < b;
    return platform::LessNoCase(m_text, other.m_text);
}

namespace {
uint64_t IntervalUs(uint32_t ms) { return static_cast<uint64_t>(std::max(ms, kMinPolicyIntervalMs)) * 1000; }
}  // namespace

Policy::Policy(BaseMessage* message, uint32_t intervalMs, MonotonicClock clock)
    : m_lastRun(clock()), m_interval(IntervalUs(intervalMs)), m_message(message), m_clock(std::move(clock)) {}

Policy::~Policy() = default;

// Returning true also marks the policy as running, so it is not handed out twice before Stamp.
// With an interval of 5,000,000 and 2,000,000 elapsed, waitMs is 3000.
bool Policy::CheckDue(uint64_t nowUs, uint32_t* waitMs) {
    const uint64_t interval = m_interval, lastRun = m_lastRun;
    *waitMs = static_cast<uint32_t>(std::min<uint64_t>(interval / 1000, kNeverMs));
    if (m_running) return false;
    if (m_triggered || nowUs - lastRun > interval) {
        m_running = true;
        return true;
    }
    *waitMs = static_cast<uint32_t>((interval - (nowUs - lastRun)) / 1000);
    return false;
}

void Policy::MakeDue() {
    const uint64_t now = m_clock();
    m_lastRun = now < m_interval ? 0 : std::min(m_lastRun.load(), now - m_interval);
    // Needed besides the moved m_lastRun, because CheckDue wants strictly more than one interval
    // to have passed.
    m_triggered = true;
}

bool Policy::RanWithin(uint32_t ms) {
    if (m_running) return true;
    if (m_clock() - m_lastRun <= static_cast<uint64_t>(ms) * 1000) return true;
    MakeDue();
    return false;
}

void Policy::Stamp() {
    m_lastRun = m_clock();
    m_running = false;
    m_triggered = false;
}

bool PolicyDueBefore(const Scoped<Policy>& a, const Scoped<Policy>& b) { return a->NextDue() < b->NextDue(); }

PolicyHandler::PolicyHandler(MonotonicClock clock) : m_clock(std::move(clock)) {}

PolicyHandler::~PolicyHandler() = default;

void PolicyHandler::AddPolicy(const HashedKey& key, Policy* policy) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    m_policies[key] = Scoped<Policy>(policy);
    m_wake.Set();
}

Scoped<Policy>& PolicyHandler::FindPolicy(const HashedKey& key) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    return m_policies[key];  // map entries never move, so the reference outlives the lock
}

Scoped<Policy> PolicyHandler::Lookup(const HashedKey& key) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    return m_policies[key];
}

void PolicyHandler::SetInterval(const HashedKey& key, uint32_t intervalMs) {
    Scoped<Policy> policy = Lookup(key);
    if (!policy) return;
    const uint32_t ms = std::max(intervalMs, kMinPolicyIntervalMs);
    const uint64_t interval = IntervalUs(ms);
    // When the interval shrinks, a policy whose last run is older than the new one becomes due at
    // once.
    if (policy->m_interval > interval) policy->RanWithin(ms);
    policy->m_interval = interval;
    if (interval < static_cast<uint64_t>(m_waitTime.load()) * 1000) m_wake.Set();
}

void PolicyHandler::Trigger(const HashedKey& key) {
    Scoped<Policy> policy = Lookup(key);
    if (!policy) return;
    policy->MakeDue();
    m_wake.Set();
}

void PolicyHandler::Clear() {
    std::map<HashedKey, Scoped<Policy>> policies;
    {
        Quillmar::Lock::SectionGuard guard(m_lock);
        // Swapping under the lock lets the policies be released after it is dropped, so their
        // destructors do not run while it is held.
        policies.swap(m_policies);
    }
}

void PolicyHandler::CollectDuePolicies(std::vector<Scoped<Policy>>& due) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    uint32_t wait = kNeverMs;
    const uint64_t now = m_clock();
    for (auto& [key, policy] : m_policies) {
        // Looking up an unknown key leaves an empty entry in the map, so empty entries must be
        // skipped.
        if (!policy) continue;
        uint32_t w = kNeverMs;
        if (policy->CheckDue(now, &w)) due.push_back(policy);
        wait = std::min(wait, w);
    }
    m_waitTime = wait;
}

}  // namespace Agent
