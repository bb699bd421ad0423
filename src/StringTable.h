// The localized texts of the window: the built-in string table STRINGS.BIN (string ids in every locale, the
// locales' language ids, native names, font faces, regions and number style, and locale aliases), and the
// reader of the built-in error-message tables. Both read their bytes in place and check every offset and
// length when they load, so a malformed table is refused instead of read out of bounds.
//
// No lock: the process-wide table is loaded before main and then used on the window (main) thread only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Bootstrapper {

// A locale's record as stored in the table.
struct LocaleRecord {
    uint32_t blockOffset;  // of the locale's text block
    char name[5];          // "enUS": language lower case, country upper case, NUL
    char region[3];        // two letters and NUL, or empty
    uint8_t decimalComma;  // 1: byte-size texts show ',' for '.'
    uint8_t firstLangId;   // index of its first language id in the language-id block
    uint8_t langIdCount;
    uint8_t reserved;
};
static_assert(sizeof(LocaleRecord) == 16, "the stored record is 16 bytes");

// Hash and equality of locale names without regard to ASCII case.
struct LocaleNameHash {
    size_t operator()(const std::string& name) const;
};
struct LocaleNameEqual {
    bool operator()(const std::string& a, const std::string& b) const;
};

class StringTable {
public:
    // Asked for each preferred face of a locale in turn; the window's installed-font test by default.
    typedef bool (*FontTest)(const char* faceName);

    StringTable();

    // Indexes a table held in data (not copied: it must outlive this object), detects the default locale
    // from userLangId and makes it current. A malformed table, or one without an "enUS" record, is refused:
    // false, and the table stays empty.
    bool Load(const void* data, size_t size, uint16_t userLangId);
    bool IsLoaded() const { return m_data != nullptr; }

    // The record that name resolves to, ASCII case ignored, first hit wins: the record of that name, the
    // record its alias names, the default locale's record, the "enUS" record. Null only for an empty table.
    //   "ENUS" => enUS    "enCN" => zhCN    "ptPT" => ptBR    "xxYY" => the default locale
    const LocaleRecord* FindLocaleRecord(const char* name) const;
    // Makes FindLocaleRecord(name) current; nothing changes when it is null.
    void SetLocale(const char* name);

    // The current locale's text of id; "{" + id + "}" for an id the table lacks.
    std::string LookupString(const std::string& id) const;
    // The text of id as a printf format over the arguments; results beyond 1023 characters are cut.
    std::string VFormat(const char* id, va_list args) const;
    std::string Format(const char* id, ...) const;
    // A byte count in decimal units with three significant digits, in the current locale's style.
    //   0 => "0.00 bytes"   1536 => "1.54 KB" (deDE "1,54 KB")   250000000 => "250 MB"   1e16 => "10000 TB"
    std::string FormatByteSize(uint64_t bytes) const;
    // The first of the locale's preferred faces that is installed; empty when there is none.
    std::string GetFontForLocale(const std::string& locale) const;
    // The name of the record that a Windows-style language id selects: an exact language id first, else
    // one that names only the primary language (low 10 bits); empty when none matches.
    std::string DetectUserDefaultLocale(uint16_t userLangId) const;

    const std::string& GetCurrentLocale() const { return m_currentName; }
    const LocaleRecord* GetCurrentRecord() const { return m_current; }
    const std::string& GetDefaultLocale() const { return m_defaultName; }
    // The language screen's list, in record order.
    const std::vector<std::string>& GetLocaleNames() const { return m_localeNames; }
    // The language's own name for itself; empty for a locale the table lacks.
    std::string GetNativeName(const std::string& locale) const;
    // The language ids that select the locale's record, and its preferred font faces in order.
    std::vector<uint16_t> GetLanguageIds(const std::string& locale) const;
    std::vector<std::string> GetFontFaces(const std::string& locale) const;

    void SetFontTest(FontTest test) { m_fontTest = test; }

private:
    void Clear();
    bool Index(uint16_t userLangId);
    const char* Text(size_t offset) const;  // null unless a NUL ends it inside the table

    template <typename T>
    using LocaleMap = std::unordered_map<std::string, T, LocaleNameHash, LocaleNameEqual>;

    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    std::map<std::string, uint16_t> m_idIndex;
    LocaleMap<const LocaleRecord*> m_records;
    LocaleMap<std::string> m_aliases;
    LocaleMap<std::vector<std::string>> m_fonts;
    std::vector<std::string> m_localeNames;
    std::map<std::string, std::string> m_nativeNames;
    std::vector<uint16_t> m_langIds;  // the language-id block, parsed
    std::string m_defaultName;
    const LocaleRecord* m_current = nullptr;
    std::string m_currentName;
    const uint8_t* m_currentBlock = nullptr;
    FontTest m_fontTest;
};

// The process-wide table, loaded from the resource "STRINGS.BIN" of type "STRINGS" before main runs.
StringTable& GetStringTable();
// (Re)loads the process-wide table from the program's resources with the user's language.
void LoadStringTable();
const LocaleRecord* FindLocaleRecord(const char* name);
void SetStringTableLocale(const char* name);
std::string LookupString(const std::string& id);
std::string FormatLocalizedString(const char* id, ...);
std::string FormatByteSize(uint64_t bytes);
std::string GetFontForLocale(const std::string& locale);
std::string DetectUserDefaultLocale();

// One built-in error-message table: the texts of a category's codes in each of its locales. The blob is
// read in place; a malformed one gives a table without codes.
class ErrorMessageTable {
public:
    // Indexes the blob and makes the "enUS" block current when it has one.
    ErrorMessageTable(const uint8_t* blob, size_t size);

    bool IsValid() const { return m_blob != nullptr; }
    // The block of the first directory entry whose four letters equal locale's first four characters
    // (case-sensitive); null when none does.
    const uint8_t* FindLocaleBlock(const char* locale) const;
    // Makes the locale's block current; false, with the current block unchanged, when there is none.
    bool SelectLocale(const char* locale);
    // The current block's text of id; null without a current block or for an id the table lacks.
    const char* GetText(uint32_t id) const;
    // The ids the table holds, in ascending order.
    std::vector<uint32_t> GetIds() const;
    // The category's three letters; empty for an invalid table.
    std::string GetCategory() const;

private:
    const uint8_t* m_blob = nullptr;
    size_t m_size = 0;
    std::map<uint32_t, uint32_t> m_idIndex;
    uint32_t m_localeCount = 0;
    const uint8_t* m_directory = nullptr;
    const uint8_t* m_currentBlock = nullptr;
};

}  // namespace Bootstrapper
