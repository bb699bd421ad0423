// The text rules of paths, in one place: a separator is '/' or '\\' (the Windows rules, which also read
// POSIX paths), and case-blind comparisons fold ASCII letters only. Pure text functions, no system calls;
// the bounded C-string path helpers (NormalizeSlashes, SplitPath, FindFileName…) in String.h build on these.
#pragma once

#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace Quillmar::Path {

//   IsSeparator('/') => true   IsSeparator('\\') => true   IsSeparator(':') => false
constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

using platform::LowerAscii;

//   Join("logs", "a.txt") => "logs/a.txt"   Join("logs\\", "a.txt") => "logs\\a.txt"   Join("", "a") => "a"
inline std::string Join(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return IsSeparator(directory.back()) ? directory + name : directory + "/" + name;
}

//   StartsWithNoCase("Setup.LOG", "setup") => true   StartsWithNoCase("Set", "setup") => false
constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
    return true;
}

//   EndsWithNoCase("Setup.LOG", ".log") => true
constexpr bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && StartsWithNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace Quillmar::Path
