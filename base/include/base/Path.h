// The text rules of paths, in one place: a separator is '/' or '\\' (the Windows rules, which also read
// POSIX paths); case-blind comparisons of names are platform/ascii.h's, which fold ASCII letters only. Pure
// text functions, no system calls; the bounded C-string path helpers (NormalizeSlashes, SplitPath,
// FindFileName…) in String.h build on these.
#pragma once

#include <string>

namespace Quillmar::Path {

//   IsSeparator('/') => true   IsSeparator('\\') => true   IsSeparator(':') => false
constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// first and second with one separator between them, by the rules of String::JoinPath (second without its
// leading separators; every separator takes the kind of the first one), but without a length limit and with
// '/' where first has no separator of its own.
//   Join("/opt/x", "Apps\\a") => "/opt/x/Apps/a"   Join("C:\\a", "/b/c") => "C:\\a\\b\\c"
//   Join("logs", "a.txt") => "logs/a.txt"          Join(".", "a") => "./a"       Join("", "/b") => "b"
std::string Join(const std::string& first, const std::string& second);

}  // namespace Quillmar::Path
