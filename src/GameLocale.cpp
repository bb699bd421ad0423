/*
 * Works out an installed game's locale from its files, trying file contents before file names. The
 * kx2 path opens an archive and decodes a small text file, then falls back to asset file names;
 * the qel path searches scripts for a SET locale line, then falls back to data folder names. Text
 * found in a file passes through FindLocaleInList, so the caller gets the list's own spelling, and
 * locale is written only when a detector succeeds.
 */
#include "GameLocale.h"

#include <algorithm>
#include <map>
#include <vector>

#include "CommandLine.h"
#include "FileText.h"
#include "Regex.h"
#include "archive/api/ZFile.h"
#include "base/File.h"
#include "base/Memory.h"
#include "base/String.h"
#include "base/Wildcard.h"
#include "platform/ascii.h"

namespace Bootstrapper {

namespace File = Quillmar::File;

// The two lists differ: enSG and plPL appear only here, enCN and enTW only in the qel list. Their
// order decides which locale wins when several are installed.
const char* const kKx2Locales[kGameLocaleCount] = {"enGB", "enUS", "koKR", "zhCN", "zhTW",
                                                   "deDE", "enSG", "esES", "esMX", "frFR",
                                                   "itIT", "plPL", "ptBR", "ptPT", "ruRU"};
const char* const kQelLocales[kGameLocaleCount] = {"enGB", "enUS", "koKR", "zhCN", "zhTW",
                                                   "deDE", "enCN", "enTW", "esES", "esMX",
                                                   "frFR", "itIT", "ptBR", "ptPT", "ruRU"};

namespace {

const char kConfigLocalePattern[] = "SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\"";

// The rank of a known run-once script, -1 for any other name.
int RunOnceRank(const std::string& name) {
    // Keys must be lower case, since the name is lowered before the lookup.
    static const std::map<std::string, int> ranks = {
        {"runonce-pum.hym", 0},       {"runonce-zor.hym", 1}, {"runonce-launcher.hym", 2},
        {"runonce-installer.hym", 3}, {"runonce.hym", 4},
    };
    auto found = ranks.find(platform::LowerAscii(name));
    return found == ranks.end() ? -1 : found->second;
}

struct ConfigListing {
    // Borrowed from the caller; it must outlive the directory walk.
    const char* pattern;
    std::vector<std::string> names;
};

bool CollectConfigFile(const File::DirEntry& entry) {
    ConfigListing* listing = static_cast<ConfigListing*>(entry.m_user);
    if (!entry.m_isDirectory && Quillmar::String::MatchWildcard(entry.m_name, listing->pattern))
        listing->names.push_back(entry.m_name);
    return true;
}

bool ReadProductLocale(const std::string& gameFolder, std::string& locale) {
    const std::string path = CombinePath(gameFolder, "Mods/Core.KX2Mod/Base.KX2Data");
    if (!IsFile(path)) return false;
    ZFileArchiveHandle archive = 0;
    if (!ZFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
    void* buffer = nullptr;
    uint32_t size = 0;
    bool found = false;
    if (ZFileLoadFile("ProductLocale.txt", &buffer, archive, &size, 0)) {
        const std::string text = ProductLocaleText(static_cast<const uint8_t*>(buffer), size);
        found = !text.empty() && FindLocaleInList(kKx2Locales, kGameLocaleCount, text, locale);
        // The loaded buffer has to be freed here; text is already a copy and does not depend on
        // it.
        Quillmar::Memory::Free(buffer);
    }
    ZFileCloseArchive(archive);
    return found;
}

}  // namespace

bool FindLocaleInList(const char* const* list, size_t count, const std::string& text, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        if (platform::EqualNoCase(list[i], text)) {
            out = list[i];
            return true;
        }
    }
    return false;
}

bool RunOnceOrder(const std::string& a, const std::string& b) {
    const int rankA = RunOnceRank(a);
    const int rankB = RunOnceRank(b);
    // A ranked name goes before an unranked one, and two unranked names compare false both ways,
    // which makes them equivalent, as the strict weak ordering needed for sorting requires.
    return rankA >= 0 && (rankB < 0 || rankA < rankB);
}

bool DetectLocaleInConfigText(const char* text, size_t size, std::string& locale) {
    std::vector<std::string> groups;
    if (!FirstMatch(kConfigLocalePattern, text, size, groups) || groups.size() < 2) return false;
    return FindLocaleInList(kQelLocales, kGameLocaleCount, groups[1], locale);
}

bool DetectLocaleInConfigFile(const std::string& folder, const char* fileName, std::string& locale) {
    std::string text;
    // Text beyond the cap is dropped, so a SET line after the first 1048576 bytes is not seen.
    if (!ReadFileText(CombinePath(folder, fileName), kMaxConfigFileBytes, text)) return false;
    return DetectLocaleInConfigText(text.data(), text.size(), locale);
}

bool DetectLocaleFromConfigFiles(const std::string& gameFolder, const char* pattern, std::string& locale,
                                 ConfigFileOrder order) {
    const std::string folder = CombinePath(gameFolder, "HYM");
    ConfigListing listing{pattern, {}};
    if (!File::EnumerateDirectory(folder.c_str(), &listing, &CollectConfigFile, false)) return false;
    // The system lists a folder in no fixed order; name order makes every run pick the same file.
    std::sort(listing.names.begin(), listing.names.end());
    // Stable, so names the order treats as equal keep the name order from the sort above:
    // "RunOnce-a.hym" stays before "RunOnce-b.hym", both behind the ranked scripts.
    if (order) std::stable_sort(listing.names.begin(), listing.names.end(), order);
    for (const std::string& name : listing.names) {
        if (!IsFile(CombinePath(folder, name))) continue;
        if (DetectLocaleInConfigFile(folder, name.c_str(), locale)) return true;
    }
    return false;
}

std::string ProductLocaleText(const uint8_t* data, size_t size) {
    if (!data) return std::string();
    // Worked example: FF FE 65 00 6E 00 55 00 53 00 is 10 bytes, so count is 5; the units become
    // EF BB BF 65 6E 55 53 in UTF-8, and skipping three bytes leaves "enUS".
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        // Only the first few units can reach the four characters after the mark.
        const size_t count = std::min<size_t>(size / 2, 8);
        uint16_t units[8];
        // Built from single bytes, so the result does not depend on the machine's byte order or on
        // data's alignment; an odd last byte is left out by size / 2.
        for (size_t i = 0; i < count; ++i)
            units[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
        char utf8[10];
        int written = 0;
        Quillmar::String::Utf16ToUtf8(utf8, sizeof utf8, units, static_cast<ptrdiff_t>(count), &written);
        std::string text(utf8, static_cast<size_t>(written));
        // substr throws when its start lies past the end, hence the clamp to the text's size.
        text = text.substr(std::min<size_t>(text.size(), 3), 4);  // after the mark's three UTF-8 bytes
        return text.substr(0, text.find('\0'));
    }
    size_t length = 0;
    while (length < 4 && length < size && data[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(data), length);
}

bool DetectKx2GameLocale(const std::string& gameFolder, std::string& locale) {
    if (ReadProductLocale(gameFolder, locale)) return true;
    for (const char* candidate : kKx2Locales) {
        if (IsFile(CombinePath(CombinePath(gameFolder, "Mods/Core.KX2Mod"),
                               std::string(candidate) + ".KX2Assets"))) {
            locale = candidate;
            return true;
        }
    }
    return false;
}

bool DetectQelGameLocale(const std::string& gameFolder, std::string& locale) {
    if (DetectLocaleFromConfigFiles(gameFolder, "RunOnce*.hym", locale, &RunOnceOrder)) return true;
    if (DetectLocaleFromConfigFiles(gameFolder, "Config*.hym", locale, nullptr)) return true;
    for (const char* candidate : kQelLocales) {
        // Folders are tried in list order, so with both enGB and deDE installed the answer is
        // enGB.
        if (IsDirectory(CombinePath(CombinePath(gameFolder, "Data"), candidate))) {
            locale = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace Bootstrapper
