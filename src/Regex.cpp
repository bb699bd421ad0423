#include "Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace Bootstrapper {

bool FirstMatch(const char* pattern, const char* text, size_t size, std::vector<std::string>& groups) {
    groups.clear();
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_CASELESS, &error, &offset, nullptr);
    if (!code) return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    int count =
        match ? pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), size, 0, 0, match, nullptr) : -1;
    if (count > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        for (int i = 0; i < count; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET)
                groups.emplace_back();
            else
                groups.emplace_back(text + ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
        }
        uint32_t captures = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
        groups.resize(captures + 1);
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return count > 0;
}

}  // namespace Bootstrapper
