// UTF-8 and UTF-16 conversion and the wide path buffer.
#include <cstring>

#include "Utf8Internal.h"
#include "base/String.h"

namespace Quillmar::String {

using namespace detail;

// Returns 0 when the text and its zero fit, otherwise 1 with no terminator written. A null dst
// counts as having no room.
int Utf8ToUtf16(uint16_t* dst, size_t dstCount, const char* src) {
    if (!dst) dstCount = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
    size_t o = 0;
    for (;;) {
        if (*s == 0) {
            if (o >= dstCount) return 1;
            dst[o] = 0;
            return 0;
        }
        int used;
        uint32_t cp = DecodeUtf8(s, &used);
        if (cp < 0x10000) {
            if (o + 1 > dstCount) return 1;
            dst[o++] = static_cast<uint16_t>(cp);
        } else {
            // Room for both units is checked first, so a surrogate pair is never split. U+1F600
            // leaves 0xF600 after the subtraction and becomes 0xD83D 0xDE00.
            if (o + 2 > dstCount) return 1;
            cp -= 0x10000;
            dst[o++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            dst[o++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        }
        s += used;
    }
}

// Returns 0 once the NUL is stored, -1 when a counted text ends without a NUL or on a high
// surrogate, and otherwise the bytes the next character needs. written includes the NUL on
// success; other results leave dst unterminated.
int Utf16ToUtf8(char* dst, size_t dstSize, const uint16_t* src, ptrdiff_t srcCount, int* written) {
    static const uint16_t kEmpty[1] = {0};
    if (!dst) dstSize = 0;
    // The count is reset too, so that the terminator is read even if the caller passed 0.
    if (!src) src = kEmpty, srcCount = -1;
    size_t o = 0;
    ptrdiff_t i = 0;
    int result;
    for (;;) {
        if (srcCount >= 0 && i >= srcCount) {
            result = -1;
            break;
        }
        if (src[i] == 0) {
            if (o + 1 > dstSize) {
                result = 1;
                break;
            }
            dst[o++] = '\0';
            result = 0;
            break;
        }
        int used;
        uint32_t cp = DecodeUtf16(src + i, srcCount < 0 ? -1 : srcCount - i, &used);
        if (used == 0) {
            result = -1;
            break;
        }
        int n = Utf8Length(cp);
        if (o + n > dstSize) {
            result = n;
            break;
        }
        o += EncodeUtf8(cp, dst + o);
        i += used;
    }
    if (written) *written = static_cast<int>(o);
    return result;
}

// Decodes text as UTF-8 and encodes it again, so malformed sequences come out as U+FFFD.
void AnsiToUtf8(char* dst, size_t dstSize, const char* text) {
    if (!dst || dstSize == 0) return;
    WideBuffer wide(text);
    int written = 0;
    if (Utf16ToUtf8(dst, dstSize, wide.m_data, -1, &written) == 0) return;
    // Truncated: end at the last whole character that leaves room for the NUL.
    size_t end = static_cast<size_t>(written);
    // True when the characters filled dst exactly and only the NUL lacked room. With 4 bytes,
    // "abé" fills all of them; end moves from 3, a continuation byte, back to 2, giving "ab".
    if (end >= dstSize) {
        end = dstSize - 1;
        while (end > 0 && (static_cast<unsigned char>(dst[end]) & 0xC0) == 0x80) --end;
    }
    dst[end] = '\0';
}

WideBuffer::WideBuffer(const char* utf8) {
    if (!utf8) utf8 = "";
    size_t units = std::strlen(utf8) + 1;  // no UTF-8 byte gives more than one unit
    // The range test comes first because the cast would otherwise drop the high bits.
    if (units > UINT32_MAX || !Resize(static_cast<uint32_t>(units))) {
        // No block for the whole text: keep what fits inline.
        m_data[0] = 0;
        // Utf8ToUtf16 leaves a text that does not fit unterminated, so the last unit is zeroed
        // here.
        if (Utf8ToUtf16(m_data, m_count, utf8) != 0) m_data[m_count - 1] = 0;
        return;
    }
    Utf8ToUtf16(m_data, m_count, utf8);
}

}  // namespace Quillmar::String
