/*
 * Splits URL text into scheme, userinfo, host, port, path, query and fragment, and writes those
 * parts back as text. Parse, AppendPath, Merge and the constructors here describe the parts as
 * Piece entries and hand them to Assign, which packs them as NUL-terminated strings into one
 * buffer, inline or on the heap, and aims the part pointers into it. A null part is absent, which
 * differs from an empty one. Parsed parts are stored decoded and without their delimiters; Format
 * puts delimiters and escapes back. Copying and moving must keep the pointers in step with the
 * buffer.
 */
#include "vtl/url.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "vtl/assertion.h"
#include "vtl/util.h"

namespace vtl {

namespace {

// Doubles as the index into each Piece array and as the part argument of the character rules, so
// the order must match the initializer lists that fill those arrays. The port is a number and
// travels separately.
enum PartIndex { P_SCHEME, P_USERINFO, P_HOST, P_PATH, P_QUERY, P_FRAGMENT, P_COUNT };

bool IsAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminator of its string, so without the zero test a NUL would count as a
// delimiter.
bool IsSubDelim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool IsSchemeChar(unsigned char c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; }
// Needs NUL-terminated text or three readable characters. The tests run left to right, so a string
// ending just after '%' stops at its terminator.
bool IsEscape(const char* p) {
    return p[0] == '%' && IsHexDigit(static_cast<unsigned char>(p[1])) &&
           IsHexDigit(static_cast<unsigned char>(p[2]));
}
const char kHexDigits[] = "0123456789abcdef";

// Characters Format writes as they are. They are the characters Parse accepts unescaped (blank aside), so a
// formatted URL parses back into the same parts. A host written in brackets also keeps ':'.
bool KeptRaw(int part, unsigned char c, bool bracketed) {
    switch (part) {
        case P_SCHEME:
            return IsSchemeChar(c);
        case P_USERINFO:
            return IsUnreserved(c) || IsSubDelim(c) || c == ':';
        case P_HOST:
            return IsUnreserved(c) || IsSubDelim(c) || (bracketed && c == ':');
        case P_PATH:
            return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
        default:
            // Query and fragment share this case. '/' and '?' are not in it, so Format writes them
            // there as %2f and %3f.
            return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@';
    }
}

// Characters Parse accepts unescaped in a part (a percent-escape is accepted everywhere but in the scheme).
bool AcceptedRaw(int part, unsigned char c) {
    switch (part) {
        case P_USERINFO:
            return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == ' ';
        case P_HOST:
            return IsUnreserved(c) || IsSubDelim(c);
        case P_PATH:
            return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == ' ';
        default:
            return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == ' ';
    }
}

// An escape must lie wholly inside [begin, end): with "%4" at the end of a part, the hex digit
// could otherwise come from the next part. An empty range is valid.
bool ValidPart(int part, const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p) {
        if (*p == '%') {
            if (end - p < 3 || !IsEscape(p)) return false;
            p += 2;
        } else if (!AcceptedRaw(part, static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

// An escape stays escaped when its character is '%' or one that Format would write unescaped with a meaning
// of its own in this part; decoding it would change what the formatted text says.
bool StaysEscaped(int part, unsigned char c) {
    // In a query "%26" stays as it is, because a bare '&' would split the parameter, while "%41"
    // becomes 'A'. "%2f" in a query becomes '/', which Format escapes again. Passing true for
    // bracketed keeps an escaped ':' in a host escaped as well.
    return c == '%' || (!IsUnreserved(c) && KeptRaw(part, c, true));
}

// Decodes [begin, end) into out (null: measure only) and returns the length. A '%' that starts no escape is
// stored as "%25".
size_t Decode(int part, const char* begin, const char* end, char* out) {
    // The output can be longer than the input, since a stray '%' grows to three characters, so
    // Assign measures first and then decodes with the same rules. Parse checks the other decoded
    // parts with ValidPart, so a stray '%' gets here only from a bracketed host: "fe80::1%eth0" is
    // stored as "fe80::1%25eth0".
    size_t n = 0;
    auto put = [&](char c) {
        if (out) out[n] = c;
        ++n;
    };
    for (const char* p = begin; p < end; ++p) {
        if (*p != '%') {
            put(*p);
        } else if (end - p >= 3 && IsEscape(p)) {
            auto c = static_cast<unsigned char>(HexDigitValue(p[1]) * 16 + HexDigitValue(p[2]));
            if (StaysEscaped(part, c)) {
                put('%');
                put(kHexDigits[c >> 4]);
                put(kHexDigits[c & 15]);
            } else {
                put(static_cast<char>(c));
            }
            p += 2;
        } else {
            put('%');
            put('2');
            put('5');
        }
    }
    return n;
}

// Reads 1 to 65535 in decimal from p; returns the digits consumed, 0 when there is no valid number.
size_t ReadPort(const char* p, uint32_t* port) {
    size_t n = 0;
    uint32_t value = 0;
    while (p[n] >= '0' && p[n] <= '9') {
        value = value * 10 + static_cast<uint32_t>(p[n] - '0');
        // Checked at each digit, so value stays below 655,360 and cannot overflow however many
        // digits follow. On failure *port is left untouched.
        if (value > 65535) return 0;
        ++n;
    }
    if (n == 0 || value == 0) return 0;
    *port = value;
    return n;
}

bool IsPortNumber(const char* begin, const char* end) {
    uint32_t port = 0;
    // The number must fill the whole range: "80" passes, while "80a" consumes two of three
    // characters and fails.
    return end > begin && ReadPort(begin, &port) == static_cast<size_t>(end - begin);
}

// Counts each character but stores only those that fit, so one pass yields the full length even
// when the buffer is short or null.
struct Writer {
    char* buffer;
    size_t size;
    size_t length = 0;
    void Put(char c) {
        if (length < size) buffer[length] = c;
        ++length;
    }
    void Put(const char* s) {
        while (*s) Put(*s++);
    }
    void PutEncoded(int part, const char* s, bool bracketed) {
        for (; *s; ++s) {
            auto c = static_cast<unsigned char>(*s);
            // Escapes already in the stored text are copied unchanged, so "%26" does not turn into
            // "%2526". A '%' that starts no escape falls through and becomes "%25".
            if (c == '%' && IsEscape(s)) {
                Put(s[0]);
                Put(s[1]);
                Put(s[2]);
                s += 2;
            } else if (KeptRaw(part, c, bracketed)) {
                Put(*s);
            } else {
                Put('%');
                Put(kHexDigits[c >> 4]);
                Put(kHexDigits[c & 15]);
            }
        }
    }
};

// Scratch text for joined paths and queries: on the stack up to the inline size, else on the heap.
class Scratch {
public:
    // The returned memory belongs to this object, so a Scratch has to live until Assign has copied
    // the text out of it. No room for a terminator is needed, because a Piece carries its length.
    char* Reserve(size_t size) {
        if (size <= sizeof(m_local)) return m_local;
        m_heap.reset(new char[size]);
        return m_heap.get();
    }

private:
    char m_local[URL::kInlineSize];
    std::unique_ptr<char[]> m_heap;
};

// Absent equals only absent: a URL ending in a bare '?' has an empty query and differs from one
// with no query.
bool SamePart(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

// One part to pack: data null when absent; decoded from its escapes when decode is set.
struct URL::Piece {
    const char* data = nullptr;
    size_t length = 0;
    bool decode = false;

    static Piece Of(const char* s) { return s ? Piece{s, std::strlen(s), false} : Piece{}; }
};

// Parts are taken as given, neither checked nor decoded. A null argument leaves its part absent,
// and a port of 0 means none.
URL::URL(const char* scheme, const char* userinfo, const char* host, uint32_t port, const char* path,
         const char* query, const char* fragment) {
    Piece pieces[P_COUNT] = {Piece::Of(scheme), Piece::Of(userinfo), Piece::Of(host),
                             Piece::Of(path),   Piece::Of(query),    Piece::Of(fragment)};
    Assign(pieces, port);
}

URL::URL(const URL& other, uint32_t mask) {
    if (!other.IsValid()) return;
    // Parts outside the mask become absent rather than empty, so Format leaves out their
    // delimiters too.
    auto pick = [mask](uint32_t bit, const char* part) { return Piece::Of(mask & bit ? part : nullptr); };
    Piece pieces[P_COUNT] = {pick(SCHEME, other.m_scheme), pick(USERINFO, other.m_userinfo),
                             pick(HOST, other.m_host),     pick(PATH, other.m_path),
                             pick(QUERY, other.m_query),   pick(FRAGMENT, other.m_fragment)};
    Assign(pieces, mask & PORT ? other.m_port : 0);
}

// Drops the pointers but releases no heap memory. Parse relies on this when its text lies in this
// URL's own buffer: the text stays readable until Assign has copied it.
void URL::Reset() noexcept {
    m_buffer = nullptr;
    m_scheme = m_userinfo = m_host = m_path = m_query = m_fragment = nullptr;
    m_port = 0;
}

// Packs the pieces (which may point into this URL's own buffer) into a fresh area, then installs it.
void URL::Assign(const Piece* pieces, uint32_t port) {
    size_t total = 0;
    for (int i = 0; i < P_COUNT; ++i) {
        const Piece& piece = pieces[i];
        if (!piece.data) continue;
        // The extra 1 is the terminator. Scheme "web" and host "h" need 4 + 2 = 6 bytes, with the
        // host at offset 4.
        total +=
            (piece.decode ? Decode(i, piece.data, piece.data + piece.length, nullptr) : piece.length) + 1;
    }
    char stackArea[kInlineSize];
    std::unique_ptr<char[]> heapArea;
    char* area = stackArea;
    if (total > kInlineSize) {
        heapArea.reset(new char[total]);
        area = heapArea.get();
    }
    // Offsets rather than pointers, since the text may still move from the stack area to m_inline.
    // -1 marks an absent part, because 0 is a real offset.
    ptrdiff_t offsets[P_COUNT];
    size_t used = 0;
    for (int i = 0; i < P_COUNT; ++i) {
        const Piece& piece = pieces[i];
        offsets[i] = -1;
        if (!piece.data) continue;
        offsets[i] = static_cast<ptrdiff_t>(used);
        if (piece.decode) {
            used += Decode(i, piece.data, piece.data + piece.length, area + used);
        } else {
            std::memcpy(area + used, piece.data, piece.length);
            used += piece.length;
        }
        area[used++] = '\0';
    }

    // Only now is the old buffer overwritten or freed; doing it earlier would destroy pieces that
    // point into it.
    if (total <= kInlineSize) {
        std::memcpy(m_inline, stackArea, used);
        m_buffer = m_inline;
    } else {
        m_heap = std::move(heapArea);
        m_heapSize = static_cast<uint32_t>(total);
        m_buffer = m_heap.get();
    }
    auto at = [this](ptrdiff_t offset) { return offset < 0 ? nullptr : m_buffer + offset; };
    m_scheme = at(offsets[P_SCHEME]);
    m_userinfo = at(offsets[P_USERINFO]);
    m_host = at(offsets[P_HOST]);
    m_path = at(offsets[P_PATH]);
    m_query = at(offsets[P_QUERY]);
    m_fragment = at(offsets[P_FRAGMENT]);
    m_port = port;
}

// CopyFrom works out offsets from other.m_buffer and copies the storage behind it, which holds
// only if that pointer leads to other's own inline or heap area.
bool URL::HasOwnBuffer(const URL& other) const noexcept {
    return VTL_CHECK(!other.m_buffer || other.m_buffer == other.m_inline ||
                     other.m_buffer == other.m_heap.get());
}

// The two URLs must be different objects: with heap text, installing the new block frees the old
// one before the copy reads from it.
void URL::CopyFrom(const URL& other) {
    if (!HasOwnBuffer(other) || !other.m_buffer) {
        Reset();
        return;
    }
    if (other.m_buffer == other.m_inline) {
        // The used length of inline text is not stored, so the whole area is copied.
        std::memcpy(m_inline, other.m_inline, kInlineSize);
        m_heap.reset();
        m_heapSize = 0;
        m_buffer = m_inline;
    } else {
        m_heap.reset(new char[other.m_heapSize]);
        m_heapSize = other.m_heapSize;
        std::memcpy(m_heap.get(), other.m_heap.get(), m_heapSize);
        m_buffer = m_heap.get();
    }
    // Each pointer keeps its distance from the start of the buffer: a host 4 bytes into the source
    // lands 4 bytes into the copy.
    auto rebase = [&](const char* p) { return p ? m_buffer + (p - other.m_buffer) : nullptr; };
    m_scheme = rebase(other.m_scheme);
    m_userinfo = rebase(other.m_userinfo);
    m_host = rebase(other.m_host);
    m_path = rebase(other.m_path);
    m_query = rebase(other.m_query);
    m_fragment = rebase(other.m_fragment);
    m_port = other.m_port;
}

void URL::MoveFrom(URL& other) noexcept {
    if (other.m_buffer != other.m_heap.get() || !other.m_buffer) {
        // Inline text cannot move with its pointers; copying it never allocates.
        if (HasOwnBuffer(other) && other.m_buffer) {
            CopyFrom(other);
        } else {
            Reset();
        }
        other.Reset();
        return;
    }
    // The heap block keeps its address when its ownership moves, so the part pointers can be taken
    // over without rebasing.
    m_heap = std::move(other.m_heap);
    m_heapSize = std::exchange(other.m_heapSize, 0);
    m_buffer = m_heap.get();
    m_scheme = other.m_scheme;
    m_userinfo = other.m_userinfo;
    m_host = other.m_host;
    m_path = other.m_path;
    m_query = other.m_query;
    m_fragment = other.m_fragment;
    m_port = other.m_port;
    other.Reset();
}

void URL::Parse(const char* text) {
    // Assign runs only at the very end, so any earlier return leaves the URL reset and no
    // half-parsed parts show.
    Reset();
    if (!text) return;
    const char* p = text;
    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
    // A NUL byte cannot live in a part, and silently cutting a part there would change the URL.
    if (std::strstr(p, "%00")) return;

    Piece pieces[P_COUNT];
    uint32_t port = 0;

    const char* q = p;
    while (IsSchemeChar(static_cast<unsigned char>(*q))) ++q;
    if (q > p && *q == ':') {
        pieces[P_SCHEME] = {p, static_cast<size_t>(q - p), false};
        p = q + 1;
    }
    const char* afterScheme = p;
    const char* cur = p;

    bool slashes = p[0] == '/' && p[1] == '/';
    // Text that starts with a single '/' has no authority and goes straight to the path.
    if (slashes || (p[0] != '/' && p[0] != '\0')) {
        cur = slashes ? p + 2 : p;
        Piece userinfo;
        const char* at = std::strchr(cur, '@');
        if (at && ValidPart(P_USERINFO, cur, at)) {
            userinfo = {cur, static_cast<size_t>(at - cur), true};
            cur = at + 1;
        }
        bool hostTaken = false;
        // The brackets are left out of the stored host, and the ':' characters inside them are not
        // mistaken for the start of a port.
        const char* close = cur[0] == '[' ? std::strchr(cur + 1, ']') : nullptr;
        if (close) {
            pieces[P_HOST] = {cur + 1, static_cast<size_t>(close - cur - 1), true};
            cur = close + 1;
            hostTaken = true;
        } else {
            // '#' ends the authority too, so "web://h#f" has the host h.
            const char* end = cur + std::strcspn(cur, ":/?#");
            if (pieces[P_SCHEME].data && !slashes && *end != ':' && IsPortNumber(cur, end)) {
                // "host:port" without a scheme: what looked like the scheme was the host. Never after "//":
                // "web://123/" names the host 123.
                pieces[P_HOST] = pieces[P_SCHEME];
                pieces[P_SCHEME] = {};
                ReadPort(cur, &port);
                cur = end;
                hostTaken = true;
            } else if (pieces[P_SCHEME].data && afterScheme[0] != '/') {
                // "scheme:rest" with no authority: the rest is a path.
            } else if (end > cur && ValidPart(P_HOST, cur, end)) {
                pieces[P_HOST] = {cur, static_cast<size_t>(end - cur), true};
                cur = end;
                hostTaken = true;
            } else if (end == cur && afterScheme[0] == '/') {
                pieces[P_HOST] = {cur, 0, false};
                hostTaken = true;
            }
        }
        if (hostTaken) {
            pieces[P_USERINFO] = userinfo;
            if (*cur == ':' && port == 0) {
                size_t digits = ReadPort(cur + 1, &port);
                if (digits == 0) return;
                cur += 1 + digits;
            }
        } else {
            // Neither userinfo nor host: the whole authority is read as path.
            cur = afterScheme;
        }
    }

    const char* pathEnd = cur + std::strcspn(cur, "?#");
    if (pathEnd > cur) {
        while (*cur == '/') ++cur;
        if (!ValidPart(P_PATH, cur, pathEnd)) return;
        pieces[P_PATH] = {cur, static_cast<size_t>(pathEnd - cur), true};
    }
    cur = pathEnd;
    if (*cur == '?') {
        ++cur;
        const char* end = cur + std::strcspn(cur, "#");
        if (!ValidPart(P_QUERY, cur, end)) return;
        pieces[P_QUERY] = {cur, static_cast<size_t>(end - cur), true};
        cur = end;
    }
    if (*cur == '#') {
        ++cur;
        const char* end = cur + std::strlen(cur);
        // The fragment runs to the end of the text, and a second '#' in it makes the whole parse
        // fail.
        if (!ValidPart(P_FRAGMENT, cur, end)) return;
        pieces[P_FRAGMENT] = {cur, static_cast<size_t>(end - cur), true};
        cur = end;
    }
    // The path ends at '?', '#' or the terminator, and the steps above consume the first two, so
    // only the terminator can be left.
    if (!VTL_CHECK(*cur == '\0')) {
        return;
    }
    Assign(pieces, port);
}

// Returns the length of the full text without its terminator, even when it does not fit. A result
// of size or more means the text was cut and no terminator was written.
size_t URL::Format(char* buffer, size_t size, uint32_t mask) const {
    Writer out{buffer, buffer ? size : 0};
    if ((mask & SCHEME) && m_scheme) {
        out.PutEncoded(P_SCHEME, m_scheme, false);
        out.Put(':');
    }
    bool userinfo = (mask & USERINFO) && m_userinfo;
    bool host = (mask & HOST) && m_host;
    bool port = (mask & PORT) && m_port != 0;
    if (userinfo || host || port) {
        // The slashes are left out only when the flag is set and the mask excludes the scheme;
        // with SCHEME in the mask the flag has no effect.
        if (!((mask & NO_AUTHORITY_SLASHES) && !(mask & SCHEME))) out.Put("//");
        if (userinfo) {
            out.PutEncoded(P_USERINFO, m_userinfo, false);
            out.Put('@');
        }
        if (host) {
            // A ':' in the stored host would read as the start of a port, so the brackets that
            // Parse removed are put back: "::1" becomes "[::1]".
            bool bracketed = std::strchr(m_host, ':') != nullptr;
            if (bracketed) out.Put('[');
            out.PutEncoded(P_HOST, m_host, bracketed);
            if (bracketed) out.Put(']');
        }
        if (port) {
            out.Put(':');
            char digits[12];
            std::snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(m_port));
            out.Put(digits);
        }
    }
    if ((mask & PATH) && m_path) {
        // The slash is written even without an authority: "mail:joe" comes out as "mail:/joe",
        // which parses into the same parts.
        out.Put('/');
        out.PutEncoded(P_PATH, m_path, false);
    }
    if ((mask & QUERY) && m_query) {
        out.Put('?');
        out.PutEncoded(P_QUERY, m_query, false);
    }
    if ((mask & FRAGMENT) && m_fragment) {
        out.Put('#');
        out.PutEncoded(P_FRAGMENT, m_fragment, false);
    }
    if (out.length < out.size) buffer[out.length] = '\0';
    return out.length;
}

std::string URL::ToString(uint32_t mask) const {
    std::string text(Format(nullptr, 0, mask), '\0');
    // The extra 1 lets Format write its terminator over the string's own. The mask must match the
    // measuring call, or the length would be wrong.
    Format(text.data(), text.size() + 1, mask);
    return text;
}

// Exactly one slash joins the two: "a" or "a/" with "/b" gives "a/b". The segment is stored
// undecoded and unchecked, and a '?' in it is written as %3f instead of starting a query.
URL& URL::AppendPath(const char* segment) {
    if (!IsValid() || !segment) return *this;
    while (*segment == '/') ++segment;
    if (*segment == '\0') return *this;
    Piece pieces[P_COUNT] = {Piece::Of(m_scheme), Piece::Of(m_userinfo), Piece::Of(m_host),
                             Piece::Of(m_path),   Piece::Of(m_query),    Piece::Of(m_fragment)};
    size_t oldLength = m_path ? std::strlen(m_path) : 0;
    size_t segmentLength = std::strlen(segment);
    Scratch scratch;
    char* path = scratch.Reserve(oldLength + 1 + segmentLength);
    size_t length = 0;
    if (oldLength) {
        std::memcpy(path, m_path, oldLength);
        length = oldLength;
        if (path[length - 1] != '/') path[length++] = '/';
    }
    std::memcpy(path + length, segment, segmentLength);
    pieces[P_PATH] = {path, length + segmentLength, false};
    Assign(pieces, m_port);
    return *this;
}

// Fills absent parts from other and joins paths and queries when both have them. Any conflict
// resets this URL instead of leaving it as it was.
URL& URL::Merge(const URL& other) {
    if (!IsValid() || !other.IsValid()) {
        Reset();
        return *this;
    }
    const char* const mine[] = {m_scheme, m_userinfo, m_host, m_fragment};
    const char* const theirs[] = {other.m_scheme, other.m_userinfo, other.m_host, other.m_fragment};
    for (int i = 0; i < 4; ++i) {
        // A part missing on one side is no conflict. Paths and queries are not compared, since
        // they are joined.
        if (mine[i] && theirs[i] && std::strcmp(mine[i], theirs[i]) != 0) {
            Reset();
            return *this;
        }
    }
    if (m_port && other.m_port && m_port != other.m_port) {
        Reset();
        return *this;
    }
    auto either = [](const char* a, const char* b) { return Piece::Of(a ? a : b); };
    Piece pieces[P_COUNT] = {either(m_scheme, other.m_scheme), either(m_userinfo, other.m_userinfo),
                             either(m_host, other.m_host),     either(m_path, other.m_path),
                             either(m_query, other.m_query),   either(m_fragment, other.m_fragment)};
    Scratch pathScratch;
    if (m_path && other.m_path) {
        // Trailing slashes of the first path go, so "a//" and "b" give "a/b". If nothing is left,
        // the second path stands alone without a leading slash.
        size_t firstLength = std::strlen(m_path);
        while (firstLength > 0 && m_path[firstLength - 1] == '/') --firstLength;
        size_t secondLength = std::strlen(other.m_path);
        char* path = pathScratch.Reserve(firstLength + 1 + secondLength);
        std::memcpy(path, m_path, firstLength);
        size_t length = firstLength;
        if (length) path[length++] = '/';
        std::memcpy(path + length, other.m_path, secondLength);
        pieces[P_PATH] = {path, length + secondLength, false};
    }
    Scratch queryScratch;
    if (m_query && other.m_query) {
        // A '?' in front of the second query is dropped: "x=1" and "?y=2" give "x=1&y=2".
        const char* second = other.m_query[0] == '?' ? other.m_query + 1 : other.m_query;
        size_t firstLength = std::strlen(m_query);
        size_t secondLength = std::strlen(second);
        char* query = queryScratch.Reserve(firstLength + 1 + secondLength);
        std::memcpy(query, m_query, firstLength);
        size_t length = firstLength;
        if (secondLength) {
            query[length++] = '&';
            std::memcpy(query + length, second, secondLength);
            length += secondLength;
        }
        pieces[P_QUERY] = {query, length, false};
    }
    Assign(pieces, m_port ? m_port : other.m_port);
    return *this;
}

// The first item with the exact name wins, and *value is written only when one is found. In
// "a=12x&b" the value of a is 12, as reading stops at the first non-digit, and b is found with the
// value 0.
bool URL::GetQueryParameter(const char* key, uint32_t* value) const {
    if (!m_query || !key) return false;
    size_t keyLength = std::strlen(key);
    for (const char* item = m_query;;) {
        const char* itemEnd = item + std::strcspn(item, "&");
        const char* equals =
            static_cast<const char*>(std::memchr(item, '=', static_cast<size_t>(itemEnd - item)));
        const char* nameEnd = equals ? equals : itemEnd;
        if (static_cast<size_t>(nameEnd - item) == keyLength && std::memcmp(item, key, keyLength) == 0) {
            uint32_t number = 0;
            for (const char* d = equals ? equals + 1 : itemEnd; d < itemEnd && *d >= '0' && *d <= '9'; ++d) {
                number =
                    number * 10 + static_cast<uint32_t>(*d - '0');  // wraps, as a plain digit reader does
            }
            *value = number;
            return true;
        }
        if (*itemEnd == '\0') return false;
        item = itemEnd + 1;
    }
}

URL URL::FromPath(const char* path) {
    if (path) {
        while (*path == '/') ++path;
    }
    return URL(nullptr, nullptr, nullptr, 0, path, nullptr, nullptr);
}

// Compares the stored parts byte for byte, so case matters, but parsed "%41" and "A" are equal
// because both are stored as "A".
bool URL::operator==(const URL& other) const noexcept {
    return SamePart(m_scheme, other.m_scheme) && SamePart(m_userinfo, other.m_userinfo) &&
           SamePart(m_host, other.m_host) && m_port == other.m_port && SamePart(m_path, other.m_path) &&
           SamePart(m_query, other.m_query) && SamePart(m_fragment, other.m_fragment);
}

// Works on a copy, so url keeps its path.
URL AppendURLPath(const URL& url, const char* segment) {
    URL copy(url);
    copy.AppendPath(segment);
    return copy;
}

// base is left unchanged; if the two conflict, the returned URL is a reset one.
URL MergeURL(const URL& base, const URL& other) {
    URL copy(base);
    copy.Merge(other);
    return copy;
}

}  // namespace vtl
