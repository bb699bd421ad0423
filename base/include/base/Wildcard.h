// Whole-text wildcard matching ('*', '?', '\\' escapes, ASCII case ignored) for picking files by name.
#pragma once

namespace Quillmar::String {

// True when the whole text matches the whole pattern. '*' matches any run of characters, '?' any one
// character, '\\' makes the next pattern character literal (a final '\\' is itself literal); letters
// A-Z match either case. Runs in O(text × pattern) time with no recursion, however many '*' it holds.
//   MatchWildcard("CONFIG-X.HYM", "Config*.hym") => true
//   MatchWildcard("ac", "a?c")                   => false
//   MatchWildcard("a*b", "a\\*b")                => true
bool MatchWildcard(const char* text, const char* pattern);

}  // namespace Quillmar::String
