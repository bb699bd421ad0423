// The PNG loader against images ImageMagick makes and decodes: every colour type the window may meet comes
// out as ImageMagick's own pixels, premultiplied and in blue-green-red order, rows top-down and padded to 4
// bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "testkit/testkit.h"
#include "ui/PngLoader.h"

namespace {

constexpr int kWidth = 7, kHeight = 5;

// A small RGBA picture with every kind of alpha: opaque, transparent and in between.
std::string SourcePixels(bool binaryAlpha) {
    std::string raw;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            raw.push_back(static_cast<char>(30 * x + 10));
            raw.push_back(static_cast<char>(50 * y + 5));
            raw.push_back(static_cast<char>((x * y * 37) & 0xFF));
            const int alpha = (x + y) % 4 == 0 ? 0 : (x + y) % 4 == 1 ? 255 : 128;
            raw.push_back(static_cast<char>(binaryAlpha ? (alpha == 0 ? 0 : 255) : alpha));
        }
    return raw;
}

std::unique_ptr<platform::Surface> Load(const std::string& bytes) {
    ui::CReadFromBuffer reader(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int32_t>(bytes.size()));
    return ui::LoadPng(reader);
}

struct Variant {
    const char* name;
    std::vector<std::string> options;  // ImageMagick's, before the output
    const char* output;                // the output format prefix
    bool binaryAlpha;
    int bitCount;          // what the loader must make
    double fileGamma = 0;  // a gAMA that the loader corrects for a 2.2 screen; 0: none to correct
};

// What libpng's correction for a 2.2 screen makes of a stored byte.
int Corrected(int stored, double fileGamma) {
    return fileGamma == 0 ? stored
                          : static_cast<int>(255 * std::pow(stored / 255.0, 1 / (2.2 * fileGamma)) + 0.5);
}

class PngVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(PngVariants, DecodeToImageMagicksPixels) {
    const Variant& v = GetParam();
    testkit::TempDir dir;
    testkit::WriteFile(dir / "source.rgba", SourcePixels(v.binaryAlpha));
    std::vector<std::string> make = {
        "convert", "-size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
        "-depth",  "8",     "rgba:" + (dir / "source.rgba")};
    make.insert(make.end(), v.options.begin(), v.options.end());
    make.push_back(std::string(v.output) + (dir / "image.png"));
    const auto made = testkit::Run(make);
    ASSERT_EQ(made.status, 0) << made.output;
    const auto decoded =
        testkit::Run({"convert", dir / "image.png", "-depth", "8", "rgba:" + (dir / "reference.rgba")});
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    // ImageMagick converts a linear image as it reads it; the stored bytes are the source's own.
    const std::string reference =
        v.fileGamma == 0 ? testkit::ReadFile(dir / "reference.rgba") : SourcePixels(v.binaryAlpha);
    ASSERT_EQ(reference.size(), size_t{kWidth} * kHeight * 4);

    auto image = Load(testkit::ReadFile(dir / "image.png"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, kWidth);
    EXPECT_EQ(image->height, kHeight);
    EXPECT_TRUE(image->topDown);
    EXPECT_EQ(image->bitCount, v.bitCount);
    const int rowBytes = kWidth * v.bitCount / 8;
    EXPECT_EQ(image->stride, (rowBytes + 3) & ~3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* ref = reinterpret_cast<const uint8_t*>(&reference[(size_t(y) * kWidth + x) * 4]);
            const uint8_t* got = image->Row(y) + x * (v.bitCount / 8);
            const uint32_t a = v.bitCount == 32 ? ref[3] : 255;
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(got[c], Corrected(ref[2 - c], v.fileGamma) * a / 255, v.fileGamma == 0 ? 0 : 1)
                    << v.name << " pixel " << x << "," << y << " byte " << c;
            }
            if (v.bitCount == 32) {
                ASSERT_EQ(got[3], ref[3]) << v.name << " alpha " << x << "," << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PngVariants,
    ::testing::Values(
        Variant{"rgba8", {}, "PNG32:", false, 32}, Variant{"rgba16", {"-depth", "16"}, "PNG64:", false, 32},
        Variant{"rgb_odd_width", {"-alpha", "off"}, "PNG24:", false, 24},
        Variant{"palette", {"-alpha", "off"}, "PNG8:", false, 24},
        Variant{"palette_trns", {}, "PNG8:", true, 32},
        Variant{"grey", {"-alpha", "off", "-colorspace", "Gray", "-type", "Grayscale"}, "PNG:", false, 24},
        Variant{"grey_alpha", {"-colorspace", "Gray", "-type", "GrayscaleAlpha"}, "PNG:", false, 32},
        Variant{"linear_gamma", {"-alpha", "off", "-set", "gamma", "1.0"}, "PNG24:", false, 24, 1.0}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST(PngLoader, PremultipliesAsTheTableSays) {
    uint8_t pixels[] = {200, 100, 50, 128, 9, 9, 9, 0, 1, 2, 3, 255};
    ui::PremultiplyAlpha(pixels, 3, 1);
    const uint8_t expected[] = {100, 50, 25, 128, 0, 0, 0, 0, 1, 2, 3, 255};
    EXPECT_EQ(0, std::memcmp(pixels, expected, sizeof pixels));
}

TEST(PngLoader, RefusesWhatIsNotAWholePng) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "source.rgba", SourcePixels(false));
    ASSERT_EQ(testkit::Run({"convert", "-size", "7x5", "-depth", "8", "rgba:" + (dir / "source.rgba"),
                            "PNG32:" + (dir / "image.png")})
                  .status,
              0);
    const std::string png = testkit::ReadFile(dir / "image.png");
    ASSERT_NE(Load(png), nullptr);

    EXPECT_EQ(Load(""), nullptr);
    EXPECT_EQ(Load(png.substr(0, 7)), nullptr);          // shorter than the signature
    EXPECT_EQ(Load("GIF89a" + png.substr(6)), nullptr);  // another signature
    for (size_t cut : {size_t{8}, size_t{33}, png.size() / 2, png.size() - 13})
        EXPECT_EQ(Load(png.substr(0, cut)), nullptr) << "cut at " << cut;
    std::string corrupt = png;
    corrupt[png.size() / 2] ^= 0x55;  // inside the image data: its CRC no longer holds
    EXPECT_EQ(Load(corrupt), nullptr);

    // A header claiming more pixels than the window's images may have is refused before any bitmap is made.
    ASSERT_EQ(testkit::Run({"convert", "-size", "4097x4097", "xc:red", "PNG24:" + (dir / "huge.png")}).status, 0);
    EXPECT_EQ(Load(testkit::ReadFile(dir / "huge.png")), nullptr);

    ui::CReadFromBuffer closed(reinterpret_cast<const uint8_t*>(png.data()),
                               static_cast<int32_t>(png.size()));
    closed.Close();
    uint8_t byte;
    EXPECT_EQ(closed.Read(&byte, 1), -1);
    EXPECT_EQ(ui::LoadPng(closed), nullptr);
}

}  // namespace
