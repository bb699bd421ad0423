/*
 * Turns a format and typed arguments into one bounded log line and hands it to history rings and
 * listeners. Each Put call makes NextSpec copy the format up to the next conversion, then appends
 * its value; destroying a LogMessage finishes the text and passes it to Write or WriteAnalytic.
 * Write stores the line in up to three rings and calls the matching listeners, while analytic
 * events go to listeners only. Rings, listener list and threshold are shared by all threads under
 * one hub lock, which stays held during callbacks.
 */
#include "vtl/diag.h"

#include <unistd.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vtl/util.h"

namespace vtl::diag {

// ---- formatter ----

void Formatter::Append(const char* text, size_t maxCount) {
    // A NUL or maxCount ends the copy, whichever comes first, so SIZE_MAX means the whole string.
    // Characters beyond the capacity are dropped and m_length never passes m_capacity.
    for (size_t i = 0; i < maxCount && text[i] != '\0'; ++i) {
        if (m_length < m_capacity) m_buffer[m_length++] = text[i];
    }
}

// Leaves the letter of the next conversion in m_conversion for the caller. Flags, width and length
// before the letter are skipped without effect, so "%08llx" acts like "%x". Once the format is
// used up m_conversion stays 0 and integers print in decimal: "a=%d" with 1 and 2 gives "a=1; 2".
void Formatter::NextSpec() {
    m_conversion = 0;
    if (m_format) {
        const char* p = m_format;
        for (;;) {
            const char* literal = p;
            while (*p != '\0' && *p != '%') ++p;
            Append(literal, static_cast<size_t>(p - literal));
            if (*p == '\0') {
                m_format = nullptr;
                break;
            }
            ++p;  // the '%'
            if (*p == '%') {
                Append("%", 1);
                ++p;
                continue;
            }
            while (*p != '\0' && *p != 's' && *p != 'd' && *p != 'x' && *p != 'f') ++p;
            if (*p == '\0') {
                m_format = nullptr;
                break;
            }
            m_conversion = *p;
            m_format = p + 1;
            break;
        }
    }
    // Surplus arguments are listed after the text.
    if (!m_format) Append("; ", 2);
}

void Formatter::Finish() {
    // The rest of the format goes out verbatim, so a conversion that got no argument stays
    // readable in the line.
    if (m_format) {
        Append(m_format, SIZE_MAX);
        m_format = nullptr;
    }
    // A full buffer gives up its last character for the NUL: with capacity 8, at most 7 characters
    // remain.
    if (m_capacity > 0) m_buffer[m_length < m_capacity ? m_length : m_capacity - 1] = '\0';
    if (m_parent) {
        m_parent->m_length += m_length;
        // A second Finish must not add the length again.
        m_parent = nullptr;
    }
}

void Formatter::FormatString(const char* text) {
    NextSpec();
    Append(text ? text : "(null)", SIZE_MAX);
}

// The special name appears only under %s: UINT32_MAX from PutUInt32 is "UINT_MAX" there,
// 4294967295 under %d and ffffffff under %x.
void Formatter::FormatUInt64(uint64_t value, const char* specialName) {
    NextSpec();
    char scratch[64];
    if (m_conversion == 'x') {
        Append(scratch, UInt64ToHex(scratch, value));
    } else if (m_conversion == 's' && specialName) {
        Append(specialName, SIZE_MAX);
    } else {
        Append(scratch, UInt64ToDecimal(scratch, value));
    }
}

void Formatter::FormatInt64(int64_t value, const char* specialName) {
    NextSpec();
    char scratch[64];
    size_t n = 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude comes out as 2^63.
    // Hex output is sign and magnitude too, so -255 under %x prints "-ff".
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (m_conversion == 's' && specialName) {
        Append(specialName, SIZE_MAX);
        return;
    }
    if (value < 0) scratch[n++] = '-';
    n += m_conversion == 'x' ? UInt64ToHex(scratch + n, magnitude) : UInt64ToDecimal(scratch + n, magnitude);
    Append(scratch, n);
}

Formatter& Formatter::PutString(const char* text) {
    FormatString(text);
    return *this;
}

Formatter& Formatter::PutInt(int value) {
    FormatInt64(value, value == INT_MIN ? "INT_MIN" : value == INT_MAX ? "INT_MAX" : nullptr);
    return *this;
}

Formatter& Formatter::PutUInt32(uint32_t value) {
    FormatUInt64(value, value == 0 ? "0" : value == UINT32_MAX ? "UINT_MAX" : nullptr);
    return *this;
}

Formatter& Formatter::PutULong(unsigned long value) {
    FormatUInt64(value, value == 0 ? "0" : value == ULONG_MAX ? "ULONG_MAX" : nullptr);
    return *this;
}

Formatter& Formatter::PutInt64(int64_t value) {
    FormatInt64(value, nullptr);
    return *this;
}

Formatter& Formatter::PutUInt64(uint64_t value) {
    FormatUInt64(value, value == 0 ? "0" : value == UINT64_MAX ? "ULONGLONG_MAX" : nullptr);
    return *this;
}

Formatter& Formatter::PutBool(bool value) {
    FormatString(value ? "true" : "false");
    return *this;
}

Formatter& Formatter::PutDouble(double value) {
    NextSpec();
    char scratch[64];
    int n = std::snprintf(scratch, sizeof scratch, "%lg", value);
    if (n > 0) Append(scratch, sizeof scratch);
    return *this;
}

Formatter& Formatter::PutDuration(const int64_t& duration) {
    char text[128];
    text[0] = '\0';
    FormatDuration(&duration, text);
    return PutString(text);
}

// A field uses up one conversion of the parent: "done%s" with key id and value 7 becomes
// "done|id=7".
FieldFormatter::FieldFormatter(Formatter& parent) : Formatter(nullptr, 0, "|%s=%s", &parent) {
    // This must come first: it writes the parent's literal text and moves m_length, and the
    // field's buffer starts at that new end. The parent must take no more text until the field's
    // Finish has added its length.
    parent.NextSpec();
    m_buffer = parent.m_buffer + parent.m_length;
    m_capacity = parent.m_capacity - parent.m_length;
}

Formatter& Formatter::PutStringField(StringField field) {
    FieldFormatter f(*this);
    f.FormatString(field.key);
    f.FormatString(field.value);
    f.Finish();
    return *this;
}

Formatter& Formatter::PutNumberField(const char* key, uint64_t value, const char* specialName) {
    FieldFormatter f(*this);
    f.FormatString(key);
    f.FormatUInt64(value, specialName);
    f.Finish();
    return *this;
}

Formatter& Formatter::PutUInt32Field(UInt32Field field) {
    return PutNumberField(field.key, field.value,
                          field.value == 0            ? "0"
                          : field.value == UINT32_MAX ? "UINT_MAX"
                                                      : nullptr);
}

Formatter& Formatter::PutUInt64Field(UInt64Field field) {
    return PutNumberField(field.key, field.value,
                          field.value == 0            ? "0"
                          : field.value == UINT64_MAX ? "ULONGLONG_MAX"
                                                      : nullptr);
}

// ---- line heads ----

namespace {

const char* const kTextLevelWords[] = {" noise", " debug", " INF", " WRN", " ERR", " FATAL"};
const char* const kAnalyticLevelWords[] = {"level=noise",   "level=debug", "level=info",
                                           "level=WARNING", "level=ERROR", "level=FATAL"};

const char* LevelWord(const char* const (&words)[6], int level) {
    return level >= 0 && level <= 5 ? words[level] : "";
}

}  // namespace

LogMessage::LogMessage(int level, const char* subsystem, const char* file, unsigned line, const char* format)
    : Formatter(m_inline, kCapacity, format), m_level(level), m_subsystem(subsystem) {
    AppendTextHeader(file, line);
}

LogMessage::LogMessage(int level, const char* subsystem, char* buffer, uint32_t capacity, const char* format)
    : Formatter(buffer, capacity, format), m_level(level), m_subsystem(subsystem), m_analytic(true) {}

// Finish has to run before the hand-over because it adds the format's tail and the NUL that the
// hub's string functions rely on.
LogMessage::~LogMessage() {
    Finish();
    if (m_analytic) {
        WriteAnalytic(m_level, m_buffer);
    } else {
        Write(m_level, m_subsystem, m_buffer);
    }
    Finish();
}

namespace {

// The line head's time stamp and thread id, kept per thread: the stamp is formatted again only when the
// second changes, the id asked of the system once.
struct HeadCache {
    std::time_t second = -1;
    size_t stampLength = 0;
    char stamp[32] = {};
    size_t idLength = 0;
    char id[24] = {};
};

HeadCache& ThreadHeadCache() {
    thread_local HeadCache cache;
    // A length of 0 marks the id as not yet fetched. Thread 4660 is kept as " {1234}".
    if (cache.idLength == 0) {
        cache.id[0] = ' ';
        cache.id[1] = '{';
        size_t n = 2 + UInt64ToHex(cache.id + 2, static_cast<uint64_t>(gettid()));
        cache.id[n++] = '}';
        cache.idLength = n;
    }
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        std::tm local{};
        localtime_r(&now, &local);
        cache.stampLength = std::strftime(cache.stamp, sizeof cache.stamp, "[%Y%m%dT%H:%M:%S]", &local);
        cache.second = now;
    }
    return cache;
}

}  // namespace

void LogMessage::AppendTextHeader(const char* file, unsigned line) {
    char scratch[64];
    const HeadCache& head = ThreadHeadCache();
    Append(head.stamp, head.stampLength);
    Append(head.id, head.idLength);
    Append(LevelWord(kTextLevelWords, m_level), SIZE_MAX);
    if (m_level >= kWarning) {
        Append(" (", 2);
        Append(file ? file : "(null)", SIZE_MAX);
        Append(", line ", 7);
        Append(scratch, UInt64ToDecimal(scratch, line));
        Append(")", 1);
    }
    Append(": ", 2);
}

// Writes pairs joined by '|', such as level=WARNING|subsystem=net|source=a.cpp|line=12, so that
// fields put later continue the same list. The subsystem is part of the text because WriteAnalytic
// reports the channel as "analytic".
void LogMessage::AppendAnalyticHeader(const char* subsystem, const char* file, unsigned line) {
    char scratch[24];
    Append(LevelWord(kAnalyticLevelWords, m_level), SIZE_MAX);
    if (subsystem) {
        Append("|subsystem=", SIZE_MAX);
        Append(subsystem, SIZE_MAX);
    }
    if (m_level >= kWarning) {
        Append("|source=", SIZE_MAX);
        Append(file ? file : "(null)", SIZE_MAX);
        Append("|line=", SIZE_MAX);
        Append(scratch, UInt64ToDecimal(scratch, line));
    }
}

AnalyticMessage::AnalyticMessage(int level, const char* subsystem, const char* file, unsigned line,
                                 const char* format)
    : LogMessage(level, subsystem, m_event, kCapacity, format) {
    AppendAnalyticHeader(subsystem, file, line);
}

// ---- history rings ----

void LineRing::Clear() {
    std::memset(m_buffer, 0, sizeof m_buffer);
    m_offset = 0;
    m_size = 0;
}

void LineRing::Append(const char* text) {
    // Cutting at kCapacity - 1 leaves room for the '\n', so even the longest line fits once the
    // ring is empty and the dropping loop below ends.
    size_t length = strnlen(text, kCapacity - 1);
    const char* begin = text;
    const char* end = text + length;
    while (begin < end && IsSpace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && IsSpace(static_cast<unsigned char>(end[-1]))) --end;
    uint32_t n = static_cast<uint32_t>(end - begin);
    if (n == 0) return;

    // Drop whole lines from the oldest end until the text and its '\n' fit.
    while (m_size + 1 + n > kCapacity) {
        // A stored line has at least one character before its '\n', so the search may start at 1.
        // With a capacity of 8 holding "ab\ncd\n", adding "xyz" needs 4 bytes; dropping "ab\n"
        // cuts the size from 6 to 3 and the line fits.
        uint32_t distance = 1;
        while (distance < m_size && m_buffer[(m_offset + distance) % kCapacity] != '\n') ++distance;
        if (distance < m_size) ++distance;  // past the '\n'
        assert(m_size >= distance);
        m_size -= distance;
        m_offset = (m_offset + distance) % kCapacity;
    }
    uint32_t at = (m_offset + m_size) % kCapacity;
    for (uint32_t i = 0; i < n; ++i) {
        char c = begin[i];
        // Inner line breaks become blanks: '\n' may only end a line, or the dropping loop would
        // cut one in half.
        m_buffer[(at + i) % kCapacity] = IsSpace(static_cast<unsigned char>(c)) ? ' ' : c;
    }
    m_buffer[(at + n) % kCapacity] = '\n';
    m_size += n + 1;
}

// out needs room for kCapacity + 1 bytes when the ring is full.
void LineRing::CopyOut(char* out) const {
    for (uint32_t i = 0; i < m_size; ++i) out[i] = m_buffer[(m_offset + i) % kCapacity];
    out[m_size] = '\0';
}

// ---- the hub ----

namespace {

struct Listener {
    void* context;
    uint32_t minLevel;
    char* channelFilter;  // owned copy, null for every channel
    ListenerFn callback;
    Listener* next;
};

struct Ring {
    uint32_t number;
    uint32_t minLevel;
    LineRing ring;
};

// All of it guarded by HubLock().
struct Hub {
    Listener* listeners = nullptr;  // newest first
    uint32_t defaultThreshold = 0;
    bool cleanupRegistered = false;
    Ring rings[3] = {{0, kNoise, {}}, {1, kInfo, {}}, {2, kWarning, {}}};
};
// constinit rules out dynamic initialisation, so static constructors elsewhere can already log or
// add listeners.
constinit StaticMutex g_hubMutex;
constinit Hub g_hub;

StaticMutex& HubLock() {
    static StaticMutex* lock = [] {
        g_hubMutex.Init();
        return &g_hubMutex;
    }();
    return *lock;
}

bool FilterMatches(const char* filter, const char* channel) {
    return filter == nullptr || std::strcmp(filter, channel) == 0;
}

// The lowest minimum level of the listeners that may take diagnostic lines (all ones when none), read
// without the lock so that a line nobody takes is not even formatted.
constinit std::atomic<uint32_t> g_lowestTextLevel{UINT32_MAX};

// Under the hub lock, after the listener list changed.
void UpdateLowestTextLevel() {
    uint32_t lowest = UINT32_MAX;
    for (const Listener* node = g_hub.listeners; node; node = node->next) {
        // A listener of analytic events only never takes a diagnostic line.
        if (node->channelFilter != nullptr && std::strcmp(node->channelFilter, "analytic") == 0) continue;
        if (node->minLevel < lowest) lowest = node->minLevel;
    }
    // Relaxed order is enough because the value is only a quick hint; the list itself is read
    // under the lock.
    g_lowestTextLevel.store(lowest, std::memory_order_relaxed);
}

void CleanUp(void*) {
    std::lock_guard<StaticMutex> lock(HubLock());
    while (Listener* node = g_hub.listeners) {
        g_hub.listeners = node->next;
        delete[] node->channelFilter;
        delete node;
    }
    for (Ring& r : g_hub.rings) r.ring.Clear();
    UpdateLowestTextLevel();
}

}  // namespace

bool IsEnabled(int level, const char* /*subsystem*/) {
    std::lock_guard<StaticMutex> lock(HubLock());
    // No channel has a threshold of its own; only the default applies.
    return static_cast<uint32_t>(level) >= g_hub.defaultThreshold;
}

namespace {
// The QuietScopes alive on this thread.
thread_local int t_quiet = 0;
}  // namespace

// A count rather than a flag lets scopes nest: logging resumes on this thread when the outermost
// one ends.
QuietScope::QuietScope() { ++t_quiet; }
QuietScope::~QuietScope() { --t_quiet; }

// Lets a caller skip formatting; the thread's counter and the atomic are tried before IsEnabled
// takes the lock. With no listener registered it is false for the ordinary levels, even though the
// rings would take the line.
bool IsWanted(int level, const char* subsystem) {
    if (t_quiet != 0) return false;
    if (static_cast<uint32_t>(level) < g_lowestTextLevel.load(std::memory_order_relaxed)) return false;
    return IsEnabled(level, subsystem);
}

void Write(int level, const char* subsystem, const char* text) {
    if (t_quiet != 0) return;
    if (!subsystem) subsystem = "global";
    if (!text) text = "(null)";
    // IsEnabled locks the hub itself and the mutex is not recursive, so it has to be asked before
    // the lock below is taken.
    if (!IsEnabled(level, subsystem)) return;
    std::lock_guard<StaticMutex> lock(HubLock());
    for (Ring& r : g_hub.rings) {
        if (static_cast<uint32_t>(level) >= r.minLevel) r.ring.Append(text);
    }
    // The newest listener is called first. A callback that logs, or adds or removes listeners,
    // would take the hub lock twice on this thread; inside a QuietScope its log calls return
    // before they reach the lock.
    for (Listener* node = g_hub.listeners; node; node = node->next) {
        if (FilterMatches(node->channelFilter, subsystem) && node->minLevel <= static_cast<uint32_t>(level)) {
            node->callback(node->context, level, subsystem, text);
        }
    }
}

// Neither the default threshold nor the rings apply to analytic events. Listeners without a filter
// get them along with the diagnostic lines.
void WriteAnalytic(int level, const char* text) {
    if (t_quiet != 0) return;
    if (!text) text = "(null)";
    std::lock_guard<StaticMutex> lock(HubLock());
    for (Listener* node = g_hub.listeners; node; node = node->next) {
        if (FilterMatches(node->channelFilter, "analytic") &&
            node->minLevel <= static_cast<uint32_t>(level)) {
            node->callback(node->context, level, "analytic", text);
        }
    }
}

// Duplicates are not detected: a pair added twice is called twice per line, and one RemoveListener
// takes out both. The context is kept as a bare pointer and must stay valid until removal.
void AddListener(void* context, const char* channelFilter, ListenerFn callback) {
    if (!callback) return;
    auto* node = new Listener{context, kInfo, nullptr, callback, nullptr};
    if (channelFilter) {
        size_t n = std::strlen(channelFilter) + 1;
        node->channelFilter = new char[n];
        std::memcpy(node->channelFilter, channelFilter, n);
    }
    std::lock_guard<StaticMutex> lock(HubLock());
    if (!g_hub.cleanupRegistered) {
        g_hub.cleanupRegistered = true;
        // Locking above has already registered the mutex's destruction, and the exit table runs
        // last in, first out, so CleanUp still finds a working lock.
        AtExit(&CleanUp, nullptr);
    }
    node->next = g_hub.listeners;
    g_hub.listeners = node;
    UpdateLowestTextLevel();
}

// A null callback removes every listener of the context. Callbacks run under the same lock, so
// none is still running for a removed listener when this returns, and its context can be released.
void RemoveListener(void* context, ListenerFn callback) {
    std::lock_guard<StaticMutex> lock(HubLock());
    // link is the pointer that leads to the current node, so the head needs no special case; after
    // a removal it stays put because it already leads to the next node.
    for (Listener** link = &g_hub.listeners; *link;) {
        Listener* node = *link;
        if (node->context == context && (callback == nullptr || node->callback == callback)) {
            *link = node->next;
            delete[] node->channelFilter;
            delete node;
        } else {
            link = &node->next;
        }
    }
    UpdateLowestTextLevel();
}

namespace detail {
// Read-back of the hub's rings for tests; nothing in the system reads them.
void CopyHubRing(int index, char* out) {
    // index must be 0 to 2.
    std::lock_guard<StaticMutex> lock(HubLock());
    g_hub.rings[index].ring.CopyOut(out);
}
}  // namespace detail

}  // namespace vtl::diag
