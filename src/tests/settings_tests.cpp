/*
 * Checks how settings are loaded from a JSON resource, what is kept when loading fails, and how
 * the loaded values steer id mapping and the choice of a locale reader. Most tests use a fixture
 * that wraps a document of their own in an in-memory resource module, adds a parsed command line
 * and builds settings over both. Loading happens in Init or on the first use of a reader method,
 * and is tried again until it succeeds. The captured log lines show which of these took place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameLocale.h"
#include "InstallerCommandLine.h"
#include "basetest/LogCapture.h"
#include "Settings.h"
#include "json/reader.h"
#include "platform/resource.h"

namespace {

// The object is left open on purpose: a test appends either "}" or further members and then the
// brace.
const char kComplete[] = R"({"BaseSetupName":"S","ClientProductCode":"C","ProductCode":"P","ProductUid":"U")";

// Settings over a document of the test's own, with the log lines they write.
class SettingsTest : public ::testing::Test {
protected:
    // Settings that read document, and see an interstitial screen when asked to.
    Bootstrapper::Settings& Make(const std::string& document, const std::vector<std::string>& args = {},
                                 bool interstitial = false) {
        // The resource only points at the document's bytes, so the text is kept in a member that
        // lives as long as the settings. A later call replaces the settings object, so a reference
        // from an earlier call must not be used after it.
        m_document = document;
        m_settingsResource = {"JSON", "SETTINGS.JSON",
                              reinterpret_cast<const unsigned char*>(m_document.data()),
                              static_cast<uint32_t>(m_document.size())};
        // The list starts afresh on each call, so an interstitial screen from an earlier call does
        // not carry over.
        m_entries.assign({&m_settingsResource});
        if (interstitial) m_entries.push_back(&m_screenResource);
        m_module =
            std::make_unique<platform::ResourceModule>(m_entries.data(), m_entries.data() + m_entries.size());
        m_commandLine = std::make_unique<Bootstrapper::InstallerCommandLine>();
        m_commandLine->ParseCommandLine(args);
        m_settings = std::make_unique<Bootstrapper::Settings>(*m_module, *m_commandLine);
        return *m_settings;
    }

    bool Logged(const std::string& line) const { return m_log.Has(line); }

    basetest::LogCapture m_log;
    std::string m_document;
    platform::EmbeddedResource m_settingsResource{};
    // The size of 2 covers the braces without the terminating zero.
    platform::EmbeddedResource m_screenResource{"JSON", "Screen.Interstitial.JSON",
                                                reinterpret_cast<const unsigned char*>("{}"), 2};
    std::vector<const platform::EmbeddedResource*> m_entries;
    std::unique_ptr<platform::ResourceModule> m_module;
    std::unique_ptr<Bootstrapper::InstallerCommandLine> m_commandLine;
    // Declared last and so destroyed first, while the module, command line and document it was
    // built over still exist.
    std::unique_ptr<Bootstrapper::Settings> m_settings;
};

TEST_F(SettingsTest, TheBuiltinDocumentLoads) {
    Bootstrapper::Settings settings(platform::ProgramModule(), Bootstrapper::g_installerCommandLine);
    settings.Init();
    EXPECT_TRUE(settings.Initialized);
    EXPECT_EQ(settings.ProductUid, "qel");
    EXPECT_EQ(settings.ProductCode, "qel");
    EXPECT_EQ(settings.BaseSetupName, "Thornvale-Setup");
    EXPECT_EQ(settings.ClientProductCode, "Oxa");
    EXPECT_EQ(settings.DetermineLocaleType, "qel");
    EXPECT_EQ(settings.DefaultLocale, "");
    EXPECT_TRUE(settings.HasLocaleSpecificUid);
    EXPECT_TRUE(settings.IsLauncher);
    EXPECT_FALSE(settings.IsCindralTool);
    EXPECT_FALSE(settings.IsSuperstrapper);
    EXPECT_FALSE(settings.HasInterstitialScreen);
    EXPECT_EQ(settings.ResourceMap.size(), 5u);
    EXPECT_EQ(settings.TrustCaFile, "");  // the system's trust store
    EXPECT_EQ(settings.TrustCaDir, "");
    std::string id = "WINDOW_BACKGROUND";
    EXPECT_TRUE(settings.RemapResourceId(id));
    EXPECT_EQ(id, "qel_background.png");
    // Mapping goes one step only: the result is itself a key in braces and is not looked up
    // further.
    id = "Install_Header";
    EXPECT_TRUE(settings.RemapResourceId(id));
    EXPECT_EQ(id, "{Install_Header_QeL}");
    id = "Btn_Cancel";
    // An id without an entry gives false and is left as it was.
    EXPECT_FALSE(settings.RemapResourceId(id));
    EXPECT_EQ(id, "Btn_Cancel");
    EXPECT_TRUE(Logged("Initializing settings"));
    EXPECT_TRUE(Logged("Successfully initialized settings"));

    // The program's own settings are the same document, loaded on first use.
    EXPECT_EQ(Bootstrapper::GetProductUid(), "qel");
    EXPECT_EQ(Bootstrapper::GetProductCode(), "qel");
    EXPECT_TRUE(Bootstrapper::GetSettings().Initialized);
}

TEST_F(SettingsTest, ValuesOfAnotherKindLeaveTheirFieldsAlone) {
    // Each value of the wrong kind leaves its default: "yes" and 1 do not turn a flag on, and
    // neither true nor 3 becomes a string. The unknown member is passed over, and loading still
    // succeeds because the four keys of kComplete are there.
    Bootstrapper::Settings& settings =
        Make(std::string(kComplete) + R"(,"IsLauncher":"yes","HasLocaleSpecificUid":1,"DefaultLocale":true,)"
                                      R"("DefaultRegion":"EU","IsCindralTool":true,"Other":[1],)"
                                      R"("TrustCaFile":"/ca/ca.pem","TrustCaDir":3})");
    settings.Init();
    EXPECT_TRUE(settings.Initialized);
    EXPECT_EQ(settings.TrustCaFile, "/ca/ca.pem");
    EXPECT_EQ(settings.TrustCaDir, "");
    EXPECT_FALSE(settings.IsLauncher);
    EXPECT_FALSE(settings.HasLocaleSpecificUid);
    EXPECT_EQ(settings.DefaultLocale, "");
    EXPECT_EQ(settings.DefaultRegion, "EU");
    EXPECT_TRUE(settings.IsCindralTool);
    EXPECT_EQ(settings.ProductUid, "U");
}

TEST_F(SettingsTest, AMissingRequiredKeyFailsAndIsRetriedOnTheNextUse) {
    // ProductCode is present but is a number, which counts as missing. IsLauncher comes after it
    // in the text and is still read.
    Bootstrapper::Settings& settings = Make(
        R"({"BaseSetupName":"S","ClientProductCode":"C","ProductUid":"U","ProductCode":7,"IsLauncher":true})");
    settings.Init();
    EXPECT_FALSE(settings.Initialized);
    EXPECT_TRUE(Logged("Missing Setting: ProductCode"));
    EXPECT_TRUE(Logged("Failed to parse settings"));
    // What was read stays.
    EXPECT_EQ(settings.ProductUid, "U");
    EXPECT_TRUE(settings.IsLauncher);

    // Cleared so that the next "Missing Setting" line can only come from the second attempt.
    m_log.Clear();
    std::string id = "x";
    EXPECT_FALSE(settings.RemapResourceId(id));  // a reader loads again
    EXPECT_TRUE(Logged("Missing Setting: ProductCode"));

    // Once the document is complete, the next reader succeeds and later ones no longer load.
    m_document = std::string(kComplete) + "}";
    // The assignment may have moved the text, so both the pointer and the size are set again. The
    // module holds the address of this resource, so the existing settings see the new document
    // without being rebuilt.
    m_settingsResource.data = reinterpret_cast<const unsigned char*>(m_document.data());
    m_settingsResource.size = static_cast<uint32_t>(m_document.size());
    settings.RemapResourceId(id);
    EXPECT_TRUE(settings.Initialized);
    EXPECT_EQ(settings.ProductCode, "P");
    m_log.Clear();
    // Once loaded, Init returns without writing a line, which shows that the document is not read
    // again.
    settings.Init();
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(SettingsTest, BrokenDocumentsFailWithoutThrowing) {
    // The cases range from empty and cut-off text to maps of the wrong kind or with a number as a
    // value. Where resource_map is at fault, the uid was read before it and stays "U"; where
    // game_map is, no uid was read.
    struct Case {
        const char* document;
        const char* keeps;  // ProductUid read before the failure
    } cases[] = {
        {"", ""},
        {"{\"ProductUid\":", ""},
        {"[1]", ""},
        {R"({"BaseSetupName":"S","ClientProductCode":"C","ProductCode":"P","ProductUid":"U","resource_map":[1]})",
         "U"},
        {R"({"BaseSetupName":"S","ClientProductCode":"C","ProductCode":"P","ProductUid":"U","resource_map":{"a":1}})",
         "U"},
        {R"({"game_map":"x"})", ""},
        {R"({"game_map":{"a":3}})", ""},
    };
    for (const Case& c : cases) {
        m_log.Clear();
        Bootstrapper::Settings& settings = Make(c.document);
        EXPECT_NO_THROW(settings.Init()) << c.document;
        EXPECT_FALSE(settings.Initialized) << c.document;
        EXPECT_EQ(settings.ProductUid, c.keeps) << c.document;
        EXPECT_TRUE(Logged("Failed to parse settings")) << c.document;
    }

    // A program without the resource fails the same way.
    const platform::EmbeddedResource* const none[] = {nullptr};
    // The same pointer as start and end makes an empty range, so the null element is never looked
    // at.
    platform::ResourceModule empty(none, none);
    Bootstrapper::InstallerCommandLine commandLine;
    Bootstrapper::Settings settings(empty, commandLine);
    settings.Init();
    EXPECT_FALSE(settings.Initialized);
    EXPECT_EQ(settings.BaseSetupName, "");
}

TEST_F(SettingsTest, AGameMapPicksTheProductOfTheGameOption) {
    // The uid "top" lies outside the game map, so seeing it in a result would mean that the wrong
    // level was read. Only product b has a resource map.
    const std::string document =
        R"({"ProductUid":"top","game_map":{)"
        R"("a":{"BaseSetupName":"A-Setup","ClientProductCode":"C","ProductCode":"pa","ProductUid":"a"},)"
        R"("b":{"BaseSetupName":"B-Setup","ClientProductCode":"C","ProductCode":"pb","ProductUid":"b",)"
        R"("resource_map":{"X":"y"}}}})";
    // The option is cut at its last underscore, so b_frfr selects b, while x_b selects x, which is
    // not in the map. Without the option the first product, a, is taken and a line is logged.
    struct Case {
        std::vector<std::string> args;
        bool loads;
        const char* uid;
        bool noUidLogged;
    } cases[] = {
        {{"--game=b_frfr"}, true, "b", false},
        {{"--game=b"}, true, "b", false},
        {{"--game=x_b"}, false, "", false},  // cut before the last "_": x
        {{}, true, "a", true},
        {{"--game=c"}, false, "", false},
        {{"--game=A"}, false, "", false},  // product names are exact
    };
    for (const Case& c : cases) {
        m_log.Clear();
        Bootstrapper::Settings& settings = Make(document, c.args);
        settings.Init();
        const std::string what = c.args.empty() ? "no option" : c.args[0];
        EXPECT_EQ(settings.Initialized, c.loads) << what;
        // This holds for the failing cases too: the presence of a game map sets the flag, whether
        // or not a product is found.
        EXPECT_TRUE(settings.IsSuperstrapper) << what;
        EXPECT_EQ(settings.ProductUid, c.uid) << what;  // the top level's keys are never read
        EXPECT_EQ(Logged("No required UID specified for settings"), c.noUidLogged) << what;
    }
    Bootstrapper::Settings& b = Make(document, {"--game=b_enus"});
    std::string id = "X";
    // Init has not been called, so this use loads the document, and the mapping comes from product
    // b.
    EXPECT_TRUE(b.RemapResourceId(id));
    EXPECT_EQ(id, "y");

    // An empty map without the option names no product.
    Bootstrapper::Settings& empty = Make(R"({"game_map":{}})");
    empty.Init();
    EXPECT_FALSE(empty.Initialized);
}

// A global, because the reader is handed over as a plain function pointer and has no object to
// record the call in.
bool g_readerCalled = false;
bool ReadQelLocale(const std::string& gamePath, std::string& locale) {
    g_readerCalled = true;
    // For another path the locale is left as it was and the result is false.
    locale = gamePath == "/games/qel" ? "frFR" : locale;
    return gamePath == "/games/qel";
}

TEST_F(SettingsTest, TheLocaleTypeNamesTheGameLocaleReader) {
    // The first reader serves the type "kx2" and the second "qel", so only "qel" has one here.
    Bootstrapper::SetGameLocaleReaders(nullptr, &ReadQelLocale);
    g_readerCalled = false;
    std::string locale = "keep";
    Bootstrapper::Settings& none = Make(std::string(kComplete) + "}");
    // Without a locale type no reader is chosen, even though one is set that knows this path.
    EXPECT_FALSE(none.DetermineGameLocale("/games/qel", locale));
    EXPECT_EQ(locale, "keep");
    EXPECT_FALSE(g_readerCalled);

    Bootstrapper::Settings& kx2 = Make(std::string(kComplete) + R"(,"DetermineLocaleType":"kx2"})");
    EXPECT_FALSE(kx2.DetermineGameLocale("/games/qel", locale));  // no reader for it is set

    Bootstrapper::Settings& qel = Make(std::string(kComplete) + R"(,"DetermineLocaleType":"qel"})");
    EXPECT_TRUE(qel.DetermineGameLocale("/games/qel", locale));
    EXPECT_EQ(locale, "frFR");
    EXPECT_TRUE(g_readerCalled);
    // The readers are shared by the whole program, so the real ones are put back for later tests.
    Bootstrapper::SetGameLocaleReaders(&Bootstrapper::DetectKx2GameLocale,
                                       &Bootstrapper::DetectQelGameLocale);
}

TEST_F(SettingsTest, TheInterstitialScreenIsSeenInTheResources) {
    // Both documents are the same; only the extra resource entry differs, so the flag comes from
    // the resources and not from the JSON text.
    Bootstrapper::Settings& with = Make(std::string(kComplete) + "}", {}, true);
    with.Init();
    EXPECT_TRUE(with.HasInterstitialScreen);
    Bootstrapper::Settings& without = Make(std::string(kComplete) + "}", {}, false);
    without.Init();
    EXPECT_FALSE(without.HasInterstitialScreen);
    // This asks about the program's own resources, which have no such screen, whatever the modules
    // built above contain.
    EXPECT_FALSE(Bootstrapper::HasInterstitialScreenResource());
}

}  // namespace
