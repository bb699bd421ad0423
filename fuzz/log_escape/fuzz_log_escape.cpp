// The log's escaping of arbitrary bytes: the text it gives is valid UTF-8 that holds none of the
// characters it escapes (controls, separators, invisible and reordering characters) raw, its escapes
// read back give the bytes again, and valid text without those characters or a backslash stays as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/LogSink.h"

namespace {

// Escapes the input behind a fixed prefix, then checks the result with a decoder of its own. One
// pass over the input decides whether it had to come out unchanged; a second pass over the output
// undoes each escape into a byte string that must equal the input. Both passes share the strict
// UTF-8 decoder and this table of code points, and a broken rule prints the input in hex and
// aborts.
bool Escaped(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
           (cp >= 0xE0000 && cp <= 0xE007F);
}

// The code point of the well-formed UTF-8 sequence at text[at] and its length; 0 when there is none.
size_t Decode(std::string_view text, size_t at, uint32_t* cp) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return *cp = lead, 1;
    // 0x80 to 0xBF can only continue a sequence, so as a lead it gives 0.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() - at < length) return 0;
    // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    // The least value each length may carry, which refuses overlong forms: C0 80 decodes to 0,
    // below 0x80.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return length;
}

void Append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    const int length = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    char bytes[4];
    // Fills from the last byte back, six bits at a time, leaving the top bits for the lead: U+00E9
    // gives A9, then C3.
    for (int i = length - 1; i > 0; --i, cp >>= 6) bytes[i] = static_cast<char>(0x80 | (cp & 0x3F));
    bytes[0] = static_cast<char>(kLead[length] | cp);
    out.append(bytes, static_cast<size_t>(length));
}

// Uppercase digits give -1, so only lowercase escapes are accepted.
int Hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

[[noreturn]] void Fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s:", what);
    for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string out = "kept ";
    vorn::log::AppendEscaped(out, input);
    if (out.compare(0, 5, "kept ") != 0) Fail("the text before is changed", input);
    const std::string_view line = std::string_view(out).substr(5);

    bool plain = true;  // valid text with nothing to escape
    for (size_t at = 0; at < size;) {
        uint32_t cp = 0;
        const size_t length = Decode(input, at, &cp);
        plain = plain && length != 0 && !Escaped(cp) && cp != '\\';
        // A malformed byte is stepped over singly, so the loop still ends.
        at += length ? length : 1;
    }
    if (plain && line != input) Fail("valid text is changed", input);

    std::string back;
    for (size_t at = 0; at < line.size();) {
        uint32_t cp = 0;
        const size_t length = Decode(line, at, &cp);
        if (length == 0) Fail("not UTF-8", input);
        if (Escaped(cp)) Fail("an escaped character is left raw", input);
        at += length;
        if (cp != '\\') {
            Append(back, cp);
            continue;
        }
        // A backslash at the very end yields NUL here and fails below.
        const char kind = at < line.size() ? line[at] : '\0';
        if (kind == '\\') {
            back.push_back('\\');
            ++at;
        } else if (kind == 'x' && line.size() - at >= 3 && Hex(line[at + 1]) >= 0 && Hex(line[at + 2]) >= 0) {
            // Pushed as a raw byte, not encoded as a code point, so that malformed input such as
            // FF comes back exactly.
            back.push_back(static_cast<char>(Hex(line[at + 1]) << 4 | Hex(line[at + 2])));
            at += 3;
        } else if (kind == 'u' && line.substr(at, 2) == "u{") {
            const size_t close = line.find('}', at);
            // The distance counts "u{" too, so 6 or 7 means four or five digits: "u{00ad}" or
            // "u{e0001}".
            if (close == std::string_view::npos || close - at < 6 || close - at > 7)
                Fail("a cut escape", input);
            uint32_t value = 0;
            for (size_t i = at + 2; i < close; ++i) {
                if (Hex(line[i]) < 0) Fail("a cut escape", input);
                value = value << 4 | static_cast<uint32_t>(Hex(line[i]));
            }
            // Controls below 0x80 and 0x7F must use the \x form, so they are refused here.
            if (!Escaped(value) || value < 0x80) Fail("an escape of a character that needs none", input);
            Append(back, value);
            at = close + 1;
        } else {
            Fail("a backslash that begins no escape", input);
        }
    }
    if (back != input) Fail("the escapes do not read back", input);
    return 0;
}
