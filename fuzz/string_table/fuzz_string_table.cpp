// Bytes as a string table and as an error-message table: loading refuses what it cannot read, and a
// table that loads answers every lookup from inside its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "StringTable.h"

namespace {

bool NoFonts(const char*) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Tables are read in place and their records are aligned, as a resource is.
    std::vector<uint32_t> aligned(size / 4 + 1);
    if (size) memcpy(aligned.data(), data, size);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(aligned.data());

    const uint16_t langId = size >= 2 ? static_cast<uint16_t>(data[0] | data[1] << 8) : 0;
    Bootstrapper::StringTable table;
    table.SetFontTest(&NoFonts);
    if (table.Load(bytes, size, langId)) {
        if (!table.FindLocaleRecord("enUS") && !table.GetLocaleNames().empty()) __builtin_trap();
        for (const std::string& locale : table.GetLocaleNames()) {
            table.SetLocale(locale.c_str());
            for (const char* id : {"Btn_Cancel", "Bytes", "Updating_Wait", ""}) table.LookupString(id);
            table.GetNativeName(locale);
            table.GetLanguageIds(locale);
            table.GetFontForLocale(locale);
        }
        for (const char* name : {"ENUS", "enCN", "ptPT", "xxYY", ""}) table.SetLocale(name);
        table.DetectUserDefaultLocale(langId);
    }

    Bootstrapper::ErrorMessageTable errors(bytes, size);
    const char* begin = reinterpret_cast<const char*>(bytes);
    for (const char* locale : {"enUS", "deDE", "ptPT", "zhTW", "xx"}) {
        errors.SelectLocale(locale);
        for (uint32_t id : {1u, 12u, 700u, 1001u, 2000u, 3003u, 0xFFFFFFFFu}) {
            const char* text = errors.GetText(id);
            // A text starts and ends inside the blob.
            if (text && (text < begin || text + strlen(text) >= begin + size)) __builtin_trap();
        }
    }
    errors.GetCategory();
    return 0;
}
