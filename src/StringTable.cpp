/*
 * Reads two packed tables in place: the localized strings, with their locales, aliases, language
 * ids, native names and fonts, and the error messages found by number. Both check their text
 * offsets while loading, so later lookups can follow them unchecked. Loading the string table
 * indexes it and picks a starting locale; SetLocale then moves the current block that the lookups
 * read from. Neither class copies its data, so the bytes must outlive the table. The free
 * functions at the end work on one process-wide table that is filled before main.
 */
#include "StringTable.h"

#include <cstring>

#include "base/Hash.h"
#include "base/Log.h"
#include "base/String.h"
#include "platform/ascii.h"
#include "platform/locale.h"
#include "platform/resource.h"
#include "ui/Rendering.h"

namespace Bootstrapper {

namespace {

const size_t kHeaderSize = 28;
const size_t kRecordSize = 16;
const size_t kAliasSize = 8;
const size_t kFormatBufferSize = 1024;

// Built byte by byte, so the value is little-endian on every machine and p needs no alignment:
// 0x34, 0x12 gives 0x1234.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit an int.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The locale letters of a stored field of width bytes, up to its first NUL.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// "0x0809" or "0809" as a 16-bit value; false for anything else.
bool ParseLangId(const char* text, uint16_t& value) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    // At most four digits may follow the optional prefix, so the result fits 16 bits. "0x" alone
    // is refused as empty.
    if (!*text || strlen(text) > 4) return false;
    uint32_t result = 0;
    for (; *text; ++text) {
        const char c = platform::UpperAscii(*text);
        if (c >= '0' && c <= '9')
            result = result * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            result = result * 16 + static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    value = static_cast<uint16_t>(result);
    return true;
}

}  // namespace

// Must ignore case just as LocaleNameEqual does: names that compare equal, such as "deDE" and
// "dede", have to hash alike or a hashed lookup would miss them.
size_t LocaleNameHash::operator()(const std::string& name) const {
    return Quillmar::Hash::FNV1a64NoCase(name.data(), name.size());
}

bool LocaleNameEqual::operator()(const std::string& a, const std::string& b) const {
    return platform::EqualNoCase(a, b);
}

StringTable::StringTable() : m_fontTest(&ui::IsFontInstalled) {}

// Drops every index together with the pointers into the old data. The font test is a setting, not
// table content, and is kept.
void StringTable::Clear() {
    m_data = nullptr;
    m_size = 0;
    m_idIndex.clear();
    m_records.clear();
    m_aliases.clear();
    m_fonts.clear();
    m_localeNames.clear();
    m_nativeNames.clear();
    m_langIds.clear();
    m_defaultName.clear();
    m_current = nullptr;
    m_currentName.clear();
    m_currentBlock = nullptr;
}

const char* StringTable::Text(size_t offset) const {
    // Tested first, so that m_size - offset below cannot wrap around. A non-null result is known
    // to have its terminating NUL inside the table.
    if (offset >= m_size) return nullptr;
    const char* text = reinterpret_cast<const char*>(m_data + offset);
    return memchr(text, 0, m_size - offset) ? text : nullptr;
}

bool StringTable::Load(const void* data, size_t size, uint16_t userLangId) {
    Clear();
    // Records are read in place, so the table must be as aligned as they are (a resource is).
    if (!data || reinterpret_cast<uintptr_t>(data) % alignof(LocaleRecord) != 0) return false;
    m_data = static_cast<const uint8_t*>(data);
    m_size = size;
    // Index fills the members as it goes, so a fault found halfway has to wipe what was already
    // stored; a failed load leaves an empty table, not the previous one.
    if (!Index(userLangId)) {
        Clear();
        return false;
    }
    return true;
}

bool StringTable::Index(uint16_t userLangId) {
    if (m_size < kHeaderSize || memcmp(m_data, "Str\0", 4) != 0 || ReadU32(m_data + 4) != 1) return false;
    const size_t langIdOffset = ReadU32(m_data + 8);
    const size_t nativeOffset = ReadU32(m_data + 12);
    const size_t fontOffset = ReadU32(m_data + 16);
    const size_t idCount = ReadU32(m_data + 20);
    const size_t recordCount = ReadU16(m_data + 24);
    const size_t aliasCount = ReadU16(m_data + 26);
    // idCount is below 2^32, so none of these sums overflows a 64-bit size.
    const size_t aliasStart = kHeaderSize + kRecordSize * recordCount;
    // The records, aliases and id offsets follow the header without gaps: with 2 records and 1
    // alias, the aliases start at 28 + 32 = 60 and the ids at 68.
    const size_t idStart = aliasStart + kAliasSize * aliasCount;
    // The count is capped because positions are stored as 16-bit values in m_idIndex.
    if (idStart + 2 * idCount > m_size || idCount > 0xFFFF) return false;

    // Records and their text blocks: every entry of a block must name a terminated text.
    std::vector<const LocaleRecord*> records;
    for (size_t i = 0; i < recordCount; ++i) {
        const LocaleRecord* record =
            reinterpret_cast<const LocaleRecord*>(m_data + kHeaderSize + kRecordSize * i);
        // The first four bytes of a record are the offset of its text block from the start of the
        // table; SetLocale reads the same field.
        const size_t block = ReadU32(m_data + kHeaderSize + kRecordSize * i);
        if (block + 2 * idCount > m_size) return false;
        // A block begins with one 16-bit offset per id, counted from the block's own start.
        // Checking them all here is what lets LookupString return a text without a test.
        for (size_t id = 0; id < idCount; ++id)
            if (!Text(block + ReadU16(m_data + block + 2 * id))) return false;
        records.push_back(record);
    }

    size_t langIdTotal = 0;
    // The language ids of all records form one run of texts, and the records' counts give its
    // length: counts of 2 and 1 mean three texts to read.
    for (const LocaleRecord* record : records) langIdTotal += record->langIdCount;
    size_t position = langIdOffset;
    for (size_t i = 0; i < langIdTotal; ++i) {
        const char* text = Text(position);
        uint16_t value = 0;
        if (!text || !ParseLangId(text, value)) return false;
        m_langIds.push_back(value);
        position += strlen(text) + 1;
    }
    // Each record's range must lie inside the run, since DetectUserDefaultLocale and
    // GetLanguageIds index it without checking.
    for (const LocaleRecord* record : records)
        if (size_t(record->firstLangId) + record->langIdCount > langIdTotal) return false;

    // Native names are stored one after another in record order, so this loop must visit the
    // records in the same order.
    position = nativeOffset;
    for (const LocaleRecord* record : records) {
        const char* text = Text(position);
        if (!text) return false;
        const std::string name = FieldText(record->name, sizeof record->name);
        m_records[name] = record;
        m_localeNames.push_back(name);
        m_nativeNames[name] = text;
        position += strlen(text) + 1;
    }

    // Every name resolves, in the end, to the "enUS" record.
    if (!m_records.count("enUS")) return false;

    for (size_t i = 0; i < aliasCount; ++i) {
        const char* alias = reinterpret_cast<const char*>(m_data + aliasStart + kAliasSize * i);
        // The target is not checked here; FindLocaleRecord passes over an alias that leads to no
        // record.
        m_aliases[FieldText(alias, 4)] = FieldText(alias + 4, 4);
    }

    for (size_t i = 0; i < idCount; ++i) {
        // Id names are found by 16-bit offsets from the start of the table, so each has to begin
        // within its first 65536 bytes. If a name occurs twice, the later position wins.
        const char* name = Text(ReadU16(m_data + idStart + 2 * i));
        if (!name) return false;
        m_idIndex[name] = static_cast<uint16_t>(i);
    }

    // Groups of a locale name and its faces, each list ended by an empty text; an empty name ends them all.
    position = fontOffset;
    // Each text read moves position on by at least one byte, and Text gives null past the end, so
    // both loops finish even when the closing empty texts are absent.
    for (;;) {
        const char* locale = Text(position);
        if (!locale) return false;
        position += strlen(locale) + 1;
        if (!*locale) break;
        std::vector<std::string> faces;
        for (;;) {
            const char* face = Text(position);
            if (!face) return false;
            position += strlen(face) + 1;
            if (!*face) break;
            faces.push_back(face);
        }
        m_fonts[locale] = faces;
    }

    // m_defaultName is still empty here, so a user language that matches no record leads to
    // "enUS". The name found then becomes the fallback for later lookups.
    const LocaleRecord* initial = FindLocaleRecord(DetectUserDefaultLocale(userLangId).c_str());
    if (initial) m_defaultName = FieldText(initial->name, sizeof initial->name);
    SetLocale(m_defaultName.c_str());
    return true;
}

// Tries the name itself, then its alias, then the default locale, then "enUS". An alias is
// followed once only, so its target must be a record and not another alias. The result is null
// only when the table has no "enUS" record, as after a failed load.
const LocaleRecord* StringTable::FindLocaleRecord(const char* name) const {
    const std::string key = name ? name : "";
    auto record = m_records.find(key);
    if (record != m_records.end()) return record->second;
    auto alias = m_aliases.find(key);
    if (alias != m_aliases.end()) {
        record = m_records.find(alias->second);
        if (record != m_records.end()) return record->second;
    }
    if (!m_defaultName.empty()) {
        record = m_records.find(m_defaultName);
        if (record != m_records.end()) return record->second;
    }
    record = m_records.find("enUS");
    return record != m_records.end() ? record->second : nullptr;
}

// An unknown name does not keep the current locale but switches to the fallback that
// FindLocaleRecord picks. m_currentName takes the record's own name, so after an alias it differs
// from the name passed in.
void StringTable::SetLocale(const char* name) {
    const LocaleRecord* record = FindLocaleRecord(name);
    if (!record) return;
    m_current = record;
    m_currentName = FieldText(record->name, 4);
    m_currentBlock = m_data + ReadU32(reinterpret_cast<const uint8_t*>(record));
}

std::string StringTable::LookupString(const std::string& id) const {
    auto position = m_idIndex.find(id);
    if (position == m_idIndex.end() || !m_currentBlock) return "{" + id + "}";
    // The id at position 3 has its entry at byte 6 of the block; an entry of 40 means the text
    // starts 40 bytes into the block.
    const uint8_t* entry = m_currentBlock + 2 * size_t(position->second);
    return reinterpret_cast<const char*>(m_currentBlock + ReadU16(entry));
}

std::string StringTable::VFormat(const char* id, va_list args) const {
    // The localized text is itself the format, so its conversions must agree with the caller's
    // arguments in every locale.
    const std::string format = LookupString(id ? id : "");
    char buffer[kFormatBufferSize];
    Quillmar::String::VPrintf(buffer, sizeof buffer, format.c_str(), args);
    // Ensures a terminator even for a text that fills the buffer; a result holds at most 1023
    // bytes.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string StringTable::Format(const char* id, ...) const {
    va_list args;
    va_start(args, id);
    std::string text = VFormat(id, args);
    va_end(args);
    return text;
}

std::string StringTable::FormatByteSize(uint64_t bytes) const {
    static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Steps are of 1000, not 1024, and stop at terabytes: 1234567 bytes become 1.234567 with unit
    // 2, "Megabytes", while 5000 terabytes stay 5000 terabytes.
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    char number[16];
    Quillmar::String::Printf(number, sizeof number, "%.2f", value);
    // Three significant digits, never cutting into the integer part.
    size_t length = strlen(number);
    // The digits are cut, not rounded again: "12.35" becomes "12.3" and "123.46" becomes "123",
    // while "1.23" stays. 999999 bytes print as "1000.00" and so show as 1000 kilobytes.
    if (length == 5)
        number[4] = '\0';
    else if (length >= 6)
        *strchr(number, '.') = '\0';
    std::string text = Format(kUnits[unit], number);
    // The comma goes in last, because the cut above looks for the dot.
    if (m_current && m_current->decimalComma)
        for (char& c : text)
            if (c == '.') c = ',';
    return text;
}

// The stored order is the order of preference: the first installed face wins. Aliases are not
// followed here, and an empty result means the caller has to choose a font itself.
std::string StringTable::GetFontForLocale(const std::string& locale) const {
    auto faces = m_fonts.find(locale);
    if (faces == m_fonts.end() || !m_fontTest) return std::string();
    for (const std::string& face : faces->second)
        if (m_fontTest(face.c_str())) return face;
    return std::string();
}

std::string StringTable::DetectUserDefaultLocale(uint16_t userLangId) const {
    // The low ten bits are the primary language: 0x0809 gives 0x0009. A locale that lists the bare
    // 0x0009 is only remembered, because a later one may list 0x0809 exactly and must win; among
    // several bare matches the last one stays.
    const uint16_t primary = userLangId & 0x3FF;
    std::string result;
    for (const std::string& name : m_localeNames) {
        const LocaleRecord* record = m_records.at(name);
        for (size_t i = 0; i < record->langIdCount; ++i) {
            const uint16_t id = m_langIds[record->firstLangId + i];
            if (id == userLangId) return name;
            if (id < 0x400 && id == primary) result = name;
        }
    }
    return result;
}

std::string StringTable::GetNativeName(const std::string& locale) const {
    auto name = m_nativeNames.find(locale);
    return name == m_nativeNames.end() ? std::string() : name->second;
}

std::vector<uint16_t> StringTable::GetLanguageIds(const std::string& locale) const {
    auto record = m_records.find(locale);
    if (record == m_records.end()) return {};
    auto first = m_langIds.begin() + record->second->firstLangId;
    return std::vector<uint16_t>(first, first + record->second->langIdCount);
}

std::vector<std::string> StringTable::GetFontFaces(const std::string& locale) const {
    auto faces = m_fonts.find(locale);
    return faces == m_fonts.end() ? std::vector<std::string>() : faces->second;
}

StringTable& GetStringTable() {
    // A local static is built on the first call, so the load before main does not depend on the
    // order in which other files' globals are set up.
    static StringTable table;
    return table;
}

void LoadStringTable() {
    uint32_t size = 0;
    const void* data = platform::LoadResourceData(platform::ProgramModule(), "STRINGS.BIN", "STRINGS", &size);
    // Without the resource the table is empty: every text shows its id in braces.
    if (!GetStringTable().Load(data, size, platform::GetUserDefaultLangID()) && data) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "The built-in string table is malformed";
    }
}

namespace {
// Loaded before main, like the other globals the entry relies on.
const bool g_stringTableLoaded = (LoadStringTable(), true);
}  // namespace

const LocaleRecord* FindLocaleRecord(const char* name) { return GetStringTable().FindLocaleRecord(name); }

// Changes the locale for every user of the free functions, as they all share one table.
void SetStringTableLocale(const char* name) { GetStringTable().SetLocale(name); }

std::string LookupString(const std::string& id) { return GetStringTable().LookupString(id); }

// Variable arguments cannot be passed on to another "..." function, so they go to VFormat as a
// va_list.
std::string FormatLocalizedString(const char* id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = GetStringTable().VFormat(id, args);
    va_end(args);
    return text;
}

std::string FormatByteSize(uint64_t bytes) { return GetStringTable().FormatByteSize(bytes); }

std::string GetFontForLocale(const std::string& locale) { return GetStringTable().GetFontForLocale(locale); }

std::string DetectUserDefaultLocale() {
    return GetStringTable().DetectUserDefaultLocale(platform::GetUserDefaultLangID());
}

// ErrorMessageTable

ErrorMessageTable::ErrorMessageTable(const uint8_t* blob, size_t size) {
    if (!blob || size < 12) return;
    const size_t localeCount = ReadU32(blob + 4);
    const size_t idCount = ReadU32(blob + 8);
    // After the 12-byte header come the ids, four bytes each, then eight bytes per locale: four of
    // name and four of block offset. With 3 ids the directory starts at 24, and 2 locales end it
    // at 40.
    const size_t directory = 12 + 4 * idCount;  // both counts are below 2^32: no overflow
    if (directory + 8 * localeCount > size) return;
    for (size_t i = 0; i < localeCount; ++i) {
        const size_t block = ReadU32(blob + directory + 8 * i + 4);
        if (block + 4 * idCount > size) return;
        for (size_t id = 0; id < idCount; ++id) {
            // Text offsets count from the locale's block, not from the start of the blob; GetText
            // adds them up the same way.
            const size_t text = block + size_t(ReadU32(blob + block + 4 * id));
            if (text >= size || !memchr(blob + text, 0, size - text)) return;
        }
    }
    // The members are set only after the whole blob has passed, so a malformed one leaves the
    // table without any texts.
    m_blob = blob;
    m_size = size;
    m_localeCount = static_cast<uint32_t>(localeCount);
    m_directory = blob + directory;
    for (size_t i = 0; i < idCount; ++i) m_idIndex[ReadU32(blob + 12 + 4 * i)] = static_cast<uint32_t>(i);
    // Has to come last, as the search reads the members set above. A blob without "enUS" has no
    // current block, and GetText gives null until another locale is selected.
    SelectLocale("enUS");
}

const uint8_t* ErrorMessageTable::FindLocaleBlock(const char* locale) const {
    if (!m_blob || !locale) return nullptr;
    for (uint32_t i = 0; i < m_localeCount; ++i) {
        const uint8_t* entry = m_directory + 8 * size_t(i);
        // Compares exactly four bytes, with regard to case, and stops at the end of a shorter
        // name, so "en" matches nothing. Characters after the fourth are ignored.
        size_t same = 0;
        while (same < 4 && locale[same] && static_cast<uint8_t>(locale[same]) == entry[same]) ++same;
        if (same == 4) return m_blob + ReadU32(entry + 4);
    }
    return nullptr;
}

// Unlike StringTable::SetLocale there is no fallback: an unknown locale returns false and the
// earlier selection stays.
bool ErrorMessageTable::SelectLocale(const char* locale) {
    const uint8_t* block = FindLocaleBlock(locale);
    if (!block) return false;
    m_currentBlock = block;
    return true;
}

// The pointer leads into the blob itself and stays valid only as long as the blob does. Null means
// an unknown id or no selected locale.
const char* ErrorMessageTable::GetText(uint32_t id) const {
    auto position = m_idIndex.find(id);
    if (!m_currentBlock || position == m_idIndex.end()) return nullptr;
    return reinterpret_cast<const char*>(m_currentBlock +
                                         ReadU32(m_currentBlock + 4 * size_t(position->second)));
}

std::vector<uint32_t> ErrorMessageTable::GetIds() const {
    std::vector<uint32_t> ids;
    for (const auto& entry : m_idIndex) ids.push_back(entry.first);
    return ids;
}

std::string ErrorMessageTable::GetCategory() const {
    // The category is the first three bytes of the blob, or fewer if a NUL comes sooner.
    return m_blob ? FieldText(reinterpret_cast<const char*>(m_blob), 3) : std::string();
}

}  // namespace Bootstrapper
