/*
 * Converts single table cells between text and C++ values: strings, word lists, keys, flags and
 * numbers of 32 and 64 bits. Each type has the same set of overloads, which tell whether a column
 * suits it, load a cell, store a value and give the default width and encoding; the unnamed
 * pointer parameters serve only to choose the overload. A load that fails leaves its output
 * untouched. A store returns the length the text needs, so a result above capacity means that it
 * did not fit.
 */
#include <cstring>

#include "cavo/psvreaderwriter.h"
#include "vtl/util.h"

namespace cavo::internal {

namespace {

using Column = PSVHeader::Column;

bool IsSpaceChar(char c) { return vtl::IsSpace(static_cast<unsigned char>(c)); }

// Copies all of the text or nothing, and adds no terminator.
uint32_t PutText(char* out, uint32_t capacity, const char* text, size_t length) {
    if (length <= capacity) std::memcpy(out, text, length);
    return static_cast<uint32_t>(length);
}

// The whole cell as decimal digits, refused past maxValue instead of wrapping.
bool ParseWholeDecimal(const char* text, uint32_t length, uint64_t maxValue, uint64_t& out) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With a maxValue of 255 and 25 read so
        // far, a '6' is refused because 25 > (255 - 6) / 10 = 24, while a '5' passes and gives
        // 255.
        if (value > (maxValue - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// An even number of hex digits, at most 2 * maxBytes, read as a big-endian byte string.
bool ParseHexNumber(const char* text, uint32_t length, uint32_t maxBytes, uint64_t& out) {
    // Two digits make one byte, so "01ff" reads as 511 and "1ff" is refused. LoadNumber passes at
    // most 8 bytes, which keeps the shifts below from losing digits.
    if (length % 2 != 0 || length > 2 * maxBytes) return false;
    uint64_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const int digit = vtl::HexDigitValue(static_cast<unsigned char>(text[i]));
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
}

bool LoadNumber(const char* text, uint32_t length, const Column& column, uint32_t maxBytes, uint64_t& out) {
    // Eight bytes need their own case because shifting a 64-bit one by 64 is undefined. Four bytes
    // give 4294967295.
    const uint64_t maxValue = maxBytes >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * maxBytes)) - 1;
    if (column.encoding == PSV_COLUMN_DEC) return ParseWholeDecimal(text, length, maxValue, out);
    if (column.encoding == PSV_COLUMN_HEX) {
        // The narrower of column and type sets the limit: a HEX column of width 2 takes at most 4
        // digits even for a 64-bit value.
        return ParseHexNumber(text, length, column.width < maxBytes ? column.width : maxBytes, out);
    }
    return false;
}

uint32_t StoreNumber(char* out, uint32_t capacity, const Column& column, uint64_t value) {
    // The largest 64-bit value has 20 decimal or 16 hex digits, so 24 characters are enough.
    char digits[24];
    size_t length;
    if (column.encoding == PSV_COLUMN_DEC) {
        length = vtl::UInt64ToDecimal(digits, value);
    } else if (column.encoding == PSV_COLUMN_HEX) {
        length = vtl::UInt64ToHexBounded(digits, digits + sizeof digits, value);
    } else {
        CAVO_CHECK(!"Bad column encoding");
        return 0;
    }
    return PutText(out, capacity, digits, length);
}

// A HEX column has to fit the type by its width. The width of a DEC column does not matter,
// because LoadNumber checks the range of each value.
bool AcceptsNumber(const Column& column, uint32_t maxBytes) {
    return column.encoding == PSV_COLUMN_DEC ||
           (column.encoding == PSV_COLUMN_HEX && column.width <= maxBytes);
}

}  // namespace

// Text.
bool PSVAccepts(const Column& column, uint32_t flags, const std::string*) {
    // PSV_FIELD_ANY_TYPE lets a string take a DEC or HEX column as well, since loading just copies
    // the cell's characters.
    return column.encoding == PSV_COLUMN_STRING || (flags & PSV_FIELD_ANY_TYPE) != 0;
}
bool PSVLoad(const char* text, uint32_t length, const Column&, std::string& out) {
    out.assign(text, length);
    return true;
}
uint32_t PSVStore(char* out, uint32_t capacity, const Column&, const std::string& value) {
    return PutText(out, capacity, value.data(), value.size());
}
uint32_t PSVDefaultWidth(const std::string*) { return 0; }
uint32_t PSVDefaultEncoding(const std::string*) { return PSV_COLUMN_STRING; }

// Word list.
bool PSVAccepts(const Column& column, uint32_t flags, const std::vector<std::string>*) {
    return column.encoding == PSV_COLUMN_STRING || (flags & PSV_FIELD_ANY_TYPE) != 0;
}
bool PSVLoad(const char* text, uint32_t length, const Column&, std::vector<std::string>& out) {
    // Old words are dropped first, and runs of spaces make no empty words: "  a  b " gives "a" and
    // "b", and a blank cell an empty list.
    out.clear();
    uint32_t i = 0;
    while (i < length) {
        while (i < length && IsSpaceChar(text[i])) ++i;
        const uint32_t begin = i;
        while (i < length && !IsSpaceChar(text[i])) ++i;
        if (i > begin) out.emplace_back(text + begin, i - begin);
    }
    return true;
}
uint32_t PSVStore(char* out, uint32_t capacity, const Column&, const std::vector<std::string>& value) {
    uint32_t length = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        // The space is joined to the word so that both are counted and copied together. Once a
        // word does not fit, length is past capacity and no later word is copied, so out may hold
        // the leading words only. A word that contains a space loads back as several.
        const std::string word = i == 0 ? value[i] : " " + value[i];
        if (length + word.size() <= capacity) std::memcpy(out + length, word.data(), word.size());
        length += static_cast<uint32_t>(word.size());
    }
    return length;
}
uint32_t PSVDefaultWidth(const std::vector<std::string>*) { return 0; }
uint32_t PSVDefaultEncoding(const std::vector<std::string>*) { return PSV_COLUMN_STRING; }

// Key.
bool PSVAccepts(const Column& column, uint32_t, const Key*) {
    // The width counts bytes, not digits, and must fit into a Key.
    return column.encoding == PSV_COLUMN_HEX && column.width >= 1 && column.width <= Key::MAX_SIZE;
}
bool PSVLoad(const char* text, uint32_t length, const Column& column, Key& out) {
    if (!CAVO_CHECK(column.encoding == PSV_COLUMN_HEX)) return false;
    if (!CAVO_CHECK(column.width <= Key::MAX_SIZE)) return false;
    if (length > 2 * column.width) return false;
    // Parsing goes into a local key so that out keeps its value when FromHex does not take the
    // whole cell.
    Key key;
    if (key.FromHex(text, length) != length) return false;
    out = key;
    return true;
}
uint32_t PSVStore(char* out, uint32_t capacity, const Column&, const Key& value) {
    char hex[2 * Key::MAX_SIZE + 1];
    value.ToHex(hex);
    // Two digits for each byte the key holds, whatever the column's width.
    return PutText(out, capacity, hex, 2u * value.size);
}
uint32_t PSVDefaultWidth(const Key*) { return 16; }
uint32_t PSVDefaultEncoding(const Key*) { return PSV_COLUMN_HEX; }

// Flag.
bool PSVAccepts(const Column& column, uint32_t, const bool*) {
    return column.encoding == PSV_COLUMN_STRING || column.encoding == PSV_COLUMN_DEC;
}
bool PSVLoad(const char* text, uint32_t length, const Column& column, bool& out) {
    if (column.encoding == PSV_COLUMN_DEC) {
        // A DEC flag is exactly one digit; "01" and "2" are refused.
        if (length != 1 || (text[0] != '0' && text[0] != '1')) return false;
        out = text[0] == '1';
        return true;
    }
    static const char* const kTrue[] = {"true", "t", "1", "yes", "y", "enable", "enabled", "on"};
    static const char* const kFalse[] = {"false", "f", "0", "no", "n", "disable", "disabled", "off"};
    const auto matches = [&](const char* word) {
        // The cell may be any leading part of a word, in either case, so "Y" and "ena" load as
        // true and "dis" as false. The true words are tried first, which settles a cell that fits
        // both lists, such as "o".
        return length <= std::strlen(word) && vtl::StrNCaseCmp(text, word, length) == 0;
    };
    for (const char* word : kTrue) {
        if (matches(word)) {
            out = true;
            return true;
        }
    }
    for (const char* word : kFalse) {
        if (matches(word)) {
            out = false;
            return true;
        }
    }
    return false;
}
uint32_t PSVStore(char* out, uint32_t capacity, const Column& column, const bool& value) {
    // Both forms load back through PSVLoad: a digit for DEC columns, a word for the others.
    if (column.encoding == PSV_COLUMN_DEC) return PutText(out, capacity, value ? "1" : "0", 1);
    return value ? PutText(out, capacity, "true", 4) : PutText(out, capacity, "false", 5);
}
uint32_t PSVDefaultWidth(const bool*) { return 1; }
uint32_t PSVDefaultEncoding(const bool*) { return PSV_COLUMN_DEC; }

// 32-bit number.
bool PSVAccepts(const Column& column, uint32_t, const uint32_t*) { return AcceptsNumber(column, 4); }
bool PSVLoad(const char* text, uint32_t length, const Column& column, uint32_t& out) {
    uint64_t value;
    if (!LoadNumber(text, length, column, 4, value)) return false;
    // The limit of 4 bytes given to LoadNumber means that this cast drops no bits.
    out = static_cast<uint32_t>(value);
    return true;
}
uint32_t PSVStore(char* out, uint32_t capacity, const Column& column, const uint32_t& value) {
    return StoreNumber(out, capacity, column, value);
}
uint32_t PSVDefaultWidth(const uint32_t*) { return 4; }
uint32_t PSVDefaultEncoding(const uint32_t*) { return PSV_COLUMN_DEC; }

// 64-bit number.
bool PSVAccepts(const Column& column, uint32_t, const uint64_t*) { return AcceptsNumber(column, 8); }
bool PSVLoad(const char* text, uint32_t length, const Column& column, uint64_t& out) {
    // With 8 bytes the whole 64-bit range is open: a DEC cell of 18446744073709551615 loads, and
    // one more is refused.
    return LoadNumber(text, length, column, 8, out);
}
uint32_t PSVStore(char* out, uint32_t capacity, const Column& column, const uint64_t& value) {
    return StoreNumber(out, capacity, column, value);
}
uint32_t PSVDefaultWidth(const uint64_t*) { return 8; }
uint32_t PSVDefaultEncoding(const uint64_t*) { return PSV_COLUMN_DEC; }

}  // namespace cavo::internal
