/*
 * Parses, stores, joins and prints hierarchical names whose components are divided by '/' or ':'
 * and may hold arbitrary bytes through '#' hex escapes. A path keeps its decoded bytes in one
 * character array and an array of descriptors (offset, length, following separator) that point
 * into it; both live inside the object when small and on the heap when larger. Parse and Join
 * first reserve storage, then fill both arrays, and set the component count last. Failures are not
 * thrown: they leave a path with zero components but a non-zero length, which sets it apart from
 * the empty path.
 */
#include "cavo/path.h"

#include <cstring>
#include <limits>

#include "cavo/contract.h"
#include "vtl/diag.h"
#include "vtl/util.h"

namespace cavo {
namespace {

constexpr char kInvalidText[] = "<invalid>";
constexpr uint32_t kMaxWidth = std::numeric_limits<uint16_t>::max();

bool IsSeparatorChar(char c) { return c == '/' || c == ':'; }

// Bytes that the text form writes as they are.
bool IsPlain(uint8_t byte) {
    // '#' is excluded along with the separators because it opens an escape; written bare, it would
    // be read back as one.
    return byte >= 0x20 && byte <= 0x7e && byte != ':' && byte != '/' && byte != '#';
}

// Components of a text: the first starts at the start; each later separator run followed by more text
// starts one more.
uint32_t CountComponents(const char* text, size_t length) {
    // "/a//b" counts 3 (the empty root, "a" and "b"), while "a/" counts 1, since a trailing
    // separator belongs to the component before it.
    if (length == 0) return 0;
    uint32_t count = 1;
    size_t i = 0;
    while (i < length) {
        if (!IsSeparatorChar(text[i])) {
            ++i;
            continue;
        }
        while (i < length && IsSeparatorChar(text[i])) ++i;
        if (i < length) ++count;
    }
    return count;
}

}  // namespace

// An over-long text is rejected before the copy and only marks the component invalid; Path's
// constructor turns that mark into an invalid path.
PathComponent::PathComponent(const char* componentText, uint32_t componentLength, uint8_t componentSeparator)
    : separator(componentSeparator) {
    if (!CAVO_CHECK(componentLength <= MAX_LENGTH)) {
        valid = false;
        return;
    }
    if (componentLength != 0) std::memcpy(text, componentText, componentLength);
    text[componentLength] = '\0';
    length = componentLength;
}

Path::Path(const char* text) { Parse(text); }

Path::Path(const PathComponent& component) {
    if (!component.valid) {
        MakeInvalid();
        return;
    }
    // No text and no separator gives the empty path. No text with a separator goes on and becomes
    // a root component.
    if (component.length == 0 && component.separator == SEP_NONE) return;
    Reserve(1, component.length);
    m_numComponents = 1;
    m_length = static_cast<uint16_t>(component.length);
    Descriptors()[0] = {0, static_cast<uint8_t>(component.length), component.separator};
    if (component.length != 0) std::memcpy(Chars(), component.text, component.length);
}

Path::Path(const Path& other) { *this = other; }

Path::Path(Path&& other) noexcept { *this = std::move(other); }

// Clear runs first so that a small copy does not keep old heap arrays, and Reserve must come
// before the copies because it decides where the destination arrays live.
Path& Path::operator=(const Path& other) {
    if (this == &other) return *this;
    Clear();
    Reserve(other.m_numComponents, other.m_length);
    std::memcpy(Descriptors(), other.Descriptors(), sizeof(Descriptor) * other.m_numComponents);
    std::memcpy(Chars(), other.Chars(), other.m_length);
    m_numComponents = other.m_numComponents;
    m_length = other.m_length;
    return *this;
}

// Both inline arrays are copied whatever their use, and heap arrays change owner. Zeroing the
// source's counts leaves it as an empty path, so it no longer describes storage that it gave away.
Path& Path::operator=(Path&& other) noexcept {
    if (this == &other) return *this;
    std::memcpy(m_inlineDescriptors, other.m_inlineDescriptors, sizeof(m_inlineDescriptors));
    std::memcpy(m_inlineChars, other.m_inlineChars, sizeof(m_inlineChars));
    m_heapDescriptors = std::move(other.m_heapDescriptors);
    m_heapChars = std::move(other.m_heapChars);
    m_numComponents = other.m_numComponents;
    m_length = other.m_length;
    other.m_numComponents = 0;
    other.m_length = 0;
    return *this;
}

// Accepts a relative name in which no component is empty, "." or "..", treating '/' and '\' alike.
// "a/b..c" passes; "/a", "a//b", "a/" and "a/../b" do not.
bool Path::IsConfinedName(const char* text, size_t length) {
    if (text == nullptr || length == 0) return false;
    // A drive: a letter and ':' first ("C:", "C:a", "C:/a").
    const bool letter = (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
    if (length >= 2 && letter && text[1] == ':') return false;
    size_t start = 0;
    // The loop runs one step past the last character so that the final component is checked by the
    // same code as the others. In "a/..", i = 4 closes the component that began at 2, with size 2.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] == '\0') return false;
        if (i < length && text[i] != '/' && text[i] != '\\') continue;
        // An empty first component is the root; an empty later one a doubled or trailing separator.
        const size_t size = i - start;
        if (size == 0) return false;
        if (text[start] == '.' && (size == 1 || (size == 2 && text[start + 1] == '.'))) return false;
        start = i + 1;
    }
    return true;
}

Path Path::Invalid() {
    Path path;
    path.MakeInvalid();
    return path;
}

// Having no components but a length of 9 is what marks the path; the text itself goes into the
// inline array, so no allocation is needed.
void Path::MakeInvalid() {
    Clear();
    std::memcpy(m_inlineChars, kInvalidText, sizeof(kInvalidText) - 1);
    m_length = sizeof(kInvalidText) - 1;
}

void Path::Clear() {
    m_heapDescriptors.reset();
    m_heapChars.reset();
    m_numComponents = 0;
    m_length = 0;
}

// Allocates only what does not fit inline. It keeps no old contents and sets no counts, so callers
// fill the arrays and the counts afterwards.
void Path::Reserve(uint32_t components, uint32_t length) {
    if (components > kInlineComponents) m_heapDescriptors.reset(new Descriptor[components]);
    if (length > kInlineChars) m_heapChars.reset(new uint8_t[length]);
}

// Decodes in one pass over storage sized beforehand. Each decoded byte uses up at least one
// character of text, so the text length is enough room for the result. For "a#2f#b/c" the first
// component becomes the three bytes 'a', '/', 'b', because an escaped separator is plain data.
void Path::Parse(const char* text) {
    Clear();
    if (text == nullptr || text[0] == '\0') return;
    const size_t textLength = std::strlen(text);
    // The 16-bit widths cannot describe a longer text.
    if (textLength > kMaxWidth) {
        MakeInvalid();
        return;
    }
    const uint32_t count = CountComponents(text, textLength);
    Reserve(count, static_cast<uint32_t>(textLength));
    // This is the length of the source text, which can exceed the number of decoded bytes; the
    // descriptors hold the exact extents. It is also what makes a later failure recognisable once
    // the component count is zero.
    m_length = static_cast<uint16_t>(textLength);
    Descriptor* descriptors = Descriptors();
    uint8_t* chars = Chars();

    uint32_t componentIndex = 0;
    uint32_t decoded = 0;
    size_t i = 0;
    bool ok = true;
    while (i < textLength) {
        const uint32_t start = decoded;
        while (i < textLength && !IsSeparatorChar(text[i])) {
            if (text[i] != '#') {
                chars[decoded++] = static_cast<uint8_t>(text[i++]);
                continue;
            }
            // An escape is '#', any number of hex digit pairs and an optional closing '#':
            // "#00ff#" yields the bytes 0x00 and 0xff. The closing mark is needed when a literal
            // hex digit follows.
            ++i;
            while (i + 1 < textLength && vtl::IsHexDigit(text[i]) && vtl::IsHexDigit(text[i + 1])) {
                chars[decoded++] =
                    static_cast<uint8_t>(vtl::HexDigitValue(text[i]) << 4 | vtl::HexDigitValue(text[i + 1]));
                i += 2;
            }
            if (i < textLength && text[i] == '#') ++i;
        }
        // In "a:/b" the count is 2, but ':' ends "a" and the '/' then starts a component of length
        // 0 at index 1, so the text is refused. An empty component at index 0 is the root and is
        // allowed.
        const uint32_t length = decoded - start;
        // A mixed separator run leaves an empty component behind it, which the count did not see.
        if ((length == 0 && componentIndex != 0) || length > PathComponent::MAX_LENGTH ||
            !CAVO_CHECK(componentIndex < count)) {
            ok = false;
            break;
        }
        uint8_t separator = SEP_NONE;
        if (i < textLength) {
            const char run = text[i];
            separator = run == '/' ? SEP_SLASH : SEP_COLON;
            while (i < textLength && text[i] == run) ++i;
        }
        descriptors[componentIndex++] = {static_cast<uint16_t>(start), static_cast<uint8_t>(length),
                                         separator};
    }
    if (ok && !CAVO_CHECK(componentIndex == count)) ok = false;
    if (!ok) {
        // m_length stays non-zero here, so the result is an invalid path and not an empty one.
        m_heapDescriptors.reset();
        m_numComponents = 0;
        return;
    }
    m_numComponents = static_cast<uint16_t>(count);
}

// Works in the manner of snprintf: the return value is the full length without the terminator,
// even if the buffer is missing or too small, and a non-empty buffer is terminated. An invalid
// path prints as an empty string.
uint32_t Path::ToString(char* buffer, uint32_t size) const {
    static const char kHex[] = "0123456789abcdef";
    uint32_t total = 0;
    auto put = [&](char c) {
        if (buffer != nullptr && total + 1 < size) buffer[total] = c;
        ++total;
    };
    if (IsValid()) {
        const Descriptor* descriptors = Descriptors();
        const uint8_t* chars = Chars();
        for (uint32_t index = 0; index < m_numComponents; ++index) {
            const Descriptor& d = descriptors[index];
            bool escaping = false;
            for (uint32_t k = 0; k < d.length; ++k) {
                const uint8_t byte = chars[d.offset + k];
                if (IsPlain(byte)) {
                    if (escaping) put('#');
                    escaping = false;
                    put(static_cast<char>(byte));
                } else {
                    // Neighbouring escaped bytes share one pair of marks: 'a', 0x00, 0xff, 'b'
                    // prints as "a#00ff#b". Closing the run before the next plain byte keeps a
                    // literal such as 'b' from being read as a hex digit.
                    if (!escaping) put('#');
                    escaping = true;
                    put(kHex[byte >> 4]);
                    put(kHex[byte & 15]);
                }
            }
            if (escaping) put('#');
            if (d.separator == SEP_SLASH) {
                put('/');
            } else if (d.separator == SEP_COLON) {
                put(':');
            } else {
                CAVO_CHECK(index == m_numComponents - 1u);
            }
        }
    }
    if (buffer != nullptr && size > 0) buffer[total < size ? total : size - 1] = '\0';
    return total;
}

std::string Path::ToString() const {
    // The first call only measures. The second passes one byte more than the size, so the
    // terminator falls on the string's own final null and no character is lost.
    std::string text(ToString(nullptr, 0), '\0');
    ToString(text.data(), static_cast<uint32_t>(text.size() + 1));
    return text;
}

// Places b below a. "a" with "b" gives "a/b", "a" with ":b" gives "a:b", and "a/" with ":b" is
// invalid because the two separators disagree. Two empty paths give the root "/".
Path Path::Join(const Path& a, const Path& b) {
    if (!a.IsValid() || !b.IsValid()) return Invalid();
    if (a.m_numComponents == 0) {
        if (b.m_numComponents != 0) return b;
        Path root;
        root.m_numComponents = 1;
        root.m_length = 0;
        root.m_inlineDescriptors[0] = {0, 0, SEP_SLASH};
        return root;
    }
    if (b.m_numComponents == 0) {
        Path result(a);
        Descriptor& last = result.Descriptors()[result.m_numComponents - 1];
        if (last.separator == SEP_NONE) last.separator = SEP_SLASH;
        return result;
    }
    const Descriptor& aLast = a.Descriptors()[a.m_numComponents - 1];
    uint32_t skip = 0;
    uint8_t rootSeparator = SEP_NONE;
    const Descriptor& bFirst = b.Descriptors()[0];
    // A rooted b starts with an empty component that carries only a separator. That component is
    // dropped and its separator moves to a's last component.
    if (bFirst.length == 0) {
        if (aLast.separator != SEP_NONE && aLast.separator != bFirst.separator) return Invalid();
        rootSeparator = bFirst.separator;
        skip = 1;
    }
    const uint32_t components = a.m_numComponents + b.m_numComponents - skip;
    const uint32_t length = uint32_t{a.m_length} + b.m_length;
    // Offsets, counts and lengths are stored in 16 bits, so the limit must be checked before the
    // narrowing casts below.
    if (components > kMaxWidth || length > kMaxWidth) return Invalid();

    Path result;
    result.Reserve(components, length);
    Descriptor* out = result.Descriptors();
    std::memcpy(out, a.Descriptors(), sizeof(Descriptor) * a.m_numComponents);
    for (uint32_t i = skip; i < b.m_numComponents; ++i) {
        Descriptor d = b.Descriptors()[i];
        // b's bytes are placed after all a.m_length bytes of a, so its offsets move by the same
        // amount: with a.m_length 3, offset 2 becomes 5.
        d.offset = static_cast<uint16_t>(d.offset + a.m_length);
        out[a.m_numComponents + i - skip] = d;
    }
    Descriptor& joint = out[a.m_numComponents - 1];
    if (joint.separator == SEP_NONE) joint.separator = SEP_SLASH;
    if (rootSeparator != SEP_NONE) joint.separator = rootSeparator;
    std::memcpy(result.Chars(), a.Chars(), a.m_length);
    std::memcpy(result.Chars() + a.m_length, b.Chars(), b.m_length);
    result.m_numComponents = static_cast<uint16_t>(components);
    result.m_length = static_cast<uint16_t>(length);
    return result;
}

void FormatValue(vtl::diag::Formatter& formatter, const Path& path) {
    // The temporary string lives until the call returns, so the pointer stays valid for the whole
    // of FormatString.
    formatter.FormatString(path.ToString().c_str());
}

}  // namespace cavo
