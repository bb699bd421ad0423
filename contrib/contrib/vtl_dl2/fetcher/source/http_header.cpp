/*
 * Builds HTTP/1.1 request heads and turns the bytes of a response head into a status, a body
 * length, a range and transfer codings. A request head is started by Init, extended by the Add
 * methods and ended by Close; all of them append through Reserve. For a response, GetHeaderLength
 * finds where the head ends, and the constructor copies those bytes and parses them: the status
 * line first, then the fields, which are normalized in place into zero-terminated lines so that
 * lookups can return plain pointers into the buffer. A refused head keeps the status HTTP_NONE and
 * gives its reason in m_refusal.
 */
#include "vtl/http_header.h"

#include <array>
#include <climits>
#include <cstring>

#include "vtl/assertion.h"
#include "vtl/util.h"

namespace vtl {

namespace {

constexpr const char* kHTTPVersion = "HTTP/1.1";

// A table of names for codes 0 to 599, filled at compile time. Each entry holds 39 characters and
// a terminator; the longest name here, for 416, takes 38. A longer name or a code of 600 would not
// compile.
struct StatusTexts {
    char text[600][40] = {};

    constexpr StatusTexts() {
        struct Named {
            uint32_t code;
            const char* name;
        };
        constexpr Named kNamed[] = {
            {0, "HTTP_NONE"},
            {100, "HTTP_100_Continue"},
            {200, "HTTP_200_OK"},
            {204, "HTTP_204_No_Content"},
            {206, "HTTP_206_Partial_Content"},
            {300, "HTTP_300_Multiple_Choices"},
            {301, "HTTP_301_Moved_Permanently"},
            {302, "HTTP_302_Found"},
            {303, "HTTP_303_See_Other"},
            {304, "HTTP_304_Not_Modified"},
            {305, "HTTP_305_Use_Proxy"},
            {307, "HTTP_307_Temporary_Redirect"},
            {400, "HTTP_400_Bad_Request"},
            {401, "HTTP_401_Unauthorized"},
            {403, "HTTP_403_Forbidden"},
            {404, "HTTP_404_Not_Found"},
            {416, "HTTP_416_Request_Range_Not_Satisfiable"},
            {500, "HTTP_500_Internal_Server_Error"},
            {502, "HTTP_502_Bad_Gateway"},
            {503, "HTTP_503_Service_Unavailable"},
            {504, "HTTP_504_Gateway_Timeout"},
            {505, "HTTP_505_HTTP_Version_Not_Supported"},
        };
        // Gives every code a plain name first. Digits come out lowest first and are written back
        // in reverse: 42 is stored as '2', '4' and becomes "HTTP_42". The do loop makes 0 yield
        // one digit.
        for (uint32_t n = 0; n < 600; ++n) {
            char* p = text[n];
            for (const char* s = "HTTP_"; *s; ++s) *p++ = *s;
            char digits[4] = {};
            int count = 0;
            uint32_t v = n;
            do {
                digits[count++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0);
            while (count > 0) *p++ = digits[--count];
        }
        // Overwrites the plain names of the known codes, so 404 changes from "HTTP_404" to
        // "HTTP_404_Not_Found".
        for (const Named& entry : kNamed) {
            char* p = text[entry.code];
            for (const char* s = entry.name; *s; ++s) *p++ = *s;
            *p = 0;
        }
    }
};

constexpr StatusTexts kStatusTexts{};

constexpr std::array<const char*, 600> MakeStatusNames() {
    std::array<const char*, 600> names{};
    // The pointers lead into kStatusTexts, which has static storage, so they stay valid for the
    // whole run.
    for (size_t n = 0; n < 600; ++n) names[n] = kStatusTexts.text[n];
    return names;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at [p, end); the value saturates at all ones. Returns the digit count.
size_t ReadDigits(const char* p, const char* end, uint64_t* value) {
    uint64_t v = 0;
    size_t n = 0;
    for (; p + n < end && IsDigit(p[n]); ++n) {
        unsigned d = static_cast<unsigned>(p[n] - '0');
        // The test is made before multiplying, so the product cannot wrap. 18446744073709551615
        // still fits exactly; with a last digit of 6 the value sticks at the maximum, while the
        // remaining digits are still counted.
        v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
    }
    *value = v;
    return n;
}

const char* SkipSpace(const char* p) {
    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// A decimal number followed only by white space; an empty text is 0. Overflow is not a number.
bool ParseLengthValue(const char* value, uint64_t* out) {
    if (*value == 0) {
        *out = 0;
        return true;
    }
    size_t n = ParseDecimal(out, value);
    // Trailing text makes the value invalid: "12 " is 12, but "12, 12" is refused because of the
    // comma.
    return n > 0 && *SkipSpace(value + n) == 0;
}

}  // namespace

constexpr std::array<const char*, 600> HTTPStatusNames = MakeStatusNames();

const char* HTTPStatusToString(uint32_t status) {
    if (status >= 600) return "HTTP_<unknown>";
    return HTTPStatusNames[status];
}

// ---- request head

char* HTTPRequestHeader::Reserve(size_t n) {
    // Appends n bytes to the head and returns where to write them. The size is advanced at once,
    // so the caller must fill all n bytes. A later call may move the buffer, which makes earlier
    // pointers invalid.
    uint32_t capacity = (m_header == m_fixedBuffer) ? kFixedSize : m_dynamicBufferSize;
    if (capacity - m_headerSize < n) {
        // A request head is small; one that would pass 32 bits is a caller's fault.
        if (!VTL_CHECK(n <= UINT32_MAX - kFixedSize - m_headerSize)) {
            throw std::bad_alloc();
        }
        // Adds kFixedSize of spare room beyond the need, so a run of small fields does not
        // reallocate each time.
        uint32_t size = static_cast<uint32_t>(n) + kFixedSize + m_headerSize;
        std::unique_ptr<char[]> block(new char[size]);
        // Copied before the assignment below, which frees the old dynamic block that m_header may
        // still point into.
        std::memcpy(block.get(), m_header, m_headerSize);
        m_dynamicBuffer = std::move(block);
        m_dynamicBufferSize = size;
        m_header = m_dynamicBuffer.get();
    }
    char* at = m_header + m_headerSize;
    m_headerSize += static_cast<uint32_t>(n);
    return at;
}

// Resets everything, so one object can build several heads in turn, then writes the request line
// and the Host field. The URL is formatted twice: once with no buffer to measure it, once to write
// it.
void HTTPRequestHeader::Init(const char* method, const URL& url, bool absoluteForm) {
    m_dynamicBuffer.reset();
    m_dynamicBufferSize = 0;
    m_header = m_fixedBuffer;
    m_headerSize = 0;
    m_closed = false;

    // The target never carries user information, also in the absolute form sent to a proxy.
    const uint32_t mask =
        absoluteForm ? (URL::ALL & ~(URL::USERINFO | URL::FRAGMENT)) : (URL::PATH | URL::QUERY);
    // Without a path the origin form would be empty or start with '?': the root stands in for it.
    const bool rootPath = !absoluteForm && url.GetPath() == nullptr;
    size_t methodLength = std::strlen(method);
    size_t targetLength = url.Format(nullptr, 0, mask) + (rootPath ? 1 : 0);
    // The 12 covers two spaces, eight bytes of version and the line end. "GET" with target "/a"
    // gives 3 + 2 + 12 = 17 bytes.
    char* p = Reserve(methodLength + targetLength + 12);
    std::memcpy(p, method, methodLength);
    p += methodLength;
    *p++ = ' ';
    // A URL with only the query "x=1" thus asks for "/?x=1".
    if (rootPath) *p++ = '/';
    p += url.Format(p, targetLength - (rootPath ? 1 : 0), mask);
    *p++ = ' ';
    std::memcpy(p, kHTTPVersion, 8);
    p += 8;
    *p++ = '\r';
    *p = '\n';

    const uint32_t hostMask = URL::HOST | URL::PORT | URL::NO_AUTHORITY_SLASHES;
    size_t hostLength = url.Format(nullptr, 0, hostMask);
    // The 8 is "Host: " plus the line end. The pointer is taken anew because the buffer may have
    // moved.
    p = Reserve(hostLength + 8);
    std::memcpy(p, "Host: ", 6);
    p += 6;
    p += url.Format(p, hostLength, hostMask);
    *p++ = '\r';
    *p = '\n';
}

void HTTPRequestHeader::AddField(const char* name, const char* value) {
    // After Close the blank line is already written, and a further field would be read as body
    // data, so it is dropped.
    if (!VTL_CHECK(!m_closed)) {
        return;
    }
    size_t nameLength = std::strlen(name);
    size_t valueLength = std::strlen(value);
    char* p = Reserve(nameLength + valueLength + 4);
    std::memcpy(p, name, nameLength);
    p += nameLength;
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value, valueLength);
    p += valueLength;
    *p++ = '\r';
    *p = '\n';
}

// Asks for everything from the offset on: 500 gives "bytes=500-".
void HTTPRequestHeader::AddRangeFrom(uint64_t offset) {
    char value[64] = "bytes=";
    char* p = value + 6;
    p += UInt64ToDecimal(p, offset);
    *p++ = '-';
    *p = 0;
    AddField("Range", value);
}

void HTTPRequestHeader::AddRange(uint64_t offset, uint64_t size) {
    // The last byte position is inclusive, so an empty range cannot be expressed, and size - 1
    // would wrap. No field is added in that case.
    if (!VTL_CHECK(size != 0)) {
        return;
    }
    // Offset 500 with size 500 gives "bytes=500-999". A range reaching past the largest 64-bit
    // position is cut off there instead of wrapping to a small number.
    uint64_t last = (size - 1 > UINT64_MAX - offset) ? UINT64_MAX : offset + (size - 1);
    char value[64] = "bytes=";
    char* p = value + 6;
    p += UInt64ToDecimal(p, offset);
    *p++ = '-';
    p += UInt64ToDecimal(p, last);
    *p = 0;
    AddField("Range", value);
}

void HTTPRequestHeader::Close() {
    // A second blank line would count as the start of the body, so repeated calls do nothing.
    if (m_closed) return;
    char* p = Reserve(2);
    p[0] = '\r';
    p[1] = '\n';
    m_closed = true;
}

// ---- header utilities

size_t HTTPParseStatusLine(const char* data, size_t size, uint32_t version[2], uint32_t* status) {
    // 14 bytes is the shortest form accepted, as in "HTTP/1.1 200\r\n".
    if (size < 14 || std::memcmp(data, "HTTP/", 5) != 0) return 0;
    const char* const end = data + size;
    const char* p = data + 5;
    uint64_t major = 0, minor = 0, code = 0;
    size_t n = ReadDigits(p, end, &major);
    if (n == 0) return 0;
    p += n;
    if (p == end || *p != '.') return 0;
    ++p;
    n = ReadDigits(p, end, &minor);
    if (n == 0) return 0;
    p += n;
    if (p == end || !IsSpace(static_cast<unsigned char>(*p))) return 0;
    while (p != end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    n = ReadDigits(p, end, &code);
    // Keeps the status within 100 to 599, and so inside the name table.
    if (n == 0 || code < 100 || code > 599) return 0;
    p += n;
    if (p == end || !IsSpace(static_cast<unsigned char>(*p))) return 0;
    ++p;
    while (p != end && *p != '\r' && *p != '\n') ++p;
    if (p == end) return 0;
    if (*p == '\r') ++p;
    if (p != end && *p == '\n') ++p;
    version[0] = static_cast<uint32_t>(major);
    version[1] = static_cast<uint32_t>(minor);
    *status = static_cast<uint32_t>(code);
    return static_cast<size_t>(p - data);
}

// Rewrites the head in place as a series of zero-terminated lines and returns the new size. Output
// never overtakes input, since each line end shrinks or keeps its length. "A: 1\r\n 2\r\n\r\n"
// becomes "A: 1 2" and two zero bytes; the second is the empty line that ends a search.
size_t HTTPNormalizeHeader(char* head, size_t size) {
    const char* in = head;
    const char* const end = head + size;
    char* q = head;
    while (in != end) {
        char c = *in++;
        if (c != '\n') {
            *q++ = c;
            continue;
        }
        if (q != head && q[-1] == '\r') --q;
        // A line starting with white space continues the previous one: the break and the
        // indentation become a single space.
        if (in != end && *in != '\r' && *in != '\n' && IsSpace(static_cast<unsigned char>(*in))) {
            while (in != end && *in != '\r' && *in != '\n' && IsSpace(static_cast<unsigned char>(*in))) ++in;
            *q++ = ' ';
            continue;
        }
        while (q != head && IsSpace(static_cast<unsigned char>(q[-1]))) --q;
        *q++ = 0;
    }
    return static_cast<size_t>(q - head);
}

// Returns the first matching field's value inside the buffer, or null. An empty value gives a
// pointer to its terminator, so it differs from a missing field. The head must be normalized,
// because the callers read the value as a zero-terminated string.
const char* HTTPFindHeaderField(const char* head, size_t size, const char* name) {
    size_t nameLength = std::strlen(name);
    if (nameLength == 0) return nullptr;
    const char* const end = head + size;
    const char* line = head;
    while (line < end && *line != 0) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, 0, static_cast<size_t>(end - line)));
        if (lineEnd == nullptr) lineEnd = end;
        if (static_cast<size_t>(lineEnd - line) > nameLength && StrNCaseCmp(line, name, nameLength) == 0) {
            const char* p = line + nameLength;
            while (p < lineEnd && IsSpace(static_cast<unsigned char>(*p))) ++p;
            // The colon has to follow the name, so "Content-Length" does not match
            // "Content-Length-X: 5".
            if (p < lineEnd && *p == ':') {
                ++p;
                while (p < lineEnd && IsSpace(static_cast<unsigned char>(*p))) ++p;
                return p;
            }
        }
        line = lineEnd + 1;
    }
    return nullptr;
}

HTTPTransferCoding HTTPTransferCodingFromString(const char* token) {
    static const struct {
        const char* wire;
        const char* name;
        HTTPTransferCoding coding;
    } kCodings[] = {
        {"chunked", "HTTP_TRANSFER_CHUNKED", HTTP_TRANSFER_CHUNKED},
        {"identity", "HTTP_TRANSFER_IDENTITY", HTTP_TRANSFER_IDENTITY},
        {"gzip", "HTTP_TRANSFER_GZIP", HTTP_TRANSFER_GZIP},
        {"compress", "HTTP_TRANSFER_COMPRESS", HTTP_TRANSFER_COMPRESS},
        {"deflate", "HTTP_TRANSFER_DEFLATE", HTTP_TRANSFER_DEFLATE},
    };
    for (const auto& entry : kCodings) {
        // Wire names match in any case, the enumerator names only exactly. Everything else becomes
        // HTTP_TRANSFER_NONE, which callers treat as unknown.
        if (StrCaseCmp(token, entry.wire) == 0 || std::strcmp(token, entry.name) == 0) return entry.coding;
    }
    return HTTP_TRANSFER_NONE;
}

// Lists the codings in the order given: "gzip, chunked" yields GZIP, CHUNKED and a count of 2. A
// missing field is a count of 0. False is returned only for more than four known codings.
bool HTTPParseTransferEncoding(const char* value, uint32_t codings[4], uint32_t* count) {
    for (int i = 0; i < 4; ++i) codings[i] = HTTP_TRANSFER_NONE;
    *count = 0;
    if (value == nullptr) return true;
    const char* p = value;
    for (;;) {
        p = SkipSpace(p);
        size_t n = 0;
        while (p[n] != 0 && p[n] != ',' && !IsSpace(static_cast<unsigned char>(p[n]))) ++n;
        HTTPTransferCoding coding = HTTP_TRANSFER_NONE;
        // The known names are shorter than 16 characters or not wire tokens at all, so a longer
        // token stays unknown without being copied.
        if (n < 16) {
            char token[16];
            std::memcpy(token, p, n);
            token[n] = 0;
            coding = HTTPTransferCodingFromString(token);
        }
        // One unknown or empty element spoils the whole list. It is reported as a single NONE with
        // count 1, which still tells the caller that some coding was applied.
        if (coding == HTTP_TRANSFER_NONE) {
            for (int i = 0; i < 4; ++i) codings[i] = HTTP_TRANSFER_NONE;
            *count = 1;
            return true;
        }
        if (*count == 4) return false;
        codings[(*count)++] = coding;
        const char* comma = std::strchr(p + n, ',');
        if (comma == nullptr) return true;
        p = comma + 1;
    }
}

// Reads "bytes 0-499/1234" as 0, 499 and 1234; a "*" for the total gives UINT64_MAX. The order of
// the positions is left to the caller to check, and outputs may be partly written when false is
// returned.
bool HTTPParseContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* complete) {
    const char* p = SkipSpace(value);
    if (StrNCaseCmp(p, "bytes", 5) != 0) return false;
    p += 5;
    if (!IsSpace(static_cast<unsigned char>(*p))) return false;
    p = SkipSpace(p);
    size_t n = ParseDecimal(first, p);
    if (n == 0) return false;
    p = SkipSpace(p + n);
    if (*p != '-') return false;
    p = SkipSpace(p + 1);
    n = ParseDecimal(last, p);
    if (n == 0) return false;
    p = SkipSpace(p + n);
    if (*p != '/') return false;
    p = SkipSpace(p + 1);
    if (*p == '*') {
        *complete = UINT64_MAX;
        ++p;
    } else {
        n = ParseDecimal(complete, p);
        if (n == 0) return false;
        p += n;
    }
    return *SkipSpace(p) == 0;
}

// ---- response head

HTTPResponseHeader::HTTPResponseHeader(const char* data, size_t size) {
    if (size == 0) return;
    if (size > UINT32_MAX - 1) return;  // never a head; the request flow caps heads far below
    m_data.reset(new char[size + 1]);
    std::memcpy(m_data.get(), data, size);
    // The extra byte lets the string functions run to the end of the last line; m_size does not
    // count it.
    m_data[size] = 0;
    m_size = static_cast<uint32_t>(size);
    Parse();
}

HTTPResponseHeader& HTTPResponseHeader::operator=(HTTPResponseHeader&& other) noexcept {
    if (this == &other) return *this;
    // The source loses its buffer but keeps its other values. FindField tests the buffer, not the
    // size, so it finds nothing in a moved-from object.
    m_data = std::move(other.m_data);
    m_size = other.m_size;
    m_version[0] = other.m_version[0];
    m_version[1] = other.m_version[1];
    m_statusCode = other.m_statusCode;
    std::memcpy(m_transferCodings, other.m_transferCodings, sizeof(m_transferCodings));
    m_transferCodingCount = other.m_transferCodingCount;
    m_contentLength = other.m_contentLength;
    m_rangeStart = other.m_rangeStart;
    m_totalLength = other.m_totalLength;
    m_refusal = other.m_refusal;
    return *this;
}

// Returns the head's length including the blank line, 0 when more data is needed, or -1 for a bad
// status line. "HTTP/1.1 200 OK\r\n\r\n" gives 19. Without its final "\n" it gives 0, since a lone
// "\r" may still be completed. The status line is judged only once the blank line has arrived.
int HTTPResponseHeader::GetHeaderLength(const char* data, size_t size) {
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] != '\n') continue;
        size_t length = 0;
        if (data[i + 1] == '\n') {
            length = i + 2;
        } else if (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n') {
            length = i + 3;
        } else {
            continue;
        }
        uint32_t version[2];
        uint32_t status;
        if (length > INT_MAX || HTTPParseStatusLine(data, length, version, &status) == 0) return -1;
        return static_cast<int>(length);
    }
    return 0;
}

// Compares every further Content-Length with the first by value, not by text. A single unreadable
// field is no conflict and is left for Parse to refuse; beside a second field it counts as one.
bool HTTPResponseHeader::HasConflictingLength(const char* first) const {
    uint64_t value = 0;
    bool valid = ParseLengthValue(first, &value);
    const char* const end = m_data.get() + m_size;
    // Steps over the value and its terminator to the next line, which works only on a normalized
    // head.
    const char* rest = first + std::strlen(first) + 1;
    while (rest < end) {
        const char* other = HTTPFindHeaderField(rest, static_cast<size_t>(end - rest), "Content-Length");
        if (other == nullptr) break;
        uint64_t otherValue = 0;
        if (!valid || !ParseLengthValue(other, &otherValue) || otherValue != value) return true;
        rest = other + std::strlen(other) + 1;
    }
    return false;
}

const char* HTTPResponseHeader::FindField(const char* name) const {
    if (!m_data) return nullptr;
    return HTTPFindHeaderField(m_data.get(), m_size, name);
}

void HTTPResponseHeader::Parse() {
    // A head is parsed once: the status is set only on success, and the buffer is rewritten on the
    // way.
    if (!VTL_CHECK(m_statusCode == HTTP_NONE)) {
        return;
    }
    uint32_t status = HTTP_NONE;
    // Must run before normalizing, which replaces the line ends that this parser looks for.
    if (HTTPParseStatusLine(m_data.get(), m_size, m_version, &status) == 0) {
        m_refusal = "invalid status line";
        return;
    }
    m_size = static_cast<uint32_t>(HTTPNormalizeHeader(m_data.get(), m_size));
    m_data[m_size] = 0;

    const char* contentLength = FindField("Content-Length");
    const char* transferEncoding = FindField("Transfer-Encoding");
    // Recorded now because contentLength may be cleared below, while the 200 and 204 cases ask
    // what the head declared.
    const bool declaredLength = contentLength != nullptr || transferEncoding != nullptr;

    // Two different lengths leave the body's end to guesswork: refuse the head. Equal repeats are harmless.
    if (contentLength != nullptr && HasConflictingLength(contentLength)) {
        m_refusal = "conflicting Content-Length fields";
        return;
    }

    uint32_t codings[4];
    uint32_t count = 0;
    if (!HTTPParseTransferEncoding(transferEncoding, codings, &count)) {
        m_refusal = "invalid Transfer-Encoding";
        return;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Identity changes nothing, so it is dropped: "identity, gzip, chunked" leaves two
        // codings, and "identity" alone leaves none, so that Content-Length still applies.
        if (codings[i] != HTTP_TRANSFER_IDENTITY) codings[kept++] = codings[i];
    }
    for (uint32_t i = kept; i < 4; ++i) codings[i] = HTTP_TRANSFER_NONE;
    count = kept;
    if (count > 0) {
        for (uint32_t i = 0; i + 1 < count; ++i) {
            if (codings[i] == HTTP_TRANSFER_CHUNKED) {
                m_refusal = "chunked coding applied before another coding";
                return;
            }
        }
        // Without chunked at the end, the codings do not mark where the body stops. The list
        // shrinks to one unknown coding, as for "gzip" alone.
        if (codings[count - 1] != HTTP_TRANSFER_CHUNKED) {
            for (uint32_t i = 0; i < 4; ++i) codings[i] = HTTP_TRANSFER_NONE;
            count = 1;
        }
        // Any remaining transfer coding overrides Content-Length, so the length stays unknown.
        contentLength = nullptr;
    }
    // UINT64_MAX stands for an unknown length.
    uint64_t length = UINT64_MAX;
    if (contentLength != nullptr && !ParseLengthValue(contentLength, &length)) {
        m_refusal = "invalid Content-Length";
        return;
    }

    switch (status) {
        case HTTP_200_OK:
            // Refused because the end of the body could not be told from a dropped connection.
            if (!declaredLength) {
                m_refusal = "200 answer without a length";
                return;
            }
            m_contentLength = length;
            m_rangeStart = 0;
            std::memcpy(m_transferCodings, codings, sizeof(codings));
            m_totalLength = m_contentLength;
            m_transferCodingCount = count;
            break;
        case HTTP_204_No_Content:
            // This answer has no body, so even a declared length of 0 is refused.
            if (declaredLength) {
                m_refusal = "204 answer with a length";
                return;
            }
            m_contentLength = 0;
            m_rangeStart = 0;
            m_totalLength = 0;
            m_transferCodingCount = 0;
            break;
        case HTTP_206_Partial_Content: {
            const char* range = FindField("Content-Range");
            uint64_t first = 0, last = 0, complete = 0;
            // The span must be smaller than the total, which also keeps last - first + 1 from
            // wrapping. "bytes 500-999/1234" gives length 500, start 500 and total 1234.
            if (range == nullptr || !HTTPParseContentRange(range, &first, &last, &complete) || first > last ||
                last - first >= complete) {
                m_refusal = "206 answer without a valid Content-Range";
                return;
            }
            m_contentLength = last - first + 1;
            m_rangeStart = first;
            m_totalLength = complete;
            break;
        }
        default:
            m_contentLength = length;
            m_rangeStart = 0;
            std::memcpy(m_transferCodings, codings, sizeof(codings));
            // For other answers the body is not the requested resource, so its total is left at 0:
            // a 404 with Content-Length 20 has length 20 and total 0.
            m_totalLength = 0;
            m_transferCodingCount = count;
            break;
    }
    // Set last, so every early return above leaves HTTP_NONE as the sign of a refused head.
    m_statusCode = status;
}

}  // namespace vtl
