/*
 * Conversions between UTF-8 and UTF-16 are checked for valid text, malformed text and short
 * buffers. Both directions return 0 once the text and its NUL are written. Utf8ToUtf16 returns 1
 * when room runs out; Utf16ToUtf8 returns the byte size of the character that did not fit, or -1
 * when a counted source ends without a NUL.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/String.h"

namespace {

using namespace Quillmar::String;

std::vector<uint16_t> ToUtf16(const char* s, size_t room = 64, int* result = nullptr) {
    // The filler shows which units a conversion left untouched. The result is cut at the NUL only
    // on success; after a failure the whole buffer comes back for inspection.
    std::vector<uint16_t> out(room, 0xAAAA);
    int r = Utf8ToUtf16(out.data(), out.size(), s);
    if (result) *result = r;
    if (r == 0) {
        size_t n = 0;
        while (out[n]) ++n;
        out.resize(n);
    }
    return out;
}

TEST(Utf8ToUtf16, ValidText) {
    EXPECT_EQ(ToUtf16("a\xc3\xa9\xe2\x82\xac"), (std::vector<uint16_t>{'a', 0xE9, 0x20AC}));
    EXPECT_EQ(ToUtf16("\xf0\x9f\x98\x80"), (std::vector<uint16_t>{0xD83D, 0xDE00}));
    EXPECT_EQ(ToUtf16(nullptr), std::vector<uint16_t>{});
}

TEST(Utf8ToUtf16, InvalidAndTruncatedBecomeReplacement) {
    const uint16_t R = 0xFFFD;
    // A byte that cannot lead a sequence costs one replacement by itself, and so does each stray
    // continuation after it. A complete sequence with a forbidden value costs one in all.
    const struct {
        const char* text;
        std::vector<uint16_t> want;
    } cases[] = {
        {"\x80z", {R, 'z'}},  // stray continuation byte
        {"\xc3", {R}},        // truncated at the NUL: nothing past it is read
        {"\xe2\x82", {R}},
        {"\xf0\x9f\x98", {R}},
        {"\xe2(x", {R, '(', 'x'}},                  // the bad byte starts the next character
        {"\xc0\xaf", {R, R}},                       // overlong lead
        {"\xe0\x80\xaf", {R}},                      // overlong three-byte form
        {"\xf4\x90\x80\x80", {R}},                  // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", {R, R, R, R, R}},  // five-byte forms are not UTF-8
        {"\xed\xa0\x80", {0xD800}},                 // an encoded surrogate comes back as itself
    };
    for (const auto& c : cases) EXPECT_EQ(ToUtf16(c.text), c.want) << c.text;
}

TEST(Utf8ToUtf16, RoomChecks) {
    int r;
    std::vector<uint16_t> out = ToUtf16("\xf0\x9f\x98\x80", 2, &r);
    EXPECT_EQ(r, 1);  // the pair fits, the NUL does not
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    // After 'a' one unit is left and the pair needs two, so the second unit keeps its filler.
    out = ToUtf16("a\xf0\x9f\x98\x80", 2, &r);
    EXPECT_EQ(r, 1);  // a pair never splits
    EXPECT_EQ(out[1], 0xAAAA);
    EXPECT_EQ(Utf8ToUtf16(nullptr, 0, "x"), 1);
}

TEST(Utf16ToUtf8, ResultsAndRoom) {
    const uint16_t smile[] = {0xD83D, 0xDE00, 0};
    char buf[8];
    int written = -7;
    // A length of -1 reads up to the NUL, and the written count includes it: 4 + 1 = 5.
    EXPECT_EQ(Utf16ToUtf8(buf, sizeof(buf), smile, -1, &written), 0);
    EXPECT_STREQ(buf, "\xf0\x9f\x98\x80");
    EXPECT_EQ(written, 5);

    std::memset(buf, 'Q', sizeof(buf));
    EXPECT_EQ(Utf16ToUtf8(buf, 3, smile, -1, &written), 4);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(buf[0], 'Q');

    EXPECT_EQ(Utf16ToUtf8(buf, 4, smile, -1, &written), 1);  // no room for the NUL
    EXPECT_EQ(written, 4);

    const uint16_t text[] = {'a', 0xE9, 0x20AC};
    EXPECT_EQ(Utf16ToUtf8(buf, sizeof(buf), text, 3, &written), -1);  // counted, no NUL
    EXPECT_EQ(written, 6);
    // 'a' takes one byte, leaving one for the two-byte 0xE9, hence 2. With room for 3 both fit and
    // the three-byte 0x20AC fails, hence 3.
    EXPECT_EQ(Utf16ToUtf8(buf, 2, text, 3, &written), 2);
    EXPECT_EQ(Utf16ToUtf8(buf, 3, text, 3, &written), 3);

    // Surrogates without a partner are each encoded in three bytes, the inverse of the surrogate
    // case above.
    const uint16_t lone[] = {'x', 0xDC00, 0xD800, 'y', 0};
    char big[16];
    EXPECT_EQ(Utf16ToUtf8(big, sizeof(big), lone, -1, &written), 0);
    EXPECT_STREQ(big, "x\xed\xb0\x80\xed\xa0\x80y");

    // A high surrogate at the end of counted text is dropped: only 'z' is written.
    const uint16_t highLast[] = {'z', 0xD83D};
    EXPECT_EQ(Utf16ToUtf8(buf, sizeof(buf), highLast, 2, &written), -1);
    EXPECT_EQ(written, 1);
}

TEST(Utf, WideBufferAndAnsi) {
    WideBuffer shortText("p\xc3\xa4th");
    EXPECT_FALSE(shortText.OnHeap());
    EXPECT_EQ(shortText.m_data[1], 0xE4);
    EXPECT_EQ(shortText.m_data[4], 0);
    std::string longText(1000, 'x');
    WideBuffer heap(longText.c_str());
    EXPECT_TRUE(heap.OnHeap());
    EXPECT_EQ(heap.m_data[999], 'x');
    EXPECT_EQ(heap.m_data[1000], 0);
    WideBuffer none(nullptr);
    EXPECT_EQ(none.m_data[0], 0);

    char buf[6];
    // "ab", one euro sign and the NUL fill all 6 bytes.
    AnsiToUtf8(buf, sizeof(buf), "ab\xe2\x82\xac\xe2\x82\xac");  // cut before the second euro sign
    EXPECT_STREQ(buf, "ab\xe2\x82\xac");
    AnsiToUtf8(buf, sizeof(buf), "\xff");
    EXPECT_STREQ(buf, "\xef\xbf\xbd");
}

}  // namespace
