/*
 * Parses the header lines of a table whose cells are separated by '|', and formats UTC times.
 * ParseLine tells the lines apart by their first characters: "##" lines become key and value
 * entries, other '#' lines are ignored, and one remaining line may declare the columns as
 * name!TYPE:width. Each line is copied and cut up in place, so names and values are pointers into
 * texts the header owns.
 */
#include <cstdio>
#include <cstring>

#include "cavo/psvreaderwriter.h"
#include "vtl/util.h"

namespace cavo {

namespace {

// The cast keeps bytes above 127 from turning negative where char is signed.
bool IsSpaceChar(char c) { return vtl::IsSpace(static_cast<unsigned char>(c)); }

const char* SkipSpace(const char* p) {
    while (*p != '\0' && IsSpaceChar(*p)) ++p;
    return p;
}

std::unique_ptr<char[]> CopyText(const char* text) {
    const size_t length = std::strlen(text);
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text, length + 1);
    return copy;
}

uint32_t ParseEncoding(const char* begin, const char* end) {
    static const struct {
        const char* name;
        uint32_t encoding;
    } kTypes[] = {{"STRING", PSV_COLUMN_STRING}, {"DEC", PSV_COLUMN_DEC}, {"HEX", PSV_COLUMN_HEX}};
    const size_t length = static_cast<size_t>(end - begin);
    for (const auto& type : kTypes) {
        // The lengths must match too, so neither "DE" nor "DECX" passes for "DEC". The result 0
        // tells ParseColumns that the type is unknown.
        if (std::strlen(type.name) == length && vtl::StrNCaseCmp(begin, type.name, length) == 0) {
            return type.encoding;
        }
    }
    return 0;
}

}  // namespace

bool PSVHeader::ParseLine(const char* line) {
    if (line[0] == '#' && line[1] == '#') return ParseKeyLine(line);
    if (line[0] == '#') return true;
    // A second column line is refused but leaves the first one's columns in place.
    if (m_numColumns != 0) return false;
    if (!ParseColumns(line)) {
        // ParseColumns stores its text copy before it checks anything, so a failure has to clear
        // it.
        Reset();
        return false;
    }
    return true;
}

// Column names point into m_text, so both go together. The keys are kept.
void PSVHeader::Reset() {
    m_columns.reset();
    m_numColumns = 0;
    m_text.reset();
}

// "## name = a b" gives the key "name" with the values "a" and "b". A bare "##" is accepted
// without an entry, but text without '=' is refused.
bool PSVHeader::ParseKeyLine(const char* line) {
    std::unique_ptr<char[]> text = CopyText(line);
    char* p = const_cast<char*>(SkipSpace(text.get() + 2));
    if (*p == '\0') return true;
    char* equals = std::strchr(p, '=');
    if (equals == nullptr) return false;
    char* keyEnd = equals;
    while (keyEnd > p && IsSpaceChar(keyEnd[-1])) --keyEnd;
    *keyEnd = '\0';

    std::vector<const char*> values;
    char* v = equals + 1;
    for (;;) {
        while (*v != '\0' && IsSpaceChar(*v)) ++v;
        if (*v == '\0') break;
        values.push_back(v);
        while (*v != '\0' && !IsSpaceChar(*v)) ++v;
        if (*v == '\0') break;
        *v++ = '\0';
    }

    KeyValue entry;
    entry.key = p;
    entry.numValues = static_cast<uint32_t>(values.size());
    entry.values = std::make_unique<const char*[]>(values.size());
    std::copy(values.begin(), values.end(), entry.values.get());
    // Moving the owner does not move the characters, so the key and value pointers taken above
    // stay valid.
    entry.text = std::move(text);
    m_keys.push_back(std::move(entry));
    return true;
}

bool PSVHeader::ParseColumns(const char* line) {
    CAVO_CHECK(m_numColumns == 0);
    CAVO_CHECK(m_columns.get() == nullptr);
    m_text = CopyText(line);
    char* text = m_text.get();

    uint32_t numColumns = 1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '|') ++numColumns;
    }
    CAVO_CHECK(numColumns > 0);
    // The columns are built in a local array and handed over only when the whole line has parsed.
    auto columns = std::make_unique<Column[]>(numColumns);

    // "Region!STRING:0|Id!HEX:16" gives two columns, with widths 0 and 16. Spaces are skipped
    // around the name and after the width, but not around the type.
    char* p = text;
    uint32_t index = 0;
    for (;;) {
        if (index == numColumns) return false;
        while (*p != '\0' && IsSpaceChar(*p)) ++p;
        char* name = p;
        char* bang = std::strchr(p, '!');
        if (bang == nullptr) return false;
        char* nameEnd = bang;
        while (nameEnd > name && IsSpaceChar(nameEnd[-1])) --nameEnd;
        if (nameEnd == name) return false;
        // The search for '!' does not stop at the cell's end. In "A|B!DEC:4" it finds the one
        // after B, and the '|' in the name shows that the first cell has none.
        for (const char* c = name; c < nameEnd; ++c) {
            if (*c == '|' || *c == ':') return false;
        }
        char* typeBegin = bang + 1;
        char* colon = std::strchr(typeBegin, ':');
        if (colon == nullptr) return false;
        const uint32_t encoding = ParseEncoding(typeBegin, colon);
        if (encoding == 0) return false;
        p = colon + 1;
        uint64_t width = 0;
        const char* digits = p;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + static_cast<uint64_t>(*p - '0');
            // Testing after each digit stops long before the 64-bit width could wrap.
            if (width > UINT32_MAX) return false;
            ++p;
        }
        if (p == digits) return false;
        while (*p != '\0' && IsSpaceChar(*p)) ++p;
        const char next = *p;
        if (next != '\0' && next != '|') return false;
        *nameEnd = '\0';
        columns[index] = Column{name, encoding, index, static_cast<uint32_t>(width)};
        ++index;
        if (next == '\0') break;
        ++p;
    }
    if (!CAVO_CHECK(index == numColumns)) return false;
    m_columns = std::move(columns);
    m_numColumns = numColumns;
    return true;
}

const PSVHeader::KeyValue* PSVHeader::FindKey(const char* key) const {
    for (const KeyValue& entry : m_keys) {
        // Repeated keys are all kept, and the first one wins here.
        if (std::strcmp(entry.key, key) == 0) return &entry;
    }
    return nullptr;
}

// Returns the number of all matching keys, even beyond capacity, so a call with capacity 0 tells
// how large the array must be.
uint32_t PSVHeader::GetTagKeys(const char** out, uint32_t capacity) const {
    uint32_t count = 0;
    for (const KeyValue& entry : m_keys) {
        if (std::strncmp(entry.key, "tag-", 4) != 0) continue;
        if (count < capacity) out[count] = entry.key;
        ++count;
    }
    return count;
}

char* FormatUtcTime(char out[21], int64_t seconds) {
    // Days to civil date, proleptic Gregorian calendar.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds towards zero, so times before 1970 need a step back: -1 becomes day -1 with
    // 86399 seconds, which is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap
    // day comes last and does not shift the other months.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. For time 0 dayOfYear is 306, so mp is 10, the month 1 and the
    // day 306 - 306 + 1 = 1; January and February then add one to the year.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year % 10000),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    std::memcpy(out, text, 20);
    out[20] = '\0';
    return out;
}

}  // namespace cavo
