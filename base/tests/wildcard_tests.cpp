/*
 * MatchWildcard is tested as a match of the whole text, where * takes any run, ? exactly one
 * character, and a backslash makes the next character literal, with A-Z folded. A table covers the
 * rules, and a long input covers the running time.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Wildcard.h"

namespace {

using Quillmar::String::MatchWildcard;

TEST(Wildcard, MatchesTableOfCases) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // Patterns are C++ literals, so a doubled backslash is one in the pattern.
    const Case cases[] = {
        {"config.hym", "Config*.hym", true},
        {"CONFIG-X.HYM", "Config*.hym", true},
        {"config.hymn", "Config*.hym", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a*b", "a\\*b", true},
        {"axb", "a\\*b", false},
        {"a\\", "a\\", true},  // a final backslash is itself literal
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"", "?", false},
        {"a.txt2", "*.txt", false},
        {"a.txt", "*.txt", true},
        {"a.txt.txt", "*.txt", true},
        {"abcabd", "*abd", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"abc", "***", true},
        {"ab", "a*?*b", false},
        {"axb", "a*?*b", true},
        {"x?y", "x\\?y", true},
        {"xzy", "x\\?y", false},
        {"[ab]", "[AB]", true},  // only A-Z fold; brackets are plain characters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchWildcard(c.text, c.pattern), c.match) << c.text << " vs " << c.pattern;
    }
}

// Naive backtracking takes exponential time here; a bounded matcher answers at once.
TEST(Wildcard, ManyStarsStayLinear) {
    // The missing 'b' is the costly case, because failure is certain only once no placement of the
    // stars is left. Without it the pattern needs just 2000 of the 5000 letters and matches.
    std::string text(5000, 'a');
    std::string pattern;
    for (int i = 0; i < 2000; ++i) pattern += "*a";
    EXPECT_FALSE(MatchWildcard(text.c_str(), (pattern + "b").c_str()));
    EXPECT_TRUE(MatchWildcard(text.c_str(), pattern.c_str()));
}

}  // namespace
