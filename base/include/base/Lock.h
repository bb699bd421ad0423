// The small concurrency toolkit: atomic counters, the auto-reset event, one-time initialisation,
// the re-entrant critical section with its try-lock, and the intrusive reference-counted base.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quillmar::Lock {

// Interlocked add of 1 / -1; the new value is returned.
long AtomicIncrement(volatile long* value);
long AtomicDecrement(volatile long* value);

// Re-entrant lock: the owning thread may enter again and must leave as often as it entered.
// Constant-initialised, so a static one is usable before any constructor of the program runs.
class CriticalSection {
public:
    constexpr CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

private:
    bool EnterIfFree();
    std::atomic<uint32_t> m_state{0};  // 0 free, 1 held, 2 held with waiters
    std::atomic<uint64_t> m_owner{0};  // id of the holding thread (0 when free)
    uint32_t m_depth = 0;              // entries of the owner; touched by the owner only
};

// Scoped Enter/Leave.
class SectionGuard {
public:
    explicit SectionGuard(CriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~SectionGuard() { m_section.Leave(); }
    SectionGuard(const SectionGuard&) = delete;
    SectionGuard& operator=(const SectionGuard&) = delete;

private:
    CriticalSection& m_section;
};

// Returns section when it was entered, null when another thread holds it.
CriticalSection* TryEnterCriticalSection(CriticalSection* section);

// Auto-reset event, initially not signalled: one Set releases exactly one wait.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    // True when signalled within timeoutMs (kInfinite waits without limit); consumes the signal.
    bool Wait(uint32_t timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;  // under m_mutex
};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// event when it was signalled within timeoutMs, null on time-out.
Event* WaitForEvent(uint32_t timeoutMs, Event* event);

// Zero-initialised static flag of CallOnce.
struct OnceFlag {
    std::atomic<bool> m_done{false};
    std::atomic<long> m_count{0};
};

// Runs init(arg) exactly once per flag; every caller returns only after init has returned.
void CallOnce(OnceFlag* flag, void (*init)(void*), void* arg);
// Makes the flag usable again (the memory chain's lock is created anew after a shutdown).
void ResetOnce(OnceFlag* flag);

// Intrusive reference count; the object deletes itself when the last reference goes.
// A new object's creator takes the first reference with AddRef.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    long AddRef() { return AtomicIncrement(&m_refCount); }
    long Release();
    long RefCount() const { return __atomic_load_n(&m_refCount, __ATOMIC_ACQUIRE); }

protected:
    volatile long m_refCount = 0;
};

}  // namespace Quillmar::Lock
