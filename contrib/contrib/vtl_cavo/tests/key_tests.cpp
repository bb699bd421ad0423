/*
 * Pins down how keys are parsed, printed, compared and limited in size, how spans are clipped, and
 * what text both give in a log line. Many cases sit in small tables run through one loop, and a
 * key's content is read back as text through the Hex helper. The contract test sends violations
 * into a global string through a handler that it installs first and puts back at its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cavo/contract.h"
#include "cavo/key.h"
#include "cavo/keyref.h"
#include "cavo/log.h"
#include "vtltest/diag_capture.h"

namespace cavo {
namespace {

// The return value becomes a std::string, which copies the digits before the local buffer goes out
// of scope.
std::string Hex(const Key& key) {
    char text[KEY_DIAG_TEXT_SIZE];
    return key.ToHex(text);
}

// The length argument bounds the read: "0123456789" with 4 gives two bytes. The run of digits must
// be even, so "0x12" yields 0 because its run is the single "0". 46 digits make 23 bytes and fit,
// while 48 are refused whole instead of being cut short.
TEST(Key, FromHexReadsTheLeadingRunOnly) {
    const std::string digits46(46, 'a');
    const std::string digits48(48, 'b');
    struct Case {
        std::string text;
        uint32_t length;
        uint32_t consumed;
        std::string hex;
    } cases[] = {
        {"0A1b", 4, 4, "0a1b"},       {"abc", 3, 0, ""},     {"", 0, 0, ""},
        {"0x12", 4, 0, ""},           {"ab cd", 5, 2, "ab"}, {"0123456789", 4, 4, "0123"},
        {digits46, 46, 46, digits46}, {digits48, 48, 0, ""},
    };
    for (const Case& c : cases) {
        Key key;
        EXPECT_EQ(key.FromHex(c.text.c_str(), c.length), c.consumed) << c.text;
        EXPECT_EQ(Hex(key), c.hex) << c.text;
    }
}

TEST(Key, FailedFromHexLeavesTheKeyAlone) {
    Key key;
    ASSERT_EQ(key.FromHex("c0ffee", 6), 6u);
    EXPECT_EQ(key.FromHex("abc", 3), 0u);
    EXPECT_EQ(Hex(key), "c0ffee");
}

TEST(Key, CdnPath) {
    const uint8_t three[] = {0x0a, 0x1b, 0x2c};
    const uint8_t one[] = {0xab};
    struct Case {
        Key key;
        std::string path;
    } cases[] = {
        {Key(three, 3), "0a/1b/0a1b2c"},
        {Key(one, 1), "ab/00/ab"},
        {Key(), "00/00/"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The two directory parts with their slashes take 6 characters and each byte adds two
        // digits, so three bytes give 12. A missing first or second byte shows as 00 in its
        // directory part.
        EXPECT_EQ(c.key.ToCdnPath(out, sizeof out), 2u * c.key.size + 6);
        EXPECT_EQ(std::string(out), c.path);
    }

    uint8_t md5[16];
    for (int i = 0; i < 16; ++i) md5[i] = static_cast<uint8_t>(i * 17);
    char path[39];
    EXPECT_EQ(Key(md5, 16).ToCdnPath(path, sizeof path), 38u);
    EXPECT_EQ(std::strlen(path), 38u);
    EXPECT_EQ(Hex(Key(md5, 16)).size(), 32u);

    // A path that does not fit leaves an empty string, not a partial one, and the return value is
    // still the full length without the terminator.
    char small[5] = "xxxx";
    EXPECT_EQ(Key(three, 3).ToCdnPath(small, 5), 12u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(Key(three, 3).ToCdnPath(small, 0), 12u);
}

TEST(Key, OrderingAndEquality) {
    const uint8_t a[] = {0x01}, b[] = {0x01, 0x00}, c[] = {0x01, 0x01}, d[] = {0x02}, e[] = {0x01, 0xff};
    // Bytes decide before length does: 01 sorts before 01 00 as its prefix, yet 01 ff sorts before
    // the shorter 02.
    EXPECT_TRUE(Key(a, 1) < Key(b, 2));
    EXPECT_TRUE(Key(b, 2) < Key(c, 2));
    EXPECT_TRUE(Key(e, 2) < Key(d, 1));
    EXPECT_FALSE(Key(a, 1) < Key(a, 1));
    EXPECT_TRUE(KeyRef(b, 2) < KeyRef(c, 2));
    EXPECT_FALSE(KeyRef(d, 1) < KeyRef(e, 2));

    // Bytes beyond the size are left over from an older assignment and do not count.
    Key x(c, 2), y(e, 2);
    // Only data[0] is overwritten, so data[1] stays 01 in x and ff in y.
    x.Assign(a, 1);
    y.Assign(a, 1);
    EXPECT_NE(x.data[1], y.data[1]);
    EXPECT_EQ(x, y);
    EXPECT_TRUE(x == KeyRef(a, 1));
    EXPECT_FALSE(x == KeyRef(b, 2));
    EXPECT_EQ(Key(KeyRef(c, 2)), Key(c, 2));
}

std::string g_contract;
void RecordContract(const char* expression, const char*, int) { g_contract = expression; }

// RecordContract returns, so the key code runs on after the violation and has to cut the size
// itself. 46 hex digits are accepted above, so 23 bytes fit and 24 is the first size over the
// limit.
TEST(Key, OversizedBytesAreAContractViolationAndStayWithinTheKey) {
    const ContractHandler old = SetContractHandler(&RecordContract);
    uint8_t bytes[30] = {};
    Key key(bytes, 30);
    EXPECT_EQ(g_contract, "size <= MAX_SIZE");
    EXPECT_EQ(key.size, Key::MAX_SIZE);
    // Without this the next check could pass on the text of the first violation.
    g_contract.clear();
    key.Assign(bytes, 24);
    EXPECT_EQ(g_contract, "size <= MAX_SIZE");
    EXPECT_EQ(key.size, Key::MAX_SIZE);
    SetContractHandler(old);
}

// The result is the smaller of size and limit - offset: {10, TO_END} at 100 gives 90. An offset at
// or past the limit gives 0, where a plain unsigned subtraction for 150 would wrap.
TEST(Span, Clip) {
    struct Case {
        Span span;
        uint64_t limit;
        uint64_t size;
    } cases[] = {
        {{10, Span::TO_END}, 100, 90},
        {{100, 5}, 100, 0},
        {{150, 5}, 100, 0},
        {{0, 40}, 100, 40},
        {{0, 40}, 30, 30},
    };
    for (const Case& c : cases) {
        const Span clipped = c.span.Clip(c.limit);
        EXPECT_EQ(clipped.offset, c.span.offset);
        EXPECT_EQ(clipped.size, c.size) << c.span.offset << "+" << c.span.size;
    }
}

TEST(Span, DiagnosticsText) {
    char text[SPAN_DIAG_TEXT_SIZE];
    EXPECT_STREQ(FormatDiagArg(text, Span{0, Span::TO_END}), "{offset=0,size=18446744073709551615}");
    // Both fields at the largest 64-bit value give the longest text, which has to fit
    // SPAN_DIAG_TEXT_SIZE.
    EXPECT_STREQ(FormatDiagArg(text, Span{Span::TO_END, Span::TO_END}),
                 "{offset=18446744073709551615,size=18446744073709551615}");
    const uint8_t bytes[] = {0xde, 0xad};
    char keyText[KEY_DIAG_TEXT_SIZE];
    EXPECT_STREQ(FormatDiagArg(keyText, KeyRef(bytes, 2)), "dead");

    vtltest::DiagCapture diag;
    CAVO_LOG(LOG_ERROR, "KeyTest", "key %s span %s", Key(bytes, 2), Span{3, 4});
    EXPECT_TRUE(diag.Contains("key dead span {offset=3,size=4}")) << diag.All();
}

TEST(ResultCode, Names) {
    EXPECT_STREQ(GetResultCodeName(E_CANCEL), "E_CANCEL");
    EXPECT_STREQ(GetResultCodeName(E_SUCCESS), "E_SUCCESS");
    EXPECT_STREQ(GetResultCodeName(E_INVALID_SCUTELLEKEY), "E_INVALID_SCUTELLEKEY");
    // 27 still has a name and 28 has none, so a code added after E_BUSY changes these
    // expectations.
    EXPECT_STREQ(GetResultCodeName(static_cast<ResultCode>(27)), "E_BUSY");
    EXPECT_STREQ(GetResultCodeName(static_cast<ResultCode>(28)), "<invalid>");
    EXPECT_STREQ(GetResultCodeName(static_cast<ResultCode>(-2)), "<invalid>");
}

}  // namespace
}  // namespace cavo
