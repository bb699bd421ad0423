// The window's text resolution: resource-map entries, the string table, plain texts, and a map that
// leads back to itself.
#include <gtest/gtest.h>

#include "InstallerCommandLine.h"
#include "ResolveText.h"
#include "Settings.h"
#include "StringTable.h"
#include "platform/resource.h"

namespace {

using Bootstrapper::ResolveText;

TEST(ResolveText, FollowsTheResourceMapThenTheStringTable) {
    Bootstrapper::Settings settings(platform::ProgramModule(), Bootstrapper::g_installerCommandLine);
    settings.Init();
    EXPECT_EQ(ResolveText(settings, "{WINDOW_BACKGROUND}"), "qel_background.png");
    EXPECT_EQ(ResolveText(settings, "{Btn_Close}"), Bootstrapper::LookupString("Btn_Close"));
    EXPECT_FALSE(ResolveText(settings, "{Btn_Close}").empty());
    // Install_Header maps to another key in braces, which the string table then gives.
    EXPECT_EQ(ResolveText(settings, "{Install_Header}"), Bootstrapper::LookupString("Install_Header_QeL"));
    for (const char* plain : {"{}", "{Btn_Close", "Btn_Close}", "plain text", ""})
        EXPECT_EQ(ResolveText(settings, plain), plain);

    settings.ResourceMap["Loop_A"] = "{Loop_B}";
    settings.ResourceMap["Loop_B"] = "{Loop_A}";
    const std::string looped = ResolveText(settings, "{Loop_A}");  // ends instead of recursing for ever
    EXPECT_TRUE(looped == Bootstrapper::LookupString("Loop_A") ||
                looped == Bootstrapper::LookupString("Loop_B"));
}

}  // namespace
