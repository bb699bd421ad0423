// The program's regular expressions: every pattern is compiled without regard to letter case.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// PCRE2's 8-bit compiled pattern and match data.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace Bootstrapper {

// A compiled pattern, for matching many texts.
class Regex {
public:
    explicit Regex(const char* pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // False when the pattern does not compile; such a pattern matches nothing.
    bool Usable() const { return m_code && m_match; }

    // Runs the pattern once over the first size bytes of text; on its first match, groups receives the whole
    // match and then each capture group (an unset group is empty).
    bool Match(const char* text, size_t size, std::vector<std::string>& groups);

private:
    ::pcre2_real_code_8* m_code = nullptr;
    ::pcre2_real_match_data_8* m_match = nullptr;
};

// Compiles pattern and matches it once; false when nothing matches or the pattern does not compile.
//   FirstMatch("SET\\s+(\\w+)", "x\nset  y", 8, groups) => true, {"set  y", "y"}
bool FirstMatch(const char* pattern, const char* text, size_t size, std::vector<std::string>& groups);

}  // namespace Bootstrapper
