// The installed game's locale, read from the game's own files when nothing else named one: the product
// locale file or the installed asset files of a kx2 game, the configuration scripts or the installed
// data folders of a qel game. Every reader answers a locale of its game's fixed list, or nothing.
//
// Runs on the calling thread; the only shared state is the run-once order, built once on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

constexpr size_t kGameLocaleCount = 15;
// In search order, each written as the game writes it.
extern const char* const kKx2Locales[kGameLocaleCount];
extern const char* const kQelLocales[kGameLocaleCount];

// Configuration files are read up to this many bytes.
constexpr uint32_t kMaxConfigFileBytes = 1 << 20;

// The list's entry that text equals without regard to ASCII case; false (out untouched) when none does.
//   "enus" => "enUS"   "enSG" in the qel list => false
bool FindLocaleInList(const char* const* list, size_t count, const std::string& text, std::string& out);

// Orders configuration file names; the run-once order ranks the game's known run-once scripts first.
typedef bool (*ConfigFileOrder)(const std::string& a, const std::string& b);
//   "runonce-launcher.hym" before "RunOnce.hym"; either before "runonce-x.hym"; unranked names are equal
bool RunOnceOrder(const std::string& a, const std::string& b);

// The locale of the first of the game folder's "HYM" scripts matching pattern (wildcards, case ignored),
// in name order and then, given one, in order's order, whose first SET locale line names a qel locale.
bool DetectLocaleFromConfigFiles(const std::string& gameFolder, const char* pattern, std::string& locale,
                                 ConfigFileOrder order);
// The qel locale named by the first SET locale line of folder/fileName.
bool DetectLocaleInConfigFile(const std::string& folder, const char* fileName, std::string& locale);
// The same over a text already read (size bytes; NULs are only characters).
//   "x\nset  locale \"enus\"" => "enUS"    "SET locale \"enSG\"" => false
bool DetectLocaleInConfigText(const char* text, size_t size, std::string& locale);

// The locale text of a product locale file: its first four bytes up to a NUL, or, after a UTF-16
// little-endian byte-order mark, its first four UTF-8 bytes up to a NUL. Odd lengths and unpaired
// surrogates are read like any other bytes.
std::string ProductLocaleText(const uint8_t* data, size_t size);

// The readers that the settings' DetermineGameLocale dispatches to ("kx2", "qel").
bool DetectKx2GameLocale(const std::string& gameFolder, std::string& locale);
bool DetectQelGameLocale(const std::string& gameFolder, std::string& locale);

}  // namespace Bootstrapper
