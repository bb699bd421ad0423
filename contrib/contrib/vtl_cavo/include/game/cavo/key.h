// Content keys, byte spans and the result codes that every operation of the content library returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtl::diag {
class Formatter;
}

namespace cavo {

enum ResultCode : int32_t {
    E_CANCEL = -1,
    E_SUCCESS = 0,
    E_FAILURE,
    E_INVALID_ARGUMENT,
    E_UNSUPPORTED_QUERY_TYPE,
    E_INVALID_KEY_FORMAT,
    E_NOT_FOUND,
    E_NOT_AVAILABLE,
    E_EXISTS,
    E_DELETED,
    E_IS_DIRECTORY,
    E_NOT_DIRECTORY,
    E_END,
    E_ACCESS_DENIED,
    E_INSUFFICIENT_CAPACITY,
    E_DISK_FULL,
    E_IO_ERROR,
    E_DATA_ERROR,
    E_INTERNAL_DATA_ERROR,
    E_MISSING_CRYPTKEY,
    E_INVALID_SCUTELLEKEY,
    E_NOT_VERIFIED,
    E_NOT_ALIGNED,
    E_ASYNC,
    E_INVALID_PATH,
    E_ROLLBACK,
    E_STORAGE_INIT,
    E_INVALID_SEGMENT,
    E_BUSY,
};

// The code's name ("E_BUSY"), or "<invalid>" outside the enumeration. Static text.
const char* GetResultCodeName(ResultCode code);

struct KeyRef;

// A key of up to 23 bytes, usually the 16-byte MD5 of an object. Plain value, copied by value.
struct Key {
    static constexpr uint32_t MAX_SIZE = 23;

    uint8_t size = 0;
    uint8_t data[MAX_SIZE] = {};

    Key() = default;
    Key(const uint8_t* bytes, uint32_t n);
    explicit Key(const KeyRef& ref);

    // Copies n bytes over the start of the data; bytes beyond the new size keep what they held.
    void Assign(const uint8_t* bytes, uint32_t n);

    bool operator==(const Key& other) const;
    bool operator!=(const Key& other) const { return !(*this == other); }
    bool operator<(const Key& other) const;

    // Reads the leading run of hex digits within length; 0 (key unchanged) when the run is empty, odd
    // or longer than 46 digits, else the count of characters consumed. Later characters are not looked at.
    uint32_t FromHex(const char* text, uint32_t length);

    // Lowercase hex plus NUL; out holds 2 * size + 1 characters.
    char* ToHex(char* out) const;

    // "0a/1b/0a1b2c..." (missing first or second byte written as "00"), NUL-terminated; returns
    // 2 * size + 6 whatever the capacity. A capacity below 6 gets an empty text (nothing for 0).
    uint32_t ToCdnPath(char* out, uint32_t capacity) const;
};

// Unsigned bytewise comparison of the common prefix; a shorter key with an equal prefix is smaller.
int CompareKeyBytes(const uint8_t* a, uint32_t sizeA, const uint8_t* b, uint32_t sizeB);

// A byte range of an object; size ULONGLONG_MAX means "to the end of the object".
struct Span {
    static constexpr uint64_t TO_END = ~uint64_t{0};

    uint64_t offset = 0;
    uint64_t size = TO_END;

    // The part of the span below limit: same offset, size cut to limit - offset (0 past the limit).
    Span Clip(uint64_t limit) const;
};

// Texts of a key or span as arguments of a diagnostics line: the key as lowercase hex (at most 46
// characters), the span as "{offset=%d,size=%d}" (at most 55). Each returns out, NUL-terminated.
constexpr size_t KEY_DIAG_TEXT_SIZE = 2 * Key::MAX_SIZE + 1;
constexpr size_t SPAN_DIAG_TEXT_SIZE = 64;
char* FormatDiagArg(char (&out)[KEY_DIAG_TEXT_SIZE], const KeyRef& key);
char* FormatDiagArg(char (&out)[SPAN_DIAG_TEXT_SIZE], const Span& span);

// The same texts as arguments of a vtl diagnostics line: CAVO_LOG(level, "X", "key %s at %s", key, span).
void FormatValue(vtl::diag::Formatter& formatter, const KeyRef& key);
void FormatValue(vtl::diag::Formatter& formatter, const Key& key);
void FormatValue(vtl::diag::Formatter& formatter, const Span& span);

}  // namespace cavo
