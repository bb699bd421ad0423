// Bytes as a game configuration script and as a product locale file: a locale found is always one of
// the game's list, and a product locale text never holds more than four bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "GameLocale.h"

namespace {

bool InList(const char* const* list, const std::string& locale) {
    for (size_t i = 0; i < Bootstrapper::kGameLocaleCount; ++i)
        if (locale == list[i]) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string locale;
    if (Bootstrapper::DetectLocaleInConfigText(reinterpret_cast<const char*>(data), size, locale) &&
        !InList(Bootstrapper::kQelLocales, locale))
        __builtin_trap();

    const std::string text = Bootstrapper::ProductLocaleText(data, size);
    if (text.size() > 4 || text.find('\0') != std::string::npos) __builtin_trap();
    locale.clear();
    if (Bootstrapper::FindLocaleInList(Bootstrapper::kKx2Locales, Bootstrapper::kGameLocaleCount, text,
                                       locale) &&
        !InList(Bootstrapper::kKx2Locales, locale))
        __builtin_trap();
    return 0;
}
