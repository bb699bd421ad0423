/*
 * Checks the project's own printf engine. Where the C library knows a format, both format the same
 * arguments and the texts must match; conversions such as %S, %P and %I64d are compared with fixed
 * texts. The result counts the characters stored, so a cut text reports what fitted. A format that
 * is not supported gives 0, and a width, precision or total beyond the range of int gives -1, both
 * with an empty text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "base/String.h"

namespace {

using Quillmar::String::Printf;

// Formats into 512 characters and checks that the returned count is the length of the text. The
// arguments travel on as C varargs, so their types must fit the format exactly. EXPECT is used
// because the fatal ASSERT forms cannot stand in a function that returns a value.
template <typename... A>
std::string Ours(const char* fmt, A... args) {
    char buf[512];
    int n = Printf(buf, sizeof(buf), fmt, args...);
    EXPECT_EQ(n, static_cast<int>(std::char_traits<char>::length(buf))) << fmt;
    return buf;
}

// Into a buffer of 8 characters, the result checked against the text written.
template <typename... A>
std::string Ours8(const char* fmt, A... args) {
    // Seven characters and the terminator fit, which is enough to see how a huge field begins.
    char buf[8];
    const int n = Printf(buf, sizeof(buf), fmt, args...);
    EXPECT_EQ(n, static_cast<int>(std::char_traits<char>::length(buf))) << fmt;
    return buf;
}

// Formats the same arguments with both engines. Both buffers hold 512 characters, so a longer text
// would be cut at the same place.
template <typename... A>
void ExpectGlibc(const char* fmt, A... args) {
    char ref[512];
    // The formats come from the tests' own table; glibc formats each one as the reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(ref, sizeof(ref), fmt, args...);
#pragma GCC diagnostic pop
    EXPECT_EQ(Ours(fmt, args...), ref) << "format " << fmt;
}

TEST(Printf, AgreesWithGlibcOnSupportedConversions) {
    int local = 0;
    void* ptr = &local;
    ExpectGlibc("%d|%5d|%-5d|%05d|%+d|% d|%.3d", 42, -42, 7, 42, 5, 5, 7);
    ExpectGlibc("%i %o %#o %x %#X %u", -1, 8, 8, 255, 255, -1);
    ExpectGlibc("%c%c%3c", 'A', 'z', 'q');
    ExpectGlibc("%lld %llu %llx %#llX %20lld", -5000000000LL, 18446744073709551615ULL, 0x123456789abcLL,
                0xfedcba9876543210ULL, 42LL);
    ExpectGlibc("%f %.2f %10.3e %E %g %G %#g %-12.4f|", 3.14159, 2.675, 12345.678, 0.5, 0.0001, 1e20, 1.0,
                -1.5);
    ExpectGlibc("%s|%.2s|%-6s|%6s|%s", "text", "text", "ab", "ab", "");
    // The null pointer has to come out as glibc writes it, "(nil)".
    ExpectGlibc("%p %p", ptr, static_cast<void*>(nullptr));
    // Zero gets no 0x prefix from '#'. 2.5 and 0.5 lie halfway between two integers and round to
    // the even one, giving +2 and 0. The last values cover infinity, a negative NaN and a very
    // small number.
    ExpectGlibc("%#x|%#o|% 05d|%-+6d|%+.0f|%.0f|%#.3g|%e|%f|%G", 0, 0, 42, 7, 2.5, 0.5, 1.0, HUGE_VAL, -NAN,
                1e-300);
    ExpectGlibc("100%% %d%%%d", 1, 2);
    ExpectGlibc("plain text without conversions");
    // Arguments are picked by position here, so the text is "x=5".
    ExpectGlibc("%2$s=%1$d", 5, "x");
}

// The integer, character, text and pointer conversions are formatted without the C library (the crash
// handler formats with them): every combination of flags, width and precision agrees with it.
TEST(Printf, OwnConversionsAgreeWithGlibcForEveryFlagWidthAndPrecision) {
    const char* const flagSets[] = {"", "-", "0", "+", " ", "#", "-+", "0+", "- ", "#0", "#-", "0 "};
    const char* const widths[] = {"", "1", "5", "12"};
    // A lone "." means precision 0, and with it the value 0 prints no digits.
    const char* const precisions[] = {"", ".", ".0", ".1", ".4", ".10"};
    // The smallest int is written as a subtraction because 2147483648 is not an int literal and
    // the minus sign is applied only afterwards.
    const int ints[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1};
    const long long longs[] = {0, -5000000000LL, 9223372036854775807LL, -9223372036854775807LL - 1};
    // For a null text glibc prints "(null)" only when the precision has room for all six
    // characters: .10 shows it, .4 gives an empty text.
    const char* const texts[] = {"", "ab", "text!", nullptr};
    int local = 0;
    void* const pointers[] = {&local, nullptr, reinterpret_cast<void*>(0xabcULL)};
    for (const char* flags : flagSets) {
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                // One pass builds, for example, "%0+12.4", and the loops below append "d" or "lld"
                // to it. The 12 flag sets, 4 widths and 6 precisions make 288 such beginnings.
                const std::string spec = std::string("%") + flags + width + precision;
                for (const char* conversion : {"d", "i", "u", "o", "x", "X"}) {
                    const std::string f = spec + conversion;
                    for (int v : ints) ExpectGlibc(f.c_str(), v);
                    const std::string f64 = spec + "ll" + conversion;
                    for (long long v : longs) ExpectGlibc(f64.c_str(), v);
                }
                if (precision[0]) continue;  // no precision for the rest
                const std::string c = spec + "c";
                const int chars[] = {'A', ' ', 0x7f};
                for (int v : chars) ExpectGlibc(c.c_str(), v);
                const std::string p = spec + "p";
                for (void* v : pointers) ExpectGlibc(p.c_str(), v);
            }
        }
    }
    for (const char* width : widths) {
        for (const char* precision : precisions) {
            // The other flags have no defined meaning for a string in the C standard, so glibc
            // would be no reference for them.
            for (const char* flags : {"", "-"}) {
                const std::string f = std::string("%") + flags + width + precision + "s";
                for (const char* text : texts) ExpectGlibc(f.c_str(), text);
            }
        }
    }
}

// Pointers and 64-bit values are fetched with their own widths, in any order and any position.
TEST(Printf, FetchesEachArgumentWithItsWidth) {
    int local = 0;
    void* ptr = &local;
    char expect[128];
    // The order mixes pointers, 64-bit and 32-bit integers and a double; a value fetched with the
    // wrong width or kind would spoil itself or those after it.
    std::snprintf(expect, sizeof(expect), "%s %lld %p %d %f", "a", -5000000000LL, ptr, 7, 0.25);
    EXPECT_EQ(Ours("%s %lld %p %d %f", "a", -5000000000LL, ptr, 7, 0.25), expect);
    // Position 1 is used twice, as %I64d and as %lld. Both name the same type, so this is allowed,
    // unlike the %d and %s on one position that the next test refuses.
    EXPECT_EQ(Ours("%3$s %1$I64d %2$.1f %1$lld", 5000000000LL, 2.5, "z"), "z 5000000000 2.5 5000000000");
    EXPECT_EQ(Ours("%lld|%I64d|%I64u|%I64x", 5000000000LL, 5000000000LL, 5000000000ULL, 0x1ffffffffLL),
              "5000000000|5000000000|5000000000|1ffffffff");
    EXPECT_EQ(Ours("%-2$5d|%1$s", "s", 3), "    3|s");  // flags before the '$' are dropped
}

TEST(Printf, RefusedFormatsGiveAnEmptyText) {
    const char* refused[] = {
        "%ld",
        "%hd",
        "%zu",
        "%jd",
        "%td",
        "%*d",
        "%n",
        "%a",
        "%Lf",
        "%lf",
        "%llf",
        "%lls",
        "%I32d",
        "%0$d",
        "%65$d",
        "%$d",
        "%1$2$d",
        "%q",
        "abc %",
        "%0000000000000000000000000000000000000000000000000000000000000000d",  // over 63 characters
    };
    for (const char* fmt : refused) {
        // The buffer starts with text in it, so the check shows that a refused format clears it
        // instead of leaving the old content.
        char buf[32] = "untouched";
        EXPECT_EQ(Printf(buf, sizeof(buf), fmt, 1, 2), 0) << fmt;
        EXPECT_STREQ(buf, "") << fmt;
    }
    char buf[32] = "x";
    EXPECT_EQ(Printf(buf, sizeof(buf), "%1$d %1$s", 1), 0);  // one position, two types
    EXPECT_EQ(Printf(buf, sizeof(buf), "%2$d", 1, 2), 0);    // position 1 unused: its width is unknown
    // A null format still empties the buffer. With a size of 0 or a null buffer there is no place
    // for even a terminator, and the result is 0 as well.
    EXPECT_EQ(Printf(buf, sizeof(buf), nullptr), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Printf(buf, 0, "%d", 1), 0);
    EXPECT_EQ(Printf(nullptr, 8, "%d", 1), 0);
}

// A width or precision that the int result cannot count is refused at once, as the C library refuses
// it, and so is a whole text longer than that; one it can count costs no more than the buffer holds.
TEST(Printf, WidthsAndPrecisionsBeyondTheResultAreRefused) {
    // The limit is 2147483647, the largest int, so 2147483648 is the first width refused. The
    // numbers with twenty digits would overflow a 64-bit counter too, so the parser must notice
    // the overflow while it reads the digits.
    const char* refused[] = {
        "%99999999999999999999d",
        "%.99999999999999999999d",
        "%9999999999d",
        "%2147483648i",
        "%.2147483648u",
        "%-0099999999999999999999x",
        "%.5.99999999999999999999o",
        "%99999999999999999999c",
        "%99999999999999999999%",
        "%1$99999999999999999999d",
        "%2147483647dx",             // together longer than the result counts
        "%2147483647d%2147483647d",  //
    };
    for (const char* fmt : refused) {
        char buf[16] = "untouched";
        // The result is -1 here, not the 0 of an unsupported conversion, so a caller can tell the
        // two apart.
        EXPECT_EQ(Printf(buf, sizeof buf, fmt, 1, 2), -1) << fmt;
        EXPECT_STREQ(buf, "") << fmt;
    }
    const uint16_t wide[] = {'w', 0};
    char buf[8] = "x";
    EXPECT_EQ(Printf(buf, sizeof buf, "%99999999999999999999s", "t"), -1);
    EXPECT_EQ(Printf(buf, sizeof buf, "%.99999999999999999999s", "t"), -1);
    EXPECT_EQ(Printf(buf, sizeof buf, "%.99999999999999999999S", wide), -1);
    EXPECT_EQ(Printf(buf, sizeof buf, "%99999999999999999999f", 1.5), -1);
    EXPECT_EQ(Printf(buf, sizeof buf, "%.2147483648e", 1.5), -1);
    EXPECT_EQ(Printf(buf, sizeof buf, "%99999999999999999999lld", 1LL), -1);
    // The first field alone is as long as the result can count, and the one character of "u" goes
    // past it.
    EXPECT_EQ(Printf(buf, sizeof buf, "%2147483647s%s", "t", "u"), -1);
    // Two characters and 2147483646 digits make 2147483648, one too many. The table below has the
    // same format with one digit less, which just fits.
    EXPECT_EQ(Printf(buf, sizeof buf, "%.2147483646f", 1.0), -1);  // "1." and the digits

    // These totals can still be counted, as in "%-2147483646dx" with 2147483646 + 1 = 2147483647.
    // Each text must begin correctly and stop at seven characters, without the engine producing
    // the rest.
    const struct {
        std::string got;
        const char* want;
    } counted[] = {
        {Ours8("%2147483647d", 1), "       "},    {Ours8("%-2147483646dx", 1), "1      "},
        {Ours8("%.2147483647d", 1), "0000000"},   {Ours8("%02147483647d", -1), "-000000"},
        {Ours8("%2147483647S", wide), "       "}, {Ours8("%.2147483645f", 1.0), "1.00000"},
        {Ours8("%2147483647e", 1.0), "       "},  {Ours8("%02147483647f", -1.0), "-000000"},
        {Ours8("%-2147483647g", 1.0), "1      "},
    };
    for (const auto& c : counted) EXPECT_EQ(c.got, c.want);
}

// Past the digits a double can have, the engine adds the zeros of a precision itself: the text is the C
// library's.
TEST(Printf, FloatPrecisionsPastEveryDigitAgreeWithGlibc) {
    const char* const formats[] = {"%.1500f",  "%.2000e",       "%#.1800g",
                                   "%.1800g",  "%+01900.1200f", "%-1700.1500E",
                                   "%#.1300G", "% 01300.1101e", "%.1101f|%.1100f"};
    // 5e-324 is the smallest double and has 1074 digits after the point; the largest has 309
    // before it. The precisions from 1100 up therefore ask for more digits than either has.
    const double values[] = {1.0 / 3, 5e-324, 1.7976931348623157e308, -0.0, 1e-5, 123.456, HUGE_VAL, -NAN};
    for (const char* format : formats) {
        for (const double value : values) {
            // The longest text is the largest double in the last format, 2823 characters, so
            // nothing is cut and both results can be compared directly.
            char ours[4096], ref[4096];
            // The value is passed twice for the format with two conversions; the others ignore the
            // second one.
            const int n = Printf(ours, sizeof ours, format, value, value);
            const int r = std::snprintf(ref, sizeof ref, format, value, value);
            EXPECT_EQ(n, r) << format << ' ' << value;
            EXPECT_STREQ(ours, ref) << format << ' ' << value;
        }
    }
}

TEST(Printf, AtMostSixtyFourConversions) {
    std::string fmt;
    // Each "%%" counts as a conversion although it takes no argument, so the 65th makes the whole
    // format fail with 0.
    for (int i = 0; i < 64; ++i) fmt += "%%";
    EXPECT_EQ(Ours(fmt.c_str()), std::string(64, '%'));
    fmt += "%%";
    char buf[256];
    EXPECT_EQ(Printf(buf, sizeof(buf), fmt.c_str()), 0);
}

TEST(Printf, TruncatesToTheBuffer) {
    char buf[4];
    // The result is the 3 characters stored, where snprintf would report the full length of 7.
    EXPECT_EQ(Printf(buf, sizeof(buf), "%d items", 3), 3);
    EXPECT_STREQ(buf, "3 i");
    EXPECT_EQ(Printf(buf, sizeof(buf), "%s", "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
    // The cut may fall inside a number: of 123456 only the first digit fits.
    EXPECT_EQ(Printf(buf, sizeof(buf), "ab%lld", 123456LL), 3);
    EXPECT_STREQ(buf, "ab1");
    char one[1];
    // The only character goes to the terminator, so the count is 0.
    EXPECT_EQ(Printf(one, 1, "xyz"), 0);
    EXPECT_STREQ(one, "");
}

TEST(Printf, WideTextsAndUpperPointers) {
    // The UTF-16 units D83D DE00 are a surrogate pair for one character, U+1F600. In UTF-8 the
    // three characters take 1, 2 and 4 bytes, 7 together.
    const uint16_t wide[] = {'p', 0xE4, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(Ours("[%S]", wide), "[p\xc3\xa4\xf0\x9f\x98\x80]");
    // Width counts bytes of the UTF-8 text, not characters: 9 - 7 leaves two spaces.
    EXPECT_EQ(Ours("[%9S]", wide), "[  p\xc3\xa4\xf0\x9f\x98\x80]");
    EXPECT_EQ(Ours("[%-9S]", wide), "[p\xc3\xa4\xf0\x9f\x98\x80  ]");
    // Precision counts bytes as well. The first two characters take 3 of the 4 allowed, and the
    // next would need 4 more.
    EXPECT_EQ(Ours("[%.4S]", wide), "[p\xc3\xa4]");  // a character is never split
    EXPECT_EQ(Ours("[%S]", static_cast<const uint16_t*>(nullptr)), "[(null)]");
    EXPECT_EQ(Ours("%C%C", 0x20AC, 'x'),
              "\xe2\x82\xac"
              "x");

    int local = 0;
    char lower[64];
    std::snprintf(lower, sizeof(lower), "%p", static_cast<void*>(&local));
    std::string upper = lower;
    // toupper is defined only for values of unsigned char and EOF, hence the cast. The 0x prefix
    // is raised too, so %P has to print 0X.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Ours("%P", static_cast<void*>(&local)), upper);
}

TEST(Printf, IntoTheCommonBufferSize) {
    char text[Quillmar::String::kPrintfBufferSize];
    // This overload takes the array without a size and returns it, so the comparison is between
    // two pointers and the text is checked on the next line.
    EXPECT_EQ(Quillmar::String::Printf(text, "%d.%d.%d.%d", 1, 16, 1, 2943), text);
    EXPECT_STREQ(text, "1.16.1.2943");
    const std::string wide(2000, 'w');
    Quillmar::String::Printf(text, "%s", wide.c_str());
    EXPECT_EQ(std::string(text), wide.substr(0, sizeof text - 1));  // cut, always terminated
    Quillmar::String::Printf(text, "%zu", size_t(1));
    EXPECT_STREQ(text, "");  // a failed format leaves it empty
}

}  // namespace
