/*
 * Implements short binary keys of at most MAX_SIZE bytes, with their hex and path text forms,
 * ordering and diagnostic output, plus result code names and clipping of byte ranges. A Key holds
 * its own bytes, while a KeyRef points at bytes held elsewhere. ToHex is the common text routine:
 * both the path builder and the diagnostic formatters go through it.
 */
#include "cavo/key.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cavo/contract.h"
#include "cavo/keyref.h"
#include "vtl/diag.h"
#include "vtl/util.h"

namespace cavo {

namespace {

// Indexed by code minus E_CANCEL, so the order here must match the enum values without gaps. A new
// code needs its name inserted at the same position.
const char* const kResultCodeNames[] = {
    "E_CANCEL",
    "E_SUCCESS",
    "E_FAILURE",
    "E_INVALID_ARGUMENT",
    "E_UNSUPPORTED_QUERY_TYPE",
    "E_INVALID_KEY_FORMAT",
    "E_NOT_FOUND",
    "E_NOT_AVAILABLE",
    "E_EXISTS",
    "E_DELETED",
    "E_IS_DIRECTORY",
    "E_NOT_DIRECTORY",
    "E_END",
    "E_ACCESS_DENIED",
    "E_INSUFFICIENT_CAPACITY",
    "E_DISK_FULL",
    "E_IO_ERROR",
    "E_DATA_ERROR",
    "E_INTERNAL_DATA_ERROR",
    "E_MISSING_CRYPTKEY",
    "E_INVALID_SCUTELLEKEY",
    "E_NOT_VERIFIED",
    "E_NOT_ALIGNED",
    "E_ASYNC",
    "E_INVALID_PATH",
    "E_ROLLBACK",
    "E_STORAGE_INIT",
    "E_INVALID_SEGMENT",
    "E_BUSY",
};

const char kHexDigits[] = "0123456789abcdef";

void PutHexByte(char* out, uint8_t byte) {
    out[0] = kHexDigits[byte >> 4];
    out[1] = kHexDigits[byte & 15];
}

}  // namespace

const char* GetResultCodeName(ResultCode code) {
    const int32_t index = static_cast<int32_t>(code) - E_CANCEL;
    if (index < 0 || index >= static_cast<int32_t>(sizeof kResultCodeNames / sizeof kResultCodeNames[0])) {
        return "<invalid>";
    }
    return kResultCodeNames[index];
}

// An oversized input fails the check and is cut to its first MAX_SIZE bytes. Size 0 skips the
// copy, so bytes may then be null.
Key::Key(const uint8_t* bytes, uint32_t size) {
    if (!CAVO_CHECK(size <= MAX_SIZE)) size = MAX_SIZE;
    if (size != 0) std::memcpy(data, bytes, size);
    this->size = static_cast<uint8_t>(size);
}

Key::Key(const KeyRef& ref) {
    size_t size = ref.size;
    if (!CAVO_CHECK(size <= MAX_SIZE)) size = MAX_SIZE;
    if (size != 0) std::memcpy(data, ref.data, size);
    this->size = static_cast<uint8_t>(size);
}

// Uses memmove because bytes may overlap this key's own data, for example when a key is assigned a
// part of itself.
void Key::Assign(const uint8_t* bytes, uint32_t size) {
    if (!CAVO_CHECK(size <= MAX_SIZE)) size = MAX_SIZE;
    if (size != 0) std::memmove(data, bytes, size);
    this->size = static_cast<uint8_t>(size);
}

bool Key::operator==(const Key& other) const {
    return size == other.size && std::memcmp(data, other.data, size) == 0;
}

bool Key::operator<(const Key& other) const {
    return CompareKeyBytes(data, size, other.data, other.size) < 0;
}

// Reads the leading run of hex digits and returns the number of characters used, or 0 with the key
// unchanged if the run is empty, odd or too long. "0aff z" gives bytes 0a ff, size 2 and returns
// 4; "abcz" has a run of 3 and returns 0.
uint32_t Key::FromHex(const char* text, uint32_t length) {
    uint32_t count = 0;
    while (count < length && vtl::IsHexDigit(static_cast<unsigned char>(text[count]))) ++count;
    if (count == 0 || count % 2 != 0 || count > 2 * MAX_SIZE) return 0;
    for (uint32_t i = 0; i < count; i += 2) {
        data[i / 2] = static_cast<uint8_t>(vtl::HexDigitValue(static_cast<unsigned char>(text[i])) << 4 |
                                           vtl::HexDigitValue(static_cast<unsigned char>(text[i + 1])));
    }
    size = static_cast<uint8_t>(count / 2);
    return count;
}

// The caller provides room for 2 * size + 1 characters, including the terminator.
char* Key::ToHex(char* out) const {
    for (uint32_t i = 0; i < size; ++i) PutHexByte(out + 2 * i, data[i]);
    out[2 * size] = '\0';
    return out;
}

// Puts the first two bytes in front as directories: key ab cd ef becomes "ab/cd/abcdef", whose
// length is 2 * 3 + 6 = 12. The full length is returned even when the output is cut, so a result
// of capacity or more signals truncation. Missing bytes print as 00, and an empty key gives
// "00/00/".
uint32_t Key::ToCdnPath(char* out, uint32_t capacity) const {
    const uint32_t length = 2u * size + 6u;
    if (capacity < 6) {
        if (capacity != 0) out[0] = '\0';
        return length;
    }
    // The full path needs length + 1 characters; a shorter buffer gets the path cut at its end.
    char path[2 * MAX_SIZE + 7];
    PutHexByte(path, size > 0 ? data[0] : 0);
    path[2] = '/';
    PutHexByte(path + 3, size > 1 ? data[1] : 0);
    path[5] = '/';
    ToHex(path + 6);
    const uint32_t copied = length < capacity ? length : capacity - 1;
    std::memcpy(out, path, copied);
    out[copied] = '\0';
    return length;
}

// Orders by unsigned byte value, and a key that is a prefix of another sorts first: 01 02 comes
// before 01 02 00.
int CompareKeyBytes(const uint8_t* a, uint32_t sizeA, const uint8_t* b, uint32_t sizeB) {
    const uint32_t common = sizeA < sizeB ? sizeA : sizeB;
    if (common != 0) {
        const int c = std::memcmp(a, b, common);
        if (c != 0) return c;
    }
    return sizeA < sizeB ? -1 : (sizeA > sizeB ? 1 : 0);
}

// Compares size with the room left instead of computing offset + size, which could overflow. With
// limit 25, offset 10 and size 20 the room is 15, so the size becomes 15. An offset past the limit
// is kept, with size 0.
Span Span::Clip(uint64_t limit) const {
    Span result{offset, 0};
    if (offset <= limit) {
        const uint64_t room = limit - offset;
        result.size = size < room ? size : room;
    }
    return result;
}

// Goes through a temporary Key, so an oversized reference is cut to MAX_SIZE bytes before it is
// printed.
char* FormatDiagArg(char (&out)[KEY_DIAG_TEXT_SIZE], const KeyRef& key) { return Key(key).ToHex(out); }

char* FormatDiagArg(char (&out)[SPAN_DIAG_TEXT_SIZE], const Span& span) {
    std::snprintf(out, sizeof out, "{offset=%" PRIu64 ",size=%" PRIu64 "}", span.offset, span.size);
    return out;
}

void FormatValue(vtl::diag::Formatter& formatter, const KeyRef& key) {
    char text[KEY_DIAG_TEXT_SIZE];
    formatter.FormatString(FormatDiagArg(text, key));
}

void FormatValue(vtl::diag::Formatter& formatter, const Key& key) { FormatValue(formatter, KeyRef(key)); }

void FormatValue(vtl::diag::Formatter& formatter, const Span& span) {
    char text[SPAN_DIAG_TEXT_SIZE];
    formatter.FormatString(FormatDiagArg(text, span));
}

// Refers to the key's own bytes without copying them, so the key must outlive the reference.
KeyRef::KeyRef(const Key& key) : data(key.data), size(key.size) { CAVO_CHECK(size <= Key::MAX_SIZE); }

bool operator==(const Key& key, const KeyRef& ref) {
    return key.size == ref.size && (ref.size == 0 || std::memcmp(key.data, ref.data, ref.size) == 0);
}

}  // namespace cavo
