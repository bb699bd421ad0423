/*
 * Reads text made of "name = value" lines, where a value is a list of fields separated by
 * whitespace. FindConfigValue locates the line, FieldCursor walks its fields, and the list readers
 * first count the fields and then parse them. Each of these passes searches the text again, so it
 * must not change between them. The int results are 1 for found, 0 for absent and -1 for bad data;
 * the list readers turn them into a bool, with an empty list for an absent name.
 */
#include "cavo/config.h"

#include <cstring>
#include <memory>

#include "cavo/log.h"
#include "vtl/util.h"

namespace cavo {

namespace {

// The cast keeps a byte of 0x80 or above from arriving as a negative number where char is signed.
bool IsSpaceChar(char c) { return vtl::IsSpace(static_cast<unsigned char>(c)); }

// Neither whitespace nor '=' is in this set, which is how FindConfigValue finds the end of a name.
bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// A view into the configuration text that copies nothing. Over "a  bb" Next gives "a", then "bb",
// then false.
struct FieldCursor {
    const char* p;
    const char* end;

    // The next field's range; false when the value has no more.
    bool Next(const char*& begin, uint32_t& length) {
        while (p < end && IsSpaceChar(*p)) ++p;
        if (p == end) return false;
        begin = p;
        while (p < end && !IsSpaceChar(*p)) ++p;
        length = static_cast<uint32_t>(p - begin);
        return true;
    }
};

// 1 with the cursor over the value, or the search result when it is not 1.
int FindFields(const char* text, uint32_t length, const char* name, FieldCursor& cursor) {
    const char* value = nullptr;
    uint32_t valueLength = 0;
    const int found = FindConfigValue(text, length, name, &value, &valueLength);
    if (found == 1) cursor = FieldCursor{value, value + valueLength};
    return found;
}

bool ParseKeyField(const char* field, uint32_t length, Key& key) {
    // Two hex digits make one byte, so an odd number of digits cannot be a key.
    if (length == 0 || length % 2 != 0) return false;
    return key.FromHex(field, length) != 0;
}

}  // namespace

// The first line with the name wins, and lines after it are not checked. The value points into
// text with no NUL after it and is trimmed at both ends: " a = 1 2 " gives "1 2" with length 3.
int FindConfigValue(const char* text, uint32_t length, const char* name, const char** value,
                    uint32_t* valueLength) {
    const size_t nameLength = name != nullptr ? std::strlen(name) : 0;
    const char* const end = text + length;
    const char* line = text;
    while (line < end) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* next = lineEnd != nullptr ? lineEnd + 1 : end;
        // The last line may lack its newline.
        if (lineEnd == nullptr) lineEnd = end;
        const char* b = line;
        const char* e = lineEnd;
        // Advanced before the checks, so that the continue for blank and comment lines still moves
        // to the next line.
        line = next;
        while (e > b && IsSpaceChar(e[-1])) --e;
        while (b < e && IsSpaceChar(*b)) ++b;
        // '#' starts a comment only as the first visible character; later in a line it is part of
        // the value.
        if (b == e || *b == '#') continue;

        const char* nameBegin = b;
        while (b < e && IsNameChar(*b)) ++b;
        const size_t lineNameLength = static_cast<size_t>(b - nameBegin);
        if (lineNameLength == 0) return -1;
        while (b < e && IsSpaceChar(*b)) ++b;
        if (b == e || *b != '=') return -1;
        ++b;
        while (b < e && IsSpaceChar(*b)) ++b;

        // The lengths are compared first, so "patch" does not match a "patch-size" line.
        if (name != nullptr && lineNameLength == nameLength &&
            std::memcmp(nameBegin, name, nameLength) == 0) {
            if (value != nullptr) *value = b;
            if (valueLength != nullptr) *valueLength = static_cast<uint32_t>(e - b);
            return 1;
        }
    }
    return 0;
}

// An absent name, an empty value and a malformed line before the name all give 0.
uint32_t CountConfigFields(const char* text, uint32_t length, const char* name) {
    FieldCursor cursor{};
    if (FindFields(text, length, name, cursor) != 1) return 0;
    uint32_t count = 0;
    const char* field;
    uint32_t fieldLength;
    while (cursor.Next(field, fieldLength)) ++count;
    return count;
}

// Copies exactly maxFields fields into buffer, each with a NUL, and points fields at them. Fewer
// fields or too small a buffer give -1; further fields are ignored.
int SplitConfigFields(const char* text, uint32_t length, const char* name, char** fields, uint32_t maxFields,
                      char* buffer, uint32_t bufferSize) {
    FieldCursor cursor{};
    const int found = FindFields(text, length, name, cursor);
    if (found != 1) return found;
    uint32_t used = 0;
    for (uint32_t i = 0; i < maxFields; ++i) {
        const char* field;
        uint32_t fieldLength;
        if (!cursor.Next(field, fieldLength)) return -1;
        // used never exceeds bufferSize, so the subtraction cannot wrap; the 1 is for the NUL.
        if (fieldLength + 1 > bufferSize - used) return -1;
        std::memcpy(buffer + used, field, fieldLength);
        buffer[used + fieldLength] = '\0';
        fields[i] = buffer + used;
        used += fieldLength + 1;
    }
    return 1;
}

// Needs maxKeys valid fields and ignores further ones. On -1 the keys before the bad field have
// already been written.
int ParseConfigKeys(const char* text, uint32_t length, const char* name, Key* keys, uint32_t maxKeys) {
    FieldCursor cursor{};
    const int found = FindFields(text, length, name, cursor);
    if (found != 1) return found;
    for (uint32_t i = 0; i < maxKeys; ++i) {
        const char* field;
        uint32_t fieldLength;
        if (!cursor.Next(field, fieldLength) || !ParseKeyField(field, fieldLength, keys[i])) return -1;
    }
    return 1;
}

bool ReadConfigKeyList(const char* text, uint32_t length, const char* name, std::vector<Key>& keys) {
    keys.clear();
    const uint32_t count = CountConfigFields(text, length, name);
    if (count == 0) return true;
    keys.resize(count);
    if (ParseConfigKeys(text, length, name, keys.data(), count) == -1) {
        CAVO_LOG(LOG_ERROR, "Config", "bad '%s' keys in build configuration", name);
        keys.clear();
        return false;
    }
    return true;
}

bool ReadConfigNumberList(const char* text, uint32_t length, const char* name,
                          std::vector<uint64_t>& numbers) {
    numbers.clear();
    const uint32_t count = CountConfigFields(text, length, name);
    if (count == 0) return true;
    // One scratch buffer of 20 bytes per field; a field that does not fit with its NUL is refused.
    const uint64_t bufferSize = uint64_t{count} * 20;
    auto buffer = std::make_unique<char[]>(bufferSize);
    auto fields = std::make_unique<char*[]>(count);
    // The fields are packed one after another, so short ones leave room for long ones: two fields
    // share 40 bytes, and a first field "5" uses 2 of them.
    if (SplitConfigFields(text, length, name, fields.get(), count, buffer.get(),
                          static_cast<uint32_t>(bufferSize)) != 1) {
        CAVO_LOG(LOG_ERROR, "Config", "bad '%s' in build configuration", name);
        return false;
    }
    numbers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* p = fields[i];
        // A sign is refused here too, as the first character must be a digit.
        if (*p < '0' || *p > '9') {
            CAVO_LOG(LOG_ERROR, "Config", "invalid field '%s' in build configuration", name);
            numbers.clear();
            return false;
        }
        uint64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            // Tested before the multiplication, which could wrap. After 1844674407370955161 a
            // digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the limit drops to
            // 1844674407370955160 and the number is refused.
            if (value > (UINT64_MAX - digit) / 10) {
                CAVO_LOG(LOG_ERROR, "Config", "invalid field '%s' in build configuration", name);
                numbers.clear();
                return false;
            }
            value = value * 10 + digit;
        }
        numbers.push_back(value);
    }
    return true;
}

}  // namespace cavo
