/*
 * Wraps PCRE2: the constructor compiles the pattern and sizes the match data for it, Match runs it
 * and copies the groups out as strings, and the destructor frees both. All calls on one object
 * share its match data, so two threads must not use the same Regex at once.
 */
#include "Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace Bootstrapper {

Regex::Regex(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error,
                           &offset, nullptr);
    if (m_code) m_match = pcre2_match_data_create_from_pattern(m_code, nullptr);
}

Regex::~Regex() {
    pcre2_match_data_free(m_match);
    pcre2_code_free(m_code);
}

bool Regex::Match(const char* text, size_t size, std::vector<std::string>& groups) {
    groups.clear();
    if (!Usable()) return false;
    int count = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(text), size, 0, 0, m_match, nullptr);
    if (count <= 0) return false;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m_match);
    for (int i = 0; i < count; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET)
            groups.emplace_back();
        else
            groups.emplace_back(text + ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    }
    // PCRE2's count ends at the last group that took part, so the list is padded to the pattern's
    // full number: "(a)|(b)" on "a" gives count 2, and the resize adds an empty third entry.
    uint32_t captures = 0;
    pcre2_pattern_info(m_code, PCRE2_INFO_CAPTURECOUNT, &captures);
    groups.resize(captures + 1);
    return true;
}

bool FirstMatch(const char* pattern, const char* text, size_t size, std::vector<std::string>& groups) {
    groups.clear();
    return Regex(pattern).Match(text, size, groups);
}

}  // namespace Bootstrapper
