// The process-wide diagnostics hub of the vtl libraries: every diagnostic line and analytic event goes
// through it to the registered listeners (and, for diagnostic lines, into three in-memory history rings),
// plus the allocation-free printf-like formatter with which call sites build their lines.
//
// The hub's listeners, thresholds and rings are guarded by one hub lock (a StaticMutex made on first use);
// formatters and messages are stack objects of one thread.
//
// Call sites:
//   VTL_LOG(vtl::diag::kError, "Network", "connect failed: %s [%d]", text, code);
//   VTL_ANALYTIC(vtl::diag::kInfo, "vtl_downloader", "|summary=performance%s%s")
//       .PutStringField({"hostip", ip}).PutUInt32Field({"num4xx", n});
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vtl {

class URL;

namespace diag {

// Levels are plain ints; values outside 0..5 get no level word.
enum Level : int { kNoise = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kFatal = 5 };

// Called on the writing thread with the hub lock held: it must return quickly and must not write to the
// hub or add or remove listeners.
using ListenerFn = void (*)(void* context, int level, const char* channel, const char* text);

// Delivers a finished diagnostic line: rings by level, then every listener whose filter is null or equal to
// subsystem (null means "global") and whose minimum level (info) the line meets.
void Write(int level, const char* subsystem, const char* text);
// Delivers a finished analytic line on the channel "analytic" to the listeners; no threshold, no ring.
void WriteAnalytic(int level, const char* text);
// The channel threshold test (every level is enabled unless a threshold says otherwise).
bool IsEnabled(int level, const char* subsystem);
// Whether a diagnostic line would reach a listener: enabled, and at least one listener that takes
// diagnostic lines has a minimum level the line meets. Lines nobody takes are not worth formatting (the
// rings keep the lines that are written).
bool IsWanted(int level, const char* subsystem);
// While one lives, the lines of its thread are dropped, diagnostic and analytic alike (scopes nest): for
// work tried quietly whose failure is then reported by the same work done again.
class QuietScope {
public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
};

// Registers a listener with minimum level info; channelFilter is copied (null: every channel). The same
// context may be registered several times: each registration is a node of its own.
void AddListener(void* context, const char* channelFilter, ListenerFn callback);
// Removes every listener of context, only those with callback when it is not null.
void RemoveListener(void* context, ListenerFn callback);

// A 4096-byte history of whole lines, oldest dropped first. Owned by the hub, guarded by the hub lock;
// a free-standing ring is a plain single-thread value.
class LineRing {
public:
    static constexpr uint32_t kCapacity = 4096;
    // Stores text cut to 4095 characters and trimmed, its white space turned into blanks, followed by '\n';
    // white space only is not stored.
    void Append(const char* text);
    void Clear();
    uint32_t Size() const { return m_size; }
    // The stored lines in order, each ending in '\n'; out receives Size() characters and a NUL.
    void CopyOut(char* out) const;

private:
    char m_buffer[kCapacity] = {};
    uint32_t m_offset = 0;  // index of the oldest stored character
    uint32_t m_size = 0;    // stored characters
};

// printf-like writer over a caller's buffer. Conversions are %s, %d, %x and %f (flags and widths are
// accepted and ignored), "%%" is '%'. Each typed argument copies the literal text up to the next conversion
// and appends its value; an argument beyond the last conversion is appended after "; ". Text that does not
// fit is dropped silently. Finish copies the rest of the format literally and terminates the text.
class Formatter {
public:
    Formatter(char* buffer, uint32_t capacity, const char* format, Formatter* parent = nullptr)
        : m_parent(parent), m_format(format), m_buffer(buffer), m_capacity(capacity) {}
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    void Append(const char* text, size_t maxCount);
    void NextSpec();
    void Finish();

    void FormatString(const char* text);
    // %x gives hex ("-" and the magnitude's hex for negative values), %s with a special name gives the
    // name, anything else decimal.
    void FormatInt64(int64_t value, const char* specialName);
    void FormatUInt64(uint64_t value, const char* specialName);

    // Typed arguments; a %s conversion shows the named extremes of the value's type.
    Formatter& PutString(const char* text);
    Formatter& PutInt(int value);              // "INT_MIN", "INT_MAX"
    Formatter& PutUInt32(uint32_t value);      // "0", "UINT_MAX"
    Formatter& PutULong(unsigned long value);  // "0", "ULONG_MAX" (thread ids)
    Formatter& PutInt64(int64_t value);
    Formatter& PutUInt64(uint64_t value);  // "0", "ULONGLONG_MAX"
    Formatter& PutBool(bool value);        // "true", "false"
    Formatter& PutDouble(double value);    // "%lg"
    Formatter& PutURL(const URL& url);     // the URL's full text
    // A duration in nanoseconds as FormatDuration writes it ("1.500s", "1m30.000s").
    Formatter& PutDuration(const int64_t& duration);

    // One analytic field "|key=value" in the next conversion (the event's format gives one %s per field).
    struct StringField {
        const char* key;
        const char* value;
    };
    struct UInt32Field {
        const char* key;
        uint32_t value;
    };
    struct UInt64Field {
        const char* key;
        uint64_t value;
    };
    Formatter& PutStringField(StringField field);
    Formatter& PutUInt32Field(UInt32Field field);  // 4294967295 as "UINT_MAX"
    Formatter& PutUInt64Field(UInt64Field field);  // all ones as "ULONGLONG_MAX"

    // Overload set for Args: picks the typed argument by the C++ type.
    Formatter& Put(const char* v) { return PutString(v); }
    Formatter& Put(bool v) { return PutBool(v); }
    Formatter& Put(double v) { return PutDouble(v); }
    Formatter& Put(const URL& v) { return PutURL(v); }
    Formatter& Put(StringField v) { return PutStringField(v); }
    Formatter& Put(UInt32Field v) { return PutUInt32Field(v); }
    Formatter& Put(UInt64Field v) { return PutUInt64Field(v); }
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Formatter& Put(T v) {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) <= sizeof(int))
                return PutInt(static_cast<int>(v));
            else
                return PutInt64(static_cast<int64_t>(v));
        } else if constexpr (sizeof(T) <= sizeof(uint32_t)) {
            return PutUInt32(static_cast<uint32_t>(v));
        } else {
            // uint64_t is unsigned long here: sizes and offsets show "ULONGLONG_MAX" (thread ids call
            // PutULong).
            return PutUInt64(static_cast<uint64_t>(v));
        }
    }
    template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    Formatter& Put(T v) {
        return Put(static_cast<std::underlying_type_t<T>>(v));
    }
    // Any other argument type with a FormatValue(Formatter&, const T&) found by lookup (addresses, hosts).
    template <class T, std::enable_if_t<!std::is_arithmetic_v<T> && !std::is_enum_v<T> &&
                                            !std::is_convertible_v<const T&, const char*>,
                                        int> = 0>
    Formatter& Put(const T& v) {
        FormatValue(*this, v);
        return *this;
    }

    template <class... A>
    Formatter& Args(const A&... args) {
        (Put(args), ...);
        return *this;
    }

    const char* Text() const { return m_buffer; }
    uint32_t Length() const { return m_length; }

protected:
    friend class FieldFormatter;
    Formatter& PutNumberField(const char* key, uint64_t value, const char* specialName);

    Formatter* m_parent;
    const char* m_format;  // null once the format is exhausted
    char* m_buffer;
    uint32_t m_capacity;
    uint32_t m_length = 0;
    char m_conversion = 0;  // the letter the last NextSpec stopped at, 0 when exhausted
};

// One field of an analytic event: the fixed format "|%s=%s" written into the free tail of its parent;
// building it advances the parent to its next conversion, Finish adds the field's length to the parent.
class FieldFormatter : public Formatter {
public:
    explicit FieldFormatter(Formatter& parent);
};

// One diagnostic line on the caller's stack: the head is written at construction, the arguments follow in
// format order, and the destructor finishes the line and hands it to Write. Cut at 511 characters.
class LogMessage : public Formatter {
public:
    static constexpr uint32_t kCapacity = 512;
    LogMessage(int level, const char* subsystem, const char* file, unsigned line, const char* format);
    ~LogMessage();

    // "[%Y%m%dT%H:%M:%S] {%x}" local time and thread id, the level word, from warning up
    // " (%s, line %d)", then ": ".
    void AppendTextHeader(const char* file, unsigned line);
    // "level=<word>", "|subsystem=<subsystem>" when not null, from warning up "|source=%s|line=%d".
    void AppendAnalyticHeader(const char* subsystem, const char* file, unsigned line);

protected:
    // Analytic events: a bigger buffer of the derived object, written on the channel "analytic".
    LogMessage(int level, const char* subsystem, char* buffer, uint32_t capacity, const char* format);

    int m_level;
    const char* m_subsystem;
    bool m_analytic = false;
    char m_inline[kCapacity];
};

// One analytic event on the caller's stack (cut at 4095 characters), delivered by WriteAnalytic.
class AnalyticMessage : public LogMessage {
public:
    static constexpr uint32_t kCapacity = 4096;
    AnalyticMessage(int level, const char* subsystem, const char* file, unsigned line, const char* format);

private:
    char m_event[kCapacity];
};

}  // namespace diag

// The text of a duration in nanoseconds (read as unsigned 64 bits) into a buffer of at least 128 bytes,
// NUL-terminated: the largest non-zero unit and the one or two below it, truncated.
//   0 => "0"   999 => "999ns"   1500000000 => "1.500s"   90 s => "1m30.000s"   3723 s => "1h2m3s"
//   26 h 5 min => "1d2h5m"
void FormatDuration(const int64_t* duration, char* buffer);

// "FETCH_REQ_NONE", "FETCH_REQ_GET", "FETCH_REQ_SIZE" for 0, 1, 2; null for any other value.
const char* FetchRequestTypeToString(uint32_t type);

namespace diag::detail {
// Copies history ring 0, 1 or 2 of the hub into out (LineRing::kCapacity + 1 bytes); for tests.
void CopyHubRing(int index, char* out);
}  // namespace diag::detail

namespace detail {
// Writes the decimal digits of value so that the last one is just before end and returns the first; no
// NUL. The caller provides room for 20 characters before end.
char* UInt64ToDecimal(uint64_t value, char* end);
}  // namespace detail

}  // namespace vtl

#define VTL_DIAG(level, subsystem, format, ...) \
    ::vtl::diag::LogMessage((level), (subsystem), __FILE__, __LINE__, (format)).Args(__VA_ARGS__)
// A diagnostics line as a statement: its arguments are only formatted when a listener takes the line, so
// a line nobody takes costs one atomic load. The libraries' channel shorthands (HTTP_*, DL_*) are built on
// it.
#define VTL_LOG(level, subsystem, ...)                                                                \
    do {                                                                                              \
        if (::vtl::diag::IsWanted((level), (subsystem))) VTL_DIAG((level), (subsystem), __VA_ARGS__); \
    } while (0)
#define VTL_ANALYTIC(level, subsystem, format) \
    ::vtl::diag::AnalyticMessage((level), (subsystem), __FILE__, __LINE__, (format))
