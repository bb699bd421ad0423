// Small shared helpers of the vtl libraries: character tests, locale-free number and hex conversions,
// ASCII case-insensitive comparison, the steady clock, a 64-bit atomic counter, a mutex usable in static
// storage before and after static construction, and the library's own exit table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace vtl {

// Blank, '\t', '\n', '\v', '\f', '\r' only (no locale, false for NUL).
bool IsSpace(int c);
// '0'-'9', 'a'-'f', 'A'-'F'.
bool IsHexDigit(int c);
// 0-15 for a hex digit of either case, -1 otherwise.
int HexDigitValue(int c);

// Decimal digits of value, no sign, padding or NUL; returns the digit count (at most 20). 0 gives "0".
size_t UInt64ToDecimal(char* out, uint64_t value);
// The same into [begin, end); 0 when the digits do not fit (the range's content is then undefined).
size_t UInt64ToDecimalBounded(char* begin, char* end, uint64_t value);
// Lower-case hex digits without prefix or leading zeros (at most 16); 0 gives "0".
size_t UInt64ToHex(char* out, uint64_t value);
size_t UInt64ToHexBounded(char* begin, char* end, uint64_t value);

// Reads the leading decimal digits of text (no sign, no white space), stores the value and returns the
// number of characters consumed; no digits store 0 and return 0. A run of digits whose value does not
// fit in 64 bits is not a number: it stores 0 and returns 0, so callers refuse it like any other bad text.
//   "80/x" => 80, returns 2      "x" => 0, returns 0      "18446744073709551616" => 0, returns 0
size_t ParseDecimal(uint64_t* out, const char* text);
// The same within the first length characters of text (a NUL ends the digits too).
size_t ParseDecimalN(uint64_t* out, const char* text, size_t length);

// Two lower-case hex digits per byte, no NUL; returns 2 * count.
size_t BytesToHex(const uint8_t* bytes, size_t count, char* out);
// True when every character of [begin, end) is a hex digit of either case (also for an empty range).
bool IsHexString(const char* begin, const char* end);
// Each pair of hex digits of [begin, end) becomes one byte, high nibble first; returns the byte count, or 0
// when a character is not a hex digit. Callers pass an even number of characters.
//   "0aFf" => {0x0a, 0xff}, returns 2      "0g" => returns 0
size_t HexToBytes(const char* begin, uint8_t* out, const char* end);

// Byte-wise comparison with only 'A'-'Z' folded to 'a'-'z'; the difference of the first differing folded
// characters as signed chars, 0 when equal (within n for the second form).
int StrCaseCmp(const char* a, const char* b);
int StrNCaseCmp(const char* a, const char* b, size_t n);

// Time points and durations of the vtl libraries: signed 64-bit nanoseconds of the steady clock.
int64_t SteadyNowNs();
// The clock source that time-driven components take, so that tests can substitute a fake clock.
using SteadyClockFn = int64_t (*)();

// Atomic 64-bit increment; returns the previous value. Download, fetch and connection ids come from it.
uint64_t AtomicFetchIncrement64(uint64_t* counter);

namespace detail {
class ExitTable;
}

// A mutex that lives in static storage: all zero bytes are a valid, not yet initialised state in which
// Lock and Unlock do nothing, so it works before its static initialiser has run and after the exit table
// has destroyed it. Init may race with itself; the spin flag makes construction happen once.
// lock()/unlock() make it usable with std::lock_guard and std::unique_lock.
class StaticMutex {
public:
    constexpr StaticMutex() noexcept = default;

    // Idempotent; constructs the mutex once and registers Destroy with AtExit.
    void Init();
    // Throws std::system_error when the mutex itself fails.
    void Lock();
    void Unlock();
    // The exit-table entry: destroys the mutex if initialised; later Lock/Unlock are no-ops.
    static void Destroy(void* self);

    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    friend class detail::ExitTable;
    // True when this call constructed the mutex.
    bool InitWithoutExitEntry();
    std::mutex* Get() { return std::launder(reinterpret_cast<std::mutex*>(m_storage)); }

    alignas(std::mutex) unsigned char m_storage[sizeof(std::mutex)] = {};
    std::atomic<bool> m_initialized{false};
    std::atomic<uint8_t> m_spin{0};
};

// The exit table holds this many entries.
inline constexpr size_t kMaxAtExitEntries = 512;

// Registers fn(arg) to run at process exit, last registered first. False, without touching the table,
// once the table has run or when it already holds kMaxAtExitEntries entries. Any thread.
bool AtExit(void (*fn)(void*), void* arg);
// Runs the table once: copies and empties it under its lock, marks it run, then calls the entries in
// reverse order without the lock. Registered with std::atexit on the first use of the table.
void RunAtExit();

namespace detail {
// The table behind AtExit/RunAtExit; a separate instance serves tests.
class ExitTable {
public:
    constexpr ExitTable() noexcept = default;
    bool Add(void (*fn)(void*), void* arg);
    void Run();

private:
    struct Entry {
        void (*fn)(void*);
        void* arg;
    };
    Entry m_entries[kMaxAtExitEntries] = {};
    size_t m_count = 0;  // guarded by m_mutex
    std::atomic<bool> m_ran{false};
    StaticMutex m_mutex;  // never destroyed: registering its destruction would need a table itself
};
}  // namespace detail

// Intrusive reference count right after the virtual table: atomic increment, and an atomic decrement
// that destroys the object through Deleter when the count reaches 0. The count starts at 0.
template <class T>
struct RefCountOperatorDelete {
    void operator()(T* object) const { delete object; }
};

template <class T, class Deleter = RefCountOperatorDelete<T>>
class RefCountBase {
public:
    virtual ~RefCountBase() = default;

    void AddRef() const noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Returns the count after the decrement (0 means this call destroyed the object).
    int32_t Release() const {
        int32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) Deleter()(static_cast<T*>(const_cast<RefCountBase*>(this)));
        return left;
    }
    int32_t RefCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

    // The spellings qmr::intrusive_ptr calls.
    void add_ref() const noexcept { AddRef(); }
    int32_t release() const { return Release() + 1; }

protected:
    RefCountBase() = default;
    // A copy is a new object with references of its own.
    RefCountBase(const RefCountBase&) noexcept {}
    RefCountBase& operator=(const RefCountBase&) noexcept { return *this; }

private:
    mutable std::atomic<int32_t> m_refCount{0};
};

}  // namespace vtl
