#include <gtest/gtest.h>

#include <string>

#include "platform/ascii.h"

namespace {

// Only the 26 letters fold: the neighbours of 'A'..'Z' and 'a'..'z' in the table ('@', '[', '`', '{') and
// bytes above 127 (UTF-8, Latin-1) stay as they are, whatever the locale would do to them.
TEST(Ascii, FoldsTheLettersAndNothingElse) {
    EXPECT_EQ(platform::LowerAscii(std::string("AZaz@[`{\xC4\xE4")), "azaz@[`{\xC4\xE4");
    EXPECT_EQ(platform::UpperAscii(std::string("AZaz@[`{\xC4\xE4")), "AZAZ@[`{\xC4\xE4");
}

TEST(Ascii, ComparesWithoutCase) {
    const struct {
        const char* a;
        const char* b;
        bool equal, aStartsWithB, aEndsWithB, aLess, bLess;
    } cases[] = {
        {"Content-Length", "content-LENGTH", true, true, true, false, false},
        {"Setup.LOG", "setup", false, true, false, false, true},
        {"Setup.LOG", ".log", false, false, true, false, true},
        {"Set", "setup", false, false, false, true, false},
        {"", "", true, true, true, false, false},
        {"[", "{", false, false, false, true, false},  // '[' does not fold to '{'
        {"\xC9", "\xE9", false, false, false, true, false},
        {"b", "A", false, false, false, false, true},
        {"\xE9", "z", false, false, false, false, true},  // unsigned: a UTF-8 byte sorts after ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(platform::EqualNoCase(c.a, c.b), c.equal);
        EXPECT_EQ(platform::StartsWithNoCase(c.a, c.b), c.aStartsWithB);
        EXPECT_EQ(platform::EndsWithNoCase(c.a, c.b), c.aEndsWithB);
        EXPECT_EQ(platform::LessNoCase(c.a, c.b), c.aLess);
        EXPECT_EQ(platform::LessNoCase(c.b, c.a), c.bLess);
    }
}

}  // namespace
