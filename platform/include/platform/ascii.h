// ASCII case folding for the names the program compares case-blind (hosts, schemes, header names, proxy
// bypass entries, product codes, font families, file names, resource names): only 'A'..'Z' and 'a'..'z'
// change, whatever the locale, so every layer folds a name the same way and no byte above 127 is touched.
#pragma once

#include <string>
#include <string_view>

namespace platform {

//   LowerAscii('Q') => 'q'   LowerAscii('\xC4') => '\xC4'
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
//   UpperAscii('q') => 'Q'   UpperAscii('\xE4') => '\xE4'
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

//   LowerAscii("Eu.Example.NET") => "eu.example.net"
inline std::string LowerAscii(std::string text) {
    for (char& c : text) c = LowerAscii(c);
    return text;
}
//   UpperAscii("cn") => "CN"
inline std::string UpperAscii(std::string text) {
    for (char& c : text) c = UpperAscii(c);
    return text;
}

//   EqualNoCase("Content-Length", "content-length") => true   EqualNoCase("ab", "abc") => false
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

//   StartsWithNoCase("Setup.LOG", "setup") => true   StartsWithNoCase("Set", "setup") => false
constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

//   EndsWithNoCase("Setup.LOG", ".log") => true
constexpr bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// The order of the folded texts, byte by byte as unsigned values; a prefix sorts first.
//   LessNoCase("abc", "ABD") => true   LessNoCase("AB", "abc") => true   LessNoCase("b", "A") => false
constexpr bool LessNoCase(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace platform
