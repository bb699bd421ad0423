/*
 * Checks how tags and an update method are pulled out of a product configuration document, and how
 * the records for the bootstrapper and the agent are filled in. The parser is fed raw text,
 * malformed text included, and read back through its getters. The record builders take a locator
 * stub instead, whose region and self-update build the test rewrites before each pair of calls, so
 * the expected branch, fallback and version follow from those two fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BootstrapServices.h"
#include "ProductConfig.h"
#include "Settings.h"

namespace {

typedef std::vector<std::string> Strings;

TEST(JsonProductConfigParser, TagsAndUpdateMethodOfTheirPaths) {
    // Tags come from platform.win.config.tags and the method from all.config.update_method. In the
    // first case the number 3 is dropped from the array and both strings stay; a value of the
    // wrong kind, such as 7 for the method, leaves the empty default. An array cut off before its
    // end gives no tags, even though "a" could already be read.
    const struct {
        const char* text;
        Strings tags;
        std::string method;
    } cases[] = {
        {R"({"platform":{"win":{"config":{"tags":["Windows",3,"x86_64"]}}},"all":{"config":{"update_method":"cl"}}})",
         {"Windows", "x86_64"},
         "cl"},
        {R"({"all":{"config":{"update_method":7}}})", {}, ""},
        {R"({"platform":{"win":{"config":{"tags":"Windows"}}},"all":{"config":[]}})", {}, ""},
        {R"({"platform":{"win":[]}})", {}, ""},
        {"", {}, ""},
        {"not json", {}, ""},
        // Members read before the fault stay.
        {R"({"all":{"config":{"update_method":"cl"}},"platform":{"win":{"config":{"tags":["a",)", {}, "cl"},
        // The first member of a name counts.
        {R"({"all":{"config":{"update_method":"first"}},"all":{"config":{"update_method":"second"}}})",
         {},
         "first"},
    };
    for (const auto& c : cases) {
        // A new parser for each case keeps values read from one document out of the results of the
        // next, where several cases expect both to be empty.
        Bootstrapper::JsonProductConfigParser parser;
        parser.Parse(c.text);
        EXPECT_EQ(parser.GetTags(), c.tags) << c.text;
        EXPECT_EQ(parser.GetUpdateMethod(), c.method) << c.text;
    }
}

// Only the answers the product records are made of.
class ConfigLocator : public Bootstrapper::BootstrapLocator {
public:
    std::string ProgramPath() const override { return ""; }
    std::string ProgramDirectory() const override { return ""; }
    std::string ProgramFileName() const override { return ""; }
    std::string ProcessPath() const override { return ""; }
    std::string PlatformDirectory() const override { return ""; }
    std::string AgentDirectory() const override { return "/agent"; }
    std::string AgentExecutable() const override { return ""; }
    bool IsIgr() const override { return false; }
    std::vector<PermissionCheckFolder> GetPermissionCheckFolders() override { return {}; }
    std::string GetSelfUpdateDirectory() override { return "/setup"; }
    std::string GetSelfUpdateExecutable() override { return ""; }
    int32_t GetSelfUpdateBuild() override { return selfUpdateBuild; }
    // Only channels equal to 1 gives 1234, so the agent record shows that value only if its
    // builder asked with 1; another argument would surface as -5.
    int32_t GetInstalledAgentVersion(int32_t channels) override { return channels == 1 ? 1234 : -5; }
    std::string GetRegion() override { return region; }
    std::string InitialRegion() const override { return ""; }
    std::string GetGameUid() override { return ""; }
    std::string LauncherLocale() const override { return ""; }
    std::string SelectedLocale() const override { return ""; }
    void SetSelectedLocale(const std::string&) override {}
    void DetectInstallMedia() override {}
    int32_t InstallSource() const override { return 1; }
    std::string GetTomePath() override { return ""; }
    std::string MediaDirectory() const override { return ""; }
    void SetEmbeddedData(const std::string&) override {}
    std::string GetPatchUrl(const std::string&) override { return ""; }

    std::string region = "eu";
    int32_t selfUpdateBuild = 0;
};

TEST(ProductConfigs, BootstrapperAndAgentRecords) {
    ConfigLocator locator;
    // In these rows current is the larger of selfUpdateBuild and 2943: 0 and 2900 give 2943, while
    // 2944 and 3000 stay as they are. The fallback is "us" unless the region is already that one,
    // in either letter case.
    const struct {
        std::string region;
        int32_t selfUpdateBuild, current;
        std::string fallback;
    } cases[] = {
        {"eu", 0, 2943, "us"}, {"US", 2900, 2943, ""}, {"us", 3000, 3000, ""}, {"kr", 2944, 2944, "us"}};
    for (const auto& c : cases) {
        locator.region = c.region;
        locator.selfUpdateBuild = c.selfUpdateBuild;
        const Bootstrapper::ProductInfo bts = Bootstrapper::MakeBootstrapperProductConfig(locator);
        EXPECT_EQ(bts.productCode, "bts");
        EXPECT_EQ(bts.region, c.region);
        // The bootstrapper's branch is the product code from the program's settings and does not
        // change with the region, whereas the agent's branch below is the region itself.
        EXPECT_EQ(bts.branch, Bootstrapper::GetProductCode());
        EXPECT_EQ(bts.fallbackBranch, "");
        EXPECT_EQ(bts.currentVersion, c.current) << c.selfUpdateBuild;
        EXPECT_EQ(bts.installLocation, "/setup");
        EXPECT_FALSE(bts.useRemoteProductConfig);

        const Bootstrapper::ProductInfo agent = Bootstrapper::MakeAgentProductConfig(locator);
        EXPECT_EQ(agent.productCode, "agent");
        EXPECT_EQ(agent.branch, c.region);
        EXPECT_EQ(agent.fallbackBranch, c.fallback) << c.region;
        EXPECT_EQ(agent.currentVersion, 1234);
        EXPECT_EQ(agent.installLocation, "/agent");
        EXPECT_TRUE(agent.useRemoteProductConfig);
        EXPECT_TRUE(agent.locale.empty());
    }
}

}  // namespace
