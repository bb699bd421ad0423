// ASCII case folding for the names the program compares case-blind (hosts, proxy bypass entries, product
// codes, font families, file names): only 'A'..'Z' change, whatever the locale, so every layer folds a
// name the same way.
#pragma once

#include <string>

namespace platform {

//   LowerAscii('Q') => 'q'   LowerAscii('\xC4') => '\xC4'
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

//   LowerAscii("Eu.Example.NET") => "eu.example.net"
inline std::string LowerAscii(std::string text) {
    for (char& c : text) c = LowerAscii(c);
    return text;
}

}  // namespace platform
