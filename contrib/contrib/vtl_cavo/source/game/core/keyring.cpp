/*
 * Loads encryption keys from text and hands them out by identifier. Parse splits the buffer into
 * lines, ParseLine turns each into an identifier and a value, and Add checks the lengths and
 * conflicts before storing the pair. GetKey then searches the stored entries linearly. Temporary
 * keys in Parse and the entries left at destruction are overwritten with zeros.
 */
#include "cavo/keyring.h"

#include <algorithm>
#include <cstring>

#include "cavo/contract.h"
#include "cavo/log.h"
#include "vtl/util.h"

namespace cavo {

namespace {

constexpr const char* kCategory = "KeyRing";

bool IsBlank(char c) { return vtl::IsSpace(static_cast<unsigned char>(c)); }

bool IsIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

enum class LineResult { EMPTY, ENTRY, GRAMMAR, NO_KEY };

// One line of the key-ring text into an identifier and a value; no copy of the line is made.
LineResult ParseLine(const char* begin, const char* end, Key* id, Key* value) {
    // A leading "##" is dropped and the rest parsed as an entry, whereas a line starting with a
    // single "#" is skipped as a comment. Plain prose after "##" is therefore a grammar error.
    if (end - begin >= 2 && begin[0] == '#' && begin[1] == '#') begin += 2;
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    if (begin == end || *begin == '#') return LineResult::EMPTY;
    const char* field = begin;
    while (begin < end && IsIdChar(*begin)) ++begin;
    const size_t fieldLength = static_cast<size_t>(begin - field);
    if (fieldLength < 4 || std::memcmp(field, "key-", 4) != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to parse key-id field");
        return LineResult::GRAMMAR;
    }
    while (begin < end && (IsBlank(*begin) || *begin == '=')) ++begin;
    if (begin == end) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to locate key-value before finding EOL");
        return LineResult::GRAMMAR;
    }
    // FromHex stops at the first character that is not a hex digit, so "key-01020304.x" yields the
    // four-byte identifier 01 02 03 04. Text after the value's digits is ignored in the same way.
    if (id->FromHex(field + 4, static_cast<uint32_t>(fieldLength - 4)) == 0) return LineResult::NO_KEY;
    if (value->FromHex(begin, static_cast<uint32_t>(end - begin)) == 0) return LineResult::NO_KEY;
    return LineResult::ENTRY;
}

}  // namespace

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead just
// before the memory is released.
void SecureWipe(void* data, size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

ResultCode IKeyService::Query(uint32_t, const void*, void*, void*) { return E_UNSUPPORTED_QUERY_TYPE; }

KeyRing::~KeyRing() {
    for (Entry& entry : m_entries) SecureWipe(&entry, sizeof entry);
}

// Stops at the first bad line with E_DATA_ERROR; entries added from earlier lines stay in the
// ring. An empty buffer succeeds.
ResultCode KeyRing::Parse(const char* buffer, size_t size) {
    if (!CAVO_CHECK(buffer != nullptr)) return E_INVALID_ARGUMENT;
    const char* end = buffer + size;
    int lineNumber = 0;
    for (const char* line = buffer; line < end;) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineEnd == nullptr) lineEnd = end;
        ++lineNumber;
        Key id;
        Key value;
        const LineResult parsed = ParseLine(line, lineEnd, &id, &value);
        ResultCode result = E_SUCCESS;
        if (parsed == LineResult::GRAMMAR || parsed == LineResult::NO_KEY) {
            CAVO_LOG(LOG_ERROR, kCategory, "failed to parse keyring at line '%d'", lineNumber);
            result = E_DATA_ERROR;
        } else if (parsed == LineResult::ENTRY && !Add(id, value)) {
            CAVO_LOG(LOG_ERROR, kCategory, "failed to add key to keyring");
            result = E_DATA_ERROR;
        }
        // Wiping comes before the result test so that the failure return clears the key material
        // too.
        SecureWipe(&id, sizeof id);
        SecureWipe(&value, sizeof value);
        if (result != E_SUCCESS) return result;
        line = lineEnd + 1;
    }
    return E_SUCCESS;
}

// Identifiers must have 4 to 16 bytes and values at most 16. Repeating an identical pair succeeds
// without storing it again, but the same identifier with another value is refused and the first
// value is kept.
bool KeyRing::Add(const Key& keyId, const Key& keyValue) {
    if (keyId.size < 4 || keyId.size > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to load key-id, length = %d", keyId.size);
        return false;
    }
    if (keyValue.size > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to load key-value, length = %d", keyValue.size);
        return false;
    }
    for (const Entry& entry : m_entries) {
        if (!(entry.id == keyId)) continue;
        if (entry.value == keyValue) {
            CAVO_LOG(LOG_WARNING, kCategory, "duplicate key entry ignored for keyring");
            return true;
        }
        CAVO_LOG(LOG_WARNING, kCategory, "duplicate key-id detected with diffent key-values");
        return false;
    }
    m_entries.push_back(Entry{keyId, keyValue});
    return true;
}

// Returns the full size of the stored value even when bufferSize is smaller and only part was
// copied, so callers must compare the two. A null buffer just asks for the size. An unknown
// identifier or one of invalid length returns 0.
size_t KeyRing::GetKey(const uint8_t* keyId, size_t keyIdSize, uint8_t* buffer, size_t bufferSize, void*) {
    if (keyIdSize < 4 || keyIdSize > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid key-id requested");
        return 0;
    }
    for (const Entry& entry : m_entries) {
        if (entry.id.size != keyIdSize || std::memcmp(entry.id.data, keyId, keyIdSize) != 0) continue;
        if (buffer != nullptr)
            std::memcpy(buffer, entry.value.data, std::min<size_t>(entry.value.size, bufferSize));
        return entry.value.size;
    }
    return 0;
}

}  // namespace cavo
