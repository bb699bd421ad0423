// Drawing: blending against a reference source-over operator, the font cache and layout flags, coloured
// text, icons after text, right-to-left layout, and a line of every locale without missing glyphs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "testkit/testkit.h"
#include "ui/Rendering.h"

namespace {

using platform::DeviceContext;
using platform::Surface;

// The embedded font of the program is DejaVu Sans under the family the screens name.
void RegisterFont() {
    // Runs once per process however many tests call it; later calls only recheck the result.
    // ASSERT_TRUE leaves just this function, so after a failure the calling test goes on without
    // the font.
    static const bool done = [] {
        const std::string font = testkit::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        return platform::AddFontMemResource(font.data(), font.size(), "Quillmar");
    }();
    ASSERT_TRUE(done) << "DejaVuSans.ttf is missing (fonts-dejavu-core)";
}

// Gives each pixel a random alpha. Premultiplied colours are scaled so that none exceeds it: 200
// at alpha 128 is stored as 100. The seed fixes the sequence, so a failure repeats.
std::unique_ptr<Surface> Filled(int w, int h, std::mt19937& random, bool premultiplied = true) {
    auto surface = Surface::Create(w, h, 32, false);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = surface->Row(y);
        for (int x = 0; x < w; ++x, p += 4) {
            const uint8_t a = static_cast<uint8_t>(random());
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = static_cast<uint8_t>(random());
                p[c] = premultiplied ? static_cast<uint8_t>(v * a / 255) : v;
            }
            p[3] = a;
        }
    }
    return surface;
}

// Premultiplied source over, in real numbers.
double Over(double source, double sourceAlpha, double dest) {
    // With source 100 at alpha 128 over 200, about half of the destination shows through: 100 +
    // 99.6 = 199.6.
    return source + dest * (1 - sourceAlpha / 255.0);
}

TEST(Blending, AgreesWithTheSourceOverOperator) {
    std::mt19937 random(7);
    for (uint8_t constant : {uint8_t{255}, uint8_t{200}, uint8_t{127}, uint8_t{1}}) {
        auto source = Filled(9, 6, random);
        auto dest = Filled(12, 10, random);
        // AlphaBlend overwrites dest, so the old pixels are kept, both for the formula and to see
        // that nothing outside the rectangle changed.
        auto before = Surface::Create(12, 10, 32, false);
        std::memcpy(before->bits, dest->bits, dest->ByteSize());
        DeviceContext dc(dest.get());
        platform::BlendFunction blend;
        blend.constantAlpha = constant;
        ASSERT_TRUE(platform::AlphaBlend(dc, 2, 3, 9, 6, *source, 0, 0, 9, 6, blend));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                const uint8_t* out = dest->Row(y) + x * 4;
                const uint8_t* old = before->Row(y) + x * 4;
                const bool inside = x >= 2 && x < 11 && y >= 3 && y < 9;
                for (int c = 0; c < 4; ++c) {
                    double expected = old[c];
                    if (inside) {
                        const uint8_t* in = source->Row(y - 3) + (x - 2) * 4;
                        const double k = constant / 255.0;
                        // The constant scales colour and alpha alike, and byte 3 follows the same
                        // formula as the colours. Constant 127 turns a source byte and alpha of
                        // 200 into 99.6 each, which over 100 gives about 160.5. The tolerance of 1
                        // below leaves room for integer rounding.
                        expected = Over(in[c] * k, in[3] * k, old[c]);
                    }
                    ASSERT_NEAR(out[c], expected, 1.0)
                        << "constant " << int(constant) << " at " << x << "," << y;
                }
            }
    }
}

TEST(Blending, RefusesSourceRectanglesOutsideTheImage) {
    std::mt19937 random(1);
    auto image = Filled(59, 23, random);  // smaller than the rectangle drawn from it
    auto dest = Surface::Create(100, 40, 32, false);
    DeviceContext dc(dest.get());
    // DrawImage reads a source rectangle of the drawn size, here 92 x 36 from a 59 x 23 image, so
    // the whole draw is refused and not cut down to what exists. The loop below relies on a new
    // surface being all zero.
    ui::DrawImage(dc, image.get(), 0, 0, 92, 36);
    for (size_t i = 0; i < dest->ByteSize(); ++i) ASSERT_EQ(dest->bits[i], 0) << "byte " << i;
    platform::BlendFunction blend;
    EXPECT_FALSE(platform::AlphaBlend(dc, 0, 0, 10, 10, *image, -1, 0, 10, 10, blend));
    // 50 + 10 goes one column past the width of 59, whereas 49 + 10 and 13 + 10 further down end
    // exactly on the edges and pass.
    EXPECT_FALSE(platform::AlphaBlend(dc, 0, 0, 10, 10, *image, 50, 0, 10, 10, blend));
    EXPECT_FALSE(platform::AlphaBlend(dc, 0, 0, 0, 10, *image, 0, 0, 10, 10, blend));
    EXPECT_TRUE(platform::AlphaBlend(dc, 0, 0, 10, 10, *image, 49, 13, 10, 10, blend));
    ui::DrawImage(dc, nullptr, 0, 0, 10, 10);  // a null image draws nothing and does not crash
}

TEST(Blending, StretchesAndClipsToTheDestination) {
    auto source = Surface::Create(2, 1, 32, true);
    const uint8_t pixels[8] = {255, 0, 0, 255, 0, 0, 255, 255};  // opaque blue, opaque red
    std::memcpy(source->bits, pixels, 8);
    auto dest = Surface::Create(4, 2, 32, false);
    DeviceContext dc(dest.get());
    // Two source pixels over 8 columns take 4 each: blue covers -2 to 1 and red 2 to 5, of which
    // the surface holds 0 to 3. Clipping must not shift or rescale that mapping.
    ui::BlendImage(dc, source.get(), -2, 0, 8, 2, 0, 0, 2, 1, 255);  // the left half falls off the surface
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(dest->Row(y)[0 * 4 + 0], 255);  // x 0..1 is the left source pixel's right half
        EXPECT_EQ(dest->Row(y)[1 * 4 + 0], 255);
        EXPECT_EQ(dest->Row(y)[2 * 4 + 2], 255);  // x 2..3 the right pixel
        EXPECT_EQ(dest->Row(y)[3 * 4 + 2], 255);
    }
}

TEST(Fonts, CacheKeysAndSizes) {
    RegisterFont();
    // The key drops the sign and prints six decimals, so 13 and -13 share one cached font while
    // 13.7 gets its own, even though its pixel height is cut to 13.
    EXPECT_EQ(ui::FontKey("Quillmar", 13), "Quillmar-13.000000-normal");
    EXPECT_EQ(ui::FontKey("Quillmar", -13), "Quillmar-13.000000-normal");
    EXPECT_EQ(ui::FontKey("Quillmar", 13.7f), "Quillmar-13.700000-normal");
    platform::Font* font = ui::GetFont("Quillmar", 13);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(ui::GetFont("Quillmar", -13), font);
    platform::Font* other = ui::GetFont("Quillmar", 13.7f);
    EXPECT_NE(other, font);
    EXPECT_EQ(platform::FontPixelHeight(other), 13);
    EXPECT_TRUE(ui::IsFontInstalled("Quillmar"));  // registered from memory
    EXPECT_TRUE(ui::IsFontInstalled("dejavu sans"));
    EXPECT_FALSE(ui::IsFontInstalled("No Such Face At All"));
    EXPECT_FALSE(ui::IsFontInstalled(""));
    EXPECT_FALSE(ui::IsFontInstalled("Quillmar Quillmar Quillmar Quillm"));  // 32 characters
}

// The layout entries stand for single line, horizontal centre, vertical centre and path ellipsis,
// in that order. Missing entries count as false, entries past the fourth are ignored, and the base
// flags are kept.
TEST(Fonts, LayoutFlags) {
    using namespace platform;
    struct Case {
        uint32_t base;
        std::vector<bool> layout;
        uint32_t flags;
    } cases[] = {
        {0, {true, false, true}, DT_SINGLELINE | DT_VCENTER},
        {DT_WORDBREAK, {}, DT_WORDBREAK},
        {0, {false, true}, DT_CENTER},
        {0, {false, false, false, true, true, true}, DT_PATH_ELLIPSIS},
        {DT_NOCLIP,
         {true, true, true, true},
         DT_NOCLIP | DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_PATH_ELLIPSIS},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::GetTextLayoutFlags(c.base, c.layout), c.flags);
}

// The bounds of the pixels whose alpha is not zero.
struct Ink {
    // The starting bounds lie beyond any pixel, so the first inked one replaces them; a right of
    // -1 afterwards means that there was no ink.
    int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1, maxAlpha = 0;
};
Ink InkOf(const Surface& s) {
    Ink ink;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const int a = s.Row(y)[x * 4 + 3];
            if (a == 0) continue;
            ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
            ink.maxAlpha = std::max(ink.maxAlpha, a);
        }
    return ink;
}

TEST(Text, ColourAlphaFadesTheWholeText) {
    RegisterFont();
    auto dest = Surface::Create(120, 40, 32, false);
    DeviceContext dc(dest.get());
    // Alpha 0.5 becomes 127, the whole part of 127.5. Reaching it exactly takes at least one fully
    // covered pixel, as the edges of glyphs are fainter.
    const float white[4] = {1, 1, 1, 0.5f}, rect[4] = {4, 4, 100, 30};
    ui::DrawLabelText(dc, "\xE2\x96\x88\xE2\x96\x88 Hi", "Quillmar", white, rect, {true, false, true}, 20);
    const Ink ink = InkOf(*dest);
    EXPECT_EQ(ink.maxAlpha, 127);
    EXPECT_GE(ink.left, 4);
    EXPECT_LT(ink.right, 104);
    // Premultiplied white at alpha 127: colour bytes never above the alpha.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) {
            const uint8_t* p = dest->Row(y) + x * 4;
            ASSERT_LE(p[0], p[3]);
            ASSERT_NEAR(p[0], p[2], 1);
        }
    // The colour is opaque white, so an empty result comes from the box, which is only half a
    // pixel wide.
    const float none[4] = {1, 1, 1, 1}, thin[4] = {0, 0, 0.5f, 30};
    auto empty = Surface::Create(20, 20, 32, false);
    DeviceContext emptyDc(empty.get());
    ui::DrawLabelText(emptyDc, "x", "Quillmar", none, thin, {}, 13);
    EXPECT_EQ(InkOf(*empty).right, -1);
}

// Where a solid 3 x 3 icon lands after a text.
int IconX(const std::vector<bool>& layout, int* textWidth) {
    // Returns the icon's first column, or -1 if it is not found. textWidth receives the width of
    // the same text measured on its own, with the same font and box size, from which the caller
    // predicts that column.
    auto dest = Surface::Create(300, 40, 32, false);
    DeviceContext dc(dest.get());
    auto icon = Surface::Create(3, 3, 32, true);
    for (int i = 0; i < 9; ++i) std::memcpy(icon->bits + i * 4, "\x00\x00\xFF\xFF", 4);
    const float colour[4] = {0, 1, 0, 1}, rect[4] = {10, 5, 200, 30}, box[4] = {2, 1, 3, 3};
    ui::DrawLabelTextWithIcon(dc, "Help me", "Quillmar", colour, rect, layout, 16, icon.get(), box);
    platform::Font* font = ui::GetFont("Quillmar", 16);
    DeviceContext measure;
    measure.SelectFont(font);
    platform::Rect r{0, 0, 200, 30};
    platform::DrawText(measure, u"Help me", &r, platform::DT_CALCRECT | platform::DT_WORDBREAK);
    *textWidth = r.right;
    // Row 6 is the icon's top row, from rect y 5 plus box y 1. The text is green, so a pixel with
    // full red and no green can only be the icon.
    for (int x = 0; x < 300; ++x) {
        const uint8_t* p = dest->Row(6) + x * 4;
        if (p[2] == 255 && p[1] == 0) return x;
    }
    return -1;
}

TEST(Text, IconFollowsTheEndOfTheText) {
    RegisterFont();
    int width = 0;
    const int left = IconX({true, false, true}, &width);
    EXPECT_GT(width, 20);
    EXPECT_EQ(left, 10 + 2 + width);
    const int centred = IconX({true, true, true}, &width);
    // Centred text ends at half the box plus half its own width: 60 wide in 200 ends at 130. The
    // box's left of 10 and the icon's offset of 2 then put the icon at 142.
    EXPECT_EQ(centred, static_cast<int>(10 + 2 + (width + 200) * 0.5f));
}

TEST(Text, RightToLeftLayoutStartsAtTheRight) {
    RegisterFont();
    const float colour[4] = {1, 1, 1, 1}, rect[4] = {0, 0, 200, 30};
    auto ltr = Surface::Create(200, 30, 32, false), rtl = Surface::Create(200, 30, 32, false);
    DeviceContext ltrDc(ltr.get()), rtlDc(rtl.get());
    rtlDc.SetLayout(platform::LAYOUT_RTL);
    ui::DrawLabelText(ltrDc, "abc", "Quillmar", colour, rect, {true}, 16);
    // Both calls pass the same layout, without centring, so the side comes only from the device
    // context.
    ui::DrawLabelText(rtlDc, "abc", "Quillmar", colour, rect, {true}, 16);
    EXPECT_LT(InkOf(*ltr).left, 10);
    EXPECT_GT(InkOf(*rtl).right, 190);
}

TEST(Text, WrapsMeasuresAndShortensPaths) {
    RegisterFont();
    DeviceContext dc;
    dc.SelectFont(ui::GetFont("Quillmar", 14));
    platform::Rect one{0, 0, 1000, 100}, wrapped{0, 0, 60, 100};
    // Measuring works without a surface selected. A width of 1000 keeps the words on one line, and
    // that height is the unit for the checks below.
    const int oneHeight =
        platform::DrawText(dc, u"one two three four", &one, platform::DT_CALCRECT | platform::DT_WORDBREAK);
    const int height = platform::DrawText(dc, u"one two three four", &wrapped,
                                          platform::DT_CALCRECT | platform::DT_WORDBREAK);
    EXPECT_GE(height, 3 * oneHeight);
    EXPECT_LE(wrapped.right, 60);
    // A word no line can hold is broken where the line is full.
    platform::Rect word{0, 0, 60, 1000};
    EXPECT_GE(platform::DrawText(dc, u"see /home/player/Thornvale/Setup.exe", &word,
                                 platform::DT_CALCRECT | platform::DT_WORDBREAK),
              3 * oneHeight);
    EXPECT_LE(word.right, 60);
    platform::Rect lines{0, 0, 1000, 100};
    // A carriage return with its line feed counts as one break; as two it would make four lines.
    EXPECT_EQ(platform::DrawText(dc, u"a\nb\r\nc", &lines, platform::DT_CALCRECT), 3 * oneHeight);
    platform::Rect path{0, 0, 90, 20};
    auto surface = Surface::Create(90, 20, 32, false);
    dc.SelectSurface(surface.get());
    platform::Rect full{0, 0, 1000, 20};
    // Shows first that the path needs more than 90 pixels; without that, the last check would pass
    // even if nothing were shortened.
    platform::DrawText(dc, u"C:\\Program Files\\Thornvale\\Setup.exe", &full,
                       platform::DT_CALCRECT | platform::DT_SINGLELINE);
    EXPECT_GT(full.right, 90);
    platform::DrawText(dc, u"C:\\Program Files\\Thornvale\\Setup.exe", &path,
                       platform::DT_CALCRECT | platform::DT_SINGLELINE | platform::DT_PATH_ELLIPSIS);
    EXPECT_LE(path.right, 90);
}

TEST(Text, EveryLocaleHasItsGlyphs) {
    RegisterFont();
    const char* lines[] = {
        "deDE Deutsch: Größe übernehmen",   "enGB English (UK): Install",     "enUS English (US): Install",
        "esES Español (EU): Instalación",   "esMX Español (AL): Instalación", "frFR Français : Télécharger",
        "itIT Italiano: Installazione",     "jaJP 日本語: インストール中",    "koKR 한국어: 설치 중",
        "plPL Polski: Instalowanie źdźbła", "ptBR Português: Instalação",     "ruRU Русский: Установка",
        "thTH ภาษาไทย: กำลังติดตั้ง",           "zhCN 简体中文: 正在安装",        "zhTW 繁體中文: 正在安裝",
    };
    // 15 rows of 24 with a margin of 4 above and below: the last row starts at 340 and ends at 364
    // of 368. A line added to the table needs this height and the loop bound changed with it.
    auto surface = Surface::Create(420, 24 * 15 + 8, 32, false);
    for (int y = 0; y < surface->height; ++y)
        for (int x = 0; x < surface->width; ++x) std::memcpy(surface->Row(y) + x * 4, "\x40\x20\x10\xFF", 4);
    DeviceContext dc(surface.get());
    // Text drawn earlier in the process may already have raised the count, so only the difference
    // matters.
    const uint64_t missingBefore = platform::MissingGlyphCount();
    for (int i = 0; i < 15; ++i) {
        const float colour[4] = {1, 1, 1, 1}, rect[4] = {4, 4.0f + 24 * i, 412, 24};
        ui::DrawLabelText(dc, lines[i], "Quillmar", colour, rect, {true, false, true}, 16);
    }
    EXPECT_EQ(platform::MissingGlyphCount(), missingBefore)
        << "a locale's text has characters no font covers";
    EXPECT_TRUE(platform::SavePng(*surface, "ui_locales.png"));  // kept beside the test for a person to see
}

}  // namespace
