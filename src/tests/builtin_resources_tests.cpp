#include <gtest/gtest.h>

#include <cstring>

#include "platform/drawing.h"
#include "platform/resource.h"
#include "ui/Rendering.h"

namespace {

TEST(BuiltinFont, IsATrueTypeFontThatServesTheWindowsFamily) {
    uint32_t size = 0;
    const void* font =
        platform::LoadResourceData(platform::ProgramModule(), "QuillmarReg.ttf", "FONT", &size);
    ASSERT_NE(font, nullptr);
    ASSERT_GT(size, 4u);
    EXPECT_EQ(memcmp(font, "\0\1\0\0", 4), 0);  // the sfnt version of a TrueType font

    // The window registers it under the family its screens name.
    EXPECT_FALSE(ui::IsFontInstalled("Quillmar"));
    ASSERT_TRUE(platform::AddFontMemResource(font, size, "Quillmar"));
    EXPECT_TRUE(ui::IsFontInstalled("Quillmar"));
    EXPECT_NE(platform::CreateFont(13, 400, "Quillmar"), nullptr);
}

}  // namespace
