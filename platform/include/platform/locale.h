// The user's display language as a Windows-style language id (primary language in the low 10 bits,
// sub-language above), which the string table's locale records are keyed by.
#pragma once

#include <cstdint>

namespace platform {

// The language id of the user's locale setting: the first non-empty of LC_ALL, LC_MESSAGES and LANG;
// 0 when none is set or its language is not known.
uint16_t GetUserDefaultLangID();

// The language id of a POSIX locale name "ll[_CC][.codeset][@modifier]"; 0 for "C", "POSIX", an empty
// or unknown name. A known language with an unknown or missing country gets the default sub-language.
//   "de_DE.UTF-8" => 0x0407    "en_GB" => 0x0809    "pt" => 0x0416    "zh_SG" => 0x1004    "xx_YY" => 0
uint16_t LangIdFromLocaleName(const char* name);

}  // namespace platform
