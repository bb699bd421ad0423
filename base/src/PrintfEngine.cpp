// The formatting engine: parses every conversion first, then fetches the arguments in position order
// with their real widths, then formats each conversion into the remaining room. Integers, characters,
// texts and pointers are formatted here, without the C library, so that the crash handler can format
// its report; floating point goes to the C library. As the C library does, the engine refuses a width or
// a precision, or a whole text, longer than its int result can count; padding and zeros that do not fit
// are counted, never written out one by one, so that no width makes a call slow.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Utf8Internal.h"
#include "base/String.h"

namespace Quillmar::String {

namespace {

constexpr int kMaxConversions = 64;
constexpr int kMaxPositions = 64;
constexpr size_t kMaxSpecLength = 63;
constexpr long long kMaxCount = INT_MAX;  // the most characters the result can count

enum ArgType : uint8_t { ARG_NONE, ARG_INT, ARG_INT64, ARG_DOUBLE, ARG_POINTER };

struct Conversion {
    const char* start;     // the '%'
    const char* flags;     // first character after the '%' or after the '$'
    const char* flagsEnd;  // the size prefix or the conversion character
    const char* end;       // one past the conversion character
    char conversion;
    ArgType type;
    int position;  // 1-based; 0 for "%%"
};

union Argument {
    int i;
    long long i64;
    double d;
    const void* p;
};

bool IsFlagChar(char c) {
    return c == ' ' || c == '#' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

ArgType TypeOf(char c, bool is64) {
    switch (c) {
        case 'c':
        case 'C':
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return is64 ? ARG_INT64 : ARG_INT;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            return is64 ? ARG_NONE : ARG_DOUBLE;
        case 'p':
        case 'P':
        case 's':
        case 'S':
            return is64 ? ARG_NONE : ARG_POINTER;
        case '%':
            return is64 ? ARG_NONE : ARG_INT;  // no argument; the type only marks it as valid
        default:
            return ARG_NONE;
    }
}

// Parses one conversion starting at the '%'. False on any malformed specification.
bool ParseFormatSpec(const char* p, Conversion* out) {
    out->start = p;
    out->flags = p + 1;
    out->position = -1;
    const char* q = p + 1;
    const char* run = nullptr;  // start of the current run of digits
    while (IsFlagChar(*q) || *q == '$') {
        if (*q == '$') {
            if (!run || out->position != -1) return false;
            int value = 0;
            for (const char* d = run; d < q; ++d) {
                value = value * 10 + (*d - '0');
                if (value > kMaxPositions) return false;
            }
            if (value == 0) return false;
            out->position = value;
            out->flags = q + 1;
            run = nullptr;
        } else if (*q >= '0' && *q <= '9') {
            if (!run) run = q;
        } else {
            run = nullptr;
        }
        ++q;
    }
    out->flagsEnd = q;
    bool is64 = false;
    if (q[0] == 'l') {
        if (q[1] != 'l') return false;
        is64 = true, q += 2;
    } else if (q[0] == 'I') {
        if (q[1] != '6' || q[2] != '4') return false;
        is64 = true, q += 3;
    }
    out->conversion = *q;
    out->type = TypeOf(*q, is64);
    if (out->type == ARG_NONE) return false;
    out->end = q + 1;
    if (static_cast<size_t>(out->end - p) > kMaxSpecLength) return false;
    if (*q == '%') out->position = 0;
    return true;
}

// Width, precision and the '-' flag of a specification, for the conversions formatted here. A value
// stops growing once past kMaxCount, where it is refused, so that no run of digits overflows.
struct Layout {
    bool left = false;
    size_t width = 0;
    long long precision = -1;
};

template <class T>
void AddDigit(T* value, char digit) {
    if (*value <= static_cast<T>(kMaxCount)) *value = *value * 10 + static_cast<T>(digit - '0');
}

Layout ParseLayout(const char* flags, const char* end) {
    Layout layout;
    bool inPrecision = false;
    for (const char* c = flags; c < end; ++c) {
        if (*c == '-') {
            layout.left = true;
        } else if (*c == '.') {
            inPrecision = true;
            layout.precision = 0;
        } else if (*c >= '1' && *c <= '9' && !inPrecision) {
            layout.width = 0;
            while (c < end && *c >= '0' && *c <= '9') AddDigit(&layout.width, *c++);
            --c;
        } else if (*c >= '0' && *c <= '9' && inPrecision) {
            AddDigit(&layout.precision, *c);
        }
    }
    return layout;
}

// Output with a fixed last usable position; everything past it is dropped, and counted.
class Output {
public:
    Output(char* dst, char* last) : m_dst(dst), m_last(last) {}
    char* Cursor() { return m_dst; }
    // The length of the whole text so far, written or not.
    uint64_t Total() const { return m_total; }
    void Put(char c) {
        ++m_total;
        if (m_dst < m_last) *m_dst++ = c;
    }
    void Write(const char* data, size_t n) {
        m_total += n;
        n = Kept(n);
        std::memcpy(m_dst, data, n);
        m_dst += n;
    }
    void Fill(char c, size_t n) {
        m_total += n;
        n = Kept(n);
        std::memset(m_dst, c, n);
        m_dst += n;
    }
    void Pad(size_t n) { Fill(' ', n); }

private:
    size_t Kept(size_t n) const {
        const size_t room = static_cast<size_t>(m_last - m_dst);
        return n < room ? n : room;
    }

    char* m_dst;
    char* m_last;
    uint64_t m_total = 0;
};

// %S and %C: UTF-16 written as UTF-8; the precision limits the bytes without splitting a character.
void FormatWide(Output& out, const Conversion& conv, const Argument& arg) {
    Layout layout = ParseLayout(conv.flags, conv.flagsEnd);
    uint16_t single[2] = {0, 0};
    const uint16_t* text;
    ptrdiff_t count = -1;
    if (conv.conversion == 'C') {
        single[0] = static_cast<uint16_t>(conv.type == ARG_INT64 ? arg.i64 : arg.i);
        text = single;
        count = 1;
    } else {
        text = static_cast<const uint16_t*>(arg.p);
        if (!text) {
            static const uint16_t kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
            text = kNull;
        }
    }
    char bytes[4];
    auto forEach = [&](auto&& emit) {
        size_t total = 0;
        for (ptrdiff_t i = 0; count < 0 ? text[i] != 0 : i < count;) {
            int used;
            uint32_t cp = detail::DecodeUtf16(text + i, count < 0 ? -1 : count - i, &used);
            if (used == 0) cp = text[i], used = 1;  // a lone high surrogate as the single unit
            int n = detail::EncodeUtf8(cp, bytes);
            if (layout.precision >= 0 && total + n > static_cast<unsigned long long>(layout.precision)) break;
            emit(bytes, n);
            total += n;
            i += used;
        }
        return total;
    };
    size_t length = forEach([](const char*, int) {});
    size_t pad = layout.width > length ? layout.width - length : 0;
    if (!layout.left) out.Pad(pad);
    forEach([&out](const char* b, int n) {
        for (int k = 0; k < n; ++k) out.Put(b[k]);
    });
    if (layout.left) out.Pad(pad);
}

// The flags, width and precision of a specification, for the conversions formatted here.
struct Spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    size_t width = 0;
    long long precision = -1;
};

Spec ParseSpec(const char* flags, const char* end) {
    Spec spec;
    const char* c = flags;
    for (; c < end && (*c == '-' || *c == '0' || *c == '+' || *c == ' ' || *c == '#'); ++c) {
        spec.left |= *c == '-';
        spec.zero |= *c == '0';
        spec.plus |= *c == '+';
        spec.space |= *c == ' ';
        spec.alternate |= *c == '#';
    }
    const Layout layout = ParseLayout(c, end);
    spec.width = layout.width;
    spec.precision = layout.precision;
    return spec;
}

// prefix (a sign, "0x"), then zeros, then body, padded to the width.
void Emit(Output& out, const Spec& spec, const char* prefix, size_t zeros, const char* body,
          size_t bodyLength, bool zeroPad) {
    const size_t prefixLength = std::strlen(prefix);
    const size_t length = prefixLength + zeros + bodyLength;
    size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left && !zeroPad) out.Pad(pad);
    out.Write(prefix, prefixLength);
    if (!spec.left && zeroPad) zeros += pad, pad = 0;
    out.Fill('0', zeros);
    out.Write(body, bodyLength);
    if (spec.left) out.Pad(pad);
}

// What a signed number shows before its digits: "-", "+", " " or nothing.
const char* Sign(const Spec& spec, bool negative) {
    return negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
}

// sign goes before a "0x" and the digits.
void FormatInteger(Output& out, const Spec& spec, char conversion, unsigned long long magnitude,
                   const char* sign) {
    const unsigned base = conversion == 'o' ? 8 : conversion == 'x' || conversion == 'X' ? 16 : 10;
    const char* digits = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[32];
    size_t n = sizeof text;
    for (unsigned long long v = magnitude; v; v /= base) text[--n] = digits[v % base];
    size_t length = sizeof text - n;
    size_t zeros =
        spec.precision > static_cast<long long>(length) ? static_cast<size_t>(spec.precision) - length : 0;
    if (magnitude == 0 && spec.precision != 0) zeros = zeros ? zeros : 1;
    if (conversion == 'o' && spec.alternate && zeros == 0 && (length == 0 || text[n] != '0')) zeros = 1;
    char prefix[4] = {};
    size_t p = 0;
    if (*sign) prefix[p++] = *sign;
    if (spec.alternate && magnitude != 0 && base == 16) prefix[p++] = '0', prefix[p++] = conversion;
    Emit(out, spec, prefix, zeros, text + n, length, spec.zero && spec.precision < 0);
}

// Integers, characters, texts and pointers; false for the conversions the C library formats.
bool FormatPlain(Output& out, const Conversion& conv, const Argument& arg) {
    const Spec spec = ParseSpec(conv.flags, conv.flagsEnd);
    const bool wide = conv.type == ARG_INT64;
    switch (conv.conversion) {
        case 'd':
        case 'i': {
            const long long value = wide ? arg.i64 : arg.i;
            const unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                                           : static_cast<unsigned long long>(value);
            FormatInteger(out, spec, 'd', magnitude, Sign(spec, value < 0));
            return true;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            FormatInteger(out, spec, conv.conversion,
                          wide ? static_cast<unsigned long long>(arg.i64) : static_cast<unsigned>(arg.i), "");
            return true;
        case 'c': {
            const char c = static_cast<char>(wide ? arg.i64 : arg.i);
            Emit(out, spec, "", 0, &c, 1, false);
            return true;
        }
        case 's': {
            const char* text = static_cast<const char*>(arg.p);
            // The C library writes a missing text as "(null)" when the precision leaves room for it.
            if (!text) text = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
            size_t length = 0;
            while (text[length] && (spec.precision < 0 || length < static_cast<size_t>(spec.precision)))
                ++length;
            Emit(out, spec, "", 0, text, length, false);
            return true;
        }
        case 'p':
        case 'P': {
            const bool upper = conv.conversion == 'P';
            if (!arg.p) {
                Emit(out, spec, "", 0, upper ? "(NIL)" : "(nil)", 5, false);
                return true;
            }
            Spec hex = spec;
            hex.alternate = true;
            // As a signed conversion does, a pointer takes the '+' or ' ' flag's sign.
            FormatInteger(out, hex, upper ? 'X' : 'x', reinterpret_cast<uintptr_t>(arg.p), Sign(spec, false));
            return true;
        }
        default:
            return false;
    }
}

void FormatFloat(Output& out, const Conversion& conv, const Argument& arg);

void FormatConversion(Output& out, const Conversion& conv, const Argument& arg) {
    if (conv.conversion == '%') {
        out.Put('%');
        return;
    }
    if (conv.conversion == 'S' || conv.conversion == 'C') {
        FormatWide(out, conv, arg);
        return;
    }
    if (!FormatPlain(out, conv, arg)) FormatFloat(out, conv, arg);
}

// A precision past which a double's digits are all zeros: its decimal expansion ends within 1074 places
// after the point, and within fewer significant digits.
constexpr long long kExactDigits = 1100;

// Floating point, through the C library. Kept a function of its own, so that the crash handler's call
// audit can tell the conversions it never uses apart. The C library writes the number without its width
// and with at most kExactDigits of precision; the zeros of a greater precision and the padding are added
// here.
__attribute__((noinline)) void FormatFloat(Output& out, const Conversion& conv, const Argument& arg) {
    const Spec spec = ParseSpec(conv.flags, conv.flagsEnd);
    const char conversion = conv.conversion;
    const bool finite = std::isfinite(arg.d);
    long long precision = spec.precision;
    size_t zeros = 0;
    if (finite && precision > kExactDigits) {
        // %g drops trailing zeros unless '#' keeps them.
        if ((conversion != 'g' && conversion != 'G') || spec.alternate)
            zeros = static_cast<size_t>(precision - kExactDigits);
        precision = kExactDigits;
    }
    char format[8];
    size_t n = 0;
    format[n++] = '%';
    if (spec.plus) format[n++] = '+';
    if (spec.space) format[n++] = ' ';
    if (spec.alternate) format[n++] = '#';
    if (precision >= 0) format[n++] = '.', format[n++] = '*';
    format[n++] = conversion;
    format[n] = '\0';
    // A sign, 309 digits before the point, the point, the digits after it, or an exponent.
    char body[kExactDigits + 320];
    const int length = precision >= 0
                           ? std::snprintf(body, sizeof body, format, static_cast<int>(precision), arg.d)
                           : std::snprintf(body, sizeof body, format, arg.d);
    if (length < 0 || static_cast<size_t>(length) >= sizeof body) return;
    const size_t size = static_cast<size_t>(length);
    // The zeros go before the exponent, or at the end.
    size_t split = 0;
    while (split < size && body[split] != 'e' && body[split] != 'E') ++split;
    const size_t whole = size + zeros;
    const size_t pad = spec.width > whole ? spec.width - whole : 0;
    // Zero padding follows the sign; infinity and NaN are padded with blanks.
    const size_t sign =
        spec.zero && !spec.left && finite && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    if (!spec.left && !(spec.zero && finite)) out.Pad(pad);
    out.Write(body, sign);
    if (!spec.left && spec.zero && finite) out.Fill('0', pad);
    out.Write(body + sign, split - sign);
    out.Fill('0', zeros);
    out.Write(body + split, size - split);
    if (spec.left) out.Pad(pad);
}

}  // namespace

int PrintfEngine(char* dst, size_t dstSize, const char* fmt, va_list args) {
    if (!dst || dstSize == 0) return 0;
    if (!fmt) {
        *dst = '\0';
        return 0;
    }
    if (dstSize > static_cast<size_t>(INT_MAX)) dstSize = INT_MAX;

    // A width or precision the result cannot count is refused at once, as the C library refuses it.
    const auto tooLong = [dst] { return *dst = '\0', -1; };
    Conversion conversions[kMaxConversions];
    ArgType types[kMaxPositions + 1] = {};
    int count = 0, previous = 0, highest = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        if (count == kMaxConversions) return *dst = '\0', 0;
        Conversion& conv = conversions[count];
        if (!ParseFormatSpec(p, &conv)) return *dst = '\0', 0;
        const Spec spec = ParseSpec(conv.flags, conv.flagsEnd);
        if (spec.width > static_cast<size_t>(kMaxCount) || spec.precision > kMaxCount) return tooLong();
        ++count;
        p = conv.end - 1;
        if (conv.position == 0) continue;  // "%%" takes no argument
        if (conv.position < 0) conv.position = previous + 1;
        if (conv.position > kMaxPositions) return *dst = '\0', 0;
        previous = conv.position;
        if (types[conv.position] != ARG_NONE && types[conv.position] != conv.type) return *dst = '\0', 0;
        types[conv.position] = conv.type;
        if (conv.position > highest) highest = conv.position;
    }

    Argument arguments[kMaxPositions + 1];
    for (int pos = 1; pos <= highest; ++pos) {
        switch (types[pos]) {
            case ARG_INT:
                arguments[pos].i = va_arg(args, int);
                break;
            case ARG_INT64:
                arguments[pos].i64 = va_arg(args, long long);
                break;
            case ARG_DOUBLE:
                arguments[pos].d = va_arg(args, double);
                break;
            case ARG_POINTER:
                arguments[pos].p = va_arg(args, const void*);
                break;
            default:
                return *dst = '\0', 0;  // a gap: the width of that argument is unknown
        }
    }

    // Formatted through to the end, past a full buffer too, to learn the whole text's length.
    Output out(dst, dst + dstSize - 1);
    const char* p = fmt;
    for (int i = 0; i < count && out.Total() <= static_cast<uint64_t>(kMaxCount); ++i) {
        const Conversion& conv = conversions[i];
        out.Write(p, static_cast<size_t>(conv.start - p));
        static const Argument kNone{};
        FormatConversion(out, conv, conv.position > 0 ? arguments[conv.position] : kNone);
        p = conv.end;
    }
    out.Write(p, std::strlen(p));
    if (out.Total() > static_cast<uint64_t>(kMaxCount)) return tooLong();
    *out.Cursor() = '\0';
    return static_cast<int>(out.Cursor() - dst);
}

int VPrintf(char* dst, size_t dstSize, const char* fmt, va_list args) {
    if (!dst || dstSize == 0) return 0;
    if (!fmt) {
        *dst = '\0';
        return 0;
    }
    int n = PrintfEngine(dst, dstSize, fmt, args);
    dst[dstSize - 1] = '\0';
    return n;
}

int Printf(char* dst, size_t dstSize, const char* fmt, ...) {
    if (!dst || dstSize == 0) return 0;
    va_list args;
    va_start(args, fmt);
    int n = VPrintf(dst, dstSize, fmt, args);
    va_end(args);
    return n;
}

}  // namespace Quillmar::String
