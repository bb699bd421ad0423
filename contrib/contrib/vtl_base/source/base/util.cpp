/*
 * Helpers over raw character buffers (digit parsing and printing, hex, ASCII case-insensitive
 * comparison), a steady clock, and a mutex and exit table usable during static initialisation. The
 * number writers share ToDigits and return a length without adding a terminator. AtExit first
 * makes sure RunAtExit is registered with std::atexit, then adds its entry to g_exitTable, whose
 * Run copies the entries under a lock and calls them newest first. StaticMutex::Init hands its
 * destruction to that same table, while the table builds its own mutex without an entry.
 */
#include "vtl/util.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/ascii.h"

namespace vtl {

bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsHexDigit(int c) { return HexDigitValue(c) >= 0; }

int HexDigitValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Digits least significant first into a scratch buffer, then reversed into place.
template <unsigned Base>
size_t ToDigits(char* begin, char* end, uint64_t value) {
    // UINT64_MAX takes 20 decimal or 16 hex digits, so 24 is enough for the two bases used; base 2
    // would need 64.
    char scratch[24];
    size_t count = 0;
    do {
        scratch[count++] = kHexDigits[value % Base];
        value /= Base;
    } while (value != 0);
    // A null end means the caller vouches for the room. Too little room writes nothing and returns
    // 0, which no success returns, as zero itself gives one digit.
    if (end && static_cast<size_t>(end - begin) < count) return 0;
    std::reverse_copy(scratch, scratch + count, begin);
    return count;
}

}  // namespace

size_t UInt64ToDecimal(char* out, uint64_t value) { return ToDigits<10>(out, nullptr, value); }
size_t UInt64ToDecimalBounded(char* begin, char* end, uint64_t value) {
    return ToDigits<10>(begin, end, value);
}
size_t UInt64ToHex(char* out, uint64_t value) { return ToDigits<16>(out, nullptr, value); }
size_t UInt64ToHexBounded(char* begin, char* end, uint64_t value) { return ToDigits<16>(begin, end, value); }

size_t ParseDecimalN(uint64_t* out, const char* text, size_t length) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    size_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
        // passes (the limit is that same number) and digit 6 is refused (the limit drops to
        // 1844674407370955160).
        if (value > (kMax - digit) / 10) {
            // Wrapping would turn outside text into an unrelated number; refuse it instead.
            *out = 0;
            return 0;
        }
        value = value * 10 + digit;
    }
    *out = value;
    // The count of characters read: "12ab" gives 2 and value 12, and text without a leading digit
    // gives 0 and value 0.
    return i;
}

size_t ParseDecimal(uint64_t* out, const char* text) {
    return ParseDecimalN(out, text, std::numeric_limits<size_t>::max());
}

size_t BytesToHex(const uint8_t* bytes, size_t count, char* out) {
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return 2 * count;
}

bool IsHexString(const char* begin, const char* end) {
    return std::all_of(begin, end, [](char c) { return IsHexDigit(static_cast<unsigned char>(c)); });
}

size_t HexToBytes(const char* begin, uint8_t* out, const char* end) {
    size_t count = 0;
    // Takes whole pairs: the last digit of an odd count is ignored, so "abc" gives the one byte
    // 0xab.
    for (const char* p = begin; p + 1 < end; p += 2) {
        int high = HexDigitValue(static_cast<unsigned char>(p[0]));
        int low = HexDigitValue(static_cast<unsigned char>(p[1]));
        if (high < 0 || low < 0) return 0;
        out[count++] = static_cast<uint8_t>(high << 4 | low);
    }
    return count;
}

namespace {
int FoldAscii(char c) { return static_cast<signed char>(platform::LowerAscii(c)); }
}  // namespace

int StrNCaseCmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int ca = FoldAscii(a[i]);
        int cb = FoldAscii(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

int StrCaseCmp(const char* a, const char* b) { return StrNCaseCmp(a, b, std::numeric_limits<size_t>::max()); }

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t AtomicFetchIncrement64(uint64_t* counter) {
    return std::atomic_ref<uint64_t>(*counter).fetch_add(1, std::memory_order_seq_cst);
}

// ---- StaticMutex ----

bool StaticMutex::InitWithoutExitEntry() {
    // Pairs with the release store below: a thread that sees true also sees the finished mutex.
    if (m_initialized.load(std::memory_order_acquire)) return false;
    // A failed exchange overwrites expected with the current value, so the loop resets it to 0
    // before each new try.
    uint8_t expected = 0;
    while (!m_spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    bool constructed = false;
    // Checked again under the spin flag, since another thread may have built the mutex while this
    // one waited.
    if (!m_initialized.load(std::memory_order_relaxed)) {
        new (m_storage) std::mutex();
        m_initialized.store(true, std::memory_order_release);
        constructed = true;
    }
    m_spin.store(0, std::memory_order_release);
    return constructed;
}

void StaticMutex::Init() {
    if (InitWithoutExitEntry()) AtExit(&StaticMutex::Destroy, this);
}

void StaticMutex::Lock() {
    if (m_initialized.load(std::memory_order_acquire)) Get()->lock();
}

void StaticMutex::Unlock() {
    if (m_initialized.load(std::memory_order_acquire)) Get()->unlock();
}

void StaticMutex::Destroy(void* self) {
    auto* mutex = static_cast<StaticMutex*>(self);
    if (mutex->m_initialized.exchange(false, std::memory_order_acq_rel)) mutex->Get()->~mutex();
}

// ---- exit table ----

namespace detail {

bool ExitTable::Add(void (*fn)(void*), void* arg) {
    if (m_ran.load(std::memory_order_acquire)) return false;
    // Init here would call AtExit and so enter the destruction of the table's own mutex in the
    // table.
    m_mutex.InitWithoutExitEntry();
    std::lock_guard<StaticMutex> lock(m_mutex);
    if (m_ran.load(std::memory_order_relaxed) || m_count >= kMaxAtExitEntries) return false;
    m_entries[m_count++] = {fn, arg};
    return true;
}

void ExitTable::Run() {
    Entry copy[kMaxAtExitEntries];
    size_t count;
    m_mutex.InitWithoutExitEntry();
    {
        std::lock_guard<StaticMutex> lock(m_mutex);
        // Set under the lock, so an entry is either in the copy or refused by Add; a second Run
        // ends here.
        if (m_ran.exchange(true)) return;
        count = m_count;
        std::copy(m_entries, m_entries + count, copy);
        m_count = 0;
    }
    // Without the lock: an entry may itself try to register (and is refused).
    while (count > 0) {
        --count;
        copy[count].fn(copy[count].arg);
    }
}

}  // namespace detail

namespace {

// Constant-initialised, so the table works during static initialisation in any order.
constinit detail::ExitTable g_exitTable;
constinit std::atomic<bool> g_runAtExitRegistered{false};

// The first static initialiser of the vtl libraries; AtExit also registers on its first use, whichever
// comes first, so RunAtExit runs after every exit handler registered later.
void RegisterRunAtExit() {
    if (!g_runAtExitRegistered.exchange(true)) std::atexit(&RunAtExit);
}
[[maybe_unused]] const bool g_registeredAtStart = (RegisterRunAtExit(), true);

}  // namespace

bool AtExit(void (*fn)(void*), void* arg) {
    // The caller may be a static initialiser that runs before g_registeredAtStart.
    RegisterRunAtExit();
    return g_exitTable.Add(fn, arg);
}

void RunAtExit() { g_exitTable.Run(); }

}  // namespace vtl
