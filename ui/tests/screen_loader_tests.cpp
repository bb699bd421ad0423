// The screen loader over its description format and the five built-in screens, which are also rendered to
// PNG files beside the test for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "basetest/LogCapture.h"
#include "testkit/testkit.h"
#include "ui/ScreenLoader.h"

namespace {

// The ui hooks are process-wide globals, so the fixture installs the text and asset resolvers
// before each test and clears them afterwards. The language source is set only by the tests that
// need it, but is cleared here for all of them.
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        ui::TextResolver = [](const std::string& key) {
            static const std::map<std::string, std::string> texts = {
                {"{Btn_Close}", "Close"},
                {"{Btn_Continue}", "Continue"},
                {"{Btn_Cancel}", "Cancel"},
                {"{Install_Header}", "Thornvale"},
                {"{Select_Language}", "Select your language"},
                {"{Error_Footer}", "If the problem persists, contact support."}};
            // An unknown key comes back unchanged. Tests rely on this when they put plain text
            // into textKey and expect it to be drawn as written.
            auto found = texts.find(key);
            return found != texts.end() ? found->second : key;
        };
        ui::AssetResolver = [](const std::string& name) {
            // Only the window background placeholder is mapped to a picture name; other asset
            // names pass through as they are.
            return name == "{WINDOW_BACKGROUND}" ? std::string("qel_background.png") : name;
        };
        // The static makes the font register once per process, in the first SetUp, and keeps the
        // result. Later tests check that stored result, and a false one ends SetUp before the test
        // body can run.
        static const bool font = ui::RegisterEmbeddedFont();
        ASSERT_TRUE(font);
    }
    void TearDown() override {
        ui::TextResolver = nullptr;
        ui::AssetResolver = nullptr;
        ui::LanguageSource = nullptr;
    }
    // Goes straight from description text to a screen, without a lookup by name. An exception from
    // BuildScreen passes through to the test, which DescriptionRules uses.
    static std::unique_ptr<ui::Screen> Build(const std::string& text) {
        auto screen = std::make_unique<ui::Screen>();
        ui::BuildScreen(*screen, text);
        return screen;
    }
};

// One expected element. The kind is a pointer because std::type_info cannot be copied; objects
// named by typeid live until the program ends, so the pointer stays valid. An empty id or action
// means the element must have an empty one.
struct Expected {
    const std::type_info* kind;
    const char* id;
    const char* action;
    float x, y, w, h;
};

// Compares only the leading elements, in order. A screen may hold more, as the language screen
// does with its generated radio buttons. The size check is fatal so that the loop cannot index
// past the end, but it returns only from this helper, and the calling test goes on.
void CheckElements(const ui::Screen& screen, const std::vector<Expected>& expected) {
    ASSERT_GE(screen.elements.size(), expected.size()) << screen.name;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ui::Layer& e = *screen.elements[i];
        const Expected& want = expected[i];
        // typeid of the dereferenced element gives its dynamic type, so a class derived from the
        // wanted kind does not match. Element numbers in the messages count from 1.
        EXPECT_EQ(typeid(e), *want.kind) << screen.name << " element " << i + 1;
        EXPECT_EQ(e.id, want.id) << screen.name << " element " << i + 1;
        EXPECT_EQ(e.action, want.action) << screen.name << " element " << i + 1;
        // Exact float comparison works here because the expected positions and sizes are small
        // whole numbers, which a float holds without rounding.
        EXPECT_EQ(e.x, want.x) << screen.name << " element " << i + 1;
        EXPECT_EQ(e.y, want.y) << screen.name << " element " << i + 1;
        if (typeid(e) != typeid(ui::Checkbox)) {  // a check box grows to enclose its image and label
            EXPECT_EQ(e.width, want.w) << screen.name << " element " << i + 1;
            EXPECT_EQ(e.height, want.h) << screen.name << " element " << i + 1;
        }
    }
}

// The shared head of every screen: the drag frame, the close and the minimize button.
std::vector<Expected> Head(float w, float h, float close, float minimize) {
    // The frame covers the whole window from 0, 0. The two buttons share row, size and kind and
    // differ in action and x, so the caller passes just their x positions.
    return {{&typeid(ui::Frame), "", "drag", 0, 0, w, h},
            {&typeid(ui::Button), "", "exit", close, 8, 21, 19},
            {&typeid(ui::Button), "", "minimize", minimize, 8, 21, 19}};
}

// The first list is taken by value, so it can be extended and returned without touching the
// caller's copy.
std::vector<Expected> Join(std::vector<Expected> a, const std::vector<Expected>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only jaJP begins with a j, so it alone names a font face; the other fourteen leave it empty and
// so exercise the fallback face. The order matters, since the panel test derives each button's
// position from the index in this list.
std::vector<ui::Language> FifteenLocales() {
    std::vector<ui::Language> languages;
    for (const char* locale : {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL",
                               "ptBR", "ruRU", "thTH", "zhCN", "zhTW"})
        languages.push_back(
            {locale, std::string("Name of ") + locale, locale[0] == 'j' ? "Noto Sans CJK JP" : ""});
    return languages;
}

// Draws the screen as the window does: refreshed texts, every visible element in order.
std::unique_ptr<platform::Surface> Render(ui::Screen& screen, int w, int h, const std::string& file) {
    // Tests change textKey after loading, so the texts are refreshed here, just before drawing,
    // and not left as they were at load time.
    for (auto& element : screen.elements) element->RefreshText();
    auto surface = platform::Surface::Create(w, h, 32, false);
    platform::DeviceContext dc(surface.get());
    screen.Draw(dc);
    // A failed save is reported without stopping, so the surface still reaches the caller's pixel
    // checks. The name is relative, so the picture lands in the current directory.
    EXPECT_TRUE(platform::SavePng(*surface, file));
    return surface;
}

// Four bytes per pixel in the order blue, green, red, alpha, so index 0 is blue and 3 is alpha.
// The coordinates must lie inside the surface, and the pointer is good only while the surface
// lives.
const uint8_t* Pixel(const platform::Surface& s, int x, int y) { return s.Row(y) + x * 4; }

TEST_F(Loader, BuiltInScreensHaveTheirElements) {
    auto bootstrap = ui::LoadScreen("bootstrap");
    EXPECT_EQ(bootstrap->name, "screen.bootstrap");
    CheckElements(*bootstrap, Join(Head(408, 108, 374, 354),
                                   {{&typeid(ui::Progress), "bootstrap_progress", "", 23, 58, 362, 22},
                                    {&typeid(ui::Label), "bootstrap_text", "", 29, 40, 350, 60}}));
    // The cast gives null both for a missing id and for an element of another kind, so the one
    // assertion covers both before the pointer is used.
    auto* progress = dynamic_cast<ui::Progress*>(bootstrap->FindElement("bootstrap_progress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->barRange[2], 350);
    // The lead's x offset counts from the end of the fill; a negative value starts the lead image
    // to the left of that point.
    EXPECT_EQ(progress->leadBox[0], -51);
    EXPECT_NE(progress->leadImage, nullptr);
    auto* frame = dynamic_cast<ui::Frame*>(bootstrap->elements[0].get());
    EXPECT_NE(frame->image, nullptr);
    EXPECT_EQ(frame->box[3], 81);

    auto splash = ui::LoadScreen("splash");
    CheckElements(*splash,
                  Join(Head(738, 468, 704, 684),
                       {{&typeid(ui::Label), "install_header", "", 260, 40, 440, 100},
                        {&typeid(ui::Image), "", "", 260, 172, 440, 1},
                        {&typeid(ui::Label), "", "", 260, 148, 440, 30},
                        {&typeid(ui::Status), "vorn_install_location", "", 260, 183, 370, 30},
                        {&typeid(ui::Link), "", "change_vorn", 645, 183, 80, 30},
                        {&typeid(ui::Status), "vorn_install_space", "", 260, 203, 440, 30},
                        {&typeid(ui::Label), "game_required_space_description", "", 260, 223, 440, 20},
                        {&typeid(ui::Label), "install_form_error", "", 260, 223, 440, 20},
                        {&typeid(ui::Checkbox), "vorn_shortcut_checkbox", "", 260, 253, 0, 0},
                        {&typeid(ui::Label), "uninstall_instructions_header", "", 260, 300, 440, 20},
                        {&typeid(ui::Image), "uninstall_instructions_border", "", 260, 324, 440, 1},
                        {&typeid(ui::Label), "uninstall_instructions_description", "", 260, 335, 430, 50},
                        {&typeid(ui::Button), "install_button", "install", 552, 405, 165, 36}}));
    // This label has the same bounds as game_required_space_description, 260, 223, 440 by 20, so
    // it has to start hidden or the two texts would be drawn over each other.
    EXPECT_FALSE(splash->FindElement("install_form_error")->visible);
    auto* checkbox = dynamic_cast<ui::Checkbox*>(splash->FindElement("vorn_shortcut_checkbox"));
    EXPECT_TRUE(checkbox->selected);
    // The description gives no size, so CheckElements skips it. The width comes from the enclosed
    // parts: the label starts 33 from the left edge and is 440 wide, which makes 473.
    EXPECT_EQ(checkbox->width, 33 + 440);
    auto* location = dynamic_cast<ui::Status*>(splash->FindElement("vorn_install_location"));
    EXPECT_EQ(location->layout, (std::vector<bool>{true, false, false, true}));
    EXPECT_NE(location->icon, nullptr);

    auto install = ui::LoadScreen("install");
    CheckElements(*install, Join(Head(738, 468, 704, 684),
                                 {{&typeid(ui::Button), "", "exit", 254, 405, 92, 36},
                                  {&typeid(ui::Label), "install_header", "", 260, 40, 425, 100},
                                  {&typeid(ui::Label), "install_progress_text", "", 261, 160, 450, 30},
                                  {&typeid(ui::Label), "install_zone_text", "", 261, 195, 450, 20},
                                  {&typeid(ui::Progress), "install_progress", "", 255, 212, 451, 22}}));

    auto error = ui::LoadScreen("error");
    CheckElements(*error, Join(Head(738, 468, 704, 684),
                               {{&typeid(ui::Label), "install_header", "", 260, 40, 440, 100},
                                {&typeid(ui::Label), "error_text", "", 260, 160, 440, 105},
                                {&typeid(ui::Button), "", "exit", 260, 270, 165, 36},
                                {&typeid(ui::Image), "", "", 229, 370, 500, 21},
                                {&typeid(ui::Link), "error_link", "click_error_link", 260, 385, 440, 20},
                                {&typeid(ui::Label), "", "", 260, 404, 440, 45}}));
    // Fatal, because the next line dereferences the link.
    ASSERT_NE(error->GetErrorLink(), nullptr);
    EXPECT_NE(error->GetErrorLink()->icon, nullptr);
}

TEST_F(Loader, LanguagePanelHasFifteenLocalesInThreeColumns) {
    // The source has to be in place before the load, because the radio buttons are made while the
    // screen is being built.
    ui::LanguageSource = FifteenLocales;
    auto language = ui::LoadScreen("language");
    CheckElements(*language, Join(Head(428, 343, 384, 363),
                                  {{&typeid(ui::Label), "", "", 30, 35, 385, 60},
                                   {&typeid(ui::RadioButtonPanel), "panel", "", 30, 75, 378, 100},
                                   {&typeid(ui::Button), "", "selected_language", 30, 280, 165, 36}}));
    // Three elements of the shared head and three of the screen's own come first, then one radio
    // button for each locale.
    ASSERT_EQ(language->elements.size(), 6u + 15u);
    // The columns are 124 apart and a button is 122 wide, which leaves a gap of 2 between
    // neighbours.
    const float columns[3] = {30, 154, 278};
    int i = 0;
    for (const ui::Language& l : FifteenLocales()) {
        auto* button = dynamic_cast<ui::RadioButton*>(language->FindElement(l.locale));
        ASSERT_NE(button, nullptr) << l.locale;
        // The generated buttons are appended behind the six described elements in the order of the
        // language source, so index 6 + i must be the same object that the id lookup finds.
        EXPECT_EQ(language->elements[6 + i].get(), button);
        EXPECT_EQ(button->x, columns[i % 3]) << l.locale;
        // The panel fills row by row, and the integer division gives the row. For jaJP i is 7:
        // column 7 % 3 = 1 gives x 154, row 7 / 3 = 2 gives y 75 + 66 = 141.
        EXPECT_EQ(button->y, 75 + 33 * (i / 3)) << l.locale;
        EXPECT_EQ(button->width, 122);
        EXPECT_EQ(button->height, 20);
        EXPECT_EQ(button->imageBounds[0], columns[i % 3]);
        EXPECT_EQ(button->label->x, columns[i % 3] + 27);
        EXPECT_EQ(button->value, l.locale);
        EXPECT_EQ(button->label->textKey, "Name of " + l.locale);
        EXPECT_EQ(button->label->faceName, l.face.empty() ? ui::FallbackFontFace : l.face);
        // All buttons point at the panel's one group, which is what makes the selection exclusive
        // among them.
        EXPECT_EQ(button->selector, &language->GetPanel()->group);
        ++i;
    }
    // A click selects one language; another click elsewhere moves the selection.
    language->OnMouseDown(35, 80);
    language->OnMouseUp(35, 80);
    // The first click at 35, 80 lies in deDE. This one lies in the column starting at 154 and the
    // row starting at 108, so index 3 + 1 = 4, which is esMX.
    language->OnMouseDown(160, 113);
    language->OnMouseUp(160, 113);
    EXPECT_FALSE(dynamic_cast<ui::RadioButton*>(language->FindElement("deDE"))->selected);
    EXPECT_TRUE(dynamic_cast<ui::RadioButton*>(language->FindElement("esMX"))->selected);
}

TEST_F(Loader, DescriptionRules) {
    // The capture has to exist before Build, since the messages checked below are logged while the
    // screen is built.
    basetest::LogCapture log;
    auto screen = Build(R"({"screen": [
        {"label": {"id": "a", "bounds": [1, 2], "layout": [true, false, false, true]}, "image": {"id": "b"}},
        7,
        {"button": {"id": "dup", "bounds": [0, 0, 10, 10]}},
        {"button": {"id": "dup", "bounds": [5, 5, 10, 10], "state": 2.9, "size": "big"}},
        {"checkbox": {"id": "c1", "selected": true}},
        {"checkbox": {"id": "c2", "selected": false, "checked": true}},
        {"radiobutton": {"id": "r1", "selector": "later", "selected": true}},
        {"radiobutton": {"id": "r2", "selector": "nowhere"}},
        {"radiobutton": {"id": "r3", "selector": "nowhere"}},
        {"selector": {"id": "later"}},
        {"future_kind": {"id": "f"}}
    ]})");
    // Eleven entries are described. The bare 7 is not an object and future_kind is not a known
    // kind; both are skipped without ending the build, which leaves nine.
    ASSERT_EQ(screen->elements.size(), 9u);
    auto* label = dynamic_cast<ui::Label*>(screen->FindElement("a"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(screen->FindElement("b"), nullptr);  // only an element's first member counts
    EXPECT_EQ(label->x, 1);
    EXPECT_EQ(label->y, 2);
    // Two numbers in bounds set only the position; the size keeps its default of 0.
    EXPECT_EQ(label->width, 0);
    EXPECT_EQ(label->layout, (std::vector<bool>{true, false, false, true}));
    auto* second = dynamic_cast<ui::Button*>(screen->FindElement("dup"));
    EXPECT_EQ(second, screen->elements[2].get());  // the later one of the same id
    // A button described without a state starts disabled.
    EXPECT_EQ(dynamic_cast<ui::Button*>(screen->elements[1].get())->state, ui::Button::STATE_DISABLED);
    // The fraction of 2.9 is cut off, not rounded to 3.
    EXPECT_EQ(second->state, 2);
    EXPECT_EQ(second->size, 0);  // a value of the wrong type is ignored
    // For a check box the loader goes by "checked" and ignores "selected": c1 has only "selected"
    // true and stays off, while c2 has "selected" false and "checked" true and is on. The radio
    // button r1 does follow "selected".
    EXPECT_FALSE(dynamic_cast<ui::Checkbox*>(screen->FindElement("c1"))->selected);
    EXPECT_TRUE(dynamic_cast<ui::Checkbox*>(screen->FindElement("c2"))->selected);
    auto* later = dynamic_cast<ui::Selector*>(screen->FindElement("later"));
    auto* r1 = dynamic_cast<ui::RadioButton*>(screen->FindElement("r1"));
    EXPECT_EQ(r1->selector, later);  // joined although the selector comes later
    // Joining also carries the state over: r1 was described as selected, so the group lists it as
    // a selected member.
    EXPECT_EQ(later->selectedMembers, (std::vector<ui::Selectable*>{r1}));
    EXPECT_EQ(dynamic_cast<ui::RadioButton*>(screen->FindElement("r2"))->selector, nullptr);
    const std::vector<std::string> lines = log.Lines();
    // One message is logged per failed reference, not per missing id, so r2 and r3 together give
    // two.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reference to undefined selector id: nowhere"), 2);

    // Empty text, a top level that is no object, a "screen" that is no array, cut-off text and a
    // missing "screen" all give an empty screen without an exception.
    for (const char* broken : {"", "[1, 2]", "{\"screen\": {}}", "{\"screen\": [", "{\"other\": []}"})
        EXPECT_TRUE(Build(broken)->elements.empty()) << broken;
    // An entry with a known kind but a value that is no object does throw, unlike the bare 7
    // above, which is passed over.
    EXPECT_THROW(Build(R"({"screen": [{"label": 5}]})"), json::Exception);
    // An unknown name still yields a screen object, just one without elements, so the result can
    // be dereferenced.
    EXPECT_TRUE(ui::LoadScreen("no_such_screen")->elements.empty());
}

// Single pixels are checked against thresholds, not exact colours. Each block has its own scope,
// so its screen and surface are released before the next is built.
TEST_F(Loader, EveryScreenRendersWhatItDescribes) {
    ui::LanguageSource = FifteenLocales;
    {
        auto screen = ui::LoadScreen("bootstrap");
        auto* bar = dynamic_cast<ui::Progress*>(screen->FindElement("bootstrap_progress"));
        // The percent is a fraction, so 0.5 is half. Half of the 350 wide range is 175 and the
        // lead starts 51 before the end of the fill, so column 60 of the bar lies well inside the
        // fill and column 300 well beyond it.
        bar->percent = 0.5;
        dynamic_cast<ui::Label*>(screen->FindElement("bootstrap_text"))->textKey = "Updating the Agent...";
        auto s = Render(*screen, 408, 108, "screen_bootstrap.png");
        EXPECT_EQ(Pixel(*s, 0, 0)[3], 0);  // the rounded corner stays transparent
        EXPECT_EQ(Pixel(*s, 200, 30)[3], 255);
        const uint8_t* fill = Pixel(*s, 23 + 60, 58 + 11);   // inside the fill, before the lead
        EXPECT_GT(fill[0], 200);                             // the full bar's blue
        const uint8_t* rest = Pixel(*s, 23 + 300, 58 + 11);  // beyond the fill: the empty track
        EXPECT_LT(rest[0], 100);
    }
    {
        auto screen = ui::LoadScreen("splash");
        auto s = Render(*screen, 738, 468, "screen_splash.png");
        const uint8_t* button = Pixel(*s, 600, 412);
        // Comparing blue with red, and not just testing for a bright blue, rules out white and
        // grey, where the two are equal.
        EXPECT_GT(button[0], button[2] + 80);                // the install button is blue
        const uint8_t* mark = Pixel(*s, 260 + 8, 253 + 13);  // the check box is checked
        EXPECT_GT(mark[0], 150);
    }
    {
        auto screen = ui::LoadScreen("install");
        auto s = Render(*screen, 738, 468, "screen_install.png");
        EXPECT_LT(Pixel(*s, 255 + 100, 212 + 11)[0], 100);  // an empty bar at 0
    }
    {
        auto screen = ui::LoadScreen("error");
        // The resolver does not know this string, so it is drawn literally.
        dynamic_cast<ui::Label*>(screen->FindElement("error_text"))->textKey =
            "QMRBTSBTS0000000C: not enough disk space";
        screen->GetErrorLink()->textKey = "Get help with this error";
        auto s = Render(*screen, 738, 468, "screen_error.png");
        EXPECT_GT(Pixel(*s, 300, 288)[0], 150);  // the close button
        int text = 0;
        // Where the strokes fall depends on the font, so the whole label width is scanned along
        // one row, 10 below the label's top. Each comparison adds 0 or 1, and a single bright,
        // non-transparent pixel is enough.
        for (int x = 260; x < 700; ++x) text += Pixel(*s, x, 170)[3] > 0 && Pixel(*s, x, 170)[1] > 150;
        EXPECT_GT(text, 0);  // the error text was drawn
    }
    {
        auto screen = ui::LoadScreen("language");
        dynamic_cast<ui::RadioButton*>(screen->FindElement("frFR"))->SetSelected(true);
        auto s = Render(*screen, 428, 343, "screen_language.png");
        // frFR has index 5: 5 % 3 = 2 gives x 278 and 5 / 3 = 1 gives y 75 + 33. The sample lies
        // 10 right of and below that corner; deDE is sampled at the same offset from its own.
        const uint8_t* dot = Pixel(*s, 278 + 10, 75 + 33 + 10);  // frFR: row 2, column 3
        EXPECT_GT(dot[0], 200);
        EXPECT_LT(Pixel(*s, 30 + 10, 75 + 10)[0], 100);  // deDE is not selected
    }
}

// Needs none of the ui hooks, so it is a plain test and not part of the fixture. It reads the
// screen files with Python's json module, independently of the loader.
TEST(BuiltInScreens, AreStrictJson) {
    // By default json.load keeps the last of two equal keys without complaint, so the hook, called
    // for every object, compares the number of keys with the number of distinct ones. The
    // assertion on five files matters because a wrong directory would give an empty list and the
    // loop would pass without reading anything.
    const std::string script =
        "import glob, json, sys\n"
        "def strict(pairs):\n"
        "    keys = [k for k, _ in pairs]\n"
        "    if len(keys) != len(set(keys)): raise ValueError('duplicate key')\n"
        "    return dict(pairs)\n"
        "files = sorted(glob.glob(sys.argv[1] + '/SCREEN.*.JSON'))\n"
        "assert len(files) == 5, files\n"
        "for f in files:\n"
        "    json.load(open(f, encoding='utf-8'), object_pairs_hook=strict)\n";
    const auto run =
        testkit::Run({testkit::Python(), "-c", script, std::string(VORN_SOURCE_DIR) + "/resources/screens"});
    // An uncaught Python exception ends the run with a nonzero status, and its traceback is
    // printed with the failure.
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
